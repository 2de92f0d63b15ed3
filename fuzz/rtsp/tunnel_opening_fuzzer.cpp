// Feeds arbitrary bytes as the start of a connection: the opening head is
// read in chunks whose sizes the input chooses and classified. Checks that
// chunking changes nothing, that the parser stays within its bound, that
// every outcome is well formed, and that the bytes handed over after an HTTP
// head are exactly the rest of the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rtsp/http_tunnel.h"

namespace {

using namespace veltra::rtsp;

constexpr ParserLimits limits{512, 256};

void require(bool condition) {
  if (!condition) std::abort();
}

std::string describe(const Opening& opening) {
  if (std::holds_alternative<PlainRtsp>(opening)) return "rtsp";
  if (const auto* get = std::get_if<TunnelGet>(&opening)) {
    require(!get->cookie.empty());
    return "get:" + get->cookie;
  }
  if (const auto* post = std::get_if<TunnelPost>(&opening)) {
    require(!post->cookie.empty());
    return "post:" + post->cookie;
  }
  if (const auto* ws = std::get_if<WebSocketOpen>(&opening)) {
    require(ws->acceptValue.size() == 28);  // base64 of a SHA-1 digest
    require(webSocketAnswer(*ws).ends_with("\r\n\r\n"));
    return "ws:" + ws->acceptValue;
  }
  const auto& refusal = std::get<HttpRefusal>(opening);
  require(!refusal.reason.empty());
  require(httpRefusalAnswer(refusal.status).ends_with("Content-Length: 0\r\n\r\n"));
  return "refuse:" + std::to_string(refusal.status);
}

// The outcome, and for an HTTP head the bytes handed over after it.
std::string open(std::string_view input, std::size_t chunk) {
  RequestParser parser(limits);
  for (std::size_t at = 0; at < input.size(); at += chunk) {
    parser.append(input.substr(at, chunk));
    const auto head = parser.openingHead();
    require(parser.buffered() <= limits.maxHeaderBytes + chunk);
    if (!head) continue;
    if (std::holds_alternative<InterleavedStart>(*head)) return "interleaved";
    if (const auto* failure = std::get_if<OpeningFailure>(&*head)) {
      require(parser.failed() && parser.buffered() == 0);
      // Which fault shows first may depend on how much has arrived.
      require(!failure->reason.empty());
      return failure->http ? "failure:http" : "failure:rtsp";
    }
    const Opening opening = classifyOpening(std::get<Request>(*head));
    std::string outcome = describe(opening);
    if (std::holds_alternative<PlainRtsp>(opening)) return outcome;
    // Whatever follows the head goes to the tunnel or WebSocket unchanged:
    // what the parser holds, then what it has not been given yet.
    const std::size_t fed = std::min(at + chunk, input.size());
    const std::string rest = parser.takeBytesAfterHead() + std::string(input.substr(fed));
    require(input.ends_with(rest));
    require(parser.buffered() == 0);
    return outcome + "|" + rest;
  }
  return "incomplete";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  require(open(input, input.size() + 1) == open(input, chunk));
  return 0;
}
