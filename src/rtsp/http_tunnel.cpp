/*
 * Sorts the first request head of a connection into plain RTSP, one half of an HTTP tunnel, a
 * WebSocket upgrade or a refusal, and builds the HTTP answers that go with each. classifyOpening
 * tests the version first, then the Upgrade field, then the method with its media type. WebSocket
 * heads go on to classifyWebSocket and tunnel heads to tunnelHalf. Every answer starts with
 * statusLine, so each status used needs a phrase in httpReasonPhrase. A WebSocketOpen carries the
 * accept value computed from the client's key into webSocketAnswer.
 */
#include "rtsp/http_tunnel.h"

#include <boost/beast/http/rfc7230.hpp>
#include <charconv>

#include "base/base64_stream.h"
#include "websocket/handshake.h"

namespace veltra::rtsp {
namespace {

namespace http = boost::beast::http;

constexpr std::string_view serverName = "veltra-rtsp";
constexpr std::string_view webSocketVersion = "13";
constexpr std::size_t webSocketKeyBytes = 16;

// Wraps a status and its log reason as the HttpRefusal alternative, so each check can return an
// Opening directly.
HttpRefusal refuse(int status, std::string reason) { return HttpRefusal{status, std::move(reason)}; }

// Phrases for the statuses this file emits; any other status still gets "Error", so the status
// line keeps its three parts.
std::string_view httpReasonPhrase(int status) {
  switch (status) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 426: return "Upgrade Required";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
  }
}

// "HTTP/1.<minor>" with minor >= 1.
bool isHttp11OrLater(std::string_view version) {
  if (!version.starts_with("HTTP/1.")) return false;
  // "HTTP/1.1" leaves "1", which passes; "HTTP/1.0" leaves "0", which fails; "HTTP/1." leaves
  // nothing to parse and fails.
  const std::string_view minor = version.substr(7);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(minor.data(), minor.data() + minor.size(), value);
  // A minor version too large to count is later still.
  return ec == std::errc::result_out_of_range || (ec == std::errc() && value >= 1);
}

// The media type of a Content-Type or Accept element, without parameters.
std::string_view mediaTypeOf(std::string_view element) {
  // Cuts at the first ';' and trims blanks: " application/x-rtsp-tunnelled ; q=1" gives
  // "application/x-rtsp-tunnelled".
  return trimBlanks(element.substr(0, element.find(';')));
}

// Whether any of the Accept fields lists `type` ("a/b;q=0.5, c/d").
bool acceptsMediaType(const Request& head, std::string_view type) {
  // Each Accept field is walked element by element, so the type matches whether it comes first,
  // last or between others, with or without parameters.
  for (std::string_view value : head.values("Accept")) {
    while (!value.empty()) {
      const std::size_t comma = value.find(',');
      if (equalsIgnoreCase(mediaTypeOf(value.substr(0, comma)), type)) return true;
      // After the last element there is no comma, and the value becomes empty, which ends the
      // inner loop.
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    }
  }
  return false;
}

bool contentTypeIs(const Request& head, std::string_view type) {
  const auto values = head.values("Content-Type");
  // Exactly one Content-Type field is required; two fields, even equal ones, do not match.
  return values.size() == 1 && equalsIgnoreCase(mediaTypeOf(values.front()), type);
}

// Whether a field holds `token` in its comma-separated list, without case
// ("Connection: keep-alive, Upgrade").
bool fieldsHoldToken(const Request& head, std::string_view name, std::string_view token) {
  for (const std::string_view value : head.values(name)) {
    if (http::token_list(value).exists(token)) return true;
  }
  return false;
}

// Subprotocol names are compared exactly: the answer must repeat the one the
// client offered, letter for letter.
bool offersSubprotocol(const Request& head, std::string_view protocol) {
  for (const std::string_view value : head.values("Sec-WebSocket-Protocol")) {
    for (const auto offered : http::token_list(value)) {
      if (std::string_view(offered.data(), offered.size()) == protocol) return true;
    }
  }
  return false;
}

// The only value of a field that must appear once, trimmed; nothing when it
// is missing, repeated or empty.
std::optional<std::string_view> singleValue(const Request& head, std::string_view name) {
  const auto values = head.values(name);
  // Zero or several fields give nothing, so callers treat a repeated field like a missing one.
  if (values.size() != 1) return std::nullopt;
  const std::string_view value = trimBlanks(values.front());
  if (value.empty()) return std::nullopt;
  return value;
}

// Base64 of 16 bytes: 22 characters and "==".
bool isWebSocketKey(std::string_view key) {
  // Base64 of 16 bytes with padding is always 24 characters, so any other length is refused before
  // decoding.
  if (key.size() != 24) return false;
  Base64StreamDecoder decoder;
  std::string decoded;
  // The fed text and the decoder's final state must both be valid, and the decoded size must be
  // exactly 16 bytes.
  return decoder.feed(key, decoded).ok() && decoder.finish().ok() && decoded.size() == webSocketKeyBytes;
}

// Checks run in a fixed order and the first failing one decides the answer; only the version check
// gives 426, which httpRefusalAnswer pairs with a Sec-WebSocket-Version field.
Opening classifyWebSocket(const Request& head) {
  if (head.method != "GET") return refuse(httpBadRequest, "WebSocket upgrade with method " + head.method);
  if (!isHttp11OrLater(head.version)) return refuse(httpBadRequest, "WebSocket upgrade before HTTP/1.1");
  if (!head.header("Host")) return refuse(httpBadRequest, "WebSocket upgrade without Host");
  if (!fieldsHoldToken(head, "Connection", "upgrade")) {
    return refuse(httpBadRequest, "WebSocket upgrade without Connection: upgrade");
  }
  // A missing or repeated version field gives nothing, which is unequal to "13", so it is also
  // answered with 426.
  if (singleValue(head, "Sec-WebSocket-Version") != webSocketVersion) {
    return refuse(httpUpgradeRequired, "WebSocket version other than 13");
  }
  const auto key = singleValue(head, "Sec-WebSocket-Key");
  if (!key || !isWebSocketKey(*key)) return refuse(httpBadRequest, "bad Sec-WebSocket-Key");
  if (!offersSubprotocol(head, rtspWebSocketProtocol)) {
    return refuse(httpBadRequest, "WebSocket upgrade without the rtsp.onvif.org subprotocol");
  }
  // Reached only after the subprotocol check, so webSocketAnswer can always name rtsp.onvif.org.
  return WebSocketOpen{websocket::expectedAcceptValue(*key)};
}

// Half is TunnelGet or TunnelPost; both are built alike from the single, non-empty cookie value.
template <class Half>
Opening tunnelHalf(const Request& head) {
  const auto cookie = singleValue(head, tunnelCookieHeader);
  if (!cookie) return refuse(httpBadRequest, "tunnel request without one x-sessioncookie");
  return Half{std::string(*cookie)};
}

// "HTTP/1.1" and 101 give "HTTP/1.1 101 Switching Protocols" followed by CR LF.
std::string statusLine(std::string_view version, int status) {
  std::string line(version);
  line += ' ';
  line += std::to_string(status);
  line += ' ';
  line += httpReasonPhrase(status);
  line += "\r\n";
  return line;
}

}  // namespace

