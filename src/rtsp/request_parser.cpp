/*
 * Incremental parser for what a player sends on an RTSP connection: request heads with their
 * bodies, and interleaved frames that begin with '$'. append adds bytes to buffer_, and next() is
 * called until it returns nothing. start_ marks the first unread byte, scanned_ how far a head
 * search got, pending_ a parsed head waiting for its body, and frame_ a frame whose payload is
 * still being skipped. A ParseFailure from next() or openingHead latches failed_ and empties the
 * buffer, and from then on append and next do nothing. For a connection's first message,
 * openingHead also accepts HTTP heads without consuming them, and takeBytesAfterHead then hands
 * over whatever followed.
 */
#include "rtsp/request_parser.h"

#include <algorithm>
#include <charconv>

namespace veltra::rtsp {
namespace {

// An interleaved frame is '$', a channel byte and a two-byte big-endian payload length.
constexpr char interleavedMagic = '$';
constexpr std::size_t interleavedHeaderSize = 4;
static_assert(maxInterleavedFrameSize == interleavedHeaderSize + 0xFFFF);

// ASCII letters only; every other byte compares as it is.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// RFC 2616 token characters, which RTSP uses for methods and header names.
bool isTokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

// Empty text is not digits, so "RTSP/1." and an empty Content-Length both fail.
bool isDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "<protocol>/<digits>.<digits>", e.g. "RTSP/1.0"
bool isVersionOf(std::string_view protocol, std::string_view text) {
  // "RTSP/1.0" passes; "RTSP/1", "RTSP/.0" and "RTSPX/1.0" fail, since a '/' must follow the name
  // and both sides of the dot must be digits.
  if (!text.starts_with(protocol) || !text.substr(protocol.size()).starts_with('/')) return false;
  const std::string_view number = text.substr(protocol.size() + 1);
  const std::size_t dot = number.find('.');
  return dot != std::string_view::npos && isDigits(number.substr(0, dot)) &&
         isDigits(number.substr(dot + 1));
}

bool hasControlOrBlank(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; });
}

std::string_view stripCr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// "METHOD URL RTSP/1.0", or with an HTTP version where `httpAllowed`; false
// for anything else.
bool parseRequestLine(std::string_view line, Request& request, bool httpAllowed) {
  // Splits at the first two spaces only: everything after the second is the version, so an extra
  // space lands in it and the line fails, and two spaces in a row leave an empty URL.
  const std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return false;
  const std::size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return false;
  const std::string_view method = line.substr(0, first);
  const std::string_view url = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  // HTTP versions count only when httpAllowed is set, that is, while the opening head is read.
  const bool versionAllowed = isVersionOf("RTSP", version) || (httpAllowed && isVersionOf("HTTP", version));
  if (!isToken(method) || url.empty() || hasControlOrBlank(url) || !versionAllowed) {
    return false;
  }
  request.method = method;
  request.url = url;
  request.version = version;
  return true;
}

// Finds the blank line that ends a header block in `text`, searching from
// `from`. Returns the offset just past it, or npos.
std::size_t findHeadEnd(std::string_view text, std::size_t from) {
  // Each LF looks back one or two bytes, so the loop starts at 1 at least; a head ends at LF LF or
  // at LF CR LF, and the offset returned is past the final LF.
  for (std::size_t i = std::max<std::size_t>(from, 1); i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    if (text[i - 1] == '\n') return i + 1;
    if (i >= 2 && text[i - 1] == '\r' && text[i - 2] == '\n') return i + 1;
  }
  return std::string_view::npos;
}

// The first line of `text`, when it is complete.
std::optional<std::string_view> firstLine(std::string_view text) {
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  return stripCr(text.substr(0, end));
}

// Whether a head that failed to parse is better answered in HTTP: it starts
// like the requests that open a tunnel or a WebSocket. Decided on the method
// alone, which arrives first, so the answer does not depend on how much of an
// overlong head had arrived.
bool looksLikeHttp(std::string_view text) { return text.starts_with("GET ") || text.starts_with("POST "); }

