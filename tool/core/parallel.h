// One input decoded by several streams of the add-on at once, its PCM handed
// on in order as if one stream had decoded it.
//
// The wanted range of stream output is cut into chunks. Each of N workers
// takes the next chunk and a free buffer (there are a few more buffers than
// workers) and decodes the chunk with its own stream: it seeks to about one compressed frame before
// the chunk and decodes that stretch too (the overlap), so that whatever a frame carries over to
// the next (a channel that is not rebuilt repeats the previous frame's samples; a one-channel
// element leaves the other channel's values as they were) has been set up as the sequential decode
// sets it up. Before a chunk is handed on, its overlap is compared byte for byte with the end of
// the chunk before it, which was decoded with the true history. Where they differ, the chunk
// depends on more than its overlap can rebuild, and the reader gives up at
// that chunk's first byte: the caller decodes the rest with one stream, from
// the start as the sequential decode would, so that every byte equals the
// sequential decode's. A stream that fails, seeks elsewhere than asked,
// ends inside a chunk or meets a damaged frame gives up the same way, and the
// sequential decode then meets the fault itself and reports it as it always
// does: its stream alone has counted every damaged frame, once.
//
// Each worker also converts its chunk to the output's format as it reads it
// (through a small buffer of its own, so that the buffers hold output bytes),
// and the chunks are handed on in place: the one thread that writes the
// output copies nothing and converts nothing. The overlap is compared as
// output bytes, which is the comparison of the stream's bytes only where the
// conversion is one to one; a caller whose conversion drops bits converts
// on its own side.
//
// The comparison sees what the overlap puts out, not the decoder's state:
// state that leaves no trace in the overlap's output (a stale channel whose
// output bits happen to match, bits above the output width) is not seen.
// Encoders write no such frames; a file made to hide one is decoded as it
// would be after a seek.
#pragma once

#include <atomic>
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
// whole frames); stream_per_chunk opens a new stream for every chunk, so that
// what a chunk inherits from the stream's past is known.
struct ParallelTuning {
  uint64_t chunk_bytes = 0;
  bool stream_per_chunk = false;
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
    uint64_t frame_hint = 0;  // bytes of output of one compressed frame, as measured
    uint64_t verified = 0;    // chunks whose overlap matched their neighbour's end
    uint64_t gave_up_at = 0;  // bytes from begin; meaningful when gave_up
    bool gave_up = false;
    std::string why;
  };
  const Report& report() const { return report_; }

 private:
  struct Slot;
  void work(unsigned worker);
  bool fill(Stream* stream, uint64_t chunk, Slot* slot, uint8_t* stage);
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

  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<Slot*> free_;                         // buffers no chunk is using
  std::vector<std::unique_ptr<uint8_t[]>> stages_;  // one per worker that converts
  uint64_t next_ = 0;                               // the next chunk a worker takes
  std::vector<std::thread> threads_;
  Stream own_first_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<bool> stopping_{false};

  // The consumer's side, touched only by next().
  Slot* current_ = nullptr;
  uint64_t current_chunk_ = 0;
  std::vector<uint8_t> tail_;  // the last bytes of the chunk before current_
  size_t tail_keep_ = 0;
  uint64_t delivered_ = 0;
  bool finished_ = false;
  Report report_;
};

}  // namespace tool
