/*
 * Turns one access unit into RTP packets in a PacketRun, in two passes over the same grouping.
 * forEachGroup splits the units into groups. plan walks those groups to count packets and bytes,
 * so `out` is reserved once. emitGroup then walks them again and writes each group as one
 * aggregation packet, one single-unit packet or a series of fragments, all through newPacket. The
 * grouping depends only on unit sizes, the payload limit and newPacketAt, so both passes see the
 * same groups. init must run before encode; the sequence number then advances by one per packet
 * across calls.
 */
#include "rtp/h265_packetizer.h"

#include <algorithm>
#include <cstring>

#include "base/secure_random.h"

namespace veltra::rtp {
namespace {

constexpr std::size_t payloadHeaderSize = 2;
constexpr std::size_t fuHeaderSize = 1;
constexpr std::size_t aggregationLengthSize = 2;
constexpr std::uint8_t aggregationType = 48;
constexpr std::uint8_t fragmentationType = 49;

std::uint8_t layerId(const Nalu& nalu) {
  // The layer id spans the low bit of byte 0 and the top five bits of byte 1: bytes 0x01 0x09 give
  // (1 << 5) | 1 = 33.
  return static_cast<std::uint8_t>(((nalu[0] & 0x01) << 5) | (nalu[1] >> 3));
}
std::uint8_t temporalIdPlus1(const Nalu& nalu) { return nalu[1] & 0x07; }

// Bytes an aggregation packet spends on one unit.
std::size_t aggregatedSize(std::size_t unitSize) { return aggregationLengthSize + unitSize; }

}  // namespace

H265Packetizer::H265Packetizer(Settings settings) : settings_(settings) {}

Status H265Packetizer::init() {
  ssrc_ = settings_.ssrc ? *settings_.ssrc : secureRandomU32();
  nextSequenceNumber_ =
      settings_.initialSequenceNumber ? *settings_.initialSequenceNumber : secureRandomU16();
  initialized_ = true;
  return success();
}

// Calls visit(group) for each packet group in order: units [begin, end).
template <class Visit>
void H265Packetizer::forEachGroup(const NaluSource& units, std::optional<std::size_t> newPacketAt,
                                  Visit visit) const {
  std::size_t groupBegin = 0;
  // A group's size starts with the aggregation packet's 2-byte payload header.
  std::size_t groupSize = payloadHeaderSize;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const std::size_t withUnit = groupSize + aggregatedSize(units.at(i).size());
    // With a limit of 1200 and units of 500, 500 and 300 bytes, the sizes run 504 and 1006, then
    // 1308 exceeds the limit: units [0, 2) form one group and unit 2 starts the next. A nullopt
    // newPacketAt never equals i.
    if (withUnit <= settings_.maxPayloadSize && i != newPacketAt) {
      groupSize = withUnit;
      continue;
    }
    // No empty group is visited when unit 0 already overflows or is newPacketAt.
    if (i > groupBegin) visit(Group{groupBegin, i});
    groupBegin = i;
    groupSize = payloadHeaderSize + aggregatedSize(units.at(i).size());
  }
  // The last group is always visited; units is never empty here.
  visit(Group{groupBegin, units.size()});
}

// Adds the packets and bytes (headers included) that `group` becomes.
void H265Packetizer::plan(const NaluSource& units, Group group, std::size_t& packets, std::size_t& bytes) const {
  if (group.end - group.begin > 1) {
    std::size_t size = headerSize + payloadHeaderSize;
    for (std::size_t i = group.begin; i < group.end; ++i) size += aggregatedSize(units.at(i).size());
    packets += 1;
    bytes += size;
    return;
  }
  const std::size_t unitSize = units.at(group.begin).size();
  // A unit of exactly maxPayloadSize bytes is fragmented, the same test as in emitGroup.
  if (unitSize < settings_.maxPayloadSize) {
    packets += 1;
    bytes += headerSize + unitSize;
    return;
  }
  const std::size_t pieceSize = settings_.maxPayloadSize - payloadHeaderSize - fuHeaderSize;
  // The unit's 2-byte header is not repeated in the pieces. A 3000-byte unit at limit 1200 leaves
  // 2998 bytes in 1197-byte pieces: 3 fragments, 3 * 15 + 2998 = 3043 bytes.
  const std::size_t fragments = (unitSize - payloadHeaderSize + pieceSize - 1) / pieceSize;
  packets += fragments;
  bytes += fragments * (headerSize + payloadHeaderSize + fuHeaderSize) + unitSize - payloadHeaderSize;
}

