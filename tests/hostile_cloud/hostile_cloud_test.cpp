// The program against a live endpoint that sends hostile messages (a header
// nested 300,000 levels deep, 2,000,000 units of 3 bytes in one message, a
// VPS of 1 MiB): it stays up, the camera serves again after the reconnection
// that follows each one, and its peak memory grows by a bounded amount.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "cloudsim/hostile.h"
#include "cloudsim/live_service.h"
#include "cloudsim/origin.h"
#include "feeder/feeder.h"
#include "relay_session/relay_harness.h"
#include "rtp/h265_depacketizer.h"
#include "rtsp/test_player.h"

namespace veltra::relaytest {
namespace {

using cloudsim::Hostile;
using namespace std::chrono_literals;

// Peak RSS says nothing under a sanitizer (shadow memory, quarantine).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool underSanitizer = true;
#elif defined(__has_feature)
constexpr bool underSanitizer = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool underSanitizer = false;
#endif

constexpr Hostile everyKind[] = {Hostile::DeepJson, Hostile::TinyUnits, Hostile::HugeVps};
constexpr std::size_t maxPeakGrowthKiB = 64 * 1024;

// The simulator's events, for waiting on them.
class Events {
 public:
  void tell(const std::string& event) {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
    arrived_.notify_all();
  }
  bool waitFor(const std::string& event, std::chrono::seconds patience = 120s) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, patience,
                             [&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> events_;
};

// A "Vm...:" figure of /proc/<pid>/status in KiB, or nothing once the
// process has gone.
std::optional<std::size_t> statusKiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) return std::stoul(line.substr(field.size() + 1));
  }
  return std::nullopt;
}

bool isRunning(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("State:")) return line.find('Z') == std::string::npos && line.find('X') == std::string::npos;
  }
  return false;
}

// Plays the camera's stream until a key frame (an IDR picture) arrives.
// Empty when video came, else what went wrong.
std::string keyFrameArrives(std::uint16_t rtspPort, const std::string& deviceId) {
  testing::TestPlayer player(rtspPort);
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(rtspPort) + "/" + deviceId;
  if (const int status = player.request("DESCRIBE", url).status; status != 200) {
    return "DESCRIBE answered " + std::to_string(status);
  }
  const auto setup = player.request("SETUP", url + "/trackID=0", {{"Transport", "RTP/AVP/TCP;unicast;interleaved=0-1"}});
  const std::string session = setup.header("Session").substr(0, setup.header("Session").find(';'));
  if (player.request("PLAY", url + "/", {{"Session", session}}).status != 200) return "PLAY refused";
  testing::H265Depacketizer depacketizer;
  // A GOP lasts one second, some ten packets of a 320x240 clip per picture.
  for (int packets = 0; packets < 5000; ++packets) {
    auto frame = player.readFrame(0);
    if (!frame) return "no video after " + std::to_string(packets) + " packets";
    if (frame->payload.size() < 12 || !depacketizer.add(ByteSpan(frame->payload).subspan(12))) continue;
    for (const Bytes& unit : depacketizer.units()) {
      const int type = (unit[0] >> 1) & 0x3F;
      if (type == 19 || type == 20) return {};
    }
    depacketizer.units().clear();
  }
  return "no key frame in 5000 packets";
}

