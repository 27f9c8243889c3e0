#include "core/parallel.h"

#include <algorithm>
#include <cstring>
#include <new>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

namespace tool {

namespace {

// The output bytes a chunk's buffer holds at the most, its overlap included:
// as many frames as fit, so that the overlap costs a few percent (one frame
// in 28 to 43 for stereo), while a stream, its buffer and a share of the
// spare buffers stay within the megabyte granted per thread.
constexpr uint64_t kBufferBytes = 576 * 1024;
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
// Chunks the add-on vouches for cost no overlap, so they are this many times
// shorter, with as many times the buffers in the same memory: a stream held
// up (the machine is shared) then holds up less of the output, and the
// others have more room to decode ahead meanwhile.
constexpr uint64_t kVouchedSplit = 2;
// Bytes asked of a stream per read: a helper can take over only what lies
// after the read under way, so reads are short enough to leave most of a
// chunk to take, and long enough that the calls cost nothing measurable.
constexpr uint32_t kReadBytes = 64 * 1024;
// A converting worker reads this much at a time into a buffer of its own
// that stays in its cache, and converts from there into the chunk's buffer.
// Twice as much measured no faster, and would cost 32 KiB more a stream.
// Frames a worker decodes only to drop go there too.
constexpr uint32_t kStageBytes = 32 * 1024;
// A chunk is split among at most this many workers.
constexpr unsigned kMaxParts = 16;
// A read of the earliest chunk is taken over by an idle worker once it has
// taken this many times as long as reads take, and at least kPatienceFloor:
// its stream is then not running (a core shared with other work gives it
// time in slices of milliseconds), and the output waits for it. Twice
// measured 3% faster than four times on a shared core with 16-bit stereo,
// and took no more time on a calm machine.
constexpr double kPatience = 2.0;
constexpr std::chrono::microseconds kPatienceFloor{200};
constexpr uint64_t kFailed = ~uint64_t{0};
constexpr uint64_t kUnchecked = ~uint64_t{0};

}  // namespace

// Stream bytes [begin, end) of a chunk, decoded by one worker; `claimed` is
// how far its reads have reached or are reaching, and a helper takes over
// only after that, lowering `end`. `done` is how far its reads have returned:
// a read under way too long is taken over whole, and its part is then
// `shadowed`: what it reads from `done` on is not used. A part that takes
// over decodes [begin, side_end) into its worker's side buffer, since the
// stream it shadows may still be writing there.
struct ParallelReader::Part {
  uint64_t begin = 0;
  uint64_t claimed = 0;
  uint64_t end = 0;
  uint64_t done = 0;
  uint64_t side_end = 0;
  Clock::time_point since{};  // when the read under way was asked
  bool shadowed = false;
  bool damaged = false;  // its stream met a damaged frame, which giving up reports
};

struct ParallelReader::Slot {
  enum class State { idle, filling, ready, consuming };
  State state = State::idle;
  uint64_t chunk = 0;
  uint64_t first = 0;  // the chunk's stream bytes [first, last)
  uint64_t last = 0;
  std::unique_ptr<uint8_t[]> data;  // room for an overlap, then the chunk, as output bytes
  size_t capacity = 0;
  size_t size = 0;    // bytes of data in use, from its start
  size_t prefix = 0;  // bytes of overlap just before body_at_, to compare
  Part parts[kMaxParts];
  unsigned part_count = 0;
  unsigned owing = 0;     // parts not yet decoded in full
  unsigned busy = 0;      // workers still reading into it, shadowed ones too
  bool released = false;  // handed on; free once busy is 0
  // Stream bytes [at, end) handed on from a side buffer instead of `data`.
  struct Side {
    uint64_t at = 0;
    uint64_t end = 0;
    unsigned worker = 0;
  };
  Side sides[kMaxParts];
  unsigned side_count = 0;
  std::string problem;  // set when the chunk could not be read in full, or vouched for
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

// Moved back onto the frame grid: then a seek there lands on it, and no
// frame is decoded by two workers. Where frames differ in length the grid is
// only a guess, which costs time, never exactness.
uint64_t ParallelReader::on_grid(uint64_t x) const {
  const uint64_t off_grid =
      x >= grid_ ? (x - grid_) % overlap_ : (overlap_ - (grid_ - x) % overlap_) % overlap_;
  return x - off_grid;
}

uint64_t ParallelReader::chunk_begin(uint64_t chunk) const {
  if (chunk == 0) return range_.begin;
  if (chunk >= chunks_) return range_.end;
  return on_grid(chunk <= regular_
                     ? range_.begin + chunk * chunk_bytes_
                     : range_.begin + regular_ * chunk_bytes_ + (chunk - regular_) * short_bytes_);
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
  vouched_ = !tuning_.compare_overlaps && zova_stream_exact_from(stream) != kFailed;
  report_.vouched = vouched_;
  helping_ = vouched_ && tuning_.help;
  read_bytes_ = tuning_.read_bytes != 0 ? tuning_.read_bytes : kReadBytes;

  const uint64_t total = range_.end - range_.begin;
  uint64_t chunk = tuning_.chunk_bytes;
  uint64_t budget = 0;  // the buffers' memory, when the reader chooses
  if (chunk == 0) {
    // A vouched chunk needs no room for an overlap: one it must decode is dropped.
    const uint64_t frame_out = out_bytes(frame);
    const uint64_t room =
        vouched_ ? kBufferBytes : kBufferBytes - std::min(kBufferBytes, frame_out);
    const uint64_t fit = std::max(room / frame_out, kMinFramesPerChunk);
    budget = (wanted_streams_ + kSpareBuffers) * fit * frame_out;
    chunk = std::min((vouched_ ? fit / kVouchedSplit : fit) * frame,
                     total / (kChunksPerStream * wanted_streams_));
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
  // Room for the overlap, when it is compared, and a chunk. Chunk boundaries
  // lie overlap_ apart on the grid, so every chunk is as long as planned but
  // the last, which runs to the range's end: up to a frame longer where no
  // short chunks end the range.
  body_at_ = vouched_ ? 0 : out_bytes(overlap_);
  const size_t capacity = body_at_ + out_bytes(chunk + (short_bytes_ == 0 ? overlap_ : 0));
  // A read taken over spans one read and the PCM frames it began and ended in;
  // the side buffers come out of the chunks' memory.
  const size_t side_bytes = helping_ ? out_bytes(read_bytes_ + 2 * frame_bytes) : 0;
  budget -= std::min<uint64_t>(budget, uint64_t{streams} * side_bytes);
  uint64_t buffers = streams + kSpareBuffers;
  if (vouched_ && budget != 0) buffers = std::max<uint64_t>(buffers, budget / capacity);
  buffers = std::min(buffers, chunks_);
  report_.buffers = buffers;
  for (uint64_t b = 0; b < buffers; ++b) {
    slots_.push_back(std::make_unique<Slot>());
    slots_.back()->data.reset(new uint8_t[capacity]);
    slots_.back()->capacity = capacity;
    free_.push_back(slots_.back().get());
  }
  tail_keep_ = out_bytes(overlap_);
  tail_.reserve(tail_keep_);
  for (unsigned w = 0; w < streams; ++w) stages_.emplace_back(new uint8_t[kStageBytes]);
  if (helping_) {
    for (unsigned w = 0; w < streams; ++w) sides_.emplace_back(new uint8_t[side_bytes]);
    side_used_.assign(streams, 0);
  }
  plan_processors(streams);
  report_.pinned = !processors_.empty();
  running_ = streams;
  for (unsigned w = 0; w < streams; ++w) {
    threads_.emplace_back([this, w] { work(w); });
    keep_to_processor(threads_.back(), w);
  }
  return true;
}

void ParallelReader::work(unsigned worker) {
  Stream own;
  Stream* stream = worker == 0 ? first_ : &own;
  uint8_t* stage = stages_[worker].get();
  uint8_t* side = sides_.empty() ? nullptr : sides_[worker].get();
  const auto leave = [this] {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --running_;
    }
    changed_.notify_all();
  };
  // A worker opens its stream before it takes a chunk, so that chunks go to
  // streams that can decode them at once: the first chunk, which the output
  // waits for, to the stream opened already, rather than to one still
  // opening (which can take milliseconds while the other threads start). A
  // stream that cannot be opened leaves the chunks to the others.
  if (worker != 0 && !tuning_.stream_per_chunk) {
    Failure failure;
    if (!open_(stream, &failure)) return leave();
  }
  for (;;) {
    // A free buffer and the next chunk first, so the chunk the consumer
    // waits for is always being decoded or about to be; else a share of the
    // earliest chunk still being decoded.
    Slot* slot = nullptr;
    unsigned part = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      for (;;) {
        if (stopping_) {
          lock.unlock();
          return leave();
        }
        if (next_ < chunks_ && !free_.empty()) {
          slot = free_.back();
          free_.pop_back();
          slot->chunk = next_++;
          slot->state = Slot::State::filling;
          slot->first = chunk_begin(slot->chunk);
          slot->last = chunk_begin(slot->chunk + 1);
          slot->size = body_at_ + out_bytes(slot->last - slot->first);
          slot->prefix = 0;
          slot->parts[0] = Part{};
          slot->parts[0].begin = slot->parts[0].claimed = slot->parts[0].done = slot->first;
          slot->parts[0].end = slot->last;
          slot->part_count = 1;
          slot->owing = slot->busy = 1;
          slot->released = false;
          slot->side_count = 0;
          slot->problem.clear();
          break;
        }
        if (helping_ && find_help(&slot, &part)) break;
        Clock::time_point wake{};
        if (helping_ && side != nullptr && take_over(worker, &slot, &part, &wake)) break;
        if (next_ >= chunks_ && !helping_) {
          lock.unlock();
          return leave();
        }
        if (next_ >= chunks_) {
          // Nothing left to take: done unless a part may still be shared.
          bool sharable = false;
          for (const auto& candidate : slots_)
            if (candidate->state == Slot::State::filling) sharable = true;
          if (!sharable) {
            lock.unlock();
            return leave();
          }
        }
        if (wake != Clock::time_point{}) {
          changed_.wait_until(lock, wake);
        } else {
          changed_.wait(lock);
        }
      }
    }
    // Others may help with it, or a held worker wait for this help.
    changed_.notify_all();
    bool ok = slot->size <= slot->capacity;
    if (!ok) {
      std::lock_guard<std::mutex> lock(mutex_);
      slot->problem = "a chunk longer than its buffer";
    }
    if (ok && tuning_.stream_per_chunk) {
      Failure failure;
      ok = open_(stream, &failure);
      if (!ok) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (slot->problem.empty())
          slot->problem = "another stream cannot be opened: " + failure_text(failure);
      }
    }
    if (ok)
      ok = vouched_ ? fill_part(stream, slot, part, stage, side)
                    : fill_compared(stream, slot, stage);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A shadowed part's share was settled when it was taken over.
      if (!slot->parts[part].shadowed && --slot->owing == 0) slot->state = Slot::State::ready;
      leave_slot(slot);
    }
    changed_.notify_all();
    // The consumer meets this chunk before any later one and gives up there.
    if (!ok) return leave();
  }
}

