// Output types: FLAC, AIFF and W64 through libsndfile, RF64 and WAV of our
// own. Each output is decoded again by a reference (ffmpeg, flac) and must
// give the source PCM; FLAC carries the tags as Vorbis comments.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/metadata.h"
#include "core/wav.h"
#include "support/wide_alac.h"
#include "tool/reference.h"
#include "tool/tool_runner.h"

namespace {

bool has_sndfile() {
  const RunResult version = run_tool({"--version"});
  return version.out.find(", aiff, w64\n") != std::string::npos;
}
bool has_flac() {
  const RunResult version = run_tool({"--version"});
  return version.out.find(", flac") != std::string::npos;
}

// The PCM ffmpeg reads back from `path`, as little-endian values of `bits`.
Bytes ffmpeg_pcm(const std::string& path, uint32_t bits) {
  const RunResult run = run_program("/usr/bin/env", {"ffmpeg", "-v", "error", "-i", path, "-f",
                                                     bits == 16   ? "s16le"
                                                     : bits == 24 ? "s24le"
                                                                  : "f32le",
                                                     "-"});
  EXPECT_EQ(run.status, 0) << run.err;
  return as_bytes(run.out);
}

// --format s24 of a 32-bit source is its top 24 bits (the floor of v / 2^8),
// at full scale, at odd and negative values and where float output would
// round up across a step (2^31 - 64 and above wrapped to -2^23 that way),
// sequentially and on several streams, in every output and in --md5.
TEST(ToolFormats, ThirtyTwoBitSourcesAsTwentyFourBitsAreTheirTopBits) {
  TempDir dir;
  std::vector<int32_t> samples = wide_edge_samples(32);
  for (int64_t v :
       {INT64_C(2147483647), INT64_C(2147483583), INT64_C(2147483584), INT64_C(-2147483648),
        INT64_C(-2147483647), INT64_C(1073742079), INT64_C(-1073742081), INT64_C(255),
        INT64_C(-255), INT64_C(257), INT64_C(-257), INT64_C(16777471), INT64_C(-16777473)}) {
    samples.push_back(static_cast<int32_t>(v));
  }
  // Enough frames for several streams, each value at every place of a frame.
  std::vector<int32_t> many;
  for (int round = 0; round < 300; ++round) many.insert(many.end(), samples.begin(), samples.end());
  std::vector<int32_t> pcm;
  write_bytes(dir.file("in.m4a"), wide_alac_file(32, many, &pcm));
  Bytes want;
  for (int32_t v : pcm) {
    const auto top = static_cast<uint32_t>(v >> 8);
    for (int b = 0; b < 3; ++b) want.push_back(static_cast<uint8_t>(top >> (8 * b)));
  }
  const std::string digest = md5_hex(want);
  std::vector<std::string> types = {"raw", "wav"};
  if (has_sndfile()) types.push_back("flac");
  for (const std::string& type : types) {
    for (const char* threads : {"1", "3"}) {
      SCOPED_TRACE(type + " -t " + threads);
      const std::string out = dir.file("out." + type);
      const RunResult run = run_tool({"decode", "-q", "--force", "--md5", "--format", "s24", "-t",
                                      threads, "-o", out, dir.file("in.m4a")});
      ASSERT_EQ(run.status, 0) << run.err;
      EXPECT_NE(run.out.find(digest), std::string::npos) << run.out;
      const Bytes got = type == "raw" ? read_bytes(out) : ffmpeg_pcm(out, 24);
      EXPECT_TRUE(got == want);
    }
  }
  // An input read once (standard input) takes the same path.
  RunOptions from_file;
  from_file.stdin_path = dir.file("in.m4a");
  const RunResult piped =
      run_tool({"decode", "-q", "--raw", "--format", "s24", "-o", "-", "-"}, from_file);
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_TRUE(as_bytes(piped.out) == want);
}

TEST(ToolFormats, EveryTypeHoldsTheSourcePcmByNameByTypeAndThroughAPipe) {
  if (!program_exists("ffmpeg")) GTEST_SKIP() << "ffmpeg is not on PATH";
  std::vector<std::string> types = {"rf64", "wav"};
  if (has_flac()) types.push_back("flac");
  if (has_sndfile()) types.insert(types.end(), {"aiff", "w64"});
  for (const char* fixture : {"s16_stereo.m4a", "s24_mono.m4a"}) {
    const ToolFixture& f = tool_fixture(fixture);
    const Bytes expected = expected_pcm(f, Format::source);
    for (const std::string& type : types) {
      SCOPED_TRACE(std::string(fixture) + " " + type);
      TempDir dir;
      // By the output's extension.
      const std::string named = dir.file("out." + type);
      const RunResult by_name = run_tool({"decode", "-q", "-o", named, f.path});
      ASSERT_EQ(by_name.status, 0) << by_name.err;
      EXPECT_TRUE(ffmpeg_pcm(named, f.bits) == expected);
      // By --type, whatever the name; to standard output the same bytes.
      const RunResult by_type =
          run_tool({"decode", "-q", "--type", type, "-o", dir.file("x.bin"), f.path});
      ASSERT_EQ(by_type.status, 0) << by_type.err;
      EXPECT_TRUE(read_bytes(dir.file("x.bin")) == read_bytes(named));
      const RunResult piped = run_tool({"decode", "-q", "--type", type, "-o", "-", f.path});
      ASSERT_EQ(piped.status, 0) << piped.err;
      EXPECT_TRUE(as_bytes(piped.out) == read_bytes(named));
      // Other sample formats where the type holds them.
      if (type != "flac") {
        const RunResult floats =
            run_tool({"decode", "-q", "--format", "f32", "-o", dir.file("f." + type), f.path});
        ASSERT_EQ(floats.status, 0) << floats.err;
        EXPECT_TRUE(ffmpeg_pcm(dir.file("f." + type), 32) == expected_pcm(f, Format::f32));
      }
      // Nothing but the output is left in the folder: no scratch, no temporary.
      const std::vector<std::string> entries = dir.entries();
      for (const std::string& entry : entries) EXPECT_NE(entry[0], '.') << entry;
    }
  }
}

// A decode that fails half-way leaves no output and no scratch file, and
// libsndfile's file is closed before the output's.
TEST(ToolFormats, AFailedDecodeLeavesNothingOfAnyType) {
  std::vector<std::string> types = {"wav", "rf64", "raw"};
  if (has_flac()) types.push_back("flac");
  if (has_sndfile()) types.insert(types.end(), {"aiff", "w64"});
  const Bytes whole = read_bytes(tool_fixture("s16_stereo.m4a").path);
  TempDir dir;
  write_bytes(dir.file("cut.m4a"), Bytes(whole.begin(), whole.begin() + 40000));
  std::filesystem::create_directories(dir.file("out"));
  for (const std::string& type : types) {
    SCOPED_TRACE(type);
    const RunResult run =
        run_tool({"decode", "-q", "--type", type, "-o", dir.file("out/"), dir.file("cut.m4a")});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("the audio ends after"), std::string::npos) << run.err;
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("out")));
    EXPECT_TRUE(dir.entries() == std::vector<std::string>({"cut.m4a", "out"}));
  }
}

