// veltra-soak: runs the real program against the cloud simulator for a
// given time and checks that it stays well while the cloud ends every
// camera's connection every few seconds and players come and go.
//
//   veltra-soak [--duration SECONDS] [--cameras N] [--port N] [--build-dir DIR]
//               [--work-dir DIR] [--keep] [--seed N] [--warmup SECONDS]
//               [--rotate-every SECONDS] [--clip-kbps N]
//
// It makes one clip per camera with ffmpeg (libx265), starts the simulator
// with those clips and connection rotation, writes config.json and
// video.json into a scratch directory and starts veltra-rtsp there. Then,
// for the duration: two staying players per camera check every RTP packet
// (one SSRC, no gap in the sequence numbers); a churn player a second does
// one of: PLAY then TEARDOWN, PLAY then drop the connection, PLAY and never
// read, OPTIONS and DESCRIBE; the program's RSS, descriptors and threads are
// sampled every 10 s. A summary follows; the exit status is 0 when all held,
// 1 when something failed, 2 for bad options or a failed start.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "soak/child.h"
#include "soak/soak_run.h"
#include "unit/config.h"

namespace {

using namespace veltra;
using namespace veltra::soak;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Test patterns of the clips, one per camera in turn.
const char* const clipPatterns[] = {"testsrc2",   "smptebars", "mandelbrot",
                                    "rgbtestsrc", "testsrc",   "yuvtestsrc"};
// Each wait for a start line gets this much on its own: the simulator's port line, then each
// camera's ready line.
constexpr auto startPatience = 60s;
// Given to judgeResources together with the warm-up and descriptorSlack.
constexpr double rssTolerance = 0.05;

struct Options {
  std::chrono::seconds duration = 300s;
  unsigned cameras = 2;
  std::uint16_t port = 0;  // 0: a free one
  fs::path buildDir = VELTRA_BUILD_DIR;
  fs::path workDir;  // empty: a fresh one in the temporary directory
  bool keep = false;
  bool help = false;
  // Drawn at random unless given; it is printed at the start and in the summary, so a run can be
  // repeated with --seed.
  std::uint64_t seed = std::random_device{}();
  std::optional<std::chrono::seconds> warmup;
  // Passed on to the simulator as its --rotate-every.
  unsigned rotateEvery = 10;
  unsigned clipKbps = 0;  // 0: the encoder's own choice
};

const char* const usage =
    "usage: veltra-soak [options]\n"
    "  --duration SECONDS      how long players run (default 300)\n"
    "  --cameras N             cameras of the simulated cloud (default 2)\n"
    "  --port N                the program's RTSP port (default: a free one)\n"
    "  --build-dir DIR         where veltra-rtsp and tools/cloudsim/veltra-cloudsim are\n"
    "                          (default: this build)\n"
    "  --work-dir DIR          scratch directory, new or empty (default: a new one in /tmp,\n"
    "                          removed after a run that passed)\n"
    "  --keep                  keep the scratch directory\n"
    "  --seed N                seed of the churn players' choices (default: random)\n"
    "  --warmup SECONDS        samples before this are not judged (default: 120 or a tenth\n"
    "                          of the duration, whichever is longer)\n"
    "  --rotate-every SECONDS  the cloud ends each live connection after this (default 10)\n"
    "  --clip-kbps N           bit rate of the clips (default: the encoder's choice, about 500;\n"
    "                          a few thousand make the server's queue for a player that does\n"
    "                          not read overflow within its few seconds)\n";

// The whole text must be a number: "12x", a sign on an unsigned type or a value out of range, such
// as 70000 for the port, is refused.
template <class T>
bool parseNumber(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool parseSeconds(std::string_view text, std::chrono::seconds& out) {
  unsigned seconds = 0;
  // Zero is refused, so a duration or warm-up is at least one second.
  if (!parseNumber(text, seconds) || seconds == 0) return false;
  out = std::chrono::seconds(seconds);
  return true;
}

Result<Options> parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (name == "--keep") {
      o.keep = true;
      continue;
    }
    if (name == "--help") {
      o.help = true;
      continue;
    }
    // Reached for a flag with no value after it, including an unknown one at the end, so the
    // message names both cases.
    if (i + 1 >= argc)
      return Error("unknown option or missing value: " + std::string(name) + "\n" + usage);
    const std::string_view value = argv[++i];
    std::chrono::seconds warmup{};
    bool ok = true;
    if (name == "--duration") {
      ok = parseSeconds(value, o.duration);
    } else if (name == "--cameras") {
      ok = parseNumber(value, o.cameras) && o.cameras > 0;
    } else if (name == "--port") {
      ok = parseNumber(value, o.port);
    } else if (name == "--build-dir") {
      o.buildDir = value;
    } else if (name == "--work-dir") {
      o.workDir = value;
    } else if (name == "--seed") {
      ok = parseNumber(value, o.seed);
    } else if (name == "--warmup") {
      ok = parseSeconds(value, warmup);
      // Set even when parsing failed; the error return that follows makes that harmless.
      o.warmup = warmup;
    } else if (name == "--rotate-every") {
      ok = parseNumber(value, o.rotateEvery) && o.rotateEvery > 0;
    } else if (name == "--clip-kbps") {
      ok = parseNumber(value, o.clipKbps);
    } else {
      return Error("unknown option " + std::string(name) + "\n" + usage);
    }
    if (!ok) return Error("bad value for " + std::string(name) + ": " + std::string(value));
  }
  return o;
}

