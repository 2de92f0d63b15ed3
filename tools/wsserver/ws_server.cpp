/*
 * Runs a TLS WebSocket test server and builds WebSocket frames and handshake values independently
 * of any client. start() loads the certificate and key into tls_, binds the acceptor, spawns
 * acceptLoop and runs io_ on worker threads. acceptLoop gives each socket its own strand and
 * spawns serve, which finishes the TLS handshake and hands a Peer to the handler. Every Peer read
 * goes through fill(), which appends to input_, and readRequestHead, readBytes and readFrame
 * consume from its front, so bytes arriving after a head stay for later reads. Each send method
 * builds its whole buffer and writes it with one async_write.
 */
#include "wsserver/ws_server.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>

namespace veltra::wsserver {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
// Awaited operations return their error code in a tuple instead of throwing, so each failure below
// becomes an Error result.
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// Lengths must match first; the cast to unsigned char keeps std::tolower defined for bytes above
// 0x7F.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Strips only spaces and tabs, from both ends.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Splits on CRLF until the blank line or the last CRLF; the first line is the request line and
// each later line must hold a colon.
Result<RequestHead> parseRequestHead(std::string_view head) {
  RequestHead request;
  std::size_t lineStart = 0;
  for (;;) {
    const std::size_t lineEnd = head.find("\r\n", lineStart);
    if (lineEnd == std::string_view::npos || lineEnd == lineStart) break;
    const std::string_view line = head.substr(lineStart, lineEnd - lineStart);
    lineStart = lineEnd + 2;
    if (request.requestLine.empty()) {
      request.requestLine = std::string(line);
      continue;
    }
    request.headerLines.emplace_back(line);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Error("wsserver: bad header line: " + std::string(line));
    request.fields.emplace_back(std::string(trim(line.substr(0, colon))),
                                std::string(trim(line.substr(colon + 1))));
  }
  // Needs two spaces; the text after the second one is not checked.
  const std::size_t firstSpace = request.requestLine.find(' ');
  const std::size_t secondSpace = request.requestLine.find(' ', firstSpace + 1);
  if (firstSpace == std::string::npos || secondSpace == std::string::npos) {
    return Error("wsserver: bad request line: " + request.requestLine);
  }
  request.method = request.requestLine.substr(0, firstSpace);
  // For "GET /live?x=1 HTTP/1.1" the method is "GET" and the target "/live?x=1".
  request.target = request.requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  return request;
}

}  // namespace

// Linear scan, so among duplicate names the earliest field wins.
std::optional<std::string> RequestHead::field(std::string_view name) const {
  for (const auto& [fieldName, value] : fields) {
    if (equalsIgnoringCase(fieldName, name)) return value;
  }
  return std::nullopt;
}

// With no '?', find gives npos and the whole target is kept; "/live?x=1" gives "/live".
std::string RequestHead::path() const { return target.substr(0, target.find('?')); }

int ReceivedFrame::closeCode() const {
  // A payload of zero or one byte has no full code.
  if (payload.size() < 2) return 1005;
  // Big-endian: bytes 0x03 0xE8 give 1000.
  return (static_cast<std::uint8_t>(payload[0]) << 8) | static_cast<std::uint8_t>(payload[1]);
}

std::string ReceivedFrame::closeReason() const { return payload.size() < 2 ? "" : payload.substr(2); }

