// The streaming Base64 decoder: pieces split anywhere, whitespace, padding in
// the middle of the stream, and the inputs it must refuse.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

#include "base/base64_stream.h"

namespace veltra {
namespace {

// Equality covers both the bytes that came out before a fault and the exact message, so a test
// pins both at once.
struct Decoded {
  std::string bytes;
  std::string error;  // empty when the whole stream was valid

  friend bool operator==(const Decoded&, const Decoded&) = default;
};

// Lets gtest print both fields when an expectation fails.
std::ostream& operator<<(std::ostream& out, const Decoded& decoded) {
  return out << "bytes=\"" << decoded.bytes << "\" error=\"" << decoded.error << "\"";
}

// Decodes `pieces` one after the other, then asks whether the stream may end.
Decoded decodePieces(const std::vector<std::string_view>& pieces) {
  Base64StreamDecoder decoder;
  Decoded decoded;
  for (const std::string_view piece : pieces) {
    // feed appends to decoded.bytes as it goes, so bytes emitted before a fault stay visible.
    // After an error, no later piece is fed and finish is not called.
    if (Status fed = decoder.feed(piece, decoded.bytes); !fed) {
      decoded.error = fed.error().message();
      return decoded;
    }
  }
  // finish runs only when every piece was accepted; it refuses a stream that stops partway through
  // a quantum.
  if (Status finished = decoder.finish(); !finished) decoded.error = finished.error().message();
  return decoded;
}

std::vector<std::string_view> splitEvery(std::string_view text, std::size_t size) {
  std::vector<std::string_view> pieces;
  // The last piece may be shorter: "TWFuT" in pieces of 2 gives "TW", "Fu", "T".
  for (std::size_t at = 0; at < text.size(); at += size) pieces.push_back(text.substr(at, size));
  return pieces;
}

// The same result whether the text arrives whole, a byte at a time, in
// pieces of a few bytes, or cut in two at any point.
void expectDecodes(std::string_view text, const Decoded& expected) {
  EXPECT_EQ(decodePieces({text}), expected) << "whole";
  // Sizes 3 and 5 cut the 4-character quanta at shifting places; sizes 1 and 2 split every
  // quantum.
  for (std::size_t size : {1, 2, 3, 5}) EXPECT_EQ(decodePieces(splitEvery(text, size)), expected) << "pieces of " << size;
  // The cut runs from 0 to the full length, so an empty first piece and an empty last piece are
  // fed too. "TWFu" gives five splits.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    EXPECT_EQ(decodePieces({text.substr(0, cut), text.substr(cut)}), expected) << "cut at " << cut;
  }
}

std::string encode(std::string_view bytes) {
  // For example, 2 bytes give 4 characters with one "=", as in "TWE=".
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                  static_cast<int>(bytes.size()));
  return text;
}

TEST(Base64StreamDecoder, DecodesValidStreamsHoweverTheyArrive) {
  const struct {
    const char* name;
    std::string text;
    std::string bytes;
  } cases[] = {
      {"empty", "", ""},
      {"one quantum", "TWFu", "Man"},
      {"one padding character", "TWE=", "Ma"},
      {"two padding characters", "TQ==", "M"},
      {"padding in the middle of the stream", "TQ==TWE=TWFu", "MMaMan"},
      {"whitespace everywhere", " T W\tF\r\nu \r\n", "Man"},
      {"whitespace between the two padding characters", "TQ=\r\n=TWFu", "MMan"},
      {"whitespace only", " \r\n\t", ""},
      {"the last two letters of the alphabet", "+/+/", "\xFB\xFF\xBF"},
      {"zero bytes", "AAAA", std::string(3, '\0')},
      {"unused bits of a padded quantum are ignored", "TR==", "M"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectDecodes(c.text, Decoded{c.bytes, ""});
  }
}

TEST(Base64StreamDecoder, RefusesWhatIsNotBase64) {
  const struct {
    const char* name;
    std::string text;
    Decoded expected;  // bytes decoded before the fault, and the error
  } cases[] = {
      {"character outside the alphabet", "TW*u", {"", "base64: invalid character (0x2A) at offset 2"}},
      {"URL-safe alphabet", "TWF-", {"", "base64: invalid character (0x2D) at offset 3"}},
      {"byte above ASCII after a quantum", "TWFu\x80", {"Man", "base64: invalid character (0x80) at offset 4"}},
      {"NUL", std::string("TW\0u", 4), {"", "base64: invalid character (0x00) at offset 2"}},
      {"padding alone", "=", {"", "base64: misplaced padding (0x3D) at offset 0"}},
      {"padding after one character", "A===", {"", "base64: misplaced padding (0x3D) at offset 1"}},
      {"padding after a full quantum", "TWFu=", {"Man", "base64: misplaced padding (0x3D) at offset 4"}},
      {"third padding character", "TWE==", {"Ma", "base64: misplaced padding (0x3D) at offset 4"}},
      {"data after a single padding character", "TQ=x", {"M", "base64: data after a single \"=\" (0x78) at offset 3"}},
      {"offsets count whitespace", "TQ= \r\nx", {"M", "base64: data after a single \"=\" (0x78) at offset 6"}},
      {"ends inside a quantum", "TWFuTWF", {"Man", "base64: the stream ends inside a quantum"}},
      {"ends owing a padding character", "TQ=", {"M", "base64: the stream ends inside a quantum"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectDecodes(c.text, c.expected);
  }
}

// After a fault the decoder keeps failing with the first error. The valid "TWFu" fed afterwards
// adds nothing, and out stays empty because the fault came before any quantum was complete.
TEST(Base64StreamDecoder, StaysFailedAfterAnError) {
  Base64StreamDecoder decoder;
  std::string out;
  const Status first = decoder.feed("TW*u", out);
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(decoder.failed());
  const Status again = decoder.feed("TWFu", out);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), first.error());
  EXPECT_EQ(out, "");
  ASSERT_FALSE(decoder.finish().ok());
  EXPECT_EQ(decoder.finish().error(), first.error());
}

// Messages encoded one by one and sent back to back, with whitespace thrown
// in anywhere and cut into random pieces, as a tunnelling player sends them.
TEST(Base64StreamDecoder, DecodesSeparatelyEncodedMessagesInRandomPieces) {
  // A fixed seed gives the same inputs on every run.
  std::mt19937 random(20240611);
  // Returns a value in [0, n-1], so n must be at least 1; the insert position uses text.size()+1
  // for that reason.
  auto below = [&random](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  for (int round = 0; round < 300; ++round) {
    std::string expected;
    std::string text;
    for (std::size_t messages = 1 + below(4); messages > 0; --messages) {
      // Lengths run from 0 to 99 bytes. An empty message encodes to nothing, and other lengths put
      // padding in the middle of the stream.
      std::string message(below(100), '\0');
      for (char& byte : message) byte = static_cast<char>(below(256));
      expected += message;
      text += encode(message);
    }
    // Whitespace may land anywhere, including before the first character and after the last.
    for (std::size_t blanks = below(8); blanks > 0; --blanks) text.insert(below(text.size() + 1), 1, " \t\r\n"[below(4)]);
    std::vector<std::string_view> pieces;
    for (std::size_t at = 0; at < text.size();) {
      // Pieces are 1 to 9 characters long; substr shortens the last one to what is left.
      const std::size_t size = 1 + below(9);
      pieces.push_back(std::string_view(text).substr(at, size));
      at += size;
    }
    // The whole stream is printed on failure so the case can be replayed.
    ASSERT_EQ(decodePieces(pieces), (Decoded{expected, ""})) << text;
  }
}

}  // namespace
}  // namespace veltra
