// Feeds arbitrary server bytes to the frame reader, once whole and once in
// chunks whose sizes the input chooses, and checks that both give the same
// events and that every event keeps the reader's promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "websocket/frame.h"

namespace {

using veltra::websocket::FrameEvent;
using veltra::websocket::FrameReader;

constexpr std::size_t maxMessage = 4096;

void require(bool condition) {
  if (!condition) std::abort();
}

void checkEvent(const FrameEvent& event) {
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

std::string describe(const FrameEvent& event) {
  return std::to_string(static_cast<int>(event.kind)) + "/" +
         std::to_string(static_cast<int>(event.messageType)) + "/" + std::to_string(event.closeCode) + "/" +
         event.faults + "/" + event.payload;
}

std::vector<std::string> readChunked(const std::uint8_t* data, std::size_t size, std::size_t chunk) {
  FrameReader reader(maxMessage);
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  ++data;
  --size;
  if (size == 0) return 0;
  require(readChunked(data, size, size) == readChunked(data, size, chunk));
  return 0;
}