TEST(ToolFormats, FlacPassesFlacTestDecodesToOurWavAndCarriesTheTags) {
  if (!has_flac()) GTEST_SKIP() << "this tool was built without libFLAC";
  if (!program_exists("flac") || !program_exists("metaflac")) GTEST_SKIP() << "flac is not on PATH";
  const ToolFixture& f = tool_fixture("s16_stereo.m4a");
  TempDir dir;
  ASSERT_EQ(run_tool({"decode", "-q", "-o", dir.file("a.flac"), f.path}).status, 0);
  ASSERT_EQ(run_tool({"decode", "-q", "-o", dir.file("a.wav"), f.path}).status, 0);
  const RunResult tested = run_program("/usr/bin/env", {"flac", "-t", "-s", dir.file("a.flac")});
  EXPECT_EQ(tested.status, 0) << tested.err;
  const RunResult decoded =
      run_program("/usr/bin/env", {"flac", "-d", "-s", "-c", "--force-raw-format",
                                   "--endian=little", "--sign=signed", dir.file("a.flac")});
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  EXPECT_TRUE(as_bytes(decoded.out) == parse_wav(read_bytes(dir.file("a.wav"))).data);
  const RunResult tags =
      run_program("/usr/bin/env", {"metaflac", "--export-tags-to=-", dir.file("a.flac")});
  ASSERT_EQ(tags.status, 0) << tags.err;
  // metaflac shows the Latin-1 byte as '#'; the file holds the byte itself.
  EXPECT_EQ(tags.out, "TITLE=Caf# Song\nARTIST=The \"Quoted\" Band\nCOMMENT=a=b\\c\nsecond line\n");
  const Bytes flac = read_bytes(dir.file("a.flac"));
  EXPECT_NE(std::string(flac.begin(), flac.end()).find("TITLE=Caf\xe9 Song"), std::string::npos);
  // Integers only.
  const RunResult floats =
      run_tool({"decode", "-q", "--format", "f32", "-o", dir.file("f.flac"), f.path});
  EXPECT_EQ(floats.status, 1);
  EXPECT_EQ(floats.err,
            "zova-alac: " + f.path +
                ": FLAC holds integers only; use --format s16 or s24 (or the source's)\n");
  EXPECT_FALSE(file_exists(dir.file("f.flac")));
}

