#include "relay/framing.h"

#include <gtest/gtest.h>

#include <string>

namespace veltra {
namespace {

std::optional<std::string> screened(const std::string& message) {
  const std::optional<ByteSpan> payload = screenRelayMessage(asBytes(message));
  if (!payload) return std::nullopt;
  return std::string(asText(*payload));
}

// {"sync":1} in the escape form.
const std::string syncHeader = "%7B%22sync%22%3A1%7D";

TEST(RelayFraming, ScreeningDecidesWhatReachesTheReassembler) {
  struct Case {
    const char* name;
    std::string message;
    std::optional<std::string> payload;
  };
  const std::string nested = "%7B%22sync%22%3A%7B%22a%22%3A1%7D%7D";
  const std::string deep = std::string(300000, '[') + std::string(300000, ']');
  const Case cases[] = {
      {"empty", "", std::nullopt},
      {"one byte", "%", std::nullopt},
      {"sync header and payload", syncHeader + std::string("\x00\x00\x01\x26\x01", 5), std::string("\x00\x00\x01\x26\x01", 5)},
      {"FLV tag, 5 bytes", "\x09" "FLV\x01", std::nullopt},
      {"FLV bytes in a longer video message", "xFLV" + syncHeader + "pay", std::nullopt},
      {"4 bytes with FLV pass rule 2 but hold no header", "xFLV", std::nullopt},
      {"lead-in skipped whatever it holds", std::string("\x00\xff%7\x01", 5) + syncHeader + "pay", "pay"},
      {"sync null", "%7B%22sync%22%3Anull%7Dpay", "pay"},
      {"sync false", "%7B%22sync%22%3Afalse%7Dpay", "pay"},
      {"type videoSPS", "%7B%22type%22%3A%22videoSPS%22%7Dpay", "pay"},
      {"type in other case", "%7B%22type%22%3A%22VideoSPS%22%7Dpay", std::nullopt},
      {"type not a string", "%7B%22type%22%3A1%7Dpay", std::nullopt},
      {"type number but sync present", "%7B%22type%22%3A5%2C%22sync%22%3A0%7Dpay", "pay"},
      {"empty object", "%7B%7Dpay", std::nullopt},
      {"video header, empty payload", syncHeader, std::nullopt},
      {"nested object cut at the inner brace", nested + "pay", std::nullopt},
      {"lower-case escape not recognised", "%7b%22sync%22%3A1%7dpay", std::nullopt},
      {"payload starts after the first closing brace", syncHeader + "a%7Db%7D", "a%7Db%7D"},
      {"malformed JSON", "%7B%22sync%22%3A%7Dpay", std::nullopt},
      {"header nested 300,000 levels deep", "%7B%22sync%22%3A" + deep + "%7Dpay", std::nullopt},
      {"closing brace only before the opening one", "%7D%7B%22sync%22%3A1pay", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(screened(c.message), c.payload) << c.name;
  }
}

TEST(RelayFraming, HeaderMustBeginWithinTheFirst300Bytes) {
  for (std::size_t leadIn : {0, 1, 296, 297, 298, 299, 300, 1000}) {
    const std::string message = std::string(leadIn, 'x') + syncHeader + "pay";
    EXPECT_EQ(screened(message).has_value(), leadIn <= 297) << leadIn;
  }
}

TEST(RelayFraming, HeaderMayEndFarBeyondTheWindow) {
  const std::string header = "%7B%22sync%22%3A%22" + std::string(5000, 'a') + "%22%7D";
  const std::string message = "lead" + header + "pay";  // the payload points into it
  const auto parsed = parseForwardMessage(asBytes(message));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->msg["sync"].get<std::string>(), std::string(5000, 'a'));
  EXPECT_EQ(asText(parsed->payload), "pay");
}

TEST(RelayFraming, PayloadIsAViewIntoTheMessage) {
  const std::string message = syncHeader + "payload";
  const auto parsed = parseForwardMessage(asBytes(message));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(reinterpret_cast<const char*>(parsed->payload.data()), message.data() + syncHeader.size());
  EXPECT_TRUE(parsed->msg.is_object());
}

}  // namespace
}  // namespace veltra
