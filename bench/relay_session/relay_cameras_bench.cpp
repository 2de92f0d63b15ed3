// The whole program under load: M cameras streamed by the cloud simulator
// at about 4 Mbit/s each over TLS, one RTSP player per camera. Measures the
// program's CPU time and resident memory per camera over a fixed window,
// and its CPU time per delivered MB (TLS ingest included) beside two floors
// measured in the same window: a bare loop that sends each picture's packets
// to each player socket with one send, and a bare loop that also receives
// one camera's stream over TLS (tls_ingest_floor.h).
//
//   build/bench/relay_session/relay_session_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <fstream>
#include <future>

#include <netinet/in.h>
#include <sys/socket.h>

#include "cloudsim/live_service.h"
#include "cloudsim/origin.h"
#include "feeder/feeder.h"
#include "relay_session/relay_harness.h"
#include "rtp/h265_packetizer.h"
#include "rtsp/test_player.h"
#include "support/cpu_time.h"
#include "support/loopback_pairs.h"
#include "tls_ingest_floor.h"

namespace {

using namespace veltra;
using namespace veltra::relaytest;
using namespace std::chrono_literals;

constexpr auto warmUp = 3s;
constexpr auto window = 10s;

// The sum over a process's threads of what `read` takes from each thread's
// file `name` under /proc/PID/task.
template <typename Read>
std::uint64_t sumOverThreads(pid_t pid, const char* name, Read read) {
  std::uint64_t sum = 0;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream file(task.path() / name);
    sum += read(file);
  }
  return sum;
}

// CPU time of a process so far, in seconds: the scheduler's nanosecond count
// (utime and stime come in 10 ms ticks, too coarse for a camera that needs
// about 1% of a core).
double cpuSeconds(pid_t pid) {
  const std::uint64_t nanoseconds = sumOverThreads(pid, "schedstat", [](std::istream& schedstat) {
    std::uint64_t onCpu = 0;
    return schedstat >> onCpu ? onCpu : 0;
  });
  return static_cast<double>(nanoseconds) / 1e9;
}

// Times the threads of a process went to sleep waiting for something so far:
// each is a wake-up later, the cost that dominates at a camera's rate.
std::uint64_t voluntarySwitches(pid_t pid) {
  return sumOverThreads(pid, "status", [](std::istream& status) -> std::uint64_t {
    constexpr std::string_view key = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with(key)) return std::stoull(line.substr(key.size()));
    }
    return 0;
  });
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
    return makeClip(dir / "clip.h265", "testsrc2", 4, 1280, 720, 4000);
  }();
  return clip;
}

struct Received {
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> pictures{0};  // RTP packets with the marker bit
};

// Plays one camera until `stop`, counting what it receives.
void play(std::uint16_t port, const std::string& deviceId, const std::atomic<bool>& stop, Received& received) {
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
        received.bytes += frame->payload.size();
        if (frame->payload.size() > 1 && (frame->payload[1] & 0x80) != 0) ++received.pictures;
      }
    }
  } catch (const std::exception&) {
  }
}

// Every picture of the clip as the players receive it: its RTP packets,
// each behind its interleaved header.
std::vector<Bytes> clipOnTheWire(ByteSpan clip) {
  rtp::H265Packetizer packetizer({});
  (void)packetizer.init();
  std::vector<Bytes> pictures;
  for (ByteSpan picture : feeder::splitPictures(clip)) {
    std::vector<ByteSpan> units;
    for (const feeder::AnnexBUnit& unit : feeder::splitAnnexBUnits(picture)) {
      if (unit.end - unit.begin >= 2) units.push_back(picture.subspan(unit.begin, unit.end - unit.begin));
    }
    if (units.empty()) continue;
    rtp::PacketRun packets(4);
    (void)packetizer.encode(rtp::NaluSpans(units), 0, packets);
    for (std::size_t i = 0; i < packets.count(); ++i) {
      const std::size_t size = packets.packet(i).size();
      const auto header = packets.headroomOf(i);
      header[0] = '$';
      header[1] = 0;
      header[2] = static_cast<std::uint8_t>(size >> 8);
      header[3] = static_cast<std::uint8_t>(size);
    }
    const ByteSpan wire = packets.wire(0, packets.count());
    pictures.emplace_back(wire.begin(), wire.end());
  }
  return pictures;
}

