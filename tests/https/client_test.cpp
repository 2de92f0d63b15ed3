// The HTTPS client against a local TLS server with a throwaway CA: bytes on
// the wire, redirects, gzip, certificate checks and the real time-outs.
#include "https/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "https/test_server.h"

namespace veltra::https {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using veltra::testsupport::RawTcpServer;
using veltra::testsupport::RecordedRequest;
using veltra::testsupport::ScriptedReply;
using veltra::testsupport::TestHttpsServer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A parse failure records a non-fatal test failure and falls back to a default Url, so the case
// still builds. A nullopt body means no body at all, while "" is an empty body; the third wire
// case shows the empty body still gets "Content-Length: 0".
Request makeRequest(std::string method, const std::string& address, std::vector<Header> headers = {},
                    std::optional<std::string> body = std::nullopt) {
  auto url = parseUrl(address);
  EXPECT_TRUE(url.ok()) << address;
  return Request{std::move(method), url.ok() ? *url : Url{}, std::move(headers), std::move(body)};
}

// Fractional seconds from the steady clock, so the time-out bounds such as 9.9 or 14.5 can be
// compared directly.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

TEST(HttpsClient, WritesTheRequestHeadInWireOrderAndIgnoresProxySettings) {
  // A proxy from the environment would swallow the requests.
  const std::string deadProxy = "http://127.0.0.1:" + std::to_string(veltra::testsupport::unusedPort());
  // Every common spelling points at a port where nothing listens. Had the client honoured any of
  // them, each send would fail to connect, so a passing run shows they were bypassed.
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) ::setenv(name, deadProxy.c_str(), 1);

  TestHttpsServer server([](const RecordedRequest&) {
    auto reply = ScriptedReply::json("{\"ok\":true}");
    reply.headers.emplace_back("Set-Cookie", "session=1");
    return reply;
  });
  const std::string host = "Host: localhost:" + std::to_string(server.port()) + "\r\n";
  struct Case {
    Request request;
    std::string wire;
  };
  // The expected texts fix the client's order: request line, Host, User-Agent, Content-Length,
  // Accept, Content-Type, any other headers, then Accept-Encoding, which is always gzip (the
  // caller's "br" is replaced). Case one: the body "ab=c&d=" is 7 bytes, giving Content-Length: 7.
  // The query stays percent-encoded exactly as given.
  const Case cases[] = {
      {makeRequest("POST", server.origin() + "/submit?a=1",
                   {{"X-Zeta", "z"}, {"User-Agent", "agent/1.0 (test)"}, {"Content-Type", "text/plain"},
                    {"Accept", "*/*"}, {"Accept-Encoding", "br"}},
                   "ab=c&d="),
       "POST /submit?a=1 HTTP/1.1\r\n" + host +
           "User-Agent: agent/1.0 (test)\r\nContent-Length: 7\r\nAccept: */*\r\nContent-Type: text/plain\r\n"
           "X-Zeta: z\r\nAccept-Encoding: gzip\r\n\r\nab=c&d="},
      {makeRequest("GET", server.origin() + "/get?token=a%2Bb", {{"User-Agent", "app"}}),
       "GET /get?token=a%2Bb HTTP/1.1\r\n" + host + "User-Agent: app\r\nAccept-Encoding: gzip\r\n\r\n"},
      // A POST with an empty body still states its length; no cookie comes back.
      {makeRequest("POST", server.origin() + "/empty", {}, ""),
       "POST /empty HTTP/1.1\r\n" + host + "Content-Length: 0\r\nAccept-Encoding: gzip\r\n\r\n"},
  };
  for (const auto& c : cases) {
    // Each reply sets a cookie, yet none of the expected wire texts carries a Cookie header.
    auto response = Client().send(c.request);
    ASSERT_TRUE(response.ok()) << response.error().message();
    EXPECT_EQ(response->status, 200u);
    EXPECT_EQ(response->statusText, "200 OK");
    // The reply's header is "Content-Type", so looking it up as "content-type" must match
    // regardless of case.
    EXPECT_EQ(response->header("content-type"), "application/json");
    EXPECT_EQ(response->body.value(), "{\"ok\":true}");
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  // Requests are recorded in arrival order, and raw holds head and body byte for byte.
  for (std::size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(requests[i].raw, cases[i].wire);
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) ::unsetenv(name);
}

// The relative Location "next?step=2" resolves against /dir/start to /dir/next?step=2. For 301,
// 302 and 303 the follow-up becomes a GET without body, Content-Length or Content-Type. For 307
// and 308 the method, body and Content-Type are kept. The redirect's own body "moved" and its
// cookie never reach the second request.
TEST(HttpsClient, FollowsRedirectsChangingPostToGetOnlyFor301To303) {
  for (int code : {301, 302, 303, 307, 308}) {
    TestHttpsServer server([code](const RecordedRequest& request) {
      if (request.path() == "/dir/start") {
        auto reply = ScriptedReply::redirect(code, "next?step=2");
        reply.headers.emplace_back("Set-Cookie", "session=abc");
        reply.body = "moved";
        return reply;
      }
      return ScriptedReply::json("{}");
    });
    auto response = Client().send(makeRequest(
        "POST", server.origin() + "/dir/start",
        {{"User-Agent", "ua"}, {"Content-Type", "application/x-www-form-urlencoded"}}, "a=b"));
    ASSERT_TRUE(response.ok()) << code << ": " << response.error().message();
    EXPECT_EQ(response->status, 200u);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u) << code;
    const std::string host = "Host: localhost:" + std::to_string(server.port()) + "\r\n";
    const std::string expected =
        code < 307 ? "GET /dir/next?step=2 HTTP/1.1\r\n" + host + "User-Agent: ua\r\nAccept-Encoding: gzip\r\n\r\n"
                   : "POST /dir/next?step=2 HTTP/1.1\r\n" + host +
                         "User-Agent: ua\r\nContent-Length: 3\r\n"
                         "Content-Type: application/x-www-form-urlencoded\r\nAccept-Encoding: gzip\r\n\r\na=b";
    EXPECT_EQ(requests[1].raw, expected) << code;
  }
}

