// gunzip on arbitrary bytes: no crash, and never more output than allowed.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "https/gzip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t limit = 1 << 20;
  auto plain = veltra::https::gunzip(std::string_view(reinterpret_cast<const char*>(data), size), limit);
  if (plain.ok() && plain->size() > limit) std::abort();
  return 0;
}