// Called with the lock held. The earliest chunk being decoded that has at
// least two frames left after the reads under way: the second half of the
// largest such part, from a frame, becomes a part of its own.
bool ParallelReader::find_help(Slot** slot, unsigned* part) {
  Slot* best = nullptr;
  for (const auto& candidate : slots_) {
    if (candidate->state != Slot::State::filling || candidate->part_count == kMaxParts) continue;
    if (best != nullptr && candidate->chunk > best->chunk) continue;
    // A held first chunk is shared only once its worker holds, so that what
    // is taken over lies after the read that worker made.
    if ((tuning_.hold_first_chunk || tuning_.hold_until_taken_over) && candidate->chunk == 0 &&
        !first_held_)
      continue;
    for (unsigned p = 0; p < candidate->part_count; ++p) {
      const Part& at = candidate->parts[p];
      if (!at.shadowed && at.end - at.claimed >= 2 * overlap_) {
        best = candidate.get();
        break;
      }
    }
  }
  if (best == nullptr) return false;
  unsigned widest = 0;
  const auto left = [](const Part& at) { return at.shadowed ? 0 : at.end - at.claimed; };
  for (unsigned p = 1; p < best->part_count; ++p)
    if (left(best->parts[p]) > left(best->parts[widest])) widest = p;
  Part& shared = best->parts[widest];
  const uint64_t middle = on_grid(shared.claimed + (shared.end - shared.claimed) / 2);
  if (middle <= shared.claimed || middle >= shared.end) return false;
  Part& taken = best->parts[best->part_count];
  taken = Part{};
  taken.begin = taken.claimed = taken.done = middle;
  taken.end = shared.end;
  shared.end = middle;
  *slot = best;
  *part = best->part_count++;
  ++best->owing;
  ++best->busy;
  ++report_.helped;
  return true;
}

