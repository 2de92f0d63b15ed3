// Decoding of gzip-coded reply bodies (RFC 1952), concatenated members
// included.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace veltra::https {

// The decompressed bytes of `coded`, or why they cannot be had. Output beyond
// `maxSize` bytes is a failure, so a small hostile body cannot exhaust memory.
Result<std::string> gunzip(std::string_view coded, std::size_t maxSize);

}  // namespace veltra::https
