// Pieces for running the real program against the cloud simulator: clips
// made with libx265 at test time, the program in a scratch directory with
// its log lines collected as they come, and players' frames checked against
// the clip's own decoded frames.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/md5_hex.h"
#include "support/shell.h"
#include "base/bytes.h"
#include "unit/config.h"

namespace veltra::relaytest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using testsupport::haveTool;
using testsupport::runCommand;

inline std::string md5Hex(const std::uint8_t* data, std::size_t size) { return testsupport::md5Hex(data, size); }

// The md5 column of ffmpeg's framemd5 output.
inline std::vector<std::string> framemd5Column(const std::string& output) {
  std::vector<std::string> md5s;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto comma = line.rfind(',');
    if (comma == std::string::npos) continue;
    std::string md5 = line.substr(comma + 1);
    md5.erase(0, md5.find_first_not_of(' '));
    md5s.push_back(md5);
  }
  return md5s;
}

struct Clip {
  fs::path path;
  int width = 320;
  int height = 240;
  std::vector<std::string> frameMd5s;  // decoded frames in display order
};

// The two clips a test suite streams, made once for the suite in a scratch
// directory that goes with them.
struct SuiteClips {
  explicit SuiteClips(const std::string& prefix)
      : dir(fs::temp_directory_path() / (prefix + std::to_string(::getpid()))) {
    fs::create_directories(dir);
  }
  SuiteClips(const SuiteClips&) = delete;
  SuiteClips& operator=(const SuiteClips&) = delete;
  ~SuiteClips() { fs::remove_all(dir); }

  fs::path dir;
  Clip a;
  Clip b;
};

// An Annex B clip from an ffmpeg test source, shaped like a camera's stream:
// 25 fps, a closed GOP (IDR with VPS, SPS and PPS) every second, no B-frames.
// `bitrate` in kbit/s, 0 for the default; `x265Extra` adds libx265 parameters
// and `filter` a video filter.
inline Clip makeClip(const fs::path& path, const std::string& source, int seconds, int width = 320,
                     int height = 240, int bitrate = 0, const std::string& x265Extra = "",
                     const std::string& filter = "") {
  Clip clip{path, width, height, {}};
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  std::string params = "keyint=25:min-keyint=25:open-gop=0:bframes=0:repeat-headers=1:log-level=error";
  if (bitrate > 0) params += ":bitrate=" + std::to_string(bitrate) + ":vbv-maxrate=" + std::to_string(bitrate) +
                              ":vbv-bufsize=" + std::to_string(bitrate);
  if (!x265Extra.empty()) params += ":" + x265Extra;
  runCommand("ffmpeg -hide_banner -loglevel error -y -f lavfi -i " + source + "=size=" + size +
             ":rate=25 -t " + std::to_string(seconds) + (filter.empty() ? "" : " -vf " + filter) +
             " -c:v libx265 -preset ultrafast -x265-params " + params + " -f hevc " + path.string() + " 2>&1");
  clip.frameMd5s = framemd5Column(
      runCommand("ffmpeg -hide_banner -loglevel error -i " + path.string() + " -f framemd5 - 2>/dev/null"));
  return clip;
}

// Length of the run of `got`, from its first frame found in the clip on,
// that follows the (looping) clip frame by frame; 0 when a later frame
// breaks the run or none is found. Frames a player decodes before its first
// key frame are not the clip's and are skipped.
inline std::size_t contiguousRun(const std::vector<std::string>& got, const std::vector<std::string>& clip) {
  std::size_t first = 0;
  std::size_t at = 0;
  for (; first < got.size(); ++first) {
    const auto found = std::find(clip.begin(), clip.end(), got[first]);
    if (found != clip.end()) {
      at = static_cast<std::size_t>(found - clip.begin());
      break;
    }
  }
  if (first == got.size()) return 0;
  for (std::size_t i = first; i < got.size(); ++i, at = (at + 1) % clip.size()) {
    if (got[i] != clip[at]) return 0;
  }
  return got.size() - first;
}

// The longest stretch of `got` that follows the (looping) clip frame by frame.
inline std::size_t longestContiguousRun(const std::vector<std::string>& got, const std::vector<std::string>& clip) {
  std::size_t longest = 0;
  std::size_t current = 0;
  std::ptrdiff_t previous = -1;
  for (const auto& md5 : got) {
    const auto found = std::find(clip.begin(), clip.end(), md5);
    const std::ptrdiff_t at = found == clip.end() ? -1 : found - clip.begin();
    const bool follows = at >= 0 && previous >= 0 && at == (previous + 1) % static_cast<std::ptrdiff_t>(clip.size());
    current = at < 0 ? 0 : follows ? current + 1 : 1;
    longest = std::max(longest, current);
    previous = at;
  }
  return longest;
}

// "x x 51 52 ...": where each frame sits in the clip (from 1), for failure messages.
inline std::string clipPositions(const std::vector<std::string>& got, const std::vector<std::string>& clip) {
  std::string text;
  for (const auto& md5 : got) {
    const auto found = std::find(clip.begin(), clip.end(), md5);
    text += found == clip.end() ? "x " : std::to_string(found - clip.begin() + 1) + " ";
  }
  return text;
}

