#include "cloudcodec/escape.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/utf8.h"
#include "cloudcodec/escape_reference.h"

namespace veltra {
namespace {

using namespace std::string_literals;

struct Case {
  std::string input;
  std::string expected;
};

TEST(JsEscape, WritesTheEscapeForm) {
  const Case cases[] = {
      {"", ""},
      {"a b+c/d", "a%20b+c/d"},
      {"AZaz09@*_+-./", "AZaz09@*_+-./"},
      {"~", "%7E"},
      {"<&>", "%3C%26%3E"},
      {"%", "%25"},
      {"\0\n"s, "%00%0A"},
      {"\xC3\xA9", "%E9"},                       // U+00E9 fits two digits
      {"\xC4\x80", "%u0100"},
      {"\xE4\xB8\xAD\xE6\x96\x87", "%u4E2D%u6587"},
      {"\xF0\x9F\x98\x80", "%u1F600"},           // above U+FFFF: all five digits, no surrogates
      {"\xF4\x8F\xBF\xBF", "%u10FFFF"},
      {"\xFF", "%uFFFD"},                        // invalid byte counts as U+FFFD
      {"\xE4\xB8" "A", "%uFFFD%uFFFDA"},         // truncated sequence: one U+FFFD per byte
      {"\xC0\xAF", "%uFFFD%uFFFD"},              // overlong form
      {"\xED\xA0\x80", "%uFFFD%uFFFD%uFFFD"},    // encoded surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(jsEscape(c.input), c.expected) << c.input;
}

TEST(JsUnescape, DecodesBothPasses) {
  const Case cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"%u4E2D%41", "\xE4\xB8\xAD" "A"},
      {"%u4e2d", "\xE4\xB8\xAD"},
      {"%u1F600", "\xE1\xBD\xA0" "0"},           // only four digits belong to the escape
      {"%uFFFF", "\xEF\xBF\xBF"},
      {"%u0000", "\0"s},
      {"%uZZZZ", "\0"s},                         // failed scan gives the value 0
      {"%u12G4", "\x12"},                        // digits stop at G; all six bytes go
      {"%u-123", "\xEF\xBF\xBD"},                // negative
      {"%uD83D", "\xEF\xBF\xBD"},                // surrogate
      {"%u+041", "A"},
      {"%u+x12", "\0"s},
      {"%E4%B8%AD", "\xE4\xB8\xAD"},
      {"%C3%A9", "\xC3\xA9"},
      {"%E9", "\xE9"},                           // a byte, not U+00E9
      {"%zz", "%zz"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%u41", "%u41"},                          // fewer than four bytes after "%u"
      {"%4G", "\x04"},
      {"%-1", "\xFF"},                           // low eight bits of -1
      {"%+F", "\x0F"},
      {"%%41", "%A"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsUnescape(c.input), c.expected) << c.input;
}

// A replacement can complete a new escape with the bytes around it; the
// search restarts from the beginning, so these chain.
TEST(JsUnescape, RestartsTheSearchAfterEachReplacement) {
  const Case cases[] = {
      {"%%u0041", "%A"},
      {"%u0025u0041", "A"},
      {"%u0025u0025u0041", "A"},
      {"%%u0025u0041", "%A"},
      {"%u0025u00", "%u00"},                     // the new "%u" has too few bytes after it
      {"%u002541", "A"},                         // pass 1 makes "%41", pass 2 reads it
      {"%u0025u0025", "\x25"},
      {"x%u0075%u0025u0041", "xuA"},
      {"%u0025%u0075", "%u"},                    // "u" produced after a produced "%"
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsUnescape(c.input), c.expected) << c.input;
    EXPECT_EQ(escape_reference::unescape(c.input), c.expected) << "reference: " << c.input;
  }
}

TEST(JsUnescape, ScansDigitsLeniently) {
  const Case cases[] = {
      {"%u 7zz", "\x07"},
      {"%u\t\t41", "A"},
      {"%u\x0B\x0C\r" "7", "\x07"},
      {"%u\r041", "A"},                          // a lone carriage return is white space
      {"%u\r\n41", "\0"s},                       // a line feed fails the scan
      {"%u\n041", "\0"s},
      {"%u    ", "\0"s},                         // white space only
      {"%u\xC2\xA0" "41", "A"},                  // U+00A0
      {"%u\xC2\x85" "41", "A"},                  // U+0085
      {"%u\xE3\x80\x80" "7", "\x07"},            // U+3000 fills three bytes of the window
      {"%u\xE2\x80\x8A" "7", "\x07"},            // U+200A
      {"%u\xE2\x80\x8B" "7", "\0"s},             // U+200B is not white space
      {"%u\x85" "123", "\0"s},                   // a lone byte 0x85 is U+FFFD, not U+0085
      {"%u- 12", "\0"s},                         // white space after the sign
      {"% 7", "\x07"},
      {"%\t7", "\x07"},
      {"%\n7", "%\n7"},
      {"%\xC2\xA0", "%\xC2\xA0"},                // white space only in the window
  };
  for (const auto& c : cases) EXPECT_EQ(jsUnescape(c.input), c.expected) << c.input;
}

std::string randomText(std::mt19937& rng, std::size_t length, bool latin1) {
  std::uniform_int_distribution<int> kind(0, 3);
  std::uniform_int_distribution<char32_t> ascii(0, 0x7F);
  std::uniform_int_distribution<char32_t> bmp(0x100, 0xFFFF);
  std::uniform_int_distribution<char32_t> high(0x80, 0xFF);
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    char32_t cp = 0;
    switch (kind(rng)) {
      case 0: case 1: cp = ascii(rng); break;
      case 2: cp = latin1 ? high(rng) : bmp(rng); break;
      default: cp = bmp(rng); break;
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 'x';
    utf8::append(text, cp);
  }
  return text;
}

TEST(JsEscape, RoundTripsOutsideLatin1) {
  std::mt19937 rng(20240611);
  for (int i = 0; i < 500; ++i) {
    const std::string text = randomText(rng, i % 40, false);
    const std::string escaped = jsEscape(text);
    EXPECT_EQ(jsUnescape(escaped), text) << escaped;
  }
}

TEST(JsEscape, Latin1ComesBackAsSingleBytes) {
  EXPECT_EQ(jsUnescape(jsEscape("caf\xC3\xA9 \xC2\xA0!")), "caf\xE9 \xA0!");
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    const std::string text = randomText(rng, 20, true);
    std::string expected;
    for (char32_t cp : utf8::toCodePoints(text)) {
      if (cp >= 0x80 && cp <= 0xFF) {
        expected.push_back(static_cast<char>(cp));
      } else {
        utf8::append(expected, cp);
      }
    }
    EXPECT_EQ(jsUnescape(jsEscape(text)), expected);
  }
}

// Random inputs dense in escape syntax, against the literal implementation.
TEST(JsUnescape, MatchesTheLiteralSteps) {
  const std::string pieces[] = {"%", "u", "%u", "0", "2", "5", "7", "4", "1", "a", "F", "D8",
                                "G", " ", "+", "-", "\t", "\r", "\n", "\xC2\xA0", "\xE3\x80\x80",
                                "\x85", "\0"s, "0025", "0075", "u00"};
  std::mt19937 rng(42);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  for (int i = 0; i < 20000; ++i) {
    std::string input;
    const int count = i % 30;
    for (int k = 0; k < count; ++k) input += pieces[pick(rng)];
    ASSERT_EQ(jsUnescape(input), escape_reference::unescape(input)) << input;
  }
}

TEST(JsUnescape, LongChainsStayExact) {
  // Each "%u0025" turns the following "u0025..." into another escape.
  std::string input = "%";
  for (int i = 0; i < 5000; ++i) input += "u0025";
  input += "u0041";
  EXPECT_EQ(jsUnescape(input), "A");

  std::string many;
  for (int i = 0; i < 100000; ++i) many += "%u4E2D";
  std::string expected;
  for (int i = 0; i < 100000; ++i) expected += "\xE4\xB8\xAD";
  EXPECT_EQ(jsUnescape(many), expected);
}

}  // namespace
}  // namespace veltra
