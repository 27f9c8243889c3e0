// Damaged inputs in the tool: test and decode fail them naming the damage,
// with or without threads; --keep-going keeps an output that differs from
// the undamaged decode only by silence.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/paths.h"
#include "tool/tool_runner.h"

namespace {

// A movie-first fixture of three frames: 4096, 4096 and 808 PCM frames, at
// file offsets 747, 7505 and 14077.
constexpr const char* kFixture = "audio/s16_stereo_44k_faststart.m4a";

struct DamageCase {
  const char* name;
  std::vector<size_t> inverted;  // file offsets of bytes inverted
  const char* report;            // what the failure line ends with; empty: sound
};

const DamageCase kCases[] = {
    {"sound", {}, ""},
    {"second_frame", {7505 + 2000}, "1 damaged frame, first at 0:00.092"},
    {"first_and_last", {747 + 1000, 14077 + 500}, "2 damaged frames, first at 0:00.000"},
    {"second_frame_zeroed_start", {7505, 7506, 7507, 7508}, "1 damaged frame, first at 0:00.092"},
};

class ToolDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(ToolDamage, TestAndDecodeReportItAndKeepGoingWritesSilence) {
  const DamageCase& c = GetParam();
  TempDir dir;
  Bytes bytes = read_bytes(fixture_path(kFixture));
  for (const size_t at : c.inverted) bytes.at(at) ^= 0xFF;
  const std::string input = dir.file("input.m4a");
  write_bytes(input, bytes);
  const bool sound = std::string(c.report).empty();
  const std::string failure = "zova-alac: " + input + ": " + c.report + "\n";

  for (const char* threads : {"1", "4"}) {
    const RunResult test = run_tool({"test", "-t", threads, input});
    EXPECT_EQ(test.status, sound ? 0 : 1) << threads;
    if (!sound) {
      EXPECT_NE(test.err.find(failure), std::string::npos) << test.err;
    }
  }

  const RunResult clean =
      run_tool({"decode", "-q", "--raw", "-o", dir.file("clean.raw"), fixture_path(kFixture)});
  ASSERT_EQ(clean.status, 0) << clean.err;
  const Bytes want = read_bytes(dir.file("clean.raw"));

  const RunResult strict = run_tool({"decode", "-q", "--raw", "-o", dir.file("strict.raw"), input});
  EXPECT_EQ(strict.status, sound ? 0 : 1);
  EXPECT_EQ(file_exists(dir.file("strict.raw")), sound);

  const RunResult kept =
      run_tool({"decode", "-q", "-F", "--raw", "-o", dir.file("kept.raw"), input});
  EXPECT_EQ(kept.status, sound ? 0 : 1);
  if (!sound) {
    EXPECT_NE(kept.err.find(std::string(c.report) + ", written as silence"), std::string::npos)
        << kept.err;
  }
  const Bytes got = read_bytes(dir.file("kept.raw"));
  ASSERT_EQ(got.size(), want.size());
  size_t silenced = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] == want[i]) continue;
    ASSERT_EQ(got[i], 0) << "byte " << i;
    ++silenced;
  }
  EXPECT_EQ(silenced != 0, !sound);
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolDamage, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DamageCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