// Called with the lock held. A read of the earliest chunk being decoded that
// has taken too long: the worker takes over the rest of its part, decoding
// the bytes that read was to give into its side buffer. Else the time at
// which a read under way there would be overdue, in *wake.
bool ParallelReader::take_over(unsigned worker, Slot** slot, unsigned* part,
                               Clock::time_point* wake) {
  if (side_used_[worker] || ns_per_byte_ == 0) return false;
  Slot* earliest = nullptr;
  for (const auto& candidate : slots_)
    if (candidate->state == Slot::State::filling &&
        (earliest == nullptr || candidate->chunk < earliest->chunk))
      earliest = candidate.get();
  if (earliest == nullptr || earliest->part_count == kMaxParts) return false;
  const Clock::time_point now = Clock::now();
  const uint64_t frame_bytes = range_.frame_bytes;
  for (unsigned p = 0; p < earliest->part_count; ++p) {
    Part& at = earliest->parts[p];
    // A part still filling its side buffer is left to its worker.
    if (at.shadowed || at.damaged || at.done >= at.claimed || at.done < at.side_end) continue;
    const auto expected = std::chrono::nanoseconds(
        static_cast<int64_t>(kPatience * ns_per_byte_ * static_cast<double>(at.claimed - at.done)));
    const Clock::time_point due = at.since + std::max<Clock::duration>(kPatienceFloor, expected);
    if (due > now) {
      if (*wake == Clock::time_point{} || due < *wake) *wake = due;
      continue;
    }
    // On whole PCM frames, where its output's values begin.
    const uint64_t from = at.done / frame_bytes * frame_bytes;
    const uint64_t until =
        std::min(at.end, (at.claimed + frame_bytes - 1) / frame_bytes * frame_bytes);
    Part& taken = earliest->parts[earliest->part_count];
    taken = Part{};
    taken.begin = taken.done = from;
    taken.claimed = taken.side_end = until;
    taken.end = at.end;
    at.end = from;
    at.shadowed = true;
    earliest->sides[earliest->side_count++] = Slot::Side{from, until, worker};
    side_used_[worker] = 1;
    ++earliest->busy;
    *slot = earliest;
    *part = earliest->part_count++;
    ++report_.taken_over;
    return true;
  }
  return false;
}

