// jsUnescape on the header of every relay message, and on long inputs that
// would make a restart-from-the-start decoder quadratic.
#include <benchmark/benchmark.h>

#include <string>

#include "cloudcodec/escape.h"
#include "cloudcodec/scramble.h"

namespace {

void BM_UnescapeRelayHeader(benchmark::State& state) {
  const std::string header = veltra::jsEscape(R"({"sync":1,"type":"video","ts":123456,"seq":42})");
  for (auto _ : state) benchmark::DoNotOptimize(veltra::jsUnescape(header));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * header.size()));
}
BENCHMARK(BM_UnescapeRelayHeader);

// N escapes of a Chinese character: every one a replacement.
void BM_UnescapeManyCodePointEscapes(benchmark::State& state) {
  std::string input;
  for (std::int64_t i = 0; i < state.range(0); ++i) input += "%u4E2D";
  for (auto _ : state) benchmark::DoNotOptimize(veltra::jsUnescape(input));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_UnescapeManyCodePointEscapes)->RangeMultiplier(8)->Range(64, 1 << 18)->Complexity();

// "%" then N times "u0025": each replacement makes the next escape out of the
// "%" it produces and the bytes after it.
void BM_UnescapeChainedEscapes(benchmark::State& state) {
  std::string input = "%";
  for (std::int64_t i = 0; i < state.range(0); ++i) input += "u0025";
  input += "u0041";
  for (auto _ : state) benchmark::DoNotOptimize(veltra::jsUnescape(input));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_UnescapeChainedEscapes)->RangeMultiplier(8)->Range(64, 1 << 18)->Complexity();

void BM_DecryptParamMessage(benchmark::State& state) {
  const std::string scrambled = veltra::EncryptParam(
      R"({"channel":"720p","channelNo":"1","clientId":"WEBCLIENT_H5_12345678901234567890121734180000000",)"
      R"("deviceId":"dev-001","deviceName":"前门","hasAudio":"true","token":"abcdef0123456789"})");
  for (auto _ : state) benchmark::DoNotOptimize(veltra::DecryptParam(scrambled));
}
BENCHMARK(BM_DecryptParamMessage);

}  // namespace

BENCHMARK_MAIN();
