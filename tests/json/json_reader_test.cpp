#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "json/json.h"

namespace veltra::json {
namespace {

TEST(JsonParse, ReadsByTheProgramsRules) {
  const struct {
    const char* text;
    Json expected;
  } cases[] = {
      {R"({"a":1,"a":2})", Json{{"a", 2.0}}},                          // the later duplicate wins
      {R"([8443, 1.5, -3])", Json::array({8443.0, 1.5, -3.0})},        // numbers are doubles
      {R"(" \ud83d\ude00 ")", Json(" \xF0\x9F\x98\x80 ")},              // a surrogate pair
      {R"("a\ud800b")", Json("a\xEF\xBF\xBD" "b")},                    // lone high surrogate
      {R"("a\udc00\ud800")", Json("a\xEF\xBF\xBD\xEF\xBF\xBD")},        // lone low, then high at the end
      {R"("\\ud800")", Json("\\ud800")},                                // an escaped backslash, not an escape
      {"\"a\xFF" "b\"", Json("a\xEF\xBF\xBD" "b")},                     // invalid UTF-8
      {" null ", Json()},
  };
  for (const auto& c : cases) {
    const Result<Json> parsed = parse(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, c.expected) << c.text;
    if (parsed->is_array()) {
      for (const auto& element : *parsed) EXPECT_TRUE(element.is_number_float()) << c.text;
    }
  }
}

TEST(JsonParse, NegativeZeroKeepsItsSign) {
  for (const char* text : {"-0", "[-0]", R"({"z":-0})", "-0.0", "-0e0"}) {
    const Result<Json> parsed = parse(text);
    ASSERT_TRUE(parsed.ok()) << text;
    const Json& value = parsed->is_array() ? (*parsed)[0] : parsed->is_object() ? (*parsed)["z"] : *parsed;
    ASSERT_TRUE(value.is_number_float()) << text;
    EXPECT_TRUE(std::signbit(value.get<double>())) << text;
  }
  EXPECT_EQ(*parse(R"("-0")"), Json("-0"));  // inside a string nothing changes
  EXPECT_FALSE(parse("-01").ok());
}

TEST(JsonParse, RejectsWhatIsNotExactlyOneValue) {
  for (const char* text : {"", " ", "{} {}", "[1,]", "\xEF\xBB\xBF{}", "{\"a\":1", "nul", "1e400"}) {
    EXPECT_FALSE(parse(text).ok()) << text;
  }
}

std::string nestedArrays(std::size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(JsonParse, BoundsTheNestingDepth) {
  const std::string atLimit = nestedArrays(maxNestingDepth);
  const std::string objectsAtLimit = [] {
    std::string text;
    for (std::size_t i = 1; i < maxNestingDepth; ++i) text += R"({"a":)";
    text += "{}";
    for (std::size_t i = 1; i < maxNestingDepth; ++i) text += "}";
    return text;
  }();
  // Brackets inside strings, escaped quotes included, are not nesting.
  const std::string bracketsInStrings =
      nestedArrays(maxNestingDepth - 1, R"(["[[[\"{{{", "\\", "]]]\"[[["])");
  for (const std::string& text : {atLimit, objectsAtLimit, bracketsInStrings}) {
    const Result<Json> parsed = parse(text);
    EXPECT_TRUE(parsed.ok()) << text.substr(maxNestingDepth - 8, 60);
  }

  // One level more, and a header or reply nested 300,000 levels deep, which
  // used to overflow the stack, fail with the same error.
  const std::string tooDeep[] = {
      nestedArrays(maxNestingDepth + 1),
      R"({"a":)" + nestedArrays(maxNestingDepth) + "}",
      nestedArrays(300000),
      std::string(300000, '{'),  // not even closed
      R"(["\"", )" + nestedArrays(maxNestingDepth) + "]",  // after a string holding an escaped quote
  };
  for (const std::string& text : tooDeep) {
    const Result<Json> parsed = parse(text);
    ASSERT_FALSE(parsed.ok()) << text.substr(0, 40);
    EXPECT_EQ(parsed.error().message(), "json: nesting too deep") << text.substr(0, 40);
  }
}

}  // namespace
}  // namespace veltra::json
