// The CAF writer's head, read back by the project's own CAF reader: every
// packet's size and place, the trim of the last packet, the description
// against the configuration, the text pairs, the chunk order (the table
// before the audio), and a head written into a room reserved from the bound.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "container/caf.h"
#include "container/caf_writer.h"
#include "container/parse_helpers.h"
#include "support/caf_builder.h"

namespace {

struct Shape {
  uint32_t packets;
  uint32_t frame_length;
  uint32_t last;  // samples of the last packet
  uint32_t channels;
  uint32_t bits;
  uint32_t largest;  // the packets' sizes run up to it
  bool reserved;     // written into the room reserved from the bound
};

Bytes config_for(const Shape& s) {
  Bytes c = alac_config(s.frame_length, static_cast<uint8_t>(s.bits),
                        static_cast<uint8_t>(s.channels), 48000);
  if (s.channels > 2) {
    const uint8_t chan[24] = {0, 0, 0, 24, 'c', 'h',  'a', 'n',
                              0, 0, 0, 0,  0,   0x71, 0,   static_cast<uint8_t>(s.channels)};
    c.insert(c.end(), chan, chan + 24);
  }
  return c;
}

// Stereo 16-bit at 44.1 kHz, `packets` whole packets of 4096 samples.
CafStream stereo_stream(const Bytes& config, uint32_t packets, const uint32_t* sizes) {
  CafStream s{};
  s.sample_rate = 44100;
  s.channels = 2;
  s.sample_size = 16;
  s.frame_length = 4096;
  s.config = config.data();
  s.config_size = static_cast<uint32_t>(config.size());
  s.samples = uint64_t{packets} * 4096;
  s.packet_count = packets;
  s.packet_sizes = sizes;
  return s;
}

class CafWriterHeads : public testing::TestWithParam<Shape> {};

TEST_P(CafWriterHeads, TheReaderFindsEveryPacketWhereItWasWritten) {
  const Shape& l = GetParam();
  std::vector<uint32_t> sizes(l.packets);
  for (uint32_t i = 0; i < l.packets; ++i) sizes[i] = 1 + (i * 7919u) % l.largest;
  sizes.back() = l.largest;
  const Bytes config = config_for(l);
  const CafTextPair pairs[] = {{"title", "Song"}, {"track number", "3"}, {"MOOD", "calm"}};
  CafStream s{};
  s.sample_rate = 48000;
  s.channels = l.channels;
  s.sample_size = l.bits;
  s.frame_length = l.frame_length;
  s.config = config.data();
  s.config_size = static_cast<uint32_t>(config.size());
  s.samples = uint64_t{l.packets - 1} * l.frame_length + l.last;
  s.packet_count = l.packets;
  s.max_packet_bytes = l.largest;
  s.pairs = pairs;
  s.pair_count = 3;
  if (l.reserved) {
    s.room = caf_head_room(s);
    ASSERT_GT(s.room, 0u);
  }
  s.packet_sizes = sizes.data();
  const uint64_t head_size = caf_head_size(s);
  ASSERT_GT(head_size, 0u);
  if (l.reserved) {
    EXPECT_EQ(head_size, s.room);
  }

  Bytes file(head_size);
  Bytes short_room(head_size - 1);
  EXPECT_FALSE(caf_write_head(s, short_room.data(), short_room.size()));
  ASSERT_TRUE(caf_write_head(s, file.data(), file.size()));
  uint64_t audio = 0;
  for (uint32_t i = 0; i < l.packets; ++i) {
    file.insert(file.end(), sizes[i], static_cast<uint8_t>(i));
    audio += sizes[i];
  }

  const std::vector<std::string> order = caf_chunk_types(file);
  std::vector<std::string> expected = {"desc"};
  if (l.channels > 2) expected.push_back("chan");
  expected.insert(expected.end(), {"kuki", "info", "pakt"});
  if (l.reserved) expected.push_back("free");
  expected.push_back("data");
  EXPECT_EQ(order, expected);
  EXPECT_EQ(caf_chunk_places(file).back().size, 4 + audio);
  // The table: packets, valid frames, no priming, and the rest of the last
  // packet as its remainder.
  const CafChunkPlace table = caf_chunk_places(file)[order.size() - (l.reserved ? 3 : 2)];
  ASSERT_EQ(table.type, "pakt");
  EXPECT_EQ(load_be64(file.data() + table.body), l.packets);
  EXPECT_EQ(load_be64(file.data() + table.body + 8), s.samples);
  EXPECT_EQ(load_be32(file.data() + table.body + 16), 0u);
  EXPECT_EQ(load_be32(file.data() + table.body + 20), l.frame_length - l.last);
  // ALAC's format flags name the sample size.
  EXPECT_EQ(load_be32(file.data() + 8 + 12 + 12), l.bits == 16   ? 1u
                                                  : l.bits == 20 ? 2u
                                                  : l.bits == 24 ? 3u
                                                                 : 4u);

  // Read as a file and as a download, which needs the table first.
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "file");
    ParseRun run;
    Refusal refusal{};
    MemoryFile memory(file);
    const ByteSource source = memory.source();
    ASSERT_TRUE(caf_parse(&source, &run.info, streamed, tag_reader(&run), &refusal))
        << static_cast<int>(refusal.reason);
    const MovieInfo& info = run.info;
    EXPECT_EQ(info.sample_count, l.packets);
    EXPECT_EQ(sizes_of(info), sizes);
    EXPECT_EQ(info.first_sample_offset, head_size);
    EXPECT_EQ(info.channels, l.channels);
    EXPECT_EQ(info.sample_size, l.bits);
    EXPECT_EQ(info.sample_rate, 48000u);
    EXPECT_EQ(std::memcmp(info.codec_data + 24, config.data(), 24), 0);
    // The valid frames end the presentation inside a short last packet.
    EXPECT_EQ(info.presentation_start, 0u);
    EXPECT_EQ(info.presentation_end, l.last == l.frame_length ? kMediaEnd : s.samples);
    EXPECT_EQ(tags_of(run.tags), (std::vector<std::pair<std::string, std::string>>{
                                     {"Title", "Song"}, {"Track", "3"}, {"MOOD", "calm"}}));
  }
}

