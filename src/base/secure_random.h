// Cryptographically strong random values, safe to use from many threads at
// once (OpenSSL's RAND_bytes keeps per-thread state).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace veltra {

// Fills `out` with random bytes. Aborts the process if the system's random
// source fails: nothing that needs these values can go on safely without it.
void secureRandomBytes(std::span<std::uint8_t> out);

std::uint32_t secureRandomU32();
std::uint16_t secureRandomU16();

// A uniform integer in [0, bound), bound > 0, without modulo bias.
std::uint64_t secureRandomBelow(std::uint64_t bound);

}  // namespace veltra
