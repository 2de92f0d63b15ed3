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
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string>

#include "relay/access_unit.h"
#include "relay/annexb.h"
#include "relay/annexb_reference.h"
#include "relay/framing.h"
#include "rtsp/protocol.h"

namespace {

using namespace veltra;

const std::string videoHeader = "%7B%22sync%22%3A1%7D";

void check(bool ok, std::source_location where = std::source_location::current()) {
  if (ok) return;
  std::fprintf(stderr, "check failed at line %u\n", static_cast<unsigned>(where.line()));
  std::abort();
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
    // The message is shared, as on a live connection, and gone by the next
    // one: units carried over must be read from the reassembler's hold on it.
    const auto shared = std::make_shared<const std::string>(asText(message));
    const ByteSpan sharedPayload = asBytes(*shared).subspan(static_cast<std::size_t>(payload->data() - message.data()),
                                                            payload->size());
    const NaluList& nalus = sanitizer->PushNALUs(sharedPayload, shared);
    check(nalus.copies() == reference->push(*payload));
    check(sanitizer->pending() == reference->pending);
    if (nalus.empty()) continue;

    now.monotonic += std::chrono::milliseconds(control & 0x3F);
    std::optional<OutgoingAccessUnit> out = assembleH265AccessUnit(nalus, server, fd, video, now);
    if (!out) continue;
    const OutgoingUnits units(nalus, *out);
    rtp::PacketRun packets(rtsp::packetHeadroom);
    const std::optional<std::size_t> start =
        out->startsKeyPicture() ? std::optional<std::size_t>(units.parameterSetsIndex()) : std::nullopt;
    Result<std::size_t> startPacket = fd.h265Encoder->encode(units, out->timestamp, packets, start);
    check(startPacket.ok());
    for (std::size_t i = 0; i < packets.count(); ++i) check(packets.packet(i).size() <= 1212);
    // A player that joins at a key picture starts with a packet that begins
    // with the VPS (here where the record holds one: readiness is forced).
    if (start && !fd.vps.empty()) check(rtsp::h265StartsDecoding(rtp::payloadOf(packets.packet(*startPacket))));
  }
  return 0;
}
