// Discovery end to end: the real program, configured with nothing but an
// online token and a mobile number, signs in to the cloud simulator over real
// TLS (its throwaway CA through SSL_CERT_FILE), saves the cameras it finds to
// video.json and streams them to ffmpeg.
//
// The service addresses are settings of the build, so these tests run only
// when the four CLOUD_*_BASE settings are one https://localhost:PORT origin;
// the simulator then listens on PORT.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>

#include "cloud_settings.h"
#include "cloudsim/cloud_services.h"
#include "support/child_process.h"
#include "relay_session/relay_harness.h"

namespace veltra::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::IsSupersetOf;
using ::testing::Not;
using ::testing::StartsWith;
using relaytest::Clip;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every service base must start with this prefix, and only the port digits may follow it.
constexpr std::string_view localOrigin = "https://localhost:";
// The token goes both into config.json and to the simulator, so sign-in succeeds only when the two
// are equal. The error-case test puts a different token in config.json to get a refusal without
// any --fail option.
const std::string onlineToken = "e2e-online-token-7c1d9a0b3e5f42c68d17b2a9e04f3c51";
const std::string mobile = "13912345678";
// The tests compare the output and video.json against these fields, and expectNoSecretIn checks
// that none of the tokens or the ticket leaks.
const cloudsim::CloudAccount simulated;  // the tokens and ticket the simulator hands out

// The simulator's port when the build's four service origins are one
// https://localhost:PORT.
std::optional<std::uint16_t> simulatorPort() {
  const std::string_view base = cloud_settings::videoBase;
  // The simulator serves every service on one port, so all four bases must be byte-equal to the
  // video base. One differing base returns no port, and every test is then skipped.
  for (std::string_view other : {cloud_settings::loginBase, cloud_settings::ticketBase, cloud_settings::dispatcherBase}) {
    if (other != base) return std::nullopt;
  }
  if (!base.starts_with(localOrigin)) return std::nullopt;
  const std::string_view digits = base.substr(localOrigin.size());
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port == 0) return std::nullopt;
  return port;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A program line without its "YYYY-MM-DD hh:mm:ss: " prefix.
std::string message(const std::string& line) {
  // The stamp is 19 characters followed by ": ", and only the '-' at index 4 and the ':' at index
  // 19 are checked. For example, "YYYY-MM-DD hh:mm:ss: port 1" becomes "port 1", and any shorter
  // or differently shaped line is returned unchanged.
  constexpr std::size_t stampLength = 21;
  return line.size() >= stampLength && line[4] == '-' && line[19] == ':' ? line.substr(stampLength) : line;
}

std::vector<std::string> messages(const ChildProcess& program) {
  std::vector<std::string> all;
  // Keeps the program's line order, because callers compare lines by index.
  for (const std::string& line : program.lines()) all.push_back(message(line));
  return all;
}

// Compares lines with expectations; an expectation ending in "…" is a prefix.
void expectLinesMatch(const std::vector<std::string>& got, const std::vector<std::string>& want,
                      const std::string& context) {
  // The ellipsis is one multi-byte character, so its byte length, not 1, is what gets cut from the
  // expectation.
  const std::string ellipsis = "…";
  // An ASSERT here returns only from this helper. The counts must match before lines are compared
  // index by index.
  ASSERT_EQ(got.size(), want.size()) << context;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i].ends_with(ellipsis)) {
      // For example, the expectation "获取 Ticket: …" accepts any line that begins "获取 Ticket: ",
      // whatever value follows.
      EXPECT_THAT(got[i], StartsWith(want[i].substr(0, want[i].size() - ellipsis.size()))) << context;
    } else {
      EXPECT_EQ(got[i], want[i]) << context;
    }
  }
}

// Matches raw lines with any time stamp still in place. The simulator's "request: ", "violation: "
// and "live: " lines are read this way.
std::vector<std::string> linesStartingWith(const ChildProcess& process, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& line : process.lines()) {
    if (line.starts_with(prefix)) found.push_back(line);
  }
  return found;
}

// The simulator logs one request line per sign-in step, in this order. Tests compare whole lists,
// so a repeated, extra or reordered request fails.
const std::vector<std::string> signInPaths = {
    "request: POST /mobileService/onLine.htm", "request: GET /qiro_ng/getTicketByNative",
    "request: POST /kavrin/dispatcher", "request: POST /h5player/api/open/cloud/thirdLogin",
    "request: POST /h5player/api/open/esd/deviceList"};