// Two minutes or a tenth of the run, whichever is longer: the program's
// memory climbs in steps for the first minutes, as the allocator meets the
// most players and queued packets it will hold at one time.
std::chrono::seconds warmupOf(const Options& o) {
  // Example: a 300 s run gives max(120, 30) = 120 s; a 3600 s run gives 360 s.
  return o.warmup.value_or(std::max<std::chrono::seconds>(120s, o.duration / 10));
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  // Flushed at once so a reader of piped output sees each line as it is said.
  std::fflush(stdout);
}

Result<std::uint16_t> freeTcpPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  socklen_t length = sizeof address;
  // Binding to port 0 on the any-address lets the kernel choose; getsockname then reads which port
  // it chose.
  const bool found = fd >= 0 &&
                     ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  // The socket is closed so the program can bind the port itself.
  if (fd >= 0) ::close(fd);
  if (!found) return Error("no free TCP port");
  return ntohs(address.sin_port);
}

Result<fs::path> prepareWorkDir(const Options& o) {
  std::error_code ec;
  if (o.workDir.empty()) {
    // mkdtemp replaces the XXXXXX with a unique suffix in place, which is why the pattern is a
    // writable string.
    std::string pattern = (fs::temp_directory_path() / "veltra-soak-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
      return Error("cannot make a scratch directory in " + fs::temp_directory_path().string());
    return fs::path(pattern);
  }
  // Never emptied here: it may be a directory the user cares about.
  if (fs::exists(o.workDir, ec) && !fs::is_empty(o.workDir, ec))
    return Error(o.workDir.string() + " is not empty");
  fs::create_directories(o.workDir, ec);
  if (ec) return Error(o.workDir.string() + ": " + ec.message());
  // Made absolute because children run in other working directories and get paths built from it.
  return fs::absolute(o.workDir);
}

// A small clip without B-frames, a key frame with its parameter sets every
// second, as the cloud streams a camera.
Status makeClip(const fs::path& file, const std::string& pattern, unsigned kbps,
                const fs::path& workDir) {
  Result<std::string> ffmpeg = findProgram("ffmpeg");
  if (!ffmpeg) return ffmpeg.error();
  // keyint=25 at 25 frames a second gives one key frame a second, and repeat-headers puts the
  // parameter sets in front of each.
  std::string encoding =
      "bframes=0:keyint=25:min-keyint=25:open-gop=0:repeat-headers=1:log-level=error";
  if (kbps > 0) {
    const std::string rate = std::to_string(kbps);
    // The same value as bit rate, VBV maximum rate and buffer keeps the rate close to the
    // requested one.
    encoding += ":bitrate=" + rate + ":vbv-maxrate=" + rate + ":vbv-bufsize=" + rate;
  }
  auto child = Child::start({*ffmpeg,
                             "-hide_banner",
                             "-loglevel",
                             "error",
                             "-y",
                             "-f",
                             "lavfi",
                             "-i",
                             pattern + "=size=320x240:rate=25",
                             "-t",
                             "4",
                             "-c:v",
                             "libx265",
                             "-preset",
                             "ultrafast",
                             "-x265-params",
                             encoding,
                             "-f",
                             "hevc",
                             file.string()},
                            workDir, workDir / ("ffmpeg-" + pattern + ".log"));
  if (!child) return child.error();
  // The ffmpeg child is dropped on return, which stops it if it is still running after 120 s.
  Result<int> status = (*child)->waitExit(120s);
  if (!status) return status.error();
  // A zero exit alone is not trusted; the clip file must also be there.
  if (*status != 0 || !fs::exists(file))
    return Error("ffmpeg could not make the " + pattern + " clip");
  return success();
}

struct Camera {
  std::string deviceId;
  std::string name;
  fs::path clip;
};

Result<std::vector<Camera>> makeCameras(const Options& o, const fs::path& workDir) {
  std::vector<Camera> cameras;
  for (unsigned i = 0; i < o.cameras; ++i) {
    // Patterns repeat in turn: with 7 cameras, the seventh uses testsrc2 again (6 % 6 = 0).
    const std::string pattern = clipPatterns[i % std::size(clipPatterns)];
    // Numbers start at 1: the first camera is soak-cam-1, named "Soak 1", with clip-1.h265.
    Camera camera{"soak-cam-" + std::to_string(i + 1), "Soak " + std::to_string(i + 1),
                  workDir / ("clip-" + std::to_string(i + 1) + ".h265")};
    if (Status made = makeClip(camera.clip, pattern, o.clipKbps, workDir); !made)
      return made.error();
    cameras.push_back(std::move(camera));
  }
  return cameras;
}

struct Cloud {
  std::unique_ptr<Child> process;
  std::uint16_t port = 0;
  fs::path caFile;
};

Result<Cloud> startCloud(const Options& o, const fs::path& workDir,
                         const std::vector<Camera>& cameras) {
  Cloud cloud;
  cloud.caFile = workDir / "ca.pem";
  std::vector<std::string> argv = {(o.buildDir / "tools" / "cloudsim" / "veltra-cloudsim").string(),
                                   "--ca-file", cloud.caFile.string(), "--rotate-every",
                                   std::to_string(o.rotateEvery)};
  for (const Camera& camera : cameras)
    argv.insert(argv.end(), {"--clip", camera.deviceId + "=" + camera.clip.string()});
  auto process = Child::start(argv, workDir, workDir / "cloudsim.log");
  if (!process) return process.error();
  cloud.process = std::move(*process);
  Result<std::string> listening = cloud.process->waitForLine(
      [](const std::string& line) { return line.starts_with("port "); }, startPatience);
  if (!listening) return listening.error().wrapped("the cloud simulator did not start: ");
  // The five characters of "port " are skipped; what follows must be a whole number that fits in
  // 16 bits.
  if (!parseNumber(std::string_view(*listening).substr(5), cloud.port))
    return Error("cloudsim: " + *listening);
  return cloud;
}

Status writeProgramFiles(const fs::path& runDir, std::uint16_t rtspPort, const Cloud& cloud,
                         const std::vector<Camera>& cameras) {
  std::vector<Video> videos;
  for (const Camera& camera : cameras) {
    // The host is "localhost:<port>", the form Origin::hostText gives, and localhost is one of the
    // names on the simulator's certificate.
    videos.push_back(Video{camera.name, "localhost:" + std::to_string(cloud.port), camera.deviceId,
                           "0", "", "soak-video-token", "127.0.0.1:19001"});
  }
  std::error_code ec;
  fs::create_directories(runDir, ec);
  std::ofstream(runDir / "config.json")
      << R"({"host": ":)" << rtspPort << R"(", "mobile": "", "token": ""})";
  std::ofstream(runDir / "video.json") << videoListText(videos);
  // The directory's error and the presence of video.json stand for both writes.
  if (ec || !fs::exists(runDir / "video.json"))
    return Error("cannot write the program's files in " + runDir.string());
  return success();
}

// The program, once every camera has its RTSP stream.
Result<std::unique_ptr<Child>> startProgram(const Options& o, const fs::path& workDir,
                                            const Cloud& cloud,
                                            const std::vector<Camera>& cameras) {
  auto program =
      Child::start({(o.buildDir / "veltra-rtsp").string()}, workDir / "run",
                   workDir / "veltra-rtsp.log", {{"SSL_CERT_FILE", cloud.caFile.string()}});
  if (!program) return program.error();
  // Cameras are awaited one after another, each with its own patience; since the whole log is read
  // again each time, their lines may come in any order.
  for (const Camera& camera : cameras) {
    const std::string ready = camera.name + " H265 RTSP address";
    Result<std::string> line = (*program)->waitForLine(
        [&](const std::string& text) { return text.find(ready) != std::string::npos; },
        startPatience);
    if (!line) return line.error().wrapped("veltra-rtsp did not serve " + camera.deviceId + ": ");
  }
  return std::move(*program);
}

// Lines of a log holding each of `texts`.
std::map<std::string, std::size_t> countLines(const fs::path& log,
                                              const std::vector<std::string>& texts) {
  std::map<std::string, std::size_t> counts;
  // Every text starts at zero, so at() below finds each one even when no line held it.
  for (const std::string& text : texts) counts[text] = 0;
  forEachLine(log, [&](const std::string& line) {
    for (const std::string& text : texts) {
      // One line may count for several texts; a text counts at most once per line.
      if (line.find(text) != std::string::npos) ++counts[text];
    }
  });
  return counts;
}

// The leading space in " connected" matters to which lines are counted.
const std::vector<std::string> cloudEvents = {" connected", "rotated: drop", "rotated: close",
                                              "rotated: cut", "violation: "};
const std::vector<std::string> programEvents = {"connected, forwarding H265 directly",
                                                "websocket forward failed", "write queue is full"};

std::string rotationNote(const fs::path& cloudLog) {
  const auto counts = countLines(cloudLog, cloudEvents);
  // Example: counts of 12 connections and rotations 5 drop, 4 close and 3 cut give "cloud 12
  // connections, 12 rotated".
  return "cloud " + std::to_string(counts.at(" connected")) + " connections, " +
         std::to_string(counts.at("rotated: drop") + counts.at("rotated: close") +
                        counts.at("rotated: cut")) +
         " rotated";
}

using Failures = std::vector<std::string>;

std::string hex8(std::uint32_t value) {
  char text[9];
  // Eight uppercase hex digits, zero-padded: 0x1A2B gives "00001A2B"; the ninth char holds the
  // terminator.
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

void summarizeStaying(const std::vector<StayingResult>& players, Failures& failures) {
  say("staying players:");
  for (const StayingResult& s : players) {
    std::string ssrcs;
    // Every SSRC a player saw is listed, joined by commas; more than one fails the player below.
    for (std::uint32_t ssrc : s.ssrcs) ssrcs += (ssrcs.empty() ? "" : ",") + hex8(ssrc);
    char line[512];
    std::snprintf(line, sizeof line,
                  "  %s: SSRC %s, %zu packets, %zu gaps (%zu packets missing), %zu malformed, "
                  "longest silence "
                  "%.1f s, keep-alives %u/%u answered%s%s",
                  s.deviceId.c_str(), ssrcs.c_str(), s.packets, s.discontinuities, s.missing,
                  s.malformed, s.longestSilenceSeconds, s.keepAlivesAnswered, s.keepAlivesSent,
                  s.failure.empty() ? "" : ", FAILED: ", s.failure.c_str());
    say(line);
    const std::string who = "staying player of " + s.deviceId;
    if (!s.failure.empty()) failures.push_back(who + ": " + s.failure);
    // A player whose report shows no failure still fails when it got no packet at all.
    if (s.packets == 0) failures.push_back(who + ": no RTP packet");
    if (s.discontinuities > 0)
      failures.push_back(who + ": " + std::to_string(s.discontinuities) + " gaps");
    if (s.ssrcs.size() > 1)
      failures.push_back(who + ": " + std::to_string(s.ssrcs.size()) + " SSRCs");
    if (s.malformed > 0) failures.push_back(who + ": malformed RTP packets");
  }
}

void summarizeChurn(const SoakReport& report, Failures& failures) {
  say("churn players:");
  ChurnCounts total;
  // Counts are added up across all kinds, then judged only as totals.
  for (int kind = 0; kind < churnKindCount; ++kind) {
    const ChurnCounts& c = report.churn[static_cast<std::size_t>(kind)];
    char line[256];
    std::snprintf(line, sizeof line,
                  "  %-14s %4u started, %4u answered, %u unanswered, %u without video",
                  churnKindName(static_cast<ChurnKind>(kind)), c.started, c.answered, c.unanswered,
                  c.noVideo);
    say(line);
    total.started += c.started;
    total.answered += c.answered;
    total.unanswered += c.unanswered;
    total.noVideo += c.noVideo;
  }
  for (const std::string& failure : report.churnFailures) say("  failed: " + failure);
  if (total.unanswered > 0)
    failures.push_back(std::to_string(total.unanswered) + " churn players unanswered");
  if (total.noVideo > 0)
    failures.push_back(std::to_string(total.noVideo) + " churn players without video");
  // Every started churn player must have finished by the end of the run.
  if (total.finished() != total.started)
    failures.push_back("churn players still running at the end");
}

void summarizeLogs(const fs::path& cloudLog, const fs::path& programLog, Failures& failures) {
  const auto cloud = countLines(cloudLog, cloudEvents);
  const std::size_t rotations =
      cloud.at("rotated: drop") + cloud.at("rotated: close") + cloud.at("rotated: cut");
  char line[512];
  std::snprintf(line, sizeof line,
                "cloud: %zu live connections, %zu ended by rotation (%zu drop, %zu close, %zu "
                "cut), %zu violations",
                cloud.at(" connected"), rotations, cloud.at("rotated: drop"),
                cloud.at("rotated: close"), cloud.at("rotated: cut"), cloud.at("violation: "));
  say(line);
  // Any request the simulator refused fails the run; the program's counts below are only reported,
  // not judged.
  if (cloud.at("violation: ") > 0)
    failures.push_back("the cloud saw requests it refused (see cloudsim.log)");
  // Without a single rotation the run would not have tested reconnection, so that fails too.
  if (rotations == 0)
    failures.push_back("the cloud never ended a connection: rotation is not working");

  const auto program = countLines(programLog, programEvents);
  std::snprintf(line, sizeof line,
                "veltra-rtsp: %zu \"connected\" lines, %zu \"websocket forward failed\", %zu "
                "\"write queue is full\"",
                program.at(programEvents[0]), program.at(programEvents[1]),
                program.at(programEvents[2]));
  say(line);
}

// Descriptors a sample may hold beyond the floor by design: one cloud
// connection per camera (there or not, between connections) and the churn
// players connected at that moment.
long descriptorSlack(const Options& o) { return static_cast<long>(o.cameras) + 4; }

void summarizeResources(const Options& o, const std::vector<Sample>& samples, Failures& failures) {
  const Judgement resources = judgeResources(samples, static_cast<double>(warmupOf(o).count()),
                                             rssTolerance, descriptorSlack(o));
  say("resources:");
  for (const std::string& text : resources.lines) say("  " + text);
  // A run too short to judge, past its warm-up, does not fail here.
  if (resources.judged && !resources.ok) failures.push_back("the program's resources grew");
}

// The summary, and the failures it shows (none: the run passed).
Failures summarize(const Options& o, const SoakReport& report, const fs::path& cloudLog,
                   const fs::path& programLog) {
  Failures failures;
  // The early stop is listed first; the sections below still report what was gathered.
  if (!report.aborted.empty()) failures.push_back("the run stopped early: " + report.aborted);
  summarizeStaying(report.staying, failures);
  summarizeChurn(report, failures);
  summarizeLogs(cloudLog, programLog, failures);
  summarizeResources(o, report.samples, failures);
  return failures;
}

int run(const Options& o) {
  Result<fs::path> workDir = prepareWorkDir(o);
  if (!workDir) {
    say("veltra-soak: " + workDir.error().message());
    return 2;
  }
  // Setup failures exit with 2 and point at the scratch directory, which is then kept.
  const auto fail = [&](const Error& error) {
    say("veltra-soak: " + error.message() + " (see " + workDir->string() + ")");
    return 2;
  };
  say("veltra-soak: " + std::to_string(o.cameras) + " cameras for " +
      std::to_string(o.duration.count()) + " s, seed " + std::to_string(o.seed) +
      ", scratch directory " + workDir->string());
  Result<std::vector<Camera>> cameras = makeCameras(o, *workDir);
  if (!cameras) return fail(cameras.error());
  // The port is fixed before the program's files are written, since config.json names it.
  Result<std::uint16_t> port = o.port != 0 ? Result<std::uint16_t>(o.port) : freeTcpPort();
  if (!port) return fail(port.error());
  Result<Cloud> cloud = startCloud(o, *workDir, *cameras);
  if (!cloud) return fail(cloud.error());
  if (Status written = writeProgramFiles(*workDir / "run", *port, *cloud, *cameras); !written) {
    return fail(written.error());
  }
  Result<std::unique_ptr<Child>> program = startProgram(o, *workDir, *cloud, *cameras);
  if (!program) return fail(program.error());
  say("veltra-rtsp (pid " + std::to_string((*program)->pid()) +
      ") serves rtsp://127.0.0.1:" + std::to_string(*port) +
      "/; the cloud simulator listens on port " + std::to_string(cloud->port));

  SoakSettings settings;
  settings.duration = o.duration;
  settings.rtspPort = *port;
  for (const Camera& camera : *cameras) settings.deviceIds.push_back(camera.deviceId);
  settings.seed = o.seed;
  settings.programPid = (*program)->pid();
  const fs::path cloudLog = cloud->process->output();
  const fs::path programLog = (*program)->output();
  // Given to runSoak; an empty answer means both processes still run.
  settings.trouble = [&]() -> std::string {
    if (!(*program)->running()) return "veltra-rtsp ended (see " + programLog.string() + ")";
    if (!cloud->process->running())
      return "the cloud simulator ended (see " + cloudLog.string() + ")";
    return {};
  };
  // Each sample is given the simulator's current connection and rotation counts.
  settings.sampleNote = [&] { return rotationNote(cloudLog); };
  const SoakReport report = runSoak(settings);
  (*program)->stop();
  cloud->process->stop();

  say("== summary after " + std::to_string(static_cast<long>(report.seconds)) + " s (seed " +
      std::to_string(o.seed) + ") ==");
  const Failures failures = summarize(o, report, cloudLog, programLog);
  for (const std::string& failure : failures) say("FAIL: " + failure);
  if (failures.empty()) say("PASS");
  // Removed only after a pass, without --keep and only when the directory was made here; otherwise
  // it is kept and named.
  if (failures.empty() && !o.keep && o.workDir.empty()) {
    std::error_code ignored;
    fs::remove_all(*workDir, ignored);
  } else {
    say("logs and files kept in " + workDir->string());
  }
  // 1 for a run that failed, as opposed to 2 for bad options or a failed start.
  return failures.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Result<Options> options = parseOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr, "%s\n", options.error().message().c_str());
    return 2;
  }
  // With --help the usage is printed and nothing runs, whatever other options were given.
  if (options->help) {
    std::printf("%s", usage);
    return 0;
  }
  return run(*options);
}
