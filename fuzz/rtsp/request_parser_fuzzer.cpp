// Feeds arbitrary bytes to the request parser in chunks whose sizes come
// from the input itself, and checks the parser's promises: the same messages
// whatever the chunking, a buffer bounded by the limits, and a failure that
// sticks. Every parsed request also goes through the server's URL and
// transport rules.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "rtsp/protocol.h"
#include "rtsp/request_parser.h"

namespace {

using namespace veltra::rtsp;

constexpr ParserLimits limits{512, 256};

std::size_t kindOf(const PlayerMessage& message) { return message.index(); }

void exerciseRules(const Request& request) {
  if (auto url = parseRtspUrl(request.url); url.ok()) {
    (void)setupTarget(*url);
    (void)describePath(url->path);
  }
  if (auto transport = request.header("Transport")) {
    const TransportChoice choice = chooseTransport(*transport);
    ChannelsInUse inUse;
    inUse.set(0);
    (void)allocateChannels(choice.requested, inUse);
  }
  if (auto session = request.header("Session")) (void)sessionIdOf(*session);
  (void)h265PtsEqualsDts(veltra::asBytes(request.body));
}

std::vector<std::size_t> parse(std::string_view input, std::size_t chunk) {
  RequestParser parser(limits);
  std::vector<std::size_t> kinds;
  for (std::size_t at = 0; at < input.size(); at += chunk) {
    parser.append(input.substr(at, chunk));
    while (auto message = parser.next()) {
      kinds.push_back(kindOf(*message));
      if (const auto* request = std::get_if<Request>(&*message)) exerciseRules(*request);
    }
    // One message's limit (or one frame) plus the bytes of the last append.
    const std::size_t largestMessage = std::max(limits.maxHeaderBytes + limits.maxBodyBytes, maxInterleavedFrameSize);
    if (parser.buffered() > largestMessage + chunk) std::abort();
    if (parser.failed() && parser.buffered() != 0) std::abort();
  }
  return kinds;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto whole = parse(input, input.size() + 1);
  const auto pieces = parse(input, chunk);
  if (whole != pieces) std::abort();
  return 0;
}
