#include "cloudcodec/escape.h"

#include <algorithm>
#include <optional>

#include "base/utf8.h"

namespace veltra {
namespace {

constexpr char upperHex[] = "0123456789ABCDEF";

bool isSafe(char32_t cp) {
  if ((cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9')) return true;
  switch (cp) {
    case '@': case '*': case '_': case '+': case '-': case '.': case '/':
      return true;
    default:
      return false;
  }
}

void appendEscaped(std::string& out, char32_t cp) {
  out.push_back('%');
  if (cp <= 0xFF) {
    out.push_back(upperHex[cp >> 4]);
    out.push_back(upperHex[cp & 0xF]);
    return;
  }
  out.push_back('u');
  int digits = 4;
  while (digits < 8 && (cp >> (4 * digits)) != 0) ++digits;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(upperHex[(cp >> shift) & 0xF]);
}

// White space that the hexadecimal scan skips. A line feed is not among it:
// it makes the scan fail.
bool isScanSpace(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The lenient hexadecimal scan of an escape's digit window: optional leading
// white space, an optional sign, then at least one hex digit; whatever
// follows the digits inside the window is ignored. Never looks past `window`.
std::optional<long> scanHex(std::string_view window) {
  std::size_t pos = 0;
  while (pos < window.size()) {
    const utf8::Decoded d = utf8::decodeAt(window, pos);
    if (d.codePoint == '\n') return std::nullopt;
    if (!isScanSpace(d.codePoint)) break;
    pos += d.length;
  }
  bool negative = false;
  if (pos < window.size() && (window[pos] == '+' || window[pos] == '-')) {
    negative = window[pos] == '-';
    ++pos;
  }
  long value = 0;
  std::size_t digits = 0;
  for (; pos < window.size(); ++pos, ++digits) {
    const int digit = hexDigitValue(window[pos]);
    if (digit < 0) break;
    value = value * 16 + digit;
  }
  if (digits == 0) return std::nullopt;
  return negative ? -value : value;
}

// The UTF-8 bytes that replace a "%u" escape of the scanned value.
std::string codePointBytes(long value) {
  std::string bytes;
  const bool representable = value >= 0 && !(value >= 0xD800 && value <= 0xDFFF);
  utf8::append(bytes, representable ? static_cast<char32_t>(value) : utf8::replacementChar);
  return bytes;
}

// Pass 1: replace the first "%u" that has four bytes after it, then search
// again from the beginning of the changed text, until there is none.
//
// Done in one left-to-right scan over a single buffer: text[0, written) is
// the already scanned prefix P, text[read, end) the rest R, and the current
// text is P + R. Invariant: P contains no "%u". Each step moves one byte from
// the front of R to the end of P; if P then ends in "%u", that occurrence is
// the first one in the current text (P had none before), which is exactly the
// one the restarted search would find. After its replacement the text is
// P' + bytes + R', where P' is P without the "%u" and still has none; so a
// new first occurrence can begin no earlier than the last byte of P' (a "%"
// just before the replaced escape), and putting the replacement bytes back at
// the front of R and resuming the scan at the end of P' finds it. Each
// replacement consumes six bytes and puts back at most three, so the work is
// linear and the bytes put back always fit in the consumed space (written <=
// read holds throughout).
std::string decodeCodePointEscapes(std::string_view input) {
  std::string text(input);
  std::size_t written = 0;
  std::size_t read = 0;
  while (read < text.size()) {
    const char byte = text[read++];
    text[written++] = byte;
    if (byte != 'u' || written < 2 || text[written - 2] != '%') continue;
    if (text.size() - read < 4) break;
    const std::string replacement =
        codePointBytes(scanHex(std::string_view(text).substr(read, 4)).value_or(0));
    written -= 2;
    read += 4 - replacement.size();
    std::copy(replacement.begin(), replacement.end(), text.begin() + static_cast<std::ptrdiff_t>(read));
  }
  text.erase(written, read - written);
  return text;
}

// Pass 2: each "%" with two bytes after it that scan as a number becomes the
// low eight bits of that number; every other byte stays.
std::string decodeByteEscapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    if (text[pos] == '%' && text.size() - pos > 2) {
      if (const auto value = scanHex(text.substr(pos + 1, 2))) {
        out.push_back(static_cast<char>(static_cast<unsigned long>(*value) & 0xFF));
        pos += 2;
        continue;
      }
    }
    out.push_back(text[pos]);
  }
  return out;
}

}  // namespace

std::string jsEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  for (std::size_t pos = 0; pos < text.size();) {
    const utf8::Decoded d = utf8::decodeAt(text, pos);
    if (isSafe(d.codePoint)) {
      out.push_back(static_cast<char>(d.codePoint));
    } else {
      appendEscaped(out, d.codePoint);
    }
    pos += d.length;
  }
  return out;
}

std::string jsUnescape(std::string_view text) {
  return decodeByteEscapes(decodeCodePointEscapes(text));
}

}  // namespace veltra
