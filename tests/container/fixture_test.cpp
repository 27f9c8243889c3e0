// Files written by real encoders and taggers (see
// tests/fixtures/container/make_fixtures.sh): each parses with its track, its
// tables, its codec data, its position at the first sample and its tags.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "container/movie.h"
#include "container/parse_helpers.h"
#include "host/binding.h"
#include "host/file_source.h"
#include "support/atom_builder.h"
#include "support/fixtures.h"
#include "support/manifest.h"

namespace {

using Tags = std::vector<std::pair<std::string, std::string>>;

// One manifest row: what the parse of that file must report. pcm_frames is the length of the
// source audio, from which the expected sample count is worked out, and layout is compared with
// the text "moov-first".
struct Fixture {
  std::string name;
  uint16_t channels;
  uint16_t bits;
  uint32_t rate;
  uint64_t pcm_frames;
  std::string layout;
};
// Named by its file: gtest would otherwise print the struct's raw bytes, the
// strings' unused inline buffers among them (memcheck reports those).
void PrintTo(const Fixture& f, std::ostream* os) {
  *os << f.name;
}

// Runs while the parameterized tests are being registered, before any test body, because the
// suite's instantiation calls it to list its values.
std::vector<Fixture> manifest() {
  std::vector<Fixture> fixtures;
  for (const ManifestRow& row : load_manifest("container")) {
    fixtures.push_back({row.text("file"), static_cast<uint16_t>(row.number("channels")),
                        static_cast<uint16_t>(row.number("bits")),
                        static_cast<uint32_t>(row.number("rate")), row.number("pcm_frames"),
                        row.text("layout")});
  }
  return fixtures;
}

// mdat_payload is a file offset just past the 8-byte atom header, and mdat_length leaves that
// header out. moov_first turns true only when an mdat is met after a moov.
struct TopLevel {
  uint64_t mdat_payload = 0;
  uint64_t mdat_length = 0;
  bool moov_first = false;
};

// The file's top-level atoms by their sizes alone.
TopLevel scan_top_level(const Bytes& bytes) {
  TopLevel top;
  bool seen_moov = false;
  // Walks without the parser under test, so its results can serve as expected values. The bound
  // guarantees that the 4-byte size and the 4-byte code can be read.
  for (size_t at = 0; at + 8 <= bytes.size();) {
    const uint32_t size = load_be32(bytes.data() + at);
    const std::string code(bytes.begin() + static_cast<long>(at) + 4,
                           bytes.begin() + static_cast<long>(at) + 8);
    if (code == "moov") seen_moov = true;
    if (code == "mdat") {
      top.mdat_payload = at + 8;
      top.mdat_length = size - 8;
      top.moov_first = seen_moov;
    }
    // A size below 8 cannot cover its own header, and a size of 0 would leave `at` in place and
    // loop forever.
    if (size < 8) break;
    at += size;
  }
  return top;
}

enum class Source { kStandinLocal, kStandinMemory, kMemoryFake };

// The text ends up in test names, so it has to stay distinct for each source and use only letters,
// digits and underscores.
const char* source_name(Source s) {
  switch (s) {
    case Source::kStandinLocal:
      return "standin_local";
    case Source::kStandinMemory:
      return "standin_memory";
    default:
      return "memory_fake";
  }
}

// One file opened through one source, with the add-on bound to that host.
class OpenedFile {
 public:
  // saved_ takes the current host_table before either branch can change it. The fake branch swaps
  // in its own table and returns early, leaving owned_ false. The other branch must run
  // module_start before it opens anything through host_table.
  OpenedFile(Source source, const std::string& path, const Bytes& bytes)
      : saved_(host_table), fake_(bytes) {
    if (source == Source::kMemoryFake) {
      host_table = memory_host_table();
      file_ = fake_.handle();
      return;
    }
    module_start();
    if (source == Source::kStandinLocal) {
      file_ = host_table->file_open(0, path.c_str(), 0, 0, 0, 0);
    } else {
      file_ = host_table->file_open(1, bytes.data(), 0, bytes.size(), 0, 0);
    }
    owned_ = true;
  }
  // The handle is closed before the old table comes back, so the close goes through the table in
  // force while the file was open. The fake's handle was never opened here and is not closed.
  ~OpenedFile() {
    if (owned_ && file_ != nullptr) host_table->file_close(file_);
    host_table = saved_;
  }
  // A copy would close the same handle a second time.
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;

