#include "core/parallel.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace tool {

namespace {

// The output bytes a chunk's buffer holds at the most, its overlap included:
// as many frames as fit, so that the overlap costs a few percent (one frame
// in 28 to 43 for stereo), while a stream, its buffer and a share of the
// spare buffers stay within the megabyte granted per thread.
constexpr uint64_t kBufferBytes = 704 * 1024;
// A chunk spans at least this many frames, whatever the file's frame size,
// so that the overlap never costs more than a quarter of the work. Frames of
// many channels get fewer frames per chunk within that memory: 6 for 8
// channels of 24 bits, whose streams are larger too; fewer spare buffers
// would cost more time than the longer overlap (a stream held up holds up
// every other).
constexpr uint64_t kMinFramesPerChunk = 4;
// Chunks per stream at least, so that no stream idles long at the end.
constexpr uint64_t kChunksPerStream = 4;
// Buffers beyond one per stream, so that a stream held up for a moment (the
// machine is shared) does not hold up the others: they decode ahead into
// them. Two are enough to absorb that; more only cost memory.
constexpr unsigned kSpareBuffers = 2;
// Bytes asked of a stream per read, as the sequential decode asks.
constexpr uint32_t kReadBytes = 256 * 1024;
// A converting worker reads this much at a time into a buffer of its own
// that stays in its cache, and converts from there into the chunk's buffer.
// Twice as much measured no faster, and would cost 32 KiB more a stream.
constexpr uint32_t kStageBytes = 32 * 1024;
constexpr uint64_t kFailed = ~uint64_t{0};

}  // namespace

struct ParallelReader::Slot {
  enum class State { idle, filling, ready, consuming };
  State state = State::idle;
  uint64_t chunk = 0;
  std::unique_ptr<uint8_t[]> data;  // the overlap, then the chunk, as output bytes
  size_t capacity = 0;
  size_t size = 0;
  size_t prefix = 0;    // bytes of overlap at the front
  std::string problem;  // set when the chunk could not be read in full
};

ParallelReader::ParallelReader(Opener open, Stream* first, Range range, unsigned streams,
                               PcmConversion conversion, Tuning tuning)
    : open_(std::move(open)),
      first_(first != nullptr ? first : &own_first_),
      range_(range),
      wanted_streams_(streams),
      conversion_(conversion),
      tuning_(tuning) {
  if (conversion_.convert == nullptr) conversion_.in_bytes = conversion_.out_bytes = 1;
}

ParallelReader::~ParallelReader() {
  stop_workers();
}

void ParallelReader::stop_workers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

size_t ParallelReader::out_bytes(uint64_t stream_bytes) const {
  return static_cast<size_t>(stream_bytes / conversion_.in_bytes * conversion_.out_bytes);
}

uint64_t ParallelReader::chunk_begin(uint64_t chunk) const {
  if (chunk == 0) return range_.begin;
  if (chunk >= chunks_) return range_.end;
  // Moved back onto the frame grid: then the overlap is exactly the frame
  // before, and no frame is decoded by both neighbours. Where frames differ
  // in length the grid is only a guess, which costs time, never exactness.
  const uint64_t x = chunk <= regular_ ? range_.begin + chunk * chunk_bytes_
                                       : range_.begin + regular_ * chunk_bytes_ +
                                             (chunk - regular_) * short_bytes_;
  const uint64_t off_grid =
      x >= grid_ ? (x - grid_) % overlap_ : (overlap_ - (grid_ - x) % overlap_) % overlap_;
  return x - off_grid;
}