// Called with the lock held, by a worker done with a slot.
void ParallelReader::leave_slot(Slot* slot) {
  if (--slot->busy == 0 && slot->released) {
    slot->state = Slot::State::idle;
    free_.push_back(slot);
  }
}

// Each worker keeps to one processor only where there are no more allowed
// than workers: with more, the scheduler may choose idle ones.
void ParallelReader::plan_processors(unsigned streams) {
#if defined(__linux__)
  if (!tuning_.pin) return;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  const int count = CPU_COUNT(&allowed);
  if (count < 2 || static_cast<unsigned>(count) > streams) return;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) processors_.push_back(cpu);
#else
  (void)streams;
#endif
}

// Linux alone says which processors a thread may use; elsewhere the
// scheduler keeps them all.
// Set by the thread that starts it, so that it starts there, rather than
// where its parent runs, behind another worker.
void ParallelReader::keep_to_processor(std::thread& thread, unsigned worker) const {
#if defined(__linux__)
  if (processors_.empty()) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(processors_[worker % processors_.size()], &one);
  // A thread left where it was only costs time.
  pthread_setaffinity_np(thread.native_handle(), sizeof one, &one);
#else
  (void)thread;
  (void)worker;
#endif
}

bool ParallelReader::seek_and_drop(HostStream handle, uint64_t target, uint64_t to, uint8_t* stage,
                                   std::string* problem) {
  const uint64_t landed = zova_stream_seek(handle, target, 0);
  if (landed == kFailed || landed > target || (target - landed) % range_.frame_bytes != 0) {
    *problem = "a seek did not land on a frame at or before its target";
    return false;
  }
  const ReadEnd end = read(handle, nullptr, to - landed, stage, nullptr, 0, kUnchecked);
  if (end == ReadEnd::ended) *problem = "the stream ended inside a chunk";
  return end == ReadEnd::done;
}

