// Command-line parsing for the zova-alac subcommands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tool {

enum class SampleFormat { source, s16, s24, f32 };
enum class SourceKind { file, memory, user, url };

// A time given on the command line, kept exact: whole seconds plus
// nanoseconds, so that "0.1" at 44100 Hz is PCM frame 4410 and not 4409.
struct Seconds {
  uint64_t whole = 0;
  uint32_t nanos = 0;
};

// The first PCM frame at or after the instant (floor of time x rate).
uint64_t seconds_to_frames(Seconds time, uint32_t rate);
// Accepts "12", "12.5", ".5", "1:30", "1:02:03.25".
std::optional<Seconds> parse_seconds(const std::string& text);

struct CommonOptions {
  std::string plugin;  // empty: search the usual places
  SourceKind source = SourceKind::file;
  std::vector<std::string> inputs;
};

struct DecodeOptions {
  CommonOptions common;
  std::string output;  // empty: next to each input
  SampleFormat format = SampleFormat::source;
  bool raw = false;
  std::optional<Seconds> start;
  std::optional<Seconds> duration;
  bool force = false;
  bool quiet = false;
  unsigned jobs = 1;
  unsigned threads = 1;  // streams decoding one input
};

struct InfoOptions {
  CommonOptions common;
  bool json = false;
};

enum class Command { help, version, decode, info };

struct Arguments {
  Command command = Command::help;
  std::string help_topic;  // the subcommand whose help was asked for
  DecodeOptions decode;
  InfoOptions info;
};

// Either the parsed arguments or the one-line reason they are unusable.
struct ParseResult {
  std::optional<Arguments> arguments;
  std::string error;
};

ParseResult parse_arguments(const std::vector<std::string>& args);

const char* usage_text();
const char* decode_help_text();
const char* info_help_text();

}  // namespace tool
