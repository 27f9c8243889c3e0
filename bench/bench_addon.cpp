// Whole files through the built add-on loaded into the stand-in, the way an
// application plays them: stream creation, sample production, seeking.
// The inputs are made by bench/make_bench_files.sh into bench/data (or the
// folder named by ZOVA_BENCH_DATA); a missing file skips its benchmark.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "zova/host_table.h"
#include "zova/standin.h"

namespace {

constexpr uint32_t kRequest = 256 * 1024;

ZovaPlugin plugin() {
  static const ZovaPlugin loaded = zova_plugin_load(ZOVA_ADDON_PATH);
  return loaded;
}

std::string bench_file(const char* name) {
  const char* folder = std::getenv("ZOVA_BENCH_DATA");
  return (folder != nullptr ? std::string(folder) : std::string(ZOVA_SOURCE_DIR) + "/bench/data") +
         "/" + name;
}

HostStream open_or_skip(benchmark::State& state, const std::string& path, uint32_t flags) {
  if (plugin() == 0) {
    state.SkipWithError("the add-on does not load");
    return 0;
  }
  const HostStream stream = zova_stream_open_file(path.c_str(), 0, 0, flags);
  if (stream == 0) state.SkipWithError(("cannot open " + path).c_str());
  return stream;
}

// Argument: stream flags (0: 16-bit output, 0x100: float output).
void BM_AddonDecodeFile(benchmark::State& state, const char* name) {
  const auto flags = static_cast<uint32_t>(state.range(0));
  const std::string path = bench_file(name);
  std::vector<uint8_t> buffer(kRequest);
  uint64_t frames = 0;
  for (auto _ : state) {
    const HostStream stream = open_or_skip(state, path, flags);
    if (stream == 0) return;
    ChannelInfo info{};
    zova_stream_info(stream, &info);
    const uint64_t frame_bytes = uint64_t{info.channels} * ((flags & zova::kStreamFloat) ? 4 : 2);
    uint64_t bytes = 0;
    for (;;) {
      const uint32_t result = zova_stream_read(stream, buffer.data(), kRequest);
      bytes += result & ~zova::kStreamEnded;
      if ((result & zova::kStreamEnded) != 0) break;
    }
    frames += bytes / frame_bytes;
    zova_stream_free(stream);
  }
  state.SetItemsProcessed(static_cast<int64_t>(frames));
}
BENCHMARK_CAPTURE(BM_AddonDecodeFile, s16_44k_1min, "s16_44k_1min.m4a")
    ->Arg(0)
    ->Arg(zova::kStreamFloat)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AddonDecodeFile, s24_96k_1min, "s24_96k_1min.m4a")
    ->Arg(0)
    ->Arg(zova::kStreamFloat)
    ->Unit(benchmark::kMillisecond);

void BM_AddonCreateStream(benchmark::State& state, const char* name) {
  const std::string path = bench_file(name);
  for (auto _ : state) {
    const HostStream stream = open_or_skip(state, path, 0);
    if (stream == 0) return;
    zova_stream_free(stream);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK_CAPTURE(BM_AddonCreateStream, s16_44k_60min, "s16_44k_60min.m4a")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_AddonCreateStream, s24_96k_60min, "s24_96k_60min.m4a")
    ->Unit(benchmark::kMicrosecond);

// Seeks to random PCM frames all over the file, each followed by one small
// read (range(0) 1: the frame's decode counted), or not (0: the seek alone).
void BM_AddonSeek(benchmark::State& state, const char* name) {
  const bool read = state.range(0) != 0;
  const std::string path = bench_file(name);
  const HostStream stream = open_or_skip(state, path, 0);
  if (stream == 0) return;
  const uint64_t length = zova_stream_length(stream, 0);
  std::mt19937_64 rng(23);
  uint8_t buffer[4096];
  for (auto _ : state) {
    const uint64_t target = (rng() % (length / 4)) * 4;
    if (zova_stream_seek(stream, target, 0) == UINT64_MAX) {
      state.SkipWithError("seek refused");
      break;
    }
    if (read) benchmark::DoNotOptimize(zova_stream_read(stream, buffer, sizeof buffer));
  }
  zova_stream_free(stream);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK_CAPTURE(BM_AddonSeek, s16_44k_60min, "s16_44k_60min.m4a")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_AddonSeek, s24_96k_60min, "s24_96k_60min.m4a")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
