// Standard input as an input, the test command, --md5 and the URL that is
// fetched once: each run as the tool, on the fixtures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/paths.h"
#include "tool/reference.h"
#include "tool/tool_runner.h"

namespace {

// Only the stdin path is set here; the other run options keep their defaults. Callers that need
// more, such as an environment variable, add it to the returned copy.
RunOptions from_stdin(const std::string& path) {
  RunOptions options;
  options.stdin_path = path;
  return options;
}

// Each fixture is decoded twice per format, once by name and once from standard input, and the two
// outputs must match byte for byte. The same input is then given to info, which has no file name
// to report and so prints "-".
TEST(ToolStdin, DecodeAndInfoReadStandardInputLikeTheFile) {
  for (const ToolFixture& f : tool_fixtures()) {
    SCOPED_TRACE(f.name);
    for (const char* format : {"source", "s16", "f32"}) {
      SCOPED_TRACE(format);
      // The run on the named file is the yardstick for the piped one below.
      const RunResult file = run_tool({"decode", "-q", "--format", format, "-o", "-", f.path});
      // Without -o the PCM goes to standard output, as flac -d - does.
      const RunResult piped =
          run_tool({"decode", "-q", "--format", format, "-"}, from_stdin(f.path));
      ASSERT_EQ(piped.status, 0) << piped.err;
      EXPECT_TRUE(piped.out == file.out);
    }
    const RunResult info = run_tool({"info", "--json", "-"}, from_stdin(f.path));
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("\"file\": \"-\""), std::string::npos) << info.out;
    // The frame count must come out right from standard input too, where the tool knows only the
    // bytes it has read.
    EXPECT_NE(info.out.find("\"pcm_frames\": " + std::to_string(f.frames)), std::string::npos)
        << info.out;
  }
  // Through a real pipe, into a named file.
  TempDir dir;
  const ToolFixture& f = tool_fixture("s24_mono.m4a");
  // The shell reports the exit status of the last command in a pipeline, so the status checked
  // below is the tool's and not that of cat. The single quotes keep paths with spaces in one
  // piece; a path that itself holds a single quote would break the command.
  const RunResult piped =
      run_program("/bin/sh", {"-c", "cat '" + f.path + "' | '" + tool_path() + "' decode -q -o '" +
                                        dir.file("out.wav") + "' -"});
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_TRUE(parse_wav(read_bytes(dir.file("out.wav"))).data == expected_pcm(f, Format::source));
  // Into a folder, under a name of its own.
  RunOptions in = from_stdin(f.path);
  // The final '/' makes the output a folder. With no input name to derive the output name from,
  // the file inside must be called stdin.wav.
  ASSERT_EQ(run_tool({"decode", "-q", "-o", dir.file("wavs/"), "-"}, in).status, 0);
  EXPECT_TRUE(parse_wav(read_bytes(dir.file("wavs/stdin.wav"))).data ==
              expected_pcm(f, Format::source));
}

// The limit holds for what is read whole: a file whose index follows its
// audio (stdin_memory_test.cpp plays one whose index comes first past it).
TEST(ToolStdin, InputPastTheLimitIsRefusedWithItsReason) {
  const ToolFixture& f = tool_fixture("s16_mono_last.m4a");
  RunOptions limited = from_stdin(f.path);
  limited.env["ZOVA_ALAC_STDIN_LIMIT"] = "1048576";
  const uint64_t size = read_bytes(f.path).size();
  ASSERT_LT(size, 1048576u);
  EXPECT_EQ(run_tool({"info", "-"}, limited).status, 0);
  limited.env["ZOVA_ALAC_STDIN_LIMIT"] = std::to_string(size - 1);
  const RunResult refused = run_tool({"decode", "-q", "-"}, limited);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "zova-alac: -: standard input holds more than " +
                             std::to_string(size - 1) +
                             " bytes, more than the tool keeps in memory; give the file's name "
                             "instead\n");
}

