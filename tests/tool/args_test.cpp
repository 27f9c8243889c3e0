// The command line as the parser reads it: a table of accepted forms and what
// each one means, the time syntax, and the forms that are usage errors.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "args.h"

namespace {

using tool::Arguments;
using tool::Command;

// Labels a failing case with its command line; arguments are joined by plain spaces without
// quoting, so it is for reading only.
std::string joined(const std::vector<std::string>& args) {
  std::string out = "zova-alac";
  for (const std::string& a : args) out += " " + a;
  return out;
}

// Each row pairs an argument list with a predicate over the parsed result, so a row checks only
// the fields it is about. Beyond single options, the rows fix how forms combine: short flags
// cluster and the last may carry its value (-qfj3), a repeated --format keeps the last one,
// --plugin works before or after the command, and --help wins even when an unknown option follows.
TEST(ToolArgs, EachAcceptedFormMeansWhatHelpSays) {
  // hardware_concurrency may return 0 when the count is unknown, so the expected value for "-j 0"
  // is held to at least 1.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const struct {
    std::vector<std::string> args;
    std::function<bool(const Arguments&)> holds;
  } cases[] = {
      {{"decode", "-qf", "a.m4a"},
       [](const Arguments& a) { return a.decode.quiet && a.decode.force; }},
      {{"decode", "-fq", "a.m4a"},
       [](const Arguments& a) { return a.decode.quiet && a.decode.force; }},
      {{"decode", "-qfj3", "a.m4a"},
       [](const Arguments& a) { return a.decode.quiet && a.decode.force && a.decode.jobs == 3; }},
      {{"decode", "-j4", "a.m4a"}, [](const Arguments& a) { return a.decode.jobs == 4; }},
      {{"decode", "--jobs=4", "a.m4a"}, [](const Arguments& a) { return a.decode.jobs == 4; }},
      {{"decode", "-j", "0", "a.m4a"},
       [cores](const Arguments& a) { return a.decode.jobs == cores; }},
      {{"decode", "-oout.wav", "a.m4a"},
       [](const Arguments& a) { return a.decode.output == "out.wav"; }},
      {{"decode", "--output=x/", "a.m4a", "b.m4a"},
       [](const Arguments& a) { return a.decode.output == "x/"; }},
      {{"decode", "--start", "0:5", "a.m4a"},
       [](const Arguments& a) { return a.decode.start && a.decode.start->whole == 5; }},
      {{"decode", "--start=1:02:03.5", "a.m4a"},
       [](const Arguments& a) {
         // 1:02:03.5 is 1 * 3600 + 2 * 60 + 3 = 3723 whole seconds, with the half second kept
         // apart as 500,000,000 nanoseconds. The start is tested for presence before it is
         // dereferenced.
         return a.decode.start && a.decode.start->whole == 3723 &&
                a.decode.start->nanos == 500'000'000;
       }},
      {{"decode", "--raw", "a.m4a"},
       [](const Arguments& a) { return a.decode.type == tool::OutputType::raw; }},
      {{"decode", "--type", "flac", "a.m4a"},
       [](const Arguments& a) { return a.decode.type == tool::OutputType::flac; }},
      {{"decode", "--format", "s16", "--format", "f32", "a.m4a"},
       [](const Arguments& a) { return a.decode.format == tool::SampleFormat::f32; }},
      {{"decode", "--md5", "-", "-o", "x.wav"},
       [](const Arguments& a) {
         // --md5 takes no value, so the lone dash after it is an input rather than its argument.
         return a.decode.md5 && a.decode.common.inputs == std::vector<std::string>{"-"} &&
                a.decode.output == "x.wav";
       }},
      {{"decode", "--", "-q"},
       [](const Arguments& a) {
         // After "--" even a text that looks like an option is an input, so quiet must stay unset.
         return !a.decode.quiet && a.decode.common.inputs == std::vector<std::string>{"-q"};
       }},
      {{"decode", "--plugin", "p.so", "a.m4a"},
       [](const Arguments& a) { return a.decode.common.plugin == "p.so"; }},
      {{"--plugin", "p.so", "decode", "a.m4a"},
       [](const Arguments& a) { return a.decode.common.plugin == "p.so"; }},
      {{"test", "a.m4a", "b.m4a"},
       [](const Arguments& a) {
         // The test command fills the decode arguments with test_only set; its inputs are
         // therefore found under decode.
         return a.command == Command::test && a.decode.test_only &&
                a.decode.common.inputs.size() == 2;
       }},
      {{"info", "--json", "--md5", "-"},
       [](const Arguments& a) {
         return a.command == Command::info && a.info.json && a.info.md5 &&
                a.info.common.inputs == std::vector<std::string>{"-"};
       }},
      {{"info", "--source", "memory", "a.m4a"},
       [](const Arguments& a) { return a.info.common.source == tool::SourceKind::memory; }},
      {{"cover", "-fo", "c.jpg", "a.m4a"},
       [](const Arguments& a) {
         // In the cluster -fo, f is a plain flag and o takes the next argument as its value.
         return a.command == Command::cover && a.cover.force && a.cover.output == "c.jpg";
       }},
      {{"--version", "--plugin", "p.so"},
       [](const Arguments& a) { return a.command == Command::version && a.plugin == "p.so"; }},
      {{"--plugin=p.so", "-V"},
       [](const Arguments& a) { return a.command == Command::version && a.plugin == "p.so"; }},
      {{"decode", "--help", "--bogus"},
       [](const Arguments& a) { return a.command == Command::help && a.help_topic == "decode"; }},
      {{"help", "info"},
       [](const Arguments& a) { return a.command == Command::help && a.help_topic == "info"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    const tool::ParseResult parsed = tool::parse_arguments(c.args);
    // Stops here on a parse error, because the predicate below dereferences the optional.
    ASSERT_TRUE(parsed.arguments.has_value()) << parsed.error;
    EXPECT_TRUE(c.holds(*parsed.arguments));
  }
}

// Seconds and nanoseconds are compared as integers, so 0.1 must give exactly 100,000,000 ns. Clock
// fields may have one or two digits (0:5 and 0:05 are equal, 1:005 is refused), digits past the
// ninth decimal leave the nanoseconds unchanged, and 2147483648 whole seconds, 2^31, is already
// too large.
TEST(ToolArgs, TimesAreExactAndClockFieldsBelowSixty) {
  const struct {
    const char* text;
    bool valid;
    uint64_t whole;
    uint32_t nanos;
  } cases[] = {
      {"12", true, 12, 0},          {"12.5", true, 12, 500'000'000},
      {".5", true, 0, 500'000'000}, {"0.1", true, 0, 100'000'000},
      {"1:30", true, 90, 0},        {"0:5", true, 5, 0},
      {"0:05", true, 5, 0},         {"1:02:03.5", true, 3723, 500'000'000},
      {"1:2:3", true, 3723, 0},     {"0.123456789123", true, 0, 123'456'789},
      {"1:60", false, 0, 0},        {"1:005", false, 0, 0},
      {"1:2:3:4", false, 0, 0},     {"", false, 0, 0},
      {"1.", false, 0, 0},          {"-1", false, 0, 0},
      {"1e3", false, 0, 0},         {":5", false, 0, 0},
      {"5:", false, 0, 0},          {"2147483648", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto time = tool::parse_seconds(c.text);
    ASSERT_EQ(time.has_value(), c.valid);
    // A refused text has no value to dereference, so the field checks apply to valid rows only.
    if (!c.valid) continue;
    EXPECT_EQ(time->whole, c.whole);
    EXPECT_EQ(time->nanos, c.nanos);
  }
}

// Times become the nearest PCM frame, a half rounding up.
TEST(ToolArgs, TimesRoundToTheNearestFrame) {
  // The half-frame rows work out as 15625 ns * 32000 = 500,000,000, exactly half of 10^9, giving
  // frame 1, while 15624 ns falls just short and gives 0. In the largest row the fraction comes to
  // 383999.999616 frames and rounds up to 384000, a full second's worth; the total needs 64-bit
  // arithmetic.
  const struct {
    const char* text;
    uint32_t rate;
    uint64_t frame;
  } cases[] = {
      // 0.1 s at 44100 Hz is frame 4410, not 4409 as a binary fraction would give.
      {"0.1", 44100, 4410},      {"1:02:03.5", 48000, 178'728'000},
      {"3.999", 44100, 176'356},  // 176355.9
      {"0.09999", 44100, 4410},   // 4409.56
      {"0.0928", 44100, 4092},    // 4092.48
      {"0.000015625", 32000, 1},  // exactly half a frame
      {"0.000015624", 32000, 0}, {"2147483647.999999999", 384000, 2147483647ull * 384000 + 384000},
      {"0", 44100, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The parsed time is dereferenced unchecked, so each text in this table must be one that
    // parse_seconds accepts.
    EXPECT_EQ(tool::seconds_to_frames(*tool::parse_seconds(c.text), c.rate), c.frame);
  }
}

}  // namespace
