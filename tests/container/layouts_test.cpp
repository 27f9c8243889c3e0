// The movie parser on the layouts beyond a single back-to-back track, built by
// hand so that each rule shows on its own: QuickTime sound descriptions,
// fragments, a media time scale other than the rate.
#include <gtest/gtest.h>

#include <vector>

#include "container/movie.h"
#include "container/parse_helpers.h"

namespace {

const Bytes kConfig = alac_config(4096, 16, 2, 44100);

Atom codec_atom() {
  return leaf("alac", ByteWriter().u32(0).bytes(kConfig));
}

// A QuickTime sound description of `version` with `children` after its
// version-specific fields.
Atom quicktime_entry(uint16_t version, const std::vector<Atom>& children) {
  ByteWriter w;
  w.zeros(6).u16(1).u16(version).u16(0).u32(0).u16(2).u16(16).u16(0xFFFE).u16(0).u32(44100u << 16);
  if (version == 1) w.u32(4096).u32(0).u32(0).u32(2);
  if (version == 2)
    w.u32(72).u64(0x40E5888000000000).u32(2).u32(0x7F000000).u32(16).u32(0).u32(0).u32(4096);
  w.bytes(serialize_all(children));
  return leaf("alac", w);
}

TEST(QuickTimeDescription, TheCodecAtomIsFoundWhereverTheVersionPutsIt) {
  struct Case {
    const char* what;
    Atom entry;
    bool found;
  };
  const Atom wave =
      box("wave", {leaf("frma", ByteWriter().code("alac")), codec_atom(), leaf("\0\0\0\0", {})});
  const std::vector<Case> cases = {
      {"version 1, in wave", quicktime_entry(1, {wave}), true},
      {"version 1, as a direct child", quicktime_entry(1, {codec_atom()}), true},
      {"version 2, in wave, after chan", quicktime_entry(2, {leaf("chan", Bytes(12)), wave}), true},
      {"version 1, wave without it", quicktime_entry(1, {box("wave", {leaf("frma", Bytes(4))})}),
       false},
      {"version 1, an atom too short to hold the configuration",
       quicktime_entry(1, {leaf("alac", Bytes(20))}), false},
      {"version 1, a child claiming more than the entry",
       quicktime_entry(1, {with_size(codec_atom(), 4000)}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto run =
        run_parse(layout({ftyp("qt  "),
                          moov({track({stsd({c.entry}), stts({{3, 4096}}), stsc(),
                                       stsz_table({10, 20, 30}), stco({kMediaMarker})})}),
                          mdat()}));
    ASSERT_EQ(run->result, c.found ? 1 : 0);
    if (!c.found) continue;
    // The block has the layout of an MP4 entry's: the configuration at 24.
    ASSERT_GE(run->info.codec_data_length, 48u);
    EXPECT_EQ(Bytes(run->info.codec_data + 24, run->info.codec_data + 48), kConfig);
  }
}

// A fragmented movie: an empty track 1 (and an empty track 2), its defaults,
// the media data, then `fragments`.
Bytes fragmented_file(const std::vector<Atom>& fragments) {
  const auto empty_track = [](uint32_t id) {
    Atom t = track({stsd({alac_entry()}), stts({}), stsz_constant(0, 0), stco({})});
    t.children[0] = leaf("tkhd", ByteWriter().u32(0).u32(0).u32(0).u32(id).zeros(68));
    return t;
  };
  const Atom mvex =
      box("mvex", {leaf("trex", ByteWriter().u32(0).u32(1).u32(1).u32(4096).u32(7).u32(0)),
                   leaf("trex", ByteWriter().u32(0).u32(2).u32(1).u32(1024).u32(9).u32(0))});
  std::vector<Atom> top = {ftyp("iso5"), moov({empty_track(1), empty_track(2), mvex}),
                           leaf("mdat", Bytes(400, 0x33))};
  top.insert(top.end(), fragments.begin(), fragments.end());
  return serialize_all(top);
}

Atom traf(uint32_t track_id, uint64_t base, const Bytes& run) {
  return box("traf",
             {leaf("tfhd", ByteWriter().u32(1).u32(track_id).u64(base)), leaf("trun", run)});
}

Atom moof(std::vector<Atom> trafs) {
  trafs.insert(trafs.begin(), leaf("mfhd", ByteWriter().u32(0).u32(1)));
  return box("moof", std::move(trafs));
}

TEST(Fragments, RunsOfTheTrackAddTheirSamplesInOrder) {
  // Track 1's runs: 2 samples of the default size at 100, then 3 with sizes of
  // their own at 200 (data offset 0x40 from the base 0xC0), then 1 more right
  // after them. Track 2's runs are passed over.
  const Bytes file = fragmented_file(
      {moof({traf(2, 150, ByteWriter().u32(0).u32(4)), traf(1, 100, ByteWriter().u32(0).u32(2))}),
       moof({traf(1, 0xC0, ByteWriter().u32(0x201).u32(3).u32(0x40).u32(11).u32(12).u32(13)),
             traf(2, 300, ByteWriter().u32(0).u32(5))}),
       moof({traf(1, 236, ByteWriter().u32(0x100).u32(1).u32(900))})});
  const auto run = run_parse(file);
  ASSERT_EQ(run->result, 1);
  const MovieInfo& info = run->info;
  EXPECT_EQ(sizes_of(info), (std::vector<uint32_t>{7, 7, 11, 12, 13, 7}));
  EXPECT_EQ(info.first_sample_offset, 100u);
  std::vector<uint64_t> offsets;
  SampleCursor cursor;
  sample_cursor_reset(&cursor);
  uint64_t frames = 0;
  for (uint32_t i = 0; i < info.sample_count; ++i) {
    uint32_t duration = 0;
    uint32_t size = 0;
    uint64_t offset = 0;
    ASSERT_EQ(sample_cursor_lookup(&info, &cursor, i, &duration, &size, &offset), 1);
    offsets.push_back(offset);
    frames += duration;
  }
  EXPECT_EQ(offsets, (std::vector<uint64_t>{100, 107, 256, 267, 279, 236}));
  // Every frame but the last holds the frame length; the last its own 900.
  EXPECT_EQ(frames, 5u * 4096 + 900);
}

TEST(Fragments, ADamagedFragmentEndsTheWalkWithWhatCameBefore) {
  struct Case {
    const char* what;
    Atom damaged;
  };
  const std::vector<Case> cases = {
      {"a run claiming more samples than its atom holds",
       moof({traf(1, 100, ByteWriter().u32(0x200).u32(1000).u32(5))})},
      {"a run reaching past the file",
       moof({traf(1, 100, ByteWriter().u32(0x200).u32(1).u32(1u << 30))})},
      {"a run of samples below 4 bytes",
       moof({box("traf", {leaf("tfhd", ByteWriter().u32(0x11).u32(1).u64(100).u32(3)),
                          leaf("trun", ByteWriter().u32(0).u32(1))})})},
      {"a run offset before the file",
       moof({traf(1, 100, ByteWriter().u32(1).u32(1).u32(0x80000000))})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes file = fragmented_file({moof({traf(1, 100, ByteWriter().u32(0).u32(2))}), c.damaged,
                                        moof({traf(1, 120, ByteWriter().u32(0).u32(2))})});
    const auto run = run_parse(file);
    EXPECT_FALSE(run->runaway);
    ASSERT_EQ(run->result, 1);
    EXPECT_EQ(sizes_of(run->info), (std::vector<uint32_t>{7, 7}));
  }
}

TEST(Fragments, ADownloadOfAFragmentedFileIsRefused) {
  const Bytes file = fragmented_file({moof({traf(1, 100, ByteWriter().u32(0).u32(2))})});
  EXPECT_EQ(run_parse(file, 1)->result, 0);
  EXPECT_EQ(run_parse(file, 0)->result, 1);
}

TEST(TimeScale, DurationsInOtherUnitsBecomeFrames) {
  struct Case {
    uint32_t scale;
    std::vector<std::pair<uint32_t, uint32_t>> durations;
    std::vector<std::pair<uint32_t, uint32_t>> frames;
  };
  const std::vector<Case> cases = {
      // The rate itself: the table as it stands, even when it does not follow
      // the frame length.
      {44100, {{2, 4096}, {1, 1000}}, {{2, 4096}, {1, 1000}}},
      {44100, {{3, 100}}, {{3, 100}}},
      // 1000 and 90000: every frame but the last of the frame length, the last
      // converted to the nearest frame.
      {1000, {{2, 93}, {1, 23}}, {{2, 4096}, {1, 1014}}},
      {90000, {{2, 8359}, {1, 2041}}, {{2, 4096}, {1, 1000}}},
      // A last duration past one frame stays one frame; none stays one frame.
      {1000, {{1, 93}, {2, 5000}}, {{2, 4096}, {1, 4096}}},
      {48000, {{3, 0}}, {{2, 4096}, {1, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scale);
    Atom media_header = leaf("mdhd", ByteWriter().u32(0).u32(0).u32(0).u32(c.scale).u32(0).u32(0));
    Atom t = track({stsd({alac_entry()}), stts(c.durations), stsc(), stsz_table({10, 20, 30}),
                    stco({kMediaMarker})});
    t.children[1].children[0] = media_header;
    const auto run = run_parse(layout({ftyp(), moov({t}), mdat()}));
    ASSERT_EQ(run->result, 1);
    EXPECT_EQ(run->info.media_time_scale, c.scale);
    EXPECT_EQ(tts_of(run->info), c.frames);
  }
}

}  // namespace
