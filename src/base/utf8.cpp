/*
 * Decodes and encodes UTF-8 by code point. decodeAt is the single decoding step, and toCodePoints,
 * sanitize and isValid walk text with it, advancing by each result's length, so an invalid byte
 * costs exactly one position.
 */
#include "base/utf8.h"

namespace veltra::utf8 {
namespace {

// Continuation bytes have the form 10xxxxxx.
bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

Decoded decodeAt(std::string_view text, std::size_t pos) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  // Requires pos < text.size(); left counts the bytes from pos to the end.
  const std::size_t left = text.size() - pos;
  const unsigned char lead = bytes[pos];
  // An invalid result has length 1, so the next byte is tried as a fresh start.
  const Decoded invalid{replacementChar, 1, false};
  if (lead < 0x80) return {lead, 1, true};

  std::size_t length;
  char32_t cp;
  char32_t minimum;
  // 0xC0 and 0xC1 are excluded because they could only encode values below 0x80; leads above 0xF4
  // would exceed U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07, minimum = 0x10000;
  } else {
    return invalid;
  }
  // A sequence cut off by the end of the text is invalid.
  if (left < length) return invalid;
  for (std::size_t i = 1; i < length; ++i) {
    if (!isContinuation(bytes[pos + i])) return invalid;
    cp = (cp << 6) | (bytes[pos + i] & 0x3F);
  }
  // Rejects overlong forms and surrogates; for example, E0 80 80 yields 0, which is below 0x800,
  // and ED A0 80 yields 0xD800.
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return invalid;
  return {cp, length, true};
}

void append(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = replacementChar;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // For example, 0xE9 becomes 0xC0|3 = C3 followed by 0x80|0x29 = A9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::vector<char32_t> toCodePoints(std::string_view text) {
  std::vector<char32_t> out;
  // Reserves one slot per byte, since each code point consumes at least one byte.
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decodeAt(text, pos);
    out.push_back(d.codePoint);
    pos += d.length;
  }
  return out;
}

std::string fromCodePoints(const char32_t* begin, const char32_t* end) {
  std::string out;
  out.reserve(static_cast<std::size_t>(end - begin));
  for (const char32_t* it = begin; it != end; ++it) append(out, *it);
  return out;
}

std::string sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decodeAt(text, pos);
    if (d.valid) {
      // Valid sequences are copied byte for byte; an invalid byte becomes EF BF BD, so the output
      // can grow to three times the input.
      out.append(text.substr(pos, d.length));
    } else {
      append(out, replacementChar);
    }
    pos += d.length;
  }
  return out;
}

bool isValid(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decodeAt(text, pos);
    if (!d.valid) return false;
    pos += d.length;
  }
  return true;
}

}  // namespace veltra::utf8
