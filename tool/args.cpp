#include "args.h"

#include <cctype>
#include <charconv>
#include <functional>
#include <string_view>

namespace tool {

namespace {

constexpr uint64_t kMaxSeconds = uint64_t{1} << 31;

bool parse_digits(std::string_view text, uint64_t* value) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return error == std::errc() && end == text.data() + text.size();
}

std::optional<SampleFormat> parse_format(std::string_view text) {
  if (text == "source") return SampleFormat::source;
  if (text == "s16") return SampleFormat::s16;
  if (text == "s24") return SampleFormat::s24;
  if (text == "f32") return SampleFormat::f32;
  return std::nullopt;
}

std::optional<SourceKind> parse_source(std::string_view text) {
  if (text == "file") return SourceKind::file;
  if (text == "memory") return SourceKind::memory;
  if (text == "user") return SourceKind::user;
  if (text == "url") return SourceKind::url;
  return std::nullopt;
}

// Walks one subcommand's arguments. Options take their value as the next
// argument, glued to a short option ("-ofile", "-j4") or after "=" for a long
// one ("--format=s16"); "--" ends the options.
class OptionWalker {
 public:
  explicit OptionWalker(const std::vector<std::string>& args) : args_(args) {}

  // Handles one option: returns false with error() set when it is unusable.
  using Handler = std::function<bool(OptionWalker&, const std::string& name)>;

  bool run(std::vector<std::string>* inputs, const Handler& handle) {
    bool options_ended = false;
    while (index_ < args_.size()) {
      const std::string& arg = args_[index_++];
      if (options_ended || arg == "-" || arg.size() < 2 || arg[0] != '-') {
        inputs->push_back(arg);
        continue;
      }
      if (arg == "--") {
        options_ended = true;
        continue;
      }
      glued_.reset();
      std::string name = arg;
      if (arg[1] == '-') {
        const size_t equals = arg.find('=');
        if (equals != std::string::npos) {
          name = arg.substr(0, equals);
          glued_ = arg.substr(equals + 1);
        }
      } else if (arg.size() > 2) {
        name = arg.substr(0, 2);
        glued_ = arg.substr(2);
      }
      value_taken_ = false;
      if (!handle(*this, name)) return false;
      if (glued_ && !value_taken_) return fail("option " + name + " takes no value");
    }
    return true;
  }

