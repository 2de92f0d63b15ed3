/*
 * Draws random bytes from OpenSSL's RAND_bytes, assembles integers from them high byte first, and
 * rejects draws that would bias secureRandomBelow.
 */
#include "base/secure_random.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace veltra {

void secureRandomBytes(std::span<std::uint8_t> out) {
  // An empty span returns without calling OpenSSL.
  if (out.empty()) return;
  // RAND_bytes reports success only with 1; any other result aborts.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    std::fputs("fatal: the system random source failed\n", stderr);
    std::abort();
  }
}

std::uint32_t secureRandomU32() {
  std::uint8_t bytes[4];
  secureRandomBytes(bytes);
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

std::uint16_t secureRandomU16() {
  std::uint8_t bytes[2];
  secureRandomBytes(bytes);
  return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

std::uint64_t secureRandomBelow(std::uint64_t bound) {
  // Reject the top partial range so every residue is equally likely.
  const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() -
                              std::numeric_limits<std::uint64_t>::max() % bound;
  for (;;) {
    std::uint8_t bytes[8];
    secureRandomBytes(bytes);
    std::uint64_t value = 0;
    for (std::uint8_t byte : bytes) value = (value << 8) | byte;
    // Values below limit form a whole number of runs of length bound, so each residue is equally
    // likely. For example, with bound 10, max % 10 is 5, so the limit ends in ...610 and the top 5
    // values are redrawn.
    if (value < limit) return value % bound;
  }
}

}  // namespace veltra
