// RTSP authentication end to end: the program with rtspUser and
// rtspPassword in config.json, fed by the cloud simulator, played by ffmpeg
// and GStreamer with the password in the URL, without it and with a wrong
// one, and by raw players.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <regex>

#include "feeder/feeder.h"
#include "relay_session/cloud_fixture.h"
#include "relay_session/relay_harness.h"
#include "rtsp/digest_client.h"
#include "rtsp/tunnel_player.h"

namespace veltra::relaytest {
namespace {

using testing::DigestPlayer;

const std::string user = "viewer";
// Must never show in any output of the program.
const std::string password = "Tr0ub4dor-3x";

// Lines of ffmpeg's framemd5 output that stand for a decoded frame.
std::size_t framemd5Frames(const std::string& output) {
  std::istringstream lines(output);
  std::size_t frames = 0;
  for (std::string line; std::getline(lines, line);) frames += line.starts_with("0,") ? 1 : 0;
  return frames;
}

class AuthEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!haveTool("ffmpeg") || !haveTool("gst-launch-1.0")) return;
    clipDir_ = fs::temp_directory_path() / ("veltra-auth-clip-" + std::to_string(::getpid()));
    fs::create_directories(clipDir_);
    clip_ = makeClip(clipDir_ / "clip.h265", "testsrc2", 4);
  }
  static void TearDownTestSuite() {
    if (!clipDir_.empty()) fs::remove_all(clipDir_);
  }

  void SetUp() override {
    if (clip_.frameMd5s.empty()) GTEST_SKIP() << "ffmpeg or gst-launch-1.0 missing";
    dir_ = fs::temp_directory_path() / ("veltra-auth-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    rtspPort_ = freeTcpPort();
    cloud_ = std::make_unique<Cloud>(cloudsim::LiveOptions{});
    cloud_->live.addClip("cam", *feeder::readFile(clip_.path.string()));
    cloud_->start();
    writeConfiguration(dir_, rtspPort_, {camera("cam", cloud_->origin->hostText(), "cam")});
    std::ofstream(dir_ / "config.json") << R"({"host": ":)" << rtspPort_ << R"(", "rtspUser": ")" << user
                                        << R"(", "rtspPassword": ")" << password << R"("})";
    std::ofstream(dir_ / "ca.pem") << cloud_->origin->caCertificatePem();
    stderrFd_ = ::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    run_ = std::make_unique<ProgramRun>(VELTRA_BINARY, dir_, dir_ / "ca.pem", stderrFd_);
    ASSERT_TRUE(run_->waitForLines("cam H265 RTSP address")) << run_->transcript();
  }
  void TearDown() override {
    run_.reset();
    if (stderrFd_ >= 0) ::close(stderrFd_);
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // The camera's address with `userInfo` ("user:password@") in it.
  std::string url(const std::string& userInfo = "") const {
    return "rtsp://" + userInfo + "127.0.0.1:" + std::to_string(rtspPort_) + "/cam";
  }

  std::string stderrText() const {
    std::ifstream in(dir_ / "stderr");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  inline static fs::path clipDir_;
  inline static Clip clip_;
  fs::path dir_;
  std::uint16_t rtspPort_ = 0;
  int stderrFd_ = -1;
  std::unique_ptr<Cloud> cloud_;
  std::unique_ptr<ProgramRun> run_;
};

TEST_F(AuthEndToEnd, PlayersWithThePasswordInTheUrlPlayAndOthersGet401AndNoMedia) {
  const std::string rightUser = user + ":" + password + "@";

  // ffmpeg (qop=auth) decodes the clip frame by frame.
  const std::vector<std::string> frames = ffmpegFrames(url(rightUser), 50);
  EXPECT_EQ(contiguousRun(frames, clip_.frameMd5s), 50u) << clipPositions(frames, clip_.frameMd5s);
  // GStreamer (Digest without qop) as well.
  const std::vector<std::string> gstFrames = gstreamerFrames(url(rightUser), clip_, 100, dir_);
  EXPECT_GE(longestContiguousRun(gstFrames, clip_.frameMd5s), 50u) << clipPositions(gstFrames, clip_.frameMd5s);

  for (const std::string& userInfo : {std::string(), user + ":" + password + "x@", "Viewer:" + password + "@"}) {
    SCOPED_TRACE(userInfo.empty() ? "no credentials" : userInfo);
    const std::string ffmpeg = runCommand("timeout 60 ffmpeg -nostdin -hide_banner -v error -rtsp_transport tcp -i " +
                                          url(userInfo) + " -frames:v 5 -f framemd5 - 2>&1");
    EXPECT_NE(ffmpeg.find("401 Unauthorized"), std::string::npos) << ffmpeg;
    EXPECT_EQ(framemd5Frames(ffmpeg), 0u) << ffmpeg;

    const std::string gst = runCommand("timeout -s INT -k 10 8 gst-launch-1.0 -e -v rtspsrc location=" + url(userInfo) +
                                       " protocols=tcp ! rtph265depay ! h265parse ! avdec_h265 ! "
                                       "fakesink silent=false 2>&1");
    EXPECT_NE(gst.find("Unauthorized (401)"), std::string::npos) << gst.substr(0, 3000);
    EXPECT_EQ(gst.find("last-message = chain"), std::string::npos) << gst.substr(0, 3000);
  }

  // Neither the password nor the user name shows anywhere.
  for (const std::string& output : {run_->transcript(), stderrText()}) {
    EXPECT_EQ(output.find(password), std::string::npos) << output;
    EXPECT_EQ(output.find(user), std::string::npos) << output;
  }
}

TEST_F(AuthEndToEnd, RawPlayersMeetTheChallengeAndTheRules) {
  // The challenge, answered before anything else is looked at.
  testing::TestPlayer anonymous(rtspPort_);
  const testing::RtspReply refused = anonymous.request("DESCRIBE", url("/nowhere"));
  EXPECT_EQ(refused.status, 401);
  const std::string challenge = refused.header("WWW-Authenticate");
  EXPECT_TRUE(std::regex_match(challenge, std::regex(R"re(Digest realm="veltra-rtsp", nonce="[0-9a-f]{64}", )re"
                                                     R"re(algorithm=MD5, qop="auth")re")))
      << challenge;

  // An authenticated player plays; its answers count for their own URL only.
  DigestPlayer owner(rtspPort_, user, password);
  ASSERT_EQ(owner.request("DESCRIBE", url()).status, 200);
  const std::string forDescribe = owner.authorizationFor("DESCRIBE", url());
  EXPECT_EQ(anonymous.request("DESCRIBE", url() + "/", {{"Authorization", forDescribe}}).status, 401);
  const auto setup = owner.request("SETUP", url() + "/trackID=0", {{"Transport", "RTP/AVP/TCP;unicast;interleaved=0-1"}});
  ASSERT_EQ(setup.status, 200);
  const std::string session = setup.header("Session").substr(0, 32);
  ASSERT_EQ(owner.request("PLAY", url() + "/", {{"Session", session}}).status, 200);
  ASSERT_TRUE(owner.player.readFrame(0)) << "the owner gets media";

  // Its session is of no use to a connection without the password.
  for (const char* method : {"GET_PARAMETER", "PLAY", "TEARDOWN"}) {
    const testing::RtspReply reply = anonymous.request(method, url() + "/", {{"Session", session}});
    EXPECT_EQ(reply.status, 401) << method;
    EXPECT_FALSE(reply.has("Session")) << method;
  }
  EXPECT_EQ(owner.request("GET_PARAMETER", url() + "/", {{"Session", session}}).status, 200);

  // The right password with a nonce this program did not make (a forged
  // expiry, or one from an earlier run) is stale: the player renews it.
  DigestPlayer renewing(rtspPort_, user, password);
  ASSERT_EQ(renewing.request("OPTIONS", url()).status, 200);
  renewing.challenge->nonce[0] = renewing.challenge->nonce[0] == 'f' ? 'e' : 'f';
  const testing::RtspReply stale = renewing.request("OPTIONS", url());
  EXPECT_EQ(stale.status, 401);
  const auto renewed = testing::parseChallenge(stale.header("WWW-Authenticate"));
  ASSERT_TRUE(renewed);
  EXPECT_TRUE(renewed->stale);
  renewing.challenge = renewed;
  EXPECT_EQ(renewing.request("OPTIONS", url()).status, 200);
}

TEST_F(AuthEndToEnd, ThroughTheTunnelsPlayersAuthenticateLikePlainOnes) {
  const std::string rightUser = user + ":" + password + "@";
  const std::string authority = "127.0.0.1:" + std::to_string(rtspPort_) + "/cam";

  // ffmpeg and GStreamer through the HTTP tunnel, with the password.
  const std::vector<std::string> frames = ffmpegFrames(url(rightUser), 30, "http");
  EXPECT_EQ(contiguousRun(frames, clip_.frameMd5s), 30u) << clipPositions(frames, clip_.frameMd5s);
  const std::vector<std::string> gstFrames = gstreamerFrames("rtsph://" + rightUser + authority, clip_, 75, dir_);
  EXPECT_GE(longestContiguousRun(gstFrames, clip_.frameMd5s), 25u) << clipPositions(gstFrames, clip_.frameMd5s);
  // Without it: 401 and no media.
  const std::string refused = runCommand("timeout 60 ffmpeg -nostdin -hide_banner -v error -rtsp_transport http -i " +
                                         url() + " -frames:v 5 -f framemd5 - 2>&1");
  EXPECT_NE(refused.find("401 Unauthorized"), std::string::npos) << refused;
  EXPECT_EQ(framemd5Frames(refused), 0u) << refused;

  // A WebSocket player meets the same challenge inside the tunnelled RTSP.
  for (const auto transport : {testing::PlayerTransport::WebSocket, testing::PlayerTransport::HttpTunnel}) {
    SCOPED_TRACE(testing::transportName(transport));
    auto anonymous = testing::connectPlayer(rtspPort_, transport);
    EXPECT_EQ(anonymous->request("DESCRIBE", url()).status, 401);
    testing::DigestPlayer viewer(testing::connectPlayer(rtspPort_, transport), user, password);
    ASSERT_EQ(viewer.request("DESCRIBE", url()).status, 200);
    const auto setup =
        viewer.request("SETUP", url() + "/trackID=0", {{"Transport", "RTP/AVP/TCP;unicast;interleaved=0-1"}});
    ASSERT_EQ(setup.status, 200);
    ASSERT_EQ(viewer.request("PLAY", url() + "/", {{"Session", setup.header("Session").substr(0, 32)}}).status, 200);
    EXPECT_TRUE(viewer.player.readFrame(0)) << "the authenticated player gets media";
  }
}

}  // namespace
}  // namespace veltra::relaytest
