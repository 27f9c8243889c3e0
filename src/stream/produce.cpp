#include "stream/produce.h"

#include <cstring>

#include "common/alloc.h"
#include "host/binding.h"
#include "stream/convert.h"
#include "stream/position.h"
#include "stream/stream.h"

namespace {

// The frame buffer grows in steps of at least this, and never by more than
// has been read: a sample that claims more than a file of unknown size holds
// costs no more memory than the bytes that came.
constexpr uint32_t kFrameBufferStep = 64 * 1024;
// A run of damaged frames longer than this (about 24 s at 44.1 kHz) is no
// damaged audio but a file whose samples are no frames: the stream ends there
// rather than play silence the tables claim, which a few bytes could make
// gigabytes of.
constexpr uint64_t kMaxConcealedRun = uint64_t{1} << 20;

// Reads the sample's `size` bytes: the first `keep` into the frame buffer, the
// rest through a small buffer of its own and dropped (the output buffer must
// keep the last frame: a one-channel element repeats its second channel).
// False when the file ends first or the buffer cannot grow.
bool read_sample(AlacStream* s, uint32_t size, uint32_t keep) {
  const HostFunctionTable* host = host_table;
  uint32_t have = 0;
  while (have < keep) {
    if (have == s->frame_capacity) {
      const uint32_t step = have > kFrameBufferStep ? have : kFrameBufferStep;
      const uint32_t grow_to = keep - have < step ? keep : have + step;
      void* grown = mem_resize(s->frame_buffer, grow_to);
      if (grown == nullptr) return false;
      s->frame_buffer = static_cast<uint8_t*>(grown);
      s->frame_capacity = grow_to;
    }
    const uint32_t want = (keep < s->frame_capacity ? keep : s->frame_capacity) - have;
    const uint32_t got = host->file_read(s->file, s->frame_buffer + have, want);
    have += got;
    if (got != want) return false;
  }
  uint8_t dropped[4096];
  for (uint32_t rest = size - keep; rest != 0;) {
    const uint32_t want = rest < sizeof dropped ? rest : static_cast<uint32_t>(sizeof dropped);
    if (host->file_read(s->file, dropped, want) != want) return false;
    rest -= want;
  }
  return true;
}

// A damaged frame plays as silence of its duration, so that the length and
// every later position stay those of the sample tables; a one-channel element
// of the next frame then repeats silence in the channel it leaves. Recorded
// for the host's damage query. Returns the samples per channel to play.
uint32_t conceal(AlacStream* s, uint32_t duration) {
  const uint32_t frame_length = decoder_frame_length(s->decoder);
  const uint32_t count = duration < frame_length ? duration : frame_length;
  std::memset(s->out_buffer, 0, size_t{frame_length} * static_cast<size_t>(s->channels) * 4);
  // Its place in the output: where the presentation's timeline has it.
  const uint64_t start = s->info.presentation_start;
  const uint64_t frame = s->sample_frame > start ? s->sample_frame - start : 0;
  const uint64_t position =
      frame * static_cast<uint64_t>(s->channels) * output_value_bytes(s->flags);
  if (s->damaged_frames == 0 || position < s->first_damage) s->first_damage = position;
  s->damaged_frames += 1;
  return count;
}

// Reads and decodes the sample at current_sample into out_buffer. Returns
// false when nothing was consumed: either the stream has ended (*ended set)
// or the frame has not been downloaded yet.
bool fetch_frame(AlacStream* s, bool* ended) {
  const HostFunctionTable* host = host_table;
  uint32_t duration = 0;
  uint32_t size = 0;
  uint64_t offset = 0;
  if (s->truncated ||
      !sample_cursor_lookup(&s->info, &s->cursor, s->current_sample, &duration, &size, &offset)) {
    *ended = true;
    return false;
  }
  if (s->sample_frame >= s->info.presentation_end) {
    *ended = true;
    return false;
  }
  // A frame larger than the whole file can never be read in full: end here
  // rather than read whatever the sample table claims.
  const uint64_t file_size = s->info.file_size;
  if (file_size != 0 && file_size != ~uint64_t{0} && size > file_size) {
    s->truncated = true;
    *ended = true;
    return false;
  }
  // Samples of one chunk follow each other; the next chunk may lie elsewhere
  // (another track's chunks in between), and only then does the reader move.
  const uint64_t target = stream_file_position(s, offset);
  const bool moved = target != s->next_position;
  if (host->file_get_position(s->file, zova::kPositionDownloading) != 0) {
    const uint64_t downloaded = host->file_get_position(s->file, zova::kPositionDownloaded);
    const uint64_t position =
        moved ? target : host->file_get_position(s->file, zova::kPositionCurrent);
    // A seek may have moved the reader past what has arrived: that frame is
    // not there yet either, rather than a wrapped-around wealth of bytes.
    if (downloaded < position || downloaded - position < size) return false;
  }
  if (moved) {
    if (host->file_seek(s->file, target) == 0) {
      s->truncated = true;
      *ended = true;
      return false;
    }
    s->next_position = target;
  }
  s->next_position += size;
  // The decoder never reads past the first decoder_max_frame_bytes of a
  // sample, so only those are kept.
  const uint32_t max_frame = decoder_max_frame_bytes(s->decoder);
  const uint32_t keep = size < max_frame ? size : max_frame;
  if (!read_sample(s, size, keep)) {
    // A file that ends inside a frame (truncated, or a failed download), or
    // no room for the frame: the stream cannot go on, so it ends rather than
    // decode stale bytes or have the host call forever.
    s->truncated = true;
    *ended = true;
    return false;
  }
  uint32_t count = decoder_decode_frame(s->decoder, s->frame_buffer, keep, s->out_buffer);
  // A sample longer than the decoder reads holds more than its frame.
  if (decoder_frame_damaged(s->decoder) || keep < size) {
    count = conceal(s, duration);
    s->concealed_run += count;
    if (s->concealed_run > kMaxConcealedRun) {
      s->truncated = true;
      *ended = true;
      return false;
    }
  } else {
    s->concealed_run = 0;
  }
  // Only the frames inside the presentation are delivered.
  const uint64_t first = s->sample_frame;
  const uint64_t start = s->info.presentation_start;
  const uint64_t end = s->info.presentation_end;
  uint32_t from = 0;
  uint32_t to = count;
  if (start > first) from = start - first < count ? static_cast<uint32_t>(start - first) : count;
  if (end - first < to) to = static_cast<uint32_t>(end - first);
  if (to < from) to = from;
  const auto channels = static_cast<uint32_t>(s->channels);
  if (decoder_frame_inherited(s->decoder)) {
    const uint64_t past = (first + to - start) * channels * output_value_bytes(s->flags);
    if (past > s->exact_from) s->exact_from = past;
  }
  s->out_count = to * channels;
  s->out_index = from * channels;
  s->sample_frame += duration;
  s->current_sample += 1;
  if (s->current_sample == s->info.sample_count) s->length_stated = false;
  if (count < duration && s->current_sample == s->info.sample_count) stream_end_short(s, count);
  return true;
}

void convert(const AlacStream* s, uint8_t* destination, uint32_t n) {
  const bool to_float = (s->flags & zova::kStreamFloat) != 0;
  if (s->integers) {
    convert_to_top_bits(s->out_buffer, s->out_index, destination, n,
                        static_cast<uint32_t>(s->bits));
    return;
  }
  if (s->bits > 16) {
    const int32_t* source = static_cast<const int32_t*>(s->out_buffer) + s->out_index;
    const auto bits = static_cast<uint32_t>(s->bits);
    if (to_float) {
      s->wide_to_float(source, destination, n, bits);
    } else {
      convert_wide_to_s16(source, destination, n, bits);
    }
    return;
  }
  const int16_t* source = static_cast<const int16_t*>(s->out_buffer) + s->out_index;
  if (to_float) {
    host_table->int_to_float(source, reinterpret_cast<float*>(destination), n, 2);
  } else {
    std::memcpy(destination, source, size_t{n} * 2);
  }
}

}  // namespace

uint32_t stream_produce(HostStream stream, void* buffer, uint32_t requested, void* user) noexcept {
  (void)stream;
  auto* s = static_cast<AlacStream*>(user);
  const uint32_t value_bytes = output_value_bytes(s->flags);
  auto* out = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  // Only whole values are written: a remainder smaller than one value stays
  // unfilled, and the call returns instead of waiting for room that never comes.
  while (requested - done >= value_bytes) {
    if (s->out_index == s->out_count) {
      bool ended = false;
      if (!fetch_frame(s, &ended)) return ended ? (done | zova::kStreamEnded) : done;
      continue;
    }
    const uint32_t room = (requested - done) / value_bytes;
    const uint32_t left = s->out_count - s->out_index;
    const uint32_t n = room < left ? room : left;
    convert(s, out + done, n);
    s->out_index += n;
    done += n * value_bytes;
  }
  return done;
}