// These are the lines after the banner on a successful sign-in; the three that end in the ellipsis
// are prefix matches.
const std::vector<std::string> signedInLines = {"获取账号中的摄像头设备...", "登录成功: " + simulated.mobileText,
                                                "获取 Ticket: …", "获取 accessToken: …", "获取视频云 Token: …"};

class DiscoveryEndToEnd : public ::testing::Test {
 protected:
  // This runs once per suite. When there is no port or no ffmpeg it returns with every pointer
  // still null, and SetUp then skips each test. The pid in the directory name keeps concurrent
  // runs apart.
  static void SetUpTestSuite() {
    if (!simulatorPort() || !relaytest::haveTool("ffmpeg")) return;
    clipDir_ = new fs::path(fs::temp_directory_path() / ("veltra-discovery-clips-" + std::to_string(::getpid())));
    fs::create_directories(*clipDir_);
    // The two clips use different test patterns, so their frame hashes differ and a stream sent to
    // the wrong camera is caught.
    frontClip_ = new Clip(relaytest::makeClip(*clipDir_ / "front.h265", "testsrc2", 2));
    hallClip_ = new Clip(relaytest::makeClip(*clipDir_ / "hall.h265", "smptebars", 2));
  }
  static void TearDownTestSuite() {
    // The pointers stay null when set-up returned early, and deleting null does nothing.
    if (clipDir_) fs::remove_all(*clipDir_);
    delete frontClip_;
    delete hallClip_;
    delete clipDir_;
  }

