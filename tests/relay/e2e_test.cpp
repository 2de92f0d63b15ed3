// End to end with real players: a clip made at test time with libx265 is fed
// as relay messages through screening, reassembly and access-unit assembly
// into the RTSP server (tools/relayfeed), and ffmpeg and GStreamer play it
// over RTSP/TCP. Decoded frames are compared with the clip's own by MD5.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace veltra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A shell command run in the background, in a process group of its own, with
// its output in a file; the whole group is stopped when the object goes.
class Process {
 public:
  Process(const std::string& command, const fs::path& output) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::setpgid(0, 0);
      ::execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);  // also here, so the group exists before either side goes on
  }
  ~Process() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The exit status, or nothing when it is still running after `timeout`.
  std::optional<int> wait(std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
};

int run(const std::string& command) { return std::system(command.c_str()); }

struct Clip {
  fs::path path;
  std::vector<std::string> frames;  // MD5 of each decoded frame, in display order
  std::set<std::size_t> keyFrames;  // their indexes
};

std::vector<std::string> frameMd5s(const std::string& framemd5) {
  std::vector<std::string> md5s;
  std::istringstream lines(framemd5);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t comma = line.rfind(',');
    md5s.push_back(line.substr(line.find_first_not_of(' ', comma + 1)));
  }
  return md5s;
}

// The index in `source` where `frames` runs on contiguously (the feed loops,
// so the run may wrap around), or nothing.
std::optional<std::size_t> contiguousRun(const std::vector<std::string>& frames, const std::vector<std::string>& source) {
  if (frames.empty()) return std::nullopt;
  const auto first = std::find(source.begin(), source.end(), frames[0]);
  if (first == source.end()) return std::nullopt;
  const auto start = static_cast<std::size_t>(first - source.begin());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i] != source[(start + i) % source.size()]) return std::nullopt;
  }
  return start;
}

class PlayersOverRtsp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/veltra-e2e-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    single_ = makeClip("single.h265", "keyint=25");
    multi_ = makeClip("multi.h265", "slices=4:keyint=25");
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // Made once per build directory (every test runs in a process of its own);
  // a rename makes a clip appear whole to tests running in parallel.
  static Clip makeClip(const std::string& name, const std::string& x265Params) {
    const fs::path clips = fs::path(VELTRA_BUILD_DIR) / "relay-e2e-clips";
    fs::create_directories(clips);
    Clip clip{clips / name, {}, {}};
    if (!fs::exists(clip.path)) {
      const fs::path made = dir_ / name;
      EXPECT_EQ(run("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=25 -t 4 "
                    "-c:v libx265 -x265-params " + x265Params + ":log-level=error "
                    "-bsf:v hevc_mp4toannexb -f hevc " + made.string()), 0);
      fs::copy_file(made, clips / (name + ".part" + std::to_string(::getpid())));
      fs::rename(clips / (name + ".part" + std::to_string(::getpid())), clip.path);
    }
    run("ffmpeg -nostdin -hide_banner -loglevel error -i " + clip.path.string() + " -f framemd5 " + (dir_ / (name + ".md5")).string());
    clip.frames = frameMd5s(readText(dir_ / (name + ".md5")));
    run("ffprobe -v error -show_entries frame=key_frame -of csv=p=0 " + clip.path.string() + " > " + (dir_ / (name + ".keys")).string());
    std::istringstream keys(readText(dir_ / (name + ".keys")));
    std::size_t index = 0;
    for (std::string line; std::getline(keys, line);) {
      if (line.empty() || (line[0] != '0' && line[0] != '1')) continue;
      if (line[0] == '1') clip.keyFrames.insert(index);
      ++index;
    }
    EXPECT_EQ(index, clip.frames.size());
    return clip;
  }

  // Starts relayfeed on a free port and returns once it listens.
  void startFeed(const Clip& clip, const std::string& options) {
    const fs::path logPath = dir_ / (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".feed");
    feed_.emplace(std::string(RELAYFEED_BINARY) + " --clip " + clip.path.string() + " --device cam " + options, logPath);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string log = readText(logPath);
      const std::size_t at = log.find("port ");
      if (at != std::string::npos && log.find('\n', at) != std::string::npos) {
        port_ = std::stoi(log.substr(at + 5));
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "relayfeed did not start: " << readText(logPath);
  }

  std::string url() const { return "rtsp://127.0.0.1:" + std::to_string(port_) + "/cam"; }

  // An ffmpeg player decoding `frames` frames to framemd5.
  std::unique_ptr<Process> startFfmpeg(const std::string& name, int frames) {
    return std::make_unique<Process>("ffmpeg -nostdin -hide_banner -loglevel error -rtsp_transport tcp -i " + url() +
                                         " -frames:v " + std::to_string(frames) +
                                         " -fps_mode passthrough -f framemd5 " + (dir_ / (name + ".md5")).string(),
                                     dir_ / (name + ".err"));
  }

  struct Played {
    std::vector<std::string> frames;
    std::string errors;
  };
  Played finish(Process& player, const std::string& name) {
    const std::optional<int> status = player.wait(90s);
    EXPECT_EQ(status, 0) << readText(dir_ / (name + ".err"));
    return {frameMd5s(readText(dir_ / (name + ".md5"))), readText(dir_ / (name + ".err"))};
  }

  // A player that was there from the start sees every frame from the first
  // key frame on, without a decoding error.
  void expectWholeRun(const Played& played, const Clip& clip, std::size_t frames) {
    EXPECT_EQ(played.errors, "");
    ASSERT_EQ(played.frames.size(), frames);
    const std::optional<std::size_t> start = contiguousRun(played.frames, clip.frames);
    ASSERT_TRUE(start.has_value()) << "frames are not a contiguous run of the clip";
    EXPECT_TRUE(clip.keyFrames.contains(*start)) << "run starts at frame " << *start;
  }

  inline static fs::path dir_;
  inline static Clip single_, multi_;
  std::optional<Process> feed_;
  int port_ = 0;
};

