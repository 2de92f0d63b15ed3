// What players meet end to end, the program against the cloud simulator:
// joins at any moment start cleanly, big key frames arrive whole, and
// players that stop reading (or a standard error nobody drains) hold up no
// one.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <future>
#include <random>
#include <regex>

#include "feeder/feeder.h"
#include "relay_session/cloud_fixture.h"
#include "relay_session/relay_harness.h"
#include "rtsp/test_player.h"

namespace veltra::relaytest {
namespace {

using namespace std::chrono_literals;

// A raw player of one camera: DESCRIBE, SETUP over TCP, PLAY.
std::unique_ptr<testing::TestPlayer> startPlayer(std::uint16_t port, const std::string& deviceId,
                                                 int receiveBuffer = 0) {
  auto player = std::make_unique<testing::TestPlayer>(port, receiveBuffer);
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/" + deviceId;
  EXPECT_EQ(player->request("DESCRIBE", url).status, 200);
  const auto setup = player->request("SETUP", url + "/trackID=0", {{"Transport", "RTP/AVP/TCP;unicast;interleaved=0-1"}});
  EXPECT_EQ(setup.status, 200);
  const std::string session = setup.header("Session").substr(0, setup.header("Session").find(';'));
  EXPECT_EQ(player->request("PLAY", url + "/", {{"Session", session}}).status, 200);
  return player;
}

struct RtpPacket {
  std::uint16_t sequenceNumber = 0;
  bool marker = false;
  int firstNalType = -1;  // of the payload's first unit (aggregated or fragmented units included)
};

RtpPacket parse(const Bytes& wire) {
  RtpPacket packet;
  packet.sequenceNumber = static_cast<std::uint16_t>(wire[2] << 8 | wire[3]);
  packet.marker = (wire[1] & 0x80) != 0;
  if (wire.size() < 14) return packet;
  const int type = (wire[12] >> 1) & 0x3F;
  if (type == 48 && wire.size() >= 17) {
    packet.firstNalType = (wire[16] >> 1) & 0x3F;
  } else if (type == 49 && wire.size() >= 15) {
    packet.firstNalType = wire[14] & 0x3F;
  } else {
    packet.firstNalType = type;
  }
  return packet;
}

// Every RTP packet a player reads for `duration`.
std::vector<RtpPacket> readFor(testing::TestPlayer& player, std::chrono::seconds duration) {
  std::vector<RtpPacket> packets;
  const auto end = Clock::now() + duration;
  while (Clock::now() < end) {
    const auto frame = player.readFrame(0);
    if (!frame) break;
    if (frame->payload.size() >= 12) packets.push_back(parse(frame->payload));
  }
  return packets;
}

// Sequence numbers that do not follow the one before.
std::size_t gapsIn(const std::vector<RtpPacket>& packets) {
  std::size_t gaps = 0;
  for (std::size_t i = 1; i < packets.size(); ++i) {
    if (packets[i].sequenceNumber != static_cast<std::uint16_t>(packets[i - 1].sequenceNumber + 1)) ++gaps;
  }
  return gaps;
}

// What ffmpeg complains about while decoding `frames` frames of `url`. Not
// counted: its muxer's note that two pictures came too close together for
// its frame rate, which the wall-clock timestamps allow when the machine is
// busy and two messages are read back to back; it is no decoding fault.
// Nor is ffmpeg's "Last message repeated N times" after that note.
std::string ffmpegErrors(const std::string& url, int frames) {
  const std::string output = runCommand("timeout 60 ffmpeg -nostdin -hide_banner -v error -rtsp_transport tcp -i " +
                                        url + " -frames:v " + std::to_string(frames) + " -f null - 2>&1");
  std::istringstream lines(output);
  std::string complaints;
  bool previousIgnored = false;
  for (std::string line; std::getline(lines, line);) {
    const bool repeat = line.find("Last message repeated") != std::string::npos;
    const bool ignored = repeat ? previousIgnored : line.find("non monotonically increasing dts to muxer") != std::string::npos;
    if (!ignored) complaints += line + "\n";
    previousIgnored = ignored;
  }
  return complaints;
}

// A clip made once per build directory (every test runs in a process of its
// own); the rename makes it appear whole to tests running at the same time.
Clip cachedClip(const std::string& name, const std::function<Clip(const fs::path&)>& make) {
  const fs::path dir = fs::path(VELTRA_BUILD_DIR) / "delivery-e2e-clips";
  fs::create_directories(dir);
  const fs::path path = dir / name;
  if (!fs::exists(path)) {
    const fs::path part = dir / (name + ".part" + std::to_string(::getpid()));
    make(part);
    fs::rename(part, path);
  }
  Clip clip;
  clip.path = path;
  return clip;
}

class DeliveryEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!haveTool("ffmpeg") || !haveTool("gst-launch-1.0")) return;
    // A still scene but for a counter: P-frames of a few hundred bytes,
    // small enough to share a packet with the parameter sets.
    still_ = cachedClip("still.h265", [](const fs::path& path) { return makeClip(path, "testsrc", 4, 640, 360); });
    fourSlices_ = cachedClip("slices.h265", [](const fs::path& path) {
      return makeClip(path, "testsrc2", 4, 640, 360, 0, "slices=4");
    });
    // A camera's usual 4 Mbit/s.
    camera_ = cachedClip("camera.h265", [](const fs::path& path) { return makeClip(path, "testsrc2", 2, 1280, 720, 4000); });
    // Fixed noise at a low quantiser: key frames of several hundred packets.
    bigKeyFrames_ = cachedClip("big.h265", [](const fs::path& path) {
      return makeClip(path, "testsrc2", 2, 1280, 720, 0, "qp=10", "noise=alls=60:allf=u");
    });
    // A key frame every 4 s, as many cloud cameras send.
    sparseKeyFrames_ = cachedClip("sparse.h265", [](const fs::path& path) {
      return makeClip(path, "testsrc2", 8, 640, 360, 0, "keyint=100:min-keyint=100");
    });
    ready_ = true;
  }

  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "ffmpeg or gst-launch-1.0 missing";
    dir_ = fs::temp_directory_path() / ("veltra-delivery-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    rtspPort_ = freeTcpPort();
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // The simulator streaming `clips` (device id, clip), one picture per
  // message, and the program serving them.
  void start(const std::vector<std::pair<std::string, const Clip*>>& clips, int stderrFd = -1,
             const std::string& extraConfig = "", cloudsim::LiveOptions live = {}, rlim_t descriptorLimit = 0) {
    cloud_ = std::make_unique<Cloud>(std::move(live));
    for (const auto& [id, clip] : clips) cloud_->live.addClip(id, *feeder::readFile(clip->path.string()));
    cloud_->start();
    std::vector<Video> cameras;
    for (const auto& [id, clip] : clips) cameras.push_back(camera(id, cloud_->origin->hostText(), id));
    writeConfiguration(dir_, rtspPort_, cameras);
    if (!extraConfig.empty()) {
      std::ofstream(dir_ / "config.json") << R"({"host": ":)" << rtspPort_ << R"(", )" << extraConfig << "}";
    }
    std::ofstream(dir_ / "ca.pem") << cloud_->origin->caCertificatePem();
    run_ = std::make_unique<ProgramRun>(VELTRA_BINARY, dir_, dir_ / "ca.pem", stderrFd, descriptorLimit);
    for (const auto& [id, clip] : clips) {
      ASSERT_TRUE(run_->waitForLines(id + " connected, forwarding H265 directly")) << run_->transcript();
      ASSERT_TRUE(run_->waitForLines(id + " H265 RTSP address")) << run_->transcript();
    }
  }

  std::string url(const std::string& deviceId) const {
    return "rtsp://127.0.0.1:" + std::to_string(rtspPort_) + "/" + deviceId;
  }

  inline static bool ready_ = false;
  inline static Clip still_, fourSlices_, camera_, bigKeyFrames_, sparseKeyFrames_;
  fs::path dir_;
  std::uint16_t rtspPort_ = 0;
  std::unique_ptr<Cloud> cloud_;
  std::unique_ptr<ProgramRun> run_;
};

