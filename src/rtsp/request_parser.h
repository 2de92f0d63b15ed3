// Sans-I/O reader of what a player sends on an RTSP connection: requests
// (request line, header block, body of Content-Length bytes) and interleaved
// binary frames ("$", channel, 16-bit length, payload).
//
// Every message is bounded: a header block or body over the limits, or bytes
// that cannot start a message, end parsing with a failure (the connection
// answers 400 and closes). The buffer therefore never holds more than one
// message's limit (or one interleaved frame) plus the bytes of the last append.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"

namespace veltra::rtsp {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;
  std::string url;
  std::string version;
  std::vector<Header> headers;
  std::string body;

  // Values of every header called `name` (compared without case).
  std::vector<std::string_view> values(std::string_view name) const;
  // The first such value.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct InterleavedFrame {
  std::uint8_t channel = 0;
  Bytes payload;
};

struct ParseFailure {
  std::string reason;
};

using PlayerMessage = std::variant<Request, InterleavedFrame, ParseFailure>;

// An interleaved frame: "$", channel, 16-bit length, at most 65535 bytes.
inline constexpr std::size_t maxInterleavedFrameSize = 4 + 65535;

struct ParserLimits {
  std::size_t maxHeaderBytes = 8192;  // request line and header block
  std::size_t maxBodyBytes = 65536;
};

class RequestParser {
 public:
  explicit RequestParser(ParserLimits limits = {}) : limits_(limits) {}

  void append(std::string_view bytes);

  // The next complete message, or nothing while more bytes are needed. After
  // a ParseFailure the parser stays failed and yields nothing more.
  std::optional<PlayerMessage> next();

  bool failed() const { return failed_; }
  std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  std::optional<PlayerMessage> nextFrame();
  std::optional<PlayerMessage> nextRequest();
  PlayerMessage fail(std::string reason);
  void consume(std::size_t n);

  ParserLimits limits_;
  std::string buffer_;
  std::size_t start_ = 0;     // first unconsumed byte
  std::size_t scanned_ = 0;   // bytes after start_ already searched for the header end
  std::optional<Request> pending_;  // header parsed, body still arriving
  std::size_t pendingBody_ = 0;
  bool failed_ = false;
};

// Parses one request line and header block (without the blank line that ends
// it). Exposed for tests.
std::variant<Request, ParseFailure> parseRequestHead(std::string_view head);

bool equalsIgnoreCase(std::string_view a, std::string_view b);
std::string_view trimBlanks(std::string_view text);

}  // namespace veltra::rtsp
