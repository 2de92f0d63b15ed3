// The program end to end: camera entries pointing at the cloud simulator
// over real TLS (throwaway CA through SSL_CERT_FILE), real players decoding
// what the RTSP server publishes.
#include <gtest/gtest.h>

#include <future>
#include <map>

#include "feeder/feeder.h"
#include "relay_session/cloud_fixture.h"
#include "relay_session/relay_harness.h"
#include "rtp/h265_depacketizer.h"
#include "rtsp/test_player.h"

namespace veltra::relaytest {
namespace {

using namespace std::chrono_literals;

// Each test gets its own temporary directory (configuration and CA bundle) and its own RTSP port.
// The decoded-frame references are built once per suite.
class RelayEndToEnd : public ::testing::Test {
 protected:
  // Leaves clips_ null when either tool is missing, so SetUp skips every test instead of failing
  // on the clip generation.
  static void SetUpTestSuite() {
    if (!haveTool("ffmpeg") || !haveTool("gst-launch-1.0")) return;
    clips_ = std::make_unique<SuiteClips>("veltra-relay-clips-");
    clips_->a = makeClip(clips_->dir / "a.h265", "testsrc2", 4);
    clips_->b = makeClip(clips_->dir / "b.h265", "testsrc", 4);
  }
  static void TearDownTestSuite() { clips_.reset(); }

