// The whole program under load: M cameras streamed by the cloud simulator
// at about 2 Mbit/s each over TLS, one RTSP player per camera. Measures the
// program's CPU time and resident memory per camera over a fixed window.
//
//   build/bench/relay_session/relay_session_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "cloudsim/live_service.h"
#include "cloudsim/origin.h"
#include "feeder/feeder.h"
#include "relay_session/relay_harness.h"
#include "rtsp/test_player.h"

namespace {

using namespace veltra;
using namespace veltra::relaytest;
using namespace std::chrono_literals;

constexpr auto warmUp = 3s;
constexpr auto window = 10s;

// utime + stime of a process, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double residentMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

const Clip& benchClip() {
  static const Clip clip = [] {
    const fs::path dir = fs::temp_directory_path() / ("veltra-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    return makeClip(dir / "clip.h265", "testsrc2", 4, 640, 360, 2000);
  }();
  return clip;
}

// Plays one camera until `stop`, counting the RTP bytes received.
void play(std::uint16_t port, const std::string& deviceId, const std::atomic<bool>& stop,
          std::atomic<std::uint64_t>& bytes) {
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/" + deviceId;
  try {
    while (!stop) {  // the stream exists once the first parameter sets arrived
      veltra::testing::TestPlayer player(port);
      if (player.request("DESCRIBE", url).status != 200) {
        std::this_thread::sleep_for(200ms);
        continue;
      }
      const auto setup =
          player.request("SETUP", url + "/trackID=0", {{"Transport", "RTP/AVP/TCP;unicast;interleaved=0-1"}});
      const std::string session = setup.header("Session").substr(0, setup.header("Session").find(';'));
      player.request("PLAY", url + "/", {{"Session", session}});
      while (!stop) {
        auto frame = player.readFrame(0);
        if (!frame) break;
        bytes += frame->payload.size();
      }
    }
  } catch (const std::exception&) {
  }
}

void BM_RelayCameras(benchmark::State& state) {
  const auto cameras = static_cast<std::size_t>(state.range(0));
  const Clip& clip = benchClip();
  const Bytes clipBytes = *feeder::readFile(clip.path.string());

  cloudsim::LiveService live({});
  auto created = cloudsim::Origin::create({});
  if (!created) {
    state.SkipWithError(created.error().message().c_str());
    return;
  }
  std::unique_ptr<cloudsim::Origin> origin = std::move(*created);
  origin->route("/h5player/live", [&live](wsserver::Peer& peer, const wsserver::RequestHead& head) {
    return live.serve(peer, head);
  });
  std::vector<Video> entries;
  for (std::size_t i = 0; i < cameras; ++i) {
    live.addClip("cam" + std::to_string(i), clipBytes);
  }
  if (!origin->start()) {
    state.SkipWithError("simulator did not start");
    return;
  }
  for (std::size_t i = 0; i < cameras; ++i) {
    entries.push_back(camera("Camera " + std::to_string(i), origin->hostText(), "cam" + std::to_string(i)));
  }

  const fs::path dir = fs::temp_directory_path() / ("veltra-bench-run-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::uint16_t rtspPort = freeTcpPort();
  writeConfiguration(dir, rtspPort, entries);
  if (!origin->writeCaFile((dir / "ca.pem").string())) {
    state.SkipWithError("cannot write the CA file");
    return;
  }
  ProgramRun run(VELTRA_BINARY, dir, dir / "ca.pem");
  if (!run.waitForLines("connected, forwarding H265 directly", cameras, 60s)) {
    state.SkipWithError("cameras did not connect");
    return;
  }

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> received{0};
  std::vector<std::thread> players;
  for (std::size_t i = 0; i < cameras; ++i) {
    players.emplace_back(play, rtspPort, "cam" + std::to_string(i), std::cref(stop), std::ref(received));
  }
  std::this_thread::sleep_for(warmUp);

  for (auto _ : state) {
    const double cpuBefore = cpuSeconds(run.pid());
    const std::uint64_t bytesBefore = received;
    const auto start = Clock::now();
    std::this_thread::sleep_for(window);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = cpuSeconds(run.pid()) - cpuBefore;
    state.SetIterationTime(elapsed);
    state.counters["cpu_pct_per_camera"] = 100.0 * cpu / elapsed / static_cast<double>(cameras);
    state.counters["cpu_pct_total"] = 100.0 * cpu / elapsed;
    state.counters["rss_MiB"] = residentMiB(run.pid());
    state.counters["rss_MiB_per_camera"] = residentMiB(run.pid()) / static_cast<double>(cameras);
    state.counters["rtp_Mbit_s_per_player"] =
        static_cast<double>(received - bytesBefore) * 8 / elapsed / 1e6 / static_cast<double>(cameras);
  }
  stop = true;
  for (auto& player : players) player.join();
  origin->stop();
  fs::remove_all(dir);
}

BENCHMARK(BM_RelayCameras)->Arg(1)->Arg(20)->Arg(100)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
