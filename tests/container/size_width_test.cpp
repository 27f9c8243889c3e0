// The width the parse keeps per-sample sizes in: 16 bits when every size of
// the track (the movie's and its fragments') is below 65536, 32 otherwise, and
// no table at all for one size for all. Whatever the width, every lookup gives
// what the same tables with 32-bit sizes give.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "container/movie.h"
#include "container/parse_helpers.h"
#include "support/alloc_faults.h"

namespace {

enum class Width { kNone, kNarrow, kWide };

Width width_of(const MovieInfo& info) {
  EXPECT_EQ(info.sizes.table == nullptr, info.sizes.width == 0);
  if (info.sizes.width == 2) return Width::kNarrow;
  return info.sizes.width == 4 ? Width::kWide : Width::kNone;
}

const char* name_of(Width width) {
  switch (width) {
    case Width::kNone:
      return "none";
    case Width::kNarrow:
      return "16-bit";
    case Width::kWide:
      return "32-bit";
  }
  return "?";
}

struct Lookup {
  int result = 0;
  uint32_t duration = 0;
  uint32_t size = 0;
  uint64_t offset = 0;
  bool operator==(const Lookup&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Lookup& l) {
  return os << "{" << l.result << ", " << l.duration << ", " << l.size << ", " << l.offset << "}";
}

// Every answer the tables give about samples 0 to one past the last: the
// direct lookup, a walk of the cursor with offsets, and a cursor sent back to
// the start midway (which starts its walk over).
std::vector<Lookup> answers(const MovieInfo& info) {
  std::vector<Lookup> out;
  for (uint32_t i = 0; i <= info.sample_count; ++i) {
    Lookup l;
    l.result = sample_lookup(&info, i, &l.duration, &l.size);
    out.push_back(l);
  }
  SampleCursor cursor;
  sample_cursor_reset(&cursor);
  for (uint32_t i = 0; i <= info.sample_count; ++i) {
    Lookup l;
    l.result = sample_cursor_lookup(&info, &cursor, i, &l.duration, &l.size, &l.offset);
    out.push_back(l);
  }
  sample_cursor_reset(&cursor);
  const uint32_t order[] = {info.sample_count - 1, 0, info.sample_count / 2, info.sample_count};
  for (uint32_t i : order) {
    Lookup l;
    l.result = sample_cursor_lookup(&info, &cursor, i, &l.duration, &l.size, &l.offset);
    out.push_back(l);
  }
  return out;
}

// The answers of the parsed tables with their sizes replaced by `sizes` in a
// 32-bit table (or by one size for all when `constant` is not 0).
std::vector<Lookup> answers_with_wide_sizes(const MovieInfo& parsed, std::vector<uint32_t> sizes,
                                            uint32_t constant) {
  MovieInfo wide = parsed;
  wide.sizes = constant != 0 ? SampleSizes{nullptr, constant, 0} : SampleSizes{sizes.data(), 0, 4};
  return answers(wide);
}

// A fragmented movie: track 1 holding `tables` (after its description), its
// defaults (4096 frames and 7 bytes a sample), 400 bytes of media data, then
// `fragments` and 140 000 bytes more, so that runs of large samples lie inside
// the file.
Bytes fragmented(std::vector<Atom> tables, const std::vector<Atom>& fragments) {
  tables.insert(tables.begin(), stsd({alac_entry()}));
  Atom movie_track = track(std::move(tables));
  movie_track.children[0] = leaf("tkhd", ByteWriter().u32(0).u32(0).u32(0).u32(1).zeros(68));
  const Atom mvex =
      box("mvex", {leaf("trex", ByteWriter().u32(0).u32(1).u32(1).u32(4096).u32(7).u32(0))});
  std::vector<Atom> top = {ftyp("iso5"), moov({movie_track, mvex}), leaf("mdat", Bytes(400, 0x33))};
  top.insert(top.end(), fragments.begin(), fragments.end());
  top.push_back(leaf("free", Bytes(140000)));
  return layout(top);
}

// A movie fragment with one run of track 1 at 100 whose samples have the
// given sizes of their own.
Atom fragment_with_sizes(const std::vector<uint32_t>& sizes) {
  ByteWriter run;
  run.u32(0x200).u32(static_cast<uint32_t>(sizes.size()));
  for (uint32_t size : sizes) run.u32(size);
  return box("moof",
             {leaf("mfhd", ByteWriter().u32(0).u32(1)),
              box("traf", {leaf("tfhd", ByteWriter().u32(1).u32(1).u64(100)), leaf("trun", run)})});
}

Bytes plain(const Atom& sizes, uint32_t samples, size_t media_bytes = 400) {
  return layout({ftyp(),
                 moov({track({stsd({alac_entry()}), stts({{samples - 1, 4096}, {1, 1000}}), stsc(),
                              sizes, stco({kMediaMarker})})}),
                 mdat(media_bytes)});
}

struct Case {
  const char* what;
  Bytes file;
  std::vector<uint32_t> sizes;  // every sample's size
  uint32_t constant;            // one size for all, or 0
  Width width;
};

std::vector<Case> width_cases() {
  return {
      {"every size below 65536",
       plain(stsz_table({10, 20, 65535, 7}), 4),
       {10, 20, 65535, 7},
       0,
       Width::kNarrow},
      {"zero sizes among them", plain(stsz_table({0, 9, 0}), 3), {0, 9, 0}, 0, Width::kNarrow},
      {"one size of 65536", plain(stsz_table({10, 65536, 7}), 3), {10, 65536, 7}, 0, Width::kWide},
      {"one size of all ones",
       plain(stsz_table({3, 0xFFFFFFFF, 4}), 3),
       {3, 0xFFFFFFFF, 4},
       0,
       Width::kWide},
      {"a size whose low 16 bits are small",
       plain(stsz_table({5, 0x10005}), 2),
       {5, 0x10005},
       0,
       Width::kWide},
      {"one size for all", plain(stsz_constant(20, 3), 3), {20, 20, 20}, 20, Width::kNone},
      {"one size for all above 65535",
       plain(stsz_constant(70000, 1), 1, 70000),
       {70000},
       70000,
       Width::kNone},
      {"fragments' sizes below 65536",
       fragmented({stts({}), stsz_constant(0, 0), stco({})},
                  {fragment_with_sizes({11, 65535}), fragment_with_sizes({12})}),
       {11, 65535, 12},
       0,
       Width::kNarrow},
      {"a fragment adds the one size of 65536",
       fragmented({stts({}), stsz_constant(0, 0), stco({})},
                  {fragment_with_sizes({11, 12}), fragment_with_sizes({65536})}),
       {11, 12, 65536},
       0,
       Width::kWide},
      {"the movie's sizes fit, a fragment's does not",
       fragmented({stts({{2, 4096}}), stsc(), stsz_table({30, 40}), stco({kMediaMarker})},
                  {fragment_with_sizes({50, 100000})}),
       {30, 40, 50, 100000},
       0,
       Width::kWide},
      {"the movie's one size for all, then fragments' that fit",
       fragmented({stts({{2, 4096}}), stsc(), stsz_constant(60, 2), stco({kMediaMarker})},
                  {fragment_with_sizes({9, 10})}),
       {60, 60, 9, 10},
       0,
       Width::kNarrow},
  };
}

// A parse of `file` from a source that tells its size, or (`sized` false)
// from one that cannot, with every shrink of a block refused or not.
std::unique_ptr<ParseRun> parse_from(const Bytes& file, bool sized, bool refuse_shrink) {
  MemoryFile source(file);
  if (!sized) source.reported_size = 0;
  mem_shrink_refuse(refuse_shrink);
  auto run = run_parse(source);
  mem_shrink_refuse(false);
  return run;
}

// The parse's tables against the sizes it should have found, at the width it
// should have kept them in.
void expect_sizes(const MovieInfo& info, const std::vector<uint32_t>& sizes, uint32_t constant,
                  Width width) {
  EXPECT_STREQ(name_of(width_of(info)), name_of(width));
  ASSERT_EQ(info.sample_count, sizes.size());
  EXPECT_EQ(info.sizes.constant, constant);
  if (constant == 0) {
    EXPECT_EQ(sizes_of(info), sizes);
  }
  const std::vector<Lookup> got = answers(info);
  EXPECT_EQ(got, answers_with_wide_sizes(info, sizes, constant));
  // The answers hold every size (and so the narrowing lost none).
  for (uint32_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(got[i].result, 1);
    EXPECT_EQ(got[i].size, sizes[i]) << i;
  }
}

TEST(SizeWidth, NarrowWhereEverySizeFitsAndLookupsAnswerAsWithWideSizes) {
  for (const Case& c : width_cases()) {
    for (const bool sized : {true, false}) {
      for (const bool refuse_shrink : {false, true}) {
        SCOPED_TRACE(std::string(c.what) + (sized ? "" : ", from a source of unknown size") +
                     (refuse_shrink ? ", every shrink refused" : ""));
        const auto run = parse_from(c.file, sized, refuse_shrink);
        // Fragments are only walked where the file's size is known.
        const bool fragmented = std::string(c.what).find("fragment") != std::string::npos;
        if (!sized && fragmented) {
          EXPECT_EQ(run->result, 0);
          continue;
        }
        ASSERT_EQ(run->result, 1);
        expect_sizes(run->info, c.sizes, c.constant, c.width);
      }
    }
  }
}

// A table of sizes from a source that tells its size is read into 16-bit
// entries piece by piece, and made 32-bit at its first size above 65535,
// wherever that falls: first, last, at the edges of the pieces read, in the
// last few read apart.
TEST(SizeWidth, AWideSizeAnywhereInALongTableWidensIt) {
  constexpr uint32_t kSamples = 1000;
  std::vector<uint32_t> narrow(kSamples);
  for (uint32_t i = 0; i < kSamples; ++i) narrow[i] = 1 + (i * 7919) % 65535;
  narrow[3] = 65535;
  narrow[4] = 0;
  struct Placing {
    std::vector<uint32_t> wide_at;
    Width width;
  };
  const std::vector<Placing> cases = {
      {{}, Width::kNarrow},     {{0}, Width::kWide},        {{1}, Width::kWide},
      {{499}, Width::kWide},    {{500}, Width::kWide},      {{501}, Width::kWide},
      {{749}, Width::kWide},    {{750}, Width::kWide},      {{936}, Width::kWide},
      {{937}, Width::kWide},    {{970}, Width::kWide},      {{999}, Width::kWide},
      {{2, 998}, Width::kWide}, {{600, 601}, Width::kWide},
  };
  for (const Placing& c : cases) {
    std::vector<uint32_t> sizes = narrow;
    std::string where;
    for (uint32_t at : c.wide_at) {
      sizes[at] = at % 2 == 0 ? 65536 : 0xFFFF0000u + at;
      where += " " + std::to_string(at);
    }
    SCOPED_TRACE("wide at" + where);
    const auto run = parse_from(plain(stsz_table(sizes), kSamples), true, false);
    ASSERT_EQ(run->result, 1);
    expect_sizes(run->info, sizes, 0, c.width);
  }
}

// Making the table 32-bit takes one allocation more, and its failure fails
// the parse as any table's does.
TEST(SizeWidth, AFailedWideningFailsTheParse) {
  std::vector<uint32_t> sizes(1000, 300);
  const Bytes narrow_file = plain(stsz_table(sizes), 1000);
  sizes[600] = 70000;
  const Bytes wide_file = plain(stsz_table(sizes), 1000);
  const uint64_t narrow_allocations = for_each_allocation_failure(
      [&](bool failed) { EXPECT_EQ(run_parse(narrow_file)->result, failed ? 0 : 1); });
  const uint64_t wide_allocations = for_each_allocation_failure([&](bool failed) {
    const auto run = run_parse(wide_file);
    EXPECT_EQ(run->result, failed ? 0 : 1);
    if (!failed) {
      EXPECT_EQ(sizes_of(run->info), sizes);
    }
  });
  EXPECT_EQ(wide_allocations, narrow_allocations + 1);
}

// On a long track the 16-bit table is what the stream keeps, at half the
// bytes of a 32-bit one. Read from a source that tells its size the parse
// never holds more; from one that cannot, it holds the 32-bit table it read
// and no second one beside it, and then hands half of it back.
TEST(SizeWidth, TheNarrowTableTakesHalfTheMemory) {
  constexpr uint32_t kSamples = 20000;
  std::vector<uint32_t> sizes(kSamples);
  for (uint32_t i = 0; i < kSamples; ++i) sizes[i] = 3000 + (i * 7919) % 60000;
  const Bytes file = plain(stsz_table(sizes), kSamples);
  struct Held {
    size_t after;  // bytes held once the parse is over
    size_t peak;   // the most held during it
  };
  const auto parse = [&](bool sized, bool refuse_shrink) {
    const size_t before = addon_live_bytes();
    addon_peak_reset();
    const auto run = parse_from(file, sized, refuse_shrink);
    EXPECT_EQ(run->result, 1);
    EXPECT_EQ(width_of(run->info), Width::kNarrow);
    EXPECT_EQ(sizes_of(run->info), sizes);
    return Held{addon_live_bytes() - before, addon_peak_bytes() - before};
  };
  // Besides the table: the other tables and the codec data.
  constexpr size_t kOthers = 2048;
  const Held sized = parse(true, false);
  EXPECT_LT(sized.peak, kSamples * 2u + kOthers);
  EXPECT_LT(sized.after, kSamples * 2u + kOthers);
  const Held shrunk = parse(false, false);
  const Held kept = parse(false, true);
  EXPECT_EQ(kept.after - shrunk.after, kSamples * 2u);
  EXPECT_LT(shrunk.after, kSamples * 2u + kOthers);
  EXPECT_LT(shrunk.peak, kSamples * 4u + kOthers);
  EXPECT_LT(kept.peak, kSamples * 4u + kOthers);
}

}  // namespace