  void SetUp() override {
    if (!clips_) GTEST_SKIP() << "ffmpeg or gst-launch-1.0 missing";
    // The decoded-frame checks compare against these per-frame MD5 lists, so each clip must yield
    // its full 100 frames first.
    ASSERT_EQ(clips_->a.frameMd5s.size(), 100u);
    ASSERT_EQ(clips_->b.frameMd5s.size(), 100u);
    // Process id and test name in the path keep parallel runs and successive tests from sharing
    // configuration files.
    dir_ = fs::temp_directory_path() /
           ("veltra-relay-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    // The same port goes into the written configuration and into rtspUrl().
    rtspPort_ = freeTcpPort();
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  static Bytes clipBytes(const Clip& clip) { return *feeder::readFile(clip.path.string()); }

  std::string rtspUrl(const std::string& deviceId) const {
    return "rtsp://127.0.0.1:" + std::to_string(rtspPort_) + "/" + deviceId;
  }

  // Only the clouds listed in `trusted` contribute CA certificates to the bundle, so a cloud left
  // out fails TLS verification. The wait is an EXPECT, so a program that never starts listening is
  // still returned and later assertions show its transcript.
  std::unique_ptr<ProgramRun> startProgram(const std::vector<Video>& cameras, const std::vector<const Cloud*>& trusted) {
    writeConfiguration(dir_, rtspPort_, cameras);
    std::ofstream ca(dir_ / "ca.pem");
    for (const Cloud* cloud : trusted) ca << cloud->origin->caCertificatePem();
    // Closed before the program starts so the bundle is completely on disk when the program reads
    // it.
    ca.close();
    auto run = std::make_unique<ProgramRun>(VELTRA_BINARY, dir_, dir_ / "ca.pem");
    EXPECT_TRUE(run->waitForLines("RTSP server listening on")) << run->transcript();
    return run;
  }

  inline static std::unique_ptr<SuiteClips> clips_;
  fs::path dir_;
  std::uint16_t rtspPort_ = 0;
};


// The third entry reuses cam-a under another name and must be skipped. The remaining two must each
// stream on their own while the cloud splits data at random, interleaves ignored messages and
// sends pings.
TEST_F(RelayEndToEnd, PlayersDecodeEachCameraWhilePingsAreAnswered) {
  cloudsim::LiveOptions options;
  options.cutAtRandom = true;  // start codes and units split across messages
  options.interleaveIgnored = true;
  options.pingEvery = 25;
  Cloud cloud(options);
  cloud.live.addClip("cam-a", clipBytes(clips_->a));
  cloud.live.addClip("cam-b", clipBytes(clips_->b));
  cloud.start();
  const std::string host = cloud.origin->hostText();
  auto run = startProgram({camera("Front <door>", host, "cam-a"), camera("Garden", host, "cam-b"),
                           camera("Front again", host, "cam-a")},
                          {&cloud});

  EXPECT_TRUE(run->waitForLines("Front again skipped: duplicate device id cam-a")) << run->transcript();
  EXPECT_TRUE(run->waitForLines("Front <door> connected, forwarding H265 directly")) << run->transcript();
  EXPECT_TRUE(run->waitForLines("Garden connected, forwarding H265 directly")) << run->transcript();
  // A camera's stream is published once its first parameter sets arrived.
  EXPECT_TRUE(run->waitForLines("Front <door> H265 RTSP address")) << run->transcript();
  EXPECT_TRUE(run->waitForLines("Garden H265 RTSP address")) << run->transcript();

  // GStreamer plays cam-a on its own thread at the same time as ffmpeg, so two players share one
  // stream. get() joins it before any frame assertion.
  auto gstreamerA = std::async(std::launch::async, [&] { return gstreamerFrames(rtspUrl("cam-a"), clips_->a, 75, dir_); });
  const std::vector<std::string> ffmpegA = ffmpegFrames(rtspUrl("cam-a"), 60);
  const std::vector<std::string> ffmpegB = ffmpegFrames(rtspUrl("cam-b"), 60);
  const std::vector<std::string> gstA = gstreamerA.get();
  EXPECT_GE(contiguousRun(ffmpegA, clips_->a.frameMd5s), 30u) << clipPositions(ffmpegA, clips_->a.frameMd5s);
  EXPECT_GE(contiguousRun(ffmpegB, clips_->b.frameMd5s), 30u) << clipPositions(ffmpegB, clips_->b.frameMd5s);
  // GStreamer's jitter buffer may drop a late packet on a loaded machine;
  // at least one whole GOP in a row must come out right.
  EXPECT_GE(longestContiguousRun(gstA, clips_->a.frameMd5s), 25u) << clipPositions(gstA, clips_->a.frameMd5s);

  // One connection per device id, with the upgrade the cloud expects.
  const auto connectionsA = cloud.connectionsOf("cam-a");
  // Two players on cam-a still mean a single upstream connection, since streams are keyed by
  // device id and the duplicate entry was skipped.
  ASSERT_EQ(connectionsA.size(), 1u) << run->transcript();
  EXPECT_EQ(connectionsA[0].parameterError, "");
  EXPECT_EQ(connectionsA[0].headerLines.at(0), "Host: " + host);
  // Pings keep coming while the video flows; every one but the last few has
  // been answered with its own payload.
  const auto record = cloud.connectionsOf("cam-a").at(0);
  // At least five pings are asserted first, so the subtraction below cannot wrap around. For
  // example, 10 pings sent allows as few as 8 pongs, each matching the ping at the same index.
  ASSERT_GE(record.pingsSent.size(), 5u);
  ASSERT_GE(record.pongs.size(), record.pingsSent.size() - 2);
  for (std::size_t i = 0; i < record.pongs.size(); ++i) EXPECT_EQ(record.pongs[i], record.pingsSent[i]);
  // No forward failure means the connection held for the whole test.
  EXPECT_EQ(run->transcript().find("websocket forward failed"), std::string::npos) << run->transcript();
}

// One received RTP packet. `at` is its arrival time, which the reconnect test uses to find the
// pause.
struct CapturedPacket {
  Clock::time_point at;
  std::uint16_t sequenceNumber = 0;
  std::uint32_t ssrc = 0;
  bool marker = false;
  Bytes payload;
};

// RTP packets a player receives on one camera's stream for `duration`.
std::vector<CapturedPacket> capturePackets(std::uint16_t rtspPort, const std::string& deviceId,
                                           std::chrono::seconds duration) {
  testing::TestPlayer player(rtspPort);
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(rtspPort) + "/" + deviceId;
  EXPECT_EQ(player.request("DESCRIBE", url, {{"Accept", "application/sdp"}}).status, 200);
  const auto setup = player.request("SETUP", url + "/trackID=0", {{"Transport", "RTP/AVP/TCP;unicast;interleaved=0-1"}});
  EXPECT_EQ(setup.status, 200);
  // The Session header may carry parameters after ';', and only the id before it is sent back.
  // Without a ';', find() gives npos and the whole value is kept.
  const std::string session = setup.header("Session").substr(0, setup.header("Session").find(';'));
  EXPECT_EQ(player.request("PLAY", url + "/", {{"Session", session}}).status, 200);
  std::vector<CapturedPacket> packets;
  const auto end = Clock::now() + duration;
  while (Clock::now() < end) {
    auto frame = player.readFrame(0);
    // A missing frame ends the capture early, so fewer packets than `duration` would suggest may
    // come back.
    if (!frame) break;
    const Bytes& wire = frame->payload;  // a 12-byte RTP header, no CSRC or extension
    if (wire.size() < 12) continue;
    // Big-endian fields of the fixed header: sequence number in bytes 2–3 (0x03 0xE8 gives 1000),
    // SSRC in bytes 8–11, marker in the top bit of byte 1. The payload starts at byte 12.
    packets.push_back({Clock::now(), static_cast<std::uint16_t>(wire[2] << 8 | wire[3]),
                       static_cast<std::uint32_t>(wire[8]) << 24 | wire[9] << 16 | wire[10] << 8 | wire[11],
                       (wire[1] & 0x80) != 0, Bytes(wire.begin() + 12, wire.end())});
  }
  return packets;
}

// The first connection is dropped at the TCP level after 60 messages. The relay must reconnect
// while the player on the RTSP side keeps the same session.
TEST_F(RelayEndToEnd, ReconnectsAfterTheCloudDropsTheConnectionAndPlayersCarryOn) {
  cloudsim::LiveOptions options;
  options.ending = cloudsim::Ending::DropTcp;
  options.endAfterMessages = 60;  // 2.4 s of pictures
  options.faultyConnections = 1;
  Cloud cloud(options);
  cloud.live.addClip("cam-a", clipBytes(clips_->a));
  cloud.start();
  auto run = startProgram({camera("Porch", cloud.origin->hostText(), "cam-a")}, {&cloud});
  ASSERT_TRUE(run->waitForLines("Porch connected, forwarding H265 directly")) << run->transcript();
  // The stream exists once the first parameter sets arrived.
  ASSERT_TRUE(run->waitForLines("Porch H265 RTSP address")) << run->transcript();

  // Eight seconds covers the stream before the drop, the roughly 3 s reconnect pause and enough
  // video afterwards.
  const std::vector<CapturedPacket> packets = capturePackets(rtspPort_, "cam-a", 8s);
  // The count 2 waits for the second "connected" line, i.e. the reconnect.
  ASSERT_TRUE(run->waitForLines("Porch connected, forwarding H265 directly", 2)) << run->transcript();

  // The three lines in order, the next attempt about 3 s later.
  std::vector<LogLine> porch;  // the relay's own lines
  for (const LogLine& line : run->lines()) {
    // The RTSP address line also starts with "Porch ", so it is left out to keep the indices below
    // fixed.
    if (line.text.starts_with("Porch ") && line.text.find("RTSP address") == std::string::npos) porch.push_back(line);
  }
  ASSERT_GE(porch.size(), 4u) << run->transcript();
  EXPECT_EQ(porch[0].text, "Porch connected, forwarding H265 directly");
  EXPECT_EQ(porch[1].text, "Porch websocket forward failed: websocket: close 1006 (abnormal closure): unexpected EOF");
  EXPECT_EQ(porch[2].text, "Porch connection closed, reconnecting soon");
  EXPECT_EQ(porch[3].text, "Porch connected, forwarding H265 directly");
  // Measured from the "connection closed" log line to the next "connected" line. The 8 s ceiling
  // leaves room for a slow machine.
  const auto pause = porch[3].at - porch[2].at;
  EXPECT_GE(pause, 2800ms);
  EXPECT_LE(pause, 8s);

  // The player saw one stream: same SSRC, no gap in sequence numbers, a
  // pause while the camera was away, then video from a key frame on.
  ASSERT_GT(packets.size(), 50u);
  // Index 0 is never assigned inside the loop, so 0 means no gap over 2 s was seen; with several
  // gaps, the last one wins.
  std::size_t resumeAt = 0;
  for (std::size_t i = 1; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i].ssrc, packets[0].ssrc);
    // The cast wraps 65535 + 1 to 0, so a sequence wrap still counts as contiguous.
    EXPECT_EQ(packets[i].sequenceNumber, static_cast<std::uint16_t>(packets[i - 1].sequenceNumber + 1));
    if (packets[i].at - packets[i - 1].at > 2s) resumeAt = i;
  }
  ASSERT_NE(resumeAt, 0u) << "no pause seen in " << packets.size() << " packets";
  // The packet before the pause ends an access unit, so the stream stopped at a picture boundary
  // rather than mid-picture.
  EXPECT_TRUE(packets[resumeAt - 1].marker);
  testing::H265Depacketizer depacketizer;
  ASSERT_TRUE(depacketizer.add(packets[resumeAt].payload));
  // The H.265 NAL type sits in bits 1–6 of the first header byte. Type 32 is a VPS and 16–23 are
  // the IRAP types, so playback resumes where a decoder can start.
  const int firstType = (depacketizer.units().at(0)[0] >> 1) & 0x3F;
  EXPECT_TRUE(firstType == 32 || (firstType >= 16 && firstType <= 23)) << "NAL type " << firstType;
  EXPECT_GT(packets.size() - resumeAt, 20u);
}

// One cloud closes with code 4000, one breaks the WebSocket framing, and one presents a
// certificate missing from the bundle. Each failure must be logged with its own text.
TEST_F(RelayEndToEnd, CloseFramesViolationsAndUntrustedCertificatesAreLogged) {
  cloudsim::LiveOptions closing;
  closing.ending = cloudsim::Ending::Close;
  closing.endAfterMessages = 5;
  closing.closeCode = 4000;
  closing.closeReason = "maintenance";
  cloudsim::LiveOptions violating;
  violating.ending = cloudsim::Ending::Violation;
  violating.endAfterMessages = 5;
  Cloud closingCloud(closing), violatingCloud(violating), untrustedCloud({});
  for (Cloud* cloud : {&closingCloud, &violatingCloud, &untrustedCloud}) {
    // Every cloud gets all three device ids, so each camera's stream exists on every simulator.
    for (const char* deviceId : {"cam", "cam-v", "cam-u"}) cloud->live.addClip(deviceId, clipBytes(clips_->a));
    cloud->start();
  }
  auto run = startProgram({camera("Closing", closingCloud.origin->hostText(), "cam"),
                           camera("Violating", violatingCloud.origin->hostText(), "cam-v"),
                           camera("Untrusted", untrustedCloud.origin->hostText(), "cam-u")},
                          {&closingCloud, &violatingCloud});

  // The count 2 waits for the failure to be logged a second time, which shows the relay retries
  // after each kind of failure.
  EXPECT_TRUE(run->waitForLines("Closing websocket forward failed: websocket: close 4000: maintenance", 2))
      << run->transcript();
  EXPECT_TRUE(run->waitForLines("Violating websocket forward failed: websocket: RSV1 set", 2)) << run->transcript();
  EXPECT_TRUE(run->waitForLines("Untrusted websocket forward failed: tls: certificate verify failed (SSL routines): "
                                "unable to get local issuer certificate",
                                2))
      << run->transcript();
  EXPECT_TRUE(run->waitForLines("Untrusted connection closed, reconnecting soon", 2)) << run->transcript();

  // The Close was echoed with its code, the violation answered with 1002.
  const auto closed = closingCloud.connectionsOf("cam").at(0);
  // The relay echoes the cloud's close code but not its reason, whereas its own protocol-error
  // close carries 1002 and the reason text.
  EXPECT_EQ(closed.clientCloseCode, 4000);
  EXPECT_EQ(closed.clientCloseReason, "");
  const auto violated = violatingCloud.connectionsOf("cam-v").at(0);
  EXPECT_EQ(violated.clientCloseCode, 1002);
  EXPECT_EQ(violated.clientCloseReason, "RSV1 set");

  // The camera behind the unknown certificate never streams.
  EXPECT_EQ(run->transcript().find("Untrusted connected"), std::string::npos);
  // TLS fails before any WebSocket request reaches the simulator, so it records no connection.
  EXPECT_TRUE(untrustedCloud.live.connections().empty());
  testing::TestPlayer player(rtspPort_);
  // No parameter sets ever arrived for cam-u, so the RTSP server has nothing to describe and
  // answers 404.
  EXPECT_EQ(player.request("DESCRIBE", rtspUrl("cam-u")).status, 404);
}

}  // namespace
}  // namespace veltra::relaytest
