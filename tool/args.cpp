/*
 * Turns the words of a command line into a checked ParseResult, and holds the help texts and the
 * step from decode options to batch settings. parse_arguments deals with help and unknown commands
 * itself, then lets CLI11 store flags, paths and inputs directly and the remaining values as plain
 * text. The small parse helpers turn that text into numbers and enums, each returning false with a
 * message when it refuses one. CLI11 writes through references to locals of parse_arguments, so
 * those must exist before options are registered and last until parsing ends. The arguments are
 * handed over only once the checks for the chosen command have passed.
 */
#include "args.h"

#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <cctype>
#include <charconv>
#include <string_view>
#include <thread>

namespace tool {

namespace {

// An exclusive limit of 2^31 seconds. It also keeps the base-60 sum in parse_seconds far from
// overflowing 64 bits.
constexpr uint64_t kMaxSeconds = uint64_t{1} << 31;
// The largest -j value accepted. The message in parse_jobs spells the number out, so the two must
// change together.
constexpr uint64_t kMaxJobs = 1024;
// Must name the same subcommands that parse_arguments registers. "help" is not among them because
// it is handled before CLI11 runs.
constexpr const char* kCommands[] = {"decode", "info", "test", "cover", "encode"};

// Takes plain ASCII digits only, so a sign, a space or an empty text is refused. Leading zeros are
// fine: "007" gives 7.
bool parse_digits(std::string_view text, uint64_t* value) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
  // from_chars reports a number beyond 64 bits as an error, so an overlong run of digits fails
  // instead of wrapping.
  return error == std::errc() && end == text.data() + text.size();
}

bool is_command(const std::string& word) {
  for (const char* command : kCommands)
    if (word == command) return true;
  return false;
}

// The subcommand a (possibly broken) command line is for: its first word that
// names one, before any "--".
std::string command_of(const std::vector<std::string>& args) {
  // Works on the raw words, before CLI11 has seen them, so that a line that later fails to parse
  // can still be tied to its command.
  for (const std::string& arg : args) {
    if (arg == "--") break;
    if (is_command(arg)) return arg;
  }
  // As a help topic, the empty name selects the general help text.
  return "";
}

// The option values that need more than CLI11's conversion, as given.
struct Texts {
  // An empty string stands for an option that was not given. The commands share one set, since a
  // line can hold only one subcommand.
  std::string format, type, source, start, duration, jobs, threads;
  std::string level, frame_length, rate, channels, bits, encode_type;
  std::vector<std::string> tags;
};

// Nothing given and "source" mean the same, so *format is written on every success. The comma
// expression in the last branch sets the message and yields false in one statement.
bool parse_format(const std::string& text, SampleFormat* format, std::string* error) {
  if (text.empty() || text == "source")
    *format = SampleFormat::source;
  else if (text == "s16")
    *format = SampleFormat::s16;
  else if (text == "s24")
    *format = SampleFormat::s24;
  else if (text == "f32")
    *format = SampleFormat::f32;
  else
    return (*error = "--format must be source, s16, s24 or f32, not '" + text + "'"), false;
  return true;
}

bool parse_type(const std::string& text, OutputType* type, std::string* error) {
  // Leaves *type as it was, so that the --raw check can tell an explicit type from none.
  if (text.empty()) return true;
  if (text == "wav")
    *type = OutputType::wav;
  else if (text == "raw")
    *type = OutputType::raw;
  else if (text == "flac")
    *type = OutputType::flac;
  else if (text == "aiff")
    *type = OutputType::aiff;
  else if (text == "w64")
    *type = OutputType::w64;
  else if (text == "rf64")
    *type = OutputType::rf64;
  else
    return (*error = "--type must be wav, raw, flac, aiff, w64 or rf64, not '" + text + "'"), false;
  return true;
}

// Serves decode, test and info. With no --source, the input is read as a file.
bool parse_source(const std::string& text, SourceKind* source, std::string* error) {
  if (text.empty() || text == "file")
    *source = SourceKind::file;
  else if (text == "memory")
    *source = SourceKind::memory;
  else if (text == "user")
    *source = SourceKind::user;
  else if (text == "url")
    *source = SourceKind::url;
  else if (text == "range")
    *source = SourceKind::range;
  else
    return (*error = "--source must be file, memory, user, url or range, not '" + text + "'"),
           false;
  return true;
}

bool parse_time(const char* name, const std::string& text, std::optional<Seconds>* time,
                std::string* error) {
  // Leaves *time alone, which keeps "not given" apart from an explicit time of 0.
  if (text.empty()) return true;
  *time = parse_seconds(text);
  // parse_seconds gives only an empty optional on failure, so the message with the option's name
  // is made here.
  if (!*time)
    *error = std::string(name) + " needs a time in seconds or [h:]m:s (e.g. 12.5, 0:05 or " +
             "1:02:03.5), not '" + text + "'";
  return time->has_value();
}

bool parse_jobs(const std::string& text, unsigned* jobs, std::string* error) {
  if (text.empty()) return true;
  uint64_t value = 0;
  // Both "1025" and "-1" end here, the second because parse_digits takes no sign.
  if (!parse_digits(text, &value) || value > kMaxJobs) {
    *error = "-j needs a number of jobs from 0 (one per core) to 1024, not '" + text + "'";
    return false;
  }
  // hardware_concurrency may return 0 when the core count is unknown; the lower bound of 1 keeps
  // at least one job.
  if (value == 0) value = std::max(1u, std::thread::hardware_concurrency());
  *jobs = static_cast<unsigned>(value);
  return true;
}

// Streams for one input: 0 is one per core, as for -j; more than 64 is no
// longer faster on any machine this runs on.
bool parse_threads(const std::string& text, unsigned* threads, std::string* error) {
  if (text.empty()) return true;
  uint64_t value = 0;
  // The limit is tested while the value is still 64 bits wide, before it is narrowed to unsigned.
  if (!parse_digits(text, &value) || value > 64) {
    *error = "--threads needs a number of threads from 0 (one per core) to 64, not '" + text + "'";
    return false;
  }
  // Zero is a request for the core count and is never passed on as a number of threads.
  if (value == 0) value = std::max(1u, std::thread::hardware_concurrency());
  *threads = static_cast<unsigned>(value);
  return true;
}

// A number option of encode within [low, high]; `what` says what it is.
bool parse_bounded(const char* name, const std::string& text, uint64_t low, uint64_t high,
                   const char* what, uint32_t* value, std::string* error) {
  // Leaves *value alone. parse_encode depends on this for --rate, --channels and --bits, where 0
  // means not given and the lower bound of 1 keeps a user from entering it.
  if (text.empty()) return true;
  uint64_t parsed = 0;
  // Compared in 64 bits before the cast, so --rate 4294967296 is refused and does not wrap to 0.
  if (!parse_digits(text, &parsed) || parsed < low || parsed > high) {
    *error = std::string(name) + " needs " + what + " from " + std::to_string(low) + " to " +
             std::to_string(high) + ", not '" + text + "'";
    return false;
  }
  *value = static_cast<uint32_t>(parsed);
  return true;
}

// Checks all that encode needs. CLI11 must already have filled in the output and the inputs, since
// both are examined here. On failure *e may be partly written, so the caller must drop it.
bool parse_encode(const Texts& texts, EncodeOptions* e, std::string* error) {
  // The chain stops at the first refusal, so the message belongs to the first bad option in this
  // order, not in the order typed.
  if (!parse_jobs(texts.jobs, &e->jobs, error) ||
      !parse_threads(texts.threads, &e->threads, error) ||
      !parse_bounded("--level", texts.level, 0, 4, "an effort", &e->level, error) ||
      !parse_bounded("--frame-length", texts.frame_length, 1, 262144, "samples per frame",
                     &e->frame_length, error) ||
      !parse_bounded("--rate", texts.rate, 1, UINT32_MAX, "a rate in Hz", &e->rate, error) ||
      !parse_bounded("--channels", texts.channels, 1, 8, "a channel count", &e->channels, error) ||
      !parse_bounded("--bits", texts.bits, 1, 32, "a sample size", &e->bits, error))
    return false;
  // The range check above lets through sizes such as 8 or 17; this narrows them to the four
  // allowed. Zero passes because it means that --bits was not given.
  if (e->bits != 0 && e->bits != 16 && e->bits != 20 && e->bits != 24 && e->bits != 32) {
    *error = "--bits needs 16, 20, 24 or 32, not '" + texts.bits + "'";
    return false;
  }
  // Counts how many of the three raw options are present. None means an ordinary input and three a
  // raw one; --rate and --bits without --channels count 2 and are refused.
  const int raw = (e->rate != 0) + (e->channels != 0) + (e->bits != 0);
  if (raw != 0 && raw != 3) {
    *error = "raw input needs all of --rate, --channels and --bits";
    return false;
  }
  for (const std::string& tag : texts.tags) {
    // Splits at the first '=', so "COMMENT=a=b" has the value "a=b". "TITLE=" is accepted with an
    // empty value, while "=x" has no name and is refused.
    const size_t equals = tag.find('=');
    if (equals == std::string::npos || equals == 0) {
      *error = "--tag needs NAME=VALUE, not '" + tag + "'";
      return false;
    }
    // Repeated names stay separate entries in the order given; nothing is merged here.
    e->tags.emplace_back(tag.substr(0, equals), tag.substr(equals + 1));
  }
  // An explicit type wins over the output's extension, so "--type m4a -o x.caf" is M4A.
  if (texts.encode_type == "caf" || texts.encode_type == "m4a") {
    e->caf = texts.encode_type == "caf";
  } else if (!texts.encode_type.empty()) {
    *error = "--type must be m4a or caf, not '" + texts.encode_type + "'";
    return false;
  } else {
    // Without a slash find_last_of returns npos, and adding 1 wraps it to 0, so the whole output
    // is taken as the name. Cutting off the folders keeps a dot in a folder name out of the test.
    std::string name = e->output.substr(e->output.find_last_of('/') + 1);
    // tolower is undefined for negative values other than EOF, which a plain char above 127 can
    // be, hence the cast to unsigned char first.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // "Song.CAF" counts as CAF, but a file called just ".caf" does not, because something must
    // come before the extension.
    e->caf = name.size() > 4 && name.compare(name.size() - 4, 4, ".caf") == 0;
  }
  // Has to follow the choice of type, since e->caf may come from the extension alone.
  if (e->caf && e->index_last) {
    *error = "--index-last is for M4A: a CAF file's packet table always comes before its audio";
    return false;
  }
  if (e->common.inputs.empty()) {
    *error = "encode needs at least one input file";
    return false;
  }
  // Two encoded files one after the other on standard output could not be told apart as files.
  if (e->output == "-" && e->common.inputs.size() > 1) {
    *error = "-o - writes one stream to standard output; give a folder for several inputs";
    return false;
  }
  return true;
}

void add_source(CLI::App* command, Texts* texts) {
  command->add_option("--source", texts->source);
}

}  // namespace

