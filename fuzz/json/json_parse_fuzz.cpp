// The JSON reader on arbitrary text: no crash however deep the nesting, and
// whatever it accepts is written compactly and reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veltra::json;
  auto parsed = parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  auto again = parse(writeCompact(*parsed));
  if (!again || *again != *parsed) std::abort();
  return 0;
}
