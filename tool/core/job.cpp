#include "core/job.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/interrupt.h"
#include "core/progress.h"
#include "core/url_reason.h"

namespace tool {

namespace {

// Bytes asked of the stream per read: large enough that the per-call cost
// vanishes, small enough to stay in cache on the way to the output buffer.
constexpr uint32_t kReadBytes = 256 * 1024;

}  // namespace

bool InputJob::open(const std::string& input, Failure* failure) {
  const SourceKind source = settings_.source;
  // Whether a 24-bit source comes as floats is only known once it is open. An
  // input that cannot be opened again cheaply (a download, standard input) is
  // opened once, as floats, which hold every source exactly.
  const bool once = is_read_once(input);
  const bool float_first = settings_.format == SampleFormat::f32 || once;
  // 24-bit values of a 32-bit source are its top 24 bits, which only the
  // add-on's integers hold; an input opened once takes them whatever its bits.
  const bool s24 = settings_.format == SampleFormat::s24;
  const uint32_t first_flags =
      (float_first ? zova::kStreamFloat : 0) | (once && s24 ? zova::kAlacStreamIntegers : 0);
  if (!stream_.open(addon_, input, source, first_flags, failure) ||
      !stream_.query(&format_, failure))
    return false;
  bool want_float = float_first;
  switch (settings_.format) {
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
  const bool integers = s24 && want_float && (once || format_.bits > 24);
  const uint32_t flags =
      (want_float ? zova::kStreamFloat : 0) | (integers ? zova::kAlacStreamIntegers : 0);
  if (flags != first_flags) {
    if (!stream_.open(addon_, input, source, flags, failure) || !stream_.query(&format_, failure))
      return false;
  }
  stream_flags_ = flags;
  stream_value_bytes_ = want_float ? 4 : 2;
  conversion_.in_bytes = stream_value_bytes_;
  conversion_.out_bytes = bytes_per_value(encoding_);
  conversion_.convert = nullptr;
  conversion_.one_to_one = true;
  if (encoding_ == PcmEncoding::s16 && want_float) {
    conversion_.convert = floats_to_s16;
    conversion_.one_to_one = format_.bits <= 16;
  } else if (encoding_ == PcmEncoding::s24) {
    conversion_.convert = integers ? top_ints_to_s24 : want_float ? floats_to_s24 : s16_to_s24;
    conversion_.one_to_one = !want_float || format_.bits <= 24;
  }
  return true;
}

bool InputJob::read(void* buffer, uint32_t bytes, uint32_t* got, bool* ended, Failure* failure) {
  auto idle_since = std::chrono::steady_clock::time_point::min();
  uint64_t arrived = 0;
  std::unique_ptr<NetworkWait> wait;
  while (true) {
    if (interrupt_requested()) {
      failure->reason = "interrupted";
      return false;
    }
    const uint32_t result = zova_stream_read(stream_.handle(), buffer, bytes);
    *got = result & ~zova::kStreamEnded;
    *ended = (result & zova::kStreamEnded) != 0;
    if (*got > 0 || *ended) return true;
    // Nothing yet and no end: a download is behind the reader. A stall is
    // time without a byte arriving, not a frame that is slow to complete;
    // the host's own bound ends the download first and says why.
    const auto now = std::chrono::steady_clock::now();
    const uint64_t now_arrived = stream_.arrived();
    if (idle_since == std::chrono::steady_clock::time_point::min() || now_arrived != arrived) {
      idle_since = now;
      arrived = now_arrived;
    }
    if (wait == nullptr) wait = std::make_unique<NetworkWait>(input_);
    if (now - idle_since > std::chrono::milliseconds(stall_timeout_ms() + 1000)) {
      failure->reason = stream_.network_failure();
      if (failure->reason.empty()) failure->reason = "the download stalled";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool InputJob::skip_to_start(uint64_t start_frame, Failure* failure) {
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

bool InputJob::drop(uint64_t bytes, const char* short_reason, Failure* failure) {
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

bool InputJob::start_parallel(const std::string& input, uint64_t start_frame, uint64_t wanted,
                              Failure* failure) {
  const SourceKind source = settings_.source;
  // Only a source that can be read again and again, cheaply, by many streams.
  if (settings_.threads < 2 || is_read_once(input) ||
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
  parallel_ = std::make_unique<ParallelReader>(std::move(open), &stream_, range, settings_.threads,
                                               in_workers);
  std::string why;
  if (parallel_->start(&why)) return true;
  // It may have moved the stream while it measured a frame.
  parallel_.reset();
  return reopen(input, failure);
}

bool InputJob::reopen(const std::string& input, Failure* failure) {
  return stream_.open(addon_, input, settings_.source, stream_flags_, failure);
}

bool InputJob::write_parallel(Sink* sink, uint64_t* stream_bytes, bool* ended, Failure* failure) {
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
    digest(piece.data, piece.bytes);
    sink->write(piece.data, piece.bytes);
    return true;
  }
  // Converted here, in pieces that fit the output's buffer.
  const size_t step = Sink::kBlockLimit / conversion_.in_bytes / format_.channels *
                      conversion_.in_bytes * format_.channels;
  for (size_t at = 0; at < piece.bytes; at += step) {
    const size_t n = std::min(step, piece.bytes - at);
    const size_t values = n / conversion_.in_bytes;
    const size_t out_bytes = values * conversion_.out_bytes;
    uint8_t* to = sink->reserve(out_bytes);
    conversion_.convert(piece.data + at, values, to);
    digest(to, out_bytes);
    sink->commit(out_bytes);
  }
  return true;
}

bool InputJob::cut(uint64_t* start_frame, uint64_t* wanted, Failure* failure) const {
  const uint64_t total_frames = format_.length / (uint64_t{format_.channels} * stream_value_bytes_);
  *start_frame = 0;
  if (settings_.start) {
    *start_frame = seconds_to_frames(*settings_.start, format_.rate);
    if (*start_frame > 0 && *start_frame >= total_frames) {
      failure->reason = "--start lies at or beyond the end of the audio (" +
                        format_clock(total_frames, format_.rate, 3) + ")";
      return false;
    }
  }
  *wanted = total_frames - *start_frame;
  if (settings_.duration)
    *wanted = std::min(*wanted, seconds_to_frames(*settings_.duration, format_.rate));
  return true;
}

bool InputJob::write_next(Sink* sink, uint32_t ask, uint64_t left, uint64_t* got, bool* ended,
                          Failure* failure) {
  uint32_t read_bytes = 0;
  if (conversion_.convert == nullptr) {
    // s16 and f32 go from the stream straight into the output buffer.
    uint8_t* to = sink->reserve(ask);
    if (!read(to, ask, &read_bytes, ended, failure)) return false;
    *got = std::min<uint64_t>(read_bytes, left);
    digest(to, static_cast<size_t>(*got));
    sink->commit(static_cast<size_t>(*got));
    return true;
  }
  if (!read(scratch_.get(), ask, &read_bytes, ended, failure)) return false;
  *got = std::min<uint64_t>(read_bytes, left);
  const size_t values = static_cast<size_t>(*got) / conversion_.in_bytes;
  const size_t out_bytes = values * conversion_.out_bytes;
  uint8_t* to = sink->reserve(out_bytes);
  conversion_.convert(scratch_.get(), values, to);
  digest(to, out_bytes);
  sink->commit(out_bytes);
  return true;
}

bool InputJob::end_output(Sink* sink, uint64_t wanted, uint64_t frames, bool short_input,
                          Failure* failure) {
  // A write that fails now is seen before the output is finished.
  sink->flush();
  if (failure->reason.empty()) {
    if (sink->failed()) {
      failure->reason = sink->error();
    } else if (short_input && !stream_.network_failure().empty()) {
      failure->reason = stream_.network_failure();
    } else if (short_input) {
      failure->reason = "the audio ends after " + std::to_string(frames) + " of " +
                        std::to_string(wanted) + " PCM frames (damaged or truncated file)";
    }
  }
  if (!failure->reason.empty()) {
    sink->abandon(frames);
    return false;
  }
  std::string error;
  if (!sink->finish(frames, &error)) {
    failure->reason = error;
    return false;
  }
  return true;
}

std::string damage_text(HostStream stream, uint64_t frame_bytes, uint32_t rate) {
  uint64_t first = 0;
  const uint64_t count = zova_stream_damage(stream, &first);
  if (count == 0) return {};
  return std::to_string(count) +
         (count == 1 ? " damaged frame, first at " : " damaged frames, first at ") +
         format_clock(first / frame_bytes, rate, 3);
}

bool InputJob::run(const Plan& plan, Failure* failure) {
  scratch_.reset(new uint8_t[kReadBytes]);
  if (!open(plan.input, failure)) return false;

  const uint32_t channels = format_.channels;
  const uint64_t frame_bytes = uint64_t{channels} * stream_value_bytes_;
  uint64_t start_frame = 0;
  uint64_t wanted = 0;
  if (!cut(&start_frame, &wanted, failure)) return false;
  start_frame_ = start_frame;
  input_ = plan.input;
  // A test writes bare PCM into nothing.
  const std::unique_ptr<Sink> sink = make_sink(plan.output.empty() ? OutputType::raw : plan.type);
  SinkFormat format;
  // Before other threads decode with the stream.
  if (sink->wants_tags()) format.tags = stream_tags(stream_.handle());
  format.input = plan.input;
  format.kept = stream_.kept();
  if (!start_parallel(plan.input, start_frame, wanted, failure)) return false;
  if (!parallel_ && start_frame > 0 && !skip_to_start(start_frame, failure)) return false;

  std::string error;
  if (!sink->file().open(plan.output, settings_.force, &error)) {
    failure->reason = error;
    return false;
  }
  // 20-bit sources in 24-bit values say so in the header.
  const uint32_t valid_bits = encoding_ == PcmEncoding::s24 && format_.bits == 20 ? 20 : 0;
  format.layout = PcmLayout{encoding_, channels, format_.rate, valid_bits};
  format.frames = wanted;
  if (!sink->begin(format, &error)) {
    failure->reason = error;
    return false;
  }
  stream_.drop_kept();  // the tags and pictures are written
  if (settings_.md5) md5_state_ = std::make_unique<Md5Pipe>();

  Progress::Job* job = progress_->begin(plan.input, format_.rate, wanted);
  const uint32_t request = static_cast<uint32_t>(kReadBytes / frame_bytes * frame_bytes);
  uint64_t left = wanted * frame_bytes;
  uint64_t delivered = 0;  // bytes of stream output
  bool ended = false;
  while (left > 0 && !ended && !sink->failed()) {
    const uint32_t ask = static_cast<uint32_t>(std::min<uint64_t>(left, request));
    uint64_t got = 0;
    const bool written = parallel_ ? write_parallel(sink.get(), &got, &ended, failure)
                                   : write_next(sink.get(), ask, left, &got, &ended, failure);
    if (!written) break;
    left -= got;
    delivered += got;
    Progress::advance(job, got / frame_bytes);
  }
  progress_->end(job);
  if (md5_state_) md5_ = md5_state_->hex();
  // A download learns that its last frame holds less than its rounded
  // duration only when it decodes it: its length then ends there too.
  bool short_input = left > 0;
  if (short_input && ended) {
    const uint64_t now = zova_stream_length(stream_.handle(), 0) / frame_bytes;
    if (now < start_frame + wanted && start_frame + delivered / frame_bytes == now)
      short_input = false;
  }
  // Damage fails the input either way; with --keep-going its output stays.
  const std::string damage =
      failure->reason.empty() ? damage_text(stream_.handle(), frame_bytes, format_.rate) : "";
  if (!damage.empty() && !settings_.keep_going) failure->reason = damage;
  if (!end_output(sink.get(), wanted, delivered / frame_bytes, short_input, failure)) return false;
  if (damage.empty()) return true;
  failure->reason = damage + ", written as silence";
  return false;
}

bool decode_md5(const Addon& addon, SourceKind source, const std::string& input, std::string* md5,
                Failure* failure) {
  JobSettings settings;
  settings.source = source;
  settings.md5 = true;
  Progress silent(false, 1);
  InputJob job(settings, addon, &silent);
  Plan plan;
  plan.input = input;
  if (!job.run(plan, failure)) return false;
  *md5 = job.md5();
  return true;
}

}  // namespace tool