  // The option's value; false with error() set when there is none.
  bool value(const std::string& name, std::string* out) {
    value_taken_ = true;
    if (glued_) {
      *out = *glued_;
      return true;
    }
    if (index_ >= args_.size()) return fail("option " + name + " needs a value");
    *out = args_[index_++];
    return true;
  }

  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  const std::vector<std::string>& args_;
  size_t index_ = 0;
  std::optional<std::string> glued_;
  bool value_taken_ = false;
  std::string error_;
};

// Options both subcommands understand; false when `name` is not one of them.
bool common_option(OptionWalker& walker, const std::string& name, CommonOptions* common,
                   bool* handled) {
  *handled = true;
  std::string value;
  if (name == "--plugin") {
    if (!walker.value(name, &value)) return false;
    if (value.empty()) return walker.fail("--plugin needs a path");
    common->plugin = value;
    return true;
  }
  if (name == "--source") {
    if (!walker.value(name, &value)) return false;
    const auto source = parse_source(value);
    if (!source)
      return walker.fail("--source must be file, memory, user or url, not '" + value + "'");
    common->source = *source;
    return true;
  }
  *handled = false;
  return true;
}

bool parse_decode(const std::vector<std::string>& args, DecodeOptions* options,
                  std::string* error) {
  OptionWalker walker(args);
  const bool ok = walker.run(&options->common.inputs, [options](OptionWalker& w,
                                                                const std::string& name) {
    bool handled = false;
    if (!common_option(w, name, &options->common, &handled)) return false;
    if (handled) return true;
    std::string value;
    if (name == "-o" || name == "--output") {
      if (!w.value(name, &value)) return false;
      if (value.empty()) return w.fail(name + " needs a path");
      options->output = value;
    } else if (name == "--format") {
      if (!w.value(name, &value)) return false;
      const auto format = parse_format(value);
      if (!format) return w.fail("--format must be source, s16, s24 or f32, not '" + value + "'");
      options->format = *format;
    } else if (name == "--raw") {
      options->raw = true;
    } else if (name == "--start" || name == "--duration") {
      if (!w.value(name, &value)) return false;
      const auto time = parse_seconds(value);
      if (!time)
        return w.fail(name + " needs a time in seconds (e.g. 12.5 or 1:30), not '" + value + "'");
      (name == "--start" ? options->start : options->duration) = *time;
    } else if (name == "-f" || name == "--force") {
      options->force = true;
    } else if (name == "-q" || name == "--quiet") {
      options->quiet = true;
    } else if (name == "-j" || name == "--jobs") {
      if (!w.value(name, &value)) return false;
      uint64_t jobs = 0;
      if (!parse_digits(value, &jobs) || jobs == 0 || jobs > 1024)
        return w.fail(name + " needs a number of jobs from 1 to 1024, not '" + value + "'");
      options->jobs = static_cast<unsigned>(jobs);
    } else if (name == "-t" || name == "--threads") {
      if (!w.value(name, &value)) return false;
      uint64_t threads = 0;
      if (!parse_digits(value, &threads) || threads == 0 || threads > 64)
        return w.fail(name + " needs a number of threads from 1 to 64, not '" + value + "'");
      options->threads = static_cast<unsigned>(threads);
    } else {
      return w.fail("unknown option " + name + " for decode");
    }
    return true;
  });
  if (!ok) {
    *error = walker.error();
    return false;
  }
  if (options->common.inputs.empty()) {
    *error = "decode needs at least one input file";
    return false;
  }
  if (options->output == "-" && options->common.inputs.size() > 1) {
    *error = "-o - writes one stream to standard output; give a folder for several inputs";
    return false;
  }
  return true;
}

bool parse_info(const std::vector<std::string>& args, InfoOptions* options, std::string* error) {
  OptionWalker walker(args);
  const bool ok =
      walker.run(&options->common.inputs, [options](OptionWalker& w, const std::string& name) {
        bool handled = false;
        if (!common_option(w, name, &options->common, &handled)) return false;
        if (handled) return true;
        if (name == "--json") {
          options->json = true;
          return true;
        }
        return w.fail("unknown option " + name + " for info");
      });
  if (!ok) {
    *error = walker.error();
    return false;
  }
  if (options->common.inputs.empty()) {
    *error = "info needs at least one input file";
    return false;
  }
  return true;
}

bool wants_help(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "--") return false;
    if (arg == "--help" || arg == "-h") return true;
  }
  return false;
}

}  // namespace

uint64_t seconds_to_frames(Seconds time, uint32_t rate) {
  // nanos x rate stays below 10^9 x 2^32, well inside 64 bits.
  return time.whole * rate + uint64_t{time.nanos} * rate / 1'000'000'000u;
}

