#include "cloudcodec/scramble.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

#include "base/utf8.h"

namespace veltra {
namespace {

constexpr std::string_view workedPlain = "key=v 1/\xE4\xB8\xAD";
constexpr std::string_view workedScrambled = "MTIzNDU2NzdiUyMDEvJXU0RTJEa2V5JTNE";
constexpr std::string_view anyPrefix = "MTIzNDU2Nz";

TEST(EncryptParam, ReproducesTheWorkedExample) {
  EXPECT_EQ(detail::encryptParamWithPrefixNumber(workedPlain, 12345678901), workedScrambled);
  EXPECT_EQ(DecryptParam(workedScrambled), workedPlain);
  EXPECT_EQ(DecryptParam(std::string("#\n\r=-!~@ x") + "diUyMDEvJXU0RTJEa2V5JTNE"), workedPlain);
}

TEST(EncryptParam, SwapsHalvesByCodePoint) {
  const struct {
    std::string_view plain;
    std::string_view body;  // Base64 of the escaped, swapped text
  } cases[] = {
      {"", ""},
      {"x", "eA=="},                                // "x"
      {"ab", "YmE="},                               // "ba"
      {"abc", "YmNh"},                              // "bca": the longer later half first
      {"\xE4\xB8\xAD" "ab", "YWIldTRFMkQ="},        // "ab%u4E2D": halves in code points, not bytes
      {"\xFF" "a", "YSV1RkZGRA=="},                 // invalid byte counts as U+FFFD: "a%uFFFD"
  };
  for (const auto& c : cases) {
    const std::string scrambled = EncryptParam(c.plain);
    ASSERT_EQ(scrambled.size(), 10 + c.body.size()) << c.plain;
    EXPECT_EQ(scrambled.substr(10), c.body) << c.plain;
  }
}

TEST(EncryptParam, PrefixComesFromAnElevenDigitNumberStartingWithOne) {
  for (int i = 0; i < 200; ++i) {
    const std::string scrambled = EncryptParam("payload");
    ASSERT_EQ(scrambled[0], 'M');
    // The first eight prefix characters are two whole Base64 groups: the
    // number's first six digits.
    unsigned char digits[7] = {};
    ASSERT_EQ(EVP_DecodeBlock(digits, reinterpret_cast<const unsigned char*>(scrambled.data()), 8), 6);
    EXPECT_EQ(digits[0], '1');
    EXPECT_LE(digits[1], '8');
    for (unsigned char d : std::string_view(reinterpret_cast<char*>(digits), 6)) EXPECT_TRUE(std::isdigit(d));
  }
}

TEST(EncryptParam, TwoScramblesDifferOnlyInThePrefix) {
  const std::string first = EncryptParam(workedPlain);
  std::string second = EncryptParam(workedPlain);
  for (int i = 0; i < 10 && second == first; ++i) second = EncryptParam(workedPlain);
  EXPECT_NE(first.substr(0, 10), second.substr(0, 10));
  EXPECT_EQ(first.substr(10), second.substr(10));
}

TEST(DecryptParam, TakesApartOnlyPaddedBase64) {
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"", ""},
      {"MTIzNDU2N", ""},                             // shorter than the prefix
      {std::string(anyPrefix), ""},                  // prefix alone
      {std::string(anyPrefix) + "eA==", "x"},
      {std::string(anyPrefix) + "eA==\n", "x"},      // line breaks are skipped anywhere
      {std::string(anyPrefix) + "e\r\nA==", "x"},
      {std::string(anyPrefix) + "eA=\n=", "x"},
      {std::string(anyPrefix) + "eB==", "x"},        // unused low bits ignored
      {std::string(anyPrefix) + "YmNh", "abc"},
      {std::string(anyPrefix) + "eA", ""},           // missing padding
      {std::string(anyPrefix) + "eA=", ""},
      {std::string(anyPrefix) + "eA==eA==", ""},     // data after the padding
      {std::string(anyPrefix) + "eA==x", ""},
      {std::string(anyPrefix) + "e!==", ""},         // outside the alphabet
      {std::string(anyPrefix) + "eA= ", ""},         // only CR and LF are skipped
      {std::string(anyPrefix) + "=A==", ""},
      {std::string(anyPrefix) + "e=A=", ""},
      {std::string(anyPrefix) + "eA-_", ""},         // URL alphabet is not accepted
      {std::string(anyPrefix) + "JUU5", "\xEF\xBF\xBD"},  // "%E9": a lone byte 0xE9 becomes U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(DecryptParam(c.input), c.expected) << c.input;
}

TEST(DecryptParam, UndoesEncryptParam) {
  const struct {
    std::string plain;
    std::string expected;
  } cases[] = {
      {"\xC3\xA9", "\xEF\xBF\xBD"},                  // U+00E9 travels as a single byte
      {"a\xF0\x9F\x98\x80" "b", "ba\xE1\xBD\xA0" "0"},  // above U+FFFF: rotated by the extra point
      {"\xFF" "a", "\xEF\xBF\xBD" "a"},
      {R"({"channel":"720p","deviceName":"前门 <1> & \"x\""})", R"({"channel":"720p","deviceName":"前门 <1> & \"x\""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecryptParam(EncryptParam(c.plain)), c.expected) << c.plain;

  std::mt19937 rng(99);
  std::uniform_int_distribution<char32_t> ascii(0, 0x7F);
  std::uniform_int_distribution<char32_t> bmp(0x100, 0xFFFF);
  for (int i = 0; i < 300; ++i) {
    std::string text;
    for (int k = 0; k < i % 50; ++k) {
      char32_t cp = (k % 3 == 0) ? bmp(rng) : ascii(rng);
      if (cp >= 0xD800 && cp <= 0xDFFF) cp = '%';
      utf8::append(text, cp);
    }
    ASSERT_EQ(DecryptParam(EncryptParam(text)), text);
  }
}

}  // namespace
}  // namespace veltra
