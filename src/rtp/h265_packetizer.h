// H.265 RTP packetizer (RFC 7798) without DONL/DOND and without PACI:
// aggregation packets (type 48), single NAL unit packets and fragmentation
// units (type 49), the marker bit on the last packet of an access unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "rtp/packet.h"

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
  // 2 bytes). Every packet gets the next sequence number and timestamp 0; the
  // caller stamps them. The marker is set on the last packet.
  Result<std::vector<Packet>> encode(const std::vector<ByteSpan>& accessUnit);

 private:
  Packet newPacket(std::size_t payloadSize);
  void emitGroup(std::span<const ByteSpan> group, std::vector<Packet>& out);
  void emitSingle(ByteSpan nalu, std::vector<Packet>& out);
  void emitAggregation(std::span<const ByteSpan> group, std::vector<Packet>& out);
  void emitFragments(ByteSpan nalu, std::vector<Packet>& out);

  Settings settings_;
  std::uint32_t ssrc_ = 0;
  std::uint16_t nextSequenceNumber_ = 0;
  bool initialized_ = false;
};

}  // namespace veltra::rtp
