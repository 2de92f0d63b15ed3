/*
 * Implements the three carriages behind Transport. Received bytes come first from what was carried
 * over from the opening request, then from socket reads into a shared buffer. A tunnel reads from
 * the POST socket once joinPost() hands it over. Two timers, set never to expire, serve as wake-up
 * signals that cancel() fires.
 */
#include "rtsp/transport.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace veltra::rtsp::detail {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
// Awaited operations return (error_code, value) instead of throwing, so eof and cancellation come
// back as ordinary values.
constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

// --- Any transport -----------------------------------------------------------

asio::awaitable<Received> Transport::receive() { return receiveFrom(socket_); }

asio::awaitable<Received> Transport::receiveFrom(asio::ip::tcp::socket& socket) {
  if (!carried_.empty()) {
    // Moving the carried bytes into handedOut_ keeps the returned view valid until the next
    // receive(), and leaves carried_ empty so they are handed out only once.
    handedOut_ = std::exchange(carried_, {});
    co_return Received{{}, handedOut_};
  }
  // The view points into buffer_, which the next read overwrites.
  auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer_), awaitTuple);
  co_return Received{ec, std::string_view(buffer_.data(), n)};
}

asio::awaitable<void> Transport::discardUntilPlayerCloses() {
  for (;;) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer_), awaitTuple);
    // Any error, eof included, ends the wait.
    if (ec) co_return;
  }
}

// --- WebSocket ---------------------------------------------------------------

WebSocketTransport::WebSocketTransport(asio::ip::tcp::socket& socket, std::string carried) : Transport(socket) {
  carried_ = std::move(carried);
}

Decoded WebSocketTransport::decode(std::string_view received) {
  // input_ is a member so the views returned point at strings that live until the next decode().
  input_ = reader_.feed(asBytes(received));
  return {input_.rtsp, input_.reply, input_.close ? Decoded::Then::Finish : Decoded::Then::Continue};
}

websocket::FrameHeader WebSocketTransport::messageHeader(std::size_t size) const {
  return websocket::serverFrameHeader(websocket::Opcode::Binary, size);
}

// --- HTTP tunnel -------------------------------------------------------------

HttpTunnelTransport::HttpTunnelTransport(asio::ip::tcp::socket& socket)
    : Transport(socket), postJoined_(socket.get_executor()), getClosed_(socket.get_executor()) {
  // With expiry at the end of time, async_wait() ends only through cancel(), which makes each
  // timer a one-shot signal.
  postJoined_.expires_at(Clock::time_point::max());
  getClosed_.expires_at(Clock::time_point::max());
}

void HttpTunnelTransport::joinPost(asio::ip::tcp::socket post, std::string carried) {
  post_.emplace(std::move(post));
  carried_ = std::move(carried);
  // If the POST joins before receive() waits, receive() sees post_ already set and never waits.
  postJoined_.cancel();
}

asio::awaitable<Received> HttpTunnelTransport::receive() {
  if (!post_) {
    co_await postJoined_.async_wait(awaitTuple);
    // Woken without a POST means close() cancelled the wait.
    if (!post_) co_return Received{asio::error::operation_aborted, {}};
  }
  co_return co_await receiveFrom(*post_);
}

// Clients encode each request on its own, so padding may appear anywhere
// between requests; the decoder takes that and pieces of any size.
Decoded HttpTunnelTransport::decode(std::string_view received) {
  // Cleared on each call, so the returned view covers only this piece; a base64 error fails the
  // connection.
  decoded_.clear();
  if (!base64_.feed(received, decoded_).ok()) return {{}, {}, Decoded::Then::Fail};
  return {decoded_, {}, Decoded::Then::Continue};
}

// The POST half has nothing more to give; the answers went out on the GET
// half, whose end watchGetHalf() sees.
asio::awaitable<void> HttpTunnelTransport::discardUntilPlayerCloses() {
  if (post_) {
    boost::system::error_code ignored;
    post_->close(ignored);
  }
  // getEnded_ is checked because a cancel() fired before this wait began would not wake it.
  if (!getEnded_) co_await getClosed_.async_wait(awaitTuple);
}

void HttpTunnelTransport::close() {
  if (post_) {
    boost::system::error_code ignored;
    post_->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    post_->close(ignored);
  }
  // Cancelling both timers ends any pending receive() or discardUntilPlayerCloses().
  postJoined_.cancel();
  getClosed_.cancel();
}

asio::awaitable<void> HttpTunnelTransport::watchGetHalf() {
  for (;;) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(getScratch_), awaitTuple);
    if (ec) break;
  }
  // Set before the cancel, so a discardUntilPlayerCloses() starting later returns at once.
  getEnded_ = true;
  getClosed_.cancel();
}

}  // namespace veltra::rtsp::detail
