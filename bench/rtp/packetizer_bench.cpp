// Packetizing a 1080p key frame: VPS, SPS, PPS, SEI and one ~250 KB IDR slice.
#include <benchmark/benchmark.h>

#include <random>

#include "rtp/h265_packetizer.h"

namespace {

using namespace veltra;

// Random bytes behind a two-byte header: the first byte holds `type` shifted left by one, the
// second is 1, so `size` must be at least 2.
Bytes unit(int type, std::size_t size, std::mt19937& rng) {
  Bytes b(size);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  b[0] = static_cast<std::uint8_t>(type << 1);
  b[1] = 1;
  return b;
}

void BM_PacketizeKeyFrame1080p(benchmark::State& state) {
  std::mt19937 rng(1);
  const std::vector<Bytes> units = {unit(32, 24, rng), unit(33, 45, rng), unit(34, 8, rng), unit(39, 30, rng),
                                    unit(19, 250'000, rng)};
  // Views into `units`, which outlives every iteration below.
  const std::vector<ByteSpan> accessUnit(units.begin(), units.end());
  std::size_t bytes = 0;
  for (const Bytes& u : units) bytes += u.size();

  rtp::H265Packetizer packetizer({});
  if (!packetizer.init().ok()) state.SkipWithError("init failed");
  for (auto _ : state) {
    auto packets = packetizer.encode(accessUnit);
    benchmark::DoNotOptimize(packets);
  }
  // Throughput counts only the NAL unit bytes given to the packetizer, not the RTP bytes it
  // produces.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  // kIsRate divides the iteration count by elapsed time, giving key frames packetized per second.
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PacketizeKeyFrame1080p);

}  // namespace

BENCHMARK_MAIN();