class HostileCloud : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!haveTool("ffmpeg")) return;
    clipDir_ = new fs::path(fs::temp_directory_path() / ("veltra-hostile-clips-" + std::to_string(::getpid())));
    fs::create_directories(*clipDir_);
    clip_ = new Clip(makeClip(*clipDir_ / "yard.h265", "testsrc2", 2));
  }
  static void TearDownTestSuite() {
    if (clipDir_) fs::remove_all(*clipDir_);
    delete clip_;
    delete clipDir_;
  }

  void SetUp() override {
    if (!clip_) GTEST_SKIP() << "ffmpeg missing";
    ASSERT_FALSE(clip_->frameMd5s.empty());
    dir_ = fs::temp_directory_path() / ("veltra-hostile-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    rtspPort_ = freeTcpPort();

    live_ = std::make_unique<cloudsim::LiveService>(cloudsim::LiveOptions{});
    live_->setObserver([this](const std::string& event) { events_.tell(event); });
    live_->addClip("cam-yard", *feeder::readFile(clip_->path.string()));
    auto origin = cloudsim::Origin::create({});
    ASSERT_TRUE(origin) << origin.error().message();
    origin_ = std::move(*origin);
    origin_->route("/h5player/live", [this](wsserver::Peer& peer, const wsserver::RequestHead& head) {
      return live_->serve(peer, head);
    });
    ASSERT_TRUE(origin_->start());

    writeConfiguration(dir_, rtspPort_, {camera("Yard", origin_->hostText(), "cam-yard")});
    std::ofstream(dir_ / "ca.pem") << origin_->caCertificatePem();
    run_ = std::make_unique<ProgramRun>(VELTRA_BINARY, dir_, dir_ / "ca.pem");
    ASSERT_TRUE(run_->waitForLines("Yard H265 RTSP address")) << run_->transcript();
    ASSERT_EQ(keyFrameArrives(rtspPort_, "cam-yard"), "") << run_->transcript();
  }
  void TearDown() override {
    run_.reset();
    if (origin_) origin_->stop();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Has the endpoint send one message of `kind` and close; waits until the
  // program has connected again. Empty when it did, else what went wrong.
  std::string sendAndReconnect(Hostile kind, std::size_t connectionNumber) {
    live_->sendHostile(kind);
    const std::string name(cloudsim::hostileName(kind));
    if (!events_.waitFor("hostile: cam-yard " + name + " sent")) return name + " was never sent";
    if (!run_->waitForLines("Yard connected, forwarding H265 directly", connectionNumber, 120s)) {
      return "no reconnection after " + name;
    }
    if (!isRunning(run_->pid())) return "the program ended after " + name;
    return {};
  }

  static Clip* clip_;
  static fs::path* clipDir_;
  fs::path dir_;
  std::uint16_t rtspPort_ = 0;
  Events events_;
  std::unique_ptr<cloudsim::LiveService> live_;
  std::unique_ptr<cloudsim::Origin> origin_;
  std::unique_ptr<ProgramRun> run_;
};

Clip* HostileCloud::clip_ = nullptr;
fs::path* HostileCloud::clipDir_ = nullptr;

TEST_F(HostileCloud, ProgramStaysUpAndServesAgainAfterEachHostileMessage) {
  std::size_t connections = 1;
  for (Hostile kind : everyKind) {
    const std::string name(cloudsim::hostileName(kind));
    ASSERT_EQ(sendAndReconnect(kind, ++connections), "") << run_->transcript();
    EXPECT_EQ(keyFrameArrives(rtspPort_, "cam-yard"), "") << "after " << name << "\n" << run_->transcript();
  }
  EXPECT_TRUE(isRunning(run_->pid()));
}

// Fails until the relay bounds what one message may cost; the figures of
// each step are in the failure message.
TEST_F(HostileCloud, PeakRssGrowsLessThan64MiBThroughHostileMessages) {
  if (underSanitizer) GTEST_SKIP() << "a sanitizer's shadow memory and quarantine make peak RSS meaningless";
  const std::optional<std::size_t> baseline = statusKiB(run_->pid(), "VmHWM");
  ASSERT_TRUE(baseline);
  std::string steps;
  std::size_t connections = 1;
  for (Hostile kind : everyKind) {
    ASSERT_EQ(sendAndReconnect(kind, ++connections), "") << run_->transcript();
    const std::optional<std::size_t> peak = statusKiB(run_->pid(), "VmHWM");
    ASSERT_TRUE(peak);
    steps += std::string(cloudsim::hostileName(kind)) + ": +" + std::to_string((*peak - *baseline) / 1024) + " MiB; ";
  }
  const std::size_t growth = *statusKiB(run_->pid(), "VmHWM") - *baseline;
  EXPECT_LT(growth, maxPeakGrowthKiB) << "peak RSS from " << *baseline / 1024 << " MiB: " << steps;
}

}  // namespace
}  // namespace veltra::relaytest
