#include "relay/annexb.h"

#include <algorithm>
#include <cstring>

namespace veltra {
namespace {

constexpr std::size_t tailSize = 4;
constexpr std::size_t shrinkSlack = 1 << 20;

struct Split {
  AnnexBSplit result;
  bool pendingHasStartCode = false;  // false: pending is a tail kept from a stretch without any
};

// The extraction, with a hint: when `data` begins with a start code, no other
// start code begins before `firstSearchFrom`, so the search for the end of the
// first unit may start there. The result is the same as without the hint.
Split extractFrom(ByteSpan data, std::size_t firstSearchFrom) {
  Split split;
  const std::ptrdiff_t first = findStartCode(data, 0);
  if (first < 0) {
    split.result.pending = data.last(std::min(tailSize, data.size()));
    return split;
  }

  std::size_t pos = static_cast<std::size_t>(first);
  std::size_t searchFrom = first == 0 ? firstSearchFrom : 0;
  for (;;) {
    const std::size_t naluStart = pos + startCodeLen(data.subspan(pos));
    const std::ptrdiff_t next = findStartCode(data, std::max(naluStart, searchFrom));
    searchFrom = 0;
    if (next < 0) {
      split.result.pending = data.subspan(pos);
      split.pendingHasStartCode = true;
      return split;
    }
    const auto nextPos = static_cast<std::size_t>(next);
    if (nextPos > naluStart) split.result.nalus.push_back(data.subspan(naluStart, nextPos - naluStart));
    pos = nextPos;
  }
}

}  // namespace

// Looks for the 01 that ends a start code with a memchr-speed scan, then
// checks the zeros in front of it. Any start code ends in a 01, and the first
// 01 preceded by two zeros gives the earliest start position: a start code
// ending later cannot begin before this one's first zero.
std::ptrdiff_t findStartCode(ByteSpan data, std::size_t offset) {
  const std::size_t size = data.size();
  if (offset > size || size - offset < 3) return -1;
  const std::uint8_t* base = data.data();
  std::size_t one = offset + 2;
  while (one < size) {
    const void* hit = std::memchr(base + one, 0x01, size - one);
    if (hit == nullptr) return -1;
    one = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - base);
    if (base[one - 1] == 0 && base[one - 2] == 0) {
      if (one >= offset + 3 && base[one - 3] == 0) return static_cast<std::ptrdiff_t>(one - 3);
      return static_cast<std::ptrdiff_t>(one - 2);
    }
    ++one;
  }
  return -1;
}

std::size_t startCodeLen(ByteSpan data) {
  return data.size() >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1 ? 4 : 3;
}

Bytes keepTail(ByteSpan data) { return cloneBytes(data.last(std::min(tailSize, data.size()))); }

int hevcNALUType(ByteSpan nalu) { return nalu.empty() ? 0 : (nalu[0] >> 1) & 0x3F; }

bool isForwardableHEVCNALU(ByteSpan nalu) {
  if (nalu.size() < 2) return false;
  const int type = hevcNALUType(nalu);
  return type <= 35 || type == 39 || type == 40;
}

Bytes cloneBytes(ByteSpan src) { return Bytes(src.begin(), src.end()); }

AnnexBSplit extractCompleteAnnexBNalus(ByteSpan data) { return extractFrom(data, 0).result; }

std::vector<Bytes> hevcAnnexBSanitizer::PushNALUs(ByteSpan payload) {
  if (payload.empty()) return {};

  const bool joined = pendingBegin_ < buffer_.size();
  ByteSpan data = payload;
  if (joined) {
    buffer_.insert(buffer_.end(), payload.begin(), payload.end());
    data = ByteSpan(buffer_).subspan(pendingBegin_);
  }

  const Split split = extractFrom(data, joined ? scanResume_ : 0);
  std::vector<Bytes> units;
  for (ByteSpan nalu : split.result.nalus) {
    if (isForwardableHEVCNALU(nalu)) units.push_back(cloneBytes(nalu));
  }
  keepPending(split.result.pending, split.pendingHasStartCode, joined);
  return units;
}

void hevcAnnexBSanitizer::keepPending(ByteSpan pending, bool hasStartCode, bool inBuffer) {
  if (pending.size() > maxHEVCPendingBytes) {
    // The unit is lost; the stream resynchronises at the next start code.
    buffer_ = keepTail(pending);  // a fresh buffer also gives the big one back
    pendingBegin_ = 0;
    scanResume_ = 0;
    return;
  }

  if (!inBuffer) {
    buffer_.assign(pending.begin(), pending.end());
    pendingBegin_ = 0;
  } else {
    pendingBegin_ = static_cast<std::size_t>(pending.data() - buffer_.data());
    // Drop the dead prefix once it is at least as long as the live part, so
    // moving bytes costs no more than appending them did.
    if (pendingBegin_ >= pending.size()) {
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(pendingBegin_));
      pendingBegin_ = 0;
    }
  }
  // Give back the room a big unit needed once it is gone.
  if (buffer_.capacity() > 4 * buffer_.size() + shrinkSlack) buffer_.shrink_to_fit();

  // Pending holds a start code and a unit in which no further start code
  // begins, except perhaps one that the next payload completes: a four-byte
  // one starting 3 bytes from the end is the earliest such.
  const std::size_t size = buffer_.size() - pendingBegin_;
  scanResume_ = hasStartCode ? std::max(startCodeLen(this->pending()), size - 3) : 0;
}

}  // namespace veltra
