// Sans-I/O reader of what a player sends on an RTSP connection: requests
// (request line, header block, body of Content-Length bytes) and interleaved
// binary frames ("$", channel, 16-bit length, payload).
//
// Every request is bounded: a header block or body over the limits, or bytes
// that cannot start a message, end parsing with a failure (the connection
// answers 400 and closes). Nothing a player sends in interleaved frames is
// used, so their payload is skipped as it arrives, never buffered. The
// buffer therefore never holds more than one request's limit plus the bytes
// of the last append.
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

// A complete interleaved frame; its payload was skipped.
struct InterleavedFrame {
  std::uint8_t channel = 0;
  std::size_t size = 0;
};

struct ParseFailure {
  std::string reason;
};

using PlayerMessage = std::variant<Request, InterleavedFrame, ParseFailure>;

// What openingHead() found at the start of a connection.
struct InterleavedStart {};  // an interleaved frame: RTSP data without a request first

struct OpeningFailure {
  std::string reason;
  bool http = false;  // the head starts with "GET " or "POST ": answer in HTTP
};

using OpeningHead = std::variant<Request, InterleavedStart, OpeningFailure>;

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

  // The first message of a connection decides what the connection carries:
  // RTSP, or an HTTP/1.x request that opens half of an HTTP tunnel or a
  // WebSocket. openingHead() parses the head of that first request, in RTSP
  // or HTTP/1.x form and within the same bound, without consuming it: for
  // RTSP, next() then returns the whole request as usual. For HTTP the caller
  // calls takeBytesAfterHead() instead, because what follows an HTTP head is
  // no RTSP: a tunnel's base64 stream or WebSocket frames. An HTTP head's
  // Content-Length is not looked at (a tunnel POST announces a dummy length
  // that its body never reaches). Returns nothing while more bytes are
  // needed; after an OpeningFailure the parser has failed, as after next().
  std::optional<OpeningHead> openingHead();

  // Drops the head that openingHead() has just returned as a Request and
  // hands over every byte buffered after it. The parser is then empty and
  // reads RTSP from scratch.
  std::string takeBytesAfterHead();

  bool failed() const { return failed_; }
  std::size_t buffered() const { return buffer_.size() - start_; }
  // True while part of a request has arrived but not all of it.
  bool requestInProgress() const;

 private:
  enum class Versions { Rtsp, RtspOrHttp };
  // Finds and parses the head at the start of the unconsumed bytes. Nothing
  // while it is incomplete; a ParseFailure (the parser has not failed yet)
  // for a malformed or oversized head. On success `headSize` is its length.
  std::optional<std::variant<Request, ParseFailure>> findHead(Versions versions, std::size_t& headSize);
  void skipBlankLines();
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
  std::size_t openingHeadSize_ = 0;  // of the head openingHead() returned
  std::optional<InterleavedFrame> frame_;  // header read, payload still being skipped
  std::size_t frameRemaining_ = 0;
  bool failed_ = false;
};

// Parses one request line and header block (without the blank line that ends
// it). Exposed for tests.
std::variant<Request, ParseFailure> parseRequestHead(std::string_view head);

bool equalsIgnoreCase(std::string_view a, std::string_view b);
std::string_view trimBlanks(std::string_view text);

}  // namespace veltra::rtsp
