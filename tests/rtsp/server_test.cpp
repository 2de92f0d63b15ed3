// The RTSP server over real loopback sockets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "rtsp/server_fixture.h"

namespace veltra::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using namespace std::chrono_literals;

// The three parameter sets share one fmtp line in base64, keyed in alphabetical order. s= holds a
// single space, and the connection address is 0.0.0.0.
const std::string expectedSdp =
    "v=0\r\n"
    "o=- 0 0 IN IP4 127.0.0.1\r\n"
    "s= \r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "t=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\n"
    "a=control:trackID=0\r\n"
    "a=rtpmap:96 H265/90000\r\n"
    "a=fmtp:96 sprop-pps=RAHBcrQ=; sprop-sps=QgEBAWAAAAMAsA==; sprop-vps=QAEMAf//AWAAAAMA\r\n";

TEST_F(RtspServerTest, DescribeAnswersTheStreamDescription) {
  startServer();
  addCamera("cam");
  TestPlayer player(server->port());
  const RtspReply reply = player.request("DESCRIBE", url("/cam"), {{"Accept", "application/sdp"}});
  EXPECT_EQ(reply.status, 200);
  // A player's first request carries CSeq 1, and the answer copies it.
  EXPECT_EQ(reply.header("CSeq"), "1");
  EXPECT_FALSE(reply.header("Server").empty());
  // Content-Base ends in a slash, so the relative control trackID=0 resolves to /cam/trackID=0.
  EXPECT_EQ(reply.header("Content-Base"), url("/cam/"));
  EXPECT_EQ(reply.header("Content-Type"), "application/sdp");
  EXPECT_EQ(reply.body, expectedSdp);

  // A trailing slash reaches the same stream and is not doubled in Content-Base.
  const RtspReply slashed = player.request("DESCRIBE", url("/cam/"));
  EXPECT_EQ(slashed.status, 200);
  EXPECT_EQ(slashed.header("Content-Base"), url("/cam/"));
}

// One request on a fresh connection, one expected status.
struct ExchangeCase {
  const char* name;
  std::string request;  // "{url}" stands for rtsp://127.0.0.1:<port>
  int status;
  const char* header = nullptr;  // an expected header of the answer, if any
  // When header is set and value is null, only the header's presence is checked.
  const char* value = nullptr;
};