TEST_F(DeliveryEndToEnd, PlayersJoiningAtAnyMomentDecodeWithoutAnError) {
  start({{"still", &still_}, {"slices", &fourSlices_}});

  // Ten ffmpeg joins per camera at random moments: not one complaint.
  auto joins = [&](const std::string& id, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::string> complaints;
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 1000));
      const std::string errors = ffmpegErrors(url(id), 30);
      if (!errors.empty()) complaints.push_back("join " + std::to_string(i) + ": " + errors);
    }
    return complaints;
  };
  auto slices = std::async(std::launch::async, joins, "slices", 2u);
  for (const std::string& complaint : joins("still", 1)) ADD_FAILURE() << "still: " << complaint;
  for (const std::string& complaint : slices.get()) ADD_FAILURE() << "slices: " << complaint;

  // A raw player's first unit is a VPS, at the head of a key picture.
  for (const std::string id : {"still", "slices"}) {
    auto player = startPlayer(rtspPort_, id);
    const auto first = player->readFrame(0);
    ASSERT_TRUE(first) << id;
    EXPECT_EQ(parse(first->payload).firstNalType, 32) << id;
  }

  // GStreamer decodes both without an error.
  for (const std::string id : {"still", "slices"}) {
    const std::string log = runCommand("timeout -s INT -k 10 60 gst-launch-1.0 -e -v rtspsrc location=" + url(id) +
                                       " protocols=tcp ! rtph265depay ! h265parse ! avdec_h265 ! " +
                                       gstreamerStopAfter(50) + " ! fakesink silent=false 2>&1");
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << id << ": " << log.substr(0, 3000);
    std::size_t decoded = 0;
    for (auto at = log.find("last-message = chain"); at != std::string::npos; at = log.find("last-message = chain", at + 1)) {
      ++decoded;
    }
    EXPECT_GE(decoded, 50u) << id;
  }
}

