// The shared audio fixtures and the shipped sample, through the tool: each
// decodes to its source PCM and is described as its manifest says.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/paths.h"
#include "tool/tool_runner.h"

namespace {

struct ManifestEntry {
  std::string file;
  uint32_t bits = 0, channels = 0, rate = 0;
  uint64_t frames = 0;
  std::string md5;
};

std::vector<ManifestEntry> read_manifest() {
  std::vector<ManifestEntry> entries;
  std::ifstream in(fixture_path("audio/manifest.tsv"));
  std::string line;
  std::getline(in, line);  // column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    ManifestEntry e;
    if (fields >> e.file >> e.bits >> e.channels >> e.rate >> e.frames >> e.md5)
      entries.push_back(e);
  }
  return entries;
}

TEST(ToolAudioFixtures, EachDecodesToItsSourcePcmAndIsDescribedByItsManifest) {
  const std::vector<ManifestEntry> entries = read_manifest();
  if (entries.empty()) GTEST_SKIP() << "no audio fixtures";
  for (const ManifestEntry& e : entries) {
    SCOPED_TRACE(e.file);
    const std::string path = fixture_path("audio/" + e.file);
    const RunResult decoded = run_tool({"decode", "-q", "--raw", "-o", "-", path});
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    EXPECT_EQ(decoded.out.size(), e.frames * e.channels * e.bits / 8);
    EXPECT_EQ(md5_hex(as_bytes(decoded.out)), e.md5);

    const RunResult info = run_tool({"info", "--json", path});
    ASSERT_EQ(info.status, 0) << info.err;
    const std::string fields = "\"channels\": " + std::to_string(e.channels) +
                               ", \"sample_rate\": " + std::to_string(e.rate) +
                               ", \"bits\": " + std::to_string(e.bits) +
                               ", \"pcm_frames\": " + std::to_string(e.frames) +
                               ", \"length_bytes\": " + std::to_string(e.frames * e.channels * 2);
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
  const uint64_t frames = std::stoull(info.out.substr(at + 14));
  TempDir dir;
  const RunResult decoded = run_tool({"decode", "-q", "-o", dir.file("sample.wav"), sample});
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  const WavFile wav = parse_wav(read_bytes(dir.file("sample.wav")));
  ASSERT_TRUE(wav.valid) << wav.problem;
  EXPECT_GT(frames, 0u);
  EXPECT_EQ(wav.data.size(), frames * wav.block_align);
}

}  // namespace
