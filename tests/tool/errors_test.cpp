// zova-alac's failures: one line per failed input naming the file, the
// reason and the error code; exit status 1 when an input failed (the others
// are still done) and 2 for a usage error.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/paths.h"
#include "tool/reference.h"
#include "tool/tool_runner.h"

namespace {

// One row of the table run by the first test below. `make` gets a new TempDir for its row, and the
// path it returns serves twice: as the tool's argument and as the PATH in the expected message.
struct BadInput {
  const char* label;
  // Makes the input inside `dir`; returns its path.
  std::function<std::string(const TempDir& dir)> make;
  // Null stands for a message whose numbers depend on where the cut fell; the test then compares
  // its fixed parts instead of the whole line.
  const char* reason;  // what follows "zova-alac: PATH: "
  bool info_fails;     // whether info refuses it too (a cut-off audio part opens fine)
};

// The byte count is the size times `share`, rounded down: 1001 bytes at 0.5 give 500. `share` must
// lie between 0 and 1, since a larger one would put the end iterator past the data.
Bytes head_of(const std::string& path, double share) {
  const Bytes whole = read_bytes(path);
  return Bytes(whole.begin(), whole.begin() + static_cast<long>(whole.size() * share));
}

// A copy of `path` with `value` (big-endian, `width` bytes) written `offset`
// bytes after the first `code` in it.
std::string patched_copy(const TempDir& dir, const std::string& path, const char* name,
                         const std::string& code, size_t offset, uint32_t value, size_t width) {
  Bytes bytes = read_bytes(path);
  // Built from a range rather than a C string, so zero bytes do not end it and a position in
  // `text` is the same position in `bytes`.
  const std::string text(bytes.begin(), bytes.end());
  // The first match wins, so `code` has to be specific enough not to turn up earlier in the file.
  // The offset counts from the start of the match, so it includes the length of `code` itself.
  const size_t at = text.find(code);
  // A function that returns a value cannot use ASSERT, so a failed search is recorded and
  // execution goes on; the loop below therefore tests for npos again before it writes.
  EXPECT_NE(at, std::string::npos) << code;
  for (size_t i = 0; i < width && at != std::string::npos; ++i) {
    // Most significant byte first: value 2 with width 4 shifts by 24, 16, 8 and 0 and writes 00 00
    // 00 02.
    bytes[at + offset + i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
  }
  write_bytes(dir.file(name), bytes);
  return dir.file(name);
}

// The table is built at the first call and shared by reference afterwards. Building it creates no
// input files; that happens when a test calls a row's `make`.
const std::vector<BadInput>& bad_inputs() {
  static const std::vector<BadInput> inputs = {
      {"missing file", [](const TempDir& d) { return d.file("missing.m4a"); },
       "cannot open the file: No such file or directory (error 2)", true},
      {"not an M4A file",
       [](const TempDir& d) {
         // Plain text under an .m4a name: the expected refusal shows that the contents count, not
         // the extension.
         write_bytes(d.file("notes.m4a"), as_bytes("These are not the atoms you are looking for."));
         return d.file("notes.m4a");
       },
       "not an M4A file with ALAC audio (error 41)", true},
      {"empty file",
       [](const TempDir& d) {
         // Nothing to read is reported with the same reason and code as foreign contents, not as a
         // read error.
         write_bytes(d.file("empty.m4a"), {});
         return d.file("empty.m4a");
       },
       "not an M4A file with ALAC audio (error 41)", true},
      {"AAC audio", [](const TempDir&) { return fixture_path("tool/aac.m4a"); },
       "cannot be played: it holds no ALAC track (its tracks: AAC (mp4a)) (error 41)", true},
      {"truncated, index at the end",
       [](const TempDir& d) {
         // With the index at the end, the first half of the file has lost it entirely, so info has
         // nothing to describe and fails as decode does.
         write_bytes(d.file("cut_last.m4a"), head_of(tool_fixture("s16_mono_last.m4a").path, 0.5));
         return d.file("cut_last.m4a");
       },
       "cannot be played: it holds no movie atom (an unfinished or damaged file) (error 41)", true},
      {"truncated, index first",
       [](const TempDir& d) {
         // With the index first, 60 percent of the file still holds it whole and lacks just the
         // later audio. info therefore succeeds, while decode fails part of the way through.
         write_bytes(d.file("cut16.m4a"), head_of(tool_fixture("s16_stereo.m4a").path, 0.6));
         return d.file("cut16.m4a");
       },
       nullptr, false},
      // ffmpeg plays the first of two entries; the add-on refuses the track,
      // and the words must say so rather than blame the file's format.
      {"two sample entries",
       [](const TempDir& d) {
         // In an MP4 file the four letters "stsd" are followed by four bytes of version and flags
         // and then by the 32-bit entry count, so the count starts 4 + 4 = 8 bytes after the
         // match. The description still has its one real entry; the count alone changes.
         return patched_copy(d, tool_fixture("s16_stereo.m4a").path, "two.m4a", "stsd", 8, 2, 4);
       },
       "cannot be played: its ALAC track's sample description holds 2 entries, and the add-on "
       "plays a track of one (error 41)",
       true},
      // The configuration's sample size, 12 bytes into the 36-byte "alac"
      // atom's body and 5 into the configuration.
      {"12-bit samples",
       [](const TempDir& d) {
         // The search includes the size field 0x24 because the enclosing sample entry is called
         // "alac" as well. The match starts at that size field, so the sample size lies 12 + 5 =
         // 17 bytes on. The explicit length 8 keeps the leading zero bytes, which would otherwise
         // end the string at once, and the literal is split so that the "a" is not read as part of
         // the hex escape.
         return patched_copy(d, tool_fixture("s16_stereo.m4a").path, "twelve.m4a",
                             std::string("\0\0\0\x24"
                                         "alac",
                                         8),
                             17, 12, 1);
       },
       "cannot be played: unsupported bit depth 12 (the add-on plays 16, 20, 24 and 32 bits) "
       "(error 41)",
       true},
      {"a folder", [](const TempDir& d) { return d.path(); },
       "cannot open the file: it is a folder (error 2)", true},
  };
  return inputs;
}

TEST(ToolErrors, EachBadInputGetsOneLineAndTheGoodOnesAreStillDone) {
  const ToolFixture& good = tool_fixture("s16_stereo.m4a");
  for (const BadInput& bad : bad_inputs()) {
    SCOPED_TRACE(bad.label);
    TempDir dir;
    const std::string input = bad.make(dir);
    // The bad input comes first, so the good one's output proves that the tool went on after a
    // failure. The slash at the end of "out/" names a folder, which two inputs need.
    const RunResult run = run_tool({"decode", "-q", "-o", dir.file("out/"), input, good.path});
    EXPECT_EQ(run.status, 1);
    const std::string prefix = "zova-alac: " + input + ": ";
    if (bad.reason != nullptr) {
      // Comparing the whole of standard error also proves that the good input added no line of its
      // own.
      EXPECT_EQ(run.err, prefix + bad.reason + "\n");
    } else {
      // The truncated audio: how far it got depends on where the cut fell.
      EXPECT_EQ(run.err.rfind(prefix + "the audio ends after ", 0), 0u) << run.err;
      // 22050 is the length of the uncut fixture, so the message has to take the total from the
      // index and not from the audio it managed to read.
      EXPECT_NE(run.err.find(" of 22050 PCM frames (damaged or truncated file)\n"),
                std::string::npos)
          << run.err;
      // The two searches above would accept further lines around the expected one; this count does
      // not.
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
    }
    // The output takes the input's name with its last four characters replaced: s16_stereo.m4a
    // becomes out/s16_stereo.wav. EXPECT_TRUE on the comparison keeps a mismatch from printing the
    // PCM.
    EXPECT_TRUE(
        parse_wav(read_bytes(dir.file("out/" + good.name.substr(0, good.name.size() - 4) + ".wav")))
            .data == expected_pcm(good, Format::source));

    const RunResult info = run_tool({"info", input});
    EXPECT_EQ(info.status, bad.info_fails ? 1 : 0);
    // The null test keeps a row without a fixed reason from appending a null pointer to a string.
    if (bad.info_fails && bad.reason != nullptr) {
      EXPECT_EQ(info.err, prefix + bad.reason + "\n");
    }
  }
}

// Standard input is read into memory once; the reason a refused one gets is
// the same as for the file itself.
TEST(ToolErrors, ARefusedStandardInputIsExplainedAsTheFileIs) {
  RunOptions options;
  // The same file as the "AAC audio" row above, so the expected words are the same too, with "-"
  // standing where the path was.
  options.stdin_path = fixture_path("tool/aac.m4a");
  const std::vector<std::vector<std::string>> commands = {
      {"info", "-"}, {"test", "-q", "-"}, {"decode", "-q", "-o", "/dev/null", "-"}};
  for (const std::vector<std::string>& command : commands) {
    SCOPED_TRACE(command.front());
    const RunResult run = run_tool(command, options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "zova-alac: -: cannot be played: it holds no ALAC track (its tracks: AAC (mp4a)) "
              "(error 41)\n");
  }
}

TEST(ToolErrors, StartAtOrBeyondTheEndFails) {
  const ToolFixture& f = tool_fixture("s16_stereo.m4a");
  // The fixture lasts half a second, so "0.5" is exactly its end and "3" lies well past it: the
  // end itself already counts as out of range.
  for (const char* start : {"0.5", "3"}) {
    const RunResult run = run_tool({"decode", "-q", "--raw", "-o", "-", "--start", start, f.path});
    // Status 1 and not 2, because the option is well formed and it is this file's length that
    // rules it out. Raw output has no header, so the empty standard output below means that no
    // audio was written before the check.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "zova-alac: " + f.path +
                           ": --start lies at or beyond the end of the audio (0:00.500)\n");
  }
}

// Each usage error is exit status 2, nothing on standard output, one line of
// reason and a pointer to the help of the subcommand it was for.
TEST(ToolErrors, UsageErrorsExitWithTwoAndPointAtTheRightHelp) {
  // Names such as x.m4a are not created here, so these errors have to be found before an input is
  // opened; otherwise the tool would report a failed input with status 1. An option's value is not
  // taken for a command: "--plugin x" alone still gives "no command given".
  const struct {
    std::vector<std::string> args;
    const char* help;    // the help the last line points at
    const char* reason;  // a part of the first line
  } cases[] = {
      {{}, "zova-alac --help", "no command given"},
      {{"play", "x.m4a"}, "zova-alac --help", "unknown command 'play'"},
      {{"--plugin", "x"}, "zova-alac --help", "no command given"},
      {{"help", "play"}, "zova-alac --help", "no help for 'play'"},
      {{"decode"}, "zova-alac decode --help", "decode needs at least one input file"},
      {{"decode", "--bogus", "x.m4a"}, "zova-alac decode --help", "--bogus"},
      {{"decode", "--format", "s32", "x.m4a"}, "zova-alac decode --help", "'s32'"},
      {{"decode", "--type", "mp3", "x.m4a"}, "zova-alac decode --help", "'mp3'"},
      {{"decode", "--raw", "--type", "flac", "x.m4a"}, "zova-alac decode --help", "contradict"},
      {{"decode", "--source", "tape", "x.m4a"}, "zova-alac decode --help", "'tape'"},
      {{"decode", "--start", "soon", "x.m4a"}, "zova-alac decode --help", "'soon'"},
      {{"decode", "--start", "1:75", "x.m4a"}, "zova-alac decode --help", "'1:75'"},
      {{"decode", "--start", "1:005", "x.m4a"}, "zova-alac decode --help", "'1:005'"},
      {{"decode", "--duration", "-1", "x.m4a"}, "zova-alac decode --help", "--duration"},
      {{"decode", "-j", "1025", "a.m4a"}, "zova-alac decode --help", "'1025'"},
      {{"decode", "-j", "x", "a.m4a"}, "zova-alac decode --help", "'x'"},
      {{"decode", "-o"}, "zova-alac decode --help", "-o"},
      {{"decode", "-o", "-", "a.m4a", "b.m4a"}, "zova-alac decode --help", "standard output"},
      {{"decode", "--raw=yes", "x.m4a"}, "zova-alac decode --help", "raw"},
      {{"decode", "-qz", "x.m4a"}, "zova-alac decode --help", "z"},
      {{"decode", "-", "-"}, "zova-alac decode --help", "standard input can be read only once"},
      {{"test"}, "zova-alac test --help", "test needs at least one input file"},
      {{"test", "--json", "x.m4a"}, "zova-alac test --help", "--json"},
      {{"info"}, "zova-alac info --help", "info needs at least one input file"},
      {{"info", "--raw", "x.m4a"}, "zova-alac info --help", "--raw"},
      {{"cover"}, "zova-alac cover --help", "cover needs at least one input file"},
      {{"cover", "-o", "-", "a.m4a", "b.m4a"}, "zova-alac cover --help", "standard output"},
      {{"cover", "-a", "-o", "-", "a.m4a"}, "zova-alac cover --help", "standard output"},
      {{"cover", "-o", "/nonexistent/x.jpg", "a.m4a", "b.m4a"},
       "zova-alac cover --help",
       "must be an existing folder or end in '/'"},
      {{"--plugin", "x", "info", "--bogus", "a.m4a"}, "zova-alac info --help", "--bogus"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += " " + a;
    SCOPED_TRACE("zova-alac" + joined);
    const RunResult run = run_tool(c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("zova-alac: ", 0), 0u) << run.err;
    // If there were no newline, npos + 1 would wrap to 0 and the last check would compare the
    // whole text with the pointer line, so the test fails without substr throwing.
    const size_t newline = run.err.find('\n');
    EXPECT_NE(run.err.substr(0, newline).find(c.reason), std::string::npos) << run.err;
    // The rest is compared in full, which limits the message to two lines.
    EXPECT_EQ(run.err.substr(newline + 1), "Try '" + std::string(c.help) + "'.\n") << run.err;
  }
}

TEST(ToolErrors, HelpAndVersionSucceed) {
  const RunResult help = run_tool({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: zova-alac COMMAND", 0), 0u);
  for (const char* command : {"decode", "info", "test", "cover"}) {
    // Help wins over whatever else is on the command line: an input name after -h, or the unknown
    // --bogus, which without --help is a usage error with status 2. The first list spells out its
    // type so that the compiler can deduce the others.
    for (const std::vector<std::string>& args : {std::vector<std::string>{command, "--help"},
                                                 {command, "-h", "x.m4a"},
                                                 {"help", command},
                                                 {"--plugin", "x", command, "--bogus", "--help"}}) {
      const RunResult sub = run_tool(args);
      EXPECT_EQ(sub.status, 0) << command;
      EXPECT_EQ(sub.out.rfind(std::string("Usage: zova-alac ") + command, 0), 0u) << sub.out;
    }
  }
  // --version reports the add-on that --plugin names, wherever --plugin stands.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version", "--plugin", "/nonexistent/x.so"},
        {"--plugin", "/nonexistent/x.so", "--version"}}) {
    // An add-on that cannot be found is part of the answer here and not a failure, unlike in the
    // next test, where info needs it and exits with 1.
    const RunResult named = run_tool(args);
    EXPECT_EQ(named.status, 0);
    EXPECT_NE(named.out.find("add-on: none (cannot find the add-on /nonexistent/x.so)\n"),
              std::string::npos)
        << named.out;
  }
  const RunResult version = run_tool({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("zova-alac ", 0), 0u);
  EXPECT_NE(version.out.find("format: Apple Lossless Audio Codec (*.m4a)\n"), std::string::npos)
      << version.out;
}

TEST(ToolErrors, AnAddOnThatCannotBeFoundOrLoadedStopsTheTool) {
  const ToolFixture& f = tool_fixture("s16_stereo.m4a");
  // No input is at fault, so the message has no PATH part after "zova-alac: ".
  const RunResult missing = run_tool({"info", "--plugin", "/nonexistent/libzova_alac.so", f.path});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "zova-alac: cannot find the add-on /nonexistent/libzova_alac.so\n");
  TempDir dir;
  write_bytes(dir.file("libzova_alac.so"), as_bytes("not a library"));
  // --plugin may also name a folder, in which the tool looks for libzova_alac.so. That file exists
  // but is no library, so the failure moves from finding it to loading it.
  const RunResult broken = run_tool({"info", "--plugin", dir.path(), f.path});
  EXPECT_EQ(broken.status, 1);
  // Just the beginning is compared; the error number and what follows it are left open.
  EXPECT_EQ(broken.err.rfind(
                "zova-alac: cannot load the add-on " + dir.file("libzova_alac.so") + " (error ", 0),
            0u)
      << broken.err;
}

}  // namespace