// Decodes a part of a chunk, with the add-on's word that it is the
// sequential decode's: from its first frame, and only where that word is not
// given, again from the frame before. The first chunk's first part, decoded
// by a stream that has decoded nothing yet, is the sequential decode itself.
bool ParallelReader::fill_part(Stream* stream, Slot* slot, unsigned part, uint8_t* stage,
                               uint8_t* side) {
  const HostStream handle = stream->handle();
  uint64_t begin = 0;
  uint64_t side_end = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    begin = slot->parts[part].begin;
    side_end = std::max(begin, slot->parts[part].side_end);
  }
  // A part taken over from the range's first byte has a stream that seeked.
  const bool trusted = begin == range_.begin && side_end == begin;
  const uint64_t exact_at = trusted ? kUnchecked : begin;
  uint8_t* to = slot->data.get() + body_at_ + out_bytes(side_end - slot->first);
  const uint64_t damaged_before = zova_stream_damage(handle, nullptr);
  std::string problem;
  bool ok = false;
  for (unsigned attempt = 0; attempt < 2 && problem.empty(); ++attempt) {
    const uint64_t target = attempt == 0 ? begin : begin > overlap_ ? begin - overlap_ : 0;
    if (!seek_and_drop(handle, target, begin, stage, &problem)) break;
    ReadEnd end = ReadEnd::done;
    if (side_end > begin && attempt > 0) {
      // Its side buffer is handed on once what follows it is taken over.
      std::lock_guard<std::mutex> lock(mutex_);
      if (slot->parts[part].shadowed) return true;
    }
    if (side_end > begin) end = read(handle, side, side_end - begin, stage, nullptr, 0, exact_at);
    if (end == ReadEnd::done)
      end = read(handle, to, 0, stage, slot, part, exact_at, damaged_before);
    if (end == ReadEnd::shadowed) return true;  // what it read is not used
    if (end == ReadEnd::done) {
      ok = true;
      break;
    }
    if (end == ReadEnd::ended) problem = "the stream ended inside a chunk";
    if (end == ReadEnd::stopped) problem = "stopped";
    if (end == ReadEnd::inexact && attempt == 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++report_.redone;
    }
  }
  if (ok && zova_stream_damage(handle, nullptr) != damaged_before) {
    problem = "a damaged frame";
    ok = false;
  }
  if (!ok && problem.empty()) problem = "frames depend on earlier frames";
  if (!ok) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (slot->parts[part].shadowed) return true;
    if (slot->problem.empty()) slot->problem = problem;
  }
  return ok;
}

