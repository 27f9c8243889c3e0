/*
 * Builds small movie files in memory from nested atoms, runs the parser over them and checks what
 * it reports: the track record, the tags and the position where it stops. The atom trees are
 * serialized by layout(), which puts the place of the media data wherever a table holds
 * kMediaMarker, or by serialize_all() when a test needs a literal offset. The cases pin down how
 * far damage spreads: a bad size fails the whole parse at the top or movie level, costs one track
 * inside a track, and costs only tags inside user data. They also fix which values outlive a
 * rejected track and which later tables replace.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "container/movie.h"
#include "container/parse_helpers.h"

namespace {

using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;
using Tags = std::vector<std::pair<std::string, std::string>>;

const std::vector<uint32_t> kSizes = {100, 200, 300};

// The usual ALAC track with its chunk offset pointing into the media data.
Atom good_track(const std::vector<uint32_t>& sizes = kSizes) {
  return track(alac_tables(sizes, kMediaMarker));
}

// An ALAC track without a chunk offset table.
Atom track_without_stco(const std::vector<uint32_t>& sizes = kSizes) {
  // One run of the time table covers all samples. With no chunk offset to go to, the parser must
  // fall back on the media data atom it meets in its walk.
  return track({stsd({alac_entry()}), stts({{static_cast<uint32_t>(sizes.size()), 4096}}), stsc(),
                stsz_table(sizes)});
}

// Returns the offset just past the first "mdat" code, or 0 if there is none. The search starts at
// 4 because a type code always has its atom's 4-byte size before it.
uint32_t mdat_payload_offset(const Bytes& file) {
  for (size_t i = 4; i + 4 <= file.size(); ++i) {
    if (std::memcmp(file.data() + i, "mdat", 4) == 0) return static_cast<uint32_t>(i + 4);
  }
  return 0;
}

TEST(MovieParse, UsualLayoutFindsTheFirstChunk) {
  const Bytes file =
      layout({ftyp(), moov({good_track(), udta_with_items({text_item("\xA9nam", "Song")})}),
              leaf("free", Bytes(10)), mdat()});
  const auto run = run_parse(file);
  ASSERT_EQ(run->result, 1);
  EXPECT_EQ(run->position, mdat_payload_offset(file));
  const MovieInfo& info = run->info;
  EXPECT_EQ(info.format_read, 1u);
  EXPECT_TRUE(code_equal(info.format, fourcc("alac")));
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.sample_size, 16);
  EXPECT_EQ(info.sample_rate, 44100u);
  EXPECT_EQ(tts_of(info), (Pairs{{3, 4096}}));
  EXPECT_EQ(sizes_of(info), kSizes);
  EXPECT_EQ(info.sample_count, 3u);
  // Zero here means the sizes differ and come from the table; a nonzero value would be the size of
  // every sample.
  EXPECT_EQ(info.sizes.constant, 0u);
  // The walk ends before the media data atom is reached.
  EXPECT_EQ(info.media_data_length, 0u);
  EXPECT_EQ(tags_of(run->tags), (Tags{{"Title", "Song"}}));
}

TEST(MovieParse, CodecDataBlockHoldsTheEntryTailAtOffsetTwelve) {
  struct Case {
    Bytes extension;
  };
  const Bytes config = alac_config(4096, 16, 2, 44100);
  const Bytes alac = leaf("alac", ByteWriter().u32(0).bytes(config)).serialize();
  // The block is 16 bytes shorter than the entry: 12 zero bytes, the entry from byte 36 on, then 8
  // zero bytes. For E = 72 that is 12 + 36 + 8 = 56. The last case holds no codec atom at all and
  // is still accepted, so the parser copies the tail without needing to understand it.
  const std::vector<Case> cases = {
      {alac},                                             // E = 72: the usual entry
      {ByteWriter().bytes(alac).text("trailing-bytes")},  // E = 86
      {Bytes(28, 0x5A)},                                  // E = 64: the smallest accepted
  };
  for (const Case& c : cases) {
    const Atom entry = sample_entry("alac", 2, 16, 44100, c.extension);
    const Bytes entry_bytes = entry.serialize();
    const uint32_t e = static_cast<uint32_t>(entry_bytes.size());
    const Bytes file = layout(
        {ftyp(),
         moov({track({stsd({entry}), stts({{1, 4096}}), stsz_table({10}), stco({kMediaMarker})})}),
         mdat()});
    const auto run = run_parse(file);
    ASSERT_EQ(run->result, 1) << e;
    ASSERT_NE(run->info.codec_data, nullptr);
    ASSERT_EQ(run->info.codec_data_length, e - 16);
    Bytes expected(e - 16, 0);
    // Only e - 36 bytes are copied into the e - 28 that remain after offset 12, so the last 8 keep
    // the zeros they were created with.
    std::copy(entry_bytes.begin() + 36, entry_bytes.end(), expected.begin() + 12);
    EXPECT_EQ(Bytes(run->info.codec_data, run->info.codec_data + e - 16), expected) << e;
  }
  // For the usual entry the configuration sits at block offset 24.
  const Bytes file = layout({ftyp(), moov({good_track()}), mdat()});
  const auto run = run_parse(file);
  ASSERT_EQ(run->info.codec_data_length, 56u);
  EXPECT_EQ(Bytes(run->info.codec_data + 24, run->info.codec_data + 48), config);
}

// Where the parse ends for each arrangement of the top-level atoms.
TEST(MovieParse, TopLevelLayouts) {
  struct Case {
    const char* name;
    std::function<std::vector<Atom>()> atoms;
    int streamed;
    int result;
    // Expected final position: "chunk" = the first chunk offset, "mdat" = the
    // payload of the first media data atom, "" = not checked.
    std::string position;
    // Payload bytes of the media data atom the walk passed or stopped at: 64 for a plain mdat(), 0
    // when the parse ended before reaching one. It is compared only for parses that succeed.
    uint32_t media_data_length;
  };
  const std::vector<Case> cases = {
      {"moov first",
       [] {
         return std::vector<Atom>{ftyp(), moov({good_track()}), mdat()};
       },
       0, 1, "chunk", 0},
      {"moov first, streamed",
       [] {
         return std::vector<Atom>{ftyp(), moov({good_track()}), mdat()};
       },
       1, 1, "chunk", 0},
      {"mdat first",
       [] {
         // The walk has to pass the media data to find the movie, so its length is recorded, and
         // the parser then moves back to the chunk offset.
         return std::vector<Atom>{ftyp(), mdat(), moov({good_track()})};
       },
       0, 1, "chunk", 64},
      {"mdat first, streamed",
       [] {
         // The same file fails when streamed, since the media data lies behind the movie and would
         // need a move back.
         return std::vector<Atom>{ftyp(), mdat(), moov({good_track()})};
       },
       1, 0, "", 0},
      {"mdat first, no chunk offsets",
       [] {
         return std::vector<Atom>{ftyp(), mdat(), moov({track_without_stco()})};
       },
       0, 1, "mdat", 64},
      {"mdat first, empty chunk offset table",
       [] {
         // A chunk offset table with no entries counts as no table: the parser falls back on the
         // recorded media data.
         return std::vector<Atom>{ftyp(), mdat(),
                                  moov({track({stsd({alac_entry()}), stts({{3, 4096}}),
                                               stsz_table(kSizes), stco({})})})};
       },
       0, 1, "mdat", 64},
      {"no chunk offsets, mdat after",
       [] {
         return std::vector<Atom>{ftyp(), moov({track_without_stco()}), mdat(40)};
       },
       0, 1, "mdat", 40},
      {"no chunk offsets, mdat after, streamed",
       [] {
         // Streaming is no obstacle here, because the walk only goes forward from the movie to the
         // media data.
         return std::vector<Atom>{ftyp(), moov({track_without_stco()}), mdat(40)};
       },
       1, 1, "mdat", 40},
      {"no chunk offsets, free then mdat after",
       [] {
         return std::vector<Atom>{ftyp(), moov({track_without_stco()}), leaf("free", Bytes(5)),
                                  mdat(40)};
       },
       0, 1, "mdat", 40},
      {"no chunk offsets, no mdat",
       [] {
         // With neither a chunk offset nor media data there is no place to stop, so a good track
         // alone is not enough.
         return std::vector<Atom>{ftyp(), moov({track_without_stco()})};
       },
       0, 0, "", 0},
      {"empty mdat first, no chunk offsets",
       [] {
         // Media data without payload gives no place to stop either; the result is the same as
         // with no such atom.
         return std::vector<Atom>{ftyp(), mdat(0), moov({track_without_stco()})};
       },
       0, 0, "", 0},
      {"two movie atoms before the media data",
       [] {
         return std::vector<Atom>{ftyp(), moov({track_without_stco()}),
                                  moov({track_without_stco({7})}), mdat(40)};
       },
       0, 1, "mdat", 40},
      {"empty movie atom",
       [] {
         // An empty movie atom fails the parse at once; the good one behind it is not tried.
         return std::vector<Atom>{ftyp(), box("moov", {}), moov({good_track()}), mdat()};
       },
       0, 0, "", 0},
      {"no movie atom",
       [] {
         return std::vector<Atom>{ftyp(), mdat()};
       },
       0, 0, "", 0},
      {"movie without an accepted track",
       [] {
         return std::vector<Atom>{
             ftyp(), moov({track({stsd({sample_entry("mp4a", 2, 16, 44100, Bytes(40))})})}),
             mdat()};
       },
       0, 0, "", 0},
      {"64-bit top-level size",
       [] {
         return std::vector<Atom>{ftyp(), wide(leaf("free", Bytes(4))), moov({good_track()}),
                                  mdat()};
       },
       0, 1, "chunk", 0},
      {"top-level size below 8",
       [] {
         // A size below 8 cannot cover the atom's own header, so the walk cannot go on from it.
         return std::vector<Atom>{ftyp(), with_size(leaf("free"), 7), moov({good_track()}), mdat()};
       },
       0, 0, "", 0},
      {"top-level size 0",
       [] {
         // ISO files use size 0 for an atom that runs to the end of the file; this parser fails on
         // it instead.
         return std::vector<Atom>{ftyp(), with_size(leaf("free"), 0), moov({good_track()}), mdat()};
       },
       0, 0, "", 0},
      {"unknown top-level atoms are passed over",
       [] {
         return std::vector<Atom>{ftyp(),
                                  leaf("wide"),
                                  leaf("skip", Bytes(9)),
                                  leaf("uuid", Bytes(30)),
                                  moov({good_track()}),
                                  mdat()};
       },
       0, 1, "chunk", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = layout(c.atoms());
    const auto run = run_parse(file, c.streamed);
    EXPECT_FALSE(run->runaway);
    ASSERT_EQ(run->result, c.result);
    // Both words lead to the same check because layout() points the chunk offset at the payload of
    // the media data. They differ in how the parser got there: by the table or by the walk.
    if (c.position == "chunk" || c.position == "mdat") {
      EXPECT_EQ(run->position, mdat_payload_offset(file));
    }
    if (c.result == 1) {
      EXPECT_EQ(run->info.media_data_length, c.media_data_length);
    }
  }
}

// Offset 50 comes from the table and wins over the media data atom the walk has already recorded.
TEST(MovieParse, ChunkOffsetDecidesOverRecordedMediaData) {
  // The offset need not be the media data's start: the parser goes where the
  // table says.
  const Bytes file = serialize_all({ftyp(), mdat(), moov({track(alac_tables(kSizes, 50))})});
  const auto run = run_parse(file);
  ASSERT_EQ(run->result, 1);
  EXPECT_EQ(run->position, 50u);
}

TEST(MovieParse, FirstSampleOffsetIsReportedAsTheTableHasIt) {
  // Whether the file holds that position is the stream's to find out when it
  // moves there.
  const Bytes file = serialize_all({ftyp(), moov({track(alac_tables(kSizes, 1u << 30))}), mdat()});
  const auto run = run_parse(file);
  ASSERT_EQ(run->result, 1);
  EXPECT_EQ(run->position, 1u << 30);
}

// The first track not rejected is taken and later ones do not change it. A track is rejected for
// what it contains, so one that never reaches a sample description is taken too, with no sizes and
// no codec data, even if a good track follows.
TEST(MovieParse, TrackChoice) {
  struct Case {
    const char* name;
    std::vector<Atom> tracks;
    int result;
    std::vector<uint32_t> sizes;  // of the track taken
    bool codec_data;
  };
  // Its three sizes of 9 must not show up in the result when the ALAC track after it is taken.
  const Atom mp4a = track({stsd({sample_entry("mp4a", 1, 8, 8000, Bytes(40, 1))}),
                           stts({{9, 1024}}), stsz_table({9, 9, 9})});
  const std::vector<Case> cases = {
      {"mp4a then alac", {mp4a, good_track({1, 2})}, 1, {1, 2}, true},
      {"alac then alac", {good_track({1, 2}), good_track({3, 4, 5})}, 1, {1, 2}, true},
      {"empty track atom", {box("trak", {}), good_track({3})}, 1, {}, false},
      {"track of tkhd only", {box("trak", {tkhd()}), good_track({3})}, 1, {}, false},
      {"track with an empty media atom", {box("trak", {tkhd(), box("mdia", {})})}, 1, {}, false},
      {"mp4a only", {mp4a}, 0, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Atom> children = c.tracks;
    // The media data gives the tracks without a chunk offset a place to stop; without it their
    // parse would fail for a reason unrelated to the choice of track.
    const Bytes file = layout({ftyp(), moov(children), mdat(40)});
    const auto run = run_parse(file);
    ASSERT_EQ(run->result, c.result);
    if (c.result == 1) {
      EXPECT_EQ(sizes_of(run->info), c.sizes);
      EXPECT_EQ(run->info.codec_data != nullptr, c.codec_data);
    }
  }
}

TEST(MovieParse, RejectedTrackKeepsWhatItFilled) {
  // The mp4a entry is read before its track is rejected; a following track
  // without a sample description does not overwrite it.
  const Bytes file = layout(
      {ftyp(),
       moov({track({stts({{5, 1024}}), stsd({sample_entry("mp4a", 1, 8, 8000, Bytes(40, 1))})}),
             box("trak", {tkhd()})}),
       mdat(40)});
  const auto run = run_parse(file);
  ASSERT_EQ(run->result, 1);
  EXPECT_EQ(run->info.format_read, 1u);
  EXPECT_TRUE(code_equal(run->info.format, fourcc("mp4a")));
  EXPECT_EQ(run->info.channels, 1);
  EXPECT_EQ(run->info.sample_size, 8);
  EXPECT_EQ(run->info.sample_rate, 8000u);
  // The entry is 36 + 40 = 76 bytes, and the block is 16 shorter. The time table below survives as
  // well because it stands before the sample description that gets the track rejected.
  EXPECT_EQ(run->info.codec_data_length, 60u);
  EXPECT_EQ(tts_of(run->info), (Pairs{{5, 1024}}));
}

TEST(MovieParse, RejectedTracksChunkOffsetStays) {
  // The first track's chunk offset is read, then an stss rejects the track;
  // the taken track has none, so the parse goes to the rejected one's offset.
  const Bytes file =
      serialize_all({ftyp(), mdat(),
                     moov({track({stco({44}), leaf("stss", ByteWriter().u32(0).u32(0))}),
                           track_without_stco()})});
  const auto run = run_parse(file);
  ASSERT_EQ(run->result, 1);
  // Had the rejection cleared the offset, the parse would have gone back to the recorded media
  // data instead.
  EXPECT_EQ(run->position, 44u);
}

// Each variant alone is rejected (no track: the parse fails); followed by a
// good track, the good one is taken.
TEST(MovieParse, TrackRejections) {
  struct Case {
    const char* name;
    Atom rejected;
  };
  const auto with_stbl = [](std::vector<Atom> tables) { return track(std::move(tables)); };
  const auto with_minf = [](std::vector<Atom> children) {
    return box("trak", {box("mdia", {mdhd(), hdlr(), box("minf", std::move(children))})});
  };
  // Three kinds of cause appear here: atoms that are refused by their presence, sample
  // descriptions or media information without exactly what is needed, and child sizes that are too
  // small or reach past the parent.
  const std::vector<Case> cases = {
      {"media atom holding elng",
       box("trak", {box("mdia", {mdhd(), leaf("elng", ByteWriter().text("en")), hdlr()})})},
      {"sample table holding stss",
       with_stbl({stsd({alac_entry()}), leaf("stss", ByteWriter().u32(0).u32(0))})},
      {"sample table holding ctts", with_stbl({stsd({alac_entry()}), leaf("ctts", Bytes(8))})},
      {"two sample description entries", with_stbl({stsd({alac_entry(), alac_entry()})})},
      {"no sample description entry", with_stbl({stsd({})})},
      {"not alac", with_stbl({stsd({sample_entry("mp4a", 2, 16, 44100, Bytes(40))})})},
      {"media information without a sample table", with_minf({leaf("smhd", Bytes(8))})},
      {"empty media information", with_minf({})},
      {"child larger than its track", box("trak", {with_size(leaf("tkhd", Bytes(20)), 1000)})},
      {"child of size 1 in a sample table", with_stbl({with_size(leaf("stsc", Bytes(8)), 1)})},
      {"child of size 0 in a media atom",
       box("trak", {box("mdia", {with_size(leaf("mdhd", Bytes(8)), 0)})})},
      {"child larger than its media information",
       with_minf({with_size(leaf("smhd", Bytes(8)), 500)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The media data is there so that a failure can only come from the missing track.
    const auto alone = run_parse(layout({ftyp(), moov({c.rejected}), mdat(40)}));
    EXPECT_FALSE(alone->runaway);
    EXPECT_EQ(alone->result, 0);
    // Taking the second track shows that the walk resumed at the end of the rejected one, even
    // where a child's size was wrong. It can do so because the track's own size is still known.
    const auto then_good =
        run_parse(layout({ftyp(), moov({c.rejected, good_track({5, 6})}), mdat(40)}));
    EXPECT_EQ(then_good->result, 1);
    EXPECT_EQ(sizes_of(then_good->info), (std::vector<uint32_t>{5, 6}));
    EXPECT_TRUE(code_equal(then_good->info.format, fourcc("alac")));
  }
}

// The good track comes first and is already read, yet the broken atom after it still fails the
// parse. So the parser walks all of the movie atom rather than stopping at the first track it
// takes, and a bad size at this level is not confined as it is inside a track.
TEST(MovieParse, MovieLevelSizeCheckFailsTheParse) {
  for (uint64_t size : {0ull, 1ull, 5000ull}) {
    SCOPED_TRACE(size);
    const auto run = run_parse(
        layout({ftyp(), moov({good_track(), with_size(leaf("iods", Bytes(8)), size)}), mdat(40)}));
    EXPECT_EQ(run->result, 0);
  }
}

TEST(MovieParse, MediaChildrenAreReadOrPassedOver) {
  // hdlr with a name shorter and longer than its atom, mdhd, then minf with
  // atoms before and after the sample table.
  const Atom short_hdlr = leaf("hdlr", ByteWriter().zeros(24).u8(3).text("abc").zeros(9));
  // Its name length reaches past the atom: the parser reads on, then moves back.
  const Atom odd_hdlr = leaf("hdlr", ByteWriter().zeros(24).u8(20).zeros(2));
  // An "elng" is harmless here although it rejects the track when it sits directly in the media
  // atom. Unknown atoms on both sides of the sample table are stepped over by their size.
  const Atom minf = box("minf", {leaf("smhd", Bytes(8)), box("dinf", {leaf("dref", Bytes(20))}),
                                 box("stbl", alac_tables({11, 22}, kMediaMarker)),
                                 leaf("junk", Bytes(13)), leaf("elng", Bytes(3))});
  const Bytes file = layout({ftyp(),
                             moov({box("trak", {tkhd(), box("edts", {leaf("elst", Bytes(28))}),
                                                box("mdia", {mdhd(), short_hdlr, odd_hdlr, minf,
                                                             leaf("mdhd", Bytes(3))})}),
                                   udta_with_items({text_item("\xA9"
                                                              "ART",
                                                              "A")})}),
                             mdat(40)});
  const auto run = run_parse(file);
  ASSERT_EQ(run->result, 1);
  EXPECT_EQ(sizes_of(run->info), (std::vector<uint32_t>{11, 22}));
  // The user data after the track is still found, so the walk stayed aligned.
  EXPECT_EQ(tags_of(run->tags), (Tags{{"Artist", "A"}}));
  EXPECT_EQ(run->position, mdat_payload_offset(file));
}

TEST(MovieParse, TablesAreReadAndTrailingBytesPassedOver) {
  Atom padded_stts = stts({{2, 4096}, {1, 700}});
  // An entry takes 8 bytes, so 12 extra leave room for another whole one. A parser that went by
  // the atom's size instead of the count would report a third run made of 0xEE bytes.
  padded_stts.payload.resize(padded_stts.payload.size() + 12, 0xEE);
  Atom padded_stsz = stsz_table({5, 6, 7});
  padded_stsz.payload.resize(padded_stsz.payload.size() + 5, 0xEE);
  // Only the first offset decides where the parse stops; 999 must have no effect. The 3 bytes
  // added next are not a multiple of 4, so a reader that failed to skip them would be misaligned
  // for the atoms that follow.
  Atom padded_stco = stco({kMediaMarker, 999});
  padded_stco.payload.resize(padded_stco.payload.size() + 3, 0xEE);
  const Bytes file =
      layout({ftyp(),
              moov({track({stsd({alac_entry()}), padded_stts, stsc(), padded_stsz, padded_stco}),
                    udta_with_items({text_item("\xA9"
                                               "alb",
                                               "Al")})}),
              mdat(40)});
  const auto run = run_parse(file);
  ASSERT_EQ(run->result, 1);
  EXPECT_EQ(tts_of(run->info), (Pairs{{2, 4096}, {1, 700}}));
  EXPECT_EQ(sizes_of(run->info), (std::vector<uint32_t>{5, 6, 7}));
  EXPECT_EQ(run->position, mdat_payload_offset(file));
  // The user data stands after the track, so finding its tag shows that the padding of all three
  // tables was passed over exactly.
  EXPECT_EQ(tags_of(run->tags), (Tags{{"Album", "Al"}}));
}

TEST(MovieParse, LaterTablesReplaceEarlierOnes) {
  struct Case {
    const char* name;
    std::vector<Atom> tables;
    std::vector<uint32_t> sizes;
    uint32_t sample_count;
    uint32_t constant;
    Pairs tts;
  };
  // A later table replaces the earlier one entirely, including the form it had: a constant of 7
  // for 9 samples goes back to 0 when a table follows, and an empty table leaves no samples rather
  // than the old ones.
  const std::vector<Case> cases = {
      {"two size tables", {stsz_table({1, 2, 3}), stsz_table({4, 5})}, {4, 5}, 2, 0, {}},
      {"table then constant", {stsz_table({1, 2, 3}), stsz_constant(7, 9)}, {}, 9, 7, {}},
      {"constant then table", {stsz_constant(7, 9), stsz_table({4, 5})}, {4, 5}, 2, 0, {}},
      {"constant then empty table", {stsz_constant(7, 9), stsz_table({})}, {}, 0, 0, {}},
      {"two time tables", {stts({{1, 2}}), stts({{3, 4}, {5, 6}})}, {}, 0, 0, {{3, 4}, {5, 6}}},
      {"time table then empty one", {stts({{1, 2}}), stts({})}, {}, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sample description and the chunk offset are added around each case's tables so that the
    // track is accepted and the parse has a place to stop.
    std::vector<Atom> tables = {stsd({alac_entry()})};
    tables.insert(tables.end(), c.tables.begin(), c.tables.end());
    tables.push_back(stco({kMediaMarker}));
    const auto run = run_parse(layout({ftyp(), moov({track(tables)}), mdat(40)}));
    ASSERT_EQ(run->result, 1);
    EXPECT_EQ(sizes_of(run->info), c.sizes);
    EXPECT_EQ(run->info.sample_count, c.sample_count);
    EXPECT_EQ(run->info.sizes.constant, c.constant);
    EXPECT_EQ(tts_of(run->info), c.tts);
  }
}

TEST(MovieParse, ConstantSampleSizeGivesEverySampleThatSize) {
  const auto run = run_parse(layout({ftyp(),
                                     moov({track({stsd({alac_entry()}), stts({{3, 4096}}),
                                                  stsz_constant(20, 3), stco({kMediaMarker})})}),
                                     mdat(60)}));
  ASSERT_EQ(run->result, 1);
  EXPECT_EQ(run->info.sizes.table, nullptr);
  for (uint32_t i = 0; i < 3; ++i) {
    uint32_t duration = 0;
    uint32_t size = 0;
    ASSERT_EQ(sample_lookup(&run->info, i, &duration, &size), 1);
    EXPECT_EQ(size, 20u);
    EXPECT_EQ(duration, 4096u);
  }
  uint32_t duration = 0;
  uint32_t size = 0;
  // Valid indexes run from 0 to sample_count - 1, so 3 is the first one past the end and must be
  // refused.
  EXPECT_EQ(sample_lookup(&run->info, 3, &duration, &size), 0);
}

TEST(MovieParse, UserDataWalk) {
  const Atom items = ilst({text_item("\xA9nam", "T")});
  struct Case {
    const char* name;
    Atom udta;
    Tags tags;
  };
  // Damage in user data ends only the walk it occurs in. A bad child of "udta" hides the "meta"
  // after it, and a bad child of "meta" hides the item list after it, but the parse succeeds in
  // each case. Tags from several lists add up in file order.
  const std::vector<Case> cases = {
      {"name before meta",
       box("udta", {leaf("name", ByteWriter().text("clip")), meta({hdlr("mdir", ""), items})}),
       {{"Title", "T"}}},
      {"empty user data", box("udta", {}), {}},
      {"meta with hdlr, ilst and free",
       box("udta", {meta({hdlr("mdir", "x"), items, leaf("free", Bytes(20))})}),
       {{"Title", "T"}}},
      {"meta with 16-byte child headers",
       box("udta", {meta({wide(hdlr("mdir", "")), wide(items)})}),
       {{"Title", "T"}}},
      {"free before ilst", box("udta", {meta({leaf("free", Bytes(5)), items})}), {{"Title", "T"}}},
      {"child too large ends the user data",
       box("udta", {with_size(leaf("xyz ", Bytes(4)), 900), meta({items})}),
       {}},
      {"child size 0 ends the user data",
       box("udta", {with_size(leaf("xyz "), 0), meta({items})}),
       {}},
      {"meta child of size h + 4 ends the meta walk",
       box("udta", {meta({with_size(leaf("hdlr", Bytes(4)), 12), items})}),
       {}},
      {"two item lists",
       box("udta", {meta({items, ilst({text_item("\xA9"
                                                 "day",
                                                 "2001")})})}),
       {{"Title", "T"}, {"Date", "2001"}}},
      {"list without an item", box("udta", {meta({ilst({})})}), {}},
      // The first list stops at a broken item; the meta walk still goes on
      // from that list's end and finds the second.
      {"list cut short by a broken item",
       box("udta", {meta({ilst({with_size(text_item("\xA9"
                                                    "ART",
                                                    "x"),
                                          0),
                                text_item("\xA9nam", "lost")}),
                          ilst({text_item("\xA9"
                                          "day",
                                          "2001")})})}),
       {{"Date", "2001"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A track after the user data proves the movie walk went on from its end.
    const Bytes file = layout({ftyp(), moov({c.udta, good_track({8, 9})}), mdat(40)});
    const auto run = run_parse(file);
    EXPECT_FALSE(run->runaway);
    ASSERT_EQ(run->result, 1);
    EXPECT_EQ(sizes_of(run->info), (std::vector<uint32_t>{8, 9}));
    EXPECT_EQ(tags_of(run->tags), c.tags);
  }
}

TEST(MovieParse, ClearFreesAndZeroes) {
  const auto run = run_parse(
      layout({ftyp(), moov({good_track(), udta_with_items({text_item("\xA9nam", "x")})}), mdat()}));
  ASSERT_EQ(run->result, 1);
  movie_info_clear(&run->info);
  const MovieInfo zero{};
  // Comparing the whole record as bytes catches any pointer or count left behind, including fields
  // that no other test looks at.
  EXPECT_EQ(std::memcmp(&run->info, &zero, sizeof zero), 0);
  movie_info_clear(&run->info);  // clearing twice is harmless
}

TEST(MovieParse, StartsByZeroingTheRecord) {
  MovieInfo info;
  // Fills the record with garbage that would pass for pointers and counts. The file has no movie
  // atom, so the parse fails, and the fields must still be empty afterwards.
  std::memset(&info, 0xAB, sizeof info);
  MemoryFile file(layout({ftyp(), mdat()}));
  const ByteSource source = file.source();
  EXPECT_FALSE(movie_parse(&source, &info, false, ItemListReader{}, nullptr));
  EXPECT_EQ(info.codec_data, nullptr);
  EXPECT_EQ(info.time_to_sample, nullptr);
  EXPECT_EQ(info.sizes.table, nullptr);
  EXPECT_EQ(info.sample_count, 0u);
  // The length is set even though the parse failed, because the walk had passed the media data
  // before it ran out of atoms.
  EXPECT_EQ(info.media_data_length, 64u);
}

}  // namespace