TEST_F(RtspServerTest, AnswersRequestsByTheRules) {
  startServer();
  const TestStream camera = addCamera("cam");
  // Eight upper-case hex digits and the terminating zero fit in 16 bytes.
  char ssrc[16];
  std::snprintf(ssrc, sizeof ssrc, "%08X", camera.stream->ssrc(*camera.format));
  // The Transport answer repeats the interleaved pair and appends the stream's SSRC.
  const std::string tcpReply = std::string("RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=") + ssrc;
  // Without interleaved= the server assigns 0-1, and a pair like 3-5 is a 400. From a list, the
  // first supported transport is taken. UDP, multicast, the secure profile and record mode get
  // 461. PLAY, GET_PARAMETER and TEARDOWN get 501 with no Session header and 454 with an unknown
  // one.
  const std::vector<ExchangeCase> cases = {
      {"options", "OPTIONS * RTSP/1.0\r\nCSeq: 7\r\n\r\n", 200, "Public",
       "DESCRIBE, SETUP, PLAY, GET_PARAMETER, TEARDOWN"},
      {"cseq copied", "OPTIONS {url}/cam RTSP/1.0\r\nCSeq: 41\r\n\r\n", 200, "CSeq", "41"},
      {"no cseq", "OPTIONS * RTSP/1.0\r\n\r\n", 400},
      {"two cseq", "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nCSeq: 2\r\n\r\n", 400},
      {"unknown path", "DESCRIBE {url}/nope RTSP/1.0\r\nCSeq: 1\r\n\r\n", 404},
      {"not an rtsp url", "DESCRIBE http://x/cam RTSP/1.0\r\nCSeq: 1\r\n\r\n", 400},
      {"bad escape", "DESCRIBE {url}/c%zzam RTSP/1.0\r\nCSeq: 1\r\n\r\n", 400},
      {"setup tcp", "SETUP {url}/cam/trackID=0 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n",
       200, "Transport", tcpReply.c_str()},
      {"setup picks first supported",
       "SETUP {url}/cam/trackID=0 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP;unicast;client_port=5000-5001,"
       "RTP/AVP/TCP;unicast;interleaved=6-7\r\n\r\n",
       200, "Transport", nullptr},
      {"setup without pair", "SETUP {url}/cam/trackID=0 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP;unicast\r\n\r\n",
       200, "Transport", tcpReply.c_str()},
      {"setup trailing slash", "SETUP {url}/cam/ RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n\r\n",
       200},
      {"setup udp only", "SETUP {url}/cam/trackID=0 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP;unicast;client_port=5000-5001\r\n\r\n",
       461},
      {"setup multicast", "SETUP {url}/cam/trackID=0 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP;multicast\r\n\r\n", 461},
      {"setup secure profile", "SETUP {url}/cam/trackID=0 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/SAVP/TCP;unicast;interleaved=0-1\r\n\r\n",
       461},
      {"setup record mode", "SETUP {url}/cam/trackID=0 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP;interleaved=0-1;mode=record\r\n\r\n",
       461},
      {"setup bad pair", "SETUP {url}/cam/trackID=0 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP;interleaved=3-5\r\n\r\n", 400},
      {"setup no transport", "SETUP {url}/cam/trackID=0 RTSP/1.0\r\nCSeq: 1\r\n\r\n", 400},
      {"setup path without slash", "SETUP {url}/cam RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP\r\n\r\n", 400},
      {"setup unknown track", "SETUP {url}/cam/trackID=1 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP\r\n\r\n", 404},
      {"setup unknown path", "SETUP {url}/nope/trackID=0 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP\r\n\r\n", 404},
      {"play outside session", "PLAY {url}/cam RTSP/1.0\r\nCSeq: 1\r\n\r\n", 501},
      {"get_parameter outside session", "GET_PARAMETER {url}/cam RTSP/1.0\r\nCSeq: 1\r\n\r\n", 501},
      {"teardown outside session", "TEARDOWN {url}/cam RTSP/1.0\r\nCSeq: 1\r\n\r\n", 501},
      {"play unknown session", "PLAY {url}/cam RTSP/1.0\r\nCSeq: 1\r\nSession: 0123456789abcdef0123456789abcdef\r\n\r\n", 454},
      {"options unknown session", "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nSession: abc\r\n\r\n", 454},
      {"pause", "PAUSE {url}/cam RTSP/1.0\r\nCSeq: 1\r\n\r\n", 501},
      {"announce", "ANNOUNCE {url}/cam RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 3\r\n\r\nv=0", 501},
      {"record", "RECORD {url}/cam RTSP/1.0\r\nCSeq: 1\r\n\r\n", 501},
      {"set_parameter", "SET_PARAMETER {url}/cam RTSP/1.0\r\nCSeq: 1\r\n\r\n", 501},
  };
  // url("") is scheme, host and port with no path.
  const std::string base = url("");
  for (const ExchangeCase& exchange : cases) {
    SCOPED_TRACE(exchange.name);
    std::string text = exchange.request;
    // at is assigned in the loop condition before its first use, and every occurrence of {url} is
    // replaced.
    for (std::size_t at; (at = text.find("{url}")) != std::string::npos;) text.replace(at, 5, base);
    // Each case gets a fresh connection, so a closed connection or a session left by one case
    // cannot affect the next.
    TestPlayer player(server->port());
    ASSERT_TRUE(player.send(text));
    const RtspReply reply = player.readReply();
    EXPECT_EQ(reply.status, exchange.status);
    // The Server header must be present on every answer, error statuses included.
    EXPECT_FALSE(reply.header("Server").empty());
    if (exchange.header) {
      EXPECT_TRUE(reply.has(exchange.header));
    }
    if (exchange.header && exchange.value) {
      EXPECT_EQ(reply.header(exchange.header), exchange.value);
    }
  }
}

