#include "decode.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "addon.h"
#include "interrupt.h"
#include "output.h"
#include "parallel.h"
#include "pcm.h"
#include "progress.h"
#include "sndfile_writer.h"
#include "wav.h"

namespace tool {

namespace {

// Bytes asked of the stream per read: large enough that the per-call cost
// vanishes, small enough to stay in cache on the way to the output buffer.
constexpr uint32_t kReadBytes = 256 * 1024;
// A download that delivers nothing for this long is given up.
constexpr auto kStallLimit = std::chrono::seconds(30);

struct Plan {
  std::string input;
  std::string output;  // "-" for standard output, empty for none (test)
  OutputType type = OutputType::wav;
  std::string error;  // set when the input cannot be decoded at all
};

std::string base_name(const std::string& input) {
  if (is_stdin(input)) return "stdin";
  std::string path = input;
  if (is_url(input)) {
    const size_t scheme = path.find("://");
    path = path.substr(scheme + 3);
    path = path.substr(0, path.find_first_of("?#"));
    const size_t slash = path.find('/');
    path = slash == std::string::npos ? "" : path.substr(slash);
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "/" || name == "." || name == "..") name = "stream";
  return name;
}

std::string replace_extension(const std::string& name, const char* extension) {
  const size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  return stem + extension;
}

std::string default_output(const std::string& input, const char* extension) {
  if (is_url(input)) return replace_extension(base_name(input), extension);
  const size_t slash = input.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : input.substr(0, slash + 1);
  return folder + replace_extension(base_name(input), extension);
}

bool is_folder(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat first, second;
  return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

std::string normal_key(const std::string& path) {
  std::error_code error;
  const auto absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.lexically_normal().string();
}

// The type an output name asks for, when --type does not say.
OutputType type_of_name(const std::string& name) {
  const size_t dot = name.rfind('.');
  const size_t slash = name.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return OutputType::wav;
  std::string extension = name.substr(dot + 1);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (extension == "flac") return OutputType::flac;
  if (extension == "aiff" || extension == "aif") return OutputType::aiff;
  if (extension == "w64") return OutputType::w64;
  if (extension == "rf64") return OutputType::rf64;
  if (extension == "raw") return OutputType::raw;
  return OutputType::wav;
}

bool is_library_type(OutputType type) {
  return type == OutputType::flac || type == OutputType::aiff || type == OutputType::w64;
}

const char* extension_of(OutputType type) {
  switch (type) {
    case OutputType::raw:
      return ".raw";
    case OutputType::flac:
      return ".flac";
    case OutputType::aiff:
      return ".aiff";
    case OutputType::w64:
      return ".w64";
    case OutputType::rf64:
      return ".rf64";
    case OutputType::automatic:
    case OutputType::wav:
      break;
  }
  return ".wav";
}

// Works out every output before anything is decoded, so that clashes are
// found while no file has been written. Returns 2 for a usage error, 1 for
// another, with `error` set; 0 otherwise.
int plan_outputs(const DecodeOptions& options, std::vector<Plan>* plans, std::string* error) {
  const char* extension = extension_of(options.type);
  const std::vector<std::string>& inputs = options.common.inputs;
  const std::string& output = options.output;
  const bool named = !output.empty() && output != "-";
  const bool to_folder = named && (output.back() == '/' || is_folder(output));
  if (named && inputs.size() > 1 && !to_folder) {
    // As flac does: a name that is not a folder would silently become one.
    *error = "-o " + output + " with several inputs must be an existing folder or end in '/'";
    return 2;
  }
  if (to_folder && !options.test_only) {
    std::error_code made;
    std::filesystem::create_directories(output, made);
    if (!is_folder(output)) {
      *error = "cannot create the output folder " + output + (made ? ": " + made.message() : "");
      return 1;
    }
  }
  std::set<std::string> taken;
  for (const std::string& input : inputs) {
    Plan plan;
    plan.input = input;
    if (options.test_only) {
      plan.output = "";
    } else if (to_folder) {
      std::string folder = output;
      while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
      plan.output = folder + "/" + replace_extension(base_name(input), extension);
    } else if (!output.empty()) {
      plan.output = output;
    } else if (is_stdin(input)) {
      plan.output = "-";  // as flac -d - does
    } else {
      plan.output = default_output(input, extension);
    }
    plan.type = options.type != OutputType::automatic       ? options.type
                : plan.output == "-" || plan.output.empty() ? OutputType::wav
                                                            : type_of_name(plan.output);
    if (is_library_type(plan.type) && !sndfile_available()) plan.error = sndfile_missing();
    if (!plan.output.empty() && plan.output != "-") {
      struct stat existing;
      if (!is_read_once(input) && same_file(input, plan.output)) {
        plan.error = "the output " + plan.output + " is the input itself";
      } else if (!options.force && stat(plan.output.c_str(), &existing) == 0 &&
                 S_ISREG(existing.st_mode)) {
        plan.error = plan.output + " exists (use --force to overwrite it)";
      } else if (!taken.insert(normal_key(plan.output)).second) {
        plan.error = "the output " + plan.output + " is also the output of an earlier input";
      }
    }
    plans->push_back(plan);
  }
  if (std::count(inputs.begin(), inputs.end(), std::string("-")) > 1) {
    *error = "standard input can be read only once";
    return 2;
  }
  return 0;
}

class Decoder {
 public:
  Decoder(const DecodeOptions& options, const Addon& addon, Progress* progress)
      : options_(options), addon_(addon), progress_(progress) {}

  bool run(const Plan& plan, Failure* failure);
  // The MD5 of the PCM written, once run() is done.
  const std::string& md5() const { return md5_; }

 private:
  bool open(const std::string& input, Failure* failure);
  // Opens the input again, as open() last opened it: a stream that has
  // decoded nothing, whatever this one did.
  bool reopen(const std::string& input, Failure* failure);
  bool skip_to_start(uint64_t start_frame, Failure* failure);
  // Reads and drops `bytes` of stream output; `short_reason` when it ends first.
  bool drop(uint64_t bytes, const char* short_reason, Failure* failure);
  // One read of the stream: its byte count, the end flag, and the stall guard.
  bool read(void* buffer, uint32_t bytes, uint32_t* got, bool* ended, Failure* failure);
  // With --threads, starts the streams that decode [start, start + wanted) at
  // once, the first of them this decoder's own.
  bool start_parallel(const std::string& input, uint64_t start_frame, uint64_t wanted,
                      Failure* failure);
  // The next PCM of the range from the parallel streams, written to `output`;
  // where they give up, the stream is made ready to go on from there.
  bool write_parallel(Output* output, uint64_t* stream_bytes, bool* ended, Failure* failure);

  const DecodeOptions& options_;
  const Addon& addon_;
  Progress* progress_;
  Stream stream_;
  uint32_t stream_flags_ = 0;
  Stream::Format format_;
  uint32_t stream_value_bytes_ = 2;  // 4 with float output
  PcmEncoding encoding_ = PcmEncoding::s16;
  PcmConversion conversion_;  // from the stream's values to the output's
  std::unique_ptr<uint8_t[]> scratch_;
  std::unique_ptr<ParallelReader> parallel_;
  uint64_t start_frame_ = 0;
  std::string input_;
  std::string md5_;
};

bool Decoder::open(const std::string& input, Failure* failure) {
  const SourceKind source = options_.common.source;
  // Whether a 24-bit source comes as floats is only known once it is open. An
  // input that cannot be opened again cheaply (a download, standard input) is
  // opened once, as floats, which hold every source exactly.
  const bool once = is_read_once(input);
  const bool float_first = options_.format == SampleFormat::f32 || once;
  if (!stream_.open(addon_, input, source, float_first ? zova::kStreamFloat : 0, failure) ||
      !stream_.query(&format_, failure))
    return false;
  bool want_float = float_first;
  switch (options_.format) {
    case SampleFormat::s16:
      encoding_ = PcmEncoding::s16;
      break;
    case SampleFormat::f32:
      encoding_ = PcmEncoding::f32;
      break;
    case SampleFormat::s24:
      encoding_ = PcmEncoding::s24;
      want_float = format_.bits > 16;
      break;
    case SampleFormat::source:
      // 32-bit sources as floats: the one format here that holds more than
      // 24 of their bits.
      encoding_ = format_.bits > 24   ? PcmEncoding::f32
                  : format_.bits > 16 ? PcmEncoding::s24
                                      : PcmEncoding::s16;
      want_float = format_.bits > 16;
      break;
  }
  if (once) want_float = true;
  if (want_float != float_first) {
    if (!stream_.open(addon_, input, source, zova::kStreamFloat, failure) ||
        !stream_.query(&format_, failure))
      return false;
  }
  stream_flags_ = want_float ? zova::kStreamFloat : 0;
  stream_value_bytes_ = want_float ? 4 : 2;
  conversion_.in_bytes = stream_value_bytes_;
  conversion_.out_bytes = bytes_per_value(encoding_);
  conversion_.convert = nullptr;
  conversion_.one_to_one = true;
  if (encoding_ == PcmEncoding::s16 && want_float) {
    conversion_.convert = floats_to_s16;
    conversion_.one_to_one = format_.bits <= 16;
  } else if (encoding_ == PcmEncoding::s24) {
    conversion_.convert = want_float ? floats_to_s24 : s16_to_s24;
    conversion_.one_to_one = !want_float || format_.bits <= 24;
  }
  return true;
}

bool Decoder::read(void* buffer, uint32_t bytes, uint32_t* got, bool* ended, Failure* failure) {
  auto idle_since = std::chrono::steady_clock::time_point::min();
  while (true) {
    if (interrupt_requested()) {
      failure->reason = "interrupted";
      return false;
    }
    const uint32_t result = zova_stream_read(stream_.handle(), buffer, bytes);
    *got = result & ~zova::kStreamEnded;
    *ended = (result & zova::kStreamEnded) != 0;
    if (*got > 0 || *ended) return true;
    // Nothing yet and no end: a download is behind the reader.
    const auto now = std::chrono::steady_clock::now();
    if (idle_since == std::chrono::steady_clock::time_point::min()) idle_since = now;
    if (now - idle_since > kStallLimit) {
      failure->reason = "the download stalled";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool Decoder::skip_to_start(uint64_t start_frame, Failure* failure) {
  const uint64_t frame_bytes = uint64_t{format_.channels} * stream_value_bytes_;
  const uint64_t target = start_frame * frame_bytes;
  const uint64_t landed = zova_stream_seek(stream_.handle(), target, 0);
  if (landed == UINT64_MAX) {
    failure->code = zova_error();
    failure->reason = "cannot seek to the start position";
    return false;
  }
  if (landed > target || (target - landed) % frame_bytes != 0) {
    failure->reason = "the stream landed at byte " + std::to_string(landed) +
                      ", not at or before the start position";
    return false;
  }
  // The seek lands on the start of the compressed frame holding the target;
  // what lies between is decoded and dropped.
  return drop(target - landed, "the audio ends before the start position", failure);
}

bool Decoder::drop(uint64_t bytes, const char* short_reason, Failure* failure) {
  uint64_t left = bytes;
  while (left > 0) {
    uint32_t got = 0;
    bool ended = false;
    const uint32_t ask = static_cast<uint32_t>(std::min<uint64_t>(left, kReadBytes));
    if (!read(scratch_.get(), ask, &got, &ended, failure)) return false;
    left -= std::min<uint64_t>(got, left);
    if (ended && left > 0) {
      failure->reason = short_reason;
      return false;
    }
  }
  return true;
}

bool Decoder::start_parallel(const std::string& input, uint64_t start_frame, uint64_t wanted,
                             Failure* failure) {
  const SourceKind source = options_.common.source;
  // Only a source that can be read again and again, cheaply, by many streams.
  if (options_.threads < 2 || is_read_once(input) ||
      (source != SourceKind::file && source != SourceKind::user))
    return true;
  const uint64_t frame_bytes = uint64_t{format_.channels} * stream_value_bytes_;
  const uint32_t flags = stream_flags_;
  ParallelReader::Opener open = [this, input, source, flags](Stream* stream, Failure* why) {
    return stream->open(addon_, input, source, flags, why);
  };
  const ParallelReader::Range range{frame_bytes, start_frame * frame_bytes,
                                    (start_frame + wanted) * frame_bytes};
  // The workers convert as they decode, unless the conversion drops bits:
  // their overlaps are compared as they hand them on.
  const PcmConversion in_workers = conversion_.one_to_one ? conversion_ : PcmConversion{};
  parallel_ = std::make_unique<ParallelReader>(std::move(open), &stream_, range, options_.threads,
                                               in_workers);
  std::string why;
  if (parallel_->start(&why)) return true;
  // It may have moved the stream while it measured a frame.
  parallel_.reset();
  return reopen(input, failure);
}

bool Decoder::reopen(const std::string& input, Failure* failure) {
  return stream_.open(addon_, input, options_.common.source, stream_flags_, failure);
}

bool Decoder::write_parallel(Output* output, uint64_t* stream_bytes, bool* ended,
                             Failure* failure) {
  *stream_bytes = 0;
  if (interrupt_requested()) {
    failure->reason = "interrupted";
    return false;
  }
  const ParallelReader::Piece piece = parallel_->next();
  if (piece.gave_up) {
    // The chunks do not join exactly (or a stream failed): from here the
    // input is decoded as without threads, by a stream that has decoded
    // nothing yet, from the start, and what has been written is dropped.
    const uint64_t delivered = parallel_->delivered();
    parallel_.reset();
    if (!reopen(input_, failure)) return false;
    if (start_frame_ > 0 && !skip_to_start(start_frame_, failure)) return false;
    return drop(delivered, "the audio ends earlier than with several streams", failure);
  }
  if (piece.done) {
    *ended = true;
    return true;
  }
  *stream_bytes = piece.stream_bytes;
  if (conversion_.convert == nullptr || conversion_.one_to_one) {
    output->write(piece.data, piece.bytes);
    return true;
  }
  // Converted here, in pieces that fit the output's buffer.
  const size_t step = Output::buffer_size() / conversion_.in_bytes / format_.channels *
                      conversion_.in_bytes * format_.channels;
  for (size_t at = 0; at < piece.bytes; at += step) {
    const size_t n = std::min(step, piece.bytes - at);
    const size_t values = n / conversion_.in_bytes;
    conversion_.convert(piece.data + at, values, output->reserve(values * conversion_.out_bytes));
    output->commit(values * conversion_.out_bytes);
  }
  return true;
}

bool Decoder::run(const Plan& plan, Failure* failure) {
  scratch_.reset(new uint8_t[kReadBytes]);
  if (!open(plan.input, failure)) return false;

  const uint32_t channels = format_.channels;
  const uint64_t frame_bytes = uint64_t{channels} * stream_value_bytes_;
  const uint64_t total_frames = format_.length / frame_bytes;
  uint64_t start_frame = 0;
  if (options_.start) {
    start_frame = seconds_to_frames(*options_.start, format_.rate);
    if (start_frame > 0 && start_frame >= total_frames) {
      failure->reason = "--start lies at or beyond the end of the audio (" +
                        format_clock(total_frames, format_.rate, 3) + ")";
      return false;
    }
  }
  uint64_t wanted = total_frames - start_frame;
  if (options_.duration)
    wanted = std::min(wanted, seconds_to_frames(*options_.duration, format_.rate));
  start_frame_ = start_frame;
  input_ = plan.input;
  const bool library = !plan.output.empty() && is_library_type(plan.type);
  // Before other threads decode with the stream.
  const Tags tags = library ? stream_tags(stream_.handle()) : Tags{};
  if (!start_parallel(plan.input, start_frame, wanted, failure)) return false;
  if (!parallel_ && start_frame > 0 && !skip_to_start(start_frame, failure)) return false;

  Output output;
  std::string error;
  bool opened = true;
  if (plan.output.empty())
    output.open_null();
  else if (plan.output == "-")
    opened = output.open_stdout(&error);
  else
    opened = output.open_path(plan.output, options_.force, &error);
  if (!opened) {
    failure->reason = error;
    return false;
  }
  // 20-bit sources in 24-bit values say so in the header.
  const uint32_t valid_bits = encoding_ == PcmEncoding::s24 && format_.bits == 20 ? 20 : 0;
  const PcmLayout layout{encoding_, channels, format_.rate, valid_bits};
  const bool header = !plan.output.empty() && !library && plan.type != OutputType::raw;
  const WavKind kind = plan.type == OutputType::rf64 ? WavKind::rf64 : wav_kind_for(layout, wanted);
  SndfileWriter writer;
  if (library) {
    if (!writer.open(plan.type, layout, tags, output.library_fd(), output.scratch_folder(),
                     &error)) {
      failure->reason = error;
      return false;
    }
    output.set_sink([&writer](const uint8_t* data, size_t bytes, std::string* why) {
      return writer.write(data, bytes, why);
    });
  }
  if (header) {
    const std::vector<uint8_t> bytes = wav_header(layout, wanted, kind);
    // Alone, so that the samples start aligned in the output buffer.
    output.write(bytes.data(), bytes.size());
    output.flush();
  }
  if (options_.md5) output.md5_start();

  Progress::Job* job = progress_->begin(plan.input, format_.rate, wanted);
  const uint32_t request = static_cast<uint32_t>(kReadBytes / frame_bytes * frame_bytes);
  uint64_t left = wanted * frame_bytes;
  uint64_t delivered = 0;  // bytes of stream output
  bool ended = false;
  while (left > 0 && !ended && !output.failed()) {
    const uint32_t ask = static_cast<uint32_t>(std::min<uint64_t>(left, request));
    uint64_t got = 0;
    if (parallel_) {
      if (!write_parallel(&output, &got, &ended, failure)) break;
    } else if (conversion_.convert == nullptr) {
      // s16 and f32 go from the stream straight into the output buffer.
      uint8_t* to = output.reserve(ask);
      uint32_t read_bytes = 0;
      if (!read(to, ask, &read_bytes, &ended, failure)) break;
      got = std::min<uint64_t>(read_bytes, left);
      output.commit(static_cast<size_t>(got));
    } else {
      uint32_t read_bytes = 0;
      if (!read(scratch_.get(), ask, &read_bytes, &ended, failure)) break;
      got = std::min<uint64_t>(read_bytes, left);
      const size_t values = static_cast<size_t>(got) / conversion_.in_bytes;
      const size_t out_bytes = values * conversion_.out_bytes;
      conversion_.convert(scratch_.get(), values, output.reserve(out_bytes));
      output.commit(out_bytes);
    }
    left -= got;
    delivered += got;
    Progress::advance(job, got / frame_bytes);
  }
  progress_->end(job);
  md5_ = output.md5_finish();

  const uint64_t frames = delivered / frame_bytes;
  if (failure->reason.empty()) {
    if (output.failed()) {
      failure->reason = output.error();
    } else if (left > 0) {
      failure->reason = "the audio ends after " + std::to_string(frames) + " of " +
                        std::to_string(wanted) + " PCM frames (damaged or truncated file)";
    }
  }
  if (!failure->reason.empty()) {
    // libsndfile lets go of the descriptor before the output closes it.
    if (library) {
      output.set_sink(nullptr);
      writer.abandon();
    }
    if (plan.output == "-") {
      // Standard output cannot be taken back, but its header can tell the truth.
      if (header) output.rewrite_start(wav_header(layout, frames, kind));
      output.finish(&error);
    } else {
      output.discard();
    }
    return false;
  }
  if (header && wav_needs_pad(layout, frames)) output.write("", 1);
  if (library) {
    output.set_sink(nullptr);
    if (output.failed() || !writer.finish(&output, &error)) {
      failure->reason = output.failed() ? output.error() : error;
      if (plan.output != "-") output.discard();
      return false;
    }
  }
  if (!output.finish(&error)) {
    failure->reason = error;
    return false;
  }
  return true;
}

}  // namespace

bool decode_md5(const Addon& addon, const CommonOptions& common, const std::string& input,
                std::string* md5, Failure* failure) {
  DecodeOptions options;
  options.common = common;
  options.test_only = true;
  options.md5 = true;
  Progress silent(false, 1);
  Decoder decoder(options, addon, &silent);
  Plan plan;
  plan.input = input;
  if (!decoder.run(plan, failure)) return false;
  *md5 = decoder.md5();
  return true;
}

int run_decode(const DecodeOptions& options, const Addon& addon) {
  std::string error;
  std::vector<Plan> plans;
  const int refused = plan_outputs(options, &plans, &error);
  if (refused != 0) {
    print_error_line("zova-alac: " + error);
    if (refused == 2)
      print_error_line(std::string("Try 'zova-alac ") + (options.test_only ? "test" : "decode") +
                       " --help'.");
    return refused;
  }
  const bool show = !options.quiet && isatty(STDERR_FILENO) != 0;
  std::vector<char> ok(plans.size(), 0);
  {
    Progress progress(show, plans.size());
    std::atomic<size_t> next{0};
    const auto work = [&] {
      for (size_t i = next++; i < plans.size(); i = next++) {
        if (interrupt_requested()) return;
        Failure failure;
        std::string md5;
        if (plans[i].error.empty()) {
          try {
            Decoder decoder(options, addon, &progress);
            ok[i] = decoder.run(plans[i], &failure);
            md5 = decoder.md5();
          } catch (const std::exception& e) {
            failure.reason = e.what();
          }
        } else {
          failure.reason = plans[i].error;
        }
        if (!ok[i]) {
          print_error_line("zova-alac: " + plans[i].input + ": " + failure_text(failure));
          continue;
        }
        // With the PCM on standard output, the digest goes to standard error.
        if (options.md5 && plans[i].output == "-")
          print_error_line(md5 + "  " + plans[i].input);
        else if (options.md5)
          print_output_line(md5 + "  " + plans[i].input);
        if (options.test_only && !options.quiet) print_output_line(plans[i].input + ": ok");
      }
    };
    const size_t threads = std::min<size_t>(options.jobs, plans.size());
    std::vector<std::thread> pool;
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (std::thread& thread : pool) thread.join();
    progress.stop();
    if (!interrupt_requested())
      progress.print_summary(static_cast<size_t>(std::count(ok.begin(), ok.end(), 0)),
                             options.test_only ? "tested" : "decoded");
  }
  return std::all_of(ok.begin(), ok.end(), [](char v) { return v != 0; }) ? 0 : 1;
}

}  // namespace tool
