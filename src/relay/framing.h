// Relay messages from the live endpoint: optional lead-in bytes, a JSON
// header in the escape form ("%7B" ... "%7D"), then the payload, a piece of
// an H.265 Annex B byte stream.
#pragma once

#include <cstddef>
#include <optional>

#include "base/bytes.h"
#include "json/json.h"

namespace veltra {

// The header's opening "%7B" must begin within this many leading bytes.
inline constexpr std::size_t metadataSearchWindow = 300;

struct ForwardMessage {
  json::Json msg;   // the decoded header, always an object
  ByteSpan payload; // the bytes after the header's closing "%7D", a view into the message
};

// Splits one relay message into its decoded header and its payload; nothing
// when no header is found or it does not decode to a JSON object.
std::optional<ForwardMessage> parseForwardMessage(ByteSpan data);

// A header with a "sync" member (any value) or a "type" of "videoSPS".
bool isVideoHeader(const json::Json& header);

// The screening rules applied to every message read on a live connection:
// the payload to hand to the Annex B reassembler, or nothing when the message
// is to be ignored (too short, FLV, no header, not video, empty payload).
std::optional<ByteSpan> screenRelayMessage(ByteSpan message);

}  // namespace veltra
