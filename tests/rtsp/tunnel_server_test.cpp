// RTSP tunnelled through HTTP and carried in a WebSocket, against the
// in-process server over loopback: the same answers, packets and limits as
// over plain TCP, and a clear outcome for each transport's bad input.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "rtsp/server_fixture.h"
#include "rtsp/tunnel_player.h"

namespace veltra::testing {
namespace {

using namespace std::chrono_literals;

// A complete DESCRIBE with CSeq 1; the tunnel tests send it base64-encoded on a POST half and read
// its answer from the GET half.
constexpr std::string_view describeRequest = "DESCRIBE rtsp://127.0.0.1/cam RTSP/1.0\r\nCSeq: 1\r\n\r\n";

// The status line and headers of an answer, Session ids left out: they
// differ from player to player by design.
std::string comparable(const RtspReply& reply) {
  // Status first, then every header in its received order except one named exactly "Session" (case
  // matters here), then the body; so two answers compare equal only with the same headers in the
  // same order.
  std::string text = std::to_string(reply.status) + "\n";
  for (const auto& [name, value] : reply.headers) {
    if (name != "Session") text += name + ": " + value + "\n";
  }
  return text + reply.body;
}

// connect() opens a new player over this instance's transport to the running server, so a test
// must call startServer before it.
class Transports : public RtspServerTest, public ::testing::WithParamInterface<PlayerTransport> {
 protected:
  std::unique_ptr<TestPlayer> connect() { return connectPlayer(server->port(), GetParam()); }
};

// Each request goes both to the player on the parameter's transport and to a plain TCP player.
// Every answer must match, error answers included, and the interleaved packets and sender reports
// must match byte for byte.
TEST_P(Transports, GiveTheSameAnswersPacketsAndSenderReportsAsPlainTcp) {
  rtsp::ServerSettings settings;
  settings.senderReportPeriod = 200ms;
  startServer(settings);
  const TestStream camera = addCamera("cam");
  const std::uint32_t ssrc = camera.stream->ssrc(*camera.format);

  TestPlayer plain(server->port());
  auto player = connect();
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // A path never added as a camera, a non-interleaved SETUP, RECORD and a made-up Session are
  // included, so the comparison covers answers that are not 200 as well.
  const std::vector<std::tuple<std::string, std::string, Headers>> requests = {
      {"OPTIONS", url("/cam"), {}},
      {"DESCRIBE", url("/cam"), {}},
      {"DESCRIBE", url("/nothing"), {}},
      {"SETUP", url("/cam/trackID=0"), {{"Transport", "RTP/AVP;unicast;client_port=5000-5001"}}},
      {"RECORD", url("/cam"), {}},
      {"PLAY", url("/cam"), {{"Session", "0123"}}},
  };
  for (const auto& [method, target, headers] : requests) {
    SCOPED_TRACE(method + " " + target);
    // SCOPED_TRACE tags any mismatch with the method and URL that produced it.
    EXPECT_EQ(comparable(player->request(method, target, headers)), comparable(plain.request(method, target, headers)));
  }

  // Two sessions on the transport: one on the channels a unit is serialised
  // for, one on channels of its own.
  const std::string session = play(*player, "cam");
  auto other = connect();
  // The answer's Transport must echo the requested channels 4-5. Only the first 32 characters of
  // its Session header are sent back on PLAY.
  const RtspReply setup = other->request("SETUP", url("/cam/trackID=0"), {{"Transport", "RTP/AVP/TCP;interleaved=4-5"}});
  ASSERT_EQ(setup.status, 200);
  EXPECT_NE(setup.header("Transport").find(";interleaved=4-5;"), std::string::npos);
  ASSERT_EQ(other->request("PLAY", url("/cam"), {{"Session", setup.header("Session").substr(0, 32)}}).status, 200);

  // A key unit, a large one, a small one: sent at once or queued, whole.
  const std::vector<std::tuple<std::uint16_t, std::size_t, unsigned, std::size_t>> units = {
      {100, 4, 32, 300}, {104, 60, 1, 1400}, {164, 1, 1, 50}};
  for (const auto& [first, count, type, size] : units) {
    ASSERT_TRUE(camera.stream->writeAccessUnit(*camera.media, makeUnit(first, count, type, size),
                                               first == 100 ? std::optional<std::size_t>(0) : std::nullopt,
                                               std::chrono::system_clock::now())
                    .ok());
  }
  // RTP arrives on the even channel and RTCP on the next one up. Every receiver must see all 65
  // packets in sequence order before its reports are read.
  for (auto [receiver, channel] : {std::pair{player.get(), 0}, std::pair{other.get(), 4}}) {
    SCOPED_TRACE(channel);
    for (const auto& [first, count, type, size] : units) {
      for (std::size_t i = 0; i < count; ++i) {
        const auto frame = receiver->readFrame(static_cast<std::uint8_t>(channel));
        ASSERT_TRUE(frame);
        // Rebuilds the packet the unit should have produced: the unit's type on its first packet,
        // 1 on the rest. The SSRC sits at byte 8 and the payload starts at byte 12, after the
        // fixed RTP header.
        const rtp::Packet sent = makePacket(static_cast<std::uint16_t>(first + i), 9000, i == 0 ? type : 1u, size);
        ASSERT_EQ(frame->payload.size(), sent.size());
        EXPECT_EQ(sequenceNumberOf(*frame), first + i);
        EXPECT_EQ(readU32(frame->payload, 8), ssrc);
        EXPECT_TRUE(std::equal(sent.payload().begin(), sent.payload().end(), frame->payload.begin() + 12));
      }
    }
    // A report may have gone out while the units were still being written.
    std::uint32_t reportedPackets = 0;
    // Byte 1 is the RTCP packet type (200, sender report), byte 4 the SSRC, and byte 20 the
    // sender's packet count. Up to 10 reports are read until the count reaches 65, since an early
    // report may count fewer.
    for (int reports = 0; reports < 10 && reportedPackets < 65; ++reports) {
      const auto report = receiver->readFrame(static_cast<std::uint8_t>(channel + 1));
      ASSERT_TRUE(report);
      ASSERT_EQ(report->payload[1], 200);  // sender report
      EXPECT_EQ(readU32(report->payload, 4), ssrc);
      reportedPackets = readU32(report->payload, 20);
    }
    EXPECT_EQ(reportedPackets, 65u);
  }

  // After TEARDOWN the same Session must get 454 instead of 200.
  const RtspReply keepAlive = player->request("GET_PARAMETER", url("/cam"), {{"Session", session}});
  EXPECT_EQ(keepAlive.status, 200);
  EXPECT_EQ(keepAlive.header("Content-Type"), "text/parameters");
  EXPECT_EQ(player->request("TEARDOWN", url("/cam"), {{"Session", session}}).status, 200);
  EXPECT_EQ(player->request("GET_PARAMETER", url("/cam"), {{"Session", session}}).status, 454);
}

// Six requests 200 ms apart take 1.2 s, twice the 600 ms time-out. The connection survives only if
// each whole request restarts the idle clock, and it must close once the requests stop.
TEST_P(Transports, IdleTimeOutCountsWholeRequests) {
  rtsp::ServerSettings settings;
  settings.idleTimeout = 600ms;
  startServer(settings);
  addCamera("cam");
  auto player = connect();
  const std::string session = play(*player, "cam");
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(player->request("GET_PARAMETER", url("/cam"), {{"Session", session}}).status, 200) << i;
  }
  EXPECT_TRUE(player->closedWithin(10s));
}

// The third argument names each instance after its transport, so failures read as .../Tcp,
// .../HttpTunnel or .../WebSocket.
INSTANTIATE_TEST_SUITE_P(Each, Transports,
                         ::testing::Values(PlayerTransport::Tcp, PlayerTransport::HttpTunnel, PlayerTransport::WebSocket),
                         [](const auto& info) { return std::string(transportName(info.param)); });

// A tunnel whose halves the test drives by hand.
struct RawTunnel {
  // The GET is sent and answered before the POST connects, so the cookie exists when the POST
  // joins it. No send result is checked; the tests judge the outcome themselves.
  RawTunnel(std::uint16_t port, const std::string& cookie) : get(port) {
    get.sendRaw(tunnelGetHead(cookie));
    getAnswer = get.readHead();
    post = connectLoopback(port);
    TestPlayer::sendAll(post, tunnelPostHead(cookie));
  }
  ~RawTunnel() {
    if (post >= 0) ::close(post);
  }
  // True only when poll sees the POST socket readable within the timeout and recv then returns 0
  // or an error. Data arriving in that time counts as still open.
  bool postClosedWithin(std::chrono::milliseconds timeout) const {
    pollfd poller{post, POLLIN, 0};
    char byte;
    return ::poll(&poller, 1, static_cast<int>(timeout.count())) == 1 && ::recv(post, &byte, 1, 0) <= 0;
  }

