// zova-alac info: the text and JSON descriptions of the fixtures.
#include <gtest/gtest.h>

#include <string>

#include "support/paths.h"
#include "tool/reference.h"
#include "tool/tool_runner.h"

namespace {

std::string expected_json(const ToolFixture& f, const std::string& tags) {
  return "{\"file\": \"" + f.path + "\", \"format\": \"Apple Lossless Audio Codec\", " +
         "\"channels\": " + std::to_string(f.channels) +
         ", \"sample_rate\": " + std::to_string(f.rate) + ", \"bits\": " + std::to_string(f.bits) +
         ", \"pcm_frames\": " + std::to_string(f.frames) +
         ", \"length_bytes\": " + std::to_string(f.frames * f.channels * 2) +
         ", \"tags\": " + tags + "}\n";
}

// The title holds the Latin-1 byte 0xE9, which is not UTF-8 and comes out as
// \u00e9; the others need the quote, backslash and line-end escapes.
const char* kTaggedJson = R"([["Title", "Caf\u00e9 Song"], ["Artist", "The \"Quoted\" Band"], )"
                          R"(["Comment", "a=b\\c\nsecond line"]])";

TEST(ToolInfo, JsonDescribesEachInputOnOneLine) {
  const ToolFixture& tagged = tool_fixture("s16_stereo.m4a");
  const ToolFixture& plain = tool_fixture("s24_mono.m4a");
  for (const char* source : {"file", "memory", "user", "url"}) {
    SCOPED_TRACE(source);
    const RunResult run = run_tool({"info", "--json", "--source", source, tagged.path, plain.path});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, expected_json(tagged, kTaggedJson) + expected_json(plain, "[]"));
  }
}

TEST(ToolInfo, TextNamesEveryFieldAndTag) {
  const ToolFixture& f = tool_fixture("s16_stereo.m4a");
  const RunResult run = run_tool({"info", f.path});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, f.path +
                         ":\n"
                         "  format       Apple Lossless Audio Codec\n"
                         "  channels     2\n"
                         "  sample rate  44100 Hz\n"
                         "  bits         16\n"
                         "  duration     0:00.500 (22050 PCM frames)\n"
                         "  length       88200 bytes\n"
                         "  tags\n"
                         "    Title: Caf\xe9 Song\n"
                         "    Artist: The \"Quoted\" Band\n"
                         "    Comment: a=b\\c\\nsecond line\n");
}

TEST(ToolInfo, AFailedInputIsReportedAndTheOthersStillDescribed) {
  const ToolFixture& f = tool_fixture("s24_mono.m4a");
  const std::string missing = fixture_path("tool/no-such-file.m4a");
  const RunResult run = run_tool({"info", "--json", missing, f.path});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, expected_json(f, "[]"));
  EXPECT_EQ(run.err, "zova-alac: " + missing +
                         ": cannot open the file: No such file or directory (error 2)\n");
}

}  // namespace