TEST_F(RtspServerTest, SessionLifecycle) {
  startServer();
  addCamera("cam");
  TestPlayer player(server->port());
  const RtspReply setup =
      player.request("SETUP", url("/cam/trackID=0"), {{"Transport", "RTP/AVP/TCP;unicast;interleaved=2-3"}});
  ASSERT_EQ(setup.status, 200);
  // The server keeps the interleaved pair the player asked for.
  EXPECT_THAT(setup.header("Transport"), HasSubstr("interleaved=2-3;ssrc="));
  const std::string sessionHeader = setup.header("Session");
  // The id is 32 lower-case hex digits, and the answer adds the session timeout.
  EXPECT_THAT(sessionHeader, MatchesRegex("[0-9a-f]{32};timeout=55"));
  const std::string id = sessionHeader.substr(0, 32);

  // The medium is already set up in this session.
  EXPECT_EQ(player.request("SETUP", url("/cam/trackID=0"), {{"Session", id}, {"Transport", "RTP/AVP/TCP"}}).status,
            400);

  const RtspReply keepAlive = player.request("GET_PARAMETER", url("/cam/"), {{"Session", id}});
  EXPECT_EQ(keepAlive.status, 200);
  EXPECT_EQ(keepAlive.header("Content-Type"), "text/parameters");
  // Answers inside a session echo the whole Session header, timeout included.
  EXPECT_EQ(keepAlive.header("Session"), sessionHeader);
  EXPECT_TRUE(keepAlive.body.empty());

  const RtspReply options = player.request("OPTIONS", url("/cam/"), {{"Session", id}});
  EXPECT_EQ(options.header("Session"), sessionHeader);

  const RtspReply playing = player.request("PLAY", url("/cam/"), {{"Session", id}});
  EXPECT_EQ(playing.status, 200);
  EXPECT_EQ(playing.header("Session"), sessionHeader);
  // No packet sent yet: the url alone.
  EXPECT_EQ(playing.header("RTP-Info"), "url=" + url("/cam/trackID=0"));

  const RtspReply teardown = player.request("TEARDOWN", url("/cam/"), {{"Session", id}});
  EXPECT_EQ(teardown.status, 200);
  // After TEARDOWN the answer has no Session header, and the id is no longer known, so PLAY gets
  // 454.
  EXPECT_FALSE(teardown.has("Session"));
  EXPECT_EQ(player.request("PLAY", url("/cam/"), {{"Session", id}}).status, 454);

  // A SETUP naming an unknown session opens a new one.
  const RtspReply fresh = player.request("SETUP", url("/cam/trackID=0"), {{"Session", id}, {"Transport", "RTP/AVP/TCP"}});
  EXPECT_EQ(fresh.status, 200);
  EXPECT_NE(fresh.header("Session").substr(0, 32), id);
}

TEST_F(RtspServerTest, SessionsBelongToTheirConnection) {
  startServer();
  addCamera("cam");
  TestPlayer owner(server->port());
  const RtspReply setup = owner.request("SETUP", url("/cam/trackID=0"), {{"Transport", "RTP/AVP/TCP"}});
  const std::string id = setup.header("Session").substr(0, 32);
  TestPlayer stranger(server->port());
  // An id from another connection gets the same 454 as an unknown one.
  EXPECT_EQ(stranger.request("PLAY", url("/cam/"), {{"Session", id}}).status, 454);
}

