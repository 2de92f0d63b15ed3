// The RTSP server with credentials set, over real loopback sockets: raw
// players that answer the challenge (or do not), as ffmpeg (qop=auth) and
// GStreamer (no qop) do.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "rtsp/digest_client.h"
#include "rtsp/server_fixture.h"

namespace veltra::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const rtsp::Credentials viewer{"viewer", "s3cret-Pass"};

class AuthenticatingServer : public RtspServerTest {
 protected:
  void startWithCredentials(rtsp::ServerSettings settings = {}) {
    settings.credentials = viewer;
    startServer(settings);
  }

  // SETUP and PLAY of "/<name>" by an authenticated player; the session id.
  std::string playAuthenticated(DigestPlayer& player, const std::string& name) {
    const RtspReply setup = player.request("SETUP", url("/" + name + "/trackID=0"),
                                           {{"Transport", "RTP/AVP/TCP;unicast;interleaved=0-1"}});
    EXPECT_EQ(setup.status, 200);
    const std::string session = setup.header("Session").substr(0, 32);
    EXPECT_EQ(player.request("PLAY", url("/" + name + "/"), {{"Session", session}}).status, 200);
    return session;
  }

  // A key frame's packet: what a player that has just started gets first.
  void sendKeyFrame(const TestStream& camera) {
    ASSERT_TRUE(camera.stream->writePacket(*camera.media, makePacket(sequence_++, 0, 19), std::chrono::system_clock::now())
                    .ok());
  }

  std::uint16_t sequence_ = 1;
};

void expectChallenge(const RtspReply& reply, const std::string& what) {
  EXPECT_EQ(reply.status, 401) << what;
  const auto challenge = parseChallenge(reply.header("WWW-Authenticate"));
  ASSERT_TRUE(challenge) << what << ": " << reply.header("WWW-Authenticate");
  EXPECT_EQ(challenge->realm, "veltra-rtsp");
  EXPECT_TRUE(challenge->offersQop);
  EXPECT_FALSE(challenge->stale) << what;
  EXPECT_FALSE(reply.has("Public") || reply.has("Session") || reply.has("Content-Base")) << what;
  EXPECT_TRUE(reply.body.empty()) << what;
}

TEST_F(AuthenticatingServer, EveryRequestWithoutCredentialsIsChallengedWithAFreshNonce) {
  startWithCredentials();
  addCamera("cam");
  TestPlayer player(server->port());
  std::set<std::string> nonces;
  for (const char* method : {"OPTIONS", "DESCRIBE", "SETUP", "PLAY", "GET_PARAMETER", "TEARDOWN"}) {
    const RtspReply reply = player.request(method, url("/cam/trackID=0"), {{"Transport", "RTP/AVP/TCP"}});
    expectChallenge(reply, method);
    if (const auto challenge = parseChallenge(reply.header("WWW-Authenticate"))) nonces.insert(challenge->nonce);
  }
  EXPECT_EQ(nonces.size(), 6u);
  // Basic is not offered, and a Basic answer gets the Digest challenge again.
  expectChallenge(player.request("OPTIONS", url("/cam"), {{"Authorization", "Basic dmlld2VyOnMzY3JldC1QYXNz"}}),
                  "Basic");
  EXPECT_TRUE(handler.seenPaths().empty()) << "nothing reached the handler";
}

TEST_F(AuthenticatingServer, PlayersWithTheRightPasswordPlayWithAndWithoutQop) {
  startWithCredentials();
  const TestStream camera = addCamera("cam");
  for (const bool withQop : {true, false}) {
    DigestPlayer player(server->port(), viewer.user, viewer.password, withQop);
    const RtspReply options = player.request("OPTIONS", url("/cam"));
    EXPECT_EQ(options.status, 200);
    EXPECT_FALSE(options.header("Public").empty());
    const RtspReply describe = player.request("DESCRIBE", url("/cam"));
    EXPECT_EQ(describe.status, 200);
    EXPECT_NE(describe.body.find("H265/90000"), std::string::npos);
    const std::string session = playAuthenticated(player, "cam");
    sendKeyFrame(camera);
    EXPECT_TRUE(player.player.readFrame(0)) << (withQop ? "qop=auth" : "no qop");
    EXPECT_EQ(player.request("GET_PARAMETER", url("/cam/"), {{"Session", session}}).status, 200);
    EXPECT_EQ(player.request("TEARDOWN", url("/cam/"), {{"Session", session}}).status, 200);
  }
}

TEST_F(AuthenticatingServer, AnAnswerCountsForItsOwnMethodAndUrlOnly) {
  rtsp::ServerSettings settings;
  settings.failureThrottle.delayPerFailure = 100ms;  // three failures here
  startWithCredentials(settings);
  addCamera("a");
  addCamera("b");
  DigestPlayer player(server->port(), viewer.user, viewer.password);
  ASSERT_EQ(player.request("DESCRIBE", url("/a")).status, 200);
  const std::string forA = player.authorizationFor("DESCRIBE", url("/a"));
  EXPECT_EQ(player.player.request("DESCRIBE", url("/a"), {{"Authorization", forA}}).status, 200);
  // Replayed for another camera, or for another method.
  for (const auto& [method, target] : {std::pair{"DESCRIBE", "/b"}, std::pair{"SETUP", "/a/trackID=0"}}) {
    const RtspReply replayed = player.player.request(method, url(target), {{"Authorization", forA},
                                                                           {"Transport", "RTP/AVP/TCP"}});
    expectChallenge(replayed, std::string(method) + " " + target);
  }
  // A wrong password is refused like no password.
  DigestPlayer guesser(server->port(), viewer.user, "s3cret-pass");
  expectChallenge(guesser.request("DESCRIBE", url("/a")), "wrong password");
}

