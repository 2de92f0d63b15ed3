/*
 * Checks the scrambled parameter message from BuildParamMsg by undoing the scramble with
 * DecryptParam and parsing the text as order-preserving JSON, so member order is tested along with
 * values. The helpers unscrambled, keysOf and allDigits serve four tests. One pins every member's
 * text and the clock-based members, and one covers empty arguments. One shows that two calls
 * differ, and one that markup is JSON-escaped before the escape form and Base64 are applied.
 */
#include "cloudapi/param_msg.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "cloud_settings.h"
#include "cloudcodec/scramble.h"

namespace veltra {
namespace {

using Ordered = nlohmann::ordered_json;

// Expected member names in the exact order they must appear; keysOf on an ordered_json parse
// yields insertion order, so comparing against this list catches any reordering, a missing member
// or an extra one.
const std::vector<std::string> memberOrder = {
    "channel",     "channelNo",      "clientId",   "deviceId",       "deviceName",
    "hasAudio",    "isPermanentStorage", "isSDCardPlayback", "isSupportWASM", "preConnect",
    "productKey",  "region",         "relayServer", "releaseVersion", "requestTime",
    "shareId",     "token"};

// Undoes the scramble and parses the JSON; an empty decrypt result is recorded as a failure but
// still handed to parse, which then throws on the empty text and fails the test.
Ordered unscrambled(const std::string& scrambled) {
  const std::string text = DecryptParam(scrambled);
  EXPECT_FALSE(text.empty());
  return Ordered::parse(text);
}

std::vector<std::string> keysOf(const Ordered& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// True only for a non-empty run of ASCII digits; the empty check is needed because
// find_first_not_of on an empty view also returns npos.
bool allDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

TEST(BuildParamMsg, HoldsTheSeventeenStringMembersInOrder) {
  // before and after bracket the call, so the requestTime that BuildParamMsg reads from the clock
  // must fall between them.
  const long long before = unixMillisNow();
  const Ordered message = unscrambled(BuildParamMsg("vtok", "dev-1", "3", "share9", "10.0.0.1:8443",
                                                    "\xE5\x89\x8D\xE9\x97\xA8"));
  const long long after = unixMillisNow();

  ASSERT_TRUE(message.is_object());
  EXPECT_EQ(keysOf(message), memberOrder);
  // Every member, including flags such as hasAudio and the numeric requestTime, is carried as a
  // JSON string, not as a bool or number.
  for (const auto& [key, value] : message.items()) EXPECT_TRUE(value.is_string()) << key;

  const std::pair<const char*, std::string> fixed[] = {
      {"channel", "720p"},
      {"channelNo", "3"},
      {"deviceId", "dev-1"},
      {"deviceName", "\xE5\x89\x8D\xE9\x97\xA8"},
      {"hasAudio", "true"},
      {"isPermanentStorage", "false"},
      {"isSDCardPlayback", "false"},
      {"isSupportWASM", "1"},
      {"preConnect", "false"},
      {"productKey", std::string(cloud_settings::productKey)},
      {"region", ""},
      {"relayServer", "10.0.0.1:8443"},
      {"releaseVersion", "H5PlayerServer_220719_B1072_4a25458_xml2json"},
      {"shareId", "share9"},
      {"token", "vtok"},
  };
  // Comparing a JSON value with std::string also checks the type, so a member holding the right
  // text as a non-string would fail here.
  for (const auto& [key, value] : fixed) EXPECT_EQ(message[key], value) << key;

  const std::string requestTime = message["requestTime"];
  ASSERT_TRUE(allDigits(requestTime));
  EXPECT_GE(std::stoll(requestTime), before);
  EXPECT_LE(std::stoll(requestTime), after);

  const std::string clientId = message["clientId"];
  // rfind with start position 0 can only match at index 0, so this is a prefix test; 13 is the
  // length of that prefix.
  ASSERT_EQ(clientId.rfind("WEBCLIENT_H5_", 0), 0u) << clientId;
  const std::string digitsAndTime = clientId.substr(13);
  ASSERT_TRUE(allDigits(digitsAndTime)) << clientId;
  // The rest of the id is 22 random digits followed by a millisecond clock reading; skipping the
  // 22 leaves the reading, which must be no earlier than requestTime and no later than after.
  const long long secondReading = std::stoll(digitsAndTime.substr(22));
  EXPECT_GE(secondReading, std::stoll(requestTime));
  EXPECT_LE(secondReading, after);
  // Ties the parts together: with a 13-digit reading such as 1734180000000 the id is 13 + 22 + 13
  // = 48 characters, so no stray digits can sit between the random part and the time.
  EXPECT_EQ(clientId.size(), 13 + 22 + std::to_string(secondReading).size());
}

TEST(BuildParamMsg, KeepsEmptyArgumentsAsEmptyStrings) {
  // Empty arguments still yield all seventeen members in the same order; region has no argument of
  // its own and is empty here as in the first test.
  const Ordered message = unscrambled(BuildParamMsg("", "", "", "", "", ""));
  EXPECT_EQ(keysOf(message), memberOrder);
  for (const char* key : {"channelNo", "deviceId", "deviceName", "relayServer", "shareId", "token", "region"}) {
    EXPECT_EQ(message[key], "") << key;
  }
}

TEST(BuildParamMsg, TwoCallsDiffer) {
  const std::string first = BuildParamMsg("t", "d", "1", "s", "r:1", "n");
  const std::string second = BuildParamMsg("t", "d", "1", "s", "r:1", "n");
  // The first 10 characters are the scramble prefix, drawn from a random number, so identical
  // arguments still differ there; clientId differs through its random digits.
  EXPECT_NE(first.substr(0, 10), second.substr(0, 10));
  EXPECT_NE(unscrambled(first)["clientId"], unscrambled(second)["clientId"]);
}

// The JSON escaping happens before the escape form: "<" becomes \u003c in the
// JSON text, which the escape form writes as "%5Cu003c".
TEST(BuildParamMsg, EscapesMarkupInTheJsonText) {
  const std::string scrambled = BuildParamMsg("t", "d", "1", "s", "r:1", "Gate <1> & \"back\"");
  const std::string json = DecryptParam(scrambled);
  EXPECT_NE(json.find(R"("deviceName":"Gate \u003c1\u003e \u0026 \"back\"")"), std::string::npos) << json;

  // Past the 10-character prefix the body is plain Base64 of the escaped text; EVP_DecodeBlock
  // writes at most three bytes per four characters, so a buffer the body's size is enough, and it
  // returns -1 on bad input.
  const std::string body = scrambled.substr(10);
  std::string escaped(body.size(), '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(escaped.data()),
                                     reinterpret_cast<const unsigned char*>(body.data()),
                                     static_cast<int>(body.size()));
  ASSERT_GT(length, 0);
  EXPECT_NE(escaped.find("%5Cu003c"), std::string::npos);
}

}  // namespace
}  // namespace veltra
