// What the first request of a connection opens, the HTTP answers, and the
// tunnel's player-to-server half taken apart without sockets.
#include <gtest/gtest.h>

#include "base/base64_stream.h"
#include "rtsp/http_tunnel.h"
#include "websocket/handshake.h"

namespace veltra::rtsp {
namespace {

// Heads as real players send them, captured on loopback.

// ffmpeg 5.1, "-rtsp_transport http" with rtsp://127.0.0.1:18554/cam1.
constexpr std::string_view ffmpegGet =
    "GET /cam1 HTTP/1.1\r\n"
    "User-Agent: Lavf/59.27.100\r\n"
    "Range: bytes=0-\r\n"
    "Connection: close\r\n"
    "Host: 127.0.0.1:18554\r\n"
    "Icy-MetaData: 1\r\n"
    "x-sessioncookie: ad2199c6f74c5ddf\r\n"
    "Accept: application/x-rtsp-tunnelled\r\n"
    "Pragma: no-cache\r\n"
    "Cache-Control: no-cache\r\n"
    "\r\n";
// Carries the same x-sessioncookie value as ffmpegGet, so both halves classify to the same cookie.
// The Content-Type header, not Accept, is what marks it as a tunnel POST; the Refusals cases that
// change only that header get 400.
constexpr std::string_view ffmpegPost =
    "POST /cam1 HTTP/1.1\r\n"
    "User-Agent: Lavf/59.27.100\r\n"
    "Accept: */*\r\n"
    "Connection: close\r\n"
    "Host: 127.0.0.1:18554\r\n"
    "Icy-MetaData: 1\r\n"
    "x-sessioncookie: ad2199c6f74c5ddf\r\n"
    "Content-Type: application/x-rtsp-tunnelled\r\n"
    "Pragma: no-cache\r\n"
    "Cache-Control: no-cache\r\n"
    "Content-Length: 32767\r\n"
    "Expires: Sun, 9 Jan 1972 00:00:00 GMT\r\n"
    "\r\n";
// The first request of its POST body: OPTIONS, CSeq 1, no padding.
constexpr std::string_view ffmpegPostBody =
    "T1BUSU9OUyBydHNwOi8vMTI3LjAuMC4xOjE4NTU0L2NhbTEgUlRTUC8xLjANCkNTZXE6IDENClVzZXItQWdlbnQ6IExhdmY1OS4yNy4xMDANCg0K";

// GStreamer 1.22, rtspsrc with rtsph://127.0.0.1:18555/cam1.
constexpr std::string_view gstreamerGet =
    "GET /cam1 HTTP/1.0\r\n"
    "x-sessioncookie: oshqswmlkbtffcqqextxpxw\r\n"
    "Accept: application/x-rtsp-tunnelled\r\n"
    "Cache-Control: no-cache\r\n"
    "Pragma: no-cache\r\n"
    "Host: 127.0.0.1:18555\r\n"
    "Date: Wed, 16 Dec 2026 05:24:05 GMT\r\n"
    "\r\n";
// An HTTP/1.0 tunnel POST with a different header order, and with Accept present as well as
// Content-Type. Tunnel halves are accepted over HTTP/1.0, unlike the WebSocket upgrade, which the
// Refusals cases reject over 1.0.
constexpr std::string_view gstreamerPost =
    "POST /cam1 HTTP/1.0\r\n"
    "x-sessioncookie: oshqswmlkbtffcqqextxpxw\r\n"
    "Accept: application/x-rtsp-tunnelled\r\n"
    "Content-Type: application/x-rtsp-tunnelled\r\n"
    "Cache-Control: no-cache\r\n"
    "Pragma: no-cache\r\n"
    "Expires: Sun, 9 Jan 1972 00:00:00 GMT\r\n"
    "Content-Length: 32767\r\n"
    "Host: 127.0.0.1:18555\r\n"
    "Date: Wed, 16 Dec 2026 05:24:05 GMT\r\n"
    "\r\n";
// OPTIONS, CSeq 0, ending in "==" padding.
constexpr std::string_view gstreamerPostBody =
    "T1BUSU9OUyBydHNwOi8vMTI3LjAuMC4xOjE4NTU1L2NhbTEgUlRTUC8xLjANCkNTZXE6IDANClVzZXItQWdlbnQ6IEdTdHJlYW1lci8x"
    "LjIyLjANCkRhdGU6IFdlZCwgMTYgRGVjIDIwMjYgMDU6MjQ6MDUgR01UDQoNCg==";

// A browser's WebSocket upgrade, with the key of RFC 6455's example.
constexpr std::string_view browserUpgrade =
    "GET /cam1 HTTP/1.1\r\n"
    "Host: 127.0.0.1:8554\r\n"
    "Connection: Upgrade\r\n"
    "Pragma: no-cache\r\n"
    "Cache-Control: no-cache\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Safari/537.36\r\n"
    "Upgrade: websocket\r\n"
    "Origin: http://127.0.0.1:8080\r\n"
    "Sec-WebSocket-Version: 13\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n"
    "Sec-WebSocket-Protocol: rtsp.onvif.org\r\n"
    "\r\n";
// The Sec-WebSocket-Accept value that the classifier must derive from browserUpgrade's key. The
// tests expect it both inside the "ws:" description and in the 101 answer text.
constexpr std::string_view rfcAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// Feeds the whole text to a parser and returns the opening head. If no complete head comes out, or
// the parser yields a variant alternative other than Request, it records a failure and returns a
// default Request. The caller can then still classify, so the mismatch also appears in its own
// expectation.
Request headOf(std::string_view text) {
  RequestParser parser;
  parser.append(text);
  auto head = parser.openingHead();
  if (!head || !std::holds_alternative<Request>(*head)) {
    ADD_FAILURE() << "no head in: " << text;
    return {};
  }
  return std::get<Request>(std::move(*head));
}

// "rtsp", "get:<cookie>", "post:<cookie>", "ws:<accept>" or "refuse:<status>".
std::string describe(const Opening& opening) {
  // Only the alternatives checked here, plus HttpRefusal, are turned into strings. The std::get on
  // the last line throws for any other alternative, which shows up as a test error rather than a
  // wrong description.
  if (std::holds_alternative<PlainRtsp>(opening)) return "rtsp";
  if (const auto* get = std::get_if<TunnelGet>(&opening)) return "get:" + get->cookie;
  if (const auto* post = std::get_if<TunnelPost>(&opening)) return "post:" + post->cookie;
  if (const auto* ws = std::get_if<WebSocketOpen>(&opening)) return "ws:" + ws->acceptValue;
  return "refuse:" + std::to_string(std::get<HttpRefusal>(opening).status);
}

// Parses and then classifies in one step, so each case compares a single string such as "get:c1"
// or "refuse:400".
std::string classify(std::string_view text) { return describe(classifyOpening(headOf(text))); }

// `base` with the header line that starts with `name` replaced by `line`
// (removed when `line` is empty).
std::string withHeader(std::string_view base, std::string_view name, std::string_view line) {
  std::string text(base);
  // The search includes the preceding CRLF, so the match starts at a line boundary and never
  // inside the request line or a value. The match is case-sensitive and finds the first such line.
  // Example: name "Accept" in gstreamerGet finds "\r\nAccept: application/x-rtsp-tunnelled".
  const std::size_t at = text.find(std::string("\r\n") + std::string(name));
  if (at == std::string::npos) {
    ADD_FAILURE() << "no header " << name;
    return text;
  }
  // Starts at at + 2, past the CRLF that opened the match, so this finds the CRLF that ends the
  // header's own line.
  const std::size_t end = text.find("\r\n", at + 2);
  // Replaces from the start of the line through its closing CRLF, so the CRLF ending the line
  // before is kept. A non-empty replacement gets its own CRLF, and it may hold an inner CRLF to
  // put two header lines in place of one. An empty replacement removes the line entirely.
  text.replace(at + 2, end + 2 - (at + 2), line.empty() ? std::string() : std::string(line) + "\r\n");
  return text;
}

// One classification case: a label shown by SCOPED_TRACE, the full head text, and the describe()
// string it must produce.
struct Case {
  const char* name;
  std::string head;
  std::string expected;
};

void expectClassified(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Tags any failure below with the case label, since all cases share one EXPECT_EQ line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify(c.head), c.expected);
  }
}

