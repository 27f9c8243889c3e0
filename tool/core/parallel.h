// One input decoded by several streams of the add-on at once, its PCM handed
// on in order as if one stream had decoded it.
//
// The wanted range of stream output is cut into chunks. Each of N workers
// takes the next chunk and a free buffer (there are a few more buffers than
// workers) and decodes the chunk with its own stream, converted to the
// output's format as it reads it, so that the one thread that writes the
// output copies nothing and converts nothing.
//
// A frame may carry values over to the next (a channel that is not rebuilt
// repeats the previous frame's samples; a one-channel element leaves the
// other channel's values as they were), which a stream that seeks has from
// whatever it decoded before. The add-on says, after a seek, from where its
// output is known to be a decode from the start's (ZOVA_LENGTH_EXACT_FROM):
// a worker seeks to its chunk's first frame and decodes nothing before it,
// and only where the add-on says the chunk used what came before the seek
// does it decode again from the frame before (the overlap), dropping that
// frame. Values a chunk's frames made themselves are the same whichever
// stream decodes them, so a chunk the add-on vouches for is byte for byte the
// sequential decode's, even where that decode itself started at a seek.
//
// A worker that finds no free buffer, or no chunk left, helps instead: it
// takes the second half of what is left of the earliest chunk still being
// decoded (the one the output waits for, when a stream is held up) and
// decodes it into its place in that chunk's buffer, with the same check.
// Where nothing is left to split but a read of that chunk has taken several
// times as long as reads take (its thread is not running: a core shared with
// other work runs it in slices of milliseconds), an idle worker decodes that
// read again into a side buffer of its own, and the rest of that part into
// the chunk; what the slow stream still writes is not used.
//
// When there are no more processors allowed than workers, each worker keeps
// to one of them: a thread that waits and is woken goes to an idle processor,
// so otherwise none stays on one that other work keeps busy, and the process
// gets no share of it.
//
// Where a chunk cannot be vouched for, the reader gives up at that chunk's
// first byte: the caller decodes the rest with one stream, from the start as
// the sequential decode would. A stream that fails, seeks elsewhere than
// asked, ends inside a chunk or meets a damaged frame gives up the same way,
// and the sequential decode then meets the fault itself and reports it as it
// always does: its stream alone has counted every damaged frame, once.
//
// An add-on that does not answer that query has each chunk decoded with its
// overlap, and the overlap compared byte for byte, as output bytes, with the
// end of the chunk before, which was decoded with the true history; no worker
// helps then. The comparison sees what the overlap puts out, not the
// decoder's state: state that leaves no trace in the overlap's output is not
// seen. A caller whose conversion drops bits converts on its own side, so
// that output bytes compare as the stream's bytes would.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/pcm.h"
#include "core/source.h"

namespace tool {

// For tests: chunk_bytes 0 lets the reader choose (it rounds any choice up to
// whole frames); stream_per_chunk opens a new stream for every chunk and every
// part taken over, so that what it inherits from the stream's past is known;
// compare_overlaps decodes and compares every overlap as with an add-on that
// does not vouch for its output (and no worker helps); help false keeps each
// chunk to the worker that took it; read_bytes (0: the reader's choice) is how
// much a worker reads at a time, and so how finely a helper can take over;
// hold_first_chunk keeps the first chunk's worker after its first read until
// another worker has taken part of that chunk over, or none is left to; with
// hold_until_taken_over, until another has taken over the read it made, as
// from a stream that is not running; pin false leaves the workers to the
// scheduler whatever the processors allowed.
struct ParallelTuning {
  uint64_t chunk_bytes = 0;
  bool stream_per_chunk = false;
  bool compare_overlaps = false;
  bool help = true;
  uint32_t read_bytes = 0;
  bool hold_first_chunk = false;
  bool hold_until_taken_over = false;
  bool pin = true;
};

class ParallelReader {
 public:
  // Opens one more stream of the input, as the caller opened its own.
  using Opener = std::function<bool(Stream* stream, Failure* failure)>;

  // Bytes of stream output: [begin, end), both multiples of frame_bytes.
  struct Range {
    uint64_t frame_bytes = 0;
    uint64_t begin = 0;
    uint64_t end = 0;
  };

  using Tuning = ParallelTuning;

  // `first`, when not null, is a stream of the input the caller lends, from
  // which nothing has been read yet: the first worker decodes with it, and
  // it is left wherever that worker left it. `conversion` must be one to one.
  ParallelReader(Opener open, Stream* first, Range range, unsigned streams,
                 PcmConversion conversion = {}, Tuning tuning = {});
  ~ParallelReader();
  ParallelReader(const ParallelReader&) = delete;
  ParallelReader& operator=(const ParallelReader&) = delete;

  // Measures a frame with the first stream, plans the chunks and starts the
  // workers. False when parallel decoding does not pay or cannot start (too
  // short, one stream, a stream that cannot seek); then nothing was read,
  // the first stream may have been moved, and the caller decodes
  // sequentially, with the reason in *why.
  bool start(std::string* why);