bool ParallelReader::start(std::string* why) {
  const uint64_t frame_bytes = range_.frame_bytes;
  if (wanted_streams_ < 2) {
    *why = "one stream asked for";
    return false;
  }
  if (frame_bytes == 0 || range_.end <= range_.begin || range_.begin % frame_bytes != 0 ||
      range_.end % frame_bytes != 0 || frame_bytes % conversion_.in_bytes != 0) {
    *why = "nothing to split";
    return false;
  }
  Failure failure;
  if (first_ == &own_first_ && !open_(first_, &failure)) {
    *why = "another stream cannot be opened: " + failure_text(failure);
    return false;
  }
  // How much output one compressed frame gives, measured in the middle of
  // the range: seek there, then to the PCM frame before the one it landed on.
  const HostStream stream = first_->handle();
  const uint64_t middle =
      range_.begin + (range_.end - range_.begin) / frame_bytes / 2 * frame_bytes;
  const uint64_t landed = zova_stream_seek(stream, middle, 0);
  if (landed == kFailed || landed > middle || (middle - landed) % frame_bytes != 0) {
    *why = "the stream does not seek";
    return false;
  }
  uint64_t frame = middle - landed + frame_bytes;
  if (landed >= frame_bytes) {
    const uint64_t before = zova_stream_seek(stream, landed - frame_bytes, 0);
    if (before == kFailed || before >= landed || (landed - before) % frame_bytes != 0) {
      *why = "the stream does not seek";
      return false;
    }
    frame = std::max(frame, landed - before);
  }
  report_.frame_hint = frame;
  overlap_ = frame;
  grid_ = landed;

  const uint64_t total = range_.end - range_.begin;
  uint64_t chunk = tuning_.chunk_bytes;
  if (chunk == 0) {
    const uint64_t frame_out = out_bytes(frame);
    const uint64_t fit = kBufferBytes > frame_out ? (kBufferBytes - frame_out) / frame_out : 0;
    chunk = std::min(fit * frame, total / (kChunksPerStream * wanted_streams_));
    chunk = std::max(chunk, kMinFramesPerChunk * frame);
  }
  chunk = std::max<uint64_t>(1, (chunk + frame - 1) / frame) * frame;
  chunk_bytes_ = chunk;
  chunks_ = regular_ = (total + chunk - 1) / chunk;
  // The last chunks, one per stream, are a quarter as long, so that the
  // streams run out of work at about the same time: the last of them to
  // finish waits for a quarter of a chunk at most, not for a whole one.
  // A remainder shorter than two frames goes with the last of them.
  const uint64_t short_chunk = chunk / 4 / frame * frame;
  const uint64_t tail = wanted_streams_ * short_chunk;
  if (short_chunk >= 2 * frame && total >= chunk + tail) {
    short_bytes_ = short_chunk;
    regular_ = (total - tail) / chunk;
    const uint64_t rest = total - regular_ * chunk;
    chunks_ = regular_ + rest / short_chunk + (rest % short_chunk >= 2 * frame ? 1 : 0);
  }
  report_.chunk_bytes = chunk;
  report_.chunks = chunks_;
  if (chunks_ < 2) {
    *why = "too short to split";
    return false;
  }
  // The overlap must fit inside the chunk before, with the tail kept of it.
  if (chunk < 2 * overlap_) {
    *why = "chunks shorter than two frames";
    return false;
  }
  const auto streams = static_cast<unsigned>(std::min<uint64_t>(wanted_streams_, chunks_));
  report_.streams = streams;
  const uint64_t buffers = std::min<uint64_t>(streams + kSpareBuffers, chunks_);
  // Room for the overlap and a chunk. Chunk boundaries lie overlap_ apart on
  // the grid, so every chunk is as long as planned but the last, which runs
  // to the range's end: up to a frame longer where no short chunks end the
  // range.
  const size_t capacity = out_bytes(chunk + overlap_ + (short_bytes_ == 0 ? overlap_ : 0));
  for (uint64_t b = 0; b < buffers; ++b) {
    slots_.push_back(std::make_unique<Slot>());
    slots_.back()->data.reset(new uint8_t[capacity]);
    slots_.back()->capacity = capacity;
    free_.push_back(slots_.back().get());
  }
  tail_keep_ = out_bytes(overlap_);
  tail_.reserve(tail_keep_);
  if (conversion_.convert != nullptr)
    for (unsigned w = 0; w < streams; ++w) stages_.emplace_back(new uint8_t[kStageBytes]);
  for (unsigned w = 0; w < streams; ++w) threads_.emplace_back([this, w] { work(w); });
  return true;
}

void ParallelReader::work(unsigned worker) {
  Stream own;
  Stream* stream = worker == 0 ? first_ : &own;
  uint8_t* stage = stages_.empty() ? nullptr : stages_[worker].get();
  // A worker opens its stream before it takes a chunk, so that chunks go to
  // streams that can decode them at once: the first chunk, which the output
  // waits for, to the stream opened already, rather than to one still
  // opening (which can take milliseconds while the other threads start). A
  // stream that cannot be opened leaves the chunks to the others.
  if (worker != 0 && !tuning_.stream_per_chunk) {
    Failure failure;
    if (!open_(stream, &failure)) return;
  }
  for (;;) {
    // A free buffer first, then the next chunk: so the chunk the consumer
    // waits for is always being decoded or about to be.
    Slot* slot = nullptr;
    uint64_t chunk = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || next_ >= chunks_ || !free_.empty(); });
      if (stopping_ || next_ >= chunks_) return;
      slot = free_.back();
      free_.pop_back();
      chunk = next_++;
      slot->state = Slot::State::filling;
      slot->chunk = chunk;
      slot->problem.clear();
    }
    bool ok = true;
    if (tuning_.stream_per_chunk) {
      Failure failure;
      ok = open_(stream, &failure);
      if (!ok) slot->problem = "another stream cannot be opened: " + failure_text(failure);
    }
    if (ok) ok = fill(stream, chunk, slot, stage);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      slot->state = Slot::State::ready;
    }
    changed_.notify_all();
    // The consumer meets this chunk before any later one and gives up there.
    if (!ok) return;
  }
}

