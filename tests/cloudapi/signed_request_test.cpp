// Signed video-cloud requests: the signature, the request on the wire and
// the reply rules, against a local HTTPS server.
#include "cloudapi/signed_request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "base/clock.h"
#include "cloud_settings.h"
#include "cloudapi/client_identity.h"
#include "cloudcodec/scramble.h"
#include "cloudcodec/value.h"
#include "https/test_server.h"

namespace veltra::cloudapi {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::RecordedRequest;
using testsupport::ScriptedReply;
using testsupport::TestHttpsServer;

// Secret from the shared settings; each expected signature below is Md5Sum of it followed by the
// canonical text.
const std::string secret(cloud_settings::signingSecret);

TEST(VdSign, SignsTheSecretAndMembersInByteOrder) {
  struct Case {
    json::Json payload;
    std::string canonical;  // after the secret
  };
  // Canonical text is name=value pairs joined with no separator and names sorted by byte; an
  // integer timestamp is written in full, not in exponent form.
  const Case cases[] = {
      {{{"token", "t"}, {"productKey", "0123abcd-4ef"}, {"settingCodes", "[501,500,2067,1086,2045]"},
        {"_timestamp", std::int64_t{1734180000000}}},
       "_timestamp=1734180000000productKey=0123abcd-4efsettingCodes=[501,500,2067,1086,2045]token=t"},
      // Upper-case names sort before '_'; the old signature and null members
      // stay out; an empty string still gives "name=".
      {{{"signature", "0123456789abcdef0123456789abcdef"}, {"empty", ""}, {"gone", nullptr}, {"Upper", "U"},
        {"_timestamp", std::int64_t{5}}, {"quote", "a\"b<c>"}},
       "Upper=U_timestamp=5empty=quote=a\"b<c>"},
      {json::Json::object(), ""},
  };
  // For the empty object the signature is the MD5 of the secret alone.
  for (const auto& c : cases) EXPECT_EQ(vdSign(c.payload), Md5Sum(secret + c.canonical)) << c.canonical;
}

TEST(VdPost, SendsTheSignedScrambledPayloadAndReplacesOldMembers) {
  // Every reply is the scrambled form of a small JSON object, so vdPost's decrypt and parse path
  // succeeds.
  TestHttpsServer server(
      [](const RecordedRequest&) { return ScriptedReply::text("200 OK", EncryptParam("{\"data\":{\"ok\":true}}")); });
  // vdPost changes the payload in place, replacing the stale signature and string _timestamp; the
  // test reads both back afterwards.
  json::Json payload = {{"name", "a<b&c 中"}, {"gone", nullptr}, {"signature", "old"}, {"_timestamp", "stale"}};
  const long long before = unixMillisNow();
  auto reply = vdPost("/h5player/api/open/test", payload, ServiceOrigins::allAt(server.origin()));
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ((*reply)["data"]["ok"], true);

  // _timestamp becomes an integer millisecond reading taken during the call.
  ASSERT_TRUE(payload["_timestamp"].is_number_integer());
  const auto timestamp = payload["_timestamp"].get<std::int64_t>();
  EXPECT_GE(timestamp, before);
  EXPECT_LE(timestamp, unixMillisNow());
  // The signature covers only _timestamp and name: the null member and the old signature stay out.
  EXPECT_EQ(payload["signature"], Md5Sum(secret + "_timestamp=" + std::to_string(timestamp) + "name=a<b&c 中"));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& sent = requests[0];
  const std::string host = "Host: localhost:" + std::to_string(server.port()) + "\r\n";
  // Everything before the body must match byte for byte, so header order, the Host port, the form
  // content type and Accept-Encoding are all fixed; Content-Length is checked against the body
  // actually received.
  EXPECT_EQ(sent.raw.substr(0, sent.raw.size() - sent.body.size()),
            "POST /h5player/api/open/test HTTP/1.1\r\n" + host + "User-Agent: " + std::string(appUserAgent) +
                "\r\nContent-Length: " + std::to_string(sent.body.size()) +
                "\r\nContent-Type: application/x-www-form-urlencoded\r\nAccept-Encoding: gzip\r\n\r\n");
  ASSERT_THAT(sent.body, StartsWith("_paramStr_="));
  // 11 is the length of the form field name and its equals sign; what follows is the scrambled
  // text, whose + and / arrive unencoded.
  const std::string scrambled = sent.body.substr(11);
  EXPECT_TRUE(std::regex_match(scrambled, std::regex("[A-Za-z0-9+/=]+"))) << "sent as is, not percent-encoded";
  const std::string text = DecryptParam(scrambled);
  EXPECT_EQ(text, "{\"_timestamp\":" + std::to_string(timestamp) +
                      ",\"gone\":null,\"name\":\"a\\u003cb\\u0026c 中\",\"signature\":\"" +
                      payload["signature"].get<std::string>() + "\"}");
}

TEST(VdPost, AppliesTheReplyRulesOnceEach) {
  struct Case {
    std::string path, status, body;
    std::optional<json::Json> value;
    std::string errorStart, errorEnd;
  };
  // A scrambled JSON array decrypts and parses but is not an object, so it triggers the
  // invalid-response rule.
  const std::string scrambledArray = EncryptParam("[1]");
  // A non-2xx status reports the trimmed body; bodies that decrypt to nothing, whether missing,
  // shorter than the prefix or unscrambled JSON, give the empty-response error; null with spaces
  // around it is accepted.
  const Case cases[] = {
      {"/missing", "404 Not Found", " not found \n", std::nullopt, "http 404 Not Found: not found", ""},
      {"/error", "500 Internal Server Error", scrambledArray, std::nullopt,
       "http 500 Internal Server Error: " + scrambledArray, ""},
      {"/empty", "200 OK", "", std::nullopt, "empty decrypted response", ""},
      {"/short", "200 OK", "MTIzNDU2", std::nullopt, "empty decrypted response", ""},
      {"/plain", "200 OK", "{\"data\":{}}", std::nullopt, "empty decrypted response", ""},
      {"/array", "200 OK", scrambledArray, std::nullopt, "invalid JSON response: ", ", body=[1]"},
      {"/null", "200 OK", EncryptParam(" null "), json::Json(nullptr), "", ""},
      {"/object", "200 OK", EncryptParam("{\"data\":{\"token\":\"v\"}}"),
       json::Json::parse("{\"data\":{\"token\":\"v\"}}"), "", ""},
  };
  // One server answers all paths; an unexpected path gets 400, which would surface as a mismatched
  // error.
  TestHttpsServer server([&](const RecordedRequest& request) {
    for (const auto& c : cases) {
      if (request.path() == c.path) return ScriptedReply::text(c.status, c.body);
    }
    return ScriptedReply::text("400 Bad Request", "");
  });
  for (const auto& c : cases) {
    json::Json payload = {{"token", "t"}};
    auto reply = vdPost(c.path, payload, ServiceOrigins::allAt(server.origin()));
    if (c.value) {
      ASSERT_TRUE(reply.ok()) << c.path << ": " << reply.error().message();
      EXPECT_EQ(*reply, *c.value) << c.path;
    } else {
      ASSERT_FALSE(reply.ok()) << c.path;
      EXPECT_THAT(reply.error().message(), StartsWith(c.errorStart)) << c.path;
      EXPECT_THAT(reply.error().message(), EndsWith(c.errorEnd)) << c.path;
    }
  }
  // Exactly one request per case shows vdPost never retries on any of these replies.
  EXPECT_EQ(server.requests().size(), std::size(cases));
}

TEST(VdPost, TransportFailureIsReturnedUnchangedWithoutRetry) {
  // A port with nothing listening, so the connect fails at once.
  const std::string origin = "https://127.0.0.1:" + std::to_string(testsupport::unusedPort());
  json::Json payload = {{"token", "t"}};
  const auto start = std::chrono::steady_clock::now();
  auto reply = vdPost("/h5player/api/open/esd/deviceList", payload, ServiceOrigins::allAt(origin));
  ASSERT_FALSE(reply.ok());
  // The transport error names the method and the quoted full URL before the failing connect step.
  EXPECT_THAT(reply.error().message(), StartsWith("POST \"" + origin + "/h5player/api/open/esd/deviceList\": connect"));
  // Returning within 1.5 seconds shows there is no retry or backoff after the failed connect.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

}  // namespace
}  // namespace veltra::cloudapi
