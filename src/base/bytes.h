/*
 * Reinterprets the same memory as bytes or as characters without copying; each view borrows the
 * caller's buffer, which must outlive it.
 */
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace veltra {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

inline ByteSpan asBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view asText(ByteSpan bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace veltra
