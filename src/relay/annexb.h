// Reassembly of an H.265 Annex B byte stream that arrives in pieces cut at
// arbitrary places, and the filter of the NAL unit types the relay forwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/bytes.h"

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

// One per connection; used by one task only.
class hevcAnnexBSanitizer {
 public:
  // Adds one payload and returns the units that became complete and pass the
  // filter, in stream order, each owning its bytes.
  std::vector<Bytes> PushNALUs(ByteSpan payload);

  // The bytes carried over to the next payload.
  ByteSpan pending() const { return ByteSpan(buffer_).subspan(pendingBegin_); }

 private:
  void keepPending(ByteSpan pending, bool hasStartCode, bool inBuffer);

  // pending() is buffer_ from pendingBegin_ on. Payloads are appended to
  // buffer_ so the pending bytes are not copied again for every message, and
  // the dead prefix is dropped once it outgrows the live part.
  Bytes buffer_;
  std::size_t pendingBegin_ = 0;
  // Where the search for the pending unit's end resumes: no start code
  // begins before it, apart from the unit's own. 0 when pending holds no
  // start code of its own.
  std::size_t scanResume_ = 0;
};

}  // namespace veltra