TEST(ToolTest, SoundFilesAreOkAndDamagedOnesSayWhy) {
  TempDir dir;
  const ToolFixture& f = tool_fixture("s16_stereo.m4a");
  // The last compressed frames cut off: the file still opens, the audio ends early.
  const Bytes whole = read_bytes(f.path);
  // Taking bytes off the end needs a file of at least 3000 bytes, because the end iterator is
  // moved back without a check.
  write_bytes(dir.file("cut.m4a"), Bytes(whole.begin(), whole.end() - 3000));
  write_bytes(dir.file("junk.m4a"), as_bytes("not an m4a file at all"));
  // The two damaged files stand between sound ones, which shows that a failure does not stop the
  // inputs after it. The stereo fixture is tested twice, once here and once from the loop.
  std::vector<std::string> args{"test", f.path, dir.file("cut.m4a"), dir.file("junk.m4a")};
  for (const ToolFixture& g : tool_fixtures()) args.push_back(g.path);
  const RunResult run = run_tool(args);
  EXPECT_EQ(run.status, 1);
  // The ok lines must come in the order of the arguments. The damaged files leave no line on
  // standard output, as their reports go to standard error.
  std::string expected_out = f.path + ": ok\n";
  for (const ToolFixture& g : tool_fixtures()) expected_out += g.path + ": ok\n";
  EXPECT_EQ(run.out, expected_out);
  EXPECT_NE(run.err.find("zova-alac: " + dir.file("cut.m4a") + ": the audio ends after "),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("zova-alac: " + dir.file("junk.m4a") +
                         ": not an M4A file with ALAC audio (error 41)\n"),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(dir.entries() == std::vector<std::string>({"cut.m4a", "junk.m4a"}))
      << "test wrote a file";

  // With -q the ok lines disappear as well, so the exit status alone carries the result. Naming
  // one file twice is fine here, as test writes no output whose name could clash.
  const RunResult quiet = run_tool({"test", "-q", "-j", "0", f.path, f.path});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");
}

// ffmpeg's md5 muxer hashes the PCM it would write: the same bytes as ours.
TEST(ToolMd5, EqualsFfmpegsMd5OfTheSameSampleFormat) {
  // ffmpeg is optional: without it the comparisons among the tool's own commands still run, and
  // only the last step of each case is left out.
  const bool ffmpeg = program_exists("ffmpeg");
  // Each row pairs one of the tool's formats with the ffmpeg codec that writes the same sample
  // layout. "source" therefore maps to pcm_s16le for the 16-bit fixture and to pcm_s24le for the
  // 24-bit one.
  const struct {
    const char* fixture;
    const char* format;  // ours
    const char* codec;   // ffmpeg's
  } cases[] = {
      {"s16_stereo.m4a", "source", "pcm_s16le"}, {"s16_stereo.m4a", "f32", "pcm_f32le"},
      {"s24_mono.m4a", "source", "pcm_s24le"},   {"s24_mono.m4a", "s16", "pcm_s16le"},
      {"s24_mono.m4a", "f32", "pcm_f32le"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " " + c.format);
    const ToolFixture& f = tool_fixture(c.fixture);
    const RunResult raw =
        run_tool({"decode", "-q", "--raw", "--format", c.format, "-o", "-", f.path});
    ASSERT_EQ(raw.status, 0);
    // The hash is computed by the test from the raw output, so it does not depend on the tool's
    // own --md5.
    const std::string ours = md5_hex(as_bytes(raw.out));
    // decode to a file prints it on standard output; to standard output, on standard error.
    TempDir dir;
    // This run writes a WAV file, yet its hash must equal that of the raw output: the sum covers
    // the PCM alone and leaves out the header.
    const RunResult to_file =
        run_tool({"decode", "-q", "--md5", "--format", c.format, "-o", dir.file("x.wav"), f.path});
    EXPECT_EQ(to_file.out, ours + "  " + f.path + "\n");
    const RunResult to_stdout =
        run_tool({"decode", "-q", "--md5", "--format", c.format, "-o", "-", f.path});
    EXPECT_EQ(to_stdout.err, ours + "  " + f.path + "\n");
    // The test and info runs are given no --format and hash the source PCM, so they can only be
    // compared in the "source" cases.
    if (std::string(c.format) == "source") {
      const RunResult tested = run_tool({"test", "--md5", f.path});
      EXPECT_EQ(tested.out, ours + "  " + f.path + "\n" + f.path + ": ok\n");
      const RunResult info = run_tool({"info", "--json", "--md5", f.path});
      EXPECT_NE(info.out.find("\"pcm_md5\": \"" + ours + "\""), std::string::npos) << info.out;
      const RunResult text = run_tool({"info", "--md5", f.path});
      EXPECT_NE(text.out.find("  md5          " + ours + "\n"), std::string::npos) << text.out;
    }
    if (!ffmpeg) continue;
    const RunResult reference = run_program(
        "/usr/bin/env", {"ffmpeg", "-v", "error", "-i", f.path, "-c:a", c.codec, "-f", "md5", "-"});
    ASSERT_EQ(reference.status, 0) << reference.err;
    EXPECT_EQ(reference.out, "MD5=" + ours + "\n");
  }
}

TEST(ToolUrl, A24BitUrlIsDownloadedOnce) {
  if (run_tool({"--version"}).out.find("http://") == std::string::npos)
    GTEST_SKIP() << "the host stand-in was built without http://";
  HttpServer server(fixture_path("tool"));
  if (!server.running()) GTEST_SKIP() << "no loopback HTTP server could be started";
  const ToolFixture& f = tool_fixture("s24_mono.m4a");
  for (const char* format : {"source", "s16", "s24"}) {
    SCOPED_TRACE(format);
    // The server's count goes on across the formats, so each round looks at the difference. If
    // every run makes one request, the third round starts at 2 and ends at 3.
    const int before = server.requests(f.name);
    const RunResult run =
        run_tool({"decode", "-q", "--raw", "--format", format, "-o", "-", server.url(f.name)});
    ASSERT_EQ(run.status, 0) << run.err;
    // The fixture holds 24-bit samples, so s24 and source both ask for the samples unchanged,
    // while s16 needs a conversion.
    EXPECT_TRUE(as_bytes(run.out) == expected_pcm(f, std::string(format) == "s16" ? Format::s16
                                                     : std::string(format) == "s24"
                                                         ? Format::s24
                                                         : Format::source));
    // Opening the URL a second time, for instance to learn the sample format before decoding,
    // would make this 2.
    EXPECT_EQ(server.requests(f.name) - before, 1);
  }
}

// A WAV output's tags come from the stream for a URL: the file is still
// fetched once.
TEST(ToolUrl, AWavOfAUrlIsDownloadedOnceWithItsTags) {
  if (run_tool({"--version"}).out.find("http://") == std::string::npos)
    GTEST_SKIP() << "the host stand-in was built without http://";
  HttpServer server(fixture_path("tool"));
  if (!server.running()) GTEST_SKIP() << "no loopback HTTP server could be started";
  const ToolFixture& f = tool_fixture("s16_stereo.m4a");
  TempDir dir;
  const int before = server.requests(f.name);
  const RunResult run = run_tool({"decode", "-q", "-o", dir.file("o.wav"), server.url(f.name)});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(server.requests(f.name) - before, 1);
  const Bytes wav = read_bytes(dir.file("o.wav"));
  const std::string text(wav.begin(), wav.end());
  EXPECT_NE(text.find(std::string("INAM\x0a\0\0\0Caf\xe9 Song\0", 18)), std::string::npos);
  EXPECT_EQ(md5_hex(parse_wav(wav).data), f.pcm_md5);
}

// A download cannot read its last frame's header first: where that frame
// holds less than the stated duration (a time scale other than the rate),
// the WAV file's header is written again at the end, as by the file's name.
TEST(ToolUrl, AShortLastFrameOfADownloadEndsTheWavHeaderToo) {
  if (run_tool({"--version"}).out.find("http://") == std::string::npos)
    GTEST_SKIP() << "the host stand-in was built without http://";
  HttpServer server(fixture_path("edits"));
  if (!server.running()) GTEST_SKIP() << "no loopback HTTP server could be started";
  TempDir dir;
  const std::string path = fixture_path("edits/ts1000_faststart.m4a");
  ASSERT_EQ(run_tool({"decode", "-q", "-o", dir.file("by_name.wav"), path}).status, 0);
  const RunResult run =
      run_tool({"decode", "-q", "-o", dir.file("by_url.wav"), server.url("ts1000_faststart.m4a")});
  ASSERT_EQ(run.status, 0) << run.err;
  const Bytes by_name = read_bytes(dir.file("by_name.wav"));
  EXPECT_TRUE(parse_wav(by_name).valid);
  EXPECT_TRUE(read_bytes(dir.file("by_url.wav")) == by_name);
}

}  // namespace