// The first byte carries FIN (0x80), rsv limited to 0x70 and the opcode's low four bits; the
// length takes 7 bits, 16 bits after 126, or 64 bits after 127.
std::string encodeFrame(std::uint8_t opcode, std::string_view payload, bool fin, std::uint8_t rsv,
                        std::optional<std::array<std::uint8_t, 4>> mask) {
  std::string frame;
  frame += static_cast<char>((fin ? 0x80 : 0) | (rsv & 0x70) | (opcode & 0x0F));
  const std::uint8_t maskFlag = mask ? 0x80 : 0;
  if (payload.size() < 126) {
    frame += static_cast<char>(maskFlag | payload.size());
  } else if (payload.size() < 65536) {
    frame += static_cast<char>(maskFlag | 126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xFF);
  } else {
    frame += static_cast<char>(maskFlag | 127);
    for (int byte = 7; byte >= 0; --byte) {
      frame += static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> (8 * byte)) & 0xFF);
    }
  }
  if (!mask) return frame.append(payload);
  frame.append(reinterpret_cast<const char*>(mask->data()), 4);
  // Payload byte i is XORed with mask byte i % 4.
  for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ (*mask)[i % 4]);
  return frame;
}

// Two big-endian code bytes, then the reason untruncated; 1000 gives 0x03 0xE8.
std::string closePayload(int code, std::string_view reason) {
  std::string payload{static_cast<char>((code >> 8) & 0xFF), static_cast<char>(code & 0xFF)};
  return payload.append(reason);
}

// The 20-byte SHA-1 encodes to 28 base64 characters; the buffer holds 4 * 7 + 1 = 29 for the
// terminating NUL EVP_EncodeBlock writes, which length excludes.
std::string acceptFor(std::string_view key) {
  const std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  const int length = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
}

Peer::Peer(TlsStream stream) : stream_(std::move(stream)) {}

// Reads until input_ holds at least `count` bytes.
awaitable<Status> Peer::fill(std::size_t count) {
  std::array<char, 4096> buffer;
  while (input_.size() < count) {
    auto [ec, size] = co_await stream_.async_read_some(asio::buffer(buffer), useTuple);
    if (ec) co_return Error("wsserver: read: " + ec.message());
    input_.append(buffer.data(), size);
  }
  co_return success();
}

// The limit is checked only before each read, so input_ can pass it by up to one chunk before the
// head is rejected.
awaitable<Result<RequestHead>> Peer::readRequestHead(std::size_t limit) {
  std::size_t end;
  while ((end = input_.find("\r\n\r\n")) == std::string::npos) {
    if (input_.size() > limit) co_return Error("wsserver: request head too long");
    // Asks for at least one more byte than is buffered.
    if (Status more = co_await fill(input_.size() + 1); !more) co_return more.error();
  }
  // The slice includes the blank line, which stops parseRequestHead's loop.
  auto head = parseRequestHead(std::string_view(input_).substr(0, end + 4));
  // The head's bytes are consumed even when parsing fails.
  input_.erase(0, end + 4);
  co_return head;
}

awaitable<Result<std::string>> Peer::readBytes(std::size_t count) {
  if (Status filled = co_await fill(count); !filled) co_return filled.error();
  std::string bytes = input_.substr(0, count);
  input_.erase(0, count);
  co_return bytes;
}

// An explicit accept value skips the key lookup; with accept unset a missing key fails even when
// omitAccept is set.
awaitable<Status> Peer::acceptUpgrade(const RequestHead& request, UpgradeAnswer answer) {
  std::string accept;
  if (answer.accept) {
    accept = *answer.accept;
  } else {
    const auto key = request.field("Sec-WebSocket-Key");
    if (!key) co_return Error("wsserver: no Sec-WebSocket-Key");
    accept = acceptFor(*key);
  }
  std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + answer.reason + "\r\n";
  if (answer.upgrade) head += "Upgrade: " + *answer.upgrade + "\r\n";
  if (answer.connection) head += "Connection: " + *answer.connection + "\r\n";
  if (!answer.omitAccept) head += "Sec-WebSocket-Accept: " + accept + "\r\n";
  for (const auto& line : answer.extraLines) head += line + "\r\n";
  head += "\r\n";
  // Bytes placed here reach the client in the same write as the head.
  head += answer.bytesAfterHead;
  co_return co_await sendRaw(head);
}

