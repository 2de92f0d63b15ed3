// The checks both frame reader fuzzers make: the input's bytes are read once
// whole and once in chunks whose sizes the input chooses, both readings must
// give the same events, and every event must keep the reader's promises.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "websocket/frame.h"

namespace frame_fuzz {

using veltra::websocket::FrameEvent;
using veltra::websocket::FrameReader;
using veltra::websocket::FrameSender;

constexpr std::size_t maxMessage = 4096;

inline void require(bool condition) {
  if (!condition) std::abort();
}

inline void checkEvent(const FrameEvent& event) {
  switch (event.kind) {
    case FrameEvent::Kind::Message:
      require(event.payload.size() <= maxMessage);
      break;
    case FrameEvent::Kind::Ping:
    case FrameEvent::Kind::Pong:
      require(event.payload.size() <= veltra::websocket::maxControlPayload);
      break;
    case FrameEvent::Kind::Close:
      require(event.closeCode == veltra::websocket::closeNoStatus ||
              veltra::websocket::isValidReceivedCloseCode(event.closeCode));
      break;
    case FrameEvent::Kind::ProtocolFault:
      require(!event.faults.empty());
      break;
    case FrameEvent::Kind::MessageTooBig:
      break;
  }
}

inline std::string describe(const FrameEvent& event) {
  return std::to_string(static_cast<int>(event.kind)) + "/" +
         std::to_string(static_cast<int>(event.messageType)) + "/" + std::to_string(event.closeCode) + "/" +
         event.faults + "/" + event.payload;
}

inline std::vector<std::string> readChunked(FrameSender sender, const std::uint8_t* data, std::size_t size,
                                            std::size_t chunk) {
  FrameReader reader(maxMessage, sender);
  std::vector<std::string> events;
  for (std::size_t offset = 0; offset < size; offset += chunk) {
    const std::size_t take = std::min(chunk, size - offset);
    reader.feed({data + offset, take});
    while (auto event = reader.next()) {
      checkEvent(*event);
      events.push_back(describe(*event));
    }
    if (reader.stopped()) require(!reader.next());
  }
  return events;
}

// The first byte chooses the chunk size; the rest is the byte stream.
inline int checkInput(FrameSender sender, const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  require(readChunked(sender, data + 1, size - 1, size - 1) == readChunked(sender, data + 1, size - 1, chunk));
  return 0;
}

}  // namespace frame_fuzz
