// What the first request of a connection opens, and the HTTP answers that go
// with it. No sockets here.
//
// One port carries RTSP three ways: plainly over TCP, tunnelled through HTTP
// and inside a WebSocket. The tunnel is two HTTP connections joined by a
// session cookie: a GET whose answer body carries everything the server
// sends, and a POST whose body carries the player's requests (and
// interleaved frames) in base64. A WebSocket carries both directions in
// binary messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "rtsp/request_parser.h"

namespace veltra::rtsp {

inline constexpr std::string_view tunnelContentType = "application/x-rtsp-tunnelled";
inline constexpr std::string_view tunnelCookieHeader = "x-sessioncookie";
inline constexpr std::string_view rtspWebSocketProtocol = "rtsp.onvif.org";

// The largest WebSocket message a player may send: one whole request, head
// and body, at the parser's bounds. An interleaved frame (at most 4 + 65535
// bytes) fits as well.
inline constexpr std::size_t maxRtspWebSocketMessage = ParserLimits{}.maxHeaderBytes + ParserLimits{}.maxBodyBytes;
static_assert(maxRtspWebSocketMessage >= maxInterleavedFrameSize);

// HTTP statuses of the refusals.
inline constexpr int httpBadRequest = 400;       // malformed, or not a request this port serves
inline constexpr int httpUnknownCookie = 404;    // a POST whose cookie matches no open GET
inline constexpr int httpCookieInUse = 409;      // a GET (or POST) for a cookie already taken
inline constexpr int httpUpgradeRequired = 426;  // a WebSocket version other than 13
inline constexpr int httpVersionNotSupported = 505;

// The connection speaks RTSP from its first byte.
struct PlainRtsp {};

// The server-to-player half of a tunnel: answer with tunnelGetAnswer(), then
// send RTSP answers and interleaved packets on this connection.
struct TunnelGet {
  std::string cookie;
};

// The player-to-server half: its body, base64 of RTSP requests and
// interleaved frames, feeds the GET half with the same cookie. Nothing is
// ever answered on it.
struct TunnelPost {
  std::string cookie;
};

// A WebSocket carrying RTSP: answer with webSocketAnswer(), then read client
// frames and send binary messages.
struct WebSocketOpen {
  std::string acceptValue;  // for Sec-WebSocket-Accept
};

// Answer with httpRefusalAnswer(status) and close.
struct HttpRefusal {
  int status = httpBadRequest;
  std::string reason;  // what was wrong, for logs and tests
};

using Opening = std::variant<PlainRtsp, TunnelGet, TunnelPost, WebSocketOpen, HttpRefusal>;

// Decides from the first request head of a connection (an RTSP or HTTP/1.x
// head, as RequestParser::openingHead() gives it) what the connection is.
// Header names are matched without case; media types without case and with
// their parameters and lists as clients send them.
Opening classifyOpening(const Request& head);

// "HTTP/1.0 200 OK" with the tunnel's content type, no caching and no
// Content-Length: the body runs until the connection closes.
std::string tunnelGetAnswer();

// "HTTP/1.1 101 Switching Protocols" that accepts the WebSocket with the
// "rtsp.onvif.org" subprotocol.
std::string webSocketAnswer(const WebSocketOpen& open);

// An HTTP/1.1 answer with `status`, "Connection: close" and an empty body;
// 426 also names the WebSocket version this server speaks.
std::string httpRefusalAnswer(int status);

}  // namespace veltra::rtsp
