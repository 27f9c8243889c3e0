// Every file layout through the tool: each decodes to its source PCM, cuts
// with --start and --duration exactly, and a file the add-on will not play is
// refused with its own reason and exit status 1.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/paths.h"
#include "tool/tool_runner.h"

namespace {

struct Layout {
  std::string file;
  uint32_t bits = 0, channels = 0, rate = 0;
  uint64_t frames = 0;
  std::string md5;
};

std::vector<Layout> layouts(const std::string& folder = "layouts") {
  std::vector<Layout> entries;
  std::ifstream in(fixture_path(folder + "/manifest.tsv"));
  std::string line;
  std::getline(in, line);  // column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Layout e;
    if (fields >> e.file >> e.bits >> e.channels >> e.rate >> e.frames >> e.md5) {
      entries.push_back(e);
    }
  }
  return entries;
}

TEST(ToolLayouts, EachDecodesToItsSourceAndCutsExactly) {
  const std::vector<Layout> entries = layouts();
  ASSERT_FALSE(entries.empty());
  for (const Layout& e : entries) {
    SCOPED_TRACE(e.file);
    const std::string path = fixture_path("layouts/" + e.file);
    const uint32_t frame_bytes = e.channels * e.bits / 8;
    const RunResult whole = run_tool({"decode", "-q", "--raw", "-o", "-", path});
    ASSERT_EQ(whole.status, 0) << whole.err;
    ASSERT_EQ(whole.out.size(), e.frames * frame_bytes);
    EXPECT_EQ(md5_hex(as_bytes(whole.out)), e.md5);
    // A cut across a frame boundary: PCM frames from a quarter of the file
    // for half of it, by the rate.
    const uint64_t first = e.frames / 4;
    const uint64_t count = e.frames / 2;
    const std::string start = std::to_string(static_cast<double>(first) / e.rate);
    const std::string duration = std::to_string(static_cast<double>(count) / e.rate);
    for (const char* source : {"file", "memory", "user"}) {
      const RunResult cut = run_tool({"decode", "-q", "--raw", "--source", source, "--start", start,
                                      "--duration", duration, "-o", "-", path});
      ASSERT_EQ(cut.status, 0) << source << ": " << cut.err;
      EXPECT_TRUE(cut.out == whole.out.substr(first * frame_bytes, count * frame_bytes)) << source;
    }
  }
}

// Files of `folder` whose PCM is a presentation of their media: what their
// edit lists or packet tables present, from every source, in every format,
// cut, and on several streams at once, with the presentation's length in info.
void expect_presentations(const std::string& folder) {
  const std::vector<Layout> entries = layouts(folder);
  ASSERT_FALSE(entries.empty());
  for (const Layout& e : entries) {
    SCOPED_TRACE(e.file);
    const std::string path = fixture_path(folder + "/" + e.file);
    const uint32_t frame_bytes = e.channels * e.bits / 8;
    const RunResult whole = run_tool({"decode", "-q", "--raw", "-o", "-", path});
    ASSERT_EQ(whole.status, 0) << whole.err;
    ASSERT_EQ(whole.out.size(), e.frames * frame_bytes);
    EXPECT_EQ(md5_hex(as_bytes(whole.out)), e.md5);
    const RunResult info = run_tool({"info", "--json", path});
    EXPECT_NE(info.out.find("\"pcm_frames\": " + std::to_string(e.frames) + ","), std::string::npos)
        << info.out;
    for (const char* format : {"s16", "f32"}) {
      const RunResult one =
          run_tool({"decode", "-q", "--raw", "--format", format, "-o", "-", path});
      const RunResult many =
          run_tool({"decode", "-q", "--raw", "--format", format, "-t", "3", "-o", "-", path});
      ASSERT_EQ(one.status, 0) << one.err;
      EXPECT_EQ(one.out.size(), e.frames * e.channels * (format[0] == 'f' ? 4 : 2)) << format;
      if (e.bits == 16 && format[0] == 's') {
        EXPECT_TRUE(one.out == whole.out);
      }
      EXPECT_TRUE(many.out == one.out) << format << ": " << many.err;
    }
    // Whole hundredths of a second, which the seconds' text states exactly.
    const uint64_t hundredth = e.rate / 100;
    const auto seconds = [hundredth](uint64_t frames) {
      const uint64_t n = frames / hundredth;
      return std::to_string(n / 100) + "." + std::to_string(n % 100 / 10) + std::to_string(n % 10);
    };
    const uint64_t first = (e.frames / 3 / hundredth + 1) * hundredth;
    const uint64_t count = e.frames / 2 / hundredth * hundredth;
    if (count == 0) continue;  // a file of less than two hundredths has no cut to take
    const std::string start = seconds(first);
    const std::string duration = seconds(count);
    for (const char* source : {"file", "memory", "user"}) {
      for (const char* threads : {"1", "4"}) {
        const RunResult cut = run_tool({"decode", "-q", "--raw", "--source", source, "-t", threads,
                                        "--start", start, "--duration", duration, "-o", "-", path});
        ASSERT_EQ(cut.status, 0) << source << ": " << cut.err;
        EXPECT_TRUE(cut.out == whole.out.substr(first * frame_bytes, count * frame_bytes))
            << source << " -t " << threads;
      }
    }
  }
}