TEST(ToolFormats, TagNamesBecomeVorbisNames) {
  const struct {
    const char* tag;
    const char* vorbis;
  } cases[] = {{"Track", "TRACKNUMBER"},
               {"TotalTracks", "TRACKTOTAL"},
               {"Disc", "DISCNUMBER"},
               {"TotalDiscs", "DISCTOTAL"},
               {"Writer", "COMPOSER"},
               {"AlbumArtist", "ALBUMARTIST"},
               {"Tool", "ENCODER"},
               {"SortAlbumArtist", "ALBUMARTISTSORT"},
               {"Grouping", "GROUPING"},
               {"com.apple.quicktime.title", "COM.APPLE.QUICKTIME.TITLE"},
               {"a=b\x01\xff", "A_B__"},
               {"MusicBrainz Track Id", "MUSICBRAINZ_TRACKID"},
               {"MusicBrainz Album Type", "RELEASETYPE"},
               {"Compilation", "COMPILATION"},
               {"replaygain_track_gain", "REPLAYGAIN_TRACK_GAIN"}};
  for (const auto& c : cases) EXPECT_EQ(tool::vorbis_name(c.tag), c.vorbis) << c.tag;
  // And through the tool on a file tagged by ffmpeg.
  if (!has_flac() || !program_exists("ffmpeg") || !program_exists("metaflac"))
    GTEST_SKIP() << "needs libsndfile, ffmpeg and metaflac";
  TempDir dir;
  const ToolFixture& f = tool_fixture("s24_mono.m4a");
  const RunResult tagged = run_program(
      "/usr/bin/env", {"ffmpeg", "-v", "error", "-i", f.path, "-c", "copy", "-metadata",
                       "track=3/12", "-metadata", "disc=1/2", "-metadata", "composer=Someone",
                       "-metadata", "album_artist=Band", "-f", "ipod", dir.file("tagged.m4a")});
  ASSERT_EQ(tagged.status, 0) << tagged.err;
  ASSERT_EQ(run_tool({"decode", "-q", "-o", dir.file("t.flac"), dir.file("tagged.m4a")}).status, 0);
  const RunResult tags =
      run_program("/usr/bin/env", {"metaflac", "--export-tags-to=-", dir.file("t.flac")});
  const RunResult info = run_tool({"info", "--json", dir.file("tagged.m4a")});
  for (const auto& c : cases) {
    // Every tag the add-on gives appears under its Vorbis name.
    const std::string quoted = std::string("[\"") + c.tag + "\", \"";
    const size_t at = info.out.find(quoted);
    if (at == std::string::npos) continue;
    const size_t value_end = info.out.find('"', at + quoted.size());
    const std::string value = info.out.substr(at + quoted.size(), value_end - at - quoted.size());
    EXPECT_NE(tags.out.find(std::string(c.vorbis) + "=" + value + "\n"), std::string::npos)
        << c.tag << "\n"
        << tags.out;
  }
  EXPECT_NE(tags.out.find("TRACKNUMBER=3\n"), std::string::npos) << tags.out;
  EXPECT_NE(tags.out.find("TRACKTOTAL=12\n"), std::string::npos) << tags.out;
  EXPECT_NE(tags.out.find("COMPOSER=Someone\n"), std::string::npos) << tags.out;
}

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
         uint32_t{b[at + 3]} << 24;
}
uint64_t le64(const std::vector<uint8_t>& b, size_t at) {
  return uint64_t{le32(b, at)} | uint64_t{le32(b, at + 4)} << 32;
}

