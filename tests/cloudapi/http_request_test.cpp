// The request layer against a local HTTPS server: form encoding, headers on
// the wire, the reply rules and the retry of transport failures.
#include "cloudapi/http_request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloudapi/client_identity.h"
#include "https/test_server.h"

namespace veltra::cloudapi {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::RawTcpServer;
using testsupport::RecordedRequest;
using testsupport::ScriptedReply;
using testsupport::TestHttpsServer;
using Clock = std::chrono::steady_clock;

// Used to check retry spacing and time-outs in whole seconds.
double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

TEST(FormEncoding, OrdersNamesByByteAndEscapesEverythingButUnreserved) {
  struct Case {
    FormFields fields;
    std::string encoded;
  };
  // Names are sorted by byte, so "B" (0x42) comes before "a" and "empty". A space becomes "+",
  // while "+", "/", "=" and "&" are escaped. Each byte of non-ASCII text is escaped separately. An
  // empty value still writes "name=", and no fields give "".
  const Case cases[] = {
      {{{"version", "android@12.0900"}, {"token_online", "abc"}}, "token_online=abc&version=android%4012.0900"},
      {{{"v", "a b+c/d=e&f"}}, "v=a+b%2Bc%2Fd%3De%26f"},
      {{{"k", "-_.~AZaz09"}}, "k=-_.~AZaz09"},
      {{{"k", "\xE4\xB8\xAD?#%\x7F"}}, "k=%E4%B8%AD%3F%23%25%7F"},
      {{{"empty", ""}, {"B", "1"}, {"a", "2"}}, "B=1&a=2&empty="},
      {{{"na me", "x"}}, "na+me=x"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeForm(c.fields), c.encoded);
}

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trimSpace(" \t\r\n body text \n"), "body text");
  // Full-width, no-break and em spaces are removed along with ASCII whitespace.
  EXPECT_EQ(trimSpace("\xE3\x80\x80\xC2\xA0x\xE2\x80\x83"), "x");  // U+3000, U+00A0, U+2003
  EXPECT_EQ(trimSpace("\xE4\xB8\xAD"), "\xE4\xB8\xAD");           // not space
  // An invalid UTF-8 byte is kept, while the spaces around it are trimmed.
  EXPECT_EQ(trimSpace("  \xFF "), "\xFF");
  EXPECT_EQ(trimSpace("   "), "");
}

TEST(HttpRequest, PostAndGetPutTheirHeadersOnTheWire) {
  // Every request gets the same JSON answer, so only the wire form of the requests is under test.
  TestHttpsServer server([](const RecordedRequest&) { return ScriptedReply::json("{\"code\":\"0\"}"); });
  const std::string host = "Host: localhost:" + std::to_string(server.port()) + "\r\n";

  auto posted = httpPost(server.origin() + "/mobileService/onLine.htm",
                         {{"version", "android@12.0900"}, {"token_online", "t+k/=n"}});
  ASSERT_TRUE(posted.ok()) << posted.error().message();
  EXPECT_EQ((*posted)["code"], "0");

  auto got = httpGet(server.origin() + "/qiro_ng/getTicketByNative?appId=id&token=" + queryEscape("a b"));
  ASSERT_TRUE(got.ok()) << got.error().message();

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string body = "token_online=t%2Bk%2F%3Dn&version=android%4012.0900";
  // The POST uses formUserAgent and the GET uses appUserAgent. The header order is Host,
  // User-Agent, Content-Length, Content-Type, Accept-Encoding, and the body is the sorted, escaped
  // form.
  EXPECT_EQ(requests[0].raw, "POST /mobileService/onLine.htm HTTP/1.1\r\n" + host + "User-Agent: " +
                                 std::string(formUserAgent) + "\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                 "Accept-Encoding: gzip\r\n\r\n" +
                                 body);
  // queryEscape("a b") appears as "a+b" in the request line.
  EXPECT_EQ(requests[1].raw, "GET /qiro_ng/getTicketByNative?appId=id&token=a+b HTTP/1.1\r\n" + host +
                                 "User-Agent: " + std::string(appUserAgent) + "\r\nAccept-Encoding: gzip\r\n\r\n");
}

