// zova-alac decode, run as a process on the fixtures: output formats, WAV
// and raw output, standard output, sample-exact start and duration, every
// source, output naming, overwriting and parallel jobs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/paths.h"
#include "tool/reference.h"
#include "tool/tool_runner.h"

namespace {

// The text that follows "zova-alac: INPUT: " when a download meets such a file. It has no newline
// of its own; the comparison adds it.
const std::string kIndexAfterAudio =
    "cannot be played: its index follows the audio, which a download cannot use (make it "
    "streamable with ffmpeg -movflags +faststart) (error 41)";

struct FormatCase {
  const char* fixture;
  Format format;
};

// Gives the trace label of a case, such as "s16_stereo.m4a --format f32".
std::string case_name(const FormatCase& c) {
  return std::string(c.fixture) + " --format " + format_name(c.format);
}

// Both sample depths meet all four formats, so the table covers unchanged samples, widening from
// 16 to 24 bits, narrowing from 24 to 16 and the conversion to float.
const FormatCase kFormatCases[] = {
    {"s16_stereo.m4a", Format::source}, {"s16_stereo.m4a", Format::s16},
    {"s16_stereo.m4a", Format::s24},    {"s16_stereo.m4a", Format::f32},
    {"s24_mono.m4a", Format::source},   {"s24_mono.m4a", Format::s16},
    {"s24_mono.m4a", Format::s24},      {"s24_mono.m4a", Format::f32},
};

// Runs decode with the given options placed before the input and returns what it wrote to standard
// output. The run must succeed and leave standard error empty, so a case that is meant to fail has
// to call run_tool itself. The checks are EXPECT because gtest's ASSERT macros can only be used in
// functions returning void; after a failure the caller still gets whatever bytes arrived.
Bytes decode_to_stdout(const std::vector<std::string>& options, const std::string& input) {
  std::vector<std::string> args{"decode", "--quiet", "-o", "-"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(input);
  const RunResult run = run_tool(args);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  return as_bytes(run.out);
}

TEST(ToolDecode, SourceFormatRawOutputIsTheSourcePcm) {
  // With no fixtures the loop would check nothing and the test would pass, so an empty list is an
  // error.
  ASSERT_FALSE(tool_fixtures().empty());
  for (const ToolFixture& f : tool_fixtures()) {
    SCOPED_TRACE(f.name);
    const Bytes pcm = decode_to_stdout({"--raw"}, f.path);
    // The half second of 16-bit stereo at 44100 Hz, for example, gives 22050 * 2 * 16 / 8 = 88200
    // bytes. The multiplication comes first, so the division by 8 loses nothing.
    EXPECT_EQ(pcm.size(), f.frames * f.channels * f.bits / 8);
    EXPECT_EQ(md5_hex(pcm), f.pcm_md5);
  }
}

// Each case is decoded twice: raw, to compare the samples alone, and as a WAV file, to check that
// the header describes those same samples.
TEST(ToolDecode, EveryFormatHoldsTheConvertedSourceValues) {
  for (const FormatCase& c : kFormatCases) {
    SCOPED_TRACE(case_name(c));
    const ToolFixture& f = tool_fixture(c.fixture);
    const Bytes expected = expected_pcm(f, c.format);
    EXPECT_TRUE(decode_to_stdout({"--raw", "--format", format_name(c.format)}, f.path) == expected)
        << "raw output differs";

    // Every case gets a folder of its own, because decode refuses an existing out.wav unless
    // --force is given.
    TempDir dir;
    const std::string out = dir.file("out.wav");
    const RunResult run =
        run_tool({"decode", "--quiet", "--format", format_name(c.format), "-o", out, f.path});
    ASSERT_EQ(run.status, 0) << run.err;
    const WavFile wav = parse_wav(read_bytes(out));
    ASSERT_TRUE(wav.valid) << wav.problem;
    // The bytes of one sample value in the output: 2 for 16-bit, 3 for 24-bit and 4 for float. For
    // Format::source it follows the fixture's own depth, which is why the bits are passed along.
    const uint32_t width = output_value_bytes(c.format, f.bits);
    EXPECT_EQ(wav.channels, f.channels);
    EXPECT_EQ(wav.rate, f.rate);
    EXPECT_EQ(wav.bits, width * 8);
    EXPECT_EQ(wav.block_align, width * f.channels);
    // For the 24-bit mono fixture at 48000 Hz this is 48000 * 3 * 1 = 144000 bytes per second.
    EXPECT_EQ(wav.byte_rate, f.rate * width * f.channels);
    // 24-bit output uses the extensible WAV header, whose tag is 0xFFFE; the real format, 1 for
    // integer PCM, moves into the sub-format. The channel mask names the speakers: 0x4 is front
    // centre for mono, and 0x3 is front left plus front right for stereo.
    if (width == 3) {
      EXPECT_EQ(wav.format_tag, 0xFFFE);
      EXPECT_EQ(wav.sub_format, 1);
      EXPECT_EQ(wav.valid_bits, 24);
      EXPECT_EQ(wav.channel_mask, f.channels == 1 ? 0x4u : 0x3u);
    } else if (width == 4) {
      // Tag 3 is IEEE float. A WAV file that is not plain PCM carries a fact chunk with its
      // length, counted in frames and not in single samples.
      EXPECT_EQ(wav.format_tag, 3);
      EXPECT_TRUE(wav.has_fact);
      EXPECT_EQ(wav.fact_frames, f.frames);
    } else {
      // 16-bit output keeps the plain PCM tag 1 and needs no fact chunk.
      EXPECT_EQ(wav.format_tag, 1);
      EXPECT_FALSE(wav.has_fact);
    }
    EXPECT_TRUE(wav.data == expected) << "WAV data differs";
  }
}

// An independent reader has to agree with the header, which guards against a mistake shared by the
// tool and parse_wav.
TEST(ToolDecode, SoxReadsTheWavHeaders) {
  if (!program_exists("soxi")) GTEST_SKIP() << "soxi (Debian's sox) is not installed";
  for (const FormatCase& c : kFormatCases) {
    SCOPED_TRACE(case_name(c));
    const ToolFixture& f = tool_fixture(c.fixture);
    TempDir dir;
    const std::string out = dir.file("out.wav");
    ASSERT_EQ(
        run_tool({"decode", "-q", "--format", format_name(c.format), "-o", out, f.path}).status, 0);
    // Asks soxi for one header field and returns the first line of the answer without its newline.
    // If no newline came, find gives npos and substr returns the whole text.
    const auto soxi = [&out](const char* field) {
      const RunResult run = run_program("/usr/bin/soxi", {field, out});
      EXPECT_EQ(run.status, 0) << run.err;
      return run.out.substr(0, run.out.find('\n'));
    };
    const uint32_t width = output_value_bytes(c.format, f.bits);
    EXPECT_EQ(soxi("-c"), std::to_string(f.channels));
    EXPECT_EQ(soxi("-r"), std::to_string(f.rate));
    EXPECT_EQ(soxi("-b"), std::to_string(width * 8));
    EXPECT_EQ(soxi("-s"), std::to_string(f.frames));
    // A width of 4 bytes can only come from f32 here, as the fixtures hold 16 or 24 bits and no
    // format writes 32-bit integers.
    EXPECT_EQ(soxi("-e"), width == 4 ? "Floating Point PCM" : "Signed Integer PCM");
  }
}

TEST(ToolDecode, StandardOutputCarriesTheSameBytesAsAFile) {
  const ToolFixture& f = tool_fixture("s24_mono.m4a");
  // The WAV round compares the header too. A pipe cannot be rewound to fill in sizes afterwards,
  // so they must be right when the header goes out.
  for (const bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "raw" : "wav");
    TempDir dir;
    // The name has no ending, so --raw is the only thing that tells the two rounds apart.
    const std::string out = dir.file("out");
    std::vector<std::string> args{"decode", "-q", "-o", out, f.path};
    // The option goes in right after "decode", ahead of the other arguments.
    if (raw) args.insert(args.begin() + 1, "--raw");
    ASSERT_EQ(run_tool(args).status, 0);
    EXPECT_TRUE(decode_to_stdout(
                    raw ? std::vector<std::string>{"--raw"} : std::vector<std::string>{}, f.path) ==
                read_bytes(out));
  }
}

// One cut, given as the tool's time options and as the frames it must yield. A time is turned into
// frames by the sample rate with the fraction dropped: 0.1 s at 44100 Hz is frame 4410, 0.0853 s
// at 48000 Hz is 4094.4 and gives 4094, and 0.0001 s is 4.8 and gives 4, not 5. A duration of 0 is
// allowed and yields no frames.
struct RangeCase {
  const char* fixture;
  Format format;
  const char* start;     // nullptr: no --start
  const char* duration;  // nullptr: no --duration
  uint64_t first_frame;
  uint64_t frames;  // UINT64_MAX: to the end
};

// The fixtures' ALAC frames hold 4096 PCM frames: starts fall inside a frame,
// on a frame boundary and in the last frame; durations end inside the file
// and past its end.
const RangeCase kRangeCases[] = {
    {"s16_stereo.m4a", Format::s16, "0.1", "0.05", 4410, 2205},
    {"s16_stereo.m4a", Format::s16, "0.1857597", "0.01", 8192, 441},
    {"s16_stereo.m4a", Format::s16, "0.0928", nullptr, 4092, UINT64_MAX},
    {"s16_stereo.m4a", Format::s16, nullptr, "0.2", 0, 8820},
    {"s16_stereo.m4a", Format::s16, "0:00.4", "10", 17640, UINT64_MAX},
    {"s16_stereo.m4a", Format::f32, "0.1", "0.05", 4410, 2205},
    {"s16_stereo.m4a", Format::s24, "0.3", "0.1", 13230, 4410},
    {"s24_mono.m4a", Format::source, "0.3", "0.1", 14400, 4800},
    {"s24_mono.m4a", Format::f32, "0.0853", "0.0001", 4094, 5},                 // 4.8 frames
    {"s16_stereo.m4a", Format::s16, "0.09999", "0.0000114", 4410, 1},           // 4409.56 and 0.503
    {"s16_mono_last.m4a", Format::source, "0.000015625", "0.000015624", 1, 0},  // a half, up
    {"s24_mono.m4a", Format::s16, "0.5", nullptr, 24000, 1},
    {"s24_mono.m4a", Format::s24, "0.25", "0", 12000, 0},
};

// The expected bytes are sliced from the full decode, so a seek that lands even one frame off, or
// a decoder that starts a cut in the wrong state, shows up as a difference.
TEST(ToolDecode, StartAndDurationCutTheFullDecodeSampleExactly) {
  for (const RangeCase& c : kRangeCases) {
    const ToolFixture& f = tool_fixture(c.fixture);
    SCOPED_TRACE(std::string(c.fixture) + " " + format_name(c.format) + " start " +
                 (c.start ? c.start : "-") + " duration " + (c.duration ? c.duration : "-"));
    // A frame is one value for each channel: s24 stereo takes 3 * 2 = 6 bytes. Slicing by this
    // size keeps the channels together.
    const uint32_t frame_bytes = output_value_bytes(c.format, f.bits) * f.channels;
    const Bytes expected =
        frame_slice(expected_pcm(f, c.format), frame_bytes, c.first_frame, c.frames);
    std::vector<std::string> options{"--format", format_name(c.format)};
    // The null check also protects the insertion, because a std::string must not be built from a
    // null pointer.
    if (c.start) options.insert(options.end(), {"--start", c.start});
    if (c.duration) options.insert(options.end(), {"--duration", c.duration});

    // --raw goes into a copy, so that the WAV run below still has the plain options.
    std::vector<std::string> raw = options;
    raw.push_back("--raw");
    const Bytes got = decode_to_stdout(raw, f.path);
    // The size is compared on its own so that a wrong length is reported with both numbers; the
    // comparison below can only say that the bytes differ.
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the cut differs from the full decode";

    const WavFile wav = parse_wav(decode_to_stdout(options, f.path));
    ASSERT_TRUE(wav.valid) << wav.problem;
    EXPECT_TRUE(wav.data == expected);
    // The fact chunk appears in the f32 cases and must count the frames of the cut, not those of
    // the whole file: 2205 for a duration of 0.05 s at 44100 Hz.
    if (wav.has_fact) {
      EXPECT_EQ(wav.fact_frames, expected.size() / frame_bytes);
    }
  }
}

// One way for the audio to reach the player. The last two fields are separate because --source url
// takes a plain path as its input and still downloads it.
struct SourceCase {
  const char* label;
  std::vector<std::string> options;
  bool as_file_url;  // the input given as a file:// URL
  bool downloads;    // the host downloads a URL while it plays
};

TEST(ToolDecode, EverySourceGivesIdenticalBytes) {
  const std::vector<SourceCase> cases = {
      {"file", {"--source", "file"}, false, false},
      {"memory", {"--source", "memory"}, false, false},
      {"user", {"--source", "user"}, false, false},
      {"url", {"--source", "url"}, false, true},
      {"file:// input", {}, true, true},
  };
  for (const ToolFixture& f : tool_fixtures()) {
    const Bytes full = expected_pcm(f, Format::source);
    const uint32_t frame_bytes = f.bits / 8 * f.channels;
    // These are the frames that --start 0.2 and --duration 0.1 select: at 44100 Hz, 8820 frames
    // are skipped and 4410 are kept. Both divisions come out even at the fixtures' rates of 44100
    // and 48000 Hz.
    const Bytes cut = frame_slice(full, frame_bytes, f.rate / 5, f.rate / 10);
    for (const SourceCase& c : cases) {
      SCOPED_TRACE(f.name + " from " + c.label);
      const std::string input = c.as_file_url ? "file://" + f.path : f.path;
      std::vector<std::string> options = c.options;
      options.push_back("--raw");
      // This branch calls run_tool directly, because decode_to_stdout would report the expected
      // failure as an error.
      if (c.downloads && !f.index_first) {
        // A download cannot reach an index that follows the audio.
        std::vector<std::string> args{"decode", "-q", "-o", "-"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(input);
        const RunResult run = run_tool(args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "zova-alac: " + input + ": " + kIndexAfterAudio + "\n");
        continue;
      }
      EXPECT_TRUE(decode_to_stdout(options, input) == full);
      // A seek goes through the same source.
      options.insert(options.end(), {"--start", "0.2", "--duration", "0.1"});
      EXPECT_TRUE(decode_to_stdout(options, input) == cut);
    }
  }
}

// The steps build on one another in a single folder: the last one relies on the wavs folder that
// the run with several inputs created.
TEST(ToolDecode, OutputNamesFollowTheInputOrTheFolder) {
  TempDir dir;
  const ToolFixture& f = tool_fixture("s16_stereo.m4a");
  // Without -o the output lands beside the input, so the fixtures are copied first to keep their
  // own folder unchanged.
  write_bytes(dir.file("song.m4a"), read_bytes(f.path));
  write_bytes(dir.file("other.m4a"), read_bytes(tool_fixture("s24_mono.m4a").path));

  ASSERT_EQ(run_tool({"decode", "-q", dir.file("song.m4a")}).status, 0);
  EXPECT_TRUE(parse_wav(read_bytes(dir.file("song.wav"))).data == expected_pcm(f, Format::source));
  // The ending follows the output type, so this run writes song.raw and does not collide with the
  // song.wav made just before.
  ASSERT_EQ(run_tool({"decode", "-q", "--raw", dir.file("song.m4a")}).status, 0);
  EXPECT_TRUE(read_bytes(dir.file("song.raw")) == expected_pcm(f, Format::source));
  // Relative to the working folder, as a user types it.
  RunOptions in_dir;
  in_dir.cwd = dir.path();
  ASSERT_EQ(run_tool({"decode", "-q", "-o", "rel.wav", "song.m4a"}, in_dir).status, 0);
  EXPECT_TRUE(file_exists(dir.file("rel.wav")));

  // A folder named with a final '/' is created; without it, several inputs
  // and a name that is no folder are refused before anything is written.
  const RunResult refused = run_tool(
      {"decode", "-q", "-o", dir.file("wavs/deeper"), dir.file("song.m4a"), dir.file("other.m4a")});
  // This is a usage error, status 2, and not the failure of a single input, which would be 1.
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, "zova-alac: -o " + dir.file("wavs/deeper") +
                             " with several inputs must be an existing folder or end in '/'\n"
                             "Try 'zova-alac decode --help'.\n");
  // Not even the parent folder may exist after the refusal.
  EXPECT_FALSE(file_exists(dir.file("wavs")));
  // The same path with a final '/' is accepted, and both missing levels, wavs and deeper, are
  // created.
  const RunResult several = run_tool({"decode", "-q", "-j", "2", "-o", dir.file("wavs/deeper/"),
                                      dir.file("song.m4a"), dir.file("other.m4a")});
  ASSERT_EQ(several.status, 0) << several.err;
  EXPECT_TRUE(parse_wav(read_bytes(dir.file("wavs/deeper/song.wav"))).data ==
              expected_pcm(f, Format::source));
  EXPECT_TRUE(parse_wav(read_bytes(dir.file("wavs/deeper/other.wav"))).data ==
              expected_pcm(tool_fixture("s24_mono.m4a"), Format::source));

  // One input into an existing folder lands inside it.
  ASSERT_EQ(
      run_tool({"decode", "-q", "--force", "-o", dir.file("wavs"), dir.file("song.m4a")}).status,
      0);
  EXPECT_TRUE(file_exists(dir.file("wavs/song.wav")));
}

// Only the file name is kept when the output is a folder, so a/x.m4a and b/x.m4a both lead to
// out/x.wav. The earlier argument wins and the later one is refused; the inputs hold different
// audio, so a wrong winner would be noticed.
TEST(ToolDecode, TwoInputsWithOneOutputNameFailTheSecond) {
  TempDir dir;
  const ToolFixture& f = tool_fixture("s16_stereo.m4a");
  std::filesystem::create_directories(dir.file("a"));
  std::filesystem::create_directories(dir.file("b"));
  write_bytes(dir.file("a/x.m4a"), read_bytes(f.path));
  write_bytes(dir.file("b/x.m4a"), read_bytes(tool_fixture("s24_mono.m4a").path));
  const RunResult run =
      run_tool({"decode", "-q", "-o", dir.file("out/"), dir.file("a/x.m4a"), dir.file("b/x.m4a")});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "zova-alac: " + dir.file("b/x.m4a") + ": the output " + dir.file("out/x.wav") +
                         " is also the output of an earlier input\n");
  EXPECT_TRUE(parse_wav(read_bytes(dir.file("out/x.wav"))).data == expected_pcm(f, Format::source));
}