TEST_F(RtspServerTest, PlayingSessionReceivesPacketsAndSenderReports) {
  rtsp::ServerSettings settings;
  // The short period makes a sender report arrive soon after the reference packet.
  settings.senderReportPeriod = 200ms;
  startServer(settings);
  const TestStream camera = addCamera("cam");
  const std::uint32_t ssrc = camera.stream->ssrc(*camera.format);
  // The stream picks a non-zero SSRC of its own, which replaces the SSRC in written packets.
  EXPECT_NE(ssrc, 0u);

  TestPlayer player(server->port());
  play(player, "cam");
  const auto ntp = std::chrono::system_clock::now();
  // A VPS packet lets sender reports start; the slice after it does not.
  ASSERT_TRUE(camera.stream->writePacket(*camera.media, makePacket(1000, 90000, 32), ntp).ok());
  // This payload is 1200 bytes against the default 100, so the report's octet count can tell the
  // packets apart. Its timestamp is 3600 ticks later.
  ASSERT_TRUE(camera.stream->writePacket(*camera.media, makePacket(1001, 93600, 1, 1200), ntp).ok());

  // play() asks for interleaved=0-1, so RTP arrives on channel 0 and RTCP on channel 1. Bytes 2
  // and 3 hold the sequence number, and bytes 8 to 11 the SSRC.
  for (std::uint16_t expected : {1000, 1001}) {
    const auto frame = player.readFrame(0);
    ASSERT_TRUE(frame);
    ASSERT_GE(frame->payload.size(), 12u);
    EXPECT_EQ((frame->payload[2] << 8) | frame->payload[3], expected);
    EXPECT_EQ(readU32(frame->payload, 8), ssrc) << "the stream's SSRC replaces the packet's";
  }
  const auto report = player.readFrame(1);
  ASSERT_TRUE(report);
  // 28 bytes: an 8-byte header with the SSRC, then NTP time at 8, RTP time at 16, packet count at
  // 20 and octet count at 24.
  ASSERT_EQ(report->payload.size(), 28u);
  EXPECT_EQ(report->payload[1], 200);  // sender report
  EXPECT_EQ(readU32(report->payload, 4), ssrc);
  const std::uint32_t rtpTime = readU32(report->payload, 16);
  EXPECT_GE(rtpTime - 90000u, 0u);
  // The unsigned difference wraps for any RTP time below 90000, so this bound also rejects a time
  // before the reference; 90000 * 60 is one minute of the 90 kHz clock.
  EXPECT_LT(rtpTime - 90000u, 90000u * 60) << "RTP time advances from the reference packet";
  EXPECT_EQ(readU32(report->payload, 20), 2u);               // packets
  // Octets count payload only: 100 + 1200, without the 12-byte headers.
  EXPECT_EQ(readU32(report->payload, 24), 100u + 1200u);  // payload octets

  // A later player learns where the stream stands.
  TestPlayer late(server->port());
  const RtspReply setup = late.request("SETUP", url("/cam/trackID=0"), {{"Transport", "RTP/AVP/TCP"}});
  const RtspReply playing = late.request("PLAY", url("/cam/"), {{"Session", setup.header("Session").substr(0, 32)}});
  // seq=1002 is the number after the last packet written, so a later player learns the next
  // sequence number and where the RTP clock stands.
  EXPECT_THAT(playing.header("RTP-Info"), MatchesRegex("url=rtsp://127\\.0\\.0\\.1:[0-9]+/cam/trackID=0;seq=1002;rtptime=[0-9]+"));
}

TEST_F(RtspServerTest, NoSenderReportBeforeARandomAccessPacket) {
  rtsp::ServerSettings settings;
  settings.senderReportPeriod = 100ms;
  startServer(settings);
  const TestStream camera = addCamera("cam");
  TestPlayer player(server->port());
  play(player, "cam");
  const auto ntp = std::chrono::system_clock::now();
  // A broken-link picture lets the player start decoding, but its
  // presentation time may differ from its decoding time: no reports yet.
  ASSERT_TRUE(camera.stream->writePacket(*camera.media, makePacket(0, 0, 16), ntp).ok());
  // Four slices 100 ms apart let several report periods pass without a report.
  for (std::uint16_t i = 1; i < 5; ++i) {
    ASSERT_TRUE(camera.stream->writePacket(*camera.media, makePacket(i, 0, 1), ntp).ok());
    std::this_thread::sleep_for(100ms);
  }
  // An IDR slice: reports start.
  ASSERT_TRUE(camera.stream->writePacket(*camera.media, makePacket(5, 0, 19), ntp).ok());
  // Counts the channel-0 frames that arrive before the first frame on channel 1.
  int packetsBeforeReport = 0;
  for (;;) {
    const auto message = player.readMessage();
    ASSERT_TRUE(message);
    const auto* frame = std::get_if<RtspFrame>(&*message);
    ASSERT_TRUE(frame);
    if (frame->channel == 1) break;
    ++packetsBeforeReport;
  }
  // Packets 0 to 5, six in all, arrive before the first report, so none was sent during the wait.
  EXPECT_EQ(packetsBeforeReport, 6);
}

