// Digest checking and the failure throttle, without sockets: a player's
// side written from the RFC (digest_client.h) against the server's checks.
#include <gtest/gtest.h>

#include "rtsp/digest_auth.h"
#include "rtsp/digest_client.h"
#include "rtsp/failure_throttle.h"

namespace veltra::rtsp {
namespace {

using namespace std::chrono_literals;
using testing::DigestAnswer;
using testing::DigestChallenge;
using Clock = std::chrono::steady_clock;

const Credentials credentials{"viewer", "s3cret Pass"};
const std::string url = "rtsp://cam.local:8554/front";

class DigestCheck : public ::testing::Test {
 protected:
  DigestChallenge freshChallenge(Clock::time_point at) const {
    const auto parsed = testing::parseChallenge(auth.challenge(at));
    EXPECT_TRUE(parsed);
    return parsed.value_or(DigestChallenge{});
  }
  DigestVerdict check(const std::string& authorization, Clock::time_point at, const std::string& method = "DESCRIBE",
                      const std::string& requestUrl = url) const {
    return auth.check(method, requestUrl, {authorization}, at);
  }
  static DigestAnswer rightAnswer() { return {credentials.user, credentials.password, "DESCRIBE", url}; }

  const Clock::time_point now = Clock::now();
  DigestAuth auth{credentials, 60s, DigestAuth::randomKey()};
};

TEST_F(DigestCheck, TheChallengeNamesTheRealmAndAFreshNonceAndOffersQop) {
  const std::string value = auth.challenge(now);
  EXPECT_TRUE(value.starts_with("Digest realm=\"veltra-rtsp\", nonce=\"")) << value;
  EXPECT_NE(value.find("algorithm=MD5"), std::string::npos) << value;
  const DigestChallenge first = freshChallenge(now);
  EXPECT_TRUE(first.offersQop);
  EXPECT_FALSE(first.stale);
  EXPECT_NE(first.nonce, freshChallenge(now).nonce) << "the same moment must give another nonce";
  EXPECT_TRUE(testing::parseChallenge(auth.challenge(now, true))->stale);
}

TEST_F(DigestCheck, AcceptsTheRightPasswordWithAndWithoutQop) {
  const DigestChallenge challenge = freshChallenge(now);
  DigestAnswer answer = rightAnswer();
  EXPECT_EQ(check(testing::authorization(challenge, answer), now + 59s), DigestVerdict::Accepted);
  answer.withQop = false;
  EXPECT_EQ(check(testing::authorization(challenge, answer), now), DigestVerdict::Accepted);
  answer.withQop = true;
  answer.nc = "00000007";
  EXPECT_EQ(check(testing::authorization(challenge, answer), now), DigestVerdict::Accepted);
}

TEST_F(DigestCheck, NoDigestCredentialsAreMissingNotRefused) {
  EXPECT_EQ(auth.check("OPTIONS", url, {}, now), DigestVerdict::Missing);
  // Basic is never offered, so a password sent with it is not even looked at.
  EXPECT_EQ(auth.check("OPTIONS", url, {"Basic dmlld2VyOnMzY3JldCBQYXNz"}, now), DigestVerdict::Missing);
  // The first Digest value counts.
  const std::string right = testing::authorization(freshChallenge(now), rightAnswer());
  EXPECT_EQ(auth.check("DESCRIBE", url, {"Basic eDp5", right}, now), DigestVerdict::Accepted);
}

TEST_F(DigestCheck, RefusesWhatIsNotTheRightAnswerToThisRequest) {
  const DigestChallenge challenge = freshChallenge(now);
  const auto with = [&](auto change) {
    DigestAnswer answer = rightAnswer();
    DigestChallenge seen = challenge;
    change(answer, seen);
    return testing::authorization(seen, answer);
  };
  const std::string right = testing::authorization(challenge, rightAnswer());
  const struct {
    const char* what;
    std::string authorization;
    std::string method = "DESCRIBE";
    std::string requestUrl = url;
  } cases[] = {
      {"wrong password", with([](DigestAnswer& a, DigestChallenge&) { a.password = "s3cret pass"; })},
      {"wrong user", with([](DigestAnswer& a, DigestChallenge&) { a.user = "Viewer"; })},
      {"another realm", with([](DigestAnswer&, DigestChallenge& c) { c.realm = "other"; })},
      {"made for another URL", right, "DESCRIBE", url + "/trackID=0"},
      {"made for another method", right, "TEARDOWN"},
      {"uri names the other URL", with([](DigestAnswer& a, DigestChallenge&) { a.uri = url + "/x"; })},
      {"MD5-sess", std::regex_replace(right, std::regex("algorithm=MD5"), "algorithm=MD5-sess")},
      {"qop without cnonce", std::regex_replace(right, std::regex(R"(, cnonce="[^"]*")"), "")},
      {"qop=auth-int", std::regex_replace(right, std::regex("qop=auth"), "qop=auth-int")},
      {"no response", std::regex_replace(right, std::regex(R"(response="[^"]*", )"), "")},
      {"unterminated quote", "Digest username=\"viewer, realm=\"veltra-rtsp\""},
      {"a parameter twice", right + ", username=\"viewer\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check(c.authorization, now, c.method, c.requestUrl), DigestVerdict::Refused) << c.what;
  }
}

TEST_F(DigestCheck, TheRightPasswordWithAnOldOrForeignNonceIsStale) {
  const DigestChallenge challenge = freshChallenge(now);
  EXPECT_EQ(check(testing::authorization(challenge, rightAnswer()), now + 60s), DigestVerdict::Stale);

  // A nonce of another server, or an earlier run of this one.
  DigestAuth other{credentials, 60s, DigestAuth::randomKey()};
  const DigestChallenge foreign = *testing::parseChallenge(other.challenge(now));
  EXPECT_EQ(check(testing::authorization(foreign, rightAnswer()), now), DigestVerdict::Stale);

  // Moving the expiry written in the nonce breaks its MAC.
  DigestChallenge extended = challenge;
  extended.nonce[0] = extended.nonce[0] == 'f' ? 'e' : 'f';
  EXPECT_EQ(check(testing::authorization(extended, rightAnswer()), now + 60s), DigestVerdict::Stale);

  // A wrong password stays refused, whatever the nonce.
  DigestAnswer wrong = rightAnswer();
  wrong.password = "guess";
  EXPECT_EQ(check(testing::authorization(challenge, wrong), now + 60s), DigestVerdict::Refused);
}

TEST(ParseDigestCredentials, ReadsTheAuthParamSyntax) {
  const auto parsed = parseDigestCredentials(
      R"(digest  USERNAME = "a \"b\" \\c",realm="r", , nc=00000001 ,uri="rtsp://h/p?x=1,2")");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->at("username"), R"(a "b" \c)");
  EXPECT_EQ(parsed->at("realm"), "r");
  EXPECT_EQ(parsed->at("nc"), "00000001");
  EXPECT_EQ(parsed->at("uri"), "rtsp://h/p?x=1,2");
  for (const char* bad : {"Digest", "Digest ", "Basic a=b", "Digestive a=b", "Digest a", "Digest a=", "Digest a=b c=d",
                          "Digest a=\"b", "Digest a=b, A=c", "Digest =b"}) {
    EXPECT_FALSE(parseDigestCredentials(bad)) << bad;
  }
}

// --- Failure throttle --------------------------------------------------------

class Throttle : public ::testing::Test {
 protected:
  std::optional<Clock::duration> wait(const std::string& address, bool failed, Clock::time_point at) {
    const auto answer = throttle.answerTime(address, failed, at);
    if (!answer) return std::nullopt;
    return *answer - at;
  }
  const Clock::time_point t0 = Clock::now();
  FailureThrottle throttle{FailureThrottle::Limits{.delayPerFailure = 500ms,
                                                   .maxDelay = 2s,
                                                   .forgiveEvery = 30s,
                                                   .maxWait = 10s,
                                                   .maxAddresses = 8}};
};

TEST_F(Throttle, FailuresOfOneAddressAreAnsweredOneAfterTheOtherEachLater) {
  EXPECT_EQ(wait("a", false, t0), 0s) << "no failure yet";
  EXPECT_EQ(throttle.addressesRemembered(), 0u) << "successes are not remembered";
  // A burst at one moment: 0.5, 0.5+1, 1.5+1.5, 3+2 (the cap), 5+2, ...
  const std::vector<Clock::duration> expected{500ms, 1500ms, 3s, 5s, 7s, 9s};
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(wait("a", true, t0), expected[i]) << i;
  // Beyond the longest wait there is no answer at all.
  EXPECT_EQ(wait("a", true, t0), std::nullopt);
  // The right password from there waits its turn too: behind the last answer.
  EXPECT_EQ(wait("a", false, t0 + 1s), 8s);
  // Other addresses do not notice.
  EXPECT_EQ(wait("b", false, t0), 0s);
  EXPECT_EQ(wait("b", true, t0), 500ms);
}

TEST_F(Throttle, FailuresAreForgivenOneByOne) {
  for (int i = 0; i < 3; ++i) (void)wait("a", true, t0);  // answered by t0 + 3 s
  EXPECT_EQ(wait("a", false, t0 + 10s), 0s) << "answers only wait for answers still to come";
  EXPECT_EQ(wait("a", true, t0 + 31s), 1500ms) << "one of three forgiven: the fourth counts as third";
  EXPECT_EQ(wait("a", true, t0 + 5min), 500ms) << "all forgiven";
}

TEST_F(Throttle, RemembersABoundedNumberOfAddresses) {
  for (int i = 0; i < 100; ++i) (void)wait("10.0.0." + std::to_string(i), true, t0 + i * 1s);
  EXPECT_LE(throttle.addressesRemembered(), 8u);
  // The latest guessers are still slowed.
  EXPECT_EQ(wait("10.0.0.99", true, t0 + 99s), 1500ms);
}

}  // namespace
}  // namespace veltra::rtsp