// Short last packets, exact packets, one packet of one sample, 3 to 8
// channels with their layout, every sample size, sizes whose varints take 1
// to 3 bytes (5 at the bound's largest), reserved rooms whose free chunk is
// empty or not.
INSTANTIATE_TEST_SUITE_P(
    Shapes, CafWriterHeads,
    testing::Values(Shape{40, 4096, 4096, 2, 16, 20000, false},
                    Shape{43, 4096, 7, 1, 20, 100, true}, Shape{5, 352, 352, 6, 24, 3000, true},
                    Shape{9, 4096, 100, 8, 32, 200000, false}, Shape{1, 4096, 1, 2, 16, 9, true},
                    Shape{17, 352, 1, 3, 16, 127, true}, Shape{300, 4096, 4095, 2, 24, 128, true},
                    Shape{2, 4096, 4096, 7, 16, 16384, true}));

// Sizes whose varints take 4 and 5 bytes: the reader's table gives them back.
// The file states the audio's bytes without holding them, since no packet is
// read.
TEST(CafWriter, SizesPast28BitsTakeFiveBytes) {
  const std::vector<uint32_t> sizes = {0x7FFFFFFF, 0x10000000, 0x0FFFFFFF, 0x200000, 0x1FFFFF};
  const Bytes config = alac_config(4096, 16, 2, 44100);
  CafStream s = stereo_stream(config, 5, sizes.data());
  Bytes head(caf_head_size(s));
  ASSERT_TRUE(caf_write_head(s, head.data(), head.size()));
  const std::vector<CafChunkPlace> chunks = caf_chunk_places(head);
  ASSERT_EQ(chunks[chunks.size() - 2].type, "pakt");
  EXPECT_EQ(chunks[chunks.size() - 2].size, 24u + 5 + 5 + 4 + 4 + 3);
  uint64_t audio = 0;
  for (const uint32_t size : sizes) audio += size;
  ParseRun run;
  MemoryFile memory(head);
  memory.reported_size = head.size() + audio;
  const ByteSource source = memory.source();
  ASSERT_TRUE(caf_parse(&source, &run.info, false, tag_reader(&run), nullptr));
  EXPECT_EQ(sizes_of(run.info), sizes);
}

