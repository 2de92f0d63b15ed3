// Feeds arbitrary bytes as a player's Authorization value (and as its
// request URL's path) to the Digest check, and checks its promises: the
// parser yields lowercase token names or nothing, parsing is repeatable, the
// check gives the same verdict twice, and credentials without the password
// never get in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rtsp/digest_auth.h"

namespace {

using namespace veltra::rtsp;

void require(bool condition) {
  if (!condition) std::abort();
}

bool isLowercaseToken(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (c >= 'A' && c <= 'Z') return false;
    if (static_cast<unsigned char>(c) <= ' ' || c == '=' || c == ',' || c == '"') return false;
  }
  return true;
}

const DigestAuth& digest() {
  // A fixed key, so that nonces in the corpus keep their meaning.
  static const DigestAuth auth(Credentials{"viewer", "password known to no input"}, std::chrono::seconds(60),
                               DigestAuth::Key{});
  return auth;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Up to the first newline: the URL's path; the rest: the Authorization value.
  const std::size_t newline = input.find('\n');
  const std::string url = "rtsp://cam.local/" + std::string(input.substr(0, newline == std::string_view::npos ? 0 : newline));
  const std::string_view authorization = newline == std::string_view::npos ? input : input.substr(newline + 1);

  const auto parameters = parseDigestCredentials(authorization);
  if (parameters) {
    for (const auto& [name, value] : *parameters) require(isLowercaseToken(name));
    require(parseDigestCredentials(authorization) == parameters);
  }
  const auto now = DigestAuth::Clock::time_point(std::chrono::hours(1));
  const DigestVerdict verdict = digest().check("DESCRIBE", url, {authorization}, now);
  require(verdict == digest().check("DESCRIBE", url, {authorization}, now));
  require(verdict != DigestVerdict::Accepted && verdict != DigestVerdict::Stale);
  return 0;
}