// Past 32-bit sizes the header is RF64 with the sizes in ds64; up to them it
// stays plain RIFF, and the header's length never depends on the count.
TEST(ToolFormats, WavHeadersBecomeRf64ExactlyWhereRiffSizesEnd) {
  using tool::PcmEncoding;
  using tool::PcmLayout;
  using tool::WavKind;
  const struct {
    PcmLayout layout;
    uint32_t header;  // bytes before the data with RIFF
  } cases[] = {{{PcmEncoding::s16, 2, 44100}, 44},
               {{PcmEncoding::s24, 2, 96000}, 68},
               {{PcmEncoding::f32, 1, 48000}, 58}};
  for (const auto& c : cases) {
    const uint32_t block = tool::bytes_per_frame(c.layout);
    SCOPED_TRACE(block);
    // The largest count whose RIFF size (all after its field) fits 32 bits.
    uint64_t fits = (uint64_t{UINT32_MAX} - (c.header - 8)) / block;
    while ((fits * block) % 2 != 0 && (c.header - 8) + fits * block + 1 > UINT32_MAX) --fits;
    EXPECT_EQ(tool::wav_kind_for(c.layout, fits), WavKind::riff);
    EXPECT_EQ(tool::wav_kind_for(c.layout, fits + 1), WavKind::rf64);
    const std::vector<uint8_t> riff = tool::wav_header(c.layout, fits, WavKind::riff);
    ASSERT_EQ(riff.size(), c.header);
    EXPECT_EQ(std::string(riff.begin(), riff.begin() + 4), "RIFF");
    EXPECT_EQ(le32(riff, riff.size() - 4), fits * block);

    const uint64_t frames = uint64_t{3} << 30;  // 3 Gi frames: far past 4 GiB
    const std::vector<uint8_t> rf64 = tool::wav_header(c.layout, frames, WavKind::rf64);
    ASSERT_EQ(rf64.size(), c.header + 36u);
    EXPECT_EQ(tool::wav_header(c.layout, 1, WavKind::rf64).size(), rf64.size());
    EXPECT_EQ(std::string(rf64.begin(), rf64.begin() + 4), "RF64");
    EXPECT_EQ(le32(rf64, 4), UINT32_MAX);
    EXPECT_EQ(std::string(rf64.begin() + 12, rf64.begin() + 16), "ds64");
    EXPECT_EQ(le32(rf64, 16), 28u);
    const uint64_t data = frames * block;
    EXPECT_EQ(le64(rf64, 20), rf64.size() - 8 + data + data % 2);  // RIFF size
    EXPECT_EQ(le64(rf64, 28), data);                               // data size
    EXPECT_EQ(le64(rf64, 36), frames);                             // sample count
    EXPECT_EQ(std::string(rf64.end() - 8, rf64.end() - 4), "data");
    EXPECT_EQ(le32(rf64, rf64.size() - 4), UINT32_MAX);
  }
}

}  // namespace