// Frames an ffmpeg player decodes from an RTSP address, every decoded frame
// kept (the relay's timestamps follow the wall clock, not a fixed rate).
// `rtspTransport` "http" tunnels the RTSP connection through HTTP.
// A player that stops short says why on the test's standard error.
inline std::vector<std::string> ffmpegFrames(const std::string& url, int frames,
                                             const std::string& rtspTransport = "tcp") {
  std::string errorsPath = (fs::temp_directory_path() / "veltra-ffmpeg-XXXXXX").string();
  const int errorsFd = ::mkstemp(errorsPath.data());
  if (errorsFd >= 0) ::close(errorsFd);
  const std::string errorsTarget = errorsFd >= 0 ? errorsPath : "/dev/null";
  std::vector<std::string> md5s =
      framemd5Column(runCommand("timeout 60 ffmpeg -hide_banner -loglevel error -rtsp_transport " + rtspTransport +
                                " -i " + url + " -fps_mode passthrough -frames:v " + std::to_string(frames) +
                                " -f framemd5 - 2>" + errorsTarget));
  if (errorsFd >= 0) {
    if (md5s.size() < static_cast<std::size_t>(frames)) {
      std::ifstream errors(errorsPath);
      const std::string said((std::istreambuf_iterator<char>(errors)), std::istreambuf_iterator<char>());
      std::cerr << "ffmpeg on " << url << " decoded " << md5s.size() << " of " << frames << " frames; it said:\n"
                << said << std::endl;
    }
    fs::remove(errorsPath);
  }
  return md5s;
}

// A GStreamer element that passes `frames` buffers and then ends the stream,
// so that gst-launch stops on an event rather than after a guessed time.
inline std::string gstreamerStopAfter(int frames) {
  return "identity eos-after=" + std::to_string(frames + 1);
}

// The first `frames` frames a GStreamer pipeline decodes from an RTSP
// address (fewer if it fails or takes over a minute); an "rtsph://" address
// tunnels through HTTP.
inline std::vector<std::string> gstreamerFrames(const std::string& url, const Clip& clip, int frames,
                                                const fs::path& scratch) {
  const fs::path out = scratch / "gst.yuv";
  runCommand("timeout -s INT -k 10 60 gst-launch-1.0 -q -e rtspsrc location=" + url +
             " protocols=tcp latency=0 ! rtph265depay ! h265parse ! avdec_h265 ! videoconvert ! "
             "video/x-raw,format=I420 ! " + gstreamerStopAfter(frames) + " ! filesink location=" + out.string() +
             " >/dev/null 2>&1");
  std::ifstream in(out, std::ios::binary);
  const std::string yuv((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t frameSize = static_cast<std::size_t>(clip.width * clip.height * 3 / 2);
  std::vector<std::string> md5s;
  for (std::size_t at = 0; at + frameSize <= yuv.size(); at += frameSize) {
    md5s.push_back(md5Hex(reinterpret_cast<const std::uint8_t*>(yuv.data() + at), frameSize));
  }
  return md5s;
}

inline std::uint16_t freeTcpPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

inline Video camera(const std::string& name, const std::string& wsHost, const std::string& deviceId) {
  return Video{name, wsHost, deviceId, "0", "", "video-cloud-token", "relay.example.test:8443"};
}

// config.json with the RTSP port and no token, and video.json by hand.
inline void writeConfiguration(const fs::path& dir, std::uint16_t rtspPort, const std::vector<Video>& cameras) {
  std::ofstream(dir / "config.json") << R"({"host": ":)" << rtspPort << R"(", "mobile": "", "token": ""})";
  std::ofstream(dir / "video.json") << videoListText(cameras);
}

struct LogLine {
  Clock::time_point at;
  std::string text;  // without the time stamp
};

// The program running in `dir` with SSL_CERT_FILE set; its standard output
// is collected line by line as it arrives. Standard error is the test's own,
// or `stderrFd` when one is given; `descriptorLimit`, when given, is its
// limit of open files (soft and hard). Killed when this goes away.
class ProgramRun {
 public:
  ProgramRun(const std::string& binary, const fs::path& dir, const fs::path& caFile, int stderrFd = -1,
             rlim_t descriptorLimit = 0) {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      if (stderrFd >= 0) ::dup2(stderrFd, STDERR_FILENO);
      if (descriptorLimit > 0) {
        const rlimit limit{descriptorLimit, descriptorLimit};
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      ::close(out[0]);
      ::close(out[1]);
      ::setenv("SSL_CERT_FILE", caFile.c_str(), 1);
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    reader_ = std::thread([this, fd = out[0]] { collect(fd); });
  }
  ~ProgramRun() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  pid_t pid() const { return pid_; }

  // True while the process has not ended.
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  std::vector<LogLine> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  // Waits until `count` lines hold `text`; false after `patience`.
  bool waitForLines(const std::string& text, std::size_t count = 1,
                    std::chrono::seconds patience = std::chrono::seconds(40)) const {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, patience, [&] { return countLocked(text) >= count; });
  }

  // Lines so far that contain `text`.
  std::size_t countLines(const std::string& text) const {
    std::lock_guard lock(mutex_);
    return countLocked(text);
  }

  std::string transcript() const {
    std::string text;
    for (const auto& line : lines()) text += line.text + "\n";
    return text;
  }

 private:
  std::size_t countLocked(const std::string& text) const {
    return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const LogLine& line) {
      return line.text.find(text) != std::string::npos;
    }));
  }

  void collect(int fd) {
    std::string pending;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0) {
      pending.append(chunk, static_cast<std::size_t>(n));
      std::size_t end;
      while ((end = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        // "YYYY-MM-DD hh:mm:ss: " in front of every line
        if (line.size() >= 21) line.erase(0, 21);
        std::lock_guard lock(mutex_);
        lines_.push_back({Clock::now(), std::move(line)});
        arrived_.notify_all();
      }
    }
    ::close(fd);
  }

  pid_t pid_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<LogLine> lines_;
};

}  // namespace veltra::relaytest
