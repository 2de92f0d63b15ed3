// Sign-in steps on their own: how the login reply's code is read, and what
// of the chain's values passes through unchanged.
#include "cloudapi/sign_in.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloudsim/cloud_services.h"
#include "https/test_server.h"

namespace veltra::cloudapi {
namespace {

using ::testing::IsEmpty;
using testsupport::RecordedRequest;
using testsupport::ScriptedReply;
using testsupport::TestHttpsServer;

// The code counts as success only when its text form is exactly 0, so numeric 0 and the string "0"
// pass while "00", 0.5, "1", a missing code and a null reply fail; the message takes dsc, or msg
// when dsc is empty, and an absent code prints as empty text.
TEST(RefreshToken, ReadsTheCodeAsTextAndFallsBackFromDscToMsg) {
  struct Case {
    std::string reply;
    // Holds the expected private token when ok is true, otherwise the expected error message.
    std::string privateTokenOrError;
    bool ok;
  };
  const Case cases[] = {
      {R"({"code":0,"private_token":"p1","desmobile":"m"})", "p1", true},
      {R"({"code":"0","desmobile":"m"})", "", true},  // no private token still succeeds
      {R"({"code":"00","dsc":"bad"})", "onLine.htm 返回错误: code=00 dsc=bad", false},
      {R"({"code":0.5,"dsc":"","msg":"from msg"})", "onLine.htm 返回错误: code=0.5 dsc=from msg", false},
      {R"({"code":"1"})", "onLine.htm 返回错误: code=1 dsc=", false},
      {R"({"msg":"no code"})", "onLine.htm 返回错误: code= dsc=no code", false},
      {"null", "onLine.htm 返回错误: code= dsc=", false},
  };
  for (const auto& c : cases) {
    // A fresh server per case, so each refreshToken call sees only that case's reply.
    TestHttpsServer server([&](const RecordedRequest&) { return ScriptedReply::json(c.reply); });
    ::testing::internal::CaptureStdout();
    // allAt points every service origin at this one test server.
    auto login = refreshToken("online", ServiceOrigins::allAt(server.origin()));
    const std::string output = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(login.ok(), c.ok) << c.reply;
    if (c.ok) {
      EXPECT_EQ(login->privateToken, c.privateTokenOrError);
      // A successful step prints one line ending with the reply's desmobile value, here m.
      EXPECT_TRUE(output.ends_with(": 登录成功: m\n")) << output;
    } else {
      EXPECT_EQ(login.error().message(), c.privateTokenOrError);
      EXPECT_EQ(output, "") << "a failed step prints nothing itself";
    }
  }
}

// Values go into the ticket address escaped, and into the external login's
// `extra` exactly as they are; the services check both.
TEST(SignInChain, PassesAwkwardValuesAlong) {
  struct Case {
    std::string label;
    // A plain function pointer is enough because none of the lambdas capture anything.
    void (*tweak)(cloudsim::CloudAccount&);
  };
  const Case cases[] = {
      {"empty private token", [](cloudsim::CloudAccount& a) { a.privateToken = ""; }},
      {"private token needing escapes", [](cloudsim::CloudAccount& a) { a.privateToken = "a b+c/d=e&f%中"; }},
      {"access token with quotes", [](cloudsim::CloudAccount& a) { a.accessToken = "tok\"en\\with<json>&chars"; }},
  };
  for (const auto& c : cases) {
    cloudsim::CloudAccount account;
    // The tweak runs before CloudServices is built from the account, so the simulated services
    // expect the altered values.
    c.tweak(account);
    cloudsim::CloudServices services(account);
    TestHttpsServer server([&](const RecordedRequest& request) {
      // Each recorded request is handed to the simulated services, and their status and body go
      // back verbatim.
      const auto reply = services.handle({request.method, request.target, request.headers, request.body});
      return ScriptedReply::text(reply.statusText(), reply.body);
    });
    const auto origins = ServiceOrigins::allAt(server.origin());
    ::testing::internal::CaptureStdout();
    auto login = refreshToken(account.onlineToken, origins);
    // Each step runs only if the previous one succeeded; otherwise its error is carried forward,
    // so videoToken ends holding either the final token or the first failure.
    auto ticket = login ? getTicketNative(login->privateToken, origins) : login.error();
    auto accessToken = ticket ? getAutoLoginToken(*ticket, origins) : ticket.error();
    auto videoToken = accessToken ? cloudLogin(account.mobile, *accessToken, origins) : accessToken.error();
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(videoToken.ok()) << c.label << ": " << videoToken.error().message();
    EXPECT_EQ(*videoToken, account.videoToken);
    // Success alone is not enough: the mismatches the simulated services recorded while checking
    // each request must also be empty.
    EXPECT_THAT(services.violations(), IsEmpty()) << c.label;
  }
}

}  // namespace
}  // namespace veltra::cloudapi
