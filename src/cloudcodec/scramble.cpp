/*
 * Turns a message into the cloud's scrambled parameter and back, with no key. Encryption rotates
 * the text's code points by half, escapes the result with jsEscape, encodes it as Base64 and puts
 * ten Base64 characters made from a random eleven-digit number in front. Decryption skips those
 * ten characters without reading them, decodes the Base64 strictly, unescapes, and rotates the
 * other way, so the two rotations undo each other for odd lengths too.
 */
#include "cloudcodec/scramble.h"

#include <openssl/evp.h>

#include <array>
#include <optional>
#include <vector>

#include "base/secure_random.h"
#include "base/utf8.h"
#include "cloudcodec/escape.h"

namespace veltra {
namespace {

constexpr std::size_t prefixLength = 10;
// Base plus a draw below the span gives 10,000,000,000 to 18,999,999,999, always eleven digits,
// whose Base64 is 16 characters; only the first ten are kept.
constexpr std::uint64_t prefixNumberBase = 10'000'000'000;
constexpr std::uint64_t prefixNumberSpan = 9'000'000'000;

std::string base64Encode(std::string_view bytes) {
  // Four output characters per started group of three input bytes, e.g. 11 bytes give 16; resize
  // then trims to the count EVP_EncodeBlock reports.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard Base64 with "=" padding, read strictly except that carriage
// returns and line feeds are skipped and the unused low bits of the last
// group are ignored. No value on any other fault.
std::optional<std::string> base64Decode(std::string_view text) {
  std::string symbols;
  symbols.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') symbols.push_back(c);
  }
  if (symbols.size() % 4 != 0) return std::nullopt;

  std::string out;
  out.reserve(symbols.size() / 4 * 3);
  for (std::size_t group = 0; group < symbols.size(); group += 4) {
    const bool last = group + 4 == symbols.size();
    std::uint32_t bits = 0;
    int dataSymbols = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const char c = symbols[group + i];
      if (c == '=') {
        // Padding only at the end: "xx==" or "xxx=".
        if (!last || i < 2 || (i == 2 && symbols[group + 3] != '=')) return std::nullopt;
        bits <<= 6;
        continue;
      }
      if (dataSymbols != static_cast<int>(i)) return std::nullopt;  // data after padding
      const int value = base64Value(c);
      if (value < 0) return std::nullopt;
      bits = (bits << 6) | static_cast<std::uint32_t>(value);
      ++dataSymbols;
    }
    // Example: "QQ==" has two data symbols, so one byte, taken from bits 16..23 of the 24 shifted
    // bits.
    const int bytes = dataSymbols - 1;  // 4 symbols carry 3 bytes, 3 carry 2, 2 carry 1
    for (int b = 0; b < bytes; ++b) out.push_back(static_cast<char>((bits >> (16 - 8 * b)) & 0xFF));
  }
  return out;
}

// Code points [from, n) followed by [0, from), as UTF-8; invalid bytes
// count as U+FFFD.
std::string rotateCodePoints(std::string_view text, bool laterHalfFirst) {
  const std::vector<char32_t> points = utf8::toCodePoints(text);
  const std::size_t n = points.size();
  // Example with five points p0..p4: encryption uses from = 2 and gives p2 p3 p4 p0 p1; decryption
  // uses from = 5 - 2 = 3 and gives p0 p1 p2 p3 p4 back.
  const std::size_t from = laterHalfFirst ? n / 2 : n - n / 2;
  std::string out = utf8::fromCodePoints(points.data() + from, points.data() + n);
  out += utf8::fromCodePoints(points.data(), points.data() + from);
  return out;
}

std::string randomPrefix(std::uint64_t prefixNumber) {
  return base64Encode(std::to_string(prefixNumber)).substr(0, prefixLength);
}

}  // namespace

namespace detail {
std::string encryptParamWithPrefixNumber(std::string_view plaintext, std::uint64_t prefixNumber) {
  const std::string body = base64Encode(jsEscape(rotateCodePoints(plaintext, true)));
  return randomPrefix(prefixNumber) + body;
}
}  // namespace detail

std::string EncryptParam(std::string_view plaintext) {
  return detail::encryptParamWithPrefixNumber(
      plaintext, prefixNumberBase + secureRandomBelow(prefixNumberSpan));
}

std::string DecryptParam(std::string_view encrypted) {
  // The prefix carries nothing and is skipped without checks; a Base64 failure yields the empty
  // text.
  if (encrypted.size() < prefixLength) return {};
  const std::optional<std::string> escaped = base64Decode(encrypted.substr(prefixLength));
  if (!escaped) return {};
  return rotateCodePoints(jsUnescape(*escaped), false);
}

}  // namespace veltra