// With 9 redirects, the tenth request gets the JSON reply. With 10, the tenth request is itself a
// redirect and no eleventh is sent. The server therefore counts 10 requests in both cases.
TEST(HttpsClient, AllowsTenRequestsPerExchange) {
  for (int redirects : {9, 10}) {
    std::atomic<int> served = 0;
    TestHttpsServer server([&](const RecordedRequest&) {
      const int n = ++served;
      // Every hop carries the token in its query, so the error text can be checked for leaking it.
      if (n <= redirects) return ScriptedReply::redirect(302, "/hop?token=SECRET&n=" + std::to_string(n));
      return ScriptedReply::json("{}");
    });
    auto response = Client().send(makeRequest("GET", server.origin() + "/hop?token=SECRET"));
    EXPECT_EQ(server.requests().size(), 10u);
    if (redirects == 9) {
      ASSERT_TRUE(response.ok()) << response.error().message();
      EXPECT_EQ(response->status, 200u);
    } else {
      ASSERT_FALSE(response.ok());
      EXPECT_THAT(response.error().message(), HasSubstr("stopped after 10 redirects"));
      EXPECT_THAT(response.error().message(), HasSubstr("GET \"https://localhost:"));
      EXPECT_THAT(response.error().message(), Not(HasSubstr("SECRET")));
    }
  }
}

TEST(HttpsClient, RedirectStatusWithoutLocationIsAnOrdinaryReply) {
  // ScriptedReply::text sets the status line and Content-Type but no Location, so the 302 must
  // come back as an ordinary response.
  TestHttpsServer server([](const RecordedRequest&) { return ScriptedReply::text("302 Found", "nowhere"); });
  auto response = Client().send(makeRequest("GET", server.origin() + "/"));
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->statusText, "302 Found");
  EXPECT_EQ(response->body.value(), "nowhere");
}

// On /good the server compresses the body and adds Content-Encoding. On /bad the header claims
// gzip over plain text. The bad case shows a decoding fault stays inside the body's Result while
// send itself succeeds.
TEST(HttpsClient, DecodesGzipBodiesAndReportsDamagedOnes) {
  const std::string plain = "{\"data\":\"" + std::string(5000, 'z') + "\"}";
  TestHttpsServer server([&](const RecordedRequest& request) {
    auto reply = ScriptedReply::json(request.path() == "/good" ? plain : "not gzip");
    if (request.path() == "/good") {
      reply.gzip = true;
    } else {
      reply.headers.emplace_back("Content-Encoding", "gzip");
    }
    return reply;
  });
  auto good = Client().send(makeRequest("GET", server.origin() + "/good"));
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->body.value(), plain);
  EXPECT_EQ(good->header("Content-Encoding"), "");

  auto bad = Client().send(makeRequest("GET", server.origin() + "/bad"));
  ASSERT_TRUE(bad.ok()) << "the reply itself arrived";
  ASSERT_FALSE(bad->body.ok());
  EXPECT_THAT(bad->body.error().message(), HasSubstr("gzip"));
}

// Cases: a host name is matched against the DNS names and an IP literal against the IP addresses.
// An IP entry does not satisfy a name, and a DNS entry does not satisfy an IP literal. Rejected
// handshakes end before any request head is read, so the server records nothing.
TEST(HttpsClient, VerifiesTheServerNameOrAddress) {
  struct Case {
    std::string host;
    std::vector<std::string> dnsNames, ipAddresses;
    bool accepted;
  };
  const Case cases[] = {
      {"localhost", {"localhost"}, {}, true},
      {"127.0.0.1", {}, {"127.0.0.1"}, true},
      {"localhost", {"other.example"}, {"127.0.0.1"}, false},
      {"127.0.0.1", {"localhost"}, {}, false},
  };
  for (const auto& c : cases) {
    TestHttpsServer server([](const RecordedRequest&) { return ScriptedReply::json("{}"); },
                           TestHttpsServer::Options{c.dnsNames, c.ipAddresses});
    auto response = Client().send(makeRequest(
        "GET", "https://" + c.host + ":" + std::to_string(server.port()) + "/x?token=SECRET"));
    EXPECT_EQ(response.ok(), c.accepted) << c.host;
    if (!c.accepted && !response.ok()) {
      EXPECT_THAT(response.error().message(), HasSubstr("certificate verify failed"));
      EXPECT_THAT(response.error().message(), Not(HasSubstr("SECRET")));
      EXPECT_TRUE(server.requests().empty());
    }
  }
}

