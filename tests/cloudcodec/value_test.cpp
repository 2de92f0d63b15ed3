/*
 * Pins the text forms that reply values take. vdStr reads one member of a parsed object as text,
 * and objectText and generalText write whole values with key-sorted map[...] objects,
 * space-separated arrays, <nil> for null and shortest-digit numbers. Md5Sum is checked against
 * standard digests. RandomDigits is checked for length, an even spread of digits and distinct
 * output across threads.
 */
#include "cloudcodec/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <thread>

namespace veltra {
namespace {

using json::Json;

// Fails the test on invalid JSON but carries on with a null Json, so one bad case doesn't abort
// the rest.
Json parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? *value : Json();
}

TEST(VdStr, ReadsMembersAsText) {
  // Numbers in parsed text are held as doubles, so 12345678 prints as 1.2345678e+07 and 1.0 as 1.
  const Json reply = parsed(R"({"s":"x y","empty":"","null":null,"port":8443,"one":1.0,
      "big":12345678,"t":true,"f":false,"arr":[1,"a",true,null],"obj":{"b":2,"a":"x"}})");
  const struct {
    std::string_view key;
    std::string expected;
  } cases[] = {
      {"s", "x y"},       {"empty", ""},        {"missing", ""},
      {"null", "<nil>"},  {"port", "8443"},     {"one", "1"},
      {"big", "1.2345678e+07"},                 {"t", "true"},
      {"f", "false"},     {"arr", "[1 a true <nil>]"},
      {"obj", "map[a:x b:2]"},
  };
  // Strings come out bare; a missing member gives empty text but a null member gives <nil>.
  for (const auto& c : cases) EXPECT_EQ(vdStr(reply, c.key), c.expected) << c.key;
}

TEST(VdStr, AbsentObjectGivesEmptyText) {
  // Anything that is not an object, null included, yields empty text for every key.
  EXPECT_EQ(vdStr(Json(), "code"), "");
  EXPECT_EQ(vdStr(parsed("null"), "code"), "");
  EXPECT_EQ(vdStr(parsed("[1]"), "code"), "");
  // A non-object prints as the empty map form rather than as <nil>.
  EXPECT_EQ(objectText(Json()), "map[]");
  EXPECT_EQ(objectText(parsed("{}")), "map[]");
  EXPECT_EQ(objectText(parsed(R"({"code":"0","n":5})")), "map[code:0 n:5]");
}

TEST(GeneralText, WritesParsedNumbersInShortestForm) {
  const struct {
    std::string_view json;
    std::string expected;
  } cases[] = {
      {"0", "0"},
      {"-0.0", "-0"},
      {"12.5", "12.5"},
      {"8443", "8443"},
      {"1.0", "1"},
      {"999999", "999999"},
      {"999999.5", "999999.5"},
      {"1000000", "1e+06"},
      {"1234567", "1.234567e+06"},
      {"12345678", "1.2345678e+07"},
      {"1734180000000", "1.73418e+12"},
      {"0.0001", "0.0001"},
      {"0.00012", "0.00012"},
      {"0.00001", "1e-05"},
      {"1e100", "1e+100"},
      {"-1.5e-7", "-1.5e-07"},
      {"0.1", "0.1"},
      {"123456.789", "123456.789"},
      {"-42", "-42"},
      {"9007199254740993", "9.007199254740992e+15"},  // read as the nearest double
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"5e-324", "5e-324"},
  };
  // Each number goes through a parse, so all are doubles; exponent form starts at a decimal
  // exponent of 6 (1000000) or below -4 (0.00001).
  for (const auto& c : cases) EXPECT_EQ(generalText(parsed(c.json)), c.expected) << c.json;
}

TEST(GeneralText, WritesOwnValues) {
  // Integers built directly keep their integer type and print in full, unlike parsed ones; NaN and
  // the infinities have their own spellings.
  EXPECT_EQ(generalText(Json(std::int64_t{1734180000000})), "1734180000000");
  EXPECT_EQ(generalText(Json(std::int64_t{-7})), "-7");
  EXPECT_EQ(generalText(Json(std::uint64_t{18446744073709551615u})), "18446744073709551615");
  EXPECT_EQ(generalText(Json(-0.0)), "-0");
  EXPECT_EQ(generalText(Json(std::nan(""))), "NaN");
  EXPECT_EQ(generalText(Json(-INFINITY)), "-Inf");
}

TEST(GeneralText, NestsArraysAndObjects) {
  const struct {
    std::string_view json;
    std::string expected;
  } cases[] = {
      {R"([[1,2],{"k":"v"}])", "[[1 2] map[k:v]]"},
      {"[]", "[]"},
      {"{}", "map[]"},
      {R"({"b":{"z":[],"y":null},"a":[{"q":"with space"}]})", "map[a:[map[q:with space]] b:map[y:<nil> z:[]]]"},
      {R"({"\u00e9":1,"Z":2,"a":3})", "map[Z:2 a:3 \xC3\xA9:1]"},  // byte order of keys
      {R"({"k":1,"k":2})", "map[k:2]"},
  };
  for (const auto& c : cases) EXPECT_EQ(generalText(parsed(c.json)), c.expected) << c.json;
}

TEST(Md5Sum, DigestsTheBytes) {
  // Standard MD5 test vectors, written as lowercase hex.
  EXPECT_EQ(Md5Sum(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Sum("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Md5Sum("The quick brown fox jumps over the lazy dog"), "9e107d9d372bb6826bd81d3542a419d6");
  // "中文" as its six UTF-8 bytes.
  EXPECT_EQ(Md5Sum("\xE4\xB8\xAD\xE6\x96\x87"), "a7bac2239fcdcb3a067903d8077c4a07");
}

TEST(RandomDigits, HasTheLengthAndOnlyDigits) {
  for (int length : {1, 5, 16, 22, 100}) {
    const std::string digits = RandomDigits(length);
    ASSERT_EQ(digits.size(), static_cast<std::size_t>(length));
    for (char c : digits) EXPECT_TRUE(c >= '0' && c <= '9') << digits;
  }
  // Zero and negative lengths give an empty string rather than an error.
  EXPECT_EQ(RandomDigits(0), "");
  EXPECT_EQ(RandomDigits(-3), "");
}

TEST(RandomDigits, CoversEveryDigitEvenly) {
  const std::string digits = RandomDigits(100000);
  int counts[10] = {};
  // c - '0' indexes 0 to 9, which relies on every character being a digit.
  for (char c : digits) ++counts[c - '0'];
  // Expected 10000 each; 600 is about six standard deviations.
  for (int count : counts) EXPECT_NEAR(count, 10000, 600);
}

TEST(RandomDigits, IsSafeFromManyThreads) {
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (auto& result : results) {
    threads.emplace_back([&result] {
      // Each thread appends to its own string, 200 draws of 22 digits, giving 4400 digits per
      // thread.
      for (int i = 0; i < 200; ++i) result += RandomDigits(22);
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> distinct(results.begin(), results.end());
  // Eight distinct strings show the threads did not repeat one another's random sequence.
  EXPECT_EQ(distinct.size(), results.size());
}

}  // namespace
}  // namespace veltra