bool ParallelReader::fill(Stream* stream, uint64_t chunk, Slot* slot, uint8_t* stage) {
  const uint64_t frame_bytes = range_.frame_bytes;
  const uint64_t first = chunk_begin(chunk);
  const uint64_t last = chunk_begin(chunk + 1);
  // The first chunk starts where the sequential decode starts, dropping what
  // lies before the range in its frame; every later one an overlap earlier.
  const uint64_t target = chunk == 0 ? first : first - overlap_;
  const HostStream handle = stream->handle();
  const uint64_t damaged_before = zova_stream_damage(handle, nullptr);
  const uint64_t landed = zova_stream_seek(handle, target, 0);
  if (landed == kFailed || landed > target || (target - landed) % frame_bytes != 0) {
    slot->problem = "a seek did not land on a frame at or before its target";
    return false;
  }
  // The overlap is the frame's worth before the chunk. Where frames differ
  // in length the seek lands up to a frame earlier still: that much more is
  // decoded and dropped, so that the buffer holds no more than one frame
  // before its chunk, and the end kept of the chunk before is one frame too.
  uint64_t prefix = first - landed;
  for (uint64_t excess = prefix > overlap_ ? prefix - overlap_ : 0; excess > 0;) {
    if (stopping_) return false;
    const auto ask =
        static_cast<uint32_t>(std::min<uint64_t>({excess, slot->capacity, kReadBytes}));
    const uint32_t result = zova_stream_read(handle, slot->data.get(), ask);
    const uint32_t got = result & ~zova::kStreamEnded;
    excess -= got;
    prefix -= got;
    if (excess > 0 && ((result & zova::kStreamEnded) != 0 || got == 0)) {
      slot->problem = "the stream ended inside a chunk";
      return false;
    }
  }
  const uint64_t total = prefix + (last - first);
  if (out_bytes(total) > slot->capacity) {
    slot->problem = "a chunk longer than its buffer";
    return false;
  }
  slot->prefix = out_bytes(prefix);
  slot->size = out_bytes(total);
  uint8_t* to = slot->data.get();
  const uint32_t in_bytes = conversion_.in_bytes;
  size_t carried = 0;  // bytes of a value split between two reads
  uint64_t filled = 0;
  while (filled < total) {
    if (stopping_) return false;
    const uint64_t want = total - filled;
    uint32_t result = 0;
    if (conversion_.convert == nullptr) {
      result = zova_stream_read(handle, to + filled,
                                static_cast<uint32_t>(std::min<uint64_t>(want, kReadBytes)));
    } else {
      const auto ask = static_cast<uint32_t>(std::min<uint64_t>(want, kStageBytes - carried));
      result = zova_stream_read(handle, stage + carried, ask);
      const size_t have = carried + (result & ~zova::kStreamEnded);
      const size_t values = have / in_bytes;
      conversion_.convert(stage, values, to);
      to += values * conversion_.out_bytes;
      carried = have - values * in_bytes;
      std::memmove(stage, stage + values * in_bytes, carried);
    }
    const uint32_t got = result & ~zova::kStreamEnded;
    filled += got;
    if ((result & zova::kStreamEnded) != 0) break;
    if (got == 0) break;  // a local source is never behind; give up rather than wait
  }
  if (filled < total) {
    slot->problem = "the stream ended inside a chunk";
    return false;
  }
  if (zova_stream_damage(handle, nullptr) != damaged_before) {
    slot->problem = "a damaged frame";
    return false;
  }
  return true;
}

void ParallelReader::give_up(const std::string& why) {
  report_.gave_up = true;
  report_.gave_up_at = delivered_;
  report_.why = why;
  stop_workers();
}

bool ParallelReader::next_chunk() {
  if (current_ != nullptr) {
    // Keep the chunk's end for the next chunk's overlap, then hand the
    // buffer back to its worker.
    const size_t body = current_->size - current_->prefix;
    const size_t keep = std::min(body, tail_keep_);
    const uint8_t* end = current_->data.get() + current_->size;
    tail_.assign(end - keep, end);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      current_->state = Slot::State::idle;
      free_.push_back(current_);
    }
    changed_.notify_all();
    current_ = nullptr;
    ++current_chunk_;
  }
  if (current_chunk_ >= chunks_) {
    finished_ = true;
    stop_workers();
    return false;
  }
  Slot* slot = nullptr;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] {
      for (const auto& candidate : slots_) {
        if (candidate->state == Slot::State::ready && candidate->chunk == current_chunk_) {
          slot = candidate.get();
          return true;
        }
      }
      return false;
    });
  }
  if (!slot->problem.empty()) {
    give_up(slot->problem);
    return false;
  }
  if (current_chunk_ > 0) {
    if (slot->prefix > tail_.size()) {
      give_up("a frame longer than the end kept of the chunk before");
      return false;
    }
    if (std::memcmp(slot->data.get(), tail_.data() + (tail_.size() - slot->prefix), slot->prefix) !=
        0) {
      give_up("frames depend on earlier frames");
      return false;
    }
    ++report_.verified;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    slot->state = Slot::State::consuming;
  }
  current_ = slot;
  return true;
}

ParallelReader::Piece ParallelReader::next() {
  Piece piece;
  if (!finished_ && !report_.gave_up && next_chunk()) {
    piece.data = current_->data.get() + current_->prefix;
    piece.bytes = current_->size - current_->prefix;
    piece.stream_bytes = piece.bytes / conversion_.out_bytes * conversion_.in_bytes;
    delivered_ += piece.stream_bytes;
  }
  piece.done = finished_;
  piece.gave_up = report_.gave_up;
  return piece;
}

}  // namespace tool
