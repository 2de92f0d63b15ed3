// A literal, quadratic rendering of the unescape steps, kept only to check the
// linear decoder against: every "%u" replacement restarts the search at the
// start of the rebuilt text, exactly as the steps are written.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace escape_reference {

inline bool isSkippedSpace(char32_t cp) {
  static constexpr char32_t spaces[] = {0x09, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680,
                                        0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005,
                                        0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                        0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t space : spaces) {
    if (cp == space) return true;
  }
  return false;
}

inline std::optional<long> scanHex(std::string_view window) {
  std::size_t pos = 0;
  for (;;) {
    if (pos == window.size()) return std::nullopt;
    const auto d = veltra::utf8::decodeAt(window, pos);
    if (d.codePoint == '\n') return std::nullopt;
    if (!isSkippedSpace(d.codePoint)) break;
    pos += d.length;
  }
  long sign = 1;
  if (window[pos] == '+' || window[pos] == '-') {
    if (window[pos] == '-') sign = -1;
    ++pos;
  }
  const std::string_view hexDigits = "0123456789abcdefABCDEF";
  std::string digits;
  while (pos < window.size() && hexDigits.find(window[pos]) != std::string_view::npos) {
    digits.push_back(window[pos++]);
  }
  if (digits.empty()) return std::nullopt;
  return sign * std::stol(digits, nullptr, 16);
}

inline std::string unescape(std::string_view input) {
  std::string text(input);
  for (;;) {
    const std::size_t at = text.find("%u");
    if (at == std::string::npos || text.size() - at - 2 < 4) break;
    const long value = scanHex(std::string_view(text).substr(at + 2, 4)).value_or(0);
    std::string bytes;
    if (value < 0 || (value >= 0xD800 && value <= 0xDFFF)) {
      veltra::utf8::append(bytes, 0xFFFD);
    } else {
      veltra::utf8::append(bytes, static_cast<char32_t>(value));
    }
    text.replace(at, 6, bytes);
  }
  std::string out;
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    std::optional<long> value;
    if (text[pos] == '%' && pos + 2 < text.size()) value = scanHex(std::string_view(text).substr(pos + 1, 2));
    if (value) {
      out.push_back(static_cast<char>(*value & 0xFF));
      pos += 2;
    } else {
      out.push_back(text[pos]);
    }
  }
  return out;
}

// Whether `text` comes back unchanged from the escape form: valid UTF-8 whose
// code points all lie in U+0000-U+007F or U+0100-U+FFFF.
inline bool survivesEscapeForm(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto d = veltra::utf8::decodeAt(text, pos);
    if (!d.valid || (d.codePoint >= 0x80 && d.codePoint <= 0xFF) || d.codePoint > 0xFFFF) return false;
    pos += d.length;
  }
  return true;
}

}  // namespace escape_reference
