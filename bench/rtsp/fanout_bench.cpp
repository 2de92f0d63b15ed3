// Fan-out cost by access unit: cameras at 4 Mbit/s, each access unit
// packetized and written in one burst every 40 ms (as cameras send whole
// pictures), to N players on loopback. Beside it, in the same run, the floor:
// a bare loop that sends each access unit's bytes to each socket with one
// send, no RTSP logic.
//
// Counters: CPU time per delivered MB of the server side (the process less
// the players' reader thread) and of the floor, their ratio, and system
// calls per access unit per player (server side; the floor makes one).
// Players come over plain TCP, the HTTP tunnel or a WebSocket (the
// "transport" argument: 0, 1, 2); the floor is always plain.
//
//   build/bench/rtsp/rtsp_fanout_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <thread>

#include "rtp/h265_packetizer.h"
#include "rtsp/server_fixture.h"
#include "support/cpu_time.h"
#include "support/loopback_pairs.h"
#include "rtsp/tunnel_player.h"

namespace veltra::testing {
namespace {

using namespace std::chrono_literals;
using bench::processCpuSeconds;
using bench::threadCpuSeconds;

constexpr int framesPerSecond = 25;
constexpr int framesPerRun = 100;  // four seconds
// 4 Mbit/s: a key frame of 100 kB, then 24 pictures of 16.5 kB.
constexpr std::size_t keyFrameSize = 100'000;
constexpr std::size_t pictureSize = 16'500;


// Counts the system calls of the calling thread and, with `inherit`, of
// every thread it starts afterwards. Nothing where the kernel refuses.
class SyscallCounter {
 public:
  explicit SyscallCounter(bool inherit) {
    std::ifstream idFile("/sys/kernel/tracing/events/raw_syscalls/sys_enter/id");
    std::uint64_t id = 0;
    if (!(idFile >> id)) return;
    perf_event_attr attr{};
    attr.type = PERF_TYPE_TRACEPOINT;
    attr.size = sizeof attr;
    attr.config = id;
    attr.inherit = inherit ? 1 : 0;
    attr.exclude_kernel = 0;
    fd_ = static_cast<int>(::syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
  }
  ~SyscallCounter() {
    if (fd_ >= 0) ::close(fd_);
  }
  SyscallCounter(const SyscallCounter&) = delete;
  SyscallCounter& operator=(const SyscallCounter&) = delete;

  bool works() const { return fd_ >= 0; }
  std::uint64_t value() const {
    std::uint64_t count = 0;
    if (fd_ < 0 || ::read(fd_, &count, sizeof count) != sizeof count) return 0;
    return count;
  }

 private:
  int fd_ = -1;
};

// One group of pictures as NAL units: VPS, SPS, PPS and an IDR slice, then
// P slices.
std::vector<std::vector<Bytes>> groupOfPictures() {
  auto unit = [](int type, std::size_t size) {
    Bytes bytes(size, 0x5A);
    bytes[0] = static_cast<std::uint8_t>(type << 1);
    bytes[1] = 1;
    bytes[2] = 0x80;
    return bytes;
  };
  std::vector<std::vector<Bytes>> pictures;
  pictures.push_back({testVps, testSps, testPps, unit(19, keyFrameSize)});
  for (int i = 1; i < framesPerSecond; ++i) pictures.push_back({unit(1, pictureSize)});
  return pictures;
}

rtp::PacketRun packetize(rtp::H265Packetizer& packetizer, const std::vector<Bytes>& picture, std::uint32_t timestamp) {
  const std::vector<ByteSpan> views(picture.begin(), picture.end());
  rtp::PacketRun packets(rtsp::packetHeadroom);
  (void)packetizer.encode(rtp::NaluSpans(views), timestamp, packets);
  return packets;
}

// Drains every player socket until each has `expected` bytes or `stop`.
struct Readers {
  std::atomic<std::uint64_t> delivered{0};
  std::atomic<double> cpu{0};
  std::atomic<std::uint64_t> syscalls{0};
  std::atomic<bool> stop{false};