std::optional<Seconds> parse_seconds(const std::string& text) {
  std::string_view clock = text;
  std::string_view fraction;
  const size_t dot = clock.find('.');
  if (dot != std::string_view::npos) {
    fraction = clock.substr(dot + 1);
    clock = clock.substr(0, dot);
    if (fraction.empty()) return std::nullopt;
    for (char c : fraction)
      if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t whole = 0;
  if (!clock.empty() || fraction.empty()) {
    // [[hours:]minutes:]seconds; the fields after the first have two digits.
    int fields = 0;
    while (true) {
      const size_t colon = clock.find(':');
      const std::string_view field = clock.substr(0, colon);
      uint64_t value = 0;
      if (!parse_digits(field, &value) || value >= kMaxSeconds) return std::nullopt;
      if (fields > 0 && (field.size() != 2 || value >= 60)) return std::nullopt;
      whole = whole * 60 + value;
      if (whole >= kMaxSeconds || ++fields > 3) return std::nullopt;
      if (colon == std::string_view::npos) break;
      clock = clock.substr(colon + 1);
    }
  }
  Seconds time;
  time.whole = whole;
  uint32_t scale = 100'000'000;
  for (size_t i = 0; i < fraction.size() && i < 9; ++i, scale /= 10)
    time.nanos += static_cast<uint32_t>(fraction[i] - '0') * scale;
  return time;
}

ParseResult parse_arguments(const std::vector<std::string>& args) {
  ParseResult result;
  Arguments parsed;
  if (args.empty()) {
    result.error = "no command given";
    return result;
  }
  const std::string& command = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "--help" || command == "-h" || command == "help") {
    parsed.command = Command::help;
    if (command == "help" && !rest.empty()) parsed.help_topic = rest[0];
  } else if (command == "--version" || command == "-V" || command == "version") {
    parsed.command = Command::version;
  } else if (command == "decode" || command == "info") {
    if (wants_help(rest)) {
      parsed.command = Command::help;
      parsed.help_topic = command;
    } else if (command == "decode") {
      parsed.command = Command::decode;
      if (!parse_decode(rest, &parsed.decode, &result.error)) return result;
    } else {
      parsed.command = Command::info;
      if (!parse_info(rest, &parsed.info, &result.error)) return result;
    }
  } else {
    result.error = "unknown command '" + command + "'";
    return result;
  }
  if (parsed.command == Command::help && !parsed.help_topic.empty() &&
      parsed.help_topic != "decode" && parsed.help_topic != "info") {
    result.error = "no help for '" + parsed.help_topic + "'";
    return result;
  }
  result.arguments = std::move(parsed);
  return result;
}

const char* usage_text() {
  return "Usage: zova-alac COMMAND [options] INPUT...\n"
         "Decodes Apple Lossless (ALAC) audio in M4A files with the libzova_alac add-on.\n"
         "\n"
         "Commands:\n"
         "  decode   decode each INPUT to a WAV file (or raw PCM)\n"
         "  info     show the format, length and tags of each INPUT\n"
         "\n"
         "  zova-alac decode --help   options of decode\n"
         "  zova-alac info --help     options of info\n"
         "  zova-alac --version       versions and where the add-on was found\n"
         "\n"
         "An INPUT starting with file://, http:// or https:// is opened as a URL.\n"
         "Exit status: 0 success, 1 when an input failed, 2 for a usage error.\n";
}

const char* decode_help_text() {
  return "Usage: zova-alac decode [options] INPUT...\n"
         "\n"
         "  -o, --output PATH   the output file; '-' for standard output; with several\n"
         "                      inputs a folder (created when missing). Default: each\n"
         "                      INPUT with its extension replaced by .wav (.raw with --raw);\n"
         "                      a URL's output goes to the current folder\n"
         "  --format FORMAT     source (default: 16-bit sources as s16, 24-bit as s24),\n"
         "                      s16, s24 or f32 (32-bit float)\n"
         "  --raw               headerless interleaved little-endian PCM instead of WAV\n"
         "  --start TIME        begin at this time (seconds, or [h:]m:s), sample-exact\n"
         "  --duration TIME     decode this long (or to the end)\n"
         "  --source KIND       how the add-on reads the input: file (default), memory\n"
         "                      (the file read into memory first), user (the tool's own\n"
         "                      file procedures) or url\n"
         "  -f, --force         overwrite an existing output file\n"
         "  -q, --quiet         no progress display\n"
         "  -j, --jobs N        decode up to N inputs at the same time\n"
         "  -t, --threads N     decode each input with N streams at once, each over its\n"
         "                      own part of the file; the output is the same byte for\n"
         "                      byte. Local files with the file or user source only\n"
         "  --plugin PATH       the add-on to load (default: $ZOVA_PLUGIN_PATH, then\n"
         "                      next to the tool, then ../lib, then the build tree)\n";
}

const char* info_help_text() {
  return "Usage: zova-alac info [options] INPUT...\n"
         "\n"
         "  --json              one JSON object per input and line\n"
         "  --source KIND       file (default), memory, user or url\n"
         "  --plugin PATH       the add-on to load\n"
         "\n"
         "Text that is not valid UTF-8 is written to JSON with each such byte as \\u00XX.\n";
}

}  // namespace tool
