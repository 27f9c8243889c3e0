#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "container/movie.h"

namespace {

// A MovieInfo over test-owned tables (never cleared through movie_info_clear).
struct Tables {
  std::vector<TimeToSampleEntry> tts;
  std::vector<uint32_t> sizes;
  MovieInfo info{};

  Tables(std::vector<TimeToSampleEntry> entries, std::vector<uint32_t> sample_sizes,
         uint32_t constant = 0, uint32_t constant_count = 0)
      : tts(std::move(entries)), sizes(std::move(sample_sizes)) {
    info.time_to_sample = tts.empty() ? nullptr : tts.data();
    info.time_to_sample_count = static_cast<uint32_t>(tts.size());
    if (constant != 0) {
      info.constant_sample_size = constant;
      info.sample_count = constant_count;
    } else {
      info.sample_sizes = sizes.empty() ? nullptr : sizes.data();
      info.sample_count = static_cast<uint32_t>(sizes.size());
    }
  }
};

struct Answer {
  int result;
  uint32_t duration;
  uint32_t size;
  bool operator==(const Answer&) const = default;
};

Answer lookup(const MovieInfo& info, uint32_t index) {
  Answer a{0, 0xDEAD, 0xBEEF};
  a.result = sample_lookup(&info, index, &a.duration, &a.size);
  return a;
}

Answer cursor_lookup(const MovieInfo& info, SampleCursor* cursor, uint32_t index) {
  Answer a{0, 0xDEAD, 0xBEEF};
  a.result = sample_cursor_lookup(&info, cursor, index, &a.duration, &a.size);
  return a;
}

TEST(SampleLookup, Cases) {
  const Tables four({{3, 4096}, {1, 1000}}, {10, 11, 12, 13});
  const Tables five({{3, 4096}, {1, 1000}}, {10, 11, 12, 13, 14});
  const Tables no_durations({}, {10, 11});
  const Tables constant({{2, 4096}, {5, 300}}, {}, 77, 7);
  const Tables wrapping({{2, 10}, {0xFFFFFFFF, 20}, {3, 30}}, std::vector<uint32_t>(6, 5));
  struct Case {
    const Tables* tables;
    uint32_t index;
    Answer answer;  // untouched out-values (0xDEAD, 0xBEEF) when there is no sample
  };
  const std::vector<Case> cases = {
      {&four, 0, {1, 4096, 10}},
      {&four, 2, {1, 4096, 12}},
      {&four, 3, {1, 1000, 13}},
      {&four, 4, {0, 0xDEAD, 0xBEEF}},
      // More sizes than durations: the fifth sample has no duration.
      {&five, 4, {0, 0xDEAD, 0xBEEF}},
      {&no_durations, 0, {0, 0xDEAD, 0xBEEF}},
      {&constant, 0, {1, 4096, 77}},
      {&constant, 2, {1, 300, 77}},
      {&constant, 6, {1, 300, 77}},
      {&constant, 7, {0, 0xDEAD, 0xBEEF}},
      // Running totals 2, then 1 (wrapped), then 4: index 2 and 3 skip the
      // huge entry and land in the third.
      {&wrapping, 1, {1, 10, 5}},
      {&wrapping, 2, {1, 30, 5}},
      {&wrapping, 3, {1, 30, 5}},
      {&wrapping, 4, {0, 0xDEAD, 0xBEEF}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lookup(c.tables->info, c.index), c.answer) << c.index;
    SampleCursor cursor;
    sample_cursor_reset(&cursor);
    EXPECT_EQ(cursor_lookup(c.tables->info, &cursor, c.index), c.answer) << c.index;
  }
}

// The cursor must agree with sample_lookup on every non-decreasing walk,
// including counts whose running total wraps around 32 bits.
TEST(SampleCursor, AgreesWithLookupOnRandomTablesAndWalks) {
  std::mt19937 rng(1234);
  const uint32_t special[] = {0, 1, 2, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF};
  for (int round = 0; round < 400; ++round) {
    std::vector<TimeToSampleEntry> entries(rng() % 8);
    for (auto& e : entries) {
      e.count = rng() % 3 == 0 ? special[rng() % 7] : rng() % 6;
      e.duration = rng();
    }
    std::vector<uint32_t> sizes(rng() % 40);
    for (auto& s : sizes) s = rng();
    const Tables tables(entries, sizes);
    SampleCursor cursor;
    sample_cursor_reset(&cursor);
    uint32_t index = 0;
    for (int step = 0; step < 60 && index <= sizes.size() + 2; ++step) {
      ASSERT_EQ(cursor_lookup(tables.info, &cursor, index), lookup(tables.info, index))
          << "round " << round << " index " << index;
      index += rng() % 3;  // repeats and jumps
    }
  }
}

TEST(SampleCursor, ResetGoesBackToTheStart) {
  const Tables tables({{2, 100}, {2, 200}, {2, 300}}, {1, 2, 3, 4, 5, 6});
  SampleCursor cursor;
  sample_cursor_reset(&cursor);
  EXPECT_EQ(cursor_lookup(tables.info, &cursor, 5), (Answer{1, 300, 6}));
  sample_cursor_reset(&cursor);
  EXPECT_EQ(cursor_lookup(tables.info, &cursor, 0), (Answer{1, 100, 1}));
  EXPECT_EQ(cursor_lookup(tables.info, &cursor, 3), (Answer{1, 200, 4}));
}

TEST(SampleCursor, ConstantStepsPerSample) {
  // A long table walked sample by sample: each step may look at only the
  // entries it passes, so the total work is one visit per entry.
  std::vector<TimeToSampleEntry> entries(50000, TimeToSampleEntry{1, 4096});
  const Tables tables(entries, std::vector<uint32_t>(50000, 9));
  SampleCursor cursor;
  sample_cursor_reset(&cursor);
  for (uint32_t i = 0; i < 50000; ++i) {
    ASSERT_EQ(cursor_lookup(tables.info, &cursor, i).result, 1);
    ASSERT_EQ(cursor.entry, i + 1);
  }
}

}  // namespace