TEST_F(DeliveryEndToEnd, KeyFramesOfHundredsOfPacketsArriveWhole) {
  start({{"big", &bigKeyFrames_}});
  auto player = startPlayer(rtspPort_, "big");
  // A reader starved of CPU on a loaded machine can fall 256 packets behind
  // and then loses whole units by design, which the program logs; such a
  // reading is repeated once. A key frame cut short gaps every time.
  std::vector<RtpPacket> packets;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    const auto overflowsBefore = run_->countLines("write queue is full");
    packets = readFor(*player, 15s);
    ASSERT_FALSE(packets.empty());
    if (gapsIn(packets) == 0 || run_->countLines("write queue is full") == overflowsBefore) break;
  }
  EXPECT_EQ(gapsIn(packets), 0u);

  // Access units that begin with the VPS: the key frames, each whole.
  std::size_t keyFrames = 0;
  std::size_t largest = 0;
  std::size_t unitStart = 0;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (!packets[i].marker) continue;
    if (packets[unitStart].firstNalType == 32) {
      ++keyFrames;
      largest = std::max(largest, i + 1 - unitStart);
    }
    unitStart = i + 1;
  }
  EXPECT_GE(keyFrames, 5u);
  EXPECT_GT(largest, 400u) << "key frames too small for this test";
}

TEST_F(DeliveryEndToEnd, WithInstantStartPlayersBeginWithThePicturesAlreadySent) {
  start({{"sparse", &sparseKeyFrames_}}, -1, R"("instantStart": true)");
  const std::vector<std::string> clipMd5s = framemd5Column(runCommand(
      "ffmpeg -hide_banner -loglevel error -i " + sparseKeyFrames_.path.string() + " -f framemd5 - 2>/dev/null"));
  std::mt19937 rng(5);
  for (int join = 0; join < 5; ++join) {
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 4000));
    // A raw player: the first packet is the one RTP-Info names, it begins
    // with the VPS, and it was sent before PLAY: its timestamp is not after
    // the stream's time at PLAY, which is RTP-Info's rtptime plus a tenth of
    // a second (a key frame may have arrived just before PLAY).
    testing::TestPlayer player(rtspPort_);
    const auto setup = player.request("SETUP", url("sparse") + "/trackID=0", {{"Transport", "RTP/AVP/TCP"}});
    const auto playing = player.request("PLAY", url("sparse") + "/", {{"Session", setup.header("Session").substr(0, 32)}});
    std::smatch info;
    const std::string rtpInfo = playing.header("RTP-Info");
    ASSERT_TRUE(std::regex_search(rtpInfo, info, std::regex(";seq=([0-9]+);rtptime=([0-9]+)"))) << rtpInfo;
    const auto first = player.readFrame(0);
    ASSERT_TRUE(first);
    EXPECT_EQ(parse(first->payload).sequenceNumber, std::stoul(info[1])) << "join " << join;
    EXPECT_EQ(parse(first->payload).firstNalType, 32) << "join " << join;
    const Bytes& wire = first->payload;
    const std::uint32_t timestamp = std::uint32_t{wire[4]} << 24 | std::uint32_t{wire[5]} << 16 |
                                    std::uint32_t{wire[6]} << 8 | wire[7];
    const std::uint32_t streamTimeAtPlay = static_cast<std::uint32_t>(std::stoul(info[2])) + 90000 / 10;
    EXPECT_GE(static_cast<std::int32_t>(streamTimeAtPlay - timestamp), 0)
        << "join " << join << ": the first packet was not sent before PLAY";

    // ffmpeg's first frame is one of the clip's, decoded without a complaint.
    const auto started = Clock::now();
    const std::string output = runCommand("timeout 60 ffmpeg -nostdin -hide_banner -v error -rtsp_transport tcp -i " +
                                          url("sparse") + " -frames:v 1 -f framemd5 - 2>&1");
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const std::vector<std::string> frames = framemd5Column(output);
    ASSERT_EQ(frames.size(), 1u) << output;
    EXPECT_NE(std::find(clipMd5s.begin(), clipMd5s.end(), frames[0]), clipMd5s.end()) << output;
    ::testing::Test::RecordProperty("first_frame_seconds_" + std::to_string(join), std::to_string(seconds));
  }

  // Decoding goes on from the burst into the live pictures frame by frame.
  const std::vector<std::string> frames = ffmpegFrames(url("sparse"), 60);
  EXPECT_EQ(contiguousRun(frames, clipMd5s), 60u) << clipPositions(frames, clipMd5s);

  // GStreamer decodes from the first picture on without an error.
  const std::string log = runCommand("timeout -s INT -k 10 60 gst-launch-1.0 -e -v rtspsrc location=" + url("sparse") +
                                     " protocols=tcp ! rtph265depay ! h265parse ! avdec_h265 ! " +
                                     gstreamerStopAfter(10) + " ! fakesink silent=false 2>&1");
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log.substr(0, 3000);
  EXPECT_NE(log.find("last-message = chain"), std::string::npos) << log.substr(0, 3000);
}

