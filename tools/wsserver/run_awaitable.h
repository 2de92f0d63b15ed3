// Runs a coroutine to completion on a private io_context, for tests that
// drive asynchronous code from a plain function.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>

namespace veltra::wsserver {

template <class T>
T runAwaitable(std::function<boost::asio::awaitable<T>()> body) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, body(), boost::asio::use_future);
  io.run();
  return future.get();
}

}  // namespace veltra::wsserver