// The floor: `sockets` players each sent every picture at 25 pictures per
// second for `duration`, one send per picture and player; the sending
// thread's CPU time per MB.
double floorCpuMsPerMB(const std::vector<Bytes>& pictures, std::size_t sockets, std::chrono::seconds duration) {
  bench::LoopbackPairs pairs(sockets);
  const std::vector<int>& clients = pairs.receivers;
  const std::vector<int>& senders = pairs.senders;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int fd : clients) {
    readers.emplace_back([fd, &stop] {
      std::vector<char> buffer(1 << 16);
      while (!stop && ::recv(fd, buffer.data(), buffer.size(), 0) > 0) {
      }
    });
  }
  const double cpuBefore = bench::threadCpuSeconds();
  std::uint64_t sent = 0;
  const auto start = Clock::now();
  const int frames = static_cast<int>(duration / 40ms);
  for (int frame = 0; frame < frames; ++frame) {
    std::this_thread::sleep_until(start + frame * 40ms);
    const Bytes& picture = pictures[static_cast<std::size_t>(frame) % pictures.size()];
    for (int fd : senders) sent += static_cast<std::uint64_t>(std::max<ssize_t>(0, ::send(fd, picture.data(), picture.size(), MSG_NOSIGNAL)));
  }
  const double cpu = bench::threadCpuSeconds() - cpuBefore;
  stop = true;
  pairs.shutDownSenders();
  for (auto& reader : readers) reader.join();
  return 1000 * cpu / (static_cast<double>(sent) / 1e6);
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
  Received received;
  std::vector<std::thread> players;
  for (std::size_t i = 0; i < cameras; ++i) {
    players.emplace_back(play, rtspPort, "cam" + std::to_string(i), std::cref(stop), std::ref(received));
  }
  std::this_thread::sleep_for(warmUp);

  const std::vector<Bytes> wirePictures = clipOnTheWire(clipBytes);
  for (auto _ : state) {
    const double cpuBefore = cpuSeconds(run.pid());
    const std::uint64_t bytesBefore = received.bytes;
    const std::uint64_t picturesBefore = received.pictures;
    const std::uint64_t switchesBefore = voluntarySwitches(run.pid());
    const auto start = Clock::now();
    // The floor runs in the same window, so that both meet the same machine:
    // on a shared machine the cost of a wake-up changes from minute to minute.
    auto floorRun = std::async(std::launch::async, [&] { return floorCpuMsPerMB(wirePictures, cameras, window); });
    auto ingestFloorRun = std::async(std::launch::async, [&] {
      return bench::tlsIngestFloor(origin->hostText(), (dir / "ca.pem").string(), entries.front(), window);
    });
    std::this_thread::sleep_for(window);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = cpuSeconds(run.pid()) - cpuBefore;
    const auto picturesReceived = static_cast<double>(received.pictures - picturesBefore);
    const auto switches = static_cast<double>(voluntarySwitches(run.pid()) - switchesBefore);
    const auto bytes = static_cast<double>(received.bytes - bytesBefore);
    state.SetIterationTime(elapsed);
    state.counters["cpu_pct_per_camera"] = 100.0 * cpu / elapsed / static_cast<double>(cameras);
    state.counters["cpu_pct_total"] = 100.0 * cpu / elapsed;
    state.counters["rss_MiB"] = residentMiB(run.pid());
    state.counters["rss_MiB_per_camera"] = residentMiB(run.pid()) / static_cast<double>(cameras);
    state.counters["rtp_Mbit_s_per_player"] =
        bytes * 8 / elapsed / 1e6 / static_cast<double>(cameras);
    state.counters["wakes_per_picture"] = switches / picturesReceived;
    const double cpuMsPerMB = 1000 * cpu / (bytes / 1e6);
    const double floorMsPerMB = floorRun.get();
    state.counters["cpu_ms_per_MB"] = cpuMsPerMB;
    state.counters["floor_cpu_ms_per_MB"] = floorMsPerMB;
    state.counters["ratio_to_floor"] = cpuMsPerMB / floorMsPerMB;
    const Result<bench::IngestFloor> ingestFloor = ingestFloorRun.get();
    if (!ingestFloor) {
      state.SkipWithError(ingestFloor.error().message().c_str());
      continue;
    }
    state.counters["ingest_floor_cpu_ms_per_MB"] = ingestFloor->cpuMsPerMB;
    state.counters["ingest_floor_wakes_per_message"] = ingestFloor->wakesPerMessage;
    state.counters["ratio_to_ingest_floor"] = cpuMsPerMB / ingestFloor->cpuMsPerMB;
  }
  stop = true;
  for (auto& player : players) player.join();
  origin->stop();
  fs::remove_all(dir);
}

BENCHMARK(BM_RelayCameras)->Arg(1)->Arg(20)->Arg(100)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