TEST_F(DeliveryEndToEnd, ACrowdOfSilentConnectionsLeavesDescriptorsForTheCloudAndRoomForPlayers) {
  // The cloud drops the camera's first connection a few seconds in, while
  // the crowd is there: the camera must reconnect all the same.
  cloudsim::LiveOptions live;
  live.ending = cloudsim::Ending::DropTcp;
  live.endAfterMessages = 100;
  live.faultyConnections = 1;
  start({{"still", &still_}}, -1, "", live, 1024);

  std::vector<int> crowd;
  for (int i = 0; i < 1100; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(rtspPort_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << i;
    crowd.push_back(fd);
  }
  EXPECT_TRUE(run_->waitForLines("still connected, forwarding H265 directly", 2, 60s))
      << "the camera did not reconnect:\n" << run_->transcript();
  {
    auto player = startPlayer(rtspPort_, "still");
    const auto first = player->readFrame(0);
    ASSERT_TRUE(first) << "a new player got no video beside the crowd";
    EXPECT_EQ(parse(first->payload).firstNalType, 32);
  }
  for (int fd : crowd) ::close(fd);
  EXPECT_TRUE(run_->running());
  auto player = startPlayer(rtspPort_, "still");
  EXPECT_TRUE(player->readFrame(0)) << "no video after the crowd left";
  EXPECT_EQ(run_->transcript().find("Too many open files"), std::string::npos) << run_->transcript();
}

// Four players that never read beside one that does, for 25 s.
class StalledPlayers : public DeliveryEndToEnd, public ::testing::WithParamInterface<bool> {};

TEST_P(StalledPlayers, CostOneLineEachAndHoldUpNoOne) {
  const bool stderrStuck = GetParam();
  int stderrFds[2] = {-1, -1};
  if (stderrStuck) {
    // A pipe nobody reads, full before the program starts: any write to
    // standard error would block.
    ASSERT_EQ(::pipe(stderrFds), 0);
    ::fcntl(stderrFds[1], F_SETPIPE_SZ, 4096);
    ::fcntl(stderrFds[1], F_SETFL, O_NONBLOCK);
    const std::string filler(4096, 'x');
    while (::write(stderrFds[1], filler.data(), filler.size()) > 0) {
    }
    ::fcntl(stderrFds[1], F_SETFL, 0);
  } else {
    stderrFds[1] = ::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(stderrFds[1], 0);
  }
  start({{"camera", &camera_}}, stderrFds[1]);
  ::close(stderrFds[1]);

  std::vector<std::unique_ptr<testing::TestPlayer>> stalled;
  for (int i = 0; i < 4; ++i) stalled.push_back(startPlayer(rtspPort_, "camera", 4096));
  auto reader = startPlayer(rtspPort_, "camera");
  const std::vector<RtpPacket> packets = readFor(*reader, 25s);

  EXPECT_TRUE(run_->running());
  EXPECT_GE(packets.size(), 500u);
  EXPECT_EQ(gapsIn(packets), 0u);
  if (!stderrStuck) {
    std::ifstream in(dir_ / "stderr");
    const std::string errors((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::regex line("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} write queue is full\n");
    const auto lines = std::distance(std::sregex_iterator(errors.begin(), errors.end(), line), std::sregex_iterator());
    EXPECT_GE(lines, 1) << "the stalled players never fell behind";
    EXPECT_LE(lines, 4) << "[" << errors.substr(0, 500) << "]";
  }
  if (stderrFds[0] >= 0) ::close(stderrFds[0]);
}

INSTANTIATE_TEST_SUITE_P(StandardError, StalledPlayers, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "NobodyReadsStandardError" : "StandardErrorToAFile"; });

}  // namespace
}  // namespace veltra::relaytest
