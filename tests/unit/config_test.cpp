/*
 * Checks the config and video-list code from parsing text up to writing the file. defaultConfig
 * must be exactly the default text built from the cloud_settings constants, and parseConfigText
 * must match keys exactly or ignoring case, with the later member for a field winning; wrong types
 * and bad syntax must fail with fixed messages. parseVideoListText never fails: it keeps entries
 * and empties members of the wrong type. videoListText is held to an exact layout and to reading
 * back unchanged, and writeVideoFile is checked through a fixture that fixes the umask and uses a
 * per-process temporary directory.
 */
#include "unit/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cloud_settings.h"

namespace veltra {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

Video fullVideo(std::string suffix) {
  return Video{"cam" + suffix, "ws" + suffix + ".example:8443", "dev" + suffix, "1",
               "share" + suffix, "tok" + suffix, "10.0.0." + suffix + ":9000"};
}

TEST(DefaultConfig, IsTheDocumentedText) {
  const std::string text = defaultConfig();
  // The length is pinned together with the 11-character mobile and the 608-character token checked
  // below, so a change to either cloud_settings constant shows up in more than one assertion.
  EXPECT_EQ(text.size(), 673u);
  EXPECT_EQ(text, "{\n  \"host\": \":25678\",\n  \"mobile\": \""s + std::string(cloud_settings::defaultConfigMobile) +
                      "\",\n  \"token\": \"" + std::string(cloud_settings::defaultConfigToken) + "\"\n}\n");
  // The default text must also parse back to the same three values, so the written default and the
  // parser agree.
  const auto config = parseConfigText(text);
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->Host, ":25678");
  EXPECT_EQ(config->Mobile.size(), 11u);
  EXPECT_EQ(config->Token.size(), 608u);
}

TEST(ParseConfigText, MatchesKeysExactlyOrIgnoringCase) {
  struct Expected {
    std::string Host, Mobile, Token;
  };
  // Each case gives the three fields the parse must yield. A key that matches no field in any
  // letter case, such as "hOkEn", is ignored, and a null member leaves its field empty. The four
  // duplicate cases show the last member naming a field wins whatever its case, and the KELVIN
  // SIGN case shows case folding reaches beyond ASCII.
  const struct {
    std::string text;
    Expected expected;
  } cases[] = {
      {R"({"host":":1","mobile":"m","token":"t"})", {":1", "m", "t"}},
      {R"({"HOST":":1","MOBILE":"m","TOKEN":"t"})", {":1", "m", "t"}},
      {R"({"Host":":1","Mobile":"m","hOkEn":"x","tOKEn":"t"})", {":1", "m", "t"}},
      {R"({"host":":1","HOST":":2"})", {":2", "", ""}},       // the later member for a field wins,
      {R"({"HOST":":2","host":":1"})", {":1", "", ""}},       // whatever its letter case
      {R"({"host":":1","host":":2"})", {":2", "", ""}},       // later duplicate wins
      {R"({"HOST":":1","Host":":2"})", {":2", "", ""}},
      {R"({"to\u212Aen":"kelvin"})", {"", "", "kelvin"}},     // KELVIN SIGN folds to k
      {R"({"host":null,"mobile":"m"})", {"", "m", ""}},
      {"null", {}},
      {" \n\t{} \r\n", {}},
      {R"({"other":[1,{"x":2}],"host":"h"})", {"h", "", ""}},
      {R"({"token":"\u4e2d\n\"","mobile":"\ud83d\ude00"})", {"", "\xF0\x9F\x98\x80", "\xE4\xB8\xAD\n\""}},
      {"{\"token\":\"a\xFF" "b\"}", {"", "", "a\xEF\xBF\xBD" "b"}},  // invalid UTF-8 becomes U+FFFD
  };
  // The streamed message is built only when the assertion fails, so error() is read only from a
  // failed result.
  for (const auto& c : cases) {
    const auto config = parseConfigText(c.text);
    ASSERT_TRUE(config.ok()) << c.text << ": " << config.error().message();
    EXPECT_EQ(config->Host, c.expected.Host) << c.text;
    EXPECT_EQ(config->Mobile, c.expected.Mobile) << c.text;
    EXPECT_EQ(config->Token, c.expected.Token) << c.text;
  }
}