awaitable<Status> Peer::sendRaw(std::string_view bytes) {
  auto [ec, written] = co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()), useTuple);
  if (ec) co_return Error("wsserver: write: " + ec.message());
  co_return success();
}

awaitable<Status> Peer::sendText(std::string_view text) {
  co_return co_await sendRaw(encodeFrame(opcode::text, text));
}

awaitable<Status> Peer::sendBinary(std::string_view data) {
  co_return co_await sendRaw(encodeFrame(opcode::binary, data));
}

// The do-while sends one final frame even for empty data. Ten bytes with pieceSize 4 make pieces
// of 4, 4 and 2: the first with firstOpcode, the rest as continuations, FIN only on the last.
awaitable<Status> Peer::sendFragmented(std::uint8_t firstOpcode, std::string_view data,
                                       std::size_t pieceSize) {
  std::string frames;
  std::size_t offset = 0;
  do {
    const std::string_view piece = data.substr(offset, pieceSize);
    offset += piece.size();
    frames += encodeFrame(frames.empty() ? firstOpcode : opcode::continuation, piece, offset == data.size());
  } while (offset < data.size());
  co_return co_await sendRaw(frames);
}

awaitable<Status> Peer::sendPing(std::string_view payload) {
  co_return co_await sendRaw(encodeFrame(opcode::ping, payload));
}

awaitable<Status> Peer::sendClose(int code, std::string_view reason) {
  co_return co_await sendRaw(encodeFrame(opcode::close, closePayload(code, reason)));
}

// A Close frame with no code and no reason.
awaitable<Status> Peer::sendEmptyClose() { co_return co_await sendRaw(encodeFrame(opcode::close, {})); }

// Reads the two fixed bytes first, then waits for the extended length and mask; a masked frame
// with 7-bit length 5 has a 6-byte header.
awaitable<Result<ReceivedFrame>> Peer::readFrame() {
  if (Status filled = co_await fill(2); !filled) co_return filled.error();
  ReceivedFrame frame;
  const auto first = static_cast<std::uint8_t>(input_[0]);
  const auto second = static_cast<std::uint8_t>(input_[1]);
  frame.fin = (first & 0x80) != 0;
  frame.rsv = first & 0x70;
  frame.opcode = first & 0x0F;
  frame.masked = (second & 0x80) != 0;
  const std::size_t lengthBytes = (second & 0x7F) == 126 ? 2 : (second & 0x7F) == 127 ? 8 : 0;
  const std::size_t headerSize = 2 + lengthBytes + (frame.masked ? 4 : 0);
  if (Status filled = co_await fill(headerSize); !filled) co_return filled.error();

  std::uint64_t length = lengthBytes == 0 ? (second & 0x7F) : 0;
  for (std::size_t i = 0; i < lengthBytes; ++i) length = (length << 8) | static_cast<std::uint8_t>(input_[2 + i]);
  if (frame.masked) {
    for (std::size_t i = 0; i < 4; ++i) frame.mask[i] = static_cast<std::uint8_t>(input_[2 + lengthBytes + i]);
  }
  // Frames over 64 MiB are refused before their payload is buffered.
  if (length > (64u << 20)) co_return Error("wsserver: client frame too large");
  if (Status filled = co_await fill(headerSize + length); !filled) co_return filled.error();
  frame.payload = input_.substr(headerSize, length);
  if (frame.masked) {
    for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= static_cast<char>(frame.mask[i % 4]);
  }
  // The whole frame leaves input_ only once it is fully parsed.
  input_.erase(0, headerSize + length);
  co_return frame;
}

// Opcodes with bit 0x8 set (close, ping, pong) are control frames; a Close frame is recorded and
// reading goes on. Data payloads are joined until a frame with FIN.
awaitable<Result<std::string>> Peer::readMessage(std::vector<ReceivedFrame>* controls) {
  std::string message;
  for (;;) {
    auto frame = co_await readFrame();
    if (!frame) co_return frame.error();
    if (frame->opcode & 0x8) {
      if (controls) controls->push_back(*frame);
      continue;
    }
    message += frame->payload;
    if (frame->fin) co_return message;
  }
}

