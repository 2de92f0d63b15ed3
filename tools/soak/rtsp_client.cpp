/*
 * Speaks the client side of RTSP over a loopback TCP connection whose bytes mix text answers with
 * '$'-framed binary packets. Received bytes pile up in input_, and next() first tries to cut one
 * whole message off the front, reading from the socket only when no message is complete. Once the
 * input is found unparsable, malformed_ stays set and every later next() fails with it. request()
 * is send() followed by next() calls until an answer arrives.
 */
#include "soak/rtsp_client.h"

#include <strings.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>

namespace veltra::soak {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
// Awaited operations hand back their error code as a value instead of throwing, so each step
// checks it.
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t largestHead = 64 * 1024;

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string RtspAnswer::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Lengths are compared first, so a name that is only a prefix of a key never matches.
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0)
      return value;
  }
  return {};
}

RtspClient::RtspClient(asio::any_io_executor executor)
    : socket_(std::move(executor)), chunk_(64 * 1024) {}

awaitable<Status> RtspClient::connect(std::uint16_t port, int receiveBuffer) {
  boost::system::error_code ec;
  socket_.open(tcp::v4(), ec);
  if (!ec && receiveBuffer > 0)
    socket_.set_option(asio::socket_base::receive_buffer_size(receiveBuffer), ec);
  if (ec) co_return Error("socket: " + ec.message());
  const tcp::endpoint server(asio::ip::address_v4::loopback(), port);
  auto [connectError] = co_await socket_.async_connect(server, useTuple);
  if (connectError) co_return Error("connect: " + connectError.message());
  co_return success();
}

awaitable<Status> RtspClient::send(std::string method, std::string url, Headers headers) {
  // CSeq counts up from 1 across every request sent on this client.
  std::string text = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) + "\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  text += "\r\n";
  auto [ec, written] = co_await asio::async_write(socket_, asio::buffer(text), useTuple);
  if (ec) co_return Error(method + ": " + ec.message());
  co_return success();
}

awaitable<Result<RtspIncoming>> RtspClient::next() {
  for (;;) {
    // Buffered input is parsed before reading more, because one earlier read may have brought
    // several messages.
    std::optional<RtspIncoming> message = takeMessage();
    if (!malformed_.empty()) co_return Error(malformed_);
    if (message) co_return std::move(*message);
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk_), useTuple);
    if (ec == asio::error::eof) co_return Error("connection closed by the server");
    if (ec) co_return Error(ec.message());
    input_.append(chunk_.data(), n);
  }
}

awaitable<Result<RtspAnswer>> RtspClient::request(std::string method, std::string url,
                                                  Headers headers) {
  if (Status sent = co_await send(method, std::move(url), std::move(headers)); !sent)
    co_return sent.error();
  for (;;) {
    Result<RtspIncoming> incoming = co_await next();
    if (!incoming) co_return incoming.error().wrapped(method + ": ");
    // Interleaved frames that arrive before the answer are discarded; only an answer ends the
    // loop.
    if (auto* answer = std::get_if<RtspAnswer>(&*incoming)) co_return std::move(*answer);
  }
}

void RtspClient::close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

std::optional<RtspIncoming> RtspClient::takeMessage() {
  if (input_.empty()) return std::nullopt;
  // A '$' as the first byte marks an interleaved frame; anything else must be the start of an
  // answer.
  return input_[0] == '$' ? takeFrame() : takeAnswer();
}

std::optional<RtspIncoming> RtspClient::takeFrame() {
  if (input_.size() < 4) return std::nullopt;
  // Bytes 2 and 3 are a big-endian length: 0x01 0x2C means 300, so 304 bytes must be buffered
  // before the frame is taken.
  const std::size_t length =
      static_cast<std::uint8_t>(input_[2]) << 8 | static_cast<std::uint8_t>(input_[3]);
  if (input_.size() < 4 + length) return std::nullopt;
  InterleavedFrame frame;
  frame.channel = static_cast<std::uint8_t>(input_[1]);
  frame.payload.assign(input_.begin() + 4,
                       input_.begin() + static_cast<std::ptrdiff_t>(4 + length));
  input_.erase(0, 4 + length);
  return frame;
}

std::optional<RtspIncoming> RtspClient::takeAnswer() {
  const std::size_t headEnd = input_.find("\r\n\r\n");
  if (headEnd == std::string::npos) {
    // With no blank line yet, the head is still incomplete; once it passes 64 KiB it is treated as
    // broken instead of being waited on.
    if (input_.size() > largestHead) malformed_ = "an answer's head over 64 KiB";
    return std::nullopt;
  }
  const std::string_view head = std::string_view(input_).substr(0, headEnd);
  if (!head.starts_with("RTSP/1.0 ")) {
    malformed_ = "not an RTSP answer: " + std::string(head.substr(0, head.find('\r')));
    return std::nullopt;
  }
  RtspAnswer answer;
  // The status code follows the 9 characters of "RTSP/1.0 ".
  answer.status = std::atoi(head.data() + 9);
  // Starts at the end of the status line and reads one header line per pass. The last line has no
  // CRLF after it inside head, so it runs to the end. Lines without a colon are skipped.
  for (std::size_t start = head.find("\r\n"); start != std::string_view::npos;) {
    start += 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string_view line =
        head.substr(start, end == std::string_view::npos ? end : end - start);
    if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      answer.headers.emplace_back(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
    }
    start = end;
  }
  // Without a Content-Length header the text is empty, so the length is 0 and the answer has no
  // body.
  const std::size_t length = std::strtoul(answer.header("Content-Length").c_str(), nullptr, 10);
  if (input_.size() < headEnd + 4 + length) return std::nullopt;
  answer.body = input_.substr(headEnd + 4, length);
  input_.erase(0, headEnd + 4 + length);
  return answer;
}

}  // namespace veltra::soak