// Each tunnel half is reduced to its cookie, and the upgrade to its accept value. Any request line
// ending in RTSP/1.0 counts as plain RTSP whatever its method, including GET_PARAMETER, whose
// method begins with "GET".
TEST(ClassifyOpening, HeadsOfRealPlayers) {
  expectClassified({
      {"ffmpeg GET", std::string(ffmpegGet), "get:ad2199c6f74c5ddf"},
      {"ffmpeg POST", std::string(ffmpegPost), "post:ad2199c6f74c5ddf"},
      {"GStreamer GET", std::string(gstreamerGet), "get:oshqswmlkbtffcqqextxpxw"},
      {"GStreamer POST", std::string(gstreamerPost), "post:oshqswmlkbtffcqqextxpxw"},
      {"browser WebSocket", std::string(browserUpgrade), "ws:" + std::string(rfcAccept)},
      {"RTSP request", "OPTIONS rtsp://h/cam1 RTSP/1.0\r\nCSeq: 1\r\n\r\n", "rtsp"},
      {"RTSP with any method", "GET_PARAMETER rtsp://h/cam1 RTSP/1.0\r\nCSeq: 1\r\n\r\n", "rtsp"},
  });
}

TEST(ClassifyOpening, HeaderSpellingsClientsUse) {
  const std::string get(gstreamerGet);
  const std::string post(gstreamerPost);
  const std::string ws(browserUpgrade);
  const std::string wsAccept = "ws:" + std::string(rfcAccept);
  // Header names and token values are matched without regard to letter case, and cookie values are
  // trimmed of spaces and tabs. List headers are searched element by element, ignoring parameters,
  // including across repeated fields. The "any path" and "later HTTP/1 minor version" cases swap
  // only the request line, via substr from the first CRLF, and must still open a WebSocket.
  expectClassified({
      {"cookie name in capitals", withHeader(get, "x-sessioncookie", "X-SESSIONCOOKIE: c1"), "get:c1"},
      {"cookie value trimmed", withHeader(get, "x-sessioncookie", "X-Sessioncookie: \t c1 "), "get:c1"},
      {"Accept in capitals", withHeader(get, "Accept", "ACCEPT: Application/X-RTSP-Tunnelled"),
       "get:oshqswmlkbtffcqqextxpxw"},
      {"Accept list with parameters",
       withHeader(get, "Accept", "Accept: text/html;q=0.9, application/x-rtsp-tunnelled ; q=1, */*"),
       "get:oshqswmlkbtffcqqextxpxw"},
      {"second Accept field", withHeader(get, "Accept", "Accept: text/html\r\nAccept: application/x-rtsp-tunnelled"),
       "get:oshqswmlkbtffcqqextxpxw"},
      {"Content-Type with parameters",
       withHeader(post, "Content-Type", "content-type: Application/X-RTSP-Tunnelled; charset=utf-8"),
       "post:oshqswmlkbtffcqqextxpxw"},
      {"several subprotocols", withHeader(ws, "Sec-WebSocket-Protocol", "Sec-WebSocket-Protocol: chat, rtsp.onvif.org"),
       wsAccept},
      {"subprotocols in two fields",
       withHeader(ws, "Sec-WebSocket-Protocol",
                  "Sec-WebSocket-Protocol: chat\r\nsec-websocket-protocol: rtsp.onvif.org"),
       wsAccept},
      {"Connection list", withHeader(ws, "Connection", "Connection: keep-alive, Upgrade"), wsAccept},
      {"tokens in other letter case", withHeader(withHeader(ws, "Connection", "connection: UPGRADE"), "Upgrade",
                                                 "UPGRADE: WebSocket"),
       wsAccept},
      {"any path", "GET /some/other/path?x=1 HTTP/1.1" + ws.substr(ws.find("\r\n")), wsAccept},
      {"later HTTP/1 minor version", "GET /cam1 HTTP/1.2" + ws.substr(ws.find("\r\n")), wsAccept},
  });
}