// The optional members follow the same key rules as host, mobile and token; a missing or null
// member leaves "" or false, and with two spellings of instantStart the later one wins.
TEST(ParseConfigText, ReadsTheOptionalMembersByTheSameRules) {
  const struct {
    std::string text;
    std::string user, password;
    bool instantStart;
  } cases[] = {
      {R"({"host":":1"})", "", "", false},
      {R"({"rtspUser":"u","rtspPassword":"p","instantStart":true})", "u", "p", true},
      {R"({"RTSPUSER":"u","rtsppassword":"p","InstantStart":false})", "u", "p", false},
      {R"({"instantStart":true,"INSTANTSTART":false})", "", "", false},
      {R"({"instantStart":null,"rtspUser":null})", "", "", false},
  };
  for (const auto& c : cases) {
    const auto config = parseConfigText(c.text);
    ASSERT_TRUE(config.ok()) << c.text << ": " << config.error().message();
    EXPECT_EQ(config->RtspUser, c.user) << c.text;
    EXPECT_EQ(config->RtspPassword, c.password) << c.text;
    EXPECT_EQ(config->InstantStart, c.instantStart) << c.text;
  }
  // Type errors name the member in its canonical spelling. An empty rtspUser counts as unset, so
  // pairing it with a password fails just like a missing user.
  for (const auto& [text, error] : std::vector<std::pair<std::string, std::string>>{
           {R"({"instantStart":"yes"})", "json: cannot unmarshal string into Config.instantStart of type bool"},
           {R"({"instantStart":1})", "json: cannot unmarshal number into Config.instantStart of type bool"},
           {R"({"rtspPassword":1234})", "json: cannot unmarshal number into Config.rtspPassword of type string"},
           // Half the credentials would leave the port open.
           {R"({"rtspUser":"u"})", "rtspUser and rtspPassword must be set together"},
           {R"({"rtspUser":"","rtspPassword":"p"})", "rtspUser and rtspPassword must be set together"},
       }) {
    const auto config = parseConfigText(text);
    ASSERT_FALSE(config.ok()) << text;
    EXPECT_EQ(config.error().message(), error);
  }
}

// The message names the field by its canonical name even when the key is written "HOST" or
// "Mobile". With several wrongly typed members, the first in text order is reported: "HOST":true
// comes before "token":5. The 300000-deep nesting case must yield the nesting message.
TEST(ParseConfigText, RejectsTypeFaultsAndSyntaxErrors) {
  const struct {
    std::string text;
    std::string error;  // expected message, or a part of it for syntax errors
  } cases[] = {
      {R"({"host":25678})", "json: cannot unmarshal number into Config.host of type string"},
      {R"({"mobile":"m","HOST":true,"token":5})", "json: cannot unmarshal bool into Config.host of type string"},
      {R"({"token":{"a":[1]}})", "json: cannot unmarshal object into Config.token of type string"},
      {R"({"Mobile":[]})", "json: cannot unmarshal array into Config.mobile of type string"},
      {R"([{"host":":1"}])", "json: cannot unmarshal array into value of type Config"},
      {R"("text")", "json: cannot unmarshal string into value of type Config"},
      {"7", "json: cannot unmarshal number into value of type Config"},
      {"", "syntax error"},
      {R"({"host":":1",})", "syntax error"},
      {R"({"host":":1"} {})", "syntax error"},
      {"\xEF\xBB\xBF{}", "byte-order mark"},
      {R"({"host":)" + std::string(300000, '[') + std::string(300000, ']') + "}",
       "json: nesting too deep"},
  };
  // Only a substring is required, since syntax error messages carry more detail than the expected
  // text.
  for (const auto& c : cases) {
    const auto config = parseConfigText(c.text);
    ASSERT_FALSE(config.ok()) << c.text;
    EXPECT_NE(config.error().message().find(c.error), std::string::npos)
        << c.text << " gave: " << config.error().message();
  }
}

// A top level that is not an array, a syntax error, a byte-order mark or too deep a nesting all
// give an empty list. Inside the array, a member of the wrong type (channelNo as the number 2)
// becomes empty while the rest of the entry stays, and an element that is not an object becomes a
// default Video.
TEST(ParseVideoListText, KeepsEntriesAndLeavesFaultyMembersEmpty) {
  const std::string full = R"({"name":"cam1","wsHost":"ws1.example:8443","deviceId":"dev1","channelNo":"1",
      "shareId":"share1","token":"tok1","relayServer":"10.0.0.1:9000"})";
  const std::string capitals = R"({"NAME":"cam1","WSHOST":"ws1.example:8443","DeviceID":"dev1","CHANNELNO":"1",
      "ShareId":"share1","Token":"tok1","RELAYSERVER":"10.0.0.1:9000"})";
  // This is the expected result for the entry whose channelNo is the number 2.
  Video noChannel = fullVideo("2");
  noChannel.ChannelNo.clear();
  // Only deviceId survives when name is a nested array and token is null.
  Video halfFilled;
  halfFilled.DeviceId = "d";
  const struct {
    std::string text;
    std::vector<Video> expected;
  } cases[] = {
      {"[" + full + "]", {fullVideo("1")}},
      {"[" + capitals + "," + full + "]", {fullVideo("1"), fullVideo("1")}},
      {R"([{"name":"cam2","wsHost":"ws2.example:8443","deviceId":"dev2","channelNo":2,
           "shareId":"share2","token":"tok2","relayServer":"10.0.0.2:9000"}])", {noChannel}},
      {R"([{"name":[[[[{"deep":1}]]]],"deviceId":"d","token":null}])", {halfFilled}},
      {R"([1, null, "x", [], {}])", {Video{}, Video{}, Video{}, Video{}, Video{}}},
      {"[]", {}},
      {"null", {}},
      {R"({"name":"cam"})", {}},
      {"[" + full, {}},                         // syntax error: nothing at all
      {"[" + full + "]x", {}},
      {"\xEF\xBB\xBF[" + full + "]", {}},
      {"[" + std::string(300000, '{') + "]", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseVideoListText(c.text), c.expected) << c.text;
}

