// Packetizes access units made from the input and checks what a receiver
// gets back: every unit intact and in order, no packet over 1212 bytes, the
// marker on the last packet only, sequence numbers one apart.
//
// Input: units, each a 2-byte big-endian length then its bytes (lengths are
// taken modulo 4000 so fragmentation is common).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "rtp/h265_depacketizer.h"
#include "rtp/h265_packetizer.h"

namespace {

using namespace veltra;

void check(bool ok) {
  if (!ok) std::abort();
}

std::vector<Bytes> depacketize(const std::vector<rtp::Packet>& packets) {
  testing::H265Depacketizer reader;
  for (const rtp::Packet& packet : packets) check(reader.add(packet.payload()));
  check(!reader.inFragment());
  return std::move(reader.units());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<Bytes> units;
  for (std::size_t at = 0; at + 2 <= size;) {
    const std::size_t len = std::min<std::size_t>((data[at] << 8 | data[at + 1]) % 4000, size - at - 2);
    units.emplace_back(data + at + 2, data + at + 2 + len);
    // Types 48 and 49 are the payload format's own; the relay never sends them.
    if (len > 0 && ((units.back()[0] >> 1) & 0x3F) >= 48) units.back()[0] &= 0xBF;
    at += 2 + len;
  }

  rtp::H265Packetizer packetizer({.ssrc = 7, .initialSequenceNumber = 65500});
  check(packetizer.init().ok());
  const std::vector<ByteSpan> accessUnit(units.begin(), units.end());
  Result<std::vector<rtp::Packet>> packets = packetizer.encode(accessUnit);
  const bool valid = !units.empty() && std::all_of(units.begin(), units.end(), [](const Bytes& u) { return u.size() >= 2; });
  check(packets.ok() == valid);
  if (!valid) return 0;

  std::uint16_t seq = 65500;
  for (std::size_t i = 0; i < packets->size(); ++i) {
    const rtp::Packet& packet = (*packets)[i];
    check(packet.size() <= 1212);
    check(packet.payloadType() == 96);
    check(packet.sequenceNumber() == seq++);
    check(packet.marker() == (i + 1 == packets->size()));
  }
  check(depacketize(*packets) == units);
  return 0;
}
