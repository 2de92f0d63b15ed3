// The program end to end, reached the other ways its RTSP port offers: real
// players through the HTTP tunnel, a WebSocket player, and a tunnel whose
// POST body arrives in awkward pieces; what they decode is compared frame by
// frame with the clips the simulator streams.
#include <gtest/gtest.h>

#include <future>

#include "feeder/feeder.h"
#include "relay_session/cloud_fixture.h"
#include "relay_session/relay_harness.h"
#include "rtp/h265_depacketizer.h"
#include "rtsp/tunnel_player.h"

namespace veltra::relaytest {
namespace {

using namespace std::chrono_literals;
using testing::PlayerTransport;

class TunnelEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!haveTool("ffmpeg") || !haveTool("gst-launch-1.0")) return;
    clips_ = std::make_unique<SuiteClips>("veltra-tunnel-clips-");
    clips_->a = makeClip(clips_->dir / "a.h265", "testsrc2", 4);
    // Both 4:2:0, as GStreamer's frames are compared in I420.
    clips_->b = makeClip(clips_->dir / "b.h265", "testsrc2", 4, 320, 240, 0, "", "hflip");
  }
  static void TearDownTestSuite() { clips_.reset(); }

  void SetUp() override {
    if (!clips_) GTEST_SKIP() << "ffmpeg or gst-launch-1.0 missing";
    ASSERT_EQ(clips_->a.frameMd5s.size(), 100u);
    ASSERT_EQ(clips_->b.frameMd5s.size(), 100u);
    dir_ = fs::temp_directory_path() / ("veltra-tunnel-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    rtspPort_ = freeTcpPort();
    cloud_ = std::make_unique<Cloud>(cloudsim::LiveOptions{});
    cloud_->live.addClip("cam-a", *feeder::readFile(clips_->a.path.string()));
    cloud_->live.addClip("cam-b", *feeder::readFile(clips_->b.path.string()));
    cloud_->start();
    const std::string host = cloud_->origin->hostText();
    writeConfiguration(dir_, rtspPort_, {camera("Porch", host, "cam-a"), camera("Garden", host, "cam-b")});
    std::ofstream(dir_ / "ca.pem") << cloud_->origin->caCertificatePem();
    run_ = std::make_unique<ProgramRun>(VELTRA_BINARY, dir_, dir_ / "ca.pem");
    for (const char* name : {"Porch", "Garden"}) {
      ASSERT_TRUE(run_->waitForLines(std::string(name) + " H265 RTSP address")) << run_->transcript();
    }
  }
  void TearDown() override {
    run_.reset();
    cloud_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::string url(const std::string& scheme, const std::string& deviceId) const {
    return scheme + "://127.0.0.1:" + std::to_string(rtspPort_) + "/" + deviceId;
  }

  inline static std::unique_ptr<SuiteClips> clips_;
  fs::path dir_;
  std::uint16_t rtspPort_ = 0;
  std::unique_ptr<Cloud> cloud_;
  std::unique_ptr<ProgramRun> run_;
};


TEST_F(TunnelEndToEnd, FfmpegAndGStreamerDecodeEveryCameraThroughTheHttpTunnel) {
  auto gstreamerA = std::async(std::launch::async, [&] { return gstreamerFrames(url("rtsph", "cam-a"), clips_->a, 75, dir_); });
  const std::vector<std::string> ffmpegA = ffmpegFrames(url("rtsp", "cam-a"), 60, "http");
  const std::vector<std::string> ffmpegB = ffmpegFrames(url("rtsp", "cam-b"), 60, "http");
  const std::vector<std::string> gstA = gstreamerA.get();
  const std::vector<std::string> gstB = gstreamerFrames(url("rtsph", "cam-b"), clips_->b, 75, dir_);
  EXPECT_GE(contiguousRun(ffmpegA, clips_->a.frameMd5s), 30u) << clipPositions(ffmpegA, clips_->a.frameMd5s);
  EXPECT_GE(contiguousRun(ffmpegB, clips_->b.frameMd5s), 30u) << clipPositions(ffmpegB, clips_->b.frameMd5s);
  // GStreamer's jitter buffer may drop a late packet on a loaded machine;
  // at least one whole GOP in a row must come out right.
  EXPECT_GE(longestContiguousRun(gstA, clips_->a.frameMd5s), 25u) << clipPositions(gstA, clips_->a.frameMd5s);
  EXPECT_GE(longestContiguousRun(gstB, clips_->b.frameMd5s), 25u) << clipPositions(gstB, clips_->b.frameMd5s);
}

// What a player over `transport` receives of a camera for `duration`: the
// RTP packets checked for gaps and one SSRC, their NAL units in Annex B.
struct Received {
  std::size_t packets = 0;
  std::size_t gaps = 0;
  std::size_t ssrcs = 0;
  int firstNalType = -1;
  Bytes annexB;
};

Received receive(testing::TestPlayer& player, const std::string& url, std::chrono::seconds duration) {
  Received received;
  EXPECT_EQ(player.request("DESCRIBE", url).status, 200);
  const auto setup = player.request("SETUP", url + "/trackID=0", {{"Transport", "RTP/AVP/TCP;unicast;interleaved=0-1"}});
  EXPECT_EQ(setup.status, 200);
  const std::string session = setup.header("Session").substr(0, setup.header("Session").find(';'));
  EXPECT_EQ(player.request("PLAY", url + "/", {{"Session", session}}).status, 200);
  testing::H265Depacketizer depacketizer;
  std::uint16_t lastSequenceNumber = 0;
  std::uint32_t lastSsrc = 0;
  std::size_t wholeUnits = 0;  // NAL units of the access units received whole
  const auto end = Clock::now() + duration;
  while (Clock::now() < end) {
    const auto frame = player.readFrame(0);
    if (!frame || frame->payload.size() < 14) break;
    const Bytes& wire = frame->payload;
    const auto sequenceNumber = static_cast<std::uint16_t>(wire[2] << 8 | wire[3]);
    const std::uint32_t ssrc = static_cast<std::uint32_t>(wire[8]) << 24 | wire[9] << 16 | wire[10] << 8 | wire[11];
    if (received.packets > 0 && sequenceNumber != static_cast<std::uint16_t>(lastSequenceNumber + 1)) ++received.gaps;
    if (received.packets == 0 || ssrc != lastSsrc) ++received.ssrcs;
    lastSequenceNumber = sequenceNumber;
    lastSsrc = ssrc;
    ++received.packets;
    EXPECT_TRUE(depacketizer.add(std::span(wire).subspan(12)));
    if (wire[1] & 0x80) wholeUnits = depacketizer.units().size();  // the marker ends an access unit
  }
  const auto& units = depacketizer.units();
  if (!units.empty()) received.firstNalType = (units.front()[0] >> 1) & 0x3F;
  // The access unit cut off at the end would decode as a broken picture.
  for (std::size_t i = 0; i < wholeUnits; ++i) {
    received.annexB.insert(received.annexB.end(), {0, 0, 0, 1});
    received.annexB.insert(received.annexB.end(), units[i].begin(), units[i].end());
  }
  return received;
}

// The frames ffmpeg decodes from an Annex B stream.
std::vector<std::string> decodedFrames(const Bytes& annexB, const fs::path& path) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(annexB.data()),
                                              static_cast<std::streamsize>(annexB.size()));
  return framemd5Column(
      runCommand("ffmpeg -hide_banner -loglevel error -f hevc -i " + path.string() + " -f framemd5 - 2>/dev/null"));
}

