// TestPlayer over the other ways the server carries RTSP: an HTTP tunnel (a
// GET whose answer brings the server's bytes, a POST whose body takes the
// player's in base64) and a WebSocket with the "rtsp.onvif.org" subprotocol.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "rtsp/test_player.h"
#include "websocket/frame.h"

namespace veltra::testing {

enum class PlayerTransport { Tcp, HttpTunnel, WebSocket };

inline const char* transportName(PlayerTransport transport) {
  switch (transport) {
    case PlayerTransport::Tcp: return "Tcp";
    case PlayerTransport::HttpTunnel: return "HttpTunnel";
    case PlayerTransport::WebSocket: return "WebSocket";
  }
  return "?";
}

inline std::string base64(std::string_view bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(written));
  return text;
}

inline int connectLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  timeval timeout{15, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  return fd;
}

inline std::string tunnelGetHead(const std::string& cookie) {
  return "GET /tunnel HTTP/1.0\r\nx-sessioncookie: " + cookie +
         "\r\nAccept: application/x-rtsp-tunnelled\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"
         "Connection: close\r\n\r\n";
}

inline std::string tunnelPostHead(const std::string& cookie) {
  return "POST /tunnel HTTP/1.0\r\nX-SessionCookie: " + cookie +
         "\r\nContent-Type: application/x-rtsp-tunnelled\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"
         "Content-Length: 32767\r\nExpires: Sun, 9 Jan 1972 00:00:00 GMT\r\n\r\n";
}

inline std::string webSocketUpgrade(const std::string& protocols) {
  std::string head =
      "GET /rtsp-over-ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  if (!protocols.empty()) head += "Sec-WebSocket-Protocol: " + protocols + "\r\n";
  return head + "\r\n";
}

// The POST half: every send is one request (or frame) in base64 of its own,
// as clients encode them, so "=" padding turns up in the middle of the body.
// With `awkward`, the first few hundred characters go one at a time and the
// rest in pieces that split base64 quanta, with line breaks between sends.
class HttpTunnelCarriage final : public TestPlayer::Carriage {
 public:
  HttpTunnelCarriage(int post, bool awkward) : post_(post), awkward_(awkward) {}
  ~HttpTunnelCarriage() override { ::close(post_); }

  int postFd() const { return post_; }

  bool send(std::string_view rtsp) override {
    const std::string text = base64(rtsp) + (awkward_ ? "\r\n" : "");
    if (!awkward_) return TestPlayer::sendAll(post_, text);
    static constexpr std::size_t pieces[] = {3, 1, 6, 2, 5, 7, 4};
    for (std::size_t at = 0, i = 0; at < text.size(); ++i) {
      const std::size_t piece = sentAwkwardly_ < 300 ? 1 : pieces[i % std::size(pieces)];
      const std::string_view part = std::string_view(text).substr(at, piece);
      if (!TestPlayer::sendAll(post_, part)) return false;
      at += part.size();
      sentAwkwardly_ += part.size();
      // Separate segments, so that the server reads them apart.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }
  bool unwrap(std::string_view received, std::string& rtsp) override {
    rtsp.append(received);
    return true;
  }

 private:
  int post_;
  bool awkward_;
  std::size_t sentAwkwardly_ = 0;
};

// Masked binary messages out, the server's messages in; remembers the code
// of the server's Close.
class WebSocketCarriage final : public TestPlayer::Carriage {
 public:
  explicit WebSocketCarriage(int fd) : fd_(fd) {}

  int closeCode() const { return closeCode_; }

  bool send(std::string_view rtsp) override {
    std::string frame;
    websocket::appendClientFrame(frame, websocket::Opcode::Binary, true, rtsp, {0x12, 0x34, 0x56, 0x78});
    return TestPlayer::sendAll(fd_, frame);
  }
  bool unwrap(std::string_view received, std::string& rtsp) override {
    reader_.feed(asBytes(received));
    while (auto event = reader_.next()) {
      if (event->kind == websocket::FrameEvent::Kind::Message) {
        rtsp += event->payload;
      } else if (event->kind == websocket::FrameEvent::Kind::Close) {
        closeCode_ = event->closeCode;
        return false;
      } else if (event->kind != websocket::FrameEvent::Kind::Pong) {
        return false;
      }
    }
    return true;
  }

 private:
  int fd_;
  websocket::FrameReader reader_{1 << 20, websocket::FrameSender::Server};
  int closeCode_ = 0;
};

// Opens the tunnel of `player` (connected, nothing sent yet) with `cookie`.
inline void openHttpTunnel(TestPlayer& player, std::uint16_t port, const std::string& cookie, bool awkward = false) {
  if (!player.sendRaw(tunnelGetHead(cookie))) throw std::runtime_error("GET failed");
  const std::string answer = player.readHead();
  if (answer.rfind("HTTP/1.0 200 OK\r\n", 0) != 0) throw std::runtime_error("tunnel GET answered: " + answer);
  const int post = connectLoopback(port);
  if (!TestPlayer::sendAll(post, tunnelPostHead(cookie))) throw std::runtime_error("POST failed");
  player.setCarriage(std::make_unique<HttpTunnelCarriage>(post, awkward));
}

inline WebSocketCarriage& openWebSocket(TestPlayer& player) {
  if (!player.sendRaw(webSocketUpgrade("rtsp.onvif.org"))) throw std::runtime_error("upgrade failed");
  const std::string answer = player.readHead();
  if (answer.rfind("HTTP/1.1 101 ", 0) != 0) throw std::runtime_error("upgrade answered: " + answer);
  auto carriage = std::make_unique<WebSocketCarriage>(player.fd());
  WebSocketCarriage& kept = *carriage;
  player.setCarriage(std::move(carriage));
  return kept;
}

// A player connected over `transport`, ready for its first request.
inline std::unique_ptr<TestPlayer> connectPlayer(std::uint16_t port, PlayerTransport transport, int receiveBuffer = 0) {
  static std::atomic<int> cookies{0};
  auto player = std::make_unique<TestPlayer>(port, receiveBuffer);
  if (transport == PlayerTransport::HttpTunnel) {
    openHttpTunnel(*player, port, "cookie-" + std::to_string(::getpid()) + "-" + std::to_string(++cookies));
  } else if (transport == PlayerTransport::WebSocket) {
    openWebSocket(*player);
  }
  return player;
}

}  // namespace veltra::testing
