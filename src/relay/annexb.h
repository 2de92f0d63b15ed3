// Reassembly of an H.265 Annex B byte stream that arrives in pieces cut at
// arbitrary places, and the filter of the NAL unit types the relay forwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "rtp/nalu.h"

namespace veltra {

// The largest incomplete unit (with its start code) carried over whole.
inline constexpr std::size_t maxHEVCPendingBytes = 16777216;

// Position of the first start code (00 00 01 or 00 00 00 01) at or after
// `offset`, or -1. At one position the four-byte form wins, so in
// 00 00 00 00 01 the start code begins at the second zero.
std::ptrdiff_t findStartCode(ByteSpan data, std::size_t offset);

// 4 when `data` begins with 00 00 00 01, else 3.
std::size_t startCodeLen(ByteSpan data);

// A copy of the last 4 bytes (all of `data` when it is shorter).
Bytes keepTail(ByteSpan data);

// nal_unit_type of a unit (0 for an empty one, which no caller passes).
int hevcNALUType(ByteSpan nalu);

// At least 2 bytes and a type the relay forwards: VCL 0-31, VPS/SPS/PPS,
// access unit delimiter, prefix and suffix SEI.
bool isForwardableHEVCNALU(ByteSpan nalu);

Bytes cloneBytes(ByteSpan src);

struct AnnexBSplit {
  std::vector<ByteSpan> nalus;  // complete units, without start codes
  ByteSpan pending;             // the bytes that must wait for more data
};

// Cuts every complete unit out of `data`; the views point into `data`. A unit
// is complete once the next start code has been seen, so the last one (with
// its start code) is returned as pending. Without any start code, pending is
// the last 4 bytes: they may be the start of a split start code.
AnnexBSplit extractCompleteAnnexBNalus(ByteSpan data);

// The units that one payload completed, in stream order: views into that
// payload and, for the first unit, into earlier payloads that the reassembler
// keeps alive. Valid until the reassembler's next PushNALUs.
class NaluList final : public rtp::NaluSource {
 public:
  std::size_t size() const override { return (hasHead_ ? 1 : 0) + units_.size(); }
  bool empty() const { return size() == 0; }
  rtp::Nalu at(std::size_t index) const override;

  // Copies of every unit, for tests and tools.
  std::vector<Bytes> copies() const;

 private:
  friend class hevcAnnexBSanitizer;
  struct Unit {
    std::uint32_t offset;  // into payload_
    std::uint32_t size;
  };
  void clear();

  ByteSpan payload_;
  bool hasHead_ = false;  // the first unit began in an earlier payload
  std::vector<ByteSpan> headPieces_;
  std::vector<std::shared_ptr<const void>> headOwners_;
  std::vector<Unit> units_;  // 8 bytes per unit: a message of tiny units stays cheap
};

// One per connection; used by one task only.
//
// Nothing is joined by copying: a unit that waits for the next payload is
// kept as views into the payloads it arrived in, which the reassembler keeps
// alive through their owners. A payload handed over without an owner has the
// waiting bytes copied instead.
class hevcAnnexBSanitizer {
 public:
  // Adds one payload and returns the units that became complete and pass the
  // filter. `payload` lies within `message` when one is given, which the
  // reassembler then keeps for as long as it needs the payload's bytes.
  const NaluList& PushNALUs(ByteSpan payload, const std::shared_ptr<const std::string>& message = nullptr);

  // The bytes carried over to the next payload: the start code and the bytes
  // so far of the unit whose end has not been seen, or, before any start
  // code, the last 4 bytes.
  Bytes pending() const;

 private:
  struct Piece {
    ByteSpan bytes;
    std::shared_ptr<const void> owner;
  };
  struct StartCode {
    std::ptrdiff_t at;  // relative to the payload; negative: begins in the bytes before it
    std::size_t length;
  };

  std::optional<StartCode> startCodeAcrossBoundary(ByteSpan payload) const;
  void finishCarriedUnit(ByteSpan payload, std::ptrdiff_t end);
  void addUnit(ByteSpan payload, std::size_t begin, std::size_t end);
  void carryOver(ByteSpan bytes, const std::shared_ptr<const std::string>& message);
  void copyIntoSpill(ByteSpan bytes);
  void trimOpenUnit(std::size_t n);
  void resetOpenUnit();
  void rememberTail(ByteSpan payload);

  NaluList list_;
  bool unitOpen_ = false;         // a start code has been seen; its unit is in open_
  std::size_t openStartCode_ = 0; // length of that start code
  std::size_t openSize_ = 0;      // bytes of the unit so far
  std::vector<Piece> open_;
  std::shared_ptr<Bytes> spill_;  // copies of small pieces of the open unit, its last piece
  Bytes tail_;                    // the last (up to) 4 bytes of the stream
};

}  // namespace veltra