  // The next bytes of the range in order, converted: a view into the
  // reader's buffer, valid until the next call. `done` once the whole range
  // has been handed on; `gave_up` when the reader gave up, and then stream
  // bytes [begin, begin + delivered()) are what was handed on, exact, and the
  // caller goes on sequentially from there.
  struct Piece {
    const uint8_t* data = nullptr;
    size_t bytes = 0;           // output bytes
    uint64_t stream_bytes = 0;  // the stream output they come from
    bool done = false;
    bool gave_up = false;
  };
  Piece next();
  uint64_t delivered() const { return delivered_; }

  // How the range was split, and why the reader gave up, if it did.
  struct Report {
    uint64_t chunk_bytes = 0;
    uint64_t chunks = 0;
    unsigned streams = 0;
    uint64_t buffers = 0;
    uint64_t frame_hint = 0;  // bytes of output of one compressed frame, as measured
    uint64_t verified = 0;    // chunks after the first vouched for, or whose overlap matched
    bool vouched = false;     // the add-on vouches for its output after a seek
    uint64_t helped = 0;      // parts of chunks that another worker took over
    uint64_t taken_over = 0;  // reads under way too long, decoded again by another worker
    bool pinned = false;      // each worker kept to one processor
    uint64_t redone = 0;      // chunks or parts decoded again from the frame before
    uint64_t gave_up_at = 0;  // bytes from begin; meaningful when gave_up
    bool gave_up = false;
    std::string why;
  };
  const Report& report() const { return report_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Part;
  struct Slot;
  enum class ReadEnd { done, ended, inexact, stopped, shadowed };
  void work(unsigned worker);
  void plan_processors(unsigned streams);
  void keep_to_processor(std::thread& thread, unsigned worker) const;
  bool find_help(Slot** slot, unsigned* part);
  bool take_over(unsigned worker, Slot** slot, unsigned* part, Clock::time_point* wake);
  void leave_slot(Slot* slot);
  bool fill_part(Stream* stream, Slot* slot, unsigned part, uint8_t* stage, uint8_t* side);
  bool fill_compared(Stream* stream, Slot* slot, uint8_t* stage);
  bool seek_and_drop(HostStream handle, uint64_t target, uint64_t to, uint8_t* stage,
                     std::string* problem);
  ReadEnd read(HostStream handle, uint8_t* to, uint64_t bytes, uint8_t* stage, Slot* slot,
               unsigned part, uint64_t exact_at, uint64_t damaged_before = 0);
  uint64_t on_grid(uint64_t x) const;
  uint64_t chunk_begin(uint64_t chunk) const;
  size_t out_bytes(uint64_t stream_bytes) const;
  bool next_chunk();
  void stop_workers();
  void give_up(const std::string& why);

  Opener open_;
  Stream* first_;
  Range range_;
  unsigned wanted_streams_;
  PcmConversion conversion_;
  Tuning tuning_;
  uint64_t chunk_bytes_ = 0;
  uint64_t chunks_ = 0;
  uint64_t regular_ = 0;  // chunks of chunk_bytes_; the rest of short_bytes_
  uint64_t short_bytes_ = 0;
  uint64_t overlap_ = 0;  // how far before its chunk a worker starts decoding: one frame
  uint64_t grid_ = 0;     // the start of a frame, from which frames lie overlap_ apart
  bool vouched_ = false;  // the add-on answers ZOVA_LENGTH_EXACT_FROM
  bool helping_ = false;
  uint32_t read_bytes_ = 0;
  size_t body_at_ = 0;  // where a chunk starts in its buffer, after room for an overlap

  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<Slot*> free_;                         // buffers no chunk is using
  std::vector<std::unique_ptr<uint8_t[]>> stages_;  // one per worker
  std::vector<std::unique_ptr<uint8_t[]>> sides_;   // one per worker, for a read taken over
  std::vector<char> side_used_;                     // a chunk not handed on yet uses it
  std::vector<int> processors_;  // the one each worker keeps to, when they keep to one
  double ns_per_byte_ = 0;       // how long reads take, smoothed
  uint64_t next_ = 0;            // the next chunk a worker takes
  unsigned running_ = 0;         // workers that have not returned
  bool first_held_ = false;      // hold_first_chunk: its worker has read and waits
  std::vector<std::thread> threads_;
  Stream own_first_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<bool> stopping_{false};

  // The consumer's side, touched only by next().
  Slot* current_ = nullptr;
  uint64_t current_chunk_ = 0;
  uint64_t handed_ = 0;        // stream bytes of current_ handed on so far
  std::vector<uint8_t> tail_;  // the last bytes of the chunk before current_
  size_t tail_keep_ = 0;
  uint64_t delivered_ = 0;
  bool finished_ = false;
  Report report_;
};

}  // namespace tool