  HostFile file() const { return file_; }
  // The parsers' view of the file: the memory fake directly, the stand-in's
  // files through the host binding.
  ByteSource source() { return owned_ ? host_file_source(file_) : fake_.source(); }

 private:
  const HostFunctionTable* saved_;
  MemoryFile fake_;
  HostFile file_ = nullptr;
  // True when file_ came from file_open. It decides both whether the destructor closes the handle
  // and which view source() returns.
  bool owned_ = false;
};

class EncoderFiles : public ::testing::TestWithParam<std::tuple<Fixture, Source>> {};

TEST_P(EncoderFiles, ParseFindsTrackTablesCodecDataAndFirstSample) {
  const auto& [fixture, source] = GetParam();
  const std::string path = fixture_path("container/" + fixture.name);
  const Bytes bytes = read_file_bytes(path);
  ASSERT_FALSE(bytes.empty()) << path;
  const TopLevel top = scan_top_level(bytes);
  // Checks the manifest's layout against the real bytes first, since later expectations depend on
  // moov_first.
  ASSERT_EQ(top.moov_first, fixture.layout == "moov-first");

  OpenedFile opened(source, path, bytes);
  ASSERT_NE(opened.file(), nullptr);
  MovieInfo info{};
  const ByteSource file = opened.source();
  ASSERT_TRUE(movie_parse(&file, &info, false, ItemListReader{}, nullptr));
  EXPECT_EQ(info.first_sample_offset, top.mdat_payload);
  EXPECT_EQ(info.file_size, bytes.size());

  EXPECT_TRUE(code_equal(info.format, fourcc("alac")));
  EXPECT_EQ(info.channels, fixture.channels);
  EXPECT_EQ(info.sample_size, fixture.bits);
  EXPECT_EQ(info.sample_rate, fixture.rate);
  // The expected length is 0 when the moov comes first; otherwise it is the mdat's size less its
  // header.
  EXPECT_EQ(info.media_data_length, top.moov_first ? 0 : top.mdat_length);

  // The ALAC configuration at block offset 24 describes the same audio.
  ASSERT_NE(info.codec_data, nullptr);
  // 48 is the block offset of 24 plus 24 bytes of configuration; the last read below, 4 bytes at
  // config + 20, ends exactly there.
  ASSERT_GE(info.codec_data_length, 48u);
  const uint8_t* config = info.codec_data + 24;
  EXPECT_EQ(load_be32(config), 4096u);  // frame length
  EXPECT_EQ(config[5], fixture.bits);
  EXPECT_EQ(config[9], fixture.channels);
  EXPECT_EQ(load_be32(config + 20), fixture.rate);

  // Every PCM frame of the source is in exactly one sample, and the samples
  // fill the media data from the first sample on.
  EXPECT_EQ(info.sample_count, (fixture.pcm_frames + 4095) / 4096);
  uint64_t frames = 0;
  uint64_t bytes_total = 0;
  // The cursor is carried from one lookup to the next, while sample_lookup gets only the index.
  // Both must give the same duration and size for each sample.
  SampleCursor cursor;
  sample_cursor_reset(&cursor);
  for (uint32_t i = 0; i < info.sample_count; ++i) {
    uint32_t duration = 0;
    uint32_t size = 0;
    ASSERT_EQ(sample_cursor_lookup(&info, &cursor, i, &duration, &size), 1);
    uint32_t direct_duration = 0;
    uint32_t direct_size = 0;
    ASSERT_EQ(sample_lookup(&info, i, &direct_duration, &direct_size), 1);
    EXPECT_EQ(duration, direct_duration);
    EXPECT_EQ(size, direct_size);
    frames += duration;
    bytes_total += size;
  }
  // The last sample may be short: 5000 frames make (5000 + 4095) / 4096 = 2 samples, whose
  // durations must add up as 4096 + 904.
  EXPECT_EQ(frames, fixture.pcm_frames);
  EXPECT_EQ(bytes_total, top.mdat_length);
  movie_info_clear(&info);
}

TEST_P(EncoderFiles, StreamedParseNeedsTheMovieFirst) {
  const auto& [fixture, source] = GetParam();
  const std::string path = fixture_path("container/" + fixture.name);
  const Bytes bytes = read_file_bytes(path);
  OpenedFile opened(source, path, bytes);
  MovieInfo info{};
  const ByteSource file = opened.source();
  // With the streamed flag set, the same file must parse or be refused purely by its layout,
  // whichever source it is read through.
  EXPECT_EQ(movie_parse(&file, &info, true, ItemListReader{}, nullptr),
            fixture.layout == "moov-first");
  movie_info_clear(&info);
}

// gtest accepts only letters, digits and underscores in a parameter name, so plain.m4a through the
// first source becomes plain_m4a_standin_local.
std::string case_name(const ::testing::TestParamInfo<std::tuple<Fixture, Source>>& info) {
  std::string name = std::get<0>(info.param).name;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name + "_" + source_name(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, EncoderFiles,
                         ::testing::Combine(::testing::ValuesIn(manifest()),
                                            ::testing::Values(Source::kStandinLocal,
                                                              Source::kStandinMemory,
                                                              Source::kMemoryFake)),
                         case_name);

// Uses EXPECT because gtest's ASSERT macros return without a value and so cannot be used in a
// function that returns one.
Tags parse_tags(const std::string& name) {
  const Bytes bytes = read_file_bytes(fixture_path("container/" + name));
  MemoryFile file(bytes);
  const auto run = run_parse(file);
  EXPECT_EQ(run->result, 1);
  return tags_of(run->tags);
}

TEST(EncoderFileTags, AtomicParsley) {
  // The vectors are compared whole, so order and repeats count as well as the text. Number and
  // total are separate pairs, the tempo is padded to five digits, and Compilation holds the raw
  // byte 1 rather than the digit "1".
  const Tags expected = {
      {"Title", "Fixture Title"},
      {"Artist", "Fixture Artist"},
      {"Album", "Fixture Album"},
      {"Writer", "Fixture Writer"},
      {"Comment", "a=b"},
      {"Date", "2021"},
      {"Track", "3"},
      {"TotalTracks", "12"},
      {"Disc", "1"},
      {"TotalDiscs", "2"},
      {"Genre", "Rock"},
      {"Tempo", "00120 BPM"},
      {"Compilation", "\x01"},
      {"AlbumArtist", "Band"},
  };
  EXPECT_EQ(parse_tags("tagged_atomicparsley.m4a"), expected);
}

TEST(EncoderFileTags, Mutagen) {
  // The disc has a total and the track has none, so no TotalTracks pair may appear. MOOD keeps its
  // own spelling.
  const Tags expected = {
      {"Title", "Mutagen Title"},
      {"Artist", "Mutagen Artist"},
      {"Genre", "Ambient Drone"},
      {"Track", "5"},
      {"Disc", "2"},
      {"TotalDiscs", "3"},
      {"Tempo", "00090 BPM"},
      {"Tool", "mutagen"},
      {"MOOD", "calm"},
  };
  EXPECT_EQ(parse_tags("tagged_mutagen.m4a"), expected);
}

TEST(EncoderFileTags, UntaggedFilesHaveNone) {
  for (const char* name : {"plain.m4a", "faststart.m4a", "one_frame.m4a", "deep24.m4a"}) {
    EXPECT_TRUE(parse_tags(name).empty()) << name;
  }
}

TEST(EncoderFiles, OneFrameFileHasOneConstantSizeSample) {
  const Bytes bytes = read_file_bytes(fixture_path("container/one_frame.m4a"));
  const TopLevel top = scan_top_level(bytes);
  MemoryFile file(bytes);
  MovieInfo info{};
  const ByteSource source = file.source();
  ASSERT_TRUE(movie_parse(&source, &info, false, ItemListReader{}, nullptr));
  // With a single size there is no table to hold; the size sits in sizes.constant, and the lookup
  // below must still return it.
  EXPECT_EQ(info.sizes.table, nullptr);
  EXPECT_EQ(info.sample_count, 1u);
  EXPECT_EQ(info.sizes.constant, top.mdat_length);
  uint32_t duration = 0;
  uint32_t size = 0;
  ASSERT_EQ(sample_lookup(&info, 0, &duration, &size), 1);
  // The only sample is shorter than the 4096-frame packet length, so its duration must be the real
  // 1000 frames.
  EXPECT_EQ(duration, 1000u);
  EXPECT_EQ(size, top.mdat_length);
  // Index 1 is the first one past the end, and the lookup must report 0 for it instead of
  // repeating the constant size.
  EXPECT_EQ(sample_lookup(&info, 1, &duration, &size), 0);
  movie_info_clear(&info);
}

}  // namespace