TEST(HttpRequest, AppliesTheReplyRulesWithoutRetrying) {
  struct Case {
    std::string path, status, body;
    std::optional<json::Json> value;  // expected value, or none for an error
    std::string errorStart, errorEnd;
  };
  // A status outside 2xx gives "http <status>: <trimmed body>". Arrays and strings are refused
  // even though they are valid JSON. null and 201 are accepted. For the deeply nested body, only
  // the start and end of the error are checked.
  const Case cases[] = {
      {"/missing", "404 Not Found", "  no such page \n", std::nullopt, "http 404 Not Found: no such page", ""},
      {"/broken", "500 Internal Server Error", "\xE3\x80\x80\xE5\x87\xBA\xE9\x94\x99 \t", std::nullopt,
       "http 500 Internal Server Error: \xE5\x87\xBA\xE9\x94\x99", ""},
      {"/array", "200 OK", " [1,2] ", std::nullopt, "invalid JSON response: ", ", body=[1,2]"},
      {"/string", "200 OK", "\"text\"", std::nullopt, "invalid JSON response: ", ", body=\"text\""},
      {"/garbage", "200 OK", "<html>oops</html>\n", std::nullopt, "invalid JSON response: ",
       ", body=<html>oops</html>"},
      {"/deep", "200 OK", std::string(300000, '[') + std::string(300000, ']'), std::nullopt,
       "invalid JSON response: json: nesting too deep, body=[[[", "]]]"},
      {"/null", "200 OK", " null ", json::Json(nullptr), "", ""},
      {"/object", "201 Created", "{\"a\":{\"b\":[1,\"x\"]}}", json::Json::parse("{\"a\":{\"b\":[1.0,\"x\"]}}"), "",
       ""},
  };
  TestHttpsServer server([&](const RecordedRequest& request) {
    for (const auto& c : cases) {
      if (c.path == request.path()) return ScriptedReply::text(c.status, c.body);
    }
    // Paths that no case names get a 400, which would make a case fail visibly.
    return ScriptedReply::text("400 Bad Request", "unknown path");
  });
  for (const auto& c : cases) {
    auto reply = httpGet(server.origin() + c.path);
    if (c.value) {
      ASSERT_TRUE(reply.ok()) << c.path << ": " << reply.error().message();
      EXPECT_EQ(*reply, *c.value) << c.path;
    } else {
      ASSERT_FALSE(reply.ok()) << c.path;
      EXPECT_THAT(reply.error().message(), StartsWith(c.errorStart));
      EXPECT_THAT(reply.error().message(), EndsWith(c.errorEnd));
    }
  }
  // One request per case: a reply, even an error, ends the exchange.
  EXPECT_EQ(server.requests().size(), std::size(cases)) << "a reply is never retried";
}

TEST(HttpRequest, RetriesTransportFailuresThreeTimesTwoSecondsApart) {
  // The first two connections close at once; the third gets bytes that are
  // not TLS, so its failure reads differently from the first two.
  RawTcpServer flaky({RawTcpServer::Action::Close, RawTcpServer::Action::Close, RawTcpServer::Action::SendGarbage});
  const std::string address = "https://localhost:" + std::to_string(flaky.port()) + "/ticket?token=SECRET";
  const auto start = Clock::now();
  auto reply = httpGet(address);
  const auto end = Clock::now();
  ASSERT_FALSE(reply.ok());

  const auto arrivals = flaky.connectionTimes();
  // There are exactly three connections. The first two gaps are at least 1.9 s, and the call
  // returns without waiting after the last attempt.
  ASSERT_EQ(arrivals.size(), 3u);
  EXPECT_GE(secondsBetween(arrivals[0], arrivals[1]), 1.9);
  EXPECT_GE(secondsBetween(arrivals[1], arrivals[2]), 1.9);
  EXPECT_LT(secondsBetween(arrivals[2], end), 1.9) << "no pause after the third attempt";
  EXPECT_LT(secondsBetween(start, end), 10.0);

  // The error is the third attempt's, unchanged: the same as one more
  // exchange with a connection treated like the third.
  auto third = newHTTPClient().send(https::Request{"GET", https::parseUrl(address).value(), {}, std::nullopt});
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(reply.error().message(), third.error().message());
  EXPECT_THAT(reply.error().message(), HasSubstr("GET \"https://localhost:"));
  EXPECT_THAT(reply.error().message(), Not(HasSubstr("SECRET")));
}

TEST(HttpRequest, UnparsableAddressFailsAtOnce) {
  // One address has no scheme and the other has a port above 65535. Both fail while parsing,
  // before any connection, within a second and with no retry pause.
  for (const std::string address : {"localhost/no-scheme?token=SECRET", "https://localhost:99999/?token=SECRET"}) {
    const auto start = Clock::now();
    auto reply = httpPost(address, {{"a", "b"}});
    ASSERT_FALSE(reply.ok());
    EXPECT_THAT(reply.error().message(), StartsWith("parse \""));
    EXPECT_THAT(reply.error().message(), Not(HasSubstr("SECRET")));
    EXPECT_LT(secondsBetween(start, Clock::now()), 1.0);
  }
}

TEST(HttpRequest, BodyStillArrivingAtFifteenSecondsIsAReadFailureNotRetried) {
  TestHttpsServer server([](const RecordedRequest&) {
    auto reply = ScriptedReply::json("{\"data\":\"0123456789\"}");
    // The server sends five body bytes and then stops, so the headers arrive but the body does not
    // finish.
    reply.stallAfterBodyBytes = 5;
    return reply;
  });
  const auto start = Clock::now();
  auto reply = httpGet(server.origin() + "/slow?token=SECRET");
  const double elapsed = secondsBetween(start, Clock::now());
  ASSERT_FALSE(reply.ok());
  EXPECT_THAT(reply.error().message(), HasSubstr("reading body"));
  EXPECT_THAT(reply.error().message(), HasSubstr("overall time-out"));
  EXPECT_THAT(reply.error().message(), Not(HasSubstr("SECRET")));
  // A read failure after the request went out is not retried: only one request arrives, and the
  // elapsed time stays near the 15-second overall time-out.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_GE(elapsed, 14.9);
  EXPECT_LT(elapsed, 20.0);
}

}  // namespace
}  // namespace veltra::cloudapi