TEST(ToolDecode, AnExistingOutputIsReplacedOnlyWithForce) {
  TempDir dir;
  const ToolFixture& f = tool_fixture("s16_stereo.m4a");
  const std::string out = dir.file("out.wav");
  // The old content is no WAV data, so any write to the file would be visible.
  write_bytes(out, as_bytes("keep me"));
  const RunResult refused = run_tool({"decode", "-q", "-o", out, f.path});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "zova-alac: " + f.path + ": " + out + " exists (use --force to overwrite it)\n");
  EXPECT_TRUE(read_bytes(out) == as_bytes("keep me"));

  ASSERT_EQ(run_tool({"decode", "-q", "--force", "-o", out, f.path}).status, 0);
  EXPECT_TRUE(parse_wav(read_bytes(out)).data == expected_pcm(f, Format::source));
  // The folder must hold nothing else, which also rules out a temporary file left over from the
  // replacement.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.wav"});
}

// The same damaged input is decoded to a new name and, with --force, over an existing file. In
// both cases the folder must look afterwards as it did before.
TEST(ToolDecode, AFailedDecodeLeavesNothingUnderTheFinalName) {
  TempDir dir;
  const Bytes whole = read_bytes(tool_fixture("s16_stereo.m4a").path);
  // Its index comes first, so the cut leaves a file that opens and ends early.
  write_bytes(dir.file("cut.m4a"), Bytes(whole.begin(), whole.begin() + whole.size() * 3 / 5));
  const RunResult fresh =
      run_tool({"decode", "-q", "-o", dir.file("new.wav"), dir.file("cut.m4a")});
  EXPECT_EQ(fresh.status, 1);
  // Neither new.wav nor a temporary file may remain, only the input.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"cut.m4a"});

  write_bytes(dir.file("old.wav"), as_bytes("previous"));
  const RunResult forced =
      run_tool({"decode", "-q", "--force", "-o", dir.file("old.wav"), dir.file("cut.m4a")});
  EXPECT_EQ(forced.status, 1);
  // --force allows a replacement only by a complete output: the old file has to survive until the
  // new one is finished.
  EXPECT_TRUE(read_bytes(dir.file("old.wav")) == as_bytes("previous"));
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"cut.m4a", "old.wav"}));
}

