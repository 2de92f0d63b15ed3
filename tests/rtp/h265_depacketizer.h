// Reads NAL units back out of H.265 RTP payloads (single NAL unit packets,
// aggregation packets, fragmentation units), as a receiver would, checking
// the structure on the way: the reference that packetizer tests and fuzzers
// compare against.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"

namespace veltra::testing {

class H265Depacketizer {
 public:
  // Adds one RTP payload; false when it is malformed or out of place.
  bool add(std::span<const std::uint8_t> p) {
    if (p.size() < 2) return false;
    const int type = (p[0] >> 1) & 0x3F;
    if (type == 48) return addAggregation(p);
    if (type == 49) return addFragment(p);
    if (inFragment_) return false;
    units_.emplace_back(p.begin(), p.end());
    return true;
  }

  bool inFragment() const { return inFragment_; }
  std::vector<Bytes>& units() { return units_; }

 private:
  bool addAggregation(std::span<const std::uint8_t> p) {
    if (inFragment_) return false;
    std::size_t count = 0;
    for (std::size_t at = 2; at < p.size(); ++count) {
      if (at + 2 > p.size()) return false;
      const std::size_t len = static_cast<std::size_t>(p[at] << 8 | p[at + 1]);
      if (at + 2 + len > p.size()) return false;
      units_.emplace_back(p.begin() + static_cast<std::ptrdiff_t>(at + 2),
                          p.begin() + static_cast<std::ptrdiff_t>(at + 2 + len));
      at += 2 + len;
    }
    return count >= 2;
  }

  bool addFragment(std::span<const std::uint8_t> p) {
    if (p.size() < 4) return false;
    const bool start = (p[2] & 0x80) != 0;
    const bool end = (p[2] & 0x40) != 0;
    if (start == inFragment_) return false;
    if (start) units_.push_back({static_cast<std::uint8_t>((p[0] & 0x81) | ((p[2] & 0x3F) << 1)), p[1]});
    units_.back().insert(units_.back().end(), p.begin() + 3, p.end());
    inFragment_ = !end;
    return true;
  }

  std::vector<Bytes> units_;
  bool inFragment_ = false;
};

}  // namespace veltra::testing
