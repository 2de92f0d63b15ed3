// Fan-out cost: one stream, N players on loopback, packets written at a
// steady rate. Reports the process CPU time per delivered megabyte, and the
// same without the players' reader thread (the server's share).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <thread>

#include "rtsp/server_fixture.h"

namespace veltra::testing {
namespace {

using namespace std::chrono_literals;

constexpr int packetsPerSecond = 500;
constexpr int packetCount = 1000;  // two seconds of packets per run
constexpr std::size_t payloadSize = 1200;
constexpr std::size_t wireSize = 4 + rtp::headerSize + payloadSize;  // interleaved header included

double cpuSeconds(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Reads every player's socket until each has received `expected` bytes or
// the deadline passes; returns the bytes received and the thread's CPU time.
void readAll(const std::vector<int>& sockets, std::size_t expected, std::atomic<std::size_t>& delivered,
             std::atomic<double>& readerCpu) {
  const int poller = ::epoll_create1(0);
  for (int fd : sockets) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event);
  }
  std::vector<std::size_t> received(1024, 0);
  std::size_t complete = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::vector<char> buffer(1 << 16);
  epoll_event events[64];
  while (complete < sockets.size() && std::chrono::steady_clock::now() < deadline) {
    const int ready = ::epoll_wait(poller, events, 64, 100);
    for (int i = 0; i < ready; ++i) {
      const int fd = events[i].data.fd;
      for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        const std::size_t before = received[static_cast<std::size_t>(fd)];
        received[static_cast<std::size_t>(fd)] += static_cast<std::size_t>(n);
        delivered += static_cast<std::size_t>(n);
        if (before < expected && received[static_cast<std::size_t>(fd)] >= expected) ++complete;
      }
    }
  }
  ::close(poller);
  readerCpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
}

void BM_FanOut(benchmark::State& state) {
  const int players = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    MapHandler handler;
    rtsp::ServerSettings settings;
    settings.listenAddress = ":0";
    settings.handler = &handler;
    rtsp::Server server(settings);
    if (!server.start().ok()) {
      state.SkipWithError("server did not start");
      return;
    }
    TestStream camera = makeH265Stream(server, {testVps, testSps, testPps});
    (void)camera.stream->initialize();
    handler.add("/cam", camera.stream);
    const std::string base = "rtsp://127.0.0.1:" + std::to_string(server.port());
    std::vector<std::unique_ptr<TestPlayer>> connections;
    std::vector<int> sockets;
    for (int i = 0; i < players; ++i) {
      auto player = std::make_unique<TestPlayer>(server.port());
      const RtspReply setup = player->request("SETUP", base + "/cam/trackID=0", {{"Transport", "RTP/AVP/TCP"}});
      player->request("PLAY", base + "/cam/", {{"Session", setup.header("Session").substr(0, 32)}});
      ::fcntl(player->fd(), F_SETFL, ::fcntl(player->fd(), F_GETFL) | O_NONBLOCK);
      sockets.push_back(player->fd());
      connections.push_back(std::move(player));
    }
    std::atomic<std::size_t> delivered{0};
    std::atomic<double> readerCpu{0};
    state.ResumeTiming();

    const double cpuBefore = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    std::thread reader(readAll, std::cref(sockets), packetCount * wireSize, std::ref(delivered), std::ref(readerCpu));
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < packetCount; ++i) {
      std::this_thread::sleep_until(start + i * std::chrono::microseconds(1'000'000 / packetsPerSecond));
      (void)camera.stream->writePacket(*camera.media, makePacket(static_cast<std::uint16_t>(i), 0, 1, payloadSize),
                                       std::chrono::system_clock::now());
    }
    reader.join();
    const double cpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpuBefore;

    const double megabytes = static_cast<double>(delivered.load()) / 1e6;
    state.counters["delivered_MB"] = megabytes;
    state.counters["cpu_ms_per_MB"] = 1000 * cpu / megabytes;
    state.counters["server_cpu_ms_per_MB"] = 1000 * (cpu - readerCpu.load()) / megabytes;
    state.counters["delivered_pct"] = 100.0 * static_cast<double>(delivered.load()) /
                                      (static_cast<double>(packetCount * wireSize) * players);
    state.PauseTiming();
    connections.clear();
    server.close();
    state.ResumeTiming();
  }
}

BENCHMARK(BM_FanOut)->Arg(1)->Arg(10)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace veltra::testing

BENCHMARK_MAIN();