TEST_F(RtspServerTest, PlayerJoiningMidStreamStartsAtTheNextKeyFrame) {
  startServer();
  const TestStream camera = addCamera("cam");
  TestPlayer player(server->port());
  play(player, "cam");
  const auto ntp = std::chrono::system_clock::now();
  // Trailing pictures, then parameter sets heading a key frame, then more.
  const std::pair<std::uint16_t, int> written[] = {{10, 1}, {11, 1}, {12, 32}, {13, 19}, {14, 1}};
  for (const auto& [sequenceNumber, type] : written) {
    ASSERT_TRUE(camera.stream->writePacket(*camera.media, makePacket(sequenceNumber, 0, type), ntp).ok());
  }
  std::vector<std::uint16_t> received;
  while (received.size() < 3) {
    const auto frame = player.readFrame(0);
    ASSERT_TRUE(frame);
    received.push_back(static_cast<std::uint16_t>((frame->payload[2] << 8) | frame->payload[3]));
  }
  // The player starts at the parameter set that heads the key frame, and the slices written before
  // it are never sent.
  EXPECT_EQ(received, (std::vector<std::uint16_t>{12, 13, 14}));
}

TEST_F(RtspServerTest, RefusesOversizedPacketsAndUninitialisedStreams) {
  startServer();
  const TestStream camera = addCamera("cam");
  const auto now = std::chrono::system_clock::now();
  // A 1460-byte payload makes a 1472-byte packet with the 12-byte header, which is accepted; one
  // byte more is refused.
  EXPECT_TRUE(camera.stream->writePacket(*camera.media, makePacket(1, 0, 1, 1472 - 12), now).ok());
  EXPECT_FALSE(camera.stream->writePacket(*camera.media, makePacket(1, 0, 1, 1472 - 11), now).ok());

  const TestStream pending = makeH265Stream(*server, {testVps, testSps, testPps});
  // A stream that was never initialised refuses packets.
  EXPECT_FALSE(pending.stream->writePacket(*pending.media, makePacket(1, 0, 1), now).ok());
}

TEST_F(RtspServerTest, StreamNeedsARunningServer) {
  MapHandler unused;
  rtsp::ServerSettings settings;
  settings.listenAddress = ":0";
  settings.handler = &unused;
  rtsp::Server stopped(settings);
  const TestStream made = makeH265Stream(stopped, {testVps, testSps, testPps});
  // The server was built but never started, so the stream cannot initialise.
  EXPECT_FALSE(made.stream->initialize().ok());
}

TEST_F(RtspServerTest, PlayerThatNeverReadsDoesNotHoldUpAnother) {
  startServer();
  const TestStream camera = addCamera("cam");
  TestPlayer stalled(server->port(), 4096);
  play(stalled, "cam");
  TestPlayer reader(server->port());
  play(reader, "cam");

  constexpr int packetCount = 3000;  // about 4 MB: far beyond socket buffers and the queue
  std::atomic<int> received{0};
  // reader's frames are counted on another thread, so writing and reading overlap.
  std::thread drain([&] {
    while (received < packetCount && reader.readFrame(0)) ++received;
  });
  ::testing::internal::CaptureStderr();
  const auto ntp = std::chrono::system_clock::now();
  // The deadline lets the writer go on without waiting if the reader stops, so the loop cannot
  // hang.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (int i = 0; i < packetCount; ++i) {
    // Stay well within the reading player's own queue, however slow this
    // machine is; the stalled player's queue overflows regardless.
    while (i - received > 128 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    const int type = i == 0 ? 19 : 1;  // players start at a key frame
    ASSERT_TRUE(camera.stream->writePacket(*camera.media, makePacket(static_cast<std::uint16_t>(i), 0, type, 1400), ntp).ok());
  }
  drain.join();
  server->close();  // writes out the server's pending lines on standard error
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(received, packetCount);
  // The pattern needs a line, at the start of the output or after a newline, with a date and time
  // prefix and "write queue is full". The stalled player's queue overflowed while reader still got
  // all 3000 packets.
  const std::regex dropLine("(^|\n)[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} write queue is full\n");
  EXPECT_TRUE(std::regex_search(errors, dropLine)) << errors.substr(0, 200);
}

