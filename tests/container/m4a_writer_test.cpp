// The M4A writer's index, read back by the project's own movie parser: every
// frame's size, duration and place, the chunk tables of whole and short
// chunks, the configuration handed to the decoder, and the items.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/bytes.h"
#include "container/m4a_writer.h"
#include "container/parse_helpers.h"

namespace {

// One shape of file to write and read back. The last frame may be shorter than the rest:
// Layout{43, 4096, 7, 10, 1} is 42 frames of 4096 samples and one of 7, stored as four chunks of
// 10 frames and one of 3.
struct Layout {
  uint32_t frames;
  uint32_t frame_length;
  uint32_t last;  // samples of the last frame
  uint32_t per_chunk;
  uint32_t channels;
};

// The 32-bit fields go in high byte first, so a frame length of 4096 becomes 0, 0, 16, 0. Above
// two channels a 24-byte "chan" atom follows the 24 fixed bytes; RefusesWhatItCannotWrite shows
// that 3 channels with only the first 24 bytes are turned down.
Bytes config_for(uint32_t channels, uint32_t frame_length, uint32_t rate) {
  Bytes c(channels > 2 ? 48 : 24, 0);
  c[0] = static_cast<uint8_t>(frame_length >> 24);
  c[1] = static_cast<uint8_t>(frame_length >> 16);
  c[2] = static_cast<uint8_t>(frame_length >> 8);
  c[3] = static_cast<uint8_t>(frame_length);
  c[5] = 16;
  c[6] = 40;
  c[7] = 10;
  c[8] = 14;
  c[9] = static_cast<uint8_t>(channels);
  for (int b = 0; b < 4; ++b) c[20 + b] = static_cast<uint8_t>(rate >> (24 - 8 * b));
  if (channels > 2) {
    const uint8_t chan[24] = {0, 0, 0, 24, 'c', 'h',  'a', 'n',
                              0, 0, 0, 0,  0,   0x71, 0,   static_cast<uint8_t>(channels)};
    std::memcpy(c.data() + 24, chan, 24);
  }
  return c;
}

class M4aWriterTables : public testing::TestWithParam<Layout> {};

TEST_P(M4aWriterTables, TheParserFindsEveryFrameWhereItWasWritten) {
  const Layout& l = GetParam();
  std::vector<uint32_t> sizes(l.frames);
  // Sizes run from 20 to 319 and neighbours always differ (20, 57, 94, ...), so a size table
  // shifted by one entry cannot pass.
  for (uint32_t i = 0; i < l.frames; ++i) sizes[i] = 20 + (i * 37) % 300;
  const Bytes config = config_for(l.channels, l.frame_length, 44100);
  const uint8_t jpeg[] = {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3};
  const char title[] = "Title";
  const uint8_t track_number[8] = {0, 0, 0, 3, 0, 12, 0, 0};
  const M4aData title_data{kM4aDataText, reinterpret_cast<const uint8_t*>(title), 5};
  const M4aData track_data{kM4aDataBinary, track_number, 8};
  const M4aData cover_data{kM4aDataJpeg, jpeg, sizeof jpeg};
  const M4aItem items[] = {{fourcc("\xa9nam"), nullptr, &title_data, 1},
                           {fourcc("trkn"), nullptr, &track_data, 1},
                           {fourcc("----"), "MOOD", &title_data, 1},
                           {fourcc("covr"), nullptr, &cover_data, 1}};
  M4aTrack t{};
  t.sample_rate = 44100;
  t.channels = l.channels;
  t.sample_size = 16;
  t.frame_length = l.frame_length;
  t.config = config.data();
  t.config_size = static_cast<uint32_t>(config.size());
  // The product must be formed in 64 bits: 16385 frames of 262144 with a last one of 5 give 2^32 +
  // 5 samples, which 32 bits would cut down to 5.
  t.samples = uint64_t{l.frames - 1} * l.frame_length + l.last;
  t.frame_count = l.frames;
  t.frame_sizes = sizes.data();
  t.frames_per_chunk = l.per_chunk;
  t.items = items;
  t.item_count = 4;
  t.padding = 100;
  // The first frame's offset depends on the movie's size, so the size is measured while the offset
  // is still zero. The offset then adds 8 bytes for the media data header, and the size is taken
  // again, because an offset that changed it would make itself wrong.
  const uint64_t size = m4a_movie_size(t);
  ASSERT_GT(size, 0u);
  t.first_frame_offset = kM4aFileTypeSize + size + 8;
  ASSERT_EQ(m4a_movie_size(t), size);

  Bytes file(kM4aFileTypeSize + size);
  m4a_file_type(file.data());
  // One byte too little must be refused; a buffer of exactly the measured size must be enough.
  Bytes short_room(size - 1);
  EXPECT_FALSE(m4a_write_movie(t, short_room.data(), short_room.size()));
  ASSERT_TRUE(m4a_write_movie(t, file.data() + kM4aFileTypeSize, size));
  uint64_t payload = 0;
  for (uint32_t s : sizes) payload += s;
  uint8_t media[kM4aMediaHeaderMax];
  const uint32_t media_size = m4a_media_header(payload, false, media);
  file.insert(file.end(), media, media + media_size);
  for (uint32_t i = 0; i < l.frames; ++i)
    file.insert(file.end(), sizes[i], static_cast<uint8_t>(i));

  const auto run = run_parse(file);
  ASSERT_EQ(run->result, 1);
  const MovieInfo& info = run->info;
  EXPECT_EQ(info.sample_count, l.frames);
  EXPECT_EQ(info.channels, l.channels);
  EXPECT_EQ(info.sample_rate, 44100u);
  EXPECT_EQ(info.media_time_scale, 44100u);
  EXPECT_EQ(info.first_sample_offset, t.first_frame_offset);
  ASSERT_GE(info.codec_data_length, 12u + 12u + 24u);
  EXPECT_EQ(std::memcmp(info.codec_data + 24, config.data(), 24), 0);
  SampleCursor cursor;
  sample_cursor_reset(&cursor);
  // Frames lie back to back across chunk borders too, so the expected place is a running sum of
  // sizes. The parser has to reach the same place from the chunk offsets plus the sizes of the
  // frames before it in the chunk.
  uint64_t offset = t.first_frame_offset;
  for (uint32_t i = 0; i < l.frames; ++i) {
    uint32_t duration = 0, frame_size = 0;
    uint64_t at = 0;
    ASSERT_TRUE(sample_cursor_lookup(&info, &cursor, i, &duration, &frame_size, &at)) << i;
    EXPECT_EQ(duration, i + 1 == l.frames ? l.last : l.frame_length) << i;
    EXPECT_EQ(frame_size, sizes[i]) << i;
    EXPECT_EQ(at, offset) << i;
    offset += sizes[i];
  }
  // Built from a range, the string keeps the zero bytes, so positions found in it are also file
  // offsets.
  const std::string text(file.begin(), file.end());
  EXPECT_EQ(text.find("chan") != std::string::npos, l.channels > 2);
  // None of the items above contains this text, so it must come from the writer itself.
  EXPECT_NE(text.find("com.apple.iTunes"), std::string::npos);
  // The padding follows the item list inside its "meta".
  const size_t ilst = text.find("ilst") - 4;
  // An atom's size stands 4 bytes before its type and counts its own header, so ilst + ilst_size
  // is where the next atom starts.
  const uint32_t ilst_size = load_be32(file.data() + ilst);
  EXPECT_EQ(text.substr(ilst + ilst_size + 4, 4), "free");
  EXPECT_EQ(load_be32(file.data() + ilst + ilst_size), 100u);
}

// Whole chunks, a short last chunk, one chunk, a frame per chunk, one frame,
// a last frame of one sample, and more samples than 32 bits count (the
// headers' 64-bit times).
INSTANTIATE_TEST_SUITE_P(Layouts, M4aWriterTables,
                         testing::Values(Layout{40, 4096, 4096, 10, 2}, Layout{43, 4096, 7, 10, 1},
                                         Layout{5, 352, 352, 10, 6}, Layout{9, 4096, 100, 1, 8},
                                         Layout{1, 4096, 1, 10, 2}, Layout{17, 352, 1, 4, 3},
                                         Layout{16385, 262144, 5, 100, 1}));

TEST(M4aWriter, RefusesWhatItCannotWrite) {
  const Bytes config = config_for(2, 4096, 44100);
  const uint32_t sizes[2] = {10, 10};
  // A valid track that each case spoils in one field. Its 5000 samples split into 4096 and a last
  // frame of 904; with two frames the total may run from 4097 to 8192, and the cases try the
  // values just outside.
  M4aTrack good{};
  good.sample_rate = 44100;
  good.channels = 2;
  good.sample_size = 16;
  good.frame_length = 4096;
  good.config = config.data();
  good.config_size = 24;
  good.samples = 5000;
  good.frame_count = 2;
  good.frame_sizes = sizes;
  good.frames_per_chunk = 10;
  ASSERT_TRUE(m4a_track_valid(good));
  const struct {
    const char* what;
    void (*spoil)(M4aTrack*);
  } cases[] = {
      {"no frame", [](M4aTrack* t) { t->frame_count = 0; }},
      {"a last frame longer than the others", [](M4aTrack* t) { t->samples = 8193; }},
      {"an empty last frame", [](M4aTrack* t) { t->samples = 4096; }},
      {"9 channels", [](M4aTrack* t) { t->channels = 9; }},
      {"12-bit samples", [](M4aTrack* t) { t->sample_size = 12; }},
      {"a rate of 0", [](M4aTrack* t) { t->sample_rate = 0; }},
      {"a layout missing for 3 channels", [](M4aTrack* t) { t->channels = 3; }},
      {"padding too small for its header", [](M4aTrack* t) { t->padding = 7; }},
      {"no chunk size", [](M4aTrack* t) { t->frames_per_chunk = 0; }},
  };
  // Each case starts from a fresh copy, so spoiled fields do not add up. The check, the size and
  // the writer must all refuse: a size of 0 is how m4a_movie_size reports a track it cannot write.
  for (const auto& c : cases) {
    M4aTrack t = good;
    c.spoil(&t);
    EXPECT_FALSE(m4a_track_valid(t)) << c.what;
    EXPECT_EQ(m4a_movie_size(t), 0u) << c.what;
    uint8_t out[4096];
    EXPECT_FALSE(m4a_write_movie(t, out, sizeof out)) << c.what;
  }
}

}  // namespace
