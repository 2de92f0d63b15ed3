// H.265 RTP packetizer (RFC 7798) without DONL/DOND and without PACI:
// aggregation packets (type 48), single NAL unit packets and fragmentation
// units (type 49), the marker bit on the last packet of an access unit.
//
// Units join an aggregation packet while it stays within the payload limit;
// a unit that fits in no packet on its own is fragmented.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "rtp/nalu.h"
#include "rtp/packet.h"
#include "rtp/packet_run.h"

namespace veltra::rtp {

class H265Packetizer {
 public:
  struct Settings {
    std::uint8_t payloadType = 96;
    std::size_t maxPayloadSize = 1200;
    std::optional<std::uint32_t> ssrc;                    // drawn at random when unset
    std::optional<std::uint16_t> initialSequenceNumber;  // drawn at random when unset
  };

  explicit H265Packetizer(Settings settings);

  // Draws whatever the settings leave unset from the secure random source.
  Status init();

  // Packetizes one access unit (NAL units without start codes, each at least
  // 2 bytes) into `out`, every packet stamped with `timestamp` and the next
  // sequence number, the marker on the last. Each unit's bytes are copied
  // once, into its packet; `out` grows once.
  //
  // With `newPacketAt`, the unit of that index starts a packet of its own
  // instead of joining an aggregation with the units before it (where a
  // player may start, nothing of what precedes may share its packet). The
  // result is the index in `out` of the packet where that unit starts (of
  // the first packet written when none is named).
  Result<std::size_t> encode(const NaluSource& units, std::uint32_t timestamp, PacketRun& out,
                             std::optional<std::size_t> newPacketAt = std::nullopt);

  // The same for contiguous units, each packet on its own, timestamp 0.
  Result<std::vector<Packet>> encode(const std::vector<ByteSpan>& accessUnit);

 private:
  struct Group {
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  template <class Visit>
  void forEachGroup(const NaluSource& units, std::optional<std::size_t> newPacketAt, Visit visit) const;
  void plan(const NaluSource& units, Group group, std::size_t& packets, std::size_t& bytes) const;
  std::span<std::uint8_t> newPacket(PacketRun& out, std::size_t payloadSize, std::uint32_t timestamp);
  void emitGroup(const NaluSource& units, Group group, std::uint32_t timestamp, PacketRun& out);
  void emitSingle(const Nalu& nalu, std::uint32_t timestamp, PacketRun& out);
  void emitAggregation(const NaluSource& units, Group group, std::uint32_t timestamp, PacketRun& out);
  void emitFragments(const Nalu& nalu, std::uint32_t timestamp, PacketRun& out);

  Settings settings_;
  std::uint32_t ssrc_ = 0;
  std::uint16_t nextSequenceNumber_ = 0;
  bool initialized_ = false;
};

}  // namespace veltra::rtp