std::variant<Request, ParseFailure> parseHead(std::string_view head, bool httpAllowed) {
  Request request;
  // Without any LF the whole text is taken as the request line.
  std::size_t lineEnd = head.find('\n');
  if (!parseRequestLine(stripCr(head.substr(0, lineEnd)), request, httpAllowed)) {
    return ParseFailure{"malformed request line"};
  }
  // Stops when no LF is left or the last LF is the final byte, which the terminating blank line
  // makes it.
  while (lineEnd != std::string_view::npos && lineEnd + 1 < head.size()) {
    const std::size_t lineStart = lineEnd + 1;
    lineEnd = head.find('\n', lineStart);
    const std::string_view line = stripCr(head.substr(lineStart, lineEnd - lineStart));
    // Empty lines, such as the terminating one, are skipped rather than ending the loop.
    if (line.empty()) continue;
    const std::size_t colon = line.find(':');
    // The name must be a token, so a blank before the colon or an empty name fails.
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
      return ParseFailure{"malformed header line"};
    }
    const std::string_view value = trimBlanks(line.substr(colon + 1));
    // Trimming removed only spaces and tabs; a CR left inside the value, or a NUL, fails the head.
    if (std::any_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\0'; })) {
      return ParseFailure{"malformed header value"};
    }
    // Headers keep their order and their duplicates, which values() and header() then search.
    request.headers.push_back(Header{std::string(line.substr(0, colon)), std::string(value)});
  }
  return request;
}

std::optional<std::size_t> parseContentLength(const Request& request, std::string& problem) {
  std::optional<std::size_t> length;
  // Every Content-Length field is checked: "5" twice gives 5, while "5" and "6" fail as
  // conflicting.
  for (std::string_view value : request.values("Content-Length")) {
    value = trimBlanks(value);
    std::size_t parsed = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
    // isDigits refuses signs and empty text, and from_chars refuses values that overflow size_t.
    if (!isDigits(value) || ec != std::errc() || end != value.data() + value.size()) {
      problem = "invalid Content-Length";
      return std::nullopt;
    }
    if (length && *length != parsed) {
      problem = "conflicting Content-Length headers";
      return std::nullopt;
    }
    length = parsed;
  }
  // No Content-Length field means an empty body.
  return length.value_or(0);
}

}  // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The views point into this request's header strings and stay valid only while those strings are
// unchanged.
std::vector<std::string_view> Request::values(std::string_view name) const {
  std::vector<std::string_view> found;
  for (const Header& header : headers) {
    if (equalsIgnoreCase(header.name, name)) found.push_back(header.value);
  }
  return found;
}

// Only the first field of that name is returned.
std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const Header& header : headers) {
    if (equalsIgnoreCase(header.name, name)) return std::string_view(header.value);
  }
  return std::nullopt;
}

std::variant<Request, ParseFailure> parseRequestHead(std::string_view head) {
  // Heads parsed here must carry an RTSP version.
  return parseHead(head, false);
}

