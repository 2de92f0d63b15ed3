// A minimal RTSP player over a blocking loopback socket, for tests and
// benchmarks: sends requests, reads answers and interleaved frames. The RTSP
// bytes travel straight on the socket unless a Carriage (tunnel_player.h)
// wraps them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace veltra::testing {

struct RtspReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (compared without case), or "".
  std::string header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
    }
    return {};
  }
  bool has(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return true;
    }
    return false;
  }
};

struct RtspFrame {
  std::uint8_t channel = 0;
  std::vector<std::uint8_t> payload;
};

using RtspMessage = std::variant<RtspReply, RtspFrame>;

class TestPlayer {
 public:
  // Wraps the RTSP bytes of a player that does not speak RTSP straight on
  // its socket.
  class Carriage {
   public:
    virtual ~Carriage() = default;
    // Sends the player's RTSP bytes; false when the peer has gone.
    virtual bool send(std::string_view rtsp) = 0;
    // Appends the RTSP bytes carried in `received` (read from fd()) to `rtsp`;
    // false once the server has ended the carriage.
    virtual bool unwrap(std::string_view received, std::string& rtsp) = 0;
  };

  explicit TestPlayer(std::uint16_t port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
    }
    timeval timeout{15, 0};  // generous: a loaded machine must not fail tests
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  }
  ~TestPlayer() {
    if (fd_ >= 0) ::close(fd_);
  }
  TestPlayer(const TestPlayer&) = delete;
  TestPlayer& operator=(const TestPlayer&) = delete;

  int fd() const { return fd_; }

  // From here on the RTSP bytes travel in `carriage`; what was read past the
  // last head is its already.
  void setCarriage(std::unique_ptr<Carriage> carriage) {
    carriage_ = std::move(carriage);
    const std::string received = std::exchange(buffer_, {});
    if (!received.empty()) carriage_->unwrap(received, buffer_);
  }

  // RTSP bytes, through the carriage if there is one. False when the peer
  // has gone.
  bool send(std::string_view bytes) { return carriage_ ? carriage_->send(bytes) : sendRaw(bytes); }

  // Bytes straight on the socket, past any carriage.
  bool sendRaw(std::string_view bytes) { return sendAll(fd_, bytes); }

  static bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // A head ("HTTP/1.1 101 ...", "RTSP/1.0 400 ...") straight from the
  // socket, up to its blank line; "" when the connection ends first.
  std::string readHead() {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore()) return {};
    }
    std::string head = buffer_.substr(0, end + 4);
    buffer_.erase(0, end + 4);
    return head;
  }

  // Sends "<method> <url> RTSP/1.0" with a CSeq and the given headers and
  // returns the answer (skipping interleaved frames).
  RtspReply request(std::string_view method, std::string_view url,
                    const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    std::string text = std::string(method) + " " + std::string(url) + " RTSP/1.0\r\nCSeq: " +
                       std::to_string(++cseq_) + "\r\n";
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    text += "\r\n";
    if (!send(text)) throw std::runtime_error("send failed");
    return readReply();
  }

  RtspReply readReply() {
    for (;;) {
      auto message = readMessage();
      if (!message) throw std::runtime_error("connection closed before an answer");
      if (auto* reply = std::get_if<RtspReply>(&*message)) return std::move(*reply);
    }
  }

  // The next frame on `channel`, skipping answers and other channels.
  std::optional<RtspFrame> readFrame(std::uint8_t channel) {
    for (;;) {
      auto message = readMessage();
      if (!message) return std::nullopt;
      if (auto* frame = std::get_if<RtspFrame>(&*message); frame && frame->channel == channel) {
        return std::move(*frame);
      }
    }
  }

  // Nothing when the connection ended (or timed out).
  std::optional<RtspMessage> readMessage() {
    if (!fill(1)) return std::nullopt;
    if (buffer_[0] == '$') {
      if (!fill(4)) return std::nullopt;
      const std::size_t length = (static_cast<std::uint8_t>(buffer_[2]) << 8) | static_cast<std::uint8_t>(buffer_[3]);
      if (!fill(4 + length)) return std::nullopt;
      RtspFrame frame;
      frame.channel = static_cast<std::uint8_t>(buffer_[1]);
      frame.payload.assign(buffer_.begin() + 4, buffer_.begin() + 4 + static_cast<long>(length));
      buffer_.erase(0, 4 + length);
      return frame;
    }
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore()) return std::nullopt;
    }
    RtspReply reply;
    const std::string head = buffer_.substr(0, end);
    std::size_t lineEnd = head.find("\r\n");
    const std::string statusLine = head.substr(0, lineEnd);
    if (statusLine.rfind("RTSP/1.0 ", 0) != 0) throw std::runtime_error("bad status line: " + statusLine);
    reply.status = std::atoi(statusLine.c_str() + 9);
    while (lineEnd != std::string::npos) {
      const std::size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::size_t valueStart = colon + 1;
      while (valueStart < line.size() && line[valueStart] == ' ') ++valueStart;
      reply.headers.emplace_back(line.substr(0, colon), line.substr(valueStart));
    }
    buffer_.erase(0, end + 4);
    const std::size_t length = std::strtoul(reply.header("Content-Length").c_str(), nullptr, 10);
    if (!fill(length)) return std::nullopt;
    reply.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return reply;
  }

  // True when the server closes the connection within `timeout` (anything
  // it still sends is discarded).
  bool closedWithin(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char scratch[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd poller{fd_, POLLIN, 0};
      const int ready = ::poll(&poller, 1, 100);
      if (ready <= 0) continue;
      const ssize_t n = ::recv(fd_, scratch, sizeof scratch, 0);
      if (n == 0) return true;
      if (n < 0 && errno != EAGAIN && errno != EINTR) return true;
      // Whatever the carriage makes of it (a WebSocket Close, say).
      if (n > 0 && carriage_) carriage_->unwrap(std::string_view(scratch, static_cast<std::size_t>(n)), discarded_);
      discarded_.clear();
    }
    return false;
  }

 private:
  bool readMore() {
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    if (!carriage_) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    return carriage_->unwrap(std::string_view(chunk, static_cast<std::size_t>(n)), buffer_);
  }
  bool fill(std::size_t size) {
    while (buffer_.size() < size) {
      if (!readMore()) return false;
    }
    return true;
  }

  int fd_ = -1;
  int cseq_ = 0;
  std::string buffer_;
  std::unique_ptr<Carriage> carriage_;
  std::string discarded_;
};

}  // namespace veltra::testing
