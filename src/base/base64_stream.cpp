/*
 * Decodes Base64 one character at a time, carrying the bits of up to three data characters in
 * bits_ between calls to feed, so text split anywhere decodes to the same bytes. finish then
 * checks that no quantum is left open, and fail stores the first error so that every later call
 * returns it.
 */
#include "base/base64_stream.h"

#include <array>
#include <cstdio>

namespace veltra {
namespace {

// 0xFF can never be a 6-bit value (0 to 63), so it cannot clash with a real alphabet entry.
constexpr std::uint8_t notInAlphabet = 0xFF;

constexpr std::array<std::uint8_t, 256> makeDecodeTable() {
  std::array<std::uint8_t, 256> table{};
  // Every byte outside the alphabet, including "=" and all non-ASCII bytes, maps to the marker;
  // "=" is handled before the table is consulted.
  table.fill(notInAlphabet);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> decodeTable = makeDecodeTable();

bool isWhitespace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

Status Base64StreamDecoder::feed(std::string_view text, std::string& out) {
  if (error_) return *error_;
  for (const char c : text) {
    if (isWhitespace(c)) {
      // Whitespace counts toward the offset used in error texts but leaves the quantum untouched.
      ++offset_;
      continue;
    }
    if (awaitingPad_) {
      if (c != '=') return fail("data after a single \"=\"", c);
      awaitingPad_ = false;
      // Only the second "=" closes the quantum; filled_ stays 2 while awaitingPad_ is set, and any
      // other character is rejected meanwhile.
      filled_ = 0;
    } else if (c == '=') {
      // "xx=" completes one byte and owes a second "="; "xxx=" completes two.
      if (filled_ < 2) return fail("misplaced padding", c);
      if (filled_ == 2) {
        // Two characters give 12 bits; the top 8 are the byte and the low 4 are ignored. For
        // example "TQ=": T is 19 and Q is 16, so bits_ is 19*64+16 = 1232, and 1232 >> 4 is 77.
        out += static_cast<char>(bits_ >> 4);
        awaitingPad_ = true;
      } else {
        // Three characters give 18 bits; the bytes are bits 17..10 and 9..2, and the low 2 bits
        // are ignored.
        out += static_cast<char>(bits_ >> 10);
        out += static_cast<char>((bits_ >> 2) & 0xFF);
        filled_ = 0;
      }
      bits_ = 0;
    } else {
      const std::uint8_t value = decodeTable[static_cast<unsigned char>(c)];
      if (value == notInAlphabet) return fail("invalid character", c);
      bits_ = (bits_ << 6) | value;
      // Four characters give 24 bits, which is exactly three bytes, high byte first.
      if (++filled_ == 4) {
        out += static_cast<char>(bits_ >> 16);
        out += static_cast<char>((bits_ >> 8) & 0xFF);
        out += static_cast<char>(bits_ & 0xFF);
        bits_ = 0;
        filled_ = 0;
      }
    }
    // The offset advances only after a character is accepted, so fail reports the offset of the
    // faulty character itself.
    ++offset_;
  }
  return success();
}

Status Base64StreamDecoder::finish() const {
  if (error_) return *error_;
  if (filled_ != 0 || awaitingPad_) return Error("base64: the stream ends inside a quantum");
  return success();
}

Status Base64StreamDecoder::fail(std::string_view what, char c) {
  char shown[8];
  // "0x%02X" of one byte needs 5 characters with the terminator, which fits in 8.
  std::snprintf(shown, sizeof shown, "0x%02X", static_cast<unsigned char>(c));
  error_ = Error("base64: " + std::string(what) + " (" + shown + ") at offset " + std::to_string(offset_));
  return *error_;
}

}  // namespace veltra