TEST_F(RtspServerTest, WriteThatDoesNotFinishClosesTheConnection) {
  rtsp::ServerSettings settings;
  // A write that has not finished after 500 ms is given up.
  settings.writeTimeout = 500ms;
  startServer(settings);
  const TestStream camera = addCamera("cam");
  TestPlayer stalled(server->port(), 4096);
  play(stalled, "cam");
  ::testing::internal::CaptureStderr();
  const auto ntp = std::chrono::system_clock::now();
  // About 7 MB, more than the kernel buffers on loopback (4 MB at most), so
  // the server's write blocks; the pauses let its writer fill those buffers.
  for (int i = 0; i < 5000; ++i) {
    const int type = i == 0 ? 19 : 1;  // players start at a key frame
    ASSERT_TRUE(camera.stream->writePacket(*camera.media, makePacket(static_cast<std::uint16_t>(i), 0, type, 1400), ntp).ok());
    // A 5 ms pause after every 100 packets.
    if (i % 100 == 99) std::this_thread::sleep_for(5ms);
  }
  ::testing::internal::GetCapturedStderr();
  // This wait is three times the write timeout, so the blocked write has timed out before the
  // check.
  std::this_thread::sleep_for(1500ms);
  // Reading now would let a still-open connection go on; a closed one ends.
  EXPECT_TRUE(stalled.closedWithin(10s));
}

TEST_F(RtspServerTest, IdlePlayerIsDisconnectedButRtcpKeepsItAlive) {
  rtsp::ServerSettings settings;
  // 600 ms without input from a player counts as idle.
  settings.idleTimeout = 600ms;
  startServer(settings);
  addCamera("cam");

  TestPlayer silent(server->port());
  play(silent, "cam");
  // silent sends nothing after PLAY, so the server closes it.
  EXPECT_TRUE(silent.closedWithin(10s));

  TestPlayer reporting(server->port());
  play(reporting, "cam");
  // A 12-byte interleaved frame on channel 1, the RTCP channel of the pair play() sets up.
  const std::string receiverReport("$\x01\x00\x08\x81\xc9\x00\x01\x00\x00\x00\x01", 12);
  // Eight sends 200 ms apart span 1.6 s, well past the 600 ms idle bound, yet the connection stays
  // open and still answers.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(reporting.send(receiverReport));
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(reporting.request("OPTIONS", "*").status, 200);
}

