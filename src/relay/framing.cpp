/*
 * Splits a relay message into its JSON header and the payload after it, and screens messages down
 * to the video payloads handed to the reassembler. The header's "%7B" must begin within the first
 * metadataSearchWindow bytes, while its closing "%7D" may lie anywhere after it. The header is
 * unescaped, then parsed.
 */
#include "relay/framing.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "cloudcodec/escape.h"

namespace veltra {
namespace {

constexpr std::string_view escapedOpen = "%7B";
constexpr std::string_view escapedClose = "%7D";

// Only bytes 1 to 3 are compared with "FLV"; byte 0 is not checked.
bool isFlvMessage(ByteSpan message) {
  return message.size() > 4 && message[1] == 'F' && message[2] == 'L' && message[3] == 'V';
}

}  // namespace

std::optional<ForwardMessage> parseForwardMessage(ByteSpan data) {
  const std::string_view text = asText(data);
  const std::string_view window = text.substr(0, std::min(text.size(), metadataSearchWindow));
  const std::size_t jsonStart = window.find(escapedOpen);
  if (jsonStart == std::string_view::npos) return std::nullopt;
  // The first "%7D" after the opening ends the header.
  const std::size_t closeAt = text.find(escapedClose, jsonStart);
  if (closeAt == std::string_view::npos) return std::nullopt;
  const std::size_t jsonEnd = closeAt + escapedClose.size();

  const std::string header = jsUnescape(text.substr(jsonStart, jsonEnd - jsonStart));
  if (header.empty() || header.front() != '{') return std::nullopt;
  Result<json::Json> decoded = json::parse(header);
  if (!decoded || !decoded->is_object()) return std::nullopt;
  // Example: in "ab%7B%22sync%22:1%7Dxyz", jsonStart is 2, closeAt is 17, and jsonEnd is 20, so
  // the payload is "xyz".
  return ForwardMessage{std::move(decoded).value(), data.subspan(jsonEnd)};
}

bool isVideoHeader(const json::Json& header) {
  if (header.contains("sync")) return true;
  const auto type = header.find("type");
  return type != header.end() && type->is_string() && type->get_ref<const std::string&>() == "videoSPS";
}

std::optional<ByteSpan> screenRelayMessage(ByteSpan message) {
  if (message.size() < 2 || isFlvMessage(message)) return std::nullopt;
  std::optional<ForwardMessage> parsed = parseForwardMessage(message);
  if (!parsed || !isVideoHeader(parsed->msg) || parsed->payload.empty()) return std::nullopt;
  return parsed->payload;
}

}  // namespace veltra