Opening classifyOpening(const Request& head) {
  // An RTSP version is recognised before any HTTP rule, so an RTSP request is never checked for
  // Upgrade or tunnel fields.
  if (head.version.starts_with("RTSP/")) return PlainRtsp{};
  if (!head.version.starts_with("HTTP/")) return refuse(httpBadRequest, "neither RTSP nor HTTP");
  // An HTTP version outside 1.x, such as "HTTP/2.0", is refused as unsupported rather than as a
  // bad request.
  if (!head.version.starts_with("HTTP/1.")) return refuse(httpVersionNotSupported, "HTTP version " + head.version);
  // The Upgrade test comes before the tunnel tests, so a GET that accepts the tunnel type and also
  // asks for websocket is judged as a WebSocket.
  if (fieldsHoldToken(head, "Upgrade", "websocket")) return classifyWebSocket(head);
  // The GET half is recognised by its Accept field and the POST half by its Content-Type; any
  // other method or type falls through to 400.
  if (head.method == "GET" && acceptsMediaType(head, tunnelContentType)) return tunnelHalf<TunnelGet>(head);
  if (head.method == "POST" && contentTypeIs(head, tunnelContentType)) return tunnelHalf<TunnelPost>(head);
  return refuse(httpBadRequest, "neither an RTSP tunnel nor a WebSocket request");
}

std::string tunnelGetAnswer() {
  // HTTP/1.0: a body without Content-Length or chunking simply runs until
  // the connection closes, which every client and proxy understands.
  std::string answer = statusLine("HTTP/1.0", 200);
  answer += "Server: ";
  answer += serverName;
  answer += "\r\nContent-Type: ";
  answer += tunnelContentType;
  // The head ends with this blank line; every byte written after it on the connection is body.
  answer += "\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n\r\n";
  return answer;
}

std::string webSocketAnswer(const WebSocketOpen& open) {
  std::string answer = statusLine("HTTP/1.1", 101);
  answer += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
  answer += open.acceptValue;
  answer += "\r\nSec-WebSocket-Protocol: ";
  answer += rtspWebSocketProtocol;
  answer += "\r\nServer: ";
  answer += serverName;
  answer += "\r\n\r\n";
  return answer;
}

std::string httpRefusalAnswer(int status) {
  std::string answer = statusLine("HTTP/1.1", status);
  answer += "Server: ";
  answer += serverName;
  answer += "\r\n";
  if (status == httpUpgradeRequired) {
    answer += "Sec-WebSocket-Version: ";
    answer += webSocketVersion;
    answer += "\r\n";
  }
  // Content-Length 0 with Connection: close marks the answer as complete, and nothing further
  // follows on the connection.
  answer += "Connection: close\r\nContent-Length: 0\r\n\r\n";
  return answer;
}

}  // namespace veltra::rtsp