TEST_F(RtspServerTest, BadInputGets400AndCloseWithoutHarmingOthers) {
  startServer();
  const TestStream camera = addCamera("cam");
  TestPlayer bystander(server->port());
  play(bystander, "cam");

  struct Case {
    const char* name;
    std::string input;
    const char* statusLine;
  };
  // Each input gets a 400 status line and then a close. The body case is refused from its
  // Content-Length alone, and the HTTP case is answered in HTTP.
  const Case inputs[] = {
      {"garbage", std::string("\x16\x03\x01\x02\x00garbage\r\n\r\n", 17), "RTSP/1.0 400 Bad Request"},
      {"huge header block", "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nX-Fill: " + std::string(20000, 'a') + "\r\n\r\n",
       "RTSP/1.0 400 Bad Request"},
      {"endless request line", "OPTIONS " + std::string(20000, 'a'), "RTSP/1.0 400 Bad Request"},
      {"huge body", "ANNOUNCE " + url("/cam") + " RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 100000000\r\n\r\n",
       "RTSP/1.0 400 Bad Request"},
      // An HTTP request is answered in HTTP: this tunnel GET lacks its cookie.
      {"http tunnel", "GET /cam HTTP/1.1\r\nAccept: application/x-rtsp-tunnelled\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& test : inputs) {
    SCOPED_TRACE(test.name);
    TestPlayer player(server->port());
    player.send(test.input);
    const std::string head = player.readHead();
    // Only the status line of the answer head is compared.
    EXPECT_EQ(head.substr(0, head.find("\r\n")), test.statusLine);
    EXPECT_TRUE(player.closedWithin(10s));
  }

  // A body longer than announced: the request is answered, the surplus is
  // not taken for a request of its own.
  TestPlayer overlong(server->port());
  // Content-Length 4 takes "abcd". The rest is read as a request line of its own, which is
  // malformed, so it gets a 400 before the close.
  overlong.send("OPTIONS * RTSP/1.0\r\nCSeq: 5\r\nContent-Length: 4\r\n\r\nabcdOPTIONS-but-not-really\r\n\r\n");
  const RtspReply first = overlong.readReply();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.header("CSeq"), "5");
  EXPECT_EQ(overlong.readReply().status, 400);
  EXPECT_TRUE(overlong.closedWithin(10s));

  // A playing player that sends garbage while it is behind with reading: its
  // 400 is the last thing it gets, no media is queued after it.
  TestPlayer playing(server->port(), 4096);
  play(playing, "cam");
  std::atomic<bool> stop{false};
  ::testing::internal::CaptureStderr();  // its queue overflows meanwhile
  // Writes keep coming with only a 100 µs pause every 16 packets, so playing's queue overflows.
  // Write results are ignored because drops are expected.
  std::thread feeder([&] {
    for (std::uint16_t i = 0; !stop; ++i) {
      (void)camera.stream->writePacket(*camera.media, makePacket(i, 0, 1, 1000), std::chrono::system_clock::now());
      if (i % 16 == 0) std::this_thread::sleep_for(100us);
    }
  });
  std::this_thread::sleep_for(200ms);
  // The garbage arrives while media is still queued for this player.
  playing.send("garbage\r\n");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(playing.readReply().status, 400);
  int framesAfterAnswer = 0;
  while (auto message = playing.readMessage()) ++framesAfterAnswer;
  stop = true;
  feeder.join();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(framesAfterAnswer, 0);

  // The bystander's connection still works: an unknown session gets 454 and OPTIONS gets 200.
  EXPECT_EQ(bystander.request("GET_PARAMETER", url("/cam/"), {{"Session", "x"}}).status, 454);
  EXPECT_EQ(bystander.request("OPTIONS", "*").status, 200);
}

bool hostHasIpv6Loopback() {
  // Binding to ::1 with port 0 shows whether the host has an IPv6 loopback, and the probe socket
  // is closed in either case.
  const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (probe < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool bound = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(probe);
  return bound;
}

TEST_F(RtspServerTest, ListensOnIpv6AsWellAsIpv4) {
  if (!hostHasIpv6Loopback()) GTEST_SKIP() << "no IPv6 on this host";
  startServer();
  // The server listens on ":0", and a client on ::1 reaches the same port.
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(server->port());
  address.sin6_addr = in6addr_loopback;
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string request = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  char reply[16] = {};
  // A 15-second receive timeout makes a missing answer fail the test instead of blocking it.
  timeval timeout{15, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // MSG_WAITALL waits for 15 bytes, the length of "RTSP/1.0 200 OK", and the 16th byte of reply
  // stays zero.
  EXPECT_GT(::recv(fd, reply, sizeof reply - 1, MSG_WAITALL), 0);
  EXPECT_EQ(std::string(reply, 15), "RTSP/1.0 200 OK");
  ::close(fd);
}

TEST_F(RtspServerTest, StartFailsOnAPortInUseAndCloseEndsWait) {
  startServer();
  MapHandler other;
  rtsp::ServerSettings settings;
  // The same port as the running server.
  settings.listenAddress = ":" + std::to_string(server->port());
  settings.handler = &other;
  rtsp::Server second(settings);
  const Status started = second.start();
  ASSERT_FALSE(started.ok());
  EXPECT_THAT(started.error().message(), HasSubstr("already in use"));

  // start() refuses a listen address of this form.
  settings.listenAddress = ":127.0.0.1:8554";
  EXPECT_FALSE(rtsp::Server(settings).start().ok());

  // close() from another thread after 100 ms must end the wait() below.
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    server->close();
  });
  const Error stopped = server->wait();
  closer.join();
  EXPECT_FALSE(server->running());
  // Once the server is closed, wait() returns an Error that carries a message.
  EXPECT_FALSE(stopped.message().empty());
}

}  // namespace
}  // namespace veltra::testing
