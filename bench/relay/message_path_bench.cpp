// The whole in-process path: relay messages in (screening, reassembly,
// access-unit assembly, packetizing), RTP out through the RTSP server to N
// playing players on loopback. Reported as process CPU time (every thread:
// the feed, the server's I/O and the players' reads) per megabyte of video.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "feeder/feeder.h"
#include "relay/access_unit.h"
#include "relay/annexb.h"
#include "relay/framing.h"
#include "rtsp/test_player.h"
#include "server/rtsp_service.h"

namespace {

using namespace veltra;

// One second of 1080p-like video at 25 pictures per second and ~4 Mbit/s:
// a key picture of 150 KB with its parameter sets, then 24 pictures of 12 KB.
Bytes makeStream() {
  std::mt19937 rng(3);
  Bytes stream;
  auto add = [&](int type, std::size_t size) {
    const std::uint8_t header[] = {0, 0, 0, 1, static_cast<std::uint8_t>(type << 1), 1, 0x80};
    stream.insert(stream.end(), std::begin(header), std::end(header));
    for (std::size_t i = 3; i < size; ++i) stream.push_back(static_cast<std::uint8_t>(1 + rng() % 255));
  };
  for (int type : {32, 33, 34}) add(type, 30);
  add(19, 150'000);
  for (int i = 0; i < 24; ++i) add(1, 12'000);
  return stream;
}

double processCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Reads the interleaved stream of one playing player and counts the packets
// that end an access unit (marker set).
class DrainingPlayer {
 public:
  DrainingPlayer(std::uint16_t port, const std::string& url) : player_(port) {
    const auto setup = player_.request("SETUP", url + "/trackID=0", {{"Transport", "RTP/AVP/TCP;unicast;interleaved=0-1"}});
    player_.request("PLAY", url + "/", {{"Session", setup.header("Session").substr(0, 32)}});
    reader_ = std::thread([this] { drain(); });
  }
  ~DrainingPlayer() {
    ::shutdown(player_.fd(), SHUT_RDWR);
    reader_.join();
  }
  // Blocks until `count` access units have arrived.
  void waitFor(std::size_t count) const {
    for (std::size_t seen; (seen = markers_.load(std::memory_order_acquire)) < count;) markers_.wait(seen);
  }

 private:
  void drain() {
    std::vector<std::uint8_t> buffer(1 << 18);
    std::size_t have = 0;
    for (;;) {
      const ssize_t n = ::recv(player_.fd(), buffer.data() + have, buffer.size() - have, 0);
      if (n <= 0) return;
      have += static_cast<std::size_t>(n);
      std::size_t at = 0;
      while (have - at >= 4 && buffer[at] == '$') {
        const std::size_t len = static_cast<std::size_t>(buffer[at + 2] << 8 | buffer[at + 3]);
        if (have - at < 4 + len) break;
        if (buffer[at + 1] == 0 && len >= 2 && (buffer[at + 5] & 0x80)) {
          markers_.fetch_add(1, std::memory_order_release);
          markers_.notify_all();
        }
        at += 4 + len;
      }
      std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(at), buffer.begin() + static_cast<std::ptrdiff_t>(have), buffer.begin());
      have -= at;
    }
  }

  testing::TestPlayer player_;
  std::thread reader_;
  std::atomic<std::size_t> markers_{0};
};

void BM_MessagesToPlayers(benchmark::State& state) {
  const Bytes stream = makeStream();
  const std::vector<ByteSpan> pictures = feeder::splitPictures(stream);
  const std::vector<Bytes> messages = feeder::relayMessages(pictures);

  rtspHandler handler;
  rtsp::Server server({.listenAddress = ":0", .handler = &handler});
  if (!server.start().ok()) return state.SkipWithError("server did not start");
  auto fd = std::make_shared<forwardDevice>();
  fd->rtspAddr = ":" + std::to_string(server.port());
  fd->h265Encoder = std::make_unique<rtp::H265Packetizer>(rtp::H265Packetizer::Settings{});
  (void)fd->h265Encoder->init();
  Video video;
  video.DeviceId = "bench" + std::to_string(state.range(0));
  {
    std::unique_lock lock(forwardMu);
    forwardDevices[video.DeviceId] = fd;
  }
  // The first message holds the parameter sets: the stream exists after it.
  forwardH265AccessUnit(hevcAnnexBSanitizer().PushNALUs(*screenRelayMessage(messages[0])), server, *fd, video);

  const std::string url = "rtsp://127.0.0.1:" + std::to_string(server.port()) + "/" + video.DeviceId;
  std::vector<std::unique_ptr<DrainingPlayer>> players;
  for (int i = 0; i < state.range(0); ++i) players.push_back(std::make_unique<DrainingPlayer>(server.port(), url));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // Every access unit that holds a picture is sent (the stream starts with a
  // key frame) and waited for at every player, so no queue overflows.
  std::size_t sent = 0;
  hevcAnnexBSanitizer sanitizer;
  const double cpuStart = processCpuSeconds();
  for (auto _ : state) {
    for (const Bytes& message : messages) {
      const std::optional<ByteSpan> payload = screenRelayMessage(message);
      const NaluList& nalus = sanitizer.PushNALUs(*payload);
      forwardH265AccessUnit(nalus, server, *fd, video);
      bool hasPicture = false;
      for (std::size_t i = 0; i < nalus.size(); ++i) hasPicture = hasPicture || isHEVCVCL(nalus.at(i).type());
      if (hasPicture) ++sent;
      for (const auto& player : players) player->waitFor(sent);
    }
  }
  const double megabytes = static_cast<double>(state.iterations() * stream.size()) / 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.counters["cpu_ms_per_MB"] = (processCpuSeconds() - cpuStart) * 1e3 / megabytes;
  players.clear();
  server.close();
}
BENCHMARK(BM_MessagesToPlayers)->Arg(0)->Arg(1)->Arg(4)->Arg(16)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