// Decodes a chunk with the frame before it, whose output the consumer
// compares with the end of the chunk before.
bool ParallelReader::fill_compared(Stream* stream, Slot* slot, uint8_t* stage) {
  const uint64_t first = slot->first;
  // The first chunk starts where the sequential decode starts, dropping what
  // lies before the range in its frame; every later one an overlap earlier.
  const uint64_t target = slot->chunk == 0 ? first : first - overlap_;
  const HostStream handle = stream->handle();
  const uint64_t damaged_before = zova_stream_damage(handle, nullptr);
  std::string problem;
  // Where frames differ in length the seek lands up to a frame earlier than
  // the overlap: that much more is decoded and dropped, so that the buffer
  // holds no more than one frame before its chunk, and the end kept of the
  // chunk before is one frame too.
  bool ok = seek_and_drop(handle, target, target, stage, &problem);
  if (ok) {
    const uint64_t prefix = first - target;
    slot->prefix = out_bytes(prefix);
    const ReadEnd end = read(handle, slot->data.get() + body_at_ - slot->prefix,
                             prefix + (slot->last - first), stage, nullptr, 0, kUnchecked);
    if (end == ReadEnd::ended) problem = "the stream ended inside a chunk";
    ok = end == ReadEnd::done;
  }
  if (ok && zova_stream_damage(handle, nullptr) != damaged_before) {
    problem = "a damaged frame";
    ok = false;
  }
  if (!ok) slot->problem = problem.empty() ? "stopped" : problem;
  return ok;
}