// Splits the text at the first dot, adds up the clock part in base 60 and turns the fraction into
// nanoseconds. "1:02:03.5" runs through 1, 62 and 3723 whole seconds, with 500,000,000
// nanoseconds.
std::optional<Seconds> parse_seconds(const std::string& text) {
  std::string_view clock = text;
  std::string_view fraction;
  const size_t dot = clock.find('.');
  if (dot != std::string_view::npos) {
    // A second dot ends up in the fraction, where the digit check refuses it.
    fraction = clock.substr(dot + 1);
    clock = clock.substr(0, dot);
    // "5." is refused, although ".5" is allowed below.
    if (fraction.empty()) return std::nullopt;
    for (char c : fraction)
      if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t whole = 0;
  // Skipped only for a text such as ".5", whose whole part stays 0. An empty text does enter the
  // loop and fails there, because parse_digits needs a digit.
  if (!clock.empty() || fraction.empty()) {
    // [[hours:]minutes:]seconds; the fields after the first are below 60,
    // written with one digit or two ("0:5" and "0:05" alike).
    int fields = 0;
    while (true) {
      const size_t colon = clock.find(':');
      // In the last field colon is npos, and substr then takes all that is left.
      const std::string_view field = clock.substr(0, colon);
      uint64_t value = 0;
      if (!parse_digits(field, &value) || value >= kMaxSeconds) return std::nullopt;
      // The first field has no such limit, so "90:00" is 5400 seconds, while "0:60" and "0:005"
      // are refused.
      if (fields > 0 && (field.size() > 2 || value >= 60)) return std::nullopt;
      // Both whole and value are below 2^31 here, so the product and the sum fit easily in 64
      // bits.
      whole = whole * 60 + value;
      // Tested after each field, so the next multiplication starts from a bounded number. A fourth
      // field, as in "1:2:3:4", fails here.
      if (whole >= kMaxSeconds || ++fields > 3) return std::nullopt;
      if (colon == std::string_view::npos) break;
      clock = clock.substr(colon + 1);
    }
  }
  Seconds time;
  time.whole = whole;
  // The worth of the first decimal in nanoseconds. "288" adds 200,000,000, 80,000,000 and
  // 8,000,000.
  uint32_t scale = 100'000'000;
  // Digits after the ninth are dropped, not rounded, so nanos stays at or below 999,999,999 and
  // never carries into the whole seconds.
  for (size_t i = 0; i < fraction.size() && i < 9; ++i, scale /= 10)
    time.nanos += static_cast<uint32_t>(fraction[i] - '0') * scale;
  return time;
}

// Returns either arguments or an error text, and does not print or exit. Help and version requests
// come back as commands of their own, for the caller to carry out.
ParseResult parse_arguments(const std::vector<std::string>& args) {
  ParseResult result;
  // Set before anything can fail, so each early return below carries the command's name too.
  result.command = command_of(args);
  if (args.empty()) {
    result.error = "no command given";
    return result;
  }
  Arguments parsed;
  if (args[0] == "help") {
    parsed.command = Command::help;
    // Only the first word after "help" counts; further words are ignored.
    if (args.size() > 1) parsed.help_topic = args[1];
    // help_text returns null for a topic it does not know, so its texts also serve as the list of
    // valid topics.
    if (help_text(parsed.help_topic) == nullptr) {
      result.error = "no help for '" + parsed.help_topic + "'";
      return result;
    }
    result.arguments = std::move(parsed);
    return result;
  }
  // Help wins over whatever else is wrong on the line.
  for (const std::string& arg : args) {
    // Words after "--" are inputs, so a file called "-h" can still be named there.
    if (arg == "--") break;
    if (arg == "-h" || arg == "--help") {
      parsed.command = Command::help;
      parsed.help_topic = result.command;
      result.arguments = std::move(parsed);
      return result;
    }
  }
  // A first word that starts with '-' is left to CLI11, because main options such as --plugin may
  // come before the command.
  if (args[0].empty() || (args[0][0] != '-' && !is_command(args[0]))) {
    result.error = "unknown command '" + args[0] + "'";
    return result;
  }

  // Our own help texts replace CLI11's; -h and --help are plain flags.
  CLI::App app("zova-alac");
  // Called without arguments, this removes CLI11's built-in help flag, which would otherwise clash
  // with the -h,--help added below.
  app.set_help_flag();
  // A repeated option takes its last value. Subcommands copy these defaults when they are added,
  // so this has to come before the add_subcommand calls.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // Zero subcommands must be allowed for "--version" on its own. A line that lacks a command it
  // needs is caught after parsing.
  app.require_subcommand(0, 1);
  bool help = false, version = false;
  app.add_flag("-h,--help", help);
  app.add_flag("-V,--version", version);
  app.add_option("--plugin", parsed.plugin);

  Texts texts;
  bool raw = false, sub_help = false;
  // decode and test fill the same options; test_only tells them apart after parsing.
  DecodeOptions& decode_options = parsed.decode;
  CLI::App* decode = app.add_subcommand("decode");
  CLI::App* test = app.add_subcommand("test");
  CLI::App* info = app.add_subcommand("info");
  CLI::App* cover = app.add_subcommand("cover");
  CLI::App* encode = app.add_subcommand("encode");
  for (CLI::App* command : {decode, test, info, cover, encode}) {
    // Options a subcommand does not know (--plugin, --version) are the main ones.
    command->set_help_flag();
    command->fallthrough();
    // One variable serves all five subcommands; which of them was meant is read from the parsed
    // subcommand.
    command->add_flag("-h,--help", sub_help);
  }
  // The options up to --skip-existing belong to decode alone. For test their texts stay empty, and
  // the shared checks below then keep the defaults.
  decode->add_option("-o,--output", decode_options.output);
  decode->add_option("--format", texts.format);
  decode->add_option("--type", texts.type);
  decode->add_flag("--raw", raw);
  decode->add_option("--start", texts.start);
  decode->add_option("--duration", texts.duration);
  decode->add_flag("-f,--force", decode_options.force);
  decode->add_flag("-F,--keep-going", decode_options.keep_going);
  decode->add_flag("--skip-existing", decode_options.skip_existing);
  for (CLI::App* command : {decode, test}) {
    // Both commands register against the same variables. This is harmless because at most one of
    // them can appear on a line.
    add_source(command, &texts);
    command->add_flag("-q,--quiet", decode_options.quiet);
    command->add_flag("-r,--recursive", decode_options.recursive);
    command->add_flag("--md5", decode_options.md5);
    command->add_option("-j,--jobs", texts.jobs);
    command->add_option("-t,--threads", texts.threads);
    command->add_option("inputs", decode_options.common.inputs);
  }
  add_source(info, &texts);
  info->add_flag("--json", parsed.info.json);
  info->add_flag("--md5", parsed.info.md5);
  info->add_option("inputs", parsed.info.common.inputs);
  cover->add_option("-o,--output", parsed.cover.output);
  cover->add_flag("-f,--force", parsed.cover.force);
  cover->add_flag("-a,--all", parsed.cover.all);
  cover->add_option("inputs", parsed.cover.common.inputs);
  EncodeOptions& enc = parsed.encode;
  encode->add_option("-o,--output", enc.output);
  encode->add_option("--type", texts.encode_type);
  encode->add_flag("-f,--force", enc.force);
  encode->add_flag("-q,--quiet", enc.quiet);
  encode->add_option("-j,--jobs", texts.jobs);
  encode->add_option("-t,--threads", texts.threads);
  encode->add_option("--level", texts.level);
  encode->add_option("--frame-length", texts.frame_length);
  encode->add_flag("--verify", enc.verify);
  encode->add_flag("--index-last", enc.index_last);
  encode->add_flag("--no-tags", enc.no_tags);
  // A vector option would otherwise go on taking words, so "--tag TITLE=x in.wav" would swallow
  // the input as a second tag. TakeAll overrides the TakeLast default, which would keep only the
  // final tag.
  encode->add_option("--tag", texts.tags)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  // Set up like --tag, so that each --cover takes one file and all of them are kept.
  encode->add_option("--cover", enc.covers)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  encode->add_option("--rate", texts.rate);
  encode->add_option("--channels", texts.channels);
  encode->add_option("--bits", texts.bits);
  encode->add_option("inputs", enc.common.inputs);
  // Makes CLI11 refuse a value attached to a flag, such as --force=false. It has to run after the
  // last option is added, since it visits only those already registered.
  for (CLI::App* command : {&app, decode, test, info, cover, encode})
    for (CLI::Option* option : command->get_options()) option->disable_flag_override();

  // CLI11 skips the first entry as the program name. The other pointers borrow from args, which
  // outlives the parse call.
  std::vector<const char*> argv{"zova-alac"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  // CLI11 reports unknown options and missing values by throwing; the exception's text becomes the
  // error.
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    result.error = e.what();
    return result;
  }

  CLI::App* chosen = nullptr;
  for (CLI::App* command : {decode, test, info, cover, encode})
    if (command->parsed()) chosen = command;
  // Catches help flags that the scan above cannot see because it compares whole words: in "decode
  // -qh" the h is found only when CLI11 splits the bundle.
  if (help || sub_help) {
    parsed.command = Command::help;
    // Help asked of the main program leaves the topic empty, which selects the general text.
    parsed.help_topic = sub_help && chosen != nullptr ? chosen->get_name() : "";
    result.arguments = std::move(parsed);
    return result;
  }
  // Comes before the test for a missing command, so that --version works alone. It also wins when
  // a command is present.
  if (version) {
    parsed.command = Command::version;
    result.arguments = std::move(parsed);
    return result;
  }
  // Reached by a line that has only main options, such as --plugin with a path.
  if (chosen == nullptr) {
    result.error = "no command given";
    return result;
  }

  // The helpers write their messages straight into the result. Each plain return below therefore
  // hands back an error with the arguments left unset.
  std::string& error = result.error;
  const std::string name = chosen->get_name();
  if (chosen == decode || chosen == test) {
    DecodeOptions& d = decode_options;
    d.test_only = chosen == test;
    if (!parse_format(texts.format, &d.format, &error) ||
        !parse_type(texts.type, &d.type, &error) ||
        !parse_source(texts.source, &d.common.source, &error) ||
        !parse_time("--start", texts.start, &d.start, &error) ||
        !parse_time("--duration", texts.duration, &d.duration, &error) ||
        !parse_jobs(texts.jobs, &d.jobs, &error) ||
        !parse_threads(texts.threads, &d.threads, &error))
      return result;
    // Needs the type already parsed. "--raw --type raw" is accepted as saying the same thing
    // twice, while "--raw --type wav" is refused.
    if (raw) {
      if (d.type != OutputType::automatic && d.type != OutputType::raw) {
        error = "--raw and --type " + texts.type + " contradict each other";
        return result;
      }
      d.type = OutputType::raw;
    }
    if (d.force && d.skip_existing) {
      error = "--force and --skip-existing contradict each other";
      return result;
    }
    d.common.plugin = parsed.plugin;
    if (d.common.inputs.empty()) {
      error = name + " needs at least one input file";
      return result;
    }
    // Several inputs would run together in one stream with nothing to part them.
    if (d.output == "-" && d.common.inputs.size() > 1) {
      error = "-o - writes one stream to standard output; give a folder for several inputs";
      return result;
    }
    parsed.command = d.test_only ? Command::test : Command::decode;
  } else if (chosen == encode) {
    parsed.encode.common.plugin = parsed.plugin;
    // On failure the partly filled options stay in the local variable and are dropped with it.
    if (!parse_encode(texts, &parsed.encode, &error)) return result;
    parsed.command = Command::encode;
  } else if (chosen == info) {
    if (!parse_source(texts.source, &parsed.info.common.source, &error)) return result;
    parsed.info.common.plugin = parsed.plugin;
    if (parsed.info.common.inputs.empty()) {
      error = "info needs at least one input file";
      return result;
    }
    parsed.command = Command::info;
  } else {
    CoverOptions& c = parsed.cover;
    c.common.plugin = parsed.plugin;
    if (c.common.inputs.empty()) {
      error = "cover needs at least one input file";
      return result;
    }
    // --all is refused even with one input, since that input may hold several pictures.
    if (c.output == "-" && (c.common.inputs.size() > 1 || c.all)) {
      error = "-o - writes one picture to standard output; give a folder for more";
      return result;
    }
    const bool folder = !c.output.empty() && c.output.back() == '/';
    // The file system is asked only when several inputs share an output without a trailing slash.
    // Other cases are decided from the text alone.
    if (c.common.inputs.size() > 1 && !c.output.empty() && !folder) {
      // Checked again when run: an existing folder need not end in '/'.
      struct stat existing;
      // stat follows symbolic links, so a link to a folder is accepted as a folder.
      if (stat(c.output.c_str(), &existing) != 0 || !S_ISDIR(existing.st_mode)) {
        error = "-o " + c.output + " with several inputs must be an existing folder or end in '/'";
        return result;
      }
    }
    parsed.command = Command::cover;
  }
  // The one place where the arguments of a working command are handed over, after its branch has
  // passed every check.
  result.arguments = std::move(parsed);
  return result;
}

// Sorts the options into those for the whole batch and those in settings.job for a single input.
// The output path, type, --skip-existing, test_only, plugin and inputs are not copied and have to
// be taken from the options themselves.
BatchSettings batch_settings(const DecodeOptions& options) {
  BatchSettings settings;
  settings.quiet = options.quiet;
  settings.recursive = options.recursive;
  settings.jobs = options.jobs;
  settings.job.source = options.common.source;
  settings.job.format = options.format;
  settings.job.start = options.start;
  settings.job.duration = options.duration;
  settings.job.force = options.force;
  settings.job.md5 = options.md5;
  settings.job.threads = options.threads;
  settings.job.keep_going = options.keep_going;
  return settings;
}

// Returns string literals, which live as long as the program and must not be freed. A new command
// needs a text here as well as an entry in kCommands and a subcommand in parse_arguments.
const char* help_text(const std::string& topic) {
  if (topic.empty())
    return "Usage: zova-alac COMMAND [options] INPUT...\n"
           "Decodes Apple Lossless (ALAC) audio in M4A files with the libzova_alac add-on.\n"
           "\n"
           "Commands:\n"
           "  decode   decode each INPUT to WAV, FLAC, AIFF, W64, RF64 or raw PCM\n"
           "  test     decode each INPUT without writing it and say whether it is sound\n"
           "  info     show the format, length, tags and cover art of each INPUT\n"
           "  cover    write the cover art of each INPUT to a file\n"
           "  encode   encode each INPUT (FLAC, WAV, AIFF, W64, RF64, raw PCM) to ALAC in M4A\n"
           "           or CAF\n"
           "\n"
           "  zova-alac COMMAND --help      options of a command\n"
           "  zova-alac --version           versions and where the add-on was found\n"
           "  --plugin PATH                 the add-on to load (any command, and --version)\n"
           "\n"
           "An INPUT starting with file://, http:// or https:// is opened as a URL; '-' is\n"
           "standard input, decoded as it arrives when its index comes first, else read\n"
           "whole into memory first.\n"
           "Exit status: 0 success, 1 when an input failed, 2 for a usage error,\n"
           "130 or 143 when stopped by Ctrl-C (SIGINT) or SIGTERM.\n";
  // The limits and choices in this text are written out by hand, so a change to a parse helper has
  // to be repeated here.
  if (topic == "decode")
    return "Usage: zova-alac decode [options] INPUT...\n"
           "\n"
           "  -o, --output PATH   the output file; '-' for standard output. With several\n"
           "                      inputs PATH must be an existing folder or end in '/'\n"
           "                      (then it is created). Default: each INPUT with its\n"
           "                      extension replaced (.wav, .flac, ...); a URL's output goes\n"
           "                      to the current folder; input '-' goes to standard output\n"
           "  --type TYPE         wav, flac, aiff, w64, rf64 or raw (headerless PCM).\n"
           "                      Default: from the output's extension, else wav; a WAV\n"
           "                      output past 4 GiB becomes RF64\n"
           "  --raw               the same as --type raw\n"
           "  --format FORMAT     source (default: 16-bit sources as s16, 24-bit as s24),\n"
           "                      s16, s24 or f32 (32-bit float; not for FLAC)\n"
           "  --start TIME        begin at this time (seconds, or [h:]m:s such as 0:5 or\n"
           "                      1:02:03.5), at the nearest PCM frame\n"
           "  --duration TIME     decode this long (or to the end), to the nearest frame\n"
           "  --md5               print the MD5 of the decoded PCM as written (the same as\n"
           "                      ffmpeg -f md5 of that sample format) with each input\n"
           "  --source KIND       how the add-on reads the input: file (default), memory\n"
           "                      (the file read into memory first), user (the tool's own\n"
           "                      file procedures), url, or range (an http:// URL read\n"
           "                      by byte ranges, as for a file whose index follows\n"
           "                      its audio)\n"
           "  -r, --recursive     an INPUT that is a folder stands for every ALAC file\n"
           "                      under it (.m4a, .m4b, .mp4 and .mov files with an ALAC\n"
           "                      track; the summary counts the others passed over); with\n"
           "                      -o FOLDER their paths are mirrored under FOLDER\n"
           "  -f, --force         overwrite an existing output file\n"
           "  --skip-existing     leave an existing output as it is and skip its input (a\n"
           "                      re-run goes on where the last one stopped)\n"
           "  -F, --keep-going    write damaged frames as silence and keep the output\n"
           "                      (the input still fails: exit status 1); without it a\n"
           "                      damaged input leaves no output\n"
           "  -q, --quiet         no progress display and no summary\n"
           "  -j, --jobs N        decode up to N inputs at the same time (0: one per core)\n"
           "  -t, --threads N     decode each input with N streams at once, each over its\n"
           "                      own part of the audio (0: one per core); the output is\n"
           "                      the same byte for byte. Local files by the file or user\n"
           "                      source only; others decode with one stream\n"
           "  --plugin PATH       the add-on to load (default: $ZOVA_PLUGIN_PATH, then\n"
           "                      next to the tool, then the lib folder of its prefix)\n"
           "Short options can be bundled: -qf is -q -f.\n";
  // The ranges for --level and --frame-length repeat the bounds passed to parse_bounded in
  // parse_encode and must stay in step with them.
  if (topic == "encode")
    return "Usage: zova-alac encode [options] INPUT...\n"
           "\n"
           "Encodes each INPUT (FLAC, WAV, AIFF, W64, RF64, raw PCM; '-' is standard input)\n"
           "to Apple Lossless in an M4A file, with its tags and cover art, or in a CAF file\n"
           "with its tags. The index (a CAF file's packet table) comes before the audio,\n"
           "so that players and downloads can stream the file.\n"
           "\n"
           "  -o, --output PATH   the output file; '-' for standard output. With several\n"
           "                      inputs PATH must be an existing folder or end in '/'.\n"
           "                      Default: each INPUT with its extension replaced by .m4a\n"
           "                      (.caf with --type caf)\n"
           "  --type TYPE         m4a or caf (Apple's Core Audio Format, which holds no\n"
           "                      cover art: pictures are left out, with a warning).\n"
           "                      Default: caf when -o names a .caf file, else m4a\n"
           "  --level N           encoder effort, 0 (fastest) to 4 (smallest); default 2\n"
           "  --frame-length N    samples per frame, 1 to 262144; default 4096\n"
           "  --verify            decode every frame again and compare it with the input\n"
           "  --index-last        M4A: write the index after the audio (no scratch file\n"
           "                      for a pipe input; such a file cannot be streamed)\n"
           "  --tag NAME=VALUE    set a tag (TITLE, ARTIST, TRACKNUMBER, ...: Vorbis comment\n"
           "                      names); replaces the input's values of NAME; repeatable\n"
           "  --cover FILE        a JPEG or PNG picture as cover art, instead of the\n"
           "                      input's; repeatable\n"
           "  --no-tags           leave out the input's tags and pictures\n"
           "  --rate HZ, --channels N, --bits N\n"
           "                      read the input as raw signed little-endian PCM\n"
           "  -f, --force         overwrite an existing output file\n"
           "  -q, --quiet         no progress display and no summary\n"
           "  -j, --jobs N        encode up to N inputs at the same time (0: one per core)\n"
           "  -t, --threads N     encode each input's frames on N threads (0: one per core);\n"
           "                      the output is the same byte for byte\n"
           "\n"
           "Exit status: 0 success, 1 when an input failed, 2 for a usage error or\n"
           "an input ALAC cannot hold (more than 8 channels, a sample size other than\n"
           "16, 20, 24 or 32 bits, float samples, a rate of 0, a speaker layout it has\n"
           "no place for, too many samples in a frame).\n";
  if (topic == "test")
    return "Usage: zova-alac test [options] INPUT...\n"
           "\n"
           "Decodes each INPUT to the end without writing anything and prints\n"
           "'INPUT: ok', or the reason it failed on standard error (exit status 1),\n"
           "such as '3 damaged frames, first at 0:09.288'.\n"
           "\n"
           "  --md5               print the MD5 of the decoded PCM (source format) too\n"
           "  --source KIND       file (default), memory, user, url or range\n"
           "  -r, --recursive     an INPUT that is a folder stands for every ALAC file\n"
           "                      under it, found by content as for decode -r\n"
           "  -q, --quiet         no progress display, and no 'ok' lines\n"
           "  -j, --jobs N        test up to N inputs at the same time (0: one per core)\n"
           "  -t, --threads N     decode each input with N streams at once (0: one per core)\n"
           "  --plugin PATH       the add-on to load\n";
  // The doubled backslash in the last line is needed: a single one before "u00XX" would start a
  // universal character name, and that is not a valid one.
  if (topic == "info")
    return "Usage: zova-alac info [options] INPUT...\n"
           "\n"
           "  --json              one JSON object per input and line\n"
           "  --md5               decode the audio and show the MD5 of its PCM (source\n"
           "                      format, as decode writes it by default)\n"
           "  --source KIND       file (default), memory, user, url or range\n"
           "  --plugin PATH       the add-on to load\n"
           "\n"
           "Text that is not valid UTF-8 is written to JSON with each such byte as \\u00XX.\n";
  if (topic == "cover")
    return "Usage: zova-alac cover [options] INPUT...\n"
           "\n"
           "Writes the first cover picture of each INPUT as it is stored (JPEG, PNG, ...).\n"
           "\n"
           "  -o, --output PATH   the picture file; '-' for standard output. With several\n"
           "                      inputs PATH must be an existing folder or end in '/'.\n"
           "                      Default: INPUT with its extension replaced by .jpg, .png,\n"
           "                      .gif or .bmp\n"
           "  -a, --all           every picture, in file order: song.jpg, song-2.png,\n"
           "                      song-3.jpg ... (each with its own type's extension)\n"
           "  -f, --force         overwrite an existing file\n";
  // Null, unlike the empty topic, means unknown. The help branch of parse_arguments turns it into
  // an error.
  return nullptr;
}

}  // namespace tool
