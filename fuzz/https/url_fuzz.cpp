// parseUrl and resolveReference on arbitrary text: no crash, and every
// address they accept is well formed, keeps its query out of the redacted
// form and parses back to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "https/url.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void checkWellFormed(const veltra::https::Url& url) {
  check(!url.host.empty() && !url.port.empty());
  check(url.path.starts_with('/'));
  check(url.redacted().find('?') == std::string::npos);
  for (char c : url.target()) check(static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F);
  auto again = veltra::https::parseUrl("https://" + url.authority + url.target());
  check(again.ok() && again->target() == url.target() && again->authority == url.authority);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto split = input.find('\n');
  const std::string_view first = input.substr(0, split);
  auto url = veltra::https::parseUrl(first);
  if (url.ok()) checkWellFormed(*url);
  if (url.ok() && split != std::string_view::npos) {
    auto next = veltra::https::resolveReference(*url, input.substr(split + 1));
    if (next.ok()) checkWellFormed(*next);
  }
  return 0;
}
