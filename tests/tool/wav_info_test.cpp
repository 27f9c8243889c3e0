// WAV outputs carry the common tags in a LIST/INFO chunk, as ffmpeg writes
// them, while their PCM stays what it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/wav.h"
#include "support/paths.h"
#include "tool/tool_runner.h"

namespace {

// Copies by iterator range, so NUL bytes inside a chunk survive and a failed comparison prints
// readable text instead of a list of numbers.
std::string text_of(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Builds one expected INFO field by hand: code, 32-bit little-endian size, value, closing NUL. The
// size counts the NUL but not the pad byte, so "Band" has size 5. Only the low size byte is filled
// in, so a value here must stay at 254 bytes or fewer.
std::string field(const char* code, const std::string& value) {
  const uint32_t size = static_cast<uint32_t>(value.size() + 1);
  std::string bytes = std::string(code) + std::string(1, static_cast<char>(size)) +
                      std::string(3, '\0') + value + std::string(1, '\0');
  // RIFF chunks start on even offsets. "Band" makes 4 + 4 + 5 = 13 bytes and gets a pad byte,
  // while "LP1" makes 12 and gets none.
  if (bytes.size() % 2 != 0) bytes += '\0';
  return bytes;
}

// The LIST size covers "INFO" and the fields but not its own eight-byte header: a lone 14-byte
// field gives 18. As in field(), the total must fit in one byte.
std::string list(const std::string& fields) {
  const uint32_t size = static_cast<uint32_t>(fields.size() + 4);
  return "LIST" + std::string(1, static_cast<char>(size)) + std::string(3, '\0') + "INFO" + fields;
}

TEST(ToolWavInfo, TheChunkHoldsTheCommonFieldsInCodeOrder) {
  using Tags = std::vector<std::pair<std::string, std::string>>;
  // An empty expected chunk means that no LIST is written at all, not a LIST without fields.
  const struct {
    const char* what;
    Tags tags;
    std::string chunk;
  } cases[] = {
      {"no tags", {}, ""},
      {"only names without a field", {{"Mood", "calm"}, {"Tempo", "120"}}, ""},
      {"fields sorted by code, odd values padded",
       {{"Title", "Song"}, {"Artist", "Band"}, {"Album", "LP1"}, {"Date", "2024"}},
       list(field("IART", "Band") + field("ICRD", "2024") + field("INAM", "Song") +
            field("IPRD", "LP1"))},
      {"several values joined",
       {{"Artist", "One"}, {"Artist", "Two"}},
       list(field("IART", "One; Two"))},
      {"the track with its total",
       {{"TotalTracks", "12"}, {"Track", "3"}},
       list(field("ITRK", "3/12"))},
      {"the rest of the common fields",
       {{"Genre", "Jazz"},
        {"Comment", "c"},
        {"Tool", "Lavf"},
        {"Copyright", "(c)"},
        {"EncodedBy", "me"}},
       list(field("ICMT", "c") + field("ICOP", "(c)") + field("IGNR", "Jazz") +
            field("ISFT", "Lavf") + field("ITCH", "me"))},
      {"empty values left out, a NUL ends a value",
       {{"Title", ""}, {"Album", std::string("A\0B", 3)}},
       list(field("IPRD", "A"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(text_of(tool::wav_info_chunk(c.tags)), c.chunk);
  }
}

// The header's sizes count the chunk, before the data, so that the file
// stays one a reader can walk.
TEST(ToolWavInfo, TheHeaderCountsTheChunk) {
  const tool::PcmLayout layout{tool::PcmEncoding::s16, 2, 44100, 0};
  // One field of 8 + 4 bytes behind the 12 bytes of LIST, size and INFO: 24 bytes, with no
  // padding.
  const std::vector<uint8_t> info = tool::wav_info_chunk({{"Title", "abc"}});
  const std::vector<uint8_t> plain = tool::wav_header(layout, 10, tool::WavKind::riff);
  const std::vector<uint8_t> tagged = tool::wav_header(layout, 10, tool::WavKind::riff, info);
  // Fatal on failure, because the offsets used below are worked out from these two sizes.
  ASSERT_EQ(tagged.size(), plain.size() + info.size());
  const auto u32 = [](const std::vector<uint8_t>& b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
           uint32_t{b[at + 3]} << 24;
  };
  // The RIFF size at offset 4 counts everything after the first eight bytes, so it must grow by
  // exactly the chunk's length.
  EXPECT_EQ(u32(tagged, 4), u32(plain, 4) + info.size());
  // The plain header ends with the eight bytes of the data chunk's id and size, so the inserted
  // chunk has to begin where those stood.
  EXPECT_EQ(text_of(tagged).substr(plain.size() - 8, info.size()), text_of(info));
  EXPECT_EQ(text_of(tagged).substr(tagged.size() - 8, 4), "data");
}

// Asks the same interpreter path that later runs the tagging script, so the answer holds for that
// run.
bool has_mutagen() {
  return run_program("/usr/bin/python3", {"-c", "import mutagen"}).status == 0;
}

// What ffprobe reads back from a decode of a file tagged by mutagen: every
// common field, with the PCM unchanged.
TEST(ToolWavInfo, FfprobeReadsTheTagsBackAndThePcmIsUnchanged) {
  if (!program_exists("ffprobe") || !has_mutagen()) GTEST_SKIP() << "needs ffprobe and mutagen";
  TempDir dir;
  // The script saves in place, so it works on a copy and leaves the shared fixture as it was.
  const ToolFixture& f = tool_fixture("s16_stereo.m4a");
  write_bytes(dir.file("t.m4a"), read_bytes(f.path));
  // The raw string passes \xa9 on to Python unchanged, and Python turns it into the first
  // character of the MP4 tag names.
  const char* script = R"PY(
import sys
from mutagen.mp4 import MP4
f = MP4(sys.argv[1])
f['\xa9nam'] = ['Night Song']
f['\xa9ART'] = ['One', 'Two']
f['\xa9alb'] = ['The Album']
f['\xa9day'] = ['2021']
f['\xa9gen'] = ['Jazz']
f['\xa9cmt'] = ['said so']
f['\xa9too'] = ['Our Encoder']
f['trkn'] = [(3, 12)]
f.save()
)PY";
  const RunResult made = run_program("/usr/bin/python3", {"-c", script, dir.file("t.m4a")});
  ASSERT_EQ(made.status, 0) << made.err;
  for (const char* output : {"t.wav", "t.rf64"}) {
    SCOPED_TRACE(output);
    const RunResult decoded = run_tool({"decode", "-q", "-o", dir.file(output), dir.file("t.m4a")});
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    const RunResult probe =
        run_program("/usr/bin/env", {"ffprobe", "-v", "error", "-show_entries", "format_tags",
                                     "-of", "default=noprint_wrappers=1", dir.file(output)});
    ASSERT_EQ(probe.status, 0) << probe.err;
    // The whole output is compared, so an extra tag or a different order fails as well as a
    // missing one.
    EXPECT_EQ(probe.out,
              "TAG:artist=One; Two\n"
              "TAG:comment=said so\n"
              "TAG:date=2021\n"
              "TAG:genre=Jazz\n"
              "TAG:title=Night Song\n"
              "TAG:album=The Album\n"
              "TAG:encoder=Our Encoder\n"
              "TAG:track=3/12\n");
  }
  const WavFile wav = parse_wav(read_bytes(dir.file("t.wav")));
  ASSERT_TRUE(wav.valid) << wav.problem;
  // Tagging left the audio alone, so the fixture's own checksum still applies to the decoded data.
  EXPECT_EQ(md5_hex(wav.data), f.pcm_md5);
}

}  // namespace
