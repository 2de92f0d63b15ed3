// DecryptParam on arbitrary bytes: never fails, always valid UTF-8; and the
// scramble round trip for texts that survive the escape form.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "cloudcodec/escape_reference.h"
#include "cloudcodec/scramble.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string plain = veltra::DecryptParam(input);
  if (!veltra::utf8::isValid(plain)) std::abort();

  const std::string scrambled = veltra::detail::encryptParamWithPrefixNumber(input, 12345678901);
  const std::string back = veltra::DecryptParam(scrambled);
  if (!veltra::utf8::isValid(back)) std::abort();
  if (escape_reference::survivesEscapeForm(input) && back != input) std::abort();
  return 0;
}