  void run(std::vector<int> sockets) {
    SyscallCounter counter(false);
    const int poller = ::epoll_create1(0);
    for (int fd : sockets) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.fd = fd;
      ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event);
    }
    std::vector<char> buffer(1 << 18);
    epoll_event events[128];
    const double start = threadCpuSeconds();
    const std::uint64_t startCalls = counter.value();
    while (!stop) {
      const int ready = ::epoll_wait(poller, events, 128, 20);
      for (int i = 0; i < ready; ++i) {
        for (;;) {
          const ssize_t n = ::recv(events[i].data.fd, buffer.data(), buffer.size(), 0);
          if (n <= 0) break;
          delivered += static_cast<std::uint64_t>(n);
        }
      }
    }
    cpu = threadCpuSeconds() - start;
    syscalls = counter.value() - startCalls;
    ::close(poller);
  }
};

// Waits until the readers have `bytes` in all, or a while has passed.
void waitDelivered(const Readers& readers, std::uint64_t bytes) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (readers.delivered < bytes && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
}

struct Measured {
  double cpuSeconds = 0;
  std::uint64_t deliveredBytes = 0;
  std::uint64_t syscalls = 0;
};

// Bytes a player receives for `wireSize` bytes of packets: a WebSocket frames
// each unit as one message.
std::uint64_t receivedSize(std::size_t wireSize, PlayerTransport transport) {
  if (transport != PlayerTransport::WebSocket) return wireSize;
  return wireSize + websocket::serverFrameHeader(websocket::Opcode::Binary, wireSize).size;
}

// `cameras` streams with `playersPerCamera` players each, the server's way;
// with `instantStart`, each stream keeps its current group of pictures.
Measured runServer(int cameras, int playersPerCamera, PlayerTransport transport, bool instantStart,
                   std::uint64_t& expectedBytes) {
  SyscallCounter counter(true);  // this thread, the server's threads, the readers
  MapHandler handler;
  rtsp::ServerSettings settings;
  settings.listenAddress = ":0";
  settings.handler = &handler;
  if (instantStart) settings.instantStartCache = 16 << 20;
  rtsp::Server server(settings);
  if (!server.start().ok()) return {};
  std::vector<TestStream> streams;
  std::vector<std::unique_ptr<TestPlayer>> players;
  std::vector<int> sockets;
  const std::string base = "rtsp://127.0.0.1:" + std::to_string(server.port());
  for (int c = 0; c < cameras; ++c) {
    streams.push_back(makeH265Stream(server, {testVps, testSps, testPps}));
    (void)streams.back().stream->initialize();
    handler.add("/cam" + std::to_string(c), streams.back().stream);
    for (int p = 0; p < playersPerCamera; ++p) {
      auto player = connectPlayer(server.port(), transport);
      const std::string path = base + "/cam" + std::to_string(c);
      const RtspReply setup = player->request("SETUP", path + "/trackID=0", {{"Transport", "RTP/AVP/TCP"}});
      player->request("PLAY", path + "/", {{"Session", setup.header("Session").substr(0, 32)}});
      sockets.push_back(player->fd());
      players.push_back(std::move(player));
    }
  }
  const auto pictures = groupOfPictures();
  std::vector<std::unique_ptr<rtp::H265Packetizer>> packetizers;
  for (int c = 0; c < cameras; ++c) {
    packetizers.push_back(std::make_unique<rtp::H265Packetizer>(rtp::H265Packetizer::Settings{}));
    (void)packetizers.back()->init();
  }

  Readers readers;
  std::thread reader([&] { readers.run(sockets); });
  const double cpuBefore = processCpuSeconds();
  const std::uint64_t callsBefore = counter.value();
  expectedBytes = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int frame = 0; frame < framesPerRun; ++frame) {
    const auto& picture = pictures[static_cast<std::size_t>(frame % framesPerSecond)];
    for (int c = 0; c < cameras; ++c) {
      // Cameras spread over the frame interval, as independent cameras are.
      std::this_thread::sleep_until(start + frame * 40ms + c * 40ms / cameras);
      rtp::PacketRun packets = packetize(*packetizers[static_cast<std::size_t>(c)], picture,
                                         static_cast<std::uint32_t>(frame * 3600));
      expectedBytes += receivedSize(packets.wire(0, packets.count()).size(), transport) *
                       static_cast<std::size_t>(playersPerCamera);
      const std::optional<std::size_t> start0 = frame % framesPerSecond == 0 ? std::optional<std::size_t>(0) : std::nullopt;
      (void)streams[static_cast<std::size_t>(c)].stream->writeAccessUnit(
          *streams[static_cast<std::size_t>(c)].media, std::move(packets), start0, std::chrono::system_clock::now());
    }
  }
  waitDelivered(readers, expectedBytes);
  const double cpuAfter = processCpuSeconds();
  const std::uint64_t callsAfter = counter.value();
  readers.stop = true;
  reader.join();
  Measured measured;
  measured.cpuSeconds = cpuAfter - cpuBefore - readers.cpu;
  measured.deliveredBytes = readers.delivered;
  measured.syscalls = callsAfter - callsBefore - readers.syscalls;
  players.clear();
  server.close();
  return measured;
}