  void SetUp() override {
    // Checked before the clips, so a build with mismatched origins reports that reason rather than
    // a missing ffmpeg.
    if (!simulatorPort()) {
      GTEST_SKIP() << "this build's cloud services are not one https://localhost:PORT origin; configure with "
                      "-DCLOUD_LOGIN_BASE=https://localhost:18443 and the same value for CLOUD_TICKET_BASE, "
                      "CLOUD_DISPATCHER_BASE and CLOUD_VIDEO_BASE (scripts/test.sh does)";
    }
    if (!frontClip_) GTEST_SKIP() << "ffmpeg missing";
    // An empty hash list would leave expectPlays with nothing to match against.
    ASSERT_FALSE(frontClip_->frameMd5s.empty());
    ASSERT_FALSE(hallClip_->frameMd5s.empty());
    port_ = *simulatorPort();
    liveHost_ = "localhost:" + std::to_string(port_);
    // The pid plus the test name give each test its own directory, and remove_all clears anything
    // left by an earlier run.
    dir_ = fs::temp_directory_path() / ("veltra-discovery-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "run");
    // This is the RTSP port written into config.json as ":PORT", and it is the port expectPlays
    // connects to.
    rtspPort_ = relaytest::freeTcpPort();
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Four cameras: two that can be relayed (the second without a region of
  // its own), one offline, one without relay.
  static std::vector<std::string> accountCameras() {
    // Only cam-front and cam-hall are expected in video.json; the offline camera and the camera
    // with relay=none are expected to be skipped.
    return {"--camera", "cam-front,name=门口,channel=1,share=s-front,relay=10.0.0.5:7001,clip=" + frontClip_->path.string(),
            "--camera", "cam-garage,name=Garage,status=offline",
            "--camera", "cam-garden,name=Garden,relay=none",
            "--camera", "cam-hall,name=Hall 2,region=,relay=10.0.0.6:7002,clip=" + hallClip_->path.string()};
  }

  // video.json as discovery writes it for accountCameras().
  std::string expectedVideoFile() const {
    // The text is built byte for byte: two-space entry indent, four-space fields, fixed key order
    // and no trailing newline. Any change to the program's JSON layout fails the comparison.
    const auto entry = [&](std::string name, std::string deviceId, std::string channel, std::string share,
                           std::string relay) {
      return "  {\n    \"name\": \"" + name + "\",\n    \"wsHost\": \"" + liveHost_ + "\",\n    \"deviceId\": \"" +
             deviceId + "\",\n    \"channelNo\": \"" + channel + "\",\n    \"shareId\": \"" + share +
             "\",\n    \"token\": \"" + simulated.videoToken + "\",\n    \"relayServer\": \"" + relay + "\"\n  }";
    };
    // cam-hall gives no channel or share, so its expected entry carries "0" and "share-cam-hall".
    return "[\n" + entry("门口", "cam-front", "1", "s-front", "10.0.0.5:7001") + ",\n" +
           entry("Hall 2", "cam-hall", "0", "share-cam-hall", "10.0.0.6:7002") + "\n]";
  }

  // Starts the simulator on the build's port with the build's client
  // settings, the account's credentials and `extra` options.
  std::unique_ptr<ChildProcess> startSimulator(const std::vector<std::string>& extra) {
    // The simulator receives the same keys, ids and signing secret that the build compiled into
    // the program, and a CA path inside dir_ that startProgram later passes as SSL_CERT_FILE.
    std::vector<std::string> argv = {VELTRA_CLOUDSIM,
                                     "--port", std::to_string(port_),
                                     "--ca-file", caFile().string(),
                                     "--online-token", onlineToken,
                                     "--mobile", mobile,
                                     "--product-key", std::string(cloud_settings::productKey),
                                     "--app-id", std::string(cloud_settings::appId),
                                     "--app-key", std::string(cloud_settings::appKey),
                                     "--client-id", std::string(cloud_settings::dispatcherClientId),
                                     "--signing-secret", std::string(cloud_settings::signingSecret)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto simulator = std::make_unique<ChildProcess>(argv, dir_);
    // A "port " line marks the simulator as ready. Returning null on failure lets callers stop
    // with ASSERT_TRUE.
    const bool listening = simulator->waitForLine([](const std::string& line) { return line.starts_with("port "); });
    EXPECT_TRUE(listening) << "the simulator did not start:\n" << simulator->transcript();
    return listening ? std::move(simulator) : nullptr;
  }

  void writeConfig(const std::string& token) const {
    // Values are inserted without JSON escaping, so a token must not contain quotes or
    // backslashes.
    std::ofstream(dir_ / "run" / "config.json")
        << R"({"host": ":)" << rtspPort_ << R"(", "mobile": ")" << mobile << R"(", "token": ")" << token << R"("})";
  }

  std::unique_ptr<ChildProcess> startProgram() const {
    // The program's working directory is dir_/run, so it reads config.json and writes video.json
    // there. ca.pem sits one level up, in dir_.
    return std::make_unique<ChildProcess>(std::vector<std::string>{VELTRA_BINARY}, dir_ / "run",
                                          std::map<std::string, std::string>{{"SSL_CERT_FILE", caFile().string()}});
  }

  fs::path caFile() const { return dir_ / "ca.pem"; }
  fs::path videoFile() const { return dir_ / "run" / "video.json"; }
  std::string rtspUrl(const std::string& deviceId) const {
    return "rtsp://127.0.0.1:" + std::to_string(rtspPort_) + "/" + deviceId;
  }

  // The camera's stream decodes in ffmpeg into frames of its own clip.
  void expectPlays(const std::string& deviceId, const Clip& clip) const {
    // Asks ffmpeg for frames from the camera's RTSP path. At least 3 frames must decode, and a run
    // of at least 3 of them must match the camera's own clip hashes; on failure, the clip
    // positions that were found are printed.
    const auto frames = relaytest::ffmpegFrames(rtspUrl(deviceId), 5);
    EXPECT_GE(frames.size(), 3u) << deviceId;
    EXPECT_GE(relaytest::contiguousRun(frames, clip.frameMd5s), 3u)
        << deviceId << ": " << relaytest::clipPositions(frames, clip.frameMd5s);
  }

  static void expectNoSecretIn(const std::string& output) {
    // Checks that the online token, both tokens the simulator hands out, the ticket and the access
    // token are all absent from the output.
    for (const std::string* secret : {&onlineToken, &simulated.privateToken, &simulated.ticket,
                                      &simulated.accessToken, &simulated.videoToken}) {
      EXPECT_THAT(output, Not(HasSubstr(*secret)));
    }
  }

  // These are heap objects so that suite-wide state is built only in SetUpTestSuite and stays null
  // when it returns early.
  static inline fs::path* clipDir_ = nullptr;
  static inline Clip* frontClip_ = nullptr;
  static inline Clip* hallClip_ = nullptr;
  std::uint16_t port_ = 0;
  std::string liveHost_;
  fs::path dir_;
  std::uint16_t rtspPort_ = 0;
};

TEST_F(DiscoveryEndToEnd, FirstRunDiscoversSavesAndStreamsThenTheSavedListIsUsedAsItStands) {
  auto simulator = startSimulator(accountCameras());
  ASSERT_TRUE(simulator);
  writeConfig(onlineToken);

  {
    SCOPED_TRACE("first run: discovery");
    auto program = startProgram();
    ASSERT_TRUE(program->waitForText("Hall 2 H265 RTSP address")) << program->transcript();
    ASSERT_TRUE(program->waitForText("门口 H265 RTSP address")) << program->transcript();

    std::vector<std::string> discovery = messages(*program);
    // Only the first ten messages are compared: the banner, five sign-in lines, two skip lines,
    // the count line and a blank line. The address lines that come later are not part of this
    // comparison.
    ASSERT_GE(discovery.size(), 10u) << program->transcript();
    discovery.resize(10);
    std::vector<std::string> expected = {"GO_VeltraMonitor RTSP forward"};
    expected.insert(expected.end(), signedInLines.begin(), signedInLines.end());
    expected.insert(expected.end(), {"跳过离线设备: Garage", "跳过无中继设备: Garden", "账号中共有：2台摄像头设备", ""});
    expectLinesMatch(discovery, expected, program->transcript());

    EXPECT_EQ(readFile(videoFile()), expectedVideoFile());
    // The mode is checked exactly, so the saved list must be readable and writable only by its
    // owner.
    struct stat info {};
    ASSERT_EQ(::stat(videoFile().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    expectPlays("cam-front", *frontClip_);
    expectPlays("cam-hall", *hallClip_);
    expectNoSecretIn(program->transcript());
    program->stop();
  }
  // The simulator's output can lag behind the program's, so wait for five request lines before
  // comparing.
  simulator->waitForLines([&](const ChildProcess::Lines& lines) {
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) { return line.starts_with("request: "); }) >=
           static_cast<long>(signInPaths.size());
  });
  // Exact equality means each sign-in step happened once, in order.
  EXPECT_EQ(linesStartingWith(*simulator, "request: "), signInPaths);
  EXPECT_THAT(linesStartingWith(*simulator, "violation: "), IsEmpty());
  // A superset check, because other live lines may appear.
  EXPECT_THAT(linesStartingWith(*simulator, "live: "),
              IsSupersetOf({"live: cam-front connected", "live: cam-hall connected"}));

  {
    SCOPED_TRACE("second run: the saved list");
    // The list is captured before the second run starts and compared afterwards, to show that run
    // did not rewrite it.
    const std::string saved = readFile(videoFile());
    auto program = startProgram();
    ASSERT_TRUE(program->waitForText("Hall 2 H265 RTSP address")) << program->transcript();
    expectPlays("cam-hall", *hallClip_);
    // The missing discovery message, together with the unchanged request list below, shows the
    // second run used video.json as it stood.
    EXPECT_THAT(program->transcript(), Not(HasSubstr("获取账号中的摄像头设备")));
    EXPECT_EQ(readFile(videoFile()), saved);
    expectNoSecretIn(program->transcript());
  }
  EXPECT_EQ(linesStartingWith(*simulator, "request: "), signInPaths) << "the second run signed in";
  EXPECT_THAT(linesStartingWith(*simulator, "violation: "), IsEmpty());
}

TEST_F(DiscoveryEndToEnd, EachFailingStepIsReportedAndNothingIsConfigured) {
  struct Case {
    std::vector<std::string> simulatorOptions;
    std::string configToken;
    std::vector<std::string> tail;  // the last lines before "no videos configured"
    std::string failingRequest;
    std::size_t attempts;
  };
  // port_ was set by SetUp, which runs before the test body.
  const std::string loginUrl = "https://localhost:" + std::to_string(port_) + "/mobileService/onLine.htm";
  const std::vector<std::string> oneOfflineCamera = {"--camera", "cam-a,status=offline", "--camera",
                                                     "cam-b,status=Available"};
  // In each case, failingRequest must be the last request the simulator logs, and it must appear
  // exactly attempts times. Only the no-reply login case is attempted 3 times.
  const Case cases[] = {
      {{"--fail", "login=no-reply"}, onlineToken,
       {"刷新登录失败: onLine.htm 请求失败: POST \"" + loginUrl + "\": …"}, signInPaths[0], 3},
      {{}, "a-token-the-account-does-not-have",
       {"刷新登录失败: onLine.htm 返回错误: code=1001 dsc=token expired"}, signInPaths[0], 1},
      {{"--fail", "login=refuse"}, onlineToken,
       {"刷新登录失败: onLine.htm 返回错误: code=1001 dsc=token expired"}, signInPaths[0], 1},
      {{"--fail", "login=refuse-msg"}, onlineToken,
       {"刷新登录失败: onLine.htm 返回错误: code=1002 dsc=session ended, sign in again"}, signInPaths[0], 1},
      {{"--fail", "ticket=refuse"}, onlineToken,
       {"获取票据失败: getTicketByNative 返回异常: map[code:1 msg:invalid token]"}, signInPaths[1], 1},
      {{"--fail", "dispatcher=status"}, onlineToken,
       {"获取 accessToken 失败: http 500 Internal Server Error: dispatcher overloaded"}, signInPaths[2], 1},
      {{"--fail", "dispatcher=refuse"}, onlineToken,
       {"获取 accessToken 失败: dispatcher 返回异常: map[RSP:map[DATA:map[accessToken:] RSP_CODE:0000]]"},
       signInPaths[2], 1},
      {{"--fail", "thirdlogin=refuse"}, onlineToken,
       {"视频云登录失败: thirdLogin 返回异常: map[code:1 msg:account not bound]"}, signInPaths[3], 1},
      {{"--fail", "devicelist=status"}, onlineToken,
       {"获取设备列表失败: http 500 Internal Server Error: device service down", "未发现任何设备"}, signInPaths[4], 1},
      {oneOfflineCamera, onlineToken, {"获取视频云 Token: …", "无法获取 WebSocket 地址"}, signInPaths[4], 1},
  };
  for (const Case& c : cases) {
    // The last expected line doubles as the case's label in failure messages.
    const std::string label = c.tail.back();
    // Clears the run directory so a config.json or video.json from the previous case cannot carry
    // over.
    fs::remove_all(dir_ / "run");
    fs::create_directories(dir_ / "run");
    auto simulator = startSimulator(c.simulatorOptions);
    ASSERT_TRUE(simulator) << label;
    writeConfig(c.configToken);

    auto program = startProgram();
    // The program must exit with status 0 even though sign-in failed.
    EXPECT_EQ(program->waitExit(60s), 0) << label << "\n" << program->transcript();
    std::vector<std::string> want = c.tail;
    want.push_back("no videos configured");
    std::vector<std::string> got = messages(*program);
    ASSERT_GE(got.size(), want.size()) << program->transcript();
    // Keeps only the last want.size() lines. For example, a two-line tail plus "no videos
    // configured" keeps the last 3 messages.
    got.erase(got.begin(), got.end() - static_cast<std::ptrdiff_t>(want.size()));
    expectLinesMatch(got, want, program->transcript());

    EXPECT_FALSE(fs::exists(videoFile())) << label;
    // Waits until the failing request has been logged the expected number of times, so the exact
    // count below is not read too early.
    simulator->waitForLines([&](const ChildProcess::Lines& lines) {
      return std::count(lines.begin(), lines.end(), c.failingRequest) >= static_cast<long>(c.attempts);
    });
    const auto requests = linesStartingWith(*simulator, "request: ");
    EXPECT_EQ(std::count(requests.begin(), requests.end(), c.failingRequest), static_cast<long>(c.attempts)) << label;
    // Nothing may be requested after the failing step.
    EXPECT_EQ(requests.back(), c.failingRequest) << label;
    EXPECT_THAT(linesStartingWith(*simulator, "violation: "), IsEmpty()) << label;
    expectNoSecretIn(program->transcript());
  }
}

TEST_F(DiscoveryEndToEnd, AnEmptyListWithLooseModeIsRewrittenForTheOwnerOnly) {
  auto simulator = startSimulator(accountCameras());
  ASSERT_TRUE(simulator);
  writeConfig(onlineToken);
  // A loose-mode empty list is expected to count as nothing configured, so discovery runs and
  // replaces the file.
  std::ofstream(videoFile()) << "[]";
  fs::permissions(videoFile(), fs::perms(0644));

  auto program = startProgram();
  // The file is read only after the listening line appears, by which point it is expected to have
  // been rewritten.
  ASSERT_TRUE(program->waitForText("RTSP server listening")) << program->transcript();
  EXPECT_EQ(readFile(videoFile()), expectedVideoFile());
  struct stat info {};
  ASSERT_EQ(::stat(videoFile().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_THAT(linesStartingWith(*simulator, "violation: "), IsEmpty());
}

}  // namespace
}  // namespace veltra::e2e
