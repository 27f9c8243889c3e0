// The seek index against the walk from the first sample that it replaces: on
// tables of every shape, every position finds the same sample, cursor and
// offset; the index stays within its bound however many samples there are.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "stream/seek_index.h"

namespace {

// A MovieInfo over test-owned tables.
struct Tables {
  std::vector<TimeToSampleEntry> tts;
  std::vector<uint32_t> sizes;
  std::vector<uint64_t> chunks;
  std::vector<SampleToChunkEntry> runs;
  MovieInfo info{};

  void bind(uint32_t samples, uint32_t constant_size) {
    info.time_to_sample = tts.data();
    info.time_to_sample_count = static_cast<uint32_t>(tts.size());
    info.sample_count = samples;
    if (constant_size != 0) {
      info.sizes = SampleSizes{nullptr, constant_size, 0};
    } else {
      info.sizes = SampleSizes{sizes.data(), 0, static_cast<uint8_t>(sizes.empty() ? 0 : 4)};
    }
    if (!chunks.empty()) {
      info.chunk_offsets = chunks.data();
      info.chunk_count = static_cast<uint32_t>(chunks.size());
      info.sample_to_chunk = runs.data();
      info.sample_to_chunk_count = static_cast<uint32_t>(runs.size());
    }
    info.first_sample_offset = chunks.empty() ? 4000 : chunks[0];
  }
};

struct Found {
  bool ok = false;
  uint32_t sample = 0;
  uint64_t frames_before = 0;
  uint64_t offset = 0;
  uint32_t next_duration = 0;  // what the returned cursor gives for the next sample
  uint64_t next_offset = 0;
  bool operator==(const Found&) const = default;
};

// Where the cursor goes on from: the sample after the found one.
void follow(const MovieInfo& info, SampleCursor cursor, Found* f) {
  uint32_t size = 0;
  if (sample_cursor_lookup(&info, &cursor, f->sample + 1, &f->next_duration, &size,
                           &f->next_offset) == 0) {
    f->next_duration = 0xDEAD;
  }
}

// The walk every seek made before the index.
Found walk(const MovieInfo& info, uint64_t frame) {
  Found f;
  SampleCursor cursor;
  sample_cursor_reset(&cursor);
  uint64_t before = 0;
  for (uint32_t i = 0;; ++i) {
    uint32_t duration = 0;
    uint32_t size = 0;
    uint64_t offset = 0;
    if (sample_cursor_lookup(&info, &cursor, i, &duration, &size, &offset) == 0) return f;
    if (before + duration > frame) {
      f = Found{true, i, before, offset};
      follow(info, cursor, &f);
      return f;
    }
    before += duration;
  }
}

Found indexed(const MovieInfo& info, const SeekIndex& index, uint64_t frame) {
  Found f;
  SampleCursor cursor;
  f.ok = seek_index_find(&info, &index, frame, &f.sample, &cursor, &f.frames_before, &f.offset);
  if (f.ok) follow(info, cursor, &f);
  return f;
}

struct Shape {
  std::string name;
  uint32_t samples;
  bool constant_size;
  bool zero_durations;
  bool chunked;
};

TEST(SeekIndex, FindsWhatTheWalkFromTheStartFinds) {
  const Shape shapes[] = {
      {"one sample", 1, false, false, false},
      {"one group less one", 63, false, false, false},
      {"one group", 64, false, false, true},
      {"one group and one", 65, false, true, true},
      {"many groups, durations of every kind", 5000, false, true, true},
      {"groups wider than the least", 270000, true, false, false},
  };
  std::mt19937 rng(77);
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    Tables t;
    // Runs of durations: 4096 mostly, some short, some 0 (which a walk passes
    // over without stopping), a last short one.
    uint32_t left = shape.samples;
    while (left > 0) {
      const uint32_t run = std::min<uint32_t>(left, 1 + rng() % 40);
      uint32_t duration = 4096;
      const uint32_t kind = rng() % 6;
      if (kind == 0) duration = 1 + rng() % 4096;
      if (kind == 1 && shape.zero_durations) duration = 0;
      t.tts.push_back({run, duration});
      left -= run;
    }
    for (uint32_t i = 0; i < shape.samples; ++i) t.sizes.push_back(100 + rng() % 5000);
    if (shape.chunked) {
      uint64_t at = 1000;
      for (uint32_t c = 0; c < shape.samples / 3 + 1; ++c, at += 20000) t.chunks.push_back(at);
      t.runs = {{1, 2, 1}, {5, 3, 1}, {9, 1, 1}};
    }
    t.bind(shape.samples, shape.constant_size ? 7 : 0);

    SeekIndex index{};
    uint64_t total = 0;
    ASSERT_TRUE(seek_index_build(&t.info, &index, &total));
    uint64_t sum = 0;
    for (const TimeToSampleEntry& e : t.tts) sum += uint64_t{e.count} * e.duration;
    EXPECT_EQ(total, sum);
    EXPECT_LE(index.count, kMaxSeekPoints);
    EXPECT_GE(index.group, kMinSeekGroup);
    EXPECT_EQ(index.count, (shape.samples - 1) / index.group + 1);

    // The first frame of each of the first few thousand samples and the
    // frames around it, random ones, and the positions at and past the end
    // (fewer where the walk to compare with is long).
    std::vector<uint64_t> frames = {0, total, total + 1, total + 4096};
    if (total > 0) frames.push_back(total - 1);
    const size_t boundaries = shape.samples > 10000 ? 200 : 15000;
    uint64_t before = 0;
    for (const TimeToSampleEntry& e : t.tts) {
      for (uint32_t j = 0; j < e.count && frames.size() < boundaries; ++j, before += e.duration) {
        frames.push_back(before);
        if (before > 0) frames.push_back(before - 1);
        frames.push_back(before + 1);
      }
    }
    const int randoms = shape.samples > 10000 ? 40 : 2000;
    for (int r = 0; r < randoms && total > 0; ++r) frames.push_back(rng() % total);
    for (const uint64_t frame : frames) {
      const Found expected = walk(t.info, frame);
      ASSERT_EQ(indexed(t.info, index, frame), expected) << "frame " << frame;
    }
    seek_index_clear(&index);
    EXPECT_EQ(index.points, nullptr);
  }
}

TEST(SeekIndex, StaysWithinItsBoundForAnySampleCount) {
  // Constant sizes let a table claim many samples in a few bytes.
  for (const uint32_t samples : {262144u, 262145u, 3000000u}) {
    SCOPED_TRACE(samples);
    Tables t;
    t.tts = {{samples, 1}};
    t.bind(samples, 1);
    SeekIndex index{};
    uint64_t total = 0;
    ASSERT_TRUE(seek_index_build(&t.info, &index, &total));
    EXPECT_EQ(total, samples);
    EXPECT_LE(index.count, kMaxSeekPoints);
    EXPECT_LE(index.count * sizeof(SeekPoint), 192u * 1024);
    const Found last = indexed(t.info, index, samples - 1);
    EXPECT_TRUE(last.ok);
    EXPECT_EQ(last.sample, samples - 1);
    seek_index_clear(&index);
  }
}

TEST(SeekIndex, NoSamplesNoIndex) {
  Tables t;
  t.tts = {{0, 4096}};
  t.bind(0, 0);
  SeekIndex index{};
  uint64_t total = 1;
  ASSERT_TRUE(seek_index_build(&t.info, &index, &total));
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(index.points, nullptr);
  EXPECT_FALSE(indexed(t.info, index, 0).ok);
}

}  // namespace
