/*
 * Checks how a sample index is turned into a duration, a size and a file offset, both by the
 * stateless sample_lookup and by a SampleCursor that keeps its place between calls. Tables and
 * offsets_of build a MovieInfo by hand, so no file is parsed. Fixed cases give the expected
 * answers, and random tables then hold the cursor to what sample_lookup says. The later tests
 * cover resetting, the work done per step and the offsets taken from chunk tables. A cursor goes
 * through sample_cursor_reset before its first lookup.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "container/movie.h"
#include "container/sample_cursor.h"

namespace {

// A MovieInfo over test-owned tables (never cleared through movie_info_clear).
struct Tables {
  // info points into these two vectors, so they must keep their storage while info is read. A copy
  // of a Tables would still point at the buffers of the one it was copied from.
  std::vector<TimeToSampleEntry> tts;
  std::vector<uint32_t> sizes;
  MovieInfo info{};

  Tables(std::vector<TimeToSampleEntry> entries, std::vector<uint32_t> sample_sizes,
         uint32_t constant = 0, uint32_t constant_count = 0)
      : tts(std::move(entries)), sizes(std::move(sample_sizes)) {
    // data() of an empty vector need not be null, so an empty table is spelled out as nullptr.
    info.time_to_sample = tts.empty() ? nullptr : tts.data();
    info.time_to_sample_count = static_cast<uint32_t>(tts.size());
    // With one size for all there is no table to count, so the number of samples has to be passed
    // in; sample_sizes is then ignored.
    if (constant != 0) {
      info.sizes = SampleSizes{nullptr, constant, 0};
      info.sample_count = constant_count;
    } else {
      // The last field is the bytes per table entry: 4 for these uint32_t sizes, 0 when there is
      // no table.
      info.sizes = SampleSizes{sizes.empty() ? nullptr : sizes.data(), 0,
                               static_cast<uint8_t>(sizes.empty() ? 0 : 4)};
      info.sample_count = static_cast<uint32_t>(sizes.size());
    }
  }
};

// Equality takes in all three fields, so a failed lookup that wrote to its out-values compares
// unequal too.
struct Answer {
  int result;
  uint32_t duration;
  uint32_t size;
  bool operator==(const Answer&) const = default;
};

Answer lookup(const MovieInfo& info, uint32_t index) {
  // The markers are values no case expects from a found sample, which shows whether a failed
  // lookup left them alone.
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
  // The durations cover 3 + 1 = 4 samples: indices 0 to 2 fall in the first entry, 3 in the
  // second, and 4 is past the end.
  const Tables four({{3, 4096}, {1, 1000}}, {10, 11, 12, 13});
  const Tables five({{3, 4096}, {1, 1000}}, {10, 11, 12, 13, 14});
  const Tables no_durations({}, {10, 11});
  const Tables constant({{2, 4096}, {5, 300}}, {}, 77, 7);
  // Six sizes are more than the wrapped total of 4, so index 4 fails for want of a duration, not
  // of a size.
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
    // A fresh cursor for each case makes it reach the index in one jump from the start.
    SampleCursor cursor;
    sample_cursor_reset(&cursor);
    EXPECT_EQ(cursor_lookup(c.tables->info, &cursor, c.index), c.answer) << c.index;
  }
}

// The cursor must agree with sample_lookup on every non-decreasing walk,
// including counts whose running total wraps around 32 bits.
TEST(SampleCursor, AgreesWithLookupOnRandomTablesAndWalks) {
  // The fixed seed gives the same tables and walks on each run, so a failing round can be
  // repeated.
  std::mt19937 rng(1234);
  const uint32_t special[] = {0, 1, 2, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF};
  for (int round = 0; round < 400; ++round) {
    std::vector<TimeToSampleEntry> entries(rng() % 8);
    for (auto& e : entries) {
      // About a third of the counts come from the extremes, which make the running total wrap; the
      // rest are 0 to 5, so empty entries turn up as well.
      e.count = rng() % 3 == 0 ? special[rng() % 7] : rng() % 6;
      e.duration = rng();
    }
    std::vector<uint32_t> sizes(rng() % 40);
    for (auto& s : sizes) s = rng();
    const Tables tables(entries, sizes);
    SampleCursor cursor;
    sample_cursor_reset(&cursor);
    uint32_t index = 0;
    // The walk may run up to two indices past the last size, so the answers for missing samples
    // are compared too.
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
  // Index 5 leaves the cursor in the third entry (running totals 2, 4, 6), so the lookups after
  // the reset need entries it has already passed.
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
    // With one sample per entry, finding sample i takes up exactly i + 1 entries. A cursor that
    // read ahead would show a higher number here.
    ASSERT_EQ(cursor.entry, i + 1);
  }
}

// Sample offsets from the chunk tables, for a track of 7 samples (sizes 10 to
// 16) whose first sample is at 100.
struct ChunkCase {
  const char* what;
  std::vector<uint64_t> chunks;
  // Each run gives the first chunk it applies to, counted from 1, then the samples per chunk; it
  // holds until the next run's first chunk.
  std::vector<SampleToChunkEntry> runs;
  std::vector<uint64_t> offsets;  // of samples 0 to 6
};

// Walks all 7 samples with one cursor and collects their offsets. The chunk tables are local
// copies that info only points at, so they have to live until the walk is done.
std::vector<uint64_t> offsets_of(const ChunkCase& c) {
  Tables tables({{7, 4096}}, {10, 11, 12, 13, 14, 15, 16});
  std::vector<uint64_t> chunks = c.chunks;
  std::vector<SampleToChunkEntry> runs = c.runs;
  tables.info.chunk_offsets = chunks.empty() ? nullptr : chunks.data();
  tables.info.chunk_count = static_cast<uint32_t>(chunks.size());
  tables.info.sample_to_chunk = runs.empty() ? nullptr : runs.data();
  tables.info.sample_to_chunk_count = static_cast<uint32_t>(runs.size());
  // Where the samples start when the chunk tables can't place them, as in the first two cases
  // below.
  tables.info.first_sample_offset = 100;
  SampleCursor cursor;
  sample_cursor_reset(&cursor);
  std::vector<uint64_t> out;
  for (uint32_t i = 0; i < 7; ++i) {
    uint32_t duration = 0;
    uint32_t size = 0;
    uint64_t offset = 0;
    // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void.
    EXPECT_EQ(sample_cursor_lookup(&tables.info, &cursor, i, &duration, &size, &offset), 1);
    out.push_back(offset);
  }
  return out;
}

TEST(SampleCursor, OffsetsFollowTheChunkTables) {
  const uint64_t far = 0x1'2345'6789;  // beyond 32 bits, as co64 holds
  // Within a chunk each offset is the one before plus that sample's size. For runs of 2, then 3:
  // samples 0 and 1 are at 100 and 100 + 10, chunk 2 starts sample 2 at 1000 and puts sample 3 at
  // 1000 + 12, and chunk 3 holds the rest from 2000.
  const std::vector<ChunkCase> cases = {
      {"no chunk table: back to back", {}, {}, {100, 110, 121, 133, 146, 160, 175}},
      {"offsets without runs: back to back", {100, 900}, {}, {100, 110, 121, 133, 146, 160, 175}},
      {"one chunk holding all", {100}, {{1, 7, 1}}, {100, 110, 121, 133, 146, 160, 175}},
      {"one sample per chunk, another track between",
       {100, 200, 300, 400, 500, 600, 700},
       {{1, 1, 1}},
       {100, 200, 300, 400, 500, 600, 700}},
      {"runs of 2, then 3 per chunk",
       {100, 1000, 2000},
       {{1, 2, 1}, {3, 3, 1}},
       {100, 110, 1000, 1012, 2000, 2014, 2029}},
      {"chunks in any order, 64-bit",
       {100, far, 50},
       {{1, 3, 1}},
       {100, 110, 121, far, far + 13, far + 27, 50}},
      {"empty chunks are passed over",
       {100, 5000, 6000, 7000},
       {{1, 3, 1}, {2, 0, 1}, {4, 4, 1}},
       {100, 110, 121, 7000, 7013, 7027, 7042}},
      {"chunks run out: the rest follows back to back",
       {100, 1000},
       {{1, 2, 1}},
       {100, 110, 1000, 1012, 1025, 1039, 1054}},
      {"a first chunk without samples",
       {100, 1000},
       {{1, 0, 1}, {2, 9, 1}},
       {100, 1000, 1011, 1023, 1036, 1050, 1065}},
      {"a run stated twice for one chunk: the later counts",
       {100, 1000, 2000},
       {{1, 2, 1}, {1, 5, 1}, {3, 1, 1}},
       {100, 110, 121, 133, 146, 1000, 1015}},
      {"a run going back is passed over",
       {100, 1000, 2000},
       {{1, 2, 1}, {3, 1, 1}, {2, 5, 1}},
       {100, 110, 1000, 1012, 2000, 2014, 2029}},
  };
  for (const ChunkCase& c : cases) {
    EXPECT_EQ(offsets_of(c), c.offsets) << c.what;
  }
}

TEST(SampleCursor, OffsetsAgreeWhetherWalkedAtOnceOrResumed) {
  // Repeated and skipped indices, and an index below the last one (which walks
  // again from the start), give the offsets of a straight walk.
  Tables tables({{7, 4096}}, {10, 11, 12, 13, 14, 15, 16});
  std::vector<uint64_t> chunks = {100, 1000, 2000};
  std::vector<SampleToChunkEntry> runs = {{1, 2, 1}, {3, 3, 1}};
  tables.info.chunk_offsets = chunks.data();
  tables.info.chunk_count = 3;
  tables.info.sample_to_chunk = runs.data();
  tables.info.sample_to_chunk_count = 2;
  tables.info.first_sample_offset = 100;
  const uint64_t expected[] = {100, 110, 1000, 1012, 2000, 2014, 2029};
  SampleCursor cursor;
  sample_cursor_reset(&cursor);
  // The cursor isn't reset between these. Going from 0 to 3 must cross into chunk 2 and still
  // count the skipped sample 2 (1000 + 12 = 1012); 6 to 1 is the step back, and 5 then resumes
  // from there.
  for (uint32_t i : {0u, 0u, 3u, 3u, 4u, 6u, 1u, 5u}) {
    uint32_t duration = 0;
    uint32_t size = 0;
    uint64_t offset = 0;
    ASSERT_EQ(sample_cursor_lookup(&tables.info, &cursor, i, &duration, &size, &offset), 1);
    EXPECT_EQ(offset, expected[i]) << i;
  }
}

}  // namespace
