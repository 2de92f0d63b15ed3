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

std::uint8_t nalType(ByteSpan nalu) { return (nalu[0] >> 1) & 0x3F; }
std::uint8_t layerId(ByteSpan nalu) {
  return static_cast<std::uint8_t>(((nalu[0] & 0x01) << 5) | (nalu[1] >> 3));
}
std::uint8_t temporalIdPlus1(ByteSpan nalu) { return nalu[1] & 0x07; }

// Bytes an aggregation packet spends on one unit.
std::size_t aggregatedSize(ByteSpan nalu) { return aggregationLengthSize + nalu.size(); }

}  // namespace

H265Packetizer::H265Packetizer(Settings settings) : settings_(settings) {}

Status H265Packetizer::init() {
  ssrc_ = settings_.ssrc ? *settings_.ssrc : secureRandomU32();
  nextSequenceNumber_ =
      settings_.initialSequenceNumber ? *settings_.initialSequenceNumber : secureRandomU16();
  initialized_ = true;
  return success();
}

Result<std::vector<Packet>> H265Packetizer::encode(const std::vector<ByteSpan>& accessUnit) {
  if (!initialized_) return Error("h265 packetizer: not initialised");
  if (settings_.maxPayloadSize <= payloadHeaderSize + fuHeaderSize)
    return Error("h265 packetizer: maximum payload size too small");
  if (accessUnit.empty()) return Error("h265 packetizer: empty access unit");
  for (ByteSpan nalu : accessUnit) {
    if (nalu.size() < payloadHeaderSize) return Error("h265 packetizer: NAL unit shorter than 2 bytes");
  }

  std::vector<Packet> packets;
  // Units [groupBegin, i) form the current group; groupSize is what an
  // aggregation packet of them would take.
  std::size_t groupBegin = 0;
  std::size_t groupSize = payloadHeaderSize;
  for (std::size_t i = 0; i < accessUnit.size(); ++i) {
    const std::size_t withUnit = groupSize + aggregatedSize(accessUnit[i]);
    if (withUnit <= settings_.maxPayloadSize) {
      groupSize = withUnit;
      continue;
    }
    if (i > groupBegin) emitGroup(std::span(accessUnit).subspan(groupBegin, i - groupBegin), packets);
    groupBegin = i;
    groupSize = payloadHeaderSize + aggregatedSize(accessUnit[i]);
  }
  emitGroup(std::span(accessUnit).subspan(groupBegin), packets);

  packets.back().setMarker(true);
  return packets;
}

void H265Packetizer::emitGroup(std::span<const ByteSpan> group, std::vector<Packet>& out) {
  if (group.size() > 1) {
    emitAggregation(group, out);
  } else if (group[0].size() < settings_.maxPayloadSize) {
    emitSingle(group[0], out);
  } else {
    emitFragments(group[0], out);
  }
}

Packet H265Packetizer::newPacket(std::size_t payloadSize) {
  Packet packet(payloadSize);
  packet.setPayloadType(settings_.payloadType);
  packet.setSequenceNumber(nextSequenceNumber_++);
  packet.setSsrc(ssrc_);
  return packet;
}

void H265Packetizer::emitSingle(ByteSpan nalu, std::vector<Packet>& out) {
  Packet packet = newPacket(nalu.size());
  std::memcpy(packet.mutablePayload().data(), nalu.data(), nalu.size());
  out.push_back(std::move(packet));
}

void H265Packetizer::emitAggregation(std::span<const ByteSpan> group, std::vector<Packet>& out) {
  std::size_t size = payloadHeaderSize;
  std::uint8_t lowestLayer = 0xFF;
  std::uint8_t lowestTid = 0xFF;
  for (ByteSpan nalu : group) {
    size += aggregatedSize(nalu);
    lowestLayer = std::min(lowestLayer, layerId(nalu));
    lowestTid = std::min(lowestTid, temporalIdPlus1(nalu));
  }

  Packet packet = newPacket(size);
  std::uint8_t* p = packet.mutablePayload().data();
  *p++ = aggregationType << 1;
  *p++ = static_cast<std::uint8_t>((lowestLayer % 32) * 8 + lowestTid);
  for (ByteSpan nalu : group) {
    *p++ = static_cast<std::uint8_t>(nalu.size() >> 8);
    *p++ = static_cast<std::uint8_t>(nalu.size() & 0xFF);
    std::memcpy(p, nalu.data(), nalu.size());
    p += nalu.size();
  }
  out.push_back(std::move(packet));
}

void H265Packetizer::emitFragments(ByteSpan nalu, std::vector<Packet>& out) {
  const std::size_t pieceSize = settings_.maxPayloadSize - payloadHeaderSize - fuHeaderSize;
  const std::uint8_t type = nalType(nalu);
  const std::uint8_t header0 = static_cast<std::uint8_t>((nalu[0] & 0x81) | (fragmentationType << 1));
  ByteSpan rest = nalu.subspan(payloadHeaderSize);

  for (std::size_t offset = 0; offset < rest.size(); offset += pieceSize) {
    const std::size_t n = std::min(pieceSize, rest.size() - offset);
    const bool first = offset == 0;
    const bool last = offset + n == rest.size();
    Packet packet = newPacket(payloadHeaderSize + fuHeaderSize + n);
    std::uint8_t* p = packet.mutablePayload().data();
    p[0] = header0;
    p[1] = nalu[1];
    p[2] = static_cast<std::uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | type);
    std::memcpy(p + 3, rest.data() + offset, n);
    out.push_back(std::move(packet));
  }
}

}  // namespace veltra::rtp