TEST(ToolEdits, EachPlaysItsPresentationEverywhere) {
  expect_presentations("edits");
}

// CAF files as ffmpeg writes them and with their tables edited, against
// ffmpeg's decode; a download plays those whose table comes first.
TEST(ToolCaf, EachPlaysItsPresentationEverywhere) {
  expect_presentations("caf");
  for (const Layout& e : layouts("caf")) {
    SCOPED_TRACE(e.file);
    const std::string path = fixture_path("caf/" + e.file);
    const Bytes file = read_bytes(path);
    const std::string text(file.begin(), file.end());
    const bool table_first = text.find("pakt") < text.find("data");
    const RunResult url = run_tool({"decode", "-q", "--raw", "--source", "url", "-o", "-", path});
    if (table_first) {
      EXPECT_EQ(url.status, 0) << url.err;
      EXPECT_EQ(url.out.size(), e.frames * e.channels * e.bits / 8);
      EXPECT_EQ(md5_hex(as_bytes(url.out)), e.md5);
    } else {
      EXPECT_EQ(url.status, 1);
      EXPECT_NE(url.err.find("its packet table follows the audio"), std::string::npos) << url.err;
    }
  }
}

TEST(ToolCaf, InfoNamesTheFormatAndTagsAndCoverSaysThereIsNone) {
  const std::string path = fixture_path("caf/caf_s16_stereo.caf");
  const RunResult info = run_tool({"info", path});
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("format       Apple Lossless Audio Codec in CAF\n"), std::string::npos)
      << info.out;
  EXPECT_NE(info.out.find("    Title: A title\n    Artist: An artist\n"), std::string::npos)
      << info.out;
  EXPECT_NE(info.out.find("(9600 PCM frames)"), std::string::npos) << info.out;
  const RunResult test = run_tool({"test", path});
  EXPECT_EQ(test.status, 0) << test.err;
  TempDir dir;
  const RunResult cover = run_tool({"cover", "-o", dir.file("x.jpg"), path});
  EXPECT_EQ(cover.status, 1);
  EXPECT_EQ(cover.err, "zova-alac: " + path + ": CAF files have no standard cover art\n");
  EXPECT_TRUE(dir.entries().empty());
}

Bytes with_byte(const std::string& fixture, const char* after, size_t skip, uint8_t value,
                int nth = 2) {
  Bytes bytes = read_bytes(fixture_path(fixture));
  const std::string text(bytes.begin(), bytes.end());
  size_t at = std::string::npos;
  for (int i = 0; i < nth; ++i) at = text.find(after, at == std::string::npos ? 0 : at + 4);
  if (at != std::string::npos) bytes[at + skip] = value;
  return bytes;
}

TEST(ToolLayouts, RefusalsSayWhyAndExitWithOne) {
  TempDir dir;
  struct Case {
    const char* what;
    std::string path;
    std::vector<std::string> extra;
    std::string says;
  };
  // The configuration atom is the second "alac"; its sample size sits 8 bytes
  // after the code (version and flags, then the frame length and a version).
  write_bytes(dir.file("bits28.m4a"), with_byte("layouts/layout_brand_isom.m4a", "alac", 13, 28));
  {
    // A fragmented file cut before its first fragment: no samples at all.
    const Bytes whole = read_bytes(fixture_path("layouts/layout_frag_empty_moov.m4a"));
    const std::string text(whole.begin(), whole.end());
    write_bytes(dir.file("nosamples.m4a"),
                Bytes(whole.begin(), whole.begin() + static_cast<long>(text.find("moof") - 4)));
  }
  const std::vector<Case> cases = {
      {"28-bit samples", dir.file("bits28.m4a"), {}, "unsupported bit depth 28"},
      {"no samples", dir.file("nosamples.m4a"), {}, "it holds no audio samples"},
      {"a fragmented download",
       fixture_path("layouts/layout_frag_dash.m4a"),
       {"--source", "url"},
       "it is fragmented"},
      {"a download with the index last",
       fixture_path("layouts/layout_alac_aac.m4a"),
       {"--source", "url"},
       "-movflags +faststart"},
      {"no ALAC track", fixture_path("tool/aac.m4a"), {}, "it holds no ALAC track"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"decode", "-q", "--raw", "-o", dir.file("out.raw")};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back(c.path);
    const RunResult run = run_tool(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_FALSE(file_exists(dir.file("out.raw")));
  }
}

}  // namespace
