// The shared audio fixtures and the shipped sample, through the tool: each
// decodes to its source PCM and is described as its manifest says.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/wav.h"
#include "support/audio_fixtures.h"
#include "support/paths.h"
#include "tool/tool_runner.h"

namespace {

TEST(ToolAudioFixtures, EachDecodesToItsSourcePcmAndIsDescribedByItsManifest) {
  const std::vector<AudioFixture>& entries = audio_fixtures();
  // Without this an empty fixture list would let the loop pass having checked nothing.
  ASSERT_FALSE(entries.empty());
  for (const AudioFixture& e : entries) {
    SCOPED_TRACE(e.file);
    const std::string path = fixture_path("audio/" + e.file);
    const RunResult decoded = run_tool({"decode", "-q", "--raw", "-o", "-", path});
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    // Raw output has no header, so its size is the PCM alone: 1000 stereo frames of 16 bits make
    // 1000 * 2 * 16 / 8 = 4000 bytes.
    EXPECT_EQ(decoded.out.size(), e.pcm_frames * e.channels * e.bits / 8);
    EXPECT_EQ(md5_hex(as_bytes(decoded.out)), e.md5);

    const RunResult info = run_tool({"info", "--json", path});
    ASSERT_EQ(info.status, 0) << info.err;
    // Searched for as one run of text, so the order and spacing of these JSON fields matter as
    // well as their values. length_bytes counts 2 bytes per sample whatever the bit depth: 1000
    // stereo frames give 4000 even for a 24-bit source.
    const std::string fields =
        "\"channels\": " + std::to_string(e.channels) + ", \"layout\": \"" +
        tool::channel_layout_name(e.channels) + "\"" +
        ", \"sample_rate\": " + std::to_string(e.rate) + ", \"bits\": " + std::to_string(e.bits) +
        ", \"pcm_frames\": " + std::to_string(e.pcm_frames) +
        ", \"length_bytes\": " + std::to_string(e.pcm_frames * e.channels * 2);
    EXPECT_NE(info.out.find(fields), std::string::npos) << info.out;
  }
}

TEST(ToolAudioFixtures, TheShippedSampleDecodesInFull) {
  const std::string sample = std::string(ZOVA_SOURCE_DIR) + "/samples/sample.m4a";
  if (!file_exists(sample)) GTEST_SKIP() << "no samples/sample.m4a";
  const RunResult info = run_tool({"info", "--json", sample});
  ASSERT_EQ(info.status, 0) << info.err;
  const size_t at = info.out.find("\"pcm_frames\": ");
  ASSERT_NE(at, std::string::npos);
  // 14 is the length of the searched key with its quotes, colon and space; stoull then stops at
  // the first character that is not a digit.
  const uint64_t frames = std::stoull(info.out.substr(at + 14));
  TempDir dir;
  const RunResult decoded = run_tool({"decode", "-q", "-o", dir.file("sample.wav"), sample});
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  const WavFile wav = parse_wav(read_bytes(dir.file("sample.wav")));
  ASSERT_TRUE(wav.valid) << wav.problem;
  // Rules out a match of zero frames with an empty data chunk in the next check.
  EXPECT_GT(frames, 0u);
  EXPECT_EQ(wav.data.size(), frames * wav.block_align);
}

}  // namespace