TEST(VideoListText, WritesTheTwoBlankLayout) {
  Video second;
  second.Name = "Gate <1> & \"back\"\\ \xE5\x89\x8D\xE9\x97\xA8";
  second.DeviceId = "\n\r\t\b\f\x01\xE2\x80\xA8\xFF";
  const std::string expected =
      "[\n"
      "  {\n"
      "    \"name\": \"cam1\",\n"
      "    \"wsHost\": \"ws1.example:8443\",\n"
      "    \"deviceId\": \"dev1\",\n"
      "    \"channelNo\": \"1\",\n"
      "    \"shareId\": \"share1\",\n"
      "    \"token\": \"tok1\",\n"
      "    \"relayServer\": \"10.0.0.1:9000\"\n"
      "  },\n"
      "  {\n"
      "    \"name\": \"Gate \\u003c1\\u003e \\u0026 \\\"back\\\"\\\\ \xE5\x89\x8D\xE9\x97\xA8\",\n"
      "    \"wsHost\": \"\",\n"
      "    \"deviceId\": \"\\n\\r\\t\\b\\f\\u0001\\u2028\\ufffd\",\n"
      "    \"channelNo\": \"\",\n"
      "    \"shareId\": \"\",\n"
      "    \"token\": \"\",\n"
      "    \"relayServer\": \"\"\n"
      "  }\n"
      "]";
  EXPECT_EQ(videoListText({fullVideo("1"), second}), expected);
  EXPECT_EQ(videoListText({}), "[]");
}

TEST(VideoListText, ReadsBackToTheSameList) {
  Video odd;
  odd.Name = "Gate <1> & \"back\"\\ \xE5\x89\x8D\xE9\x97\xA8 \xF0\x9F\x98\x80";
  odd.Token = "\n\r\t\b\f\x01\x1F\xE2\x80\xA8\xE2\x80\xA9";
  const std::vector<Video> videos = {fullVideo("1"), odd, Video{}, fullVideo("3")};
  EXPECT_EQ(parseVideoListText(videoListText(videos)), videos);
}

// Each process gets its own directory, named by pid. The umask is set to 022, so a plain create
// would give 0644; a 0600 result therefore has to come from writeVideoFile. TearDown restores the
// old mask.
class VideoFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("veltra-video-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    path_ = (dir_ / "video.json").string();
    oldMask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldMask_);
    fs::remove_all(dir_);
  }
  static std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
  // file-type bits.
  static unsigned mode(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
  }

  fs::path dir_;
  std::string path_;
  mode_t oldMask_ = 0;
};

TEST_F(VideoFile, CreatesTheFileForTheOwnerOnly) {
  ASSERT_TRUE(writeVideoFile(path_.c_str(), {fullVideo("1")}).ok());
  EXPECT_EQ(contents(path_), videoListText({fullVideo("1")}));
  EXPECT_EQ(mode(path_), 0600u);
}

// The existing 5000-byte, 0644 file must end up holding only the new, shorter list, with its mode
// narrowed to 0600.
TEST_F(VideoFile, NarrowsAndEmptiesAnExistingFile) {
  {
    std::ofstream old(path_);
    old << std::string(5000, 'x');
  }
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  ASSERT_TRUE(writeVideoFile(path_.c_str(), {fullVideo("2")}).ok());
  EXPECT_EQ(contents(path_), videoListText({fullVideo("2")}));
  EXPECT_EQ(mode(path_), 0600u);
}

// A directory sits at the target path, so it cannot be written as a file, and the error must name
// the path.
TEST_F(VideoFile, ReportsAPathThatCannotBeWritten) {
  const std::string blocked = (dir_ / "sub").string();
  fs::create_directories(blocked);
  const Status status = writeVideoFile(blocked.c_str(), {fullVideo("1")});
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().message().find("sub"), std::string::npos);
}

}  // namespace
}  // namespace veltra
