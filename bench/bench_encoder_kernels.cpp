// The encoder's Rice kernels on residuals shaped like music, in the forms
// the encoder ships and their plain twins: items_per_second is values (one
// channel) per second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "encoder/bit_sink.h"
#include "encoder/lpc.h"
#include "encoder/residuals.h"
#include "encoder/rice_coder.h"

namespace {

constexpr uint32_t kBlock = 4096;

// Laplacian residuals of the given mean magnitude, with some quiet stretches
// (values about 1, where zero runs begin) if `quiet`.
std::vector<int32_t> music_residuals(double scale, bool quiet_stretches, uint32_t seed) {
  std::mt19937 rng(seed);
  std::exponential_distribution<double> magnitude(1.0 / scale);
  std::vector<int32_t> r(kBlock);
  for (uint32_t i = 0; i < kBlock; ++i) {
    const bool quiet = quiet_stretches && (i / 512) % 7 == 3;
    const auto m = static_cast<int32_t>(magnitude(rng) / (quiet ? scale : 1.0));
    r[i] = (rng() & 1) != 0 ? m : -m;
  }
  return r;
}

// Arguments: escape width, mean residual magnitude, Rice modifier, quiet
// stretches.
struct RiceCase {
  std::vector<int32_t> residuals;
  RiceCoding coding;
};
RiceCase rice_case(const benchmark::State& state) {
  return {music_residuals(static_cast<double>(state.range(1)), state.range(3) != 0, 5),
          RiceCoding{static_cast<uint32_t>(state.range(0)), 10, 14,
                     static_cast<int32_t>(40 * state.range(2) / 4)}};
}

// The form: 0 the plain walk, 1 the portable fast writer, 2 the fastest here.
template <int kForm>
void BM_RiceWrite(benchmark::State& state) {
  const RiceCase c = rice_case(state);
  const std::vector<int32_t>& r = c.residuals;
  const RiceCoding& coding = c.coding;
  std::vector<uint8_t> out(kBlock * 8);
  const RiceWriter write = kForm == 0   ? &rice_block_write_plain
                           : kForm == 1 ? &rice_block_write
                                        : rice_writer_select(encoder_cpu_probe());
  for (auto _ : state) {
    BitSink sink = sink_begin(out.data(), out.size());
    if (!write(&sink, r.data(), kBlock, coding)) std::abort();
    benchmark::DoNotOptimize(sink.at);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}

// The form: 0 the plain walk, 1 the portable chunked one, 2 the fastest here.
template <int kForm>
void BM_RiceCount(benchmark::State& state) {
  const RiceCase c = rice_case(state);
  const std::vector<int32_t>& r = c.residuals;
  const RiceCoding& coding = c.coding;
  const RiceCounter count = kForm == 0   ? &rice_block_bits
                            : kForm == 1 ? rice_counter_select(0)
                                         : rice_counter_select(encoder_cpu_probe());
  for (auto _ : state) benchmark::DoNotOptimize(count(r.data(), kBlock, coding, UINT64_MAX));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}

#define RICE_ARGS              \
  ->Args({17, 60, 4, 0})       \
      ->Args({17, 600, 4, 0})  \
      ->Args({17, 600, 3, 0})  \
      ->Args({25, 6000, 4, 0}) \
      ->Args({17, 600, 4, 1})
BENCHMARK_TEMPLATE(BM_RiceWrite, 0) RICE_ARGS;
BENCHMARK_TEMPLATE(BM_RiceWrite, 1) RICE_ARGS;
BENCHMARK_TEMPLATE(BM_RiceWrite, 2) RICE_ARGS;
BENCHMARK_TEMPLATE(BM_RiceCount, 0) RICE_ARGS;
BENCHMARK_TEMPLATE(BM_RiceCount, 1) RICE_ARGS;
BENCHMARK_TEMPLATE(BM_RiceCount, 2) RICE_ARGS;

}  // namespace

namespace {

// The autocorrelation of a frame at the default effort's 17 lags, in ns a
// value, for each form this processor has (0 plain, 1 AVX2, 2 all).
void BM_Autocorrelation(benchmark::State& state) {
  const uint32_t forms[] = {0, kEncoderCpuAvx2, kEncoderCpuAll};
  const uint32_t cpu = forms[state.range(0)] & encoder_cpu_probe();
  std::vector<int32_t> x = music_residuals(3000, false, 9);
  std::vector<int32_t> weights(kBlock);
  std::vector<int64_t> windowed(kBlock);
  lpc_window(kBlock, weights.data());
  double r[kMaxLpcOrder + 1];
  const AutocorrelationKernel kernel = lpc_autocorrelation_select(cpu);
  for (auto _ : state) {
    kernel(x.data(), weights.data(), kBlock, 16, windowed.data(), r);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}
BENCHMARK(BM_Autocorrelation)->Arg(0)->Arg(1)->Arg(2);

}  // namespace
