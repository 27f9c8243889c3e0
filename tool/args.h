// Command-line parsing for the zova-alac subcommands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/batch.h"
#include "core/job.h"
#include "core/sink.h"
#include "core/source.h"

namespace tool {

// A time on the command line (core/job.h keeps it exact). Accepts "12", "12.5", ".5", "1:30",
// "0:5", "1:02:03.25".
std::optional<Seconds> parse_seconds(const std::string& text);

struct CommonOptions {
  std::string plugin;  // empty: search the usual places
  SourceKind source = SourceKind::file;
  std::vector<std::string> inputs;  // "-" is standard input
};

struct DecodeOptions {
  CommonOptions common;
  std::string output;  // empty: next to each input
  SampleFormat format = SampleFormat::source;
  OutputType type = OutputType::automatic;
  std::optional<Seconds> start;
  std::optional<Seconds> duration;
  bool force = false;
  bool skip_existing = false;  // keep existing outputs and skip their inputs
  bool recursive = false;      // folders stand for the ALAC files under them
  bool quiet = false;
  bool md5 = false;
  bool keep_going = false;  // write damaged frames as silence (the input still fails)
  bool test_only = false;   // `test`: decode, write nothing, report each input
  unsigned jobs = 1;
  unsigned threads = 1;  // streams decoding one input
};

struct InfoOptions {
  CommonOptions common;
  bool json = false;
  bool md5 = false;
};

struct CoverOptions {
  CommonOptions common;
  std::string output;  // empty: the input's name with the picture's extension
  bool force = false;
  bool all = false;  // every picture, not only the first
};

struct EncodeOptions {
  CommonOptions common;
  std::string output;  // empty: song.m4a (song.caf) beside each input
  bool caf = false;    // --type caf, or -o NAME.caf
  bool force = false;
  bool quiet = false;
  unsigned jobs = 1;
  unsigned threads = 1;
  uint32_t level = 2;
  uint32_t frame_length = 4096;
  bool verify = false;
  bool index_last = false;
  bool no_tags = false;
  std::vector<std::pair<std::string, std::string>> tags;  // --tag NAME=VALUE, in order
  std::vector<std::string> covers;                        // --cover FILE
  uint32_t rate = 0, channels = 0, bits = 0;              // raw input
};

enum class Command { help, version, decode, info, test, cover, encode };

struct Arguments {
  Command command = Command::help;
  std::string help_topic;  // the subcommand whose help was asked for
  std::string plugin;      // --plugin given before the command, or with --version
  DecodeOptions decode;    // decode and test
  InfoOptions info;
  CoverOptions cover;
  EncodeOptions encode;
};

// Either the parsed arguments or the one-line reason they are unusable, with
// the subcommand whose help the user should read ("" for the main help).
struct ParseResult {
  std::optional<Arguments> arguments;
  std::string error;
  std::string command;
};

ParseResult parse_arguments(const std::vector<std::string>& args);

// What decode and test options ask of the core: the batch and each input's job.
BatchSettings batch_settings(const DecodeOptions& options);

// The help of a subcommand ("" for the overview); null for an unknown one.
const char* help_text(const std::string& topic);

}  // namespace tool