void RequestParser::append(std::string_view bytes) {
  // After a failure, input is dropped, so the buffer stays empty.
  if (failed_) return;
  // Drop consumed bytes before growing, so the buffer stays one message long.
  if (start_ > 0 && (start_ == buffer_.size() || start_ >= buffer_.size() / 2)) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

void RequestParser::consume(std::size_t n) {
  start_ += n;
  // scanned_ counts from start_, so it is reset whenever start_ moves.
  scanned_ = 0;
}

PlayerMessage RequestParser::fail(std::string reason) {
  // failed_ is never cleared, so after this the parser stays stopped, with no partial request or
  // frame left.
  failed_ = true;
  buffer_.clear();
  start_ = 0;
  pending_.reset();
  frame_.reset();
  return ParseFailure{std::move(reason)};
}

// Blank lines between messages are allowed.
void RequestParser::skipBlankLines() {
  while (start_ < buffer_.size() && (buffer_[start_] == '\r' || buffer_[start_] == '\n')) ++start_;
}

std::optional<PlayerMessage> RequestParser::next() {
  // A frame being skipped or a head waiting for its body is finished before anything new is looked
  // at.
  if (failed_) return std::nullopt;
  if (frame_) return nextFrame();
  if (pending_) return nextRequest();
  skipBlankLines();
  if (start_ == buffer_.size()) return std::nullopt;
  // After blank lines, a '$' starts a frame and anything else a request.
  if (buffer_[start_] == interleavedMagic) return nextFrame();
  return nextRequest();
}

bool RequestParser::requestInProgress() const {
  // False while a frame is being skipped; true while a parsed head awaits its body or the unread
  // bytes begin with anything but '$'.
  return !failed_ && !frame_ && (pending_ || (start_ < buffer_.size() && buffer_[start_] != interleavedMagic));
}

std::optional<PlayerMessage> RequestParser::nextFrame() {
  if (!frame_) {
    const std::string_view available = std::string_view(buffer_).substr(start_);
    // The frame header is consumed only once all four of its bytes are there.
    if (available.size() < interleavedHeaderSize) return std::nullopt;
    frameRemaining_ = (static_cast<std::size_t>(static_cast<unsigned char>(available[2])) << 8) |
                      static_cast<unsigned char>(available[3]);
    // The frame records its channel and payload size; the payload bytes are skipped, not kept.
    frame_ = InterleavedFrame{static_cast<std::uint8_t>(available[1]), frameRemaining_};
    consume(interleavedHeaderSize);
  }
  // Skips as much payload as has arrived: length 100 with 40 bytes present leaves 60 for later
  // calls, and a zero-length frame is returned at once.
  const std::size_t skipped = std::min(frameRemaining_, buffer_.size() - start_);
  consume(skipped);
  frameRemaining_ -= skipped;
  if (frameRemaining_ > 0) return std::nullopt;
  InterleavedFrame frame = *frame_;
  frame_.reset();
  return frame;
}

std::optional<std::variant<Request, ParseFailure>> RequestParser::findHead(Versions versions,
                                                                          std::size_t& headSize) {
  const bool httpAllowed = versions == Versions::RtspOrHttp;
  const std::string_view available = std::string_view(buffer_).substr(start_);
  // Reject garbage as soon as its first line is complete.
  if (const auto line = firstLine(available)) {
    Request probe;
    if (!parseRequestLine(*line, probe, httpAllowed)) return ParseFailure{"malformed request line"};
  }
  const std::size_t headEnd = findHeadEnd(available, scanned_);
  if (headEnd == std::string_view::npos) {
    // Without a blank line yet, more than maxHeaderBytes unread fails; otherwise the parser waits
    // for more bytes.
    if (available.size() > limits_.maxHeaderBytes) return ParseFailure{"request header too large"};
    // The next search resumes two bytes before the end rather than at start_, so a long head is
    // not searched again from its beginning.
    scanned_ = available.size() >= 2 ? available.size() - 2 : 0;
    return std::nullopt;
  }
  // A head whose end was found still fails when it is longer than the limit.
  if (headEnd > limits_.maxHeaderBytes) return ParseFailure{"request header too large"};
  auto head = parseHead(available.substr(0, headEnd), httpAllowed);
  // headSize is set only on success, so a failed head is never consumed.
  if (std::holds_alternative<Request>(head)) headSize = headEnd;
  return head;
}

std::optional<PlayerMessage> RequestParser::nextRequest() {
  if (!pending_) {
    std::size_t headSize = 0;
    auto head = findHead(Versions::Rtsp, headSize);
    if (!head) return std::nullopt;
    // Any head failure stops the parser for good.
    if (auto* failure = std::get_if<ParseFailure>(&*head)) return fail(std::move(failure->reason));
    std::string problem;
    const auto length = parseContentLength(std::get<Request>(*head), problem);
    if (!length) return fail(problem);
    // The body size is checked against the limit before any of the body is waited for.
    if (*length > limits_.maxBodyBytes) return fail("request body too large");
    pending_ = std::move(std::get<Request>(*head));
    pendingBody_ = *length;
    // The head is consumed now and kept in pending_, so later calls only wait for the body.
    consume(headSize);
  }
  // With Content-Length 5 and 3 body bytes present this waits; once all 5 are there the body is
  // copied out and consumed.
  if (buffer_.size() - start_ < pendingBody_) return std::nullopt;
  Request request = std::move(*pending_);
  pending_.reset();
  request.body.assign(buffer_, start_, pendingBody_);
  consume(pendingBody_);
  return request;
}

std::optional<OpeningHead> RequestParser::openingHead() {
  if (failed_) return std::nullopt;
  skipBlankLines();
  if (start_ == buffer_.size()) return std::nullopt;
  // A connection that opens with a '$' frame is reported without parsing anything.
  if (buffer_[start_] == interleavedMagic) return InterleavedStart{};
  std::size_t headSize = 0;
  auto head = findHead(Versions::RtspOrHttp, headSize);
  if (!head) return std::nullopt;
  if (auto* failure = std::get_if<ParseFailure>(&*head)) {
    // Read before fail() clears the buffer, which this check needs.
    const bool http = looksLikeHttp(std::string_view(buffer_).substr(start_));
    // fail() is called here only to latch the parser; its result is dropped, and the reason from
    // the head's failure is kept.
    fail({});
    return OpeningFailure{std::move(failure->reason), http};
  }
  // The head stays in the buffer; its size is kept for takeBytesAfterHead.
  openingHeadSize_ = headSize;
  return std::get<Request>(std::move(*head));
}

std::string RequestParser::takeBytesAfterHead() {
  // Whatever arrived after the opening head; the min keeps the offset inside the buffer.
  std::string rest = buffer_.substr(std::min(start_ + openingHeadSize_, buffer_.size()));
  // The buffer and its offsets are reset; failed_, pending_ and frame_ are left as they are.
  buffer_.clear();
  start_ = 0;
  scanned_ = 0;
  openingHeadSize_ = 0;
  return rest;
}

}  // namespace veltra::rtsp