TEST(ClassifyOpening, Refusals) {
  const std::string get(ffmpegGet);
  const std::string post(ffmpegPost);
  const std::string ws(browserUpgrade);
  // Most malformed or ambiguous heads get 400, a non-HTTP/1 version gets 505, and a missing or
  // other WebSocket version gets 426. A repeated cookie, Content-Type or key is refused, though a
  // repeated Sec-WebSocket-Protocol field is accepted. The key must be clean base64 of exactly 16
  // bytes. The subprotocol, unlike the header tokens, is compared with its letter case.
  expectClassified({
      {"GET without cookie", withHeader(get, "x-sessioncookie", ""), "refuse:400"},
      {"GET with an empty cookie", withHeader(get, "x-sessioncookie", "x-sessioncookie: "), "refuse:400"},
      {"GET with two cookies", withHeader(get, "x-sessioncookie", "x-sessioncookie: a\r\nx-sessioncookie: b"),
       "refuse:400"},
      {"GET without the tunnel type", withHeader(get, "Accept", "Accept: */*"), "refuse:400"},
      {"tunnel type only as a prefix", withHeader(get, "Accept", "Accept: application/x-rtsp-tunnelled2"),
       "refuse:400"},
      {"POST without cookie", withHeader(post, "x-sessioncookie", ""), "refuse:400"},
      {"POST with another type", withHeader(post, "Content-Type", "Content-Type: text/plain"), "refuse:400"},
      {"POST with two types",
       withHeader(post, "Content-Type", "Content-Type: application/x-rtsp-tunnelled\r\nContent-Type: text/plain"),
       "refuse:400"},
      {"PUT", "PUT /cam1 HTTP/1.1\r\nContent-Type: application/x-rtsp-tunnelled\r\nx-sessioncookie: c\r\n\r\n",
       "refuse:400"},
      {"plain web page request", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", "refuse:400"},
      {"HTTP/2", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", "refuse:505"},
      {"WebSocket without subprotocol", withHeader(ws, "Sec-WebSocket-Protocol", ""), "refuse:400"},
      {"WebSocket with other subprotocols", withHeader(ws, "Sec-WebSocket-Protocol", "Sec-WebSocket-Protocol: chat"),
       "refuse:400"},
      {"subprotocol in other letter case",
       withHeader(ws, "Sec-WebSocket-Protocol", "Sec-WebSocket-Protocol: RTSP.onvif.org"), "refuse:400"},
      {"WebSocket version 8", withHeader(ws, "Sec-WebSocket-Version", "Sec-WebSocket-Version: 8"), "refuse:426"},
      {"WebSocket without version", withHeader(ws, "Sec-WebSocket-Version", ""), "refuse:426"},
      {"WebSocket without key", withHeader(ws, "Sec-WebSocket-Key", ""), "refuse:400"},
      {"key of 15 bytes", withHeader(ws, "Sec-WebSocket-Key", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25j"),
       "refuse:400"},
      {"key of 17 bytes", withHeader(ws, "Sec-WebSocket-Key", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZSE="),
       "refuse:400"},
      {"two keys", withHeader(ws, "Sec-WebSocket-Key", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="
                                                       "\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="),
       "refuse:400"},
      {"key that is not base64", withHeader(ws, "Sec-WebSocket-Key", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZ*=="),
       "refuse:400"},
      {"key with blanks inside", withHeader(ws, "Sec-WebSocket-Key", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub2 5jZQ=="),
       "refuse:400"},
      {"WebSocket over HTTP/1.0", "GET /cam1 HTTP/1.0" + ws.substr(ws.find("\r\n")), "refuse:400"},
      {"WebSocket with POST", "POST /cam1 HTTP/1.1" + ws.substr(ws.find("\r\n")), "refuse:400"},
      {"WebSocket without Connection: upgrade", withHeader(ws, "Connection", "Connection: keep-alive"), "refuse:400"},
      {"WebSocket without Host", withHeader(ws, "Host", ""), "refuse:400"},
  });
}

// Besides the status, a refusal carries a reason text, and this case pins its exact wording.
TEST(ClassifyOpening, RefusalsSayWhatWasWrong) {
  const Opening opening =
      classifyOpening(headOf(withHeader(browserUpgrade, "Sec-WebSocket-Protocol", "Sec-WebSocket-Protocol: chat")));
  ASSERT_TRUE(std::holds_alternative<HttpRefusal>(opening));
  EXPECT_EQ(std::get<HttpRefusal>(opening).reason, "WebSocket upgrade without the rtsp.onvif.org subprotocol");
}

TEST(TunnelAnswers, ExactTexts) {
  // A tunnel GET is answered with HTTP/1.0 200 and no Content-Length, leaving the stream open for
  // the data that follows.
  EXPECT_EQ(tunnelGetAnswer(),
            "HTTP/1.0 200 OK\r\n"
            "Server: veltra-rtsp\r\n"
            "Content-Type: application/x-rtsp-tunnelled\r\n"
            "Cache-Control: no-cache\r\n"
            "Pragma: no-cache\r\n"
            "\r\n");
  EXPECT_EQ(webSocketAnswer(WebSocketOpen{std::string(rfcAccept)}),
            "HTTP/1.1 101 Switching Protocols\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
            "Sec-WebSocket-Protocol: rtsp.onvif.org\r\n"
            "Server: veltra-rtsp\r\n"
            "\r\n");
  // Refusals close the connection and carry an empty body, as stated by Content-Length: 0.
  EXPECT_EQ(httpRefusalAnswer(httpCookieInUse),
            "HTTP/1.1 409 Conflict\r\n"
            "Server: veltra-rtsp\r\n"
            "Connection: close\r\n"
            "Content-Length: 0\r\n"
            "\r\n");
  // Only the 426 refusal adds Sec-WebSocket-Version: 13, naming the one version the upgrade
  // accepts.
  EXPECT_EQ(httpRefusalAnswer(httpUpgradeRequired),
            "HTTP/1.1 426 Upgrade Required\r\n"
            "Server: veltra-rtsp\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "Connection: close\r\n"
            "Content-Length: 0\r\n"
            "\r\n");
  // For the remaining statuses, only the status line's start is pinned, plus the absence of the
  // word "Error" anywhere in the answer.
  for (int status : {httpBadRequest, httpUnknownCookie, httpVersionNotSupported}) {
    const std::string answer = httpRefusalAnswer(status);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(status) + " ")) << answer;
    EXPECT_EQ(answer.find("Error"), std::string::npos) << answer;
  }
}

TEST(TunnelAnswers, WebSocketAnswerPassesAClientsCheck) {
  // A fresh random key means the accept value must really be computed from the key. The
  // client-side checkUpgradeAnswer then validates the whole 101 answer against that key.
  const std::string key = websocket::newHandshakeKey();
  const std::string upgrade = withHeader(browserUpgrade, "Sec-WebSocket-Key", "Sec-WebSocket-Key: " + key);
  const Opening opening = classifyOpening(headOf(upgrade));
  ASSERT_TRUE(std::holds_alternative<WebSocketOpen>(opening)) << describe(opening);
  EXPECT_TRUE(websocket::checkUpgradeAnswer(webSocketAnswer(std::get<WebSocketOpen>(opening)), key).ok());
}

// The POST half end to end without sockets: the head is taken, the rest of
// the bytes go through the base64 decoder into a fresh request parser.
std::vector<std::string> requestsOfPost(std::string_view head, std::string_view body, std::size_t piece) {
  RequestParser postParser;
  RequestParser rtsp;
  Base64StreamDecoder decoder;
  std::vector<std::string> requests;
  bool headTaken = false;
  const std::string wire = std::string(head) + std::string(body);
  // Cuts the head and body into pieces of `piece` bytes, so heads, base64 quartets and RTSP
  // requests all straddle calls. piece must be above zero, or `at` never advances.
  for (std::size_t at = 0; at < wire.size(); at += piece) {
    std::string base64;
    if (!headTaken) {
      postParser.append(std::string_view(wire).substr(at, piece));
      const auto opening = postParser.openingHead();
      // The head has not fully arrived, so nothing may be decoded yet; the bytes stay buffered in
      // postParser.
      if (!opening) continue;
      EXPECT_TRUE(std::holds_alternative<TunnelPost>(classifyOpening(std::get<Request>(*opening))));
      // The piece that completed the head may also hold the start of the body. Those bytes are
      // taken from postParser here so that none are lost before the decoder.
      base64 = postParser.takeBytesAfterHead();
      headTaken = true;
    } else {
      base64 = std::string(std::string_view(wire).substr(at, piece));
    }
    std::string decoded;
    // With pieces of 1, 3 or 7 bytes, a base64 quartet is split across calls. The test therefore
    // requires the decoder to hold partial input between feeds.
    EXPECT_TRUE(decoder.feed(base64, decoded).ok());
    rtsp.append(decoded);
    // Drains every complete request that the decoded bytes finished; one piece may end zero, one
    // or several. Anything other than a Request is recorded as "other" so that it fails the
    // comparison.
    while (auto message = rtsp.next()) {
      const auto* request = std::get_if<Request>(&*message);
      requests.push_back(request ? request->method + " cseq=" + std::string(request->header("CSeq").value_or("-"))
                                 : "other");
    }
  }
  return requests;
}

TEST(TunnelPost, BodyCarriesSeparatelyEncodedRequestsInAnyPieces) {
  // GStreamer's first request ends in padding; ffmpeg's follows it.
  const std::string body = std::string(gstreamerPostBody) + "\r\n" + std::string(ffmpegPostBody);
  // Piece sizes of 1, 3 and 7 never align with four-character quartets, while 4096 delivers the
  // head and the whole body in one piece.
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{4096}}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(requestsOfPost(gstreamerPost, body, piece), (std::vector<std::string>{"OPTIONS cseq=0", "OPTIONS cseq=1"}));
  }
}

}  // namespace
}  // namespace veltra::rtsp