TEST(CafWriter, TheBoundsRoomHoldsAnyTableUpToIt) {
  const Bytes config = alac_config(4096, 16, 2, 44100);
  CafStream s = stereo_stream(config, 10, nullptr);
  s.max_packet_bytes = 16400;  // three varint bytes
  s.room = caf_head_room(s);
  // Every packet at the bound leaves the free chunk's header alone; every
  // packet of one byte leaves the most.
  for (const uint32_t size : {16400u, 16383u, 1u}) {
    const std::vector<uint32_t> sizes(10, size);
    s.packet_sizes = sizes.data();
    ASSERT_EQ(caf_head_size(s), s.room) << size;
    Bytes head(s.room);
    ASSERT_TRUE(caf_write_head(s, head.data(), head.size())) << size;
    const std::vector<CafChunkPlace> chunks = caf_chunk_places(head);
    ASSERT_GE(chunks.size(), 2u);
    EXPECT_EQ(chunks[chunks.size() - 2].type, "free") << size;
    const uint64_t varint_bytes = size < 128 ? 1 : size < 16384 ? 2 : 3;
    EXPECT_EQ(chunks[chunks.size() - 2].size, (3 - varint_bytes) * 10) << size;
  }
  // A room between the bare head and one with a free chunk's header cannot be
  // filled.
  const std::vector<uint32_t> sizes(10, 16400u);
  s.packet_sizes = sizes.data();
  s.room = 0;
  const uint64_t bare = caf_head_size(s);
  for (uint64_t room = bare + 1; room < bare + kCafChunkHeaderSize; ++room) {
    s.room = room;
    EXPECT_FALSE(caf_stream_valid(s)) << room;
  }
  s.room = bare;
  EXPECT_TRUE(caf_stream_valid(s));
}

TEST(CafWriter, RefusesWhatItCannotWrite) {
  const Bytes config = alac_config(4096, 16, 2, 44100);
  const uint32_t sizes[2] = {10, 10};
  CafStream good = stereo_stream(config, 2, sizes);
  good.samples = 5000;
  ASSERT_TRUE(caf_stream_valid(good));
  static const CafTextPair kNoKey[] = {{"", "value"}};
  const struct {
    const char* what;
    void (*spoil)(CafStream*);
  } cases[] = {
      {"no packet", [](CafStream* s) { s->packet_count = 0; }},
      {"a last packet longer than the others", [](CafStream* s) { s->samples = 8193; }},
      {"an empty last packet", [](CafStream* s) { s->samples = 4096; }},
      {"9 channels", [](CafStream* s) { s->channels = 9; }},
      {"12-bit samples", [](CafStream* s) { s->sample_size = 12; }},
      {"a rate of 0", [](CafStream* s) { s->sample_rate = 0; }},
      {"a layout missing for 3 channels", [](CafStream* s) { s->channels = 3; }},
      {"a pair without a key",
       [](CafStream* s) {
         s->pairs = kNoKey;
         s->pair_count = 1;
       }},
      {"neither sizes nor a bound", [](CafStream* s) { s->packet_sizes = nullptr; }},
  };
  for (const auto& c : cases) {
    CafStream s = good;
    c.spoil(&s);
    EXPECT_FALSE(caf_stream_valid(s)) << c.what;
    EXPECT_EQ(caf_head_size(s), 0u) << c.what;
    uint8_t out[4096];
    EXPECT_FALSE(caf_write_head(s, out, sizeof out)) << c.what;
  }
}

}  // namespace