// A timer error such as cancellation is ignored.
awaitable<void> Peer::sleep(std::chrono::milliseconds duration) {
  asio::steady_timer timer(stream_.get_executor(), duration);
  (void)co_await timer.async_wait(useTuple);
}

// Reads the SNI host name from the OpenSSL handle behind the stream.
std::string Peer::serverName() {
  const char* name = SSL_get_servername(stream_.native_handle(), TLSEXT_NAMETYPE_host_name);
  return name ? name : "";
}

// Errors are ignored, so this also works on a socket that is already closed.
void Peer::dropTcp() {
  boost::system::error_code ignored;
  stream_.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.lowest_layer().close(ignored);
}

// Marking the peer's close_notify as already received lets async_shutdown finish after sending
// ours, without waiting for the client's.
awaitable<void> Peer::closeTls() {
  SSL_set_shutdown(stream_.native_handle(), SSL_RECEIVED_SHUTDOWN);
  (void)co_await stream_.async_shutdown(useTuple);
  dropTcp();
}

Server::Server(ServerOptions options, Handler handler)
    : options_(std::move(options)), handler_(std::move(handler)), tls_(asio::ssl::context::tls_server) {}

// Stopping here joins the worker threads before any member is destroyed.
Server::~Server() { stop(); }

// The key is loaded only if the certificate chain loaded.
Status Server::start() {
  boost::system::error_code ec;
  tls_.use_certificate_chain(asio::buffer(options_.certificatePem), ec);
  if (!ec) tls_.use_private_key(asio::buffer(options_.keyPem), asio::ssl::context::pem, ec);
  if (ec) return Error("wsserver: certificate: " + ec.message());

  const auto address = asio::ip::make_address(options_.bindAddress, ec);
  if (ec) return Error("wsserver: bad bind address " + options_.bindAddress);
  acceptor_.emplace(io_);
  const tcp::endpoint endpoint(address, options_.port);
  acceptor_->open(endpoint.protocol(), ec);
  if (!ec) acceptor_->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_->bind(endpoint, ec);
  if (!ec) acceptor_->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error("wsserver: listen: " + ec.message());
  // Reads the bound port back, so a requested port 0 becomes the real one.
  port_ = acceptor_->local_endpoint().port();

  asio::co_spawn(io_, acceptLoop(), asio::detached);
  // At least one thread runs io_ even when threads is zero or negative.
  for (int i = 0; i < std::max(1, options_.threads); ++i) threads_.emplace_back([this] { io_.run(); });
  return success();
}

// Suspended handlers stay in io_ until it is destroyed; clearing threads_ makes a second stop, as
// from the destructor, join nothing.
void Server::stop() {
  io_.stop();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

awaitable<void> Server::acceptLoop() {
  for (;;) {
    // Each connection gets a strand of its own, so a handler never runs on
    // two threads at once.
    auto [ec, socket] = co_await acceptor_->async_accept(asio::make_strand(io_), useTuple);
    // Any accept error, such as the acceptor closing, ends the loop and no more connections are
    // taken.
    if (ec) co_return;
    ++accepted_;
    // The accepted socket's executor is its strand, so serve and the handler run on it.
    const auto executor = socket.get_executor();
    asio::co_spawn(executor, serve(std::move(socket)), asio::detached);
  }
}

awaitable<void> Server::serve(tcp::socket socket) {
  // The Peer lives in this coroutine frame for as long as the handler runs.
  Peer peer(Peer::TlsStream(std::move(socket), tls_));
  auto [ec] = co_await peer.stream().async_handshake(asio::ssl::stream_base::server, useTuple);
  if (ec) {
    ++tlsFailures_;
    co_return;
  }
  co_await handler_(peer);
}

}  // namespace veltra::wsserver