  TestPlayer get;
  std::string getAnswer;
  int post = -1;
};

TEST_F(RtspServerTest, TunnelRequestsMayArriveInAnyPieces) {
  startServer();
  const TestStream camera = addCamera("cam");
  TestPlayer player(server->port());
  // With awkward set, the carriage sends its first 300 characters one per segment and the rest in
  // quantum-splitting pieces.
  openHttpTunnel(player, server->port(), "awkward", true);
  // The first few hundred characters arrive one at a time.
  for (int i = 0; i < 8; ++i) {
    const RtspReply reply = player.request("OPTIONS", url("/cam"));
    ASSERT_EQ(reply.status, 200);
    // cseq_ starts at 0 and is incremented before each request, so the i-th answer must carry CSeq
    // i + 1.
    EXPECT_EQ(reply.header("CSeq"), std::to_string(i + 1));
  }
  play(player, "cam");
  // Three packets numbered 7, 8 and 9 must arrive in order on channel 0.
  ASSERT_TRUE(camera.stream->writeAccessUnit(*camera.media, makeUnit(7, 3, 32, 500), 0, std::chrono::system_clock::now()).ok());
  for (std::uint16_t expected = 7; expected < 10; ++expected) {
    const auto frame = player.readFrame(0);
    ASSERT_TRUE(frame);
    EXPECT_EQ(sequenceNumberOf(*frame), expected);
  }

  // Two requests in one quantum run, "=" inside the stream, blanks between.
  RawTunnel raw(server->port(), "joined");
  // The first request is 31 bytes, leaving one byte over and so "==" padding. The second is 32
  // bytes and ends in one "=". Whitespace surrounds both.
  const std::string body = " " + base64("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n") + "\r\n\t" +
                           base64("OPTIONS * RTSP/1.0\r\nCSeq: 22\r\n\r\n") + "\n";
  ASSERT_NE(body.find("=\r\n"), std::string::npos);
  ASSERT_TRUE(TestPlayer::sendAll(raw.post, body));
  // Both answers come back on the GET half, in the order the requests were encoded.
  EXPECT_EQ(raw.get.readReply().header("CSeq"), "1");
  EXPECT_EQ(raw.get.readReply().header("CSeq"), "22");
}

TEST_F(RtspServerTest, ClosingEitherHalfOfATunnelEndsIt) {
  startServer();
  addCamera("cam");

  // The POST half ends after a request: the answer still comes, then the end.
  RawTunnel postEnds(server->port(), "post-ends");
  // After the request, the POST half's writing side is shut. The answer must still arrive on the
  // GET half before the server closes it.
  ASSERT_TRUE(TestPlayer::sendAll(postEnds.post, base64(describeRequest)));
  ::shutdown(postEnds.post, SHUT_WR);
  EXPECT_EQ(postEnds.get.readReply().status, 200);
  EXPECT_TRUE(postEnds.get.closedWithin(10s));

  // The GET half goes: the POST half is closed with it.
  RawTunnel getEnds(server->port(), "get-ends");
  // Here the GET socket is shut both ways once the answer has come, and the server must then close
  // the POST half too.
  ASSERT_TRUE(TestPlayer::sendAll(getEnds.post, base64(describeRequest)));
  EXPECT_EQ(getEnds.get.readReply().status, 200);
  ::shutdown(getEnds.get.fd(), SHUT_RDWR);
  EXPECT_TRUE(getEnds.postClosedWithin(10s));
}

TEST_F(RtspServerTest, WebSocketMessagesMayBeFragmentedOrHoldSeveralRequests) {
  startServer();
  addCamera("cam");
  TestPlayer player(server->port());
  openWebSocket(player);
  const std::array<std::uint8_t, 4> mask{1, 2, 3, 4};
  std::string frames;
  // The first request starts in an unfinished Binary frame, a Ping comes between the fragments,
  // and the Continuation finishes it and starts the second request. A separate message then
  // completes that second request.
  websocket::appendClientFrame(frames, websocket::Opcode::Binary, false, "OPTIONS * RTSP/1.0\r\nCS", mask);
  websocket::appendClientFrame(frames, websocket::Opcode::Ping, true, "are you there", mask);
  websocket::appendClientFrame(frames, websocket::Opcode::Continuation, true, "eq: 1\r\n\r\nOPTIONS * RTSP/1.0\r\n", mask);
  websocket::appendClientFrame(frames, websocket::Opcode::Binary, true, "CSeq: 2\r\n\r\n", mask);
  ASSERT_TRUE(player.sendRaw(frames));
  EXPECT_EQ(player.readReply().header("CSeq"), "1");
  EXPECT_EQ(player.readReply().header("CSeq"), "2");

  // A Close is echoed and ends the connection.
  std::string close;
  // Close code 1000 with reason "bye". closedWithin hands any echoed Close to the carriage, but
  // only the connection's end is checked.
  websocket::appendClientFrame(close, websocket::Opcode::Close, true, websocket::closePayload(1000, "bye"), mask);
  ASSERT_TRUE(player.sendRaw(close));
  EXPECT_TRUE(player.closedWithin(10s));
}

// Everything up to the first CRLF, the whole string if there is none, and "" for the empty head
// readHead returns when the connection ends.
std::string statusLineOf(const std::string& head) { return head.substr(0, head.find("\r\n")); }

std::string closedOrOpen(TestPlayer& player) { return player.closedWithin(10s) ? "closed" : "still open"; }

// The opening a new connection sends, and what it gets: a status line, then
// whether the connection was closed.
std::string outcomeOf(std::uint16_t port, const std::string& opening) {
  // A fresh raw connection with no carriage, so the head is read straight from the socket.
  TestPlayer player(port);
  player.sendRaw(opening);
  const std::string head = player.readHead();
  return statusLineOf(head) + ", " + closedOrOpen(player);
}

// A WebSocket player sends `frames`: the Close it gets, and whether the
// connection was closed.
std::string webSocketOutcomeOf(std::uint16_t port, const std::string& frames) {
  TestPlayer player(port);
  // closeCode() stays 0 unless a Close arrives. closedOrOpen passes what it receives through the
  // carriage, which records the code before the result is built.
  WebSocketCarriage& carriage = openWebSocket(player);
  player.sendRaw(frames);
  const std::string closed = closedOrOpen(player);
  return "Close " + std::to_string(carriage.closeCode()) + ", " + closed;
}

TEST_F(RtspServerTest, BadTunnelAndWebSocketInputHasAClearOutcomeAndHarmsNoOne) {
  rtsp::ServerSettings settings;
  settings.idleTimeout = 1s;
  // A 1 s idle time-out makes the half-open tunnel cases end quickly. The cookie "taken" belongs
  // to the tunnelled player, which is what the 409 cases hit.
  startServer(settings);
  const TestStream camera = addCamera("cam");
  TestPlayer bystander(server->port());
  play(bystander, "cam");
  TestPlayer tunnelled(server->port());
  openHttpTunnel(tunnelled, server->port(), "taken");
  play(tunnelled, "cam");

  const std::uint16_t port = server->port();
  std::string oversized;
  // One masked Binary frame with a 200000-byte payload.
  websocket::appendClientFrame(oversized, websocket::Opcode::Binary, true, std::string(200000, 'x'), {9, 8, 7, 6});
  struct Case {
    const char* name;
    std::function<std::string()> outcome;
    std::string expected;
  };
  const Case cases[] = {
      {"a POST whose cookie matches no GET",
       [&] { return outcomeOf(port, tunnelPostHead("nobody") + base64(describeRequest)); },
       "HTTP/1.1 404 Not Found, closed"},
      {"a GET with a cookie in use", [&] { return outcomeOf(port, tunnelGetHead("taken")); },
       "HTTP/1.1 409 Conflict, closed"},
      {"a second POST for a joined cookie",
       [&] { return outcomeOf(port, tunnelPostHead("taken") + base64(describeRequest)); },
       "HTTP/1.1 409 Conflict, closed"},
      {"an HTTP header block over the bound",
       [&] { return outcomeOf(port, "GET / HTTP/1.1\r\nX-Fill: " + std::string(20000, 'a') + "\r\n\r\n"); },
       "HTTP/1.1 400 Bad Request, closed"},
      {"a WebSocket upgrade without a subprotocol", [&] { return outcomeOf(port, webSocketUpgrade("")); },
       "HTTP/1.1 400 Bad Request, closed"},
      {"a WebSocket upgrade offering another subprotocol", [&] { return outcomeOf(port, webSocketUpgrade("chat")); },
       "HTTP/1.1 400 Bad Request, closed"},
      {"a GET never joined by a POST", [&] { return outcomeOf(port, tunnelGetHead("lonely")); },
       "HTTP/1.0 200 OK, closed"},
      {"a POST that never sends a request",
       [&] {
         RawTunnel tunnel(port, "silent");
         return closedOrOpen(tunnel.get);
       },
       "closed"},
      {"base64 that does not decode",
       [&] {
         // A valid request first, answered 200, then text containing '@', which lies outside the
         // base64 alphabet.
         RawTunnel tunnel(port, "garbled");
         TestPlayer::sendAll(tunnel.post, base64(describeRequest));
         const int status = tunnel.get.readReply().status;
         TestPlayer::sendAll(tunnel.post, "T1BU@@@@");
         return std::to_string(status) + ", " + closedOrOpen(tunnel.get);
       },
       "200, closed"},
      {"an unmasked client frame", [&] { return webSocketOutcomeOf(port, "\x82\x05hello"); }, "Close 1002, closed"},
      {"an oversized client frame", [&] { return webSocketOutcomeOf(port, oversized); }, "Close 1009, closed"},
  };
  {
    // The idle time-out is short for the halves that never complete; the
    // two players keep theirs alive meanwhile with receiver reports.
    std::atomic<bool> done{false};
    std::thread keepAlive([&] {
      // '$', channel 1, length 8, then an 8-byte RTCP receiver report. The explicit length keeps
      // the zero bytes, and one report every 100 ms stays well inside the 1 s time-out.
      const std::string receiverReport("$\x01\x00\x08\x81\xc9\x00\x01\x00\x00\x00\x01", 12);
      while (!done) {
        bystander.send(receiverReport);
        tunnelled.send(receiverReport);
        std::this_thread::sleep_for(100ms);
      }
    });
    // The cases run one after another on this thread, while only the keep-alive thread uses the
    // two playing players.
    for (const Case& test : cases) EXPECT_EQ(test.outcome(), test.expected) << test.name;
    done = true;
    keepAlive.join();
  }

  // Nobody else noticed: both players still get the stream and answers.
  ASSERT_TRUE(camera.stream->writeAccessUnit(*camera.media, makeUnit(500, 2, 32, 200), 0, std::chrono::system_clock::now()).ok());
  // A new two-packet unit starting at 500 must reach both players on channel 0, and both must
  // still answer OPTIONS.
  for (TestPlayer* player : {&bystander, &tunnelled}) {
    const auto frame = player->readFrame(0);
    ASSERT_TRUE(frame);
    EXPECT_EQ(sequenceNumberOf(*frame), 500);
    EXPECT_EQ(player->request("OPTIONS", "*").status, 200);
  }
  TestPlayer newcomer(server->port());
  play(newcomer, "cam");
}

TEST_F(RtspServerTest, TunnelHalvesCountTowardTheConnectionLimit) {
  rtsp::ServerSettings settings;
  // Three connections at most, with each tunnel half counting as one.
  settings.maxConnections = 3;
  startServer(settings);
  addCamera("cam");

  // A GET waiting for its POST has sent no RTSP yet: a newcomer may take
  // its place.
  TestPlayer playing(server->port());
  play(playing, "cam");
  TestPlayer lonely(server->port());
  lonely.sendRaw(tunnelGetHead("lonely"));
  EXPECT_EQ(statusLineOf(lonely.readHead()), "HTTP/1.0 200 OK");
  TestPlayer second(server->port());
  EXPECT_EQ(second.request("OPTIONS", "*").status, 200);
  TestPlayer third(server->port());
  // The third connection would be the fourth, so the server frees a place by closing the GET that
  // has sent no RTSP, and the third then gets its answer.
  EXPECT_TRUE(lonely.closedWithin(10s));
  EXPECT_EQ(third.request("OPTIONS", "*").status, 200);

  // A tunnel takes two places: with a tunnel and a player playing, the
  // server is full.
  startServer(settings);
  addCamera("cam");
  auto tunnel = connectPlayer(server->port(), PlayerTransport::HttpTunnel);
  play(*tunnel, "cam");
  TestPlayer player(server->port());
  play(player, "cam");
  TestPlayer refused(server->port());
  // The tunnel's two halves and the playing player fill all three places, so this fourth
  // connection is closed while the other two keep working.
  EXPECT_TRUE(refused.closedWithin(10s));
  EXPECT_EQ(tunnel->request("OPTIONS", "*").status, 200);
  EXPECT_EQ(player.request("OPTIONS", "*").status, 200);
}

}  // namespace
}  // namespace veltra::testing
