// Broken and hostile files: every walk ends, no table claims more than its atom
// or the file can hold, and running out of memory fails the parse cleanly.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "container/movie.h"
#include "container/parse_helpers.h"
#include "support/alloc_faults.h"

namespace {

Atom tables_track(std::vector<Atom> extra) {
  std::vector<Atom> tables = {stsd({alac_entry()})};
  tables.insert(tables.end(), extra.begin(), extra.end());
  tables.push_back(stco({kMediaMarker}));
  return track(tables);
}

TEST(HostileTopLevel, SizesThatWouldWrapOrRunOutFailWithoutLooping) {
  struct Case {
    const char* name;
    Bytes file;
  };
  const Bytes head = serialize_all({ftyp()});
  const std::vector<Case> cases = {
      {"free reaching past 4 GiB", ByteWriter().bytes(head).u32(0xFFFFFFF0).code("free").zeros(40)},
      {"free reaching exactly to 4 GiB",
       ByteWriter().bytes(head).u32(0xFFFFFFFF - 27).code("free").zeros(40)},
      {"mdat reaching past 4 GiB", ByteWriter().bytes(head).u32(0xFFFFFFFF).code("mdat").zeros(40)},
      {"moov reaching past 4 GiB", ByteWriter().bytes(head).u32(0xFFFFFFF8).code("moov").zeros(40)},
      {"free reaching past the end", ByteWriter().bytes(head).u32(0x10000).code("free").zeros(40)},
      {"size field cut short", ByteWriter().bytes(head).u16(0)},
      {"only a signature", head},
      {"empty file", Bytes{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool refuse : {true, false}) {
      MemoryFile file(c.file);
      file.refuse_seeks_past_end = refuse;
      file.call_limit = 10000;
      const auto run = run_parse(file);
      EXPECT_FALSE(run->runaway);
      EXPECT_EQ(run->result, 0);
    }
  }
}

TEST(HostileTables, CountsBeyondTheirAtomRejectTheTrack) {
  struct Case {
    const char* name;
    Atom table;
    bool accepted;
  };
  const auto stts_claiming = [](uint32_t count, uint32_t entries) {
    ByteWriter w;
    w.u32(0).u32(count);
    for (uint32_t i = 0; i < entries; ++i) w.u32(1).u32(4096);
    return leaf("stts", w);
  };
  const auto stsz_claiming = [](uint32_t count, uint32_t entries) {
    ByteWriter w;
    w.u32(0).u32(0).u32(count);
    for (uint32_t i = 0; i < entries; ++i) w.u32(10);
    return leaf("stsz", w);
  };
  const std::vector<Case> cases = {
      {"stts count fits", stts_claiming(3, 3), true},
      {"stts count one too many", stts_claiming(4, 3), false},
      {"stts count huge", stts_claiming(0xFFFFFFFF, 3), false},
      {"stts count whose bytes wrap 32 bits", stts_claiming(0x20000001, 3), false},
      {"stsz count fits", stsz_claiming(3, 3), true},
      {"stsz count one too many", stsz_claiming(4, 3), false},
      {"stsz count whose bytes wrap 32 bits", stsz_claiming(0x40000001, 3), false},
      {"stsz count huge", stsz_claiming(0xFFFFFFFF, 0), false},
      {"stts shorter than its header", leaf("stts", ByteWriter().u32(0)), false},
      {"stsz shorter than its header", leaf("stsz", ByteWriter().u32(0).u32(0)), false},
      {"stco entry outside its atom", leaf("stco", ByteWriter().u32(0).u32(1)), false},
      {"stco shorter than its header", leaf("stco", ByteWriter().u32(0)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = run_parse(layout({ftyp(), moov({tables_track({c.table})}), mdat(40)}));
    EXPECT_EQ(run->result, c.accepted ? 1 : 0);
    if (!c.accepted) {
      EXPECT_EQ(run->info.time_to_sample, nullptr);
      EXPECT_EQ(run->info.sizes.table, nullptr);
    }
  }
}

// Atoms that claim far more than the file holds: a 4 GiB movie in a file of a
// few hundred bytes must not get a table of gigabytes.
TEST(HostileTables, NoTableLargerThanTheFileCanHold) {
  const auto claiming_file = [](const std::string& code, uint32_t count) {
    // The table atom, and every container around it, claims about 2 GiB.
    ByteWriter table;
    table.u32(0x7FFF0000 - 400).code(code).u32(0);
    if (code == "stsz") table.u32(0);
    if (code == "stsd") {
      // One entry of `count` bytes, all inside its atom.
      table.u32(1).u32(count).code("alac").zeros(64);
    } else {
      table.u32(count).zeros(64);
    }
    Atom stbl = with_size(box("stbl", {stsd({alac_entry()})}), 0x7FFF0000 - 300);
    stbl.payload = table;
    const Atom minf = with_size(box("minf", {stbl}), 0x7FFF0000 - 200);
    const Atom mdia = with_size(box("mdia", {minf}), 0x7FFF0000 - 100);
    const Atom trak = with_size(box("trak", {mdia}), 0x7FFF0000 - 50);
    return serialize_all({ftyp(), with_size(box("moov", {trak}), 0x7FFF0000)});
  };
  for (const std::string code : {"stts", "stsz", "stsd"}) {
    // 100 entries of a table are more than the file holds; an entry of 100
    // bytes is not, so it is only tried for the tables.
    for (uint32_t count : {0x0FFF0000u, 0x00100000u, 100u}) {
      if (code == "stsd" && count == 100) continue;
      SCOPED_TRACE(code + " " + std::to_string(count));
      const Bytes file = claiming_file(code, count);
      mem_largest_reset();
      const auto run = run_parse(file);
      EXPECT_LE(mem_largest_request(), file.size());
      EXPECT_EQ(run->result, 0);
      EXPECT_EQ(run->info.time_to_sample, nullptr);
      EXPECT_EQ(run->info.sizes.table, nullptr);
      EXPECT_EQ(run->info.codec_data, nullptr);
    }
  }
}

TEST(HostileTables, ConstantSizeCountMustFitTheFile) {
  for (const bool fits : {true, false}) {
    SCOPED_TRACE(fits);
    // Built twice: the first time only to learn the file size.
    const auto build = [](uint32_t count) {
      return layout({ftyp(),
                     moov({tables_track({stts({{count, 4096}}), stsz_constant(10, count)})}),
                     mdat(40)});
    };
    const uint32_t size = static_cast<uint32_t>(build(1).size());
    const uint32_t count = fits ? size / 10 : size / 10 + 1;
    const auto run = run_parse(build(count));
    EXPECT_EQ(run->result, fits ? 1 : 0) << count;
    EXPECT_EQ(run->info.sample_count, fits ? count : 0);
  }
  // A count whose byte total wraps 32 bits is not let through either.
  const auto run = run_parse(
      layout({ftyp(), moov({tables_track({stsz_constant(0x10000, 0x10001)})}), mdat(40)}));
  EXPECT_EQ(run->result, 0);
}

TEST(HostileSampleDescription, EntrySizes) {
  struct Case {
    const char* name;
    uint32_t entry_size_field;  // written into the entry
    size_t extension_bytes;     // bytes after the 36-byte fixed part
    bool accepted;
    uint32_t codec_data_length;  // when accepted
  };
  const std::vector<Case> cases = {
      {"usual entry", 72, 36, true, 56},
      {"smallest entry holding the configuration", 64, 28, true, 48},
      {"one byte short of the configuration", 63, 27, false, 0},
      {"no room for the fixed part", 35, 0, false, 0},
      {"size field 0", 0, 36, false, 0},
      {"entry claiming more than its atom", 200, 36, false, 0},
      {"entry claiming 4 GiB", 0xFFFFFFFF, 36, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes alac = leaf("alac", ByteWriter().u32(0).bytes(alac_config())).serialize();
    Bytes extension(alac.begin(), alac.end());
    extension.resize(c.extension_bytes, 0x11);
    Atom entry = sample_entry("alac", 2, 16, 44100, extension);
    entry.size_field = c.entry_size_field;
    // Media data large enough that only the entry's own bounds can refuse it.
    const auto run = run_parse(layout(
        {ftyp(),
         moov({track({stsd({entry}), stts({{1, 4096}}), stsz_table({5}), stco({kMediaMarker})})}),
         mdat(4000)}));
    EXPECT_EQ(run->result, c.accepted ? 1 : 0);
    EXPECT_EQ(run->info.codec_data_length, c.codec_data_length);
    EXPECT_EQ(run->info.codec_data != nullptr, c.accepted);
  }
}

TEST(HostileSampleDescription, BytesAfterTheEntryDoNotMisalignTheTables) {
  Atom description = stsd({alac_entry()});
  description.children.push_back(leaf("pad ", Bytes(12)));  // trailing bytes inside stsd
  const Bytes file = layout(
      {ftyp(),
       moov({track({description, stts({{2, 4096}}), stsz_table({3, 4}), stco({kMediaMarker})})}),
       mdat(40)});
  const auto run = run_parse(file);
  ASSERT_EQ(run->result, 1);
  EXPECT_EQ(sizes_of(run->info), (std::vector<uint32_t>{3, 4}));
  EXPECT_EQ(tts_of(run->info), (std::vector<std::pair<uint32_t, uint32_t>>{{2, 4096}}));
}

TEST(HostileContainers, SmallChildSizesStillEnd) {
  // Sizes 2 to 7 pass the size check and move the file back by their skip;
  // the walk still ends because each one uses up its bytes of the counter.
  for (uint32_t size = 2; size < 8; ++size) {
    SCOPED_TRACE(size);
    for (const char* code : {"iods", "trak", "udta"}) {
      const Bytes file =
          layout({ftyp(),
                  moov({with_size(leaf(code, Bytes(8)), size), leaf("free", Bytes(8 - size)),
                        tables_track({stts({{1, 4096}}), stsz_table({1})})}),
                  mdat(40)});
      MemoryFile memory(file);
      memory.call_limit = 100000;
      const auto run = run_parse(memory);
      EXPECT_FALSE(run->runaway) << code;
    }
    for (const char* code : {"mdia", "minf", "stbl"}) {
      Atom inner = with_size(leaf(code, Bytes(8)), size);
      const Bytes file = layout({ftyp(), moov({box("trak", {inner}), tables_track({})}), mdat(40)});
      MemoryFile memory(file);
      memory.call_limit = 100000;
      const auto run = run_parse(memory);
      EXPECT_FALSE(run->runaway) << code;
    }
  }
}

TEST(HostileContainers, MetaChildrenWithHugeOrTinySizes) {
  struct Case {
    const char* name;
    Atom child;
  };
  // Read as a 32-bit size it would be a good list of one item.
  Atom huge_wide = wide(ilst({text_item("\xA9nam", "from a wrapped size")}));
  huge_wide.size_field = 0x100000000ull + huge_wide.length();
  Atom zero_wide = wide(leaf("free", Bytes(4)));
  zero_wide.size_field = 0;
  const std::vector<Case> cases = {
      {"64-bit size beyond 4 GiB", huge_wide},
      {"64-bit size 0", zero_wide},
      {"ilst of size 12", with_size(leaf("ilst", Bytes(4)), 12)},
      {"ilst larger than the file", with_size(ilst({text_item("\xA9nam", "x")}), 0x7FFFFFFF)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file =
        layout({ftyp(), moov({box("udta", {meta({c.child})}), tables_track({stsz_table({1})})}),
                mdat(40)});
    MemoryFile memory(file);
    memory.call_limit = 100000;
    const auto run = run_parse(memory);
    EXPECT_FALSE(run->runaway);
    EXPECT_EQ(run->result, 1);
    EXPECT_EQ(sizes_of(run->info), (std::vector<uint32_t>{1}));
    if (std::string(c.name) != "ilst larger than the file") {
      EXPECT_EQ(run->tags.count, 0u);
    }
  }
}

// Random damage to a complete file: whatever the bytes, the parse ends and
// stays inside its blocks (the sanitizer builds check the latter).
TEST(HostileFuzz, DamagedFilesAlwaysEnd) {
  const Bytes original = layout(
      {ftyp(),
       moov({tables_track({stts({{3, 4096}}), stsz_table({10, 20, 30})}),
             udta_with_items(
                 {text_item("\xA9nam", "Title"), item("trkn", {data_atom(Bytes(8, 1))}),
                  item("----", {leaf("mean", Bytes(10)), name_atom("n"), data_atom(Bytes(3, 'v'))}),
                  item("gnre", {data_atom(ByteWriter().u16(3))})})}),
       mdat(100)});
  std::mt19937 rng(99);
  for (int round = 0; round < 20000; ++round) {
    Bytes damaged = original;
    const int flips = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < flips; ++i) {
      const size_t at = rng() % damaged.size();
      switch (rng() % 4) {
        case 0:
          damaged[at] = static_cast<uint8_t>(rng());
          break;
        case 1:
          damaged[at] = 0;
          break;
        case 2:
          damaged[at] = 0xFF;
          break;
        default:
          damaged[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
          break;
      }
    }
    if (rng() % 5 == 0) damaged.resize(rng() % damaged.size());
    MemoryFile file(damaged);
    file.refuse_seeks_past_end = rng() % 2 == 0;
    file.call_limit = 2'000'000;
    const auto run = run_parse(file);
    ASSERT_FALSE(run->runaway) << "round " << round;
    // A table held after the parse holds exactly what its count says.
    if (run->info.sizes.table != nullptr) {
      EXPECT_GT(run->info.sample_count, 0u);
    }
    EXPECT_EQ(run->info.sizes.table == nullptr, run->info.sizes.width == 0);
    if (run->info.codec_data != nullptr) {
      EXPECT_GE(run->info.codec_data_length, 48u);
    }
  }
}

TEST(HostileMemory, EveryAllocationFailureIsHandled) {
  const Bytes file =
      layout({ftyp(),
              moov({tables_track({stts({{3, 4096}}), stsz_table({10, 20, 30})}),
                    udta_with_items(
                        {text_item("\xA9nam", "Title"),
                         text_item("\xA9"
                                   "ART",
                                   "Artist"),
                         item("trkn", {data_atom(ByteWriter().u16(0).u16(2).u16(9).u16(0))})})}),
              mdat(100)});
  const auto clean = run_parse(file);
  ASSERT_EQ(clean->result, 1);
  const uint64_t allocations = for_each_allocation_failure([&](bool failed) {
    const auto run = run_parse(file);
    if (!failed) return;
    if (run->result == 1) {
      // Only a tag may go missing; the tables are whole.
      EXPECT_EQ(sizes_of(run->info), sizes_of(clean->info));
      EXPECT_EQ(tts_of(run->info), tts_of(clean->info));
      ASSERT_NE(run->info.codec_data, nullptr);
      EXPECT_LT(run->tags.count, clean->tags.count);
    }
  });
  EXPECT_GE(allocations, 3u);
}

TEST(HostileMemory, FailedTableAllocationFailsTheParse) {
  const Bytes file = layout(
      {ftyp(), moov({tables_track({stts({{3, 4096}}), stsz_table({10, 20, 30})})}), mdat(100)});
  // codec data, time-to-sample, sample-to-chunk and sizes: each one missing
  // fails the parse.
  const uint64_t allocations = for_each_allocation_failure([&](bool failed) {
    const auto run = run_parse(file);
    EXPECT_EQ(run->result, failed ? 0 : 1);
  });
  EXPECT_EQ(allocations, 4u);
}

}  // namespace