TEST_F(AuthenticatingServer, AnExpiredNonceIsStaleAndTheNextOneWorks) {
  rtsp::ServerSettings settings;
  settings.nonceLifetime = 1s;
  startWithCredentials(settings);
  addCamera("cam");
  DigestPlayer player(server->port(), viewer.user, viewer.password);
  ASSERT_EQ(player.request("DESCRIBE", url("/cam")).status, 200);
  // The same nonce works until it expires; then the right password gets a
  // stale challenge, which a player answers without asking its user.
  RtspReply reply;
  const auto deadline = Clock::now() + 20s;
  do {
    reply = player.request("DESCRIBE", url("/cam"));
  } while (reply.status == 200 && Clock::now() < deadline);
  ASSERT_EQ(reply.status, 401);
  const auto stale = parseChallenge(reply.header("WWW-Authenticate"));
  ASSERT_TRUE(stale);
  EXPECT_TRUE(stale->stale);
  EXPECT_NE(stale->nonce, player.challenge->nonce);
  player.challenge = stale;
  EXPECT_EQ(player.request("DESCRIBE", url("/cam")).status, 200);
}

TEST_F(AuthenticatingServer, ASessionIsUsableOnlyOnTheConnectionThatMadeIt) {
  startWithCredentials();
  const TestStream camera = addCamera("cam");
  DigestPlayer owner(server->port(), viewer.user, viewer.password);
  const std::string session = playAuthenticated(owner, "cam");

  TestPlayer intruder(server->port());
  for (const char* method : {"GET_PARAMETER", "PLAY", "TEARDOWN"}) {
    expectChallenge(intruder.request(method, url("/cam/"), {{"Session", session}}), method);
  }
  // With the password it is still another player's session.
  DigestPlayer other(server->port(), viewer.user, viewer.password);
  for (const char* method : {"GET_PARAMETER", "PLAY", "TEARDOWN"}) {
    EXPECT_EQ(other.request(method, url("/cam/"), {{"Session", session}}).status, 454) << method;
  }
  sendKeyFrame(camera);
  EXPECT_TRUE(owner.player.readFrame(0)) << "the owner still plays";
  EXPECT_EQ(owner.request("GET_PARAMETER", url("/cam/"), {{"Session", session}}).status, 200);
}

// A player connected from a given loopback address, for answers without a
// body.
class RawPlayer {
 public:
  RawPlayer(const char* source, std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &address.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("bind");
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("connect");
    timeval timeout{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~RawPlayer() { ::close(fd_); }
  RawPlayer(const RawPlayer&) = delete;
  RawPlayer& operator=(const RawPlayer&) = delete;

  void send(const std::string& text) { ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size())); }

  // True when an answer (or anything) is waiting to be read.
  bool answered() const {
    pollfd poller{fd_, POLLIN, 0};
    return ::poll(&poller, 1, 0) == 1 || buffer_.find("\r\n\r\n") != std::string::npos;
  }

  // The next answer's head; "" when none comes.
  std::string readHead() {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    std::string head = buffer_.substr(0, end + 4);
    buffer_.erase(0, end + 4);
    return head;
  }

 private:
  int fd_ = -1;
  std::string buffer_;
};

std::string optionsRequest(int cseq, const std::string& url, const std::string& authorization = "") {
  std::string text = "OPTIONS " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n";
  if (!authorization.empty()) text += "Authorization: " + authorization + "\r\n";
  return text + "\r\n";
}

std::string statusOf(const std::string& head) { return head.substr(0, head.find("\r\n")); }

TEST_F(AuthenticatingServer, GuessesAreSlowedForTheGuessersAddressAlone) {
  rtsp::ServerSettings settings;
  settings.failureThrottle.delayPerFailure = 3s;
  startWithCredentials(settings);
  RawPlayer guesser("127.0.0.1", server->port());
  RawPlayer elsewhere("127.0.0.2", server->port());

  // Asking without credentials costs nothing.
  guesser.send(optionsRequest(1, url("/")));
  std::smatch nonce;
  const std::string first = guesser.readHead();
  ASSERT_TRUE(std::regex_search(first, nonce, std::regex(R"re(nonce="([^"]+)")re"))) << first;
  const DigestChallenge challenge{"veltra-rtsp", nonce[1]};
  const auto answer = [&](const std::string& password) {
    return authorization(challenge, DigestAnswer{viewer.user, password, "OPTIONS", url("/"), false});
  };

  // A wrong guess, and the right password right behind it on the same
  // connection: both answers wait, in order.
  const auto sent = Clock::now();
  guesser.send(optionsRequest(2, url("/"), answer("guess")) + optionsRequest(3, url("/"), answer(viewer.password)));
  // Meanwhile a player elsewhere gets in at once.
  elsewhere.send(optionsRequest(1, url("/"), answer(viewer.password)));
  EXPECT_EQ(statusOf(elsewhere.readHead()), "RTSP/1.0 200 OK");
  EXPECT_FALSE(guesser.answered()) << "the guess was answered before the delay";

  const std::string refused = guesser.readHead();
  EXPECT_GE(Clock::now() - sent, 3s);
  EXPECT_EQ(statusOf(refused), "RTSP/1.0 401 Unauthorized");
  EXPECT_NE(refused.find("CSeq: 2\r\n"), std::string::npos) << refused;
  const std::string accepted = guesser.readHead();
  EXPECT_EQ(statusOf(accepted), "RTSP/1.0 200 OK");
  EXPECT_NE(accepted.find("CSeq: 3\r\n"), std::string::npos) << accepted;
}

}  // namespace
}  // namespace veltra::testing