// The tool is started in the background, interrupted after its first finished output, and its
// output folder is then searched for partial or temporary files.
TEST(ToolDecode, AnInterruptedRunLeavesOnlyFinishedFiles) {
  TempDir dir;
  const ToolFixture& f = tool_fixture("s16_stereo.m4a");
  std::vector<std::string> args{"decode", "-q", "-o", dir.file("out/")};
  // Enough inputs that the run is still busy when the signal comes.
  for (int i = 0; i < 4000; ++i) {
    const std::string link = dir.file("in" + std::to_string(i) + ".m4a");
    // Links give 4000 different names, and so 4000 different outputs, without copying the audio
    // each time.
    ASSERT_EQ(symlink(f.path.c_str(), link.c_str()), 0);
    args.push_back(link);
  }
  const pid_t pid = start_tool(args);
  // This has to stop the test, because kill with a pid of 0 or below would signal a whole group of
  // processes, the test itself perhaps among them.
  ASSERT_GT(pid, 0);
  // The signal comes once the first file is finished, however slowly the tool
  // runs (under valgrind it needs seconds to start): then it is surely busy.
  const auto finished_one = [&dir] {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir.file("out"), error)) {
      if (entry.path().filename().string()[0] != '.') return true;
    }
    return false;
  };
  // Looks every 5 ms and gives up after about 60 s of sleeping, so a tool that never finishes a
  // file cannot hang the test here.
  for (int waited = 0; !finished_one() && waited < 60000; waited += 5) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid, SIGINT);
  // 128 plus the signal number is the shell's convention for a run ended by a signal: 130 for
  // SIGINT.
  EXPECT_EQ(wait_status(pid), 128 + SIGINT);
  size_t finished = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.file("out"))) {
    const std::string name = entry.path().filename().string();
    EXPECT_NE(name[0], '.') << "a temporary file was left: " << name;
    EXPECT_TRUE(parse_wav(read_bytes(entry.path().string())).data ==
                expected_pcm(f, Format::source))
        << name;
    ++finished;
  }
  // Had all 4000 outputs been finished, the signal would have come too late and the checks above
  // would have proved nothing about an interruption.
  EXPECT_LT(finished, 4000u);
}

