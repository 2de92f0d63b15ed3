// Feeds arbitrary text to the streaming base64 decoder in pieces whose sizes
// the input chooses, and compares with a reference that decodes the whole
// text at once: the same bytes for a valid stream, a failure for any other.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/base64_stream.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

bool isWhitespace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool inAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Whitespace removed, the rest cut into quanta of four, each "xxxx",
// "xxx=" or "xx==", each decoded by OpenSSL. Nothing for anything else.
std::optional<std::string> referenceDecode(std::string_view text) {
  std::string compact;
  for (char c : text) {
    if (!isWhitespace(c)) compact += c;
  }
  if (compact.size() % 4 != 0) return std::nullopt;
  std::string decoded;
  for (std::size_t at = 0; at < compact.size(); at += 4) {
    const std::string_view quantum = std::string_view(compact).substr(at, 4);
    const bool valid = inAlphabet(quantum[0]) && inAlphabet(quantum[1]) &&
                       (inAlphabet(quantum[2]) ? (inAlphabet(quantum[3]) || quantum[3] == '=')
                                               : (quantum[2] == '=' && quantum[3] == '='));
    if (!valid) return std::nullopt;
    // Padding stands for zero bits, which the cut below drops again.
    std::string zeroed(quantum);
    for (char& c : zeroed) c = c == '=' ? 'A' : c;
    unsigned char bytes[3];
    require(EVP_DecodeBlock(bytes, reinterpret_cast<const unsigned char*>(zeroed.data()), 4) == 3);
    const std::size_t padding = (quantum[2] == '=') + (quantum[3] == '=');
    decoded.append(reinterpret_cast<const char*>(bytes), 3 - padding);
  }
  return decoded;
}

// The decoded bytes and whether the stream was valid to its end.
std::pair<std::string, bool> decodeInPieces(std::string_view text, std::size_t piece) {
  veltra::Base64StreamDecoder decoder;
  std::string out;
  for (std::size_t at = 0; at < text.size(); at += piece) {
    if (!decoder.feed(text.substr(at, piece), out).ok()) {
      require(decoder.failed());
      // Nothing more after a failure.
      const std::size_t kept = out.size();
      require(!decoder.feed("AAAA", out).ok() && out.size() == kept);
      return {out, false};
    }
  }
  return {out, decoder.finish().ok()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 16;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto whole = decodeInPieces(text, text.size() + 1);
  require(decodeInPieces(text, piece) == whole);
  const auto reference = referenceDecode(text);
  require(whole.second == reference.has_value());
  if (reference) require(whole.first == *reference);
  return 0;
}
