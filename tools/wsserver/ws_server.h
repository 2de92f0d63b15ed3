// A scriptable HTTPS/WebSocket server for tests and the cloud simulator.
//
// The server accepts TLS connections on a loopback port and hands each one to
// a handler coroutine as a Peer. The handler reads the request head (exact
// header lines are kept for assertions), answers the WebSocket upgrade
// (correctly or with chosen faults) or writes a plain HTTP answer, and then
// scripts the connection: frames of any shape, raw bytes, reading the
// client's frames, stalling, dropping the TCP connection.
//
//   wsserver::Server server({pki.serverCertificatePem, pki.serverKeyPem},
//       [](wsserver::Peer& peer) -> boost::asio::awaitable<void> {
//         auto head = co_await peer.readRequestHead();
//         if (!head || !co_await peer.acceptUpgrade(*head)) co_return;
//         co_await peer.sendText("hello");
//         auto frame = co_await peer.readFrame();
//       });
//   server.start();  // then dial "localhost:" + std::to_string(server.port())
//
// Server frames are built here independently of the client's framing code,
// so tests of the client do not check the client against itself.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"

namespace veltra::wsserver {

namespace opcode {
inline constexpr std::uint8_t continuation = 0x0;
inline constexpr std::uint8_t text = 0x1;
inline constexpr std::uint8_t binary = 0x2;
inline constexpr std::uint8_t close = 0x8;
inline constexpr std::uint8_t ping = 0x9;
inline constexpr std::uint8_t pong = 0xA;
}  // namespace opcode

// The head of an HTTP request as received.
struct RequestHead {
  std::string requestLine;               // e.g. "GET /h5player/live HTTP/1.1"
  std::string method;
  std::string target;                    // path and query as sent
  std::vector<std::string> headerLines;  // "Name: value", exactly as received, in order
  std::vector<std::pair<std::string, std::string>> fields;  // name, value (trimmed)

  // The first field with this name (any letter case), if any.
  std::optional<std::string> field(std::string_view name) const;
  // The target without its query.
  std::string path() const;
};

// How to answer an upgrade request. The defaults make a correct answer.
struct UpgradeAnswer {
  int status = 101;
  std::string reason = "Switching Protocols";
  std::optional<std::string> upgrade = "websocket";      // nullopt: no Upgrade field
  std::optional<std::string> connection = "Upgrade";     // nullopt: no Connection field
  std::optional<std::string> accept;                     // nullopt: the correct value
  bool omitAccept = false;
  std::vector<std::string> extraLines;                   // more "Name: value" lines
  std::string bytesAfterHead;  // sent in the same write as the head, e.g. first frames
};

// One frame from the client, its payload already unmasked.
struct ReceivedFrame {
  bool fin = false;
  std::uint8_t rsv = 0;  // the three reserved bits, as in the first byte (0x70 mask)
  std::uint8_t opcode = 0;
  bool masked = false;
  std::array<std::uint8_t, 4> mask{};
  std::string payload;

  // For a Close frame: its code (1005 when it has none) and reason.
  int closeCode() const;
  std::string closeReason() const;
};

// A server frame: unmasked unless a mask is given (which a client must
// reject). rsv holds reserved bits as in the first byte (0x40, 0x20, 0x10).
std::string encodeFrame(std::uint8_t opcode, std::string_view payload, bool fin = true,
                        std::uint8_t rsv = 0, std::optional<std::array<std::uint8_t, 4>> mask = {});
// The payload of a Close frame with a code and reason.
std::string closePayload(int code, std::string_view reason);
// Base64(SHA-1(key + the WebSocket GUID)).
std::string acceptFor(std::string_view key);

class Peer {
 public:
  using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

  explicit Peer(TlsStream stream);

  boost::asio::awaitable<Result<RequestHead>> readRequestHead(std::size_t limit = 64 * 1024);
  boost::asio::awaitable<Result<std::string>> readBytes(std::size_t count);

  // Writes the answer to an upgrade request. Fails when the request has no
  // Sec-WebSocket-Key and the answer does not set its own accept value.
  boost::asio::awaitable<Status> acceptUpgrade(const RequestHead& request, UpgradeAnswer answer);
  // A correct answer. (No default argument above: g++ 12 destroys a
  // defaulted by-value coroutine parameter twice.)
  boost::asio::awaitable<Status> acceptUpgrade(const RequestHead& request) {
    return acceptUpgrade(request, UpgradeAnswer{});
  }

  boost::asio::awaitable<Status> sendRaw(std::string_view bytes);
  boost::asio::awaitable<Status> sendText(std::string_view text);
  boost::asio::awaitable<Status> sendBinary(std::string_view data);
  // One message cut into frames of at most pieceSize payload bytes.
  boost::asio::awaitable<Status> sendFragmented(std::uint8_t firstOpcode, std::string_view data,
                                                std::size_t pieceSize);
  boost::asio::awaitable<Status> sendPing(std::string_view payload);
  boost::asio::awaitable<Status> sendClose(int code, std::string_view reason = {});
  boost::asio::awaitable<Status> sendEmptyClose();

  // The next frame from the client; an error at the end of the stream.
  boost::asio::awaitable<Result<ReceivedFrame>> readFrame();
  // The next text or binary message (fragments joined), skipping control
  // frames; `controls` receives those skipped, when given.
  boost::asio::awaitable<Result<std::string>> readMessage(std::vector<ReceivedFrame>* controls = nullptr);

  boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration);
  // Closes TCP without a TLS close_notify.
  void dropTcp();
  // Sends close_notify (without waiting for the client's) and closes TCP.
  boost::asio::awaitable<void> closeTls();

  // The server name the client sent (SNI); empty when it sent none.
  std::string serverName();
  TlsStream& stream() { return stream_; }

 private:
  boost::asio::awaitable<Status> fill(std::size_t count);

  TlsStream stream_;
  std::string input_;  // received, not yet consumed
};

using Handler = std::function<boost::asio::awaitable<void>(Peer&)>;

struct ServerOptions {
  std::string certificatePem;
  std::string keyPem;
  std::string bindAddress = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  int threads = 1;
};

class Server {
 public:
  Server(ServerOptions options, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Status start();
  void stop();
  std::uint16_t port() const { return port_; }

  // Connections accepted at the TCP level, and TLS handshakes that failed.
  std::size_t accepted() const { return accepted_.load(); }
  std::size_t tlsFailures() const { return tlsFailures_.load(); }

 private:
  boost::asio::awaitable<void> acceptLoop();
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);

  // Declared before the io_context so that they outlive the suspended
  // handlers it destroys, which still refer to them.
  ServerOptions options_;
  Handler handler_;
  boost::asio::ssl::context tls_;
  boost::asio::io_context io_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> accepted_{0};
  std::atomic<std::size_t> tlsFailures_{0};
};

}  // namespace veltra::wsserver
