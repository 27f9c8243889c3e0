// Files of 3 to 8 channels through the tool: WAV files in the hosts' channel
// order with the WAVE_FORMAT_EXTENSIBLE mask that names it (read back here,
// by ffprobe, which names the layout from it, and by soxi where they are
// installed), and `info` naming the layout; 20- and 32-bit sources written
// at their precision.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/audio_fixtures.h"
#include "support/manifest.h"
#include "support/paths.h"
#include "support/wide_alac.h"
#include "tool/tool_runner.h"

namespace {

struct Expected {
  uint32_t mask;
  const char* ffmpeg_layout;
  const char* name;
};

Expected expected(uint32_t channels) {
  switch (channels) {
    case 3:
      return {0x7, "3.0", "3.0"};
    case 4:
      return {0x107, "4.0", "4.0"};
    case 5:
      return {0x37, "5.0", "5.0"};
    case 6:
      return {0x3F, "5.1", "5.1"};
    case 7:
      return {0x13F, "6.1(back)", "6.1"};
    default:
      return {0xFF, "7.1(wide)", "7.1"};
  }
}

TEST(ToolChannels, MultichannelWavCarriesTheChannelMaskAndTheSourcePcm) {
  TempDir dir;
  const bool ffprobe = file_exists("/usr/bin/ffprobe");
  const bool soxi = file_exists("/usr/bin/soxi");
  for (const ManifestRow& row : load_manifest("multichannel")) {
    const std::string path = fixture_path("multichannel/" + row.text("file"));
    SCOPED_TRACE(row.text("file"));
    const auto channels = static_cast<uint32_t>(row.number("channels"));
    const auto bits = static_cast<uint32_t>(row.number("bits"));
    const Expected want = expected(channels);
    for (const char* format : {"source", "f32"}) {
      const std::string out = dir.file(std::string(format) + ".wav");
      const RunResult run =
          run_tool({"decode", "-q", "--force", "--format", format, "-o", out, path});
      ASSERT_EQ(run.status, 0) << run.err;
      const WavFile wav = parse_wav(read_bytes(out));
      ASSERT_TRUE(wav.valid) << wav.problem;
      EXPECT_EQ(wav.format_tag, 0xFFFE);
      EXPECT_EQ(wav.channels, channels);
      EXPECT_EQ(wav.channel_mask, want.mask);
      const bool is_float = std::string(format) == "f32";
      EXPECT_EQ(wav.sub_format, is_float ? 3 : 1);
      EXPECT_EQ(wav.valid_bits, is_float ? 32 : bits);
      if (is_float) {
        EXPECT_EQ(source_md5_of_float(wav.data, bits), row.text("md5"));
      } else {
        EXPECT_EQ(md5_hex(wav.data), row.text("md5"));
      }
      if (ffprobe) {
        const RunResult probe = run_program(
            "/usr/bin/ffprobe",
            {"-v", "error", "-show_entries", "stream=channel_layout", "-of", "csv=p=0", out});
        EXPECT_EQ(probe.out, std::string(want.ffmpeg_layout) + "\n");
      }
      if (soxi) {
        EXPECT_EQ(run_program("/usr/bin/soxi", {"-c", out}).out, std::to_string(channels) + "\n");
      }
    }
    const RunResult info = run_tool({"info", path});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find(std::string("  layout       ") + want.name + "\n"), std::string::npos)
        << info.out;
  }
}

// Every source kind (the download too) gives the same channel order in every
// format: the source PCM (which is ffmpeg's decode), its float form, and the
// 16-bit output that ffmpeg's own 16-bit decode gives.
TEST(ToolChannels, MultichannelThroughEverySourceInEveryFormat) {
  const bool ffmpeg = file_exists("/usr/bin/ffmpeg");
  for (const ManifestRow& row : load_manifest("multichannel")) {
    const std::string path = fixture_path("multichannel/" + row.text("file"));
    SCOPED_TRACE(row.text("file"));
    const auto bits = static_cast<uint32_t>(row.number("bits"));
    std::string s16_md5;
    if (ffmpeg) {
      const RunResult reference =
          run_program("/usr/bin/ffmpeg", {"-v", "error", "-i", path, "-f", "s16le", "-"});
      ASSERT_EQ(reference.status, 0) << reference.err;
      s16_md5 = md5_hex(as_bytes(reference.out));
    }
    for (const char* source : {"file", "memory", "user", "url"}) {
      SCOPED_TRACE(source);
      const auto decode = [&](const char* format) {
        const RunResult run = run_tool(
            {"decode", "-q", "--raw", "--source", source, "--format", format, "-o", "-", path});
        EXPECT_EQ(run.status, 0) << run.err;
        return as_bytes(run.out);
      };
      EXPECT_EQ(md5_hex(decode("source")), row.text("md5"));
      EXPECT_EQ(source_md5_of_float(decode("f32"), bits), row.text("md5"));
      if (ffmpeg) {
        EXPECT_EQ(md5_hex(decode("s16")), s16_md5);
      }
    }
  }
}

// --format source: 20-bit sources as 24-bit WAV saying 20 valid bits (the
// values shifted up by 4), 32-bit sources as float WAV (value / 2^31, rounded
// to nearest).
TEST(ToolChannels, TwentyAndThirtyTwoBitSourcesKeepTheirPrecision) {
  TempDir dir;
  for (uint32_t bits : {20u, 32u}) {
    SCOPED_TRACE(std::to_string(bits) + " bits");
    std::vector<int32_t> pcm;
    write_bytes(dir.file("in.m4a"), wide_alac_file(bits, wide_edge_samples(bits), &pcm));
    const RunResult run =
        run_tool({"decode", "-q", "--force", "-o", dir.file("out.wav"), dir.file("in.m4a")});
    ASSERT_EQ(run.status, 0) << run.err;
    const WavFile wav = parse_wav(read_bytes(dir.file("out.wav")));
    ASSERT_TRUE(wav.valid) << wav.problem;
    Bytes want;
    if (bits == 20) {
      EXPECT_EQ(wav.format_tag, 0xFFFE);
      EXPECT_EQ(wav.bits, 24);
      EXPECT_EQ(wav.valid_bits, 20);
      EXPECT_EQ(wav.sub_format, 1);
      for (int32_t v : pcm) {
        const auto u = static_cast<uint32_t>(v) << 4;
        for (int b = 0; b < 3; ++b) want.push_back(static_cast<uint8_t>(u >> (8 * b)));
      }
    } else {
      EXPECT_EQ(wav.format_tag, 3);
      EXPECT_EQ(wav.bits, 32);
      for (int32_t v : pcm) {
        const float f = static_cast<float>(v) * 0x1p-31f;
        uint32_t u = 0;
        std::memcpy(&u, &f, 4);
        for (int b = 0; b < 4; ++b) want.push_back(static_cast<uint8_t>(u >> (8 * b)));
      }
    }
    EXPECT_EQ(wav.data, want);
  }
}

}  // namespace
