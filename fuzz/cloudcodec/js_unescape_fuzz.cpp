// jsUnescape against the literal step-by-step decoder, and the escape round
// trip for texts that survive it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "cloudcodec/escape.h"
#include "cloudcodec/escape_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The reference is quadratic; longer inputs add nothing but time.
  if (size > 8192) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (veltra::jsUnescape(input) != escape_reference::unescape(input)) std::abort();

  const std::string escaped = veltra::jsEscape(input);
  for (char c : escaped) {
    if (static_cast<unsigned char>(c) >= 0x80) std::abort();
  }
  if (escape_reference::survivesEscapeForm(input) && veltra::jsUnescape(escaped) != input) std::abort();
  return 0;
}