// Reads stream output into `to`, converted (null: dropped): `bytes` of it,
// or, for a part of a slot, from its side buffer's end (`to` points there)
// up to the part's end, which a helper may lower meanwhile. With `exact_at`,
// stops as soon as the add-on no longer vouches for the output from there.
// A part's reads are timed, and it stops, writing nothing more, once its
// read under way has been taken over.
ParallelReader::ReadEnd ParallelReader::read(HostStream handle, uint8_t* to, uint64_t bytes,
                                             uint8_t* stage, Slot* slot, unsigned part,
                                             uint64_t exact_at, uint64_t damaged_before) {
  const bool converting = conversion_.convert != nullptr;
  const uint32_t in_bytes = conversion_.in_bytes;
  bool hold = slot != nullptr && tuning_.hold_first_chunk && slot->chunk == 0 && part == 0;
  // As a stream that stops running in the middle of a read.
  bool freeze = slot != nullptr && tuning_.hold_until_taken_over && slot->chunk == 0 && part == 0;
  size_t carried = 0;  // bytes of a value split between two reads
  uint64_t filled = 0;
  uint64_t start = 0;  // bytes of the part before `to`: its side buffer's
  uint64_t last = 0;   // bytes the last read returned
  if (slot != nullptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Part& at = slot->parts[part];
    start = filled = std::max(at.side_end, at.begin) - at.begin;
  }
  for (;;) {
    if (stopping_) return ReadEnd::stopped;
    uint64_t want = 0;
    if (slot != nullptr) {
      const bool damaged = zova_stream_damage(handle, nullptr) != damaged_before;
      const Clock::time_point now = Clock::now();
      std::lock_guard<std::mutex> lock(mutex_);
      Part& at = slot->parts[part];
      if (at.shadowed) return ReadEnd::shadowed;
      if (last != 0) {
        // Reads that waited for the processor are not how long reads take.
        const double took = std::chrono::duration<double, std::nano>(now - at.since).count();
        const double rate = took / static_cast<double>(last);
        ns_per_byte_ = ns_per_byte_ == 0
                           ? rate
                           : ns_per_byte_ + (std::min(rate, 2 * ns_per_byte_) - ns_per_byte_) / 16;
      }
      at.done = at.begin + filled;
      at.damaged = damaged;
      bytes = at.end - at.begin;
      if (filled >= bytes) break;
      want = std::min<uint64_t>(bytes - filled, read_bytes_);
      at.claimed = at.begin + filled + want;
      at.since = now;
    } else {
      if (filled >= bytes) break;
      want = std::min<uint64_t>(bytes - filled, read_bytes_);
    }
    if (freeze) {
      freeze = false;
      std::unique_lock<std::mutex> lock(mutex_);
      first_held_ = true;
      changed_.notify_all();
      // Bounded, so that a reader that never takes it over fails its test.
      changed_.wait_for(lock, std::chrono::seconds(5),
                        [&] { return stopping_ || slot->parts[part].shadowed || running_ < 2; });
      continue;
    }
    uint32_t result = 0;
    if (!converting && to != nullptr) {
      result = zova_stream_read(handle, to + (filled - start), static_cast<uint32_t>(want));
    } else {
      const auto ask = static_cast<uint32_t>(std::min<uint64_t>(want, kStageBytes - carried));
      result = zova_stream_read(handle, stage + carried, ask);
      if (to != nullptr) {
        const size_t have = carried + (result & ~zova::kStreamEnded);
        const size_t values = have / in_bytes;
        conversion_.convert(stage, values, to);
        to += values * conversion_.out_bytes;
        carried = have - values * in_bytes;
        std::memmove(stage, stage + values * in_bytes, carried);
      }
    }
    const uint32_t got = result & ~zova::kStreamEnded;
    filled += got;
    last = got;
    if (exact_at != kUnchecked && zova_stream_exact_from(handle) > exact_at)
      return ReadEnd::inexact;
    if ((result & zova::kStreamEnded) != 0) break;
    if (got == 0) break;  // a local source is never behind; give up rather than wait
    if (hold && !stopping_) {
      hold = false;
      std::unique_lock<std::mutex> lock(mutex_);
      first_held_ = true;
      slot->parts[part].done = slot->parts[part].begin + filled;  // its read is not under way
      changed_.notify_all();
      changed_.wait(lock, [&] { return stopping_ || slot->part_count > 1 || running_ < 2; });
    }
  }
  if (slot != nullptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    Part& at = slot->parts[part];
    if (at.shadowed) return ReadEnd::shadowed;
    at.done = at.begin + filled;
    bytes = at.end - at.begin;
  }
  return filled < bytes ? ReadEnd::ended : ReadEnd::done;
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
    if (!vouched_) {
      const size_t keep = std::min(current_->size - body_at_, tail_keep_);
      const uint8_t* end = current_->data.get() + current_->size;
      tail_.assign(end - keep, end);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (unsigned s = 0; s < current_->side_count; ++s) side_used_[current_->sides[s].worker] = 0;
      current_->released = true;
      if (current_->busy == 0) {
        current_->state = Slot::State::idle;
        free_.push_back(current_);
      }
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
  if (current_chunk_ > 0 && !vouched_) {
    if (slot->prefix > tail_.size()) {
      give_up("a frame longer than the end kept of the chunk before");
      return false;
    }
    if (std::memcmp(slot->data.get() + body_at_ - slot->prefix,
                    tail_.data() + (tail_.size() - slot->prefix), slot->prefix) != 0) {
      give_up("frames depend on earlier frames");
      return false;
    }
  }
  if (current_chunk_ > 0) ++report_.verified;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    slot->state = Slot::State::consuming;
    std::sort(slot->sides, slot->sides + slot->side_count,
              [](const Slot::Side& a, const Slot::Side& b) { return a.at < b.at; });
  }
  current_ = slot;
  handed_ = 0;
  return true;
}

// A chunk is handed on in one piece, or around the reads taken over, each
// from the side buffer of the worker that took it over.
ParallelReader::Piece ParallelReader::next() {
  Piece piece;
  const bool more = current_ != nullptr && current_->first + handed_ < current_->last;
  if (!finished_ && !report_.gave_up && (more || next_chunk())) {
    const uint64_t at = current_->first + handed_;
    uint64_t end = current_->last;
    const uint8_t* from = current_->data.get() + body_at_ + out_bytes(handed_);
    for (unsigned s = 0; s < current_->side_count; ++s) {
      const Slot::Side& side = current_->sides[s];
      if (side.end <= at) continue;
      if (side.at > at) {
        end = side.at;
      } else {
        end = side.end;
        from = sides_[side.worker].get() + out_bytes(at - side.at);
      }
      break;
    }
    piece.data = from;
    piece.bytes = out_bytes(end - at);
    piece.stream_bytes = end - at;
    handed_ = end - current_->first;
    delivered_ += piece.stream_bytes;
  }
  piece.done = finished_;
  piece.gave_up = report_.gave_up;
  return piece;
}

}  // namespace tool