TEST(ToolDecode, DevicesAreWrittenInPlace) {
  // The benchmark's /dev/null must stay a device, with or without --force.
  const ToolFixture& f = tool_fixture("s16_stereo.m4a");
  // An existing regular file would be refused without --force; a device is accepted as it is.
  EXPECT_EQ(run_tool({"decode", "-q", "--raw", "-o", "/dev/null", f.path}).status, 0);
  EXPECT_EQ(run_tool({"decode", "-q", "--force", "-o", "/dev/null", f.path}).status, 0);
  struct stat info;
  ASSERT_EQ(stat("/dev/null", &info), 0);
  // Writing to a temporary file and renaming it over the target would turn /dev/null into a
  // regular file for a user with the rights to do so. It must still be a character device.
  EXPECT_TRUE(S_ISCHR(info.st_mode));
}

TEST(ToolDecode, ParallelJobsGiveWhatOneJobGives) {
  TempDir dir;
  std::vector<std::string> args{"decode", "-q", "-j", "4", "-o", dir.file("out/")};
  std::vector<std::pair<std::string, const ToolFixture*>> inputs;
  for (int i = 0; i < 6; ++i) {
    // The index wraps around, so six inputs are made however few fixtures there are; with four of
    // them, in4 would reuse the first.
    const ToolFixture& f = tool_fixtures()[static_cast<size_t>(i) % tool_fixtures().size()];
    const std::string name = "in" + std::to_string(i);
    write_bytes(dir.file(name + ".m4a"), read_bytes(f.path));
    args.push_back(dir.file(name + ".m4a"));
    // The output name is kept together with the address of its fixture, so the list behind
    // tool_fixtures() must stay in place until the comparison below.
    inputs.emplace_back(name, &f);
  }
  const RunResult run = run_tool(args);
  ASSERT_EQ(run.status, 0) << run.err;
  // Each output is compared with its own fixture, so audio swapped or mixed between the jobs would
  // be found.
  for (const auto& [name, f] : inputs)
    EXPECT_TRUE(parse_wav(read_bytes(dir.file("out/" + name + ".wav"))).data ==
                expected_pcm(*f, Format::source))
        << name;
}