// The floor: the same bytes to the same number of sockets, one send each.
Measured runFloor(int cameras, int playersPerCamera) {
  bench::LoopbackPairs pairs(static_cast<std::size_t>(cameras * playersPerCamera));
  const std::vector<int>& clients = pairs.receivers;
  const std::vector<int>& senders = pairs.senders;

  // Every access unit serialised once, interleaved headers included.
  const auto pictures = groupOfPictures();
  rtp::H265Packetizer packetizer({});
  (void)packetizer.init();
  std::vector<rtp::PacketRun> wire;
  for (std::size_t i = 0; i < pictures.size(); ++i) wire.push_back(packetize(packetizer, pictures[i], 0));

  Readers readers;
  std::thread reader([&] { readers.run(clients); });
  SyscallCounter counter(false);
  const double cpuBefore = threadCpuSeconds();
  const std::uint64_t callsBefore = counter.value();
  std::uint64_t expected = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int frame = 0; frame < framesPerRun; ++frame) {
    const ByteSpan bytes = wire[static_cast<std::size_t>(frame % framesPerSecond)].wire(0, 1u << 30);
    for (int c = 0; c < cameras; ++c) {
      std::this_thread::sleep_until(start + frame * 40ms + c * 40ms / cameras);
      for (int p = 0; p < playersPerCamera; ++p) {
        const int fd = senders[static_cast<std::size_t>(c * playersPerCamera + p)];
        (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        expected += bytes.size();
      }
    }
  }
  Measured measured;
  measured.cpuSeconds = threadCpuSeconds() - cpuBefore;
  measured.syscalls = counter.value() - callsBefore;
  waitDelivered(readers, expected);
  readers.stop = true;
  reader.join();
  measured.deliveredBytes = readers.delivered;
  return measured;
}

void BM_AccessUnitFanOut(benchmark::State& state) {
  const int cameras = static_cast<int>(state.range(0));
  const int playersPerCamera = static_cast<int>(state.range(1));
  const auto transport = static_cast<PlayerTransport>(state.range(2));
  const bool instantStart = state.range(3) != 0;
  state.SetLabel(std::string(transportName(transport)) + (instantStart ? ", instant start" : ""));
  for (auto _ : state) {
    std::uint64_t expected = 0;
    const Measured server = runServer(cameras, playersPerCamera, transport, instantStart, expected);
    const Measured floor = runFloor(cameras, playersPerCamera);
    const double serverMs = 1000 * server.cpuSeconds / (static_cast<double>(server.deliveredBytes) / 1e6);
    const double floorMs = 1000 * floor.cpuSeconds / (static_cast<double>(floor.deliveredBytes) / 1e6);
    const double unitsPerPlayer = static_cast<double>(framesPerRun) * cameras * playersPerCamera;
    state.counters["delivered_pct"] = 100.0 * static_cast<double>(server.deliveredBytes) / static_cast<double>(expected);
    state.counters["server_cpu_ms_per_MB"] = serverMs;
    state.counters["floor_cpu_ms_per_MB"] = floorMs;
    state.counters["ratio_to_floor"] = serverMs / floorMs;
    state.counters["syscalls_per_unit_per_player"] = static_cast<double>(server.syscalls) / unitsPerPlayer;
    state.counters["floor_syscalls_per_unit_per_player"] = static_cast<double>(floor.syscalls) / unitsPerPlayer;
  }
}

BENCHMARK(BM_AccessUnitFanOut)
    ->ArgNames({"cameras", "players_each", "transport", "instant_start"})
    ->ArgsProduct({{1}, {1, 10, 100}, {0, 1, 2}, {0}})
    ->Args({20, 1, 0, 0})
    ->Args({20, 1, 1, 0})
    ->Args({1, 10, 0, 1})
    ->Args({1, 100, 0, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace veltra::testing

BENCHMARK_MAIN();
