// How a player's bytes reach a connection's RTSP engine, and how the
// engine's output reaches the player: plainly over TCP, inside a WebSocket,
// or tunnelled through a pair of HTTP requests.
//
// The engine (Connection) reads requests and interleaved frames, answers
// them and sends packets; it knows nothing of the carriage. A transport
// receives what the player sends, turns it into RTSP bytes (decode() is
// pure: no I/O), and says what goes in front of each message the engine
// sends. Output always leaves on the connection's own socket: in a tunnel
// that is the GET half, which the connection was accepted with.
//
// A transport lives on its connection's thread.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/base64_stream.h"
#include "rtsp/websocket_transport.h"
#include "websocket/frame.h"

namespace veltra::rtsp::detail {

// Bytes as they came from the player's socket (or were carried over from the
// request that opened the connection). The view lives until the next receive().
struct Received {
  boost::system::error_code error;  // eof when the player has finished sending
  std::string_view bytes;
};

// What received bytes carry. The views live until the next decode().
struct Decoded {
  enum class Then {
    Continue,
    Finish,  // the player is done: answer what it asked, then close
    Fail,    // the input cannot be trusted: close now
  };
  std::string_view rtsp;   // for the request parser
  std::string_view reply;  // the transport's own answers (WebSocket control frames), sent as they are
  Then then = Then::Continue;
};

class Transport {
 public:
  explicit Transport(boost::asio::ip::tcp::socket& socket) : socket_(socket) {}
  virtual ~Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The next bytes the player sends; bytes carried over from the opening
  // request come first.
  virtual boost::asio::awaitable<Received> receive();
  virtual Decoded decode(std::string_view received) { return {received, {}, Decoded::Then::Continue}; }

  // What goes in front of each message of the engine's output, given its
  // size: nothing, or a WebSocket frame header. Callable from any thread.
  virtual websocket::FrameHeader messageHeader(std::size_t) const { return {}; }

  // After the last answer has gone out: reads and drops what the player
  // still sends until it closes, or until close().
  virtual boost::asio::awaitable<void> discardUntilPlayerCloses();

  // Closes whatever the transport holds besides the connection's socket
  // and ends its waits.
  virtual void close() {}

 protected:
  boost::asio::awaitable<Received> receiveFrom(boost::asio::ip::tcp::socket& socket);

  boost::asio::ip::tcp::socket& socket_;  // the connection's: output, and input unless tunnelled
  std::string carried_;                  // received with the opening request, not read yet
  std::string handedOut_;                // what the last receive() returned from carried_
  std::array<char, 4096> buffer_{};
};

// RTSP straight on the TCP connection.
class PlainTransport final : public Transport {
 public:
  using Transport::Transport;
};

// RTSP in the binary messages of a WebSocket: each message the engine sends
// is one binary message.
class WebSocketTransport final : public Transport {
 public:
  WebSocketTransport(boost::asio::ip::tcp::socket& socket, std::string carried);

  Decoded decode(std::string_view received) override;
  websocket::FrameHeader messageHeader(std::size_t size) const override;

 private:
  RtspWebSocketReader reader_;
  WebSocketInput input_;
};

// The GET half of an HTTP tunnel: the connection's socket carries the output
// and is otherwise only watched for the player closing it; the input comes
// from the POST half, base64 encoded, once the POST has joined.
class HttpTunnelTransport final : public Transport {
 public:
  explicit HttpTunnelTransport(boost::asio::ip::tcp::socket& socket);

  // The POST half with what arrived after its head.
  void joinPost(boost::asio::ip::tcp::socket post, std::string carried);

  // Waits for the POST half, then reads it.
  boost::asio::awaitable<Received> receive() override;
  Decoded decode(std::string_view received) override;
  boost::asio::awaitable<void> discardUntilPlayerCloses() override;
  void close() override;

  // Reads and drops what arrives on the GET half; returns when the player
  // has closed it (or it failed, or close()).
  boost::asio::awaitable<void> watchGetHalf();

 private:
  std::optional<boost::asio::ip::tcp::socket> post_;
  boost::asio::steady_timer postJoined_;  // wakes receive() once the POST has joined
  boost::asio::steady_timer getClosed_;   // wakes discardUntilPlayerCloses() once the GET half has ended
  bool getEnded_ = false;
  Base64StreamDecoder base64_;
  std::string decoded_;
  std::array<char, 512> getScratch_{};
};

}  // namespace veltra::rtsp::detail
