// The JSON writing rules that config files and cloud messages rely on.
#include "json/json.h"

#include <gtest/gtest.h>

namespace veltra {
namespace {

using namespace std::string_literals;

TEST(JsonQuoted, EscapesByTheWritingRules) {
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"", R"("")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x01\x1f\0"s, R"("\u0001\u001f\u0000")"},
      {"<a & b>", R"("\u003ca \u0026 b\u003e")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xFF" "a\xE4\xB8", R"("\ufffda\ufffd\ufffd")"},   // each invalid byte
      {"\xE4\xB8\xAD\xC3\xA9\xF0\x9F\x98\x80", "\"\xE4\xB8\xAD\xC3\xA9\xF0\x9F\x98\x80\""},
      {"\x7F/'", "\"\x7F/'\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json::quoted(c.input), c.expected) << c.input;
}

// Keys sort by bytes at every level: "Beta" comes before "alpha" because uppercase letters sort
// lower, and the two-byte é sorts last. Full 64-bit integers are written unchanged.
TEST(JsonWriteCompact, SortsMembersAtEveryLevelWithoutSpace) {
  json::Json value = json::Json::object();
  value["zeta"] = std::int64_t{1734180000000};
  value["alpha"] = json::Json::array({"<x>", true, nullptr});
  value["\xC3\xA9"] = 1;
  value["Beta"] = json::Json::object({{"b", "2"}, {"a", std::uint64_t{18446744073709551615u}}});
  const std::string expected = R"({"Beta":{"a":18446744073709551615,"b":"2"},)"
                               R"("alpha":["\u003cx\u003e",true,null],"zeta":1734180000000,")"
                               "\xC3\xA9"
                               R"(":1})";
  EXPECT_EQ(json::writeCompact(value), expected);
}

}  // namespace
}  // namespace veltra