Result<std::size_t> H265Packetizer::encode(const NaluSource& units, std::uint32_t timestamp, PacketRun& out,
                                           std::optional<std::size_t> newPacketAt) {
  if (!initialized_) return Error("h265 packetizer: not initialised");
  // A fragment must carry at least one byte, or the loop in emitFragments would never advance.
  if (settings_.maxPayloadSize <= payloadHeaderSize + fuHeaderSize)
    return Error("h265 packetizer: maximum payload size too small");
  if (units.size() == 0) return Error("h265 packetizer: empty access unit");
  for (std::size_t i = 0; i < units.size(); ++i) {
    // Every packet kind reads the unit's two header bytes.
    if (units.at(i).size() < payloadHeaderSize) return Error("h265 packetizer: NAL unit shorter than 2 bytes");
  }

  std::size_t packets = 0;
  std::size_t bytes = 0;
  forEachGroup(units, newPacketAt, [&](Group group) { plan(units, group, packets, bytes); });
  out.reserve(out.count() + packets, bytes);

  const std::size_t firstPacket = out.count();
  std::size_t startPacket = firstPacket;
  forEachGroup(units, newPacketAt, [&](Group group) {
    // The count is taken before that group's first packet is written. With no newPacketAt, or an
    // index past the end, the result stays the run's first new packet.
    if (group.begin == newPacketAt) startPacket = out.count();
    emitGroup(units, group, timestamp, out);
  });
  // At least one packet was written, because units is not empty.
  auto last = out.packet(out.count() - 1);
  last[1] = static_cast<std::uint8_t>(last[1] | 0x80);  // marker
  return startPacket;
}

Result<std::vector<Packet>> H265Packetizer::encode(const std::vector<ByteSpan>& accessUnit) {
  PacketRun run;
  // Each packet is then copied out of the run into a packet of its own.
  auto encoded = encode(NaluSpans(accessUnit), 0, run);
  if (!encoded) return encoded.error();
  std::vector<Packet> packets;
  packets.reserve(run.count());
  for (std::size_t i = 0; i < run.count(); ++i) packets.push_back(Packet::fromWire(run.packet(i)));
  return packets;
}

void H265Packetizer::emitGroup(const NaluSource& units, Group group, std::uint32_t timestamp, PacketRun& out) {
  if (group.end - group.begin > 1) {
    emitAggregation(units, group, timestamp, out);
    return;
  }
  const Nalu nalu = units.at(group.begin);
  if (nalu.size() < settings_.maxPayloadSize) {
    emitSingle(nalu, timestamp, out);
  } else {
    emitFragments(nalu, timestamp, out);
  }
}

// Every packet starts with the marker clear; the 16-bit sequence number wraps after 65535.
std::span<std::uint8_t> H265Packetizer::newPacket(PacketRun& out, std::size_t payloadSize, std::uint32_t timestamp) {
  std::span<std::uint8_t> packet = out.append(headerSize + payloadSize);
  writeHeader(packet, settings_.payloadType, false, nextSequenceNumber_++, timestamp, ssrc_);
  return packet.subspan(headerSize);
}

void H265Packetizer::emitSingle(const Nalu& nalu, std::uint32_t timestamp, PacketRun& out) {
  // The unit's own two header bytes serve as the payload header.
  const std::span<std::uint8_t> payload = newPacket(out, nalu.size(), timestamp);
  nalu.copyTo(payload.data(), 0, nalu.size());
}

void H265Packetizer::emitAggregation(const NaluSource& units, Group group, std::uint32_t timestamp,
                                     PacketRun& out) {
  std::size_t size = payloadHeaderSize;
  std::uint8_t lowestLayer = 0xFF;
  std::uint8_t lowestTid = 0xFF;
  for (std::size_t i = group.begin; i < group.end; ++i) {
    const Nalu nalu = units.at(i);
    size += aggregatedSize(nalu.size());
    lowestLayer = std::min(lowestLayer, layerId(nalu));
    lowestTid = std::min(lowestTid, temporalIdPlus1(nalu));
  }

  std::uint8_t* p = newPacket(out, size, timestamp).data();
  *p++ = aggregationType << 1;
  *p++ = static_cast<std::uint8_t>((lowestLayer % 32) * 8 + lowestTid);
  for (std::size_t i = group.begin; i < group.end; ++i) {
    const Nalu nalu = units.at(i);
    *p++ = static_cast<std::uint8_t>(nalu.size() >> 8);
    *p++ = static_cast<std::uint8_t>(nalu.size() & 0xFF);
    nalu.copyTo(p, 0, nalu.size());
    p += nalu.size();
  }
}

void H265Packetizer::emitFragments(const Nalu& nalu, std::uint32_t timestamp, PacketRun& out) {
  const std::size_t pieceSize = settings_.maxPayloadSize - payloadHeaderSize - fuHeaderSize;
  const auto type = static_cast<std::uint8_t>(nalu.type());
  // The unit's F bit and the top bit of its layer id are kept, and its type is replaced by 49. The
  // original type moves into the FU header's low six bits.
  const std::uint8_t header0 = static_cast<std::uint8_t>((nalu[0] & 0x81) | (fragmentationType << 1));
  const std::uint8_t header1 = nalu[1];
  const std::size_t restSize = nalu.size() - payloadHeaderSize;

  // The 3000-byte unit yields pieces of 1197, 1197 and 604 bytes. S is set on the first piece and
  // E on the last.
  for (std::size_t offset = 0; offset < restSize; offset += pieceSize) {
    const std::size_t n = std::min(pieceSize, restSize - offset);
    const bool first = offset == 0;
    const bool last = offset + n == restSize;
    std::uint8_t* p = newPacket(out, payloadHeaderSize + fuHeaderSize + n, timestamp).data();
    p[0] = header0;
    p[1] = header1;
    p[2] = static_cast<std::uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | type);
    nalu.copyTo(p + 3, payloadHeaderSize + offset, n);
  }
}

}  // namespace veltra::rtp
