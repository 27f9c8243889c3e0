// Whole-frame decoding: every frame of a file decoded repeatedly, straight
// through the decoder (no container, no host).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "decoder/decoder.h"

namespace {

// What load_track() takes from a file: the configuration bytes for decoder_create() and one vector
// of compressed bytes per frame, in sample order, so that no file reading falls inside the timed
// loop.
struct Track {
  std::vector<uint8_t> codec_data;
  std::vector<std::vector<uint8_t>> frames;
};

// Big-endian, as the atoms store their numbers: the bytes 00 00 01 2C give 300. `at` + 3 must lie
// inside `b`.
uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
         b[at + 3];
}

// The body range of the first child atom `code` inside [begin, end), or false.
bool child(const std::vector<uint8_t>& b, size_t* begin, size_t* end, const char* code) {
  for (size_t at = *begin; at + 8 <= *end;) {
    const size_t size = be32(b, at);
    // A size includes its own 8-byte header. A size of 0 would keep `at` in place for ever, and
    // one past `end` would lead out of the parent, so either ends the search with begin and end
    // unchanged.
    if (size < 8 || size > *end - at) return false;
    if (std::memcmp(&b[at + 4], code, 4) == 0) {
      *begin = at + 8;
      *end = at + size;
      return true;
    }
    at += size;
  }
  return false;
}

// Enough of the M4A layout for the fixtures: one track, 32-bit chunk offsets.
bool load_track(const std::string& path, Track* t) {
  std::vector<uint8_t> b;
  // A file that does not open leaves `b` empty, and the first child() search below then fails.
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) b.insert(b.end(), chunk, chunk + n);
    std::fclose(f);
  }
  size_t begin = 0, end = b.size();
  // Each search narrows begin and end to the body just found, so the order of the codes is the
  // nesting order; afterwards they span the stbl body.
  for (const char* code : {"moov", "trak", "mdia", "minf", "stbl"}) {
    if (!child(b, &begin, &end, code)) return false;
  }
  auto table = [&](const char* code, size_t* body) {
    // Searching with copies keeps the stbl range whole for the next table.
    size_t s = begin, e = end;
    if (!child(b, &s, &e, code)) return false;
    *body = s;
    return true;
  };
  size_t stsd, stsz, stsc, stco;
  if (!table("stsd", &stsd) || !table("stsz", &stsz) || !table("stsc", &stsc) ||
      !table("stco", &stco)) {
    return false;
  }
  const size_t entry = stsd + 8;
  const uint32_t entry_size = be32(b, entry);
  // The first 36 bytes of the entry are replaced by 12 zero bytes, and 8 more zeros close the
  // block: an entry of 72 bytes gives 12 + 36 = 48, then 72 - 16 = 56.
  t->codec_data.assign(12, 0);
  t->codec_data.insert(t->codec_data.end(), b.begin() + static_cast<long>(entry + 36),
                       b.begin() + static_cast<long>(entry + entry_size));
  t->codec_data.resize(entry_size - 16, 0);
  const uint32_t uniform = be32(b, stsz + 4);
  const uint32_t samples = be32(b, stsz + 8);
  const uint32_t chunks = be32(b, stco + 4);
  const uint32_t runs = be32(b, stsc + 4);
  uint32_t sample = 0;
  for (uint32_t c = 0; c < chunks; ++c) {
    uint32_t per_chunk = 0;
    for (uint32_t r = 0; r < runs; ++r) {
      // Runs name their first chunk counting from 1 and hold until the next run, so the last match
      // wins. With runs (1, 4 samples) and (10, 2 samples), c = 8 gets 4 and c = 9 gets 2.
      if (be32(b, stsc + 8 + 12 * r) - 1 <= c) per_chunk = be32(b, stsc + 12 + 12 * r);
    }
    size_t at = be32(b, stco + 8 + 4 * c);
    for (uint32_t s = 0; s < per_chunk && sample < samples; ++s, ++sample) {
      // A nonzero uniform size applies to every sample; otherwise each has its own entry in the
      // table.
      const size_t size = uniform != 0 ? uniform : be32(b, stsz + 12 + 4 * sample);
      if (at + size > b.size()) return false;
      t->frames.emplace_back(b.begin() + static_cast<long>(at),
                             b.begin() + static_cast<long>(at + size));
      at += size;
    }
  }
  return !t->frames.empty();
}

// `relative` to the source tree; bench files ("bench/data/...") come from
// ZOVA_BENCH_DATA instead when it is set.
void decode_file(benchmark::State& state, const std::string& relative) {
  Track track;
  std::string path = std::string(ZOVA_SOURCE_DIR) + "/" + relative;
  const char* folder = std::getenv("ZOVA_BENCH_DATA");
  if (folder != nullptr && relative.rfind("bench/data/", 0) == 0) {
    // Position 10 is the slash after "bench/data", so it is kept and joins the folder to the file
    // name.
    path = std::string(folder) + relative.substr(10);
  }
  if (!load_track(path, &track)) {
    state.SkipWithError(("cannot read " + relative).c_str());
    return;
  }
  AlacDecoder* d =
      decoder_create(track.codec_data.data(), static_cast<uint32_t>(track.codec_data.size()));
  if (d == nullptr) {
    state.SkipWithError("decoder refused the configuration");
    return;
  }
  int32_t bits = 0, channels = 0, rate = 0;
  decoder_get_format(d, &bits, &channels, &rate);
  // Room for one full frame at 4 bytes per value; each decoded frame overwrites the one before.
  std::vector<uint8_t> out(size_t{decoder_frame_length(d)} * static_cast<size_t>(channels) * 4);
  uint64_t samples = 0;
  for (auto _ : state) {
    // One iteration is a pass over the whole file, so the reported time is per file, not per
    // frame.
    for (const std::vector<uint8_t>& frame : track.frames) {
      samples +=
          decoder_decode_frame(d, frame.data(), static_cast<uint32_t>(frame.size()), out.data());
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["frames/s"] = benchmark::Counter(
      static_cast<double>(track.frames.size()) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
  // Items are PCM frames (one sample per channel).
  state.SetItemsProcessed(static_cast<int64_t>(samples));
  decoder_free(d);
}

void BM_DecodeSample16Stereo44k(benchmark::State& state) {
  decode_file(state, "samples/sample.m4a");
}
BENCHMARK(BM_DecodeSample16Stereo44k)->Unit(benchmark::kMillisecond);

void BM_Decode24Stereo96k(benchmark::State& state) {
  decode_file(state, "tests/fixtures/audio/s24_stereo_96k_music.m4a");
}
BENCHMARK(BM_Decode24Stereo96k)->Unit(benchmark::kMicrosecond);

void BM_Decode16Order30(benchmark::State& state) {
  decode_file(state, "tests/fixtures/audio/s16_stereo_44k_order30.m4a");
}
BENCHMARK(BM_Decode16Order30)->Unit(benchmark::kMicrosecond);

// Made by bench/make_bench_files.sh (not committed); skipped when absent.
void BM_DecodeBenchFile16Stereo44k1min(benchmark::State& state) {
  decode_file(state, "bench/data/s16_44k_1min.m4a");
}
BENCHMARK(BM_DecodeBenchFile16Stereo44k1min)->Unit(benchmark::kMillisecond);

void BM_DecodeBenchFile24Stereo96k1min(benchmark::State& state) {
  decode_file(state, "bench/data/s24_96k_1min.m4a");
}
BENCHMARK(BM_DecodeBenchFile24Stereo96k1min)->Unit(benchmark::kMillisecond);

}  // namespace
