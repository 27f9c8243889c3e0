// One input run through to its output: opened, cut to --start and
// --duration, decoded by one stream or several, converted, and handed to its
// sink.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/addon.h"
#include "core/md5.h"
#include "core/parallel.h"
#include "core/pcm.h"
#include "core/plan.h"
#include "core/progress.h"
#include "core/sink.h"
#include "core/source.h"

namespace tool {

enum class SampleFormat { source, s16, s24, f32 };

// A time kept exact: whole seconds plus nanoseconds, so that "0.1" at
// 44100 Hz is PCM frame 4410 and not 4409.
struct Seconds {
  uint64_t whole = 0;
  uint32_t nanos = 0;
};

// The PCM frame nearest the instant (a half rounds up), as sox counts its
// trims: --start 3.999 at 44100 Hz is frame 176356, not 176355.
inline uint64_t seconds_to_frames(Seconds time, uint32_t rate) {
  // nanos x rate stays below 10^9 x 2^32, well inside 64 bits.
  return time.whole * rate + (uint64_t{time.nanos} * rate + 500'000'000u) / 1'000'000'000u;
}

struct JobSettings {
  SourceKind source = SourceKind::file;
  SampleFormat format = SampleFormat::source;
  std::optional<Seconds> start;
  std::optional<Seconds> duration;
  bool force = false;  // replace existing outputs
  bool md5 = false;
  unsigned threads = 1;  // streams decoding one input
  // Damaged frames are written as silence with a warning instead of failing
  // the input; it still counts as failed.
  bool keep_going = false;
};

// "3 damaged frames, first at 0:09.288": the damage a stream recorded, with
// the first damaged frame's time; empty when there was none.
std::string damage_text(HostStream stream, uint64_t frame_bytes, uint32_t rate);

class InputJob {
 public:
  InputJob(const JobSettings& settings, const Addon& addon, Progress* progress)
      : settings_(settings), addon_(addon), progress_(progress) {}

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
  // once, the first of them this job's own.
  bool start_parallel(const std::string& input, uint64_t start_frame, uint64_t wanted,
                      Failure* failure);
  // The next PCM of the range from the parallel streams, written to `sink`;
  // where they give up, the stream is made ready to go on from there.
  bool write_parallel(Sink* sink, uint64_t* stream_bytes, bool* ended, Failure* failure);
  // The frames --start and --duration ask for: the first, and how many.
  bool cut(uint64_t* start_frame, uint64_t* wanted, Failure* failure) const;
  // The next read of one stream, converted where needed, written to `sink`.
  bool write_next(Sink* sink, uint32_t ask, uint64_t left, uint64_t* got, bool* ended,
                  Failure* failure);
  // Finishes the output of `frames` of the `wanted`, or abandons it where
  // anything failed or the input ended short.
  bool end_output(Sink* sink, uint64_t wanted, uint64_t frames, bool short_input, Failure* failure);
  // Adds PCM handed to the sink to the digest, with --md5.
  void digest(const uint8_t* pcm, size_t bytes) {
    if (md5_state_) md5_state_->update(pcm, bytes);
  }

  const JobSettings& settings_;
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
  std::unique_ptr<Md5Pipe> md5_state_;
  std::string md5_;
};

// Decodes `input` whole in its source format, writing nothing, and gives the
// MD5 of that PCM (what `decode --md5` prints for a default decode).
bool decode_md5(const Addon& addon, SourceKind source, const std::string& input, std::string* md5,
                Failure* failure);

}  // namespace tool
