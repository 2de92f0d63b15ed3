// The Annex B rules carried out step by step, one position at a time and
// with a plain join per payload: the reference that the sanitizer's fast scan,
// buffering and resumed searches must match exactly.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "relay/annexb.h"

namespace veltra::reference {

inline std::ptrdiff_t findStartCode(ByteSpan d, std::size_t offset) {
  for (std::size_t i = offset; i + 3 <= d.size(); ++i) {
    if (i + 4 <= d.size() && d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1) return static_cast<std::ptrdiff_t>(i);
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

struct Sanitizer {
  Bytes pending;

  std::vector<Bytes> push(ByteSpan payload) {
    if (payload.empty()) return {};
    Bytes data = pending;
    data.insert(data.end(), payload.begin(), payload.end());
    const std::ptrdiff_t start = findStartCode(data, 0);
    if (start < 0) {
      pending = keepTail(data);
      return {};
    }
    data.erase(data.begin(), data.begin() + start);
    std::vector<Bytes> units;
    for (;;) {
      const std::size_t naluStart = startCodeLen(data);
      const std::ptrdiff_t next = findStartCode(data, naluStart);
      if (next < 0) break;
      if (static_cast<std::size_t>(next) > naluStart) units.emplace_back(data.begin() + naluStart, data.begin() + next);
      data.erase(data.begin(), data.begin() + next);
    }
    pending = data.size() > maxHEVCPendingBytes ? keepTail(data) : data;
    std::erase_if(units, [](const Bytes& u) { return !isForwardableHEVCNALU(u); });
    return units;
  }
};

}  // namespace veltra::reference