TEST(HttpsClient, RefusesAServerFromAnotherAuthority) {
  // With a trust store that lacks the test CA, the certificate is refused
  // even though it names the right host.
  TestHttpsServer trusted([](const RecordedRequest&) { return ScriptedReply::json("{}"); });
  ::setenv("SSL_CERT_FILE", "/nonexistent-ca-bundle.pem", 1);
  auto response = Client().send(makeRequest("GET", trusted.origin() + "/"));
  ASSERT_FALSE(response.ok());
  EXPECT_THAT(response.error().message(), HasSubstr("certificate verify failed"));
  // This works because the server's constructor already created the bundle file; appending an
  // empty string leaves its CAs intact.
  veltra::testsupport::trustCertificateAuthority("");  // restores SSL_CERT_FILE to the test bundle
}

TEST(HttpsClient, TlsHandshakeTimesOutAfterTenSeconds) {
  // Hold accepts the TCP connection and never writes, so the client's TLS handshake gets no
  // answer. The 9.9 to 14.5 s window leaves scheduling slack around 10 s.
  RawTcpServer silent({RawTcpServer::Action::Hold});
  const auto start = Clock::now();
  auto response = Client().send(makeRequest("GET", "https://localhost:" + std::to_string(silent.port()) + "/"));
  const double elapsed = secondsSince(start);
  ASSERT_FALSE(response.ok());
  EXPECT_THAT(response.error().message(), HasSubstr("tls handshake time-out"));
  EXPECT_GE(elapsed, 9.9);
  EXPECT_LT(elapsed, 14.5);
}

TEST(HttpsClient, ReplyHeaderTimesOutTenSecondsAfterTheRequestWasWritten) {
  TestHttpsServer server([](const RecordedRequest&) {
    ScriptedReply reply;
    reply.neverAnswer = true;
    return reply;
  });
  auto response = Client().send(makeRequest("GET", server.origin() + "/wait"));
  const auto failedAt = Clock::now();
  ASSERT_FALSE(response.ok());
  EXPECT_THAT(response.error().message(), HasSubstr("time-out awaiting the reply header"));
  ASSERT_EQ(server.requests().size(), 1u);
  // Measured from the moment the server finished reading the request, so connection and handshake
  // time are left out.
  const double afterRequest = std::chrono::duration<double>(failedAt - server.requests()[0].received).count();
  EXPECT_GE(afterRequest, 9.0);
  EXPECT_LT(afterRequest, 14.5);
}

TEST(HttpsClient, OverallTimeOutCoversRedirects) {
  TestHttpsServer server([](const RecordedRequest&) {
    // Every hop waits 4 s, then sends 307 to the same path. The POST therefore stays a POST and
    // the chain never ends by itself; only the 15 s overall limit stops it.
    auto reply = ScriptedReply::redirect(307, "/again");
    reply.headerDelay = 4s;
    return reply;
  });
  const auto start = Clock::now();
  auto response = Client().send(makeRequest("POST", server.origin() + "/again", {}, "x"));
  const double elapsed = secondsSince(start);
  ASSERT_FALSE(response.ok());
  EXPECT_THAT(response.error().message(), HasSubstr("overall time-out (15s) exceeded"));
  // Hops at about 0, 4, 8 and 12 s; a slow machine may fit one fewer.
  EXPECT_GE(server.requests().size(), 3u);
  EXPECT_LE(server.requests().size(), 4u);
  EXPECT_GE(elapsed, 14.9);
  EXPECT_LT(elapsed, 20.0);
}

TEST(HttpsClient, ConnectionFailureNamesMethodAndAddressButNotTheQuery) {
  // unusedPort closes its acceptor before returning, so the connect is refused. The message names
  // the method and the quoted address up to the path, followed by ": connect".
  const auto port = std::to_string(veltra::testsupport::unusedPort());
  auto response = Client().send(makeRequest("GET", "https://127.0.0.1:" + port + "/ticket?token=SECRET"));
  ASSERT_FALSE(response.ok());
  EXPECT_THAT(response.error().message(), HasSubstr("GET \"https://127.0.0.1:" + port + "/ticket\": connect"));
  EXPECT_THAT(response.error().message(), Not(HasSubstr("SECRET")));
}

TEST(HttpsClient, RejectsHeaderValuesThatWouldSplitTheHead) {
  TestHttpsServer server([](const RecordedRequest&) { return ScriptedReply::json("{}"); });
  // The CR LF inside the value would start a forged header line. The client refuses the request
  // before any request reaches the server.
  auto response =
      Client().send(makeRequest("GET", server.origin() + "/", {{"User-Agent", "ua\r\nX-Injected: 1"}}));
  ASSERT_FALSE(response.ok());
  EXPECT_THAT(response.error().message(), HasSubstr("invalid header field value"));
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace veltra::https