TEST_F(TunnelEndToEnd, WebSocketAndAwkwardTunnelPlayersGetEveryPacketOfTheClip) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<testing::TestPlayer>()> connect;
  };
  const Case cases[] = {
      {"WebSocket", [&] { return testing::connectPlayer(rtspPort_, PlayerTransport::WebSocket); }},
      {"HTTP tunnel, POST body in awkward pieces",
       [&] {
         auto player = std::make_unique<testing::TestPlayer>(rtspPort_);
         testing::openHttpTunnel(*player, rtspPort_, "awkward-e2e", true);
         return player;
       }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    auto player = test.connect();
    const Received received = receive(*player, url("rtsp", "cam-a"), 6s);
    EXPECT_GE(received.packets, 150u);
    EXPECT_EQ(received.gaps, 0u);
    EXPECT_EQ(received.ssrcs, 1u);
    EXPECT_EQ(received.firstNalType, 32) << "a player starts at a key frame";
    const std::vector<std::string> frames = decodedFrames(received.annexB, dir_ / "received.h265");
    EXPECT_GE(frames.size(), 100u);
    EXPECT_EQ(contiguousRun(frames, clips_->a.frameMd5s), frames.size()) << clipPositions(frames, clips_->a.frameMd5s);
  }
}

}  // namespace
}  // namespace veltra::relaytest
