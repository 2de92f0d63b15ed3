// Threads that each run an io_context of their own. Everything handed to a
// context runs on its one thread, so an I/O completion is handled by the
// thread that saw it: no hand-over between threads, no wake-up of another
// thread per operation, and no need for strands.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

namespace veltra::net {

class IoThreads {
 public:
  explicit IoThreads(unsigned count);
  // Lets every context run out of work and joins the threads.
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  // The contexts in turn, to spread connections or tasks over the threads.
  boost::asio::io_context& next();
  boost::asio::io_context& first() { return *contexts_.front(); }

  // Lets the contexts end once their work is done and waits for the threads.
  void join();

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<WorkGuard> work_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

// One thread per core, within [least, most].
unsigned threadsFor(unsigned least, unsigned most);

}  // namespace veltra::net
