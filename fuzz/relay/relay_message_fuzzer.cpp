// Drives the whole message path: screening, Annex B reassembly (checked
// against the step-by-step reference) and access-unit assembly, then
// packetizes what would be sent.
//
// Input: a sequence of messages, each a control byte then its bytes. Control
// bits 0-5 + 1 give the length in 8-byte steps (the rest of the input for the
// last one); bit 6 puts an escaped video header in front, so the fuzzer
// reaches the reassembler without having to find one first; bit 7 ends the
// connection (timing reset, new reassembler).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "relay/access_unit.h"
#include "relay/annexb.h"
#include "relay/annexb_reference.h"
#include "relay/framing.h"

namespace {

using namespace veltra;

const std::string videoHeader = "%7B%22sync%22%3A1%7D";

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static rtsp::Server server(rtsp::ServerSettings{});
  forwardDevice fd;
  fd.ready = true;  // stream creation needs a running server; assembly is what is fuzzed
  fd.h265Encoder = std::make_unique<rtp::H265Packetizer>(rtp::H265Packetizer::Settings{.ssrc = 1, .initialSequenceNumber = 65530});
  check(fd.h265Encoder->init().ok());
  Video video;

  auto sanitizer = std::make_unique<hevcAnnexBSanitizer>();
  auto reference = std::make_unique<reference::Sanitizer>();
  TimePoint now{};
  ByteSpan input(data, size);
  while (!input.empty()) {
    const std::uint8_t control = input[0];
    input = input.subspan(1);
    const std::size_t length = std::min<std::size_t>(input.size(), ((control & 0x3F) + 1) * 8);
    Bytes message;
    if (control & 0x40) message.assign(videoHeader.begin(), videoHeader.end());
    message.insert(message.end(), input.begin(), input.begin() + static_cast<std::ptrdiff_t>(length));
    input = input.subspan(length);

    if (control & 0x80) {
      resetForwardTiming(fd);
      sanitizer = std::make_unique<hevcAnnexBSanitizer>();
      reference = std::make_unique<reference::Sanitizer>();
    }

    const std::optional<ByteSpan> payload = screenRelayMessage(message);
    if (!payload) continue;
    const std::vector<Bytes> nalus = sanitizer->PushNALUs(*payload);
    check(nalus == reference->push(*payload));
    check(std::equal(sanitizer->pending().begin(), sanitizer->pending().end(), reference->pending.begin(),
                     reference->pending.end()));
    if (nalus.empty()) continue;

    now.monotonic += std::chrono::milliseconds(control & 0x3F);
    std::optional<OutgoingAccessUnit> out = assembleH265AccessUnit(nalus, server, fd, video, now);
    if (!out) continue;
    Result<std::vector<rtp::Packet>> packets = fd.h265Encoder->encode(out->nalus);
    check(packets.ok());
    for (const rtp::Packet& packet : *packets) check(packet.size() <= 1212);
  }
  return 0;
}
