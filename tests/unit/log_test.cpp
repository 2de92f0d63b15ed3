/*
 * Checks formatLogLine, which puts the given stamp, ": " and a trailing newline around a message
 * chosen from the values. A single text or byte view is printed as it stands, even if it contains
 * %. A leading text followed by more values acts as a format with %s, %d, %v and %%. No values, or
 * a first value that is not text, gives a bracketed list separated by spaces. localTimeStamp is
 * checked only for its shape.
 */
#include "unit/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace veltra {
namespace {

// A fixed stamp lets whole lines be compared; it has the same shape that localTimeStamp is checked
// for below.
constexpr std::string_view stamp = "2025-03-07 09:05:01";

TEST(FormatLogLine, ChoosesTheLineByItsValues) {
  const struct {
    const char* what;
    std::vector<LogValue> values;
    std::string message;
  } cases[] = {
      {"single text", {"no videos configured"}, "no videos configured"},
      {"single text is not a format", {"100% done %s"}, "100% done %s"},
      {"format and value", {"RTSP server listening on %s", ":554"}, "RTSP server listening on :554"},
      {"single byte sequence", {ByteView{"abc"}}, "abc"},
      {"byte sequence as format", {ByteView{"cam %s"}, "x"}, "cam x"},
      {"no values", {}, "[]"},
      {"first value not text", {7, "x"}, "[7 x]"},
      {"empty text", {""}, ""},
      {"error and name", {"%s websocket forward failed: %v", "Gate", Error("EOF")}, "Gate websocket forward failed: EOF"},
      {"integer placeholder", {"%d frames", 42}, "42 frames"},
      {"percent escape", {"%d%% of %v", 5, true}, "5% of true"},
      {"single integer", {-3}, "-3"},
      {"single error", {Error("boom")}, "boom"},
      {"byte sequence inside a list", {7, ByteView{"ab"}}, "[7 ab]"},
  };
  // Each expected line is the stamp, ": ", the message and a newline.
  for (const auto& c : cases) {
    EXPECT_EQ(formatLogLine(stamp, c.values), std::string(stamp) + ": " + c.message + "\n") << c.what;
  }
}

// Only the shape is checked, since the time differs on every run.
TEST(LocalTimeStamp, IsNineteenCharactersOfDateAndTime) {
  const std::string now = localTimeStamp();
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})"))) << now;
}

}  // namespace
}  // namespace veltra