// The README's ffmpeg recipe gives --md5's value also for a file with a
// cover, which ffmpeg reads as a video stream and, without -map 0:a, digests too.
TEST(ToolDecode, TheReadmeMd5RecipeMatchesOnAFileWithACover) {
  if (!program_exists("ffmpeg")) GTEST_SKIP() << "ffmpeg is not on PATH";
  const Bytes readme = read_bytes(std::string(ZOVA_SOURCE_DIR) + "/README.md");
  std::string text(readme.begin(), readme.end());
  for (char& c : text)
    if (c == '\n') c = ' ';
  const std::string start = "`ffmpeg -i song.m4a ";
  const size_t at = text.find(start);
  ASSERT_NE(at, std::string::npos);
  const std::string recipe = text.substr(at + 1, text.find('`', at + 1) - at - 1);
  std::vector<std::string> args;
  std::istringstream words(recipe);
  for (std::string word; words >> word;)
    args.push_back(word == "song.m4a" ? fixture_path("tool/cover_jpeg.m4a") : word);
  ASSERT_EQ(args.front(), "ffmpeg");
  args.insert(args.begin() + 1, {"-v", "error"});
  const RunResult ffmpeg = run_program("/usr/bin/env", args);
  ASSERT_EQ(ffmpeg.status, 0) << recipe << ffmpeg.err;
  const RunResult ours = run_tool({"decode", "-q", "--md5", "--format", "s16", "-o", "/dev/null",
                                   fixture_path("tool/cover_jpeg.m4a")});
  ASSERT_EQ(ours.status, 0) << ours.err;
  EXPECT_EQ("MD5=" + ours.out.substr(0, 32) + "\n", ffmpeg.out) << recipe;
}

}  // namespace
