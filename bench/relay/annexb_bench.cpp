// Annex B reassembly speed: the start-code scan alone, and whole payloads
// through PushNALUs as a camera sends them.
#include <benchmark/benchmark.h>

#include <random>

#include "relay/annexb.h"

namespace {

using namespace veltra;

// Compressed video looks random: no 00 00 runs inside units. One start code
// every `unitSize` bytes.
Bytes videoLikeStream(std::size_t size, std::size_t unitSize) {
  std::mt19937 rng(1);
  Bytes stream(size);
  for (auto& b : stream) b = static_cast<std::uint8_t>(rng());
  for (std::size_t i = 2; i < size; ++i) {
    if (stream[i - 1] == 0 && stream[i - 2] == 0) stream[i] |= 0x04;  // no start codes by chance
  }
  for (std::size_t at = 0; at + 6 < size; at += unitSize) {
    const std::uint8_t startCode[] = {0, 0, 0, 1, 0x02, 0x01};
    std::copy(std::begin(startCode), std::end(startCode), stream.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return stream;
}

void BM_FindStartCode(benchmark::State& state) {
  const Bytes data = videoLikeStream(8 << 20, 8 << 20);
  for (auto _ : state) {
    benchmark::DoNotOptimize(findStartCode(data, 4));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_FindStartCode);

// Payloads of `range(0)` bytes; units of `range(1)` bytes.
void BM_PushNALUs(benchmark::State& state) {
  const auto payloadSize = static_cast<std::size_t>(state.range(0));
  const Bytes stream = videoLikeStream(16 << 20, static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    hevcAnnexBSanitizer sanitizer;
    std::size_t units = 0;
    for (std::size_t at = 0; at < stream.size(); at += payloadSize) {
      units += sanitizer.PushNALUs(ByteSpan(stream).subspan(at, std::min(payloadSize, stream.size() - at))).size();
    }
    benchmark::DoNotOptimize(units);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(stream.size()));
}
// Typical pictures (one per message), small pieces of one big unit, and a
// key frame that spans many messages.
BENCHMARK(BM_PushNALUs)->Args({32 << 10, 8 << 10})->Args({4 << 10, 200 << 10})->Args({64 << 10, 4 << 20});

}  // namespace

BENCHMARK_MAIN();