TEST_F(PlayersOverRtsp, OnePicturePerMessageAndASecondPlayerJoiningMidStream) {
  startFeed(single_, "--mode pictures --wait-players 1");
  auto first = startFfmpeg("first", 150);
  std::this_thread::sleep_for(2s);
  auto second = startFfmpeg("second", 60);
  expectWholeRun(finish(*first, "first"), single_, 150);

  // The second player gets nothing until the next key frame, and from there
  // on every frame decodes right.
  expectWholeRun(finish(*second, "second"), single_, 60);
}

TEST_F(PlayersOverRtsp, RandomCutsWithSplitStartCodesAndIgnoredMessages) {
  startFeed(single_, "--mode random --seed 11 --interleave --wait-players 1");
  auto player = startFfmpeg("random", 120);
  expectWholeRun(finish(*player, "random"), single_, 120);
}

TEST_F(PlayersOverRtsp, MultiSlicePictures) {
  startFeed(multi_, "--mode pictures --wait-players 1");
  auto player = startFfmpeg("multi", 120);
  expectWholeRun(finish(*player, "multi"), multi_, 120);
}

TEST_F(PlayersOverRtsp, GStreamerDecodesWithoutError) {
  startFeed(single_, "--mode pictures --wait-players 1");
  // identity ends the stream after 50 decoded frames; the time-out only
  // bounds a run that goes wrong.
  Process gst("timeout -s INT -k 10 60 gst-launch-1.0 -e -v rtspsrc location=" + url() +
                  " protocols=tcp ! rtph265depay ! h265parse ! avdec_h265 ! identity eos-after=51 ! "
                  "fakesink silent=false",
              dir_ / "gst.log");
  ASSERT_TRUE(gst.wait(90s).has_value());
  const std::string log = readText(dir_ / "gst.log");
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log.substr(0, 4000);
  std::size_t decoded = 0;
  for (std::size_t at = log.find("fakesink0: last-message = chain"); at != std::string::npos;
       at = log.find("fakesink0: last-message = chain", at + 1)) {
    ++decoded;
  }
  EXPECT_GE(decoded, 50u) << "decoded frames";
}

// With credentials and nonces that last 2 s: ffmpeg's keep-alives (every
// second, from the session time-out of 3 s) and GStreamer's TEARDOWN meet
// expired nonces, which the players renew without a break in the video.
TEST_F(PlayersOverRtsp, PlayersWithThePasswordPlayOnAcrossNonceRenewals) {
  startFeed(single_, "--mode pictures --wait-players 1 --rtsp-user viewer --rtsp-password pw-2 --nonce-lifetime 2 "
                     "--idle-timeout 8");
  const std::string withPassword = "rtsp://viewer:pw-2@127.0.0.1:" + std::to_string(port_) + "/cam";
  Process ffmpeg("ffmpeg -nostdin -hide_banner -loglevel error -rtsp_transport tcp -i " + withPassword +
                     " -frames:v 250 -fps_mode passthrough -f framemd5 " + (dir_ / "renewing.md5").string(),
                 dir_ / "renewing.err");
  expectWholeRun(finish(ffmpeg, "renewing"), single_, 250);

  Process gst("timeout -s INT -k 10 10 gst-launch-1.0 -e -v rtspsrc location=" + withPassword +
                  " protocols=tcp ! rtph265depay ! h265parse ! avdec_h265 ! fakesink silent=false",
              dir_ / "gst-renewing.log");
  ASSERT_TRUE(gst.wait(60s).has_value());
  const std::string log = readText(dir_ / "gst-renewing.log");
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log.substr(0, 4000);
  EXPECT_NE(log.find("fakesink0: last-message = chain"), std::string::npos) << log.substr(0, 4000);
}

}  // namespace
}  // namespace veltra
