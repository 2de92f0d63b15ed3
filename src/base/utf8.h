// UTF-8 decoding and encoding by code point. A byte at which no valid
// sequence starts (stray continuation byte, truncated or overlong sequence,
// encoded surrogate, value above U+10FFFF) decodes as U+FFFD and advances by
// one byte only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace veltra::utf8 {

inline constexpr char32_t replacementChar = 0xFFFD;

struct Decoded {
  char32_t codePoint;
  std::size_t length;  // bytes consumed, 1 to 4
  bool valid;
};

// Decodes the code point starting at `text[pos]`; pos < text.size().
Decoded decodeAt(std::string_view text, std::size_t pos);

// Appends the UTF-8 form of `cp`. Surrogates and values above U+10FFFF are
// written as U+FFFD.
void append(std::string& out, char32_t cp);

std::vector<char32_t> toCodePoints(std::string_view text);
std::string fromCodePoints(const char32_t* begin, const char32_t* end);

// The text with every invalid byte replaced by U+FFFD.
std::string sanitize(std::string_view text);
bool isValid(std::string_view text);

}  // namespace veltra::utf8
