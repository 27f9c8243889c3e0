/*
 * Turns byte positions of the output into PCM frames, finds the sample holding a frame through the
 * seek index, and places the stream there. The callbacks and the placement at creation share one
 * lookup, and a move replaces sample index, cursor and first frame together, because the next
 * decode relies on all three agreeing. It also corrects the length when the last sample decodes
 * short.
 */
#include "stream/position.h"

#include "host/binding.h"
#include "stream/query.h"
#include "stream/stream.h"

namespace {

constexpr uint64_t kFailed = ~uint64_t{0};

uint64_t pcm_frame_bytes(const AlacStream* s) {
  const uint64_t value_bytes = output_value_bytes(s->flags);
  return static_cast<uint64_t>(s->channels) * value_bytes;
}

uint64_t pcm_frame_of(const AlacStream* s, uint64_t position) {
  const uint64_t value_bytes = output_value_bytes(s->flags);
  // Both divisions round down, so a position inside a frame counts as that frame: with two
  // channels of 2-byte values, position 10 gives frame 2. The channel count must not be zero.
  return position / static_cast<uint64_t>(s->channels) / value_bytes;
}

// The sample holding PCM frame `frame_position`: its index, the cursor placed
// on it, its first PCM frame and its host file position.
struct SamplePlace {
  uint32_t index;
  SampleCursor cursor;
  uint64_t first_frame;
  uint64_t position;
};

[[nodiscard]] bool find_sample(const AlacStream* s, uint64_t frame_position, SamplePlace* place) {
  uint64_t offset = 0;
  if (!seek_index_find(&s->info, &s->seek_index, frame_position, &place->index, &place->cursor,
                       &place->first_frame, &offset)) {
    return false;
  }
  place->position = stream_file_position(s, offset);
  return true;
}

}  // namespace

bool stream_sample_reachable(AlacStream* s, uint64_t frame_position) {
  const HostFunctionTable* host = host_table;
  SamplePlace place;
  if (!find_sample(s, s->info.presentation_start + frame_position, &place)) return false;
  const bool streamed = (host->file_get_flags(s->file) & zova::kFileStreamed) != 0;
  const uint64_t available =
      streamed ? host->file_get_position(s->file, zova::kPositionDownloaded) : s->info.file_size;
  // Only the sample's first byte is tested here; while a download runs, fetch_frame waits until
  // the whole sample has arrived.
  return place.position < available;
}

bool stream_move_to_sample(AlacStream* s, uint64_t frame_position, uint64_t* first_frame) {
  const uint64_t start = s->info.presentation_start;
  SamplePlace place;
  // The seek comes before any field is written, so a failure leaves the stream's recorded place as
  // it was.
  if (!find_sample(s, start + frame_position, &place) ||
      host_table->file_seek(s->file, place.position) == 0) {
    return false;
  }
  s->current_sample = place.index;
  s->cursor = place.cursor;
  s->sample_frame = place.first_frame;
  s->next_position = place.position;
  // Lets a stream that ended on a failed read play again after a seek.
  s->truncated = false;
  // The sample's frames before the presentation's start are never delivered.
  *first_frame = place.first_frame > start ? place.first_frame - start : 0;
  return true;
}

bool stream_start_presentation(AlacStream* s) {
  SamplePlace place;
  if (!find_sample(s, s->info.presentation_start, &place)) return false;
  s->current_sample = place.index;
  s->cursor = place.cursor;
  s->sample_frame = place.first_frame;
  return true;
}

void stream_end_short(AlacStream* s, uint32_t count) {
  MovieInfo* info = &s->info;
  const uint32_t scale = info->media_time_scale;
  const auto rate = static_cast<uint32_t>(s->rate);
  if (info->time_to_sample_count == 0) return;
  TimeToSampleEntry& last = info->time_to_sample[info->time_to_sample_count - 1];
  // The entry must cover one sample alone, since a new duration would otherwise apply to its other
  // samples too.
  if (last.count != 1 || count >= last.duration) return;
  const uint64_t shortfall = last.duration - count;
  if (info->last_frame_unsure) {
    // The whole packet was only the table's word for it: the media ends
    // where this frame does, and the presentation no later.
    last.duration = count;
    // The caller has already added the full duration to sample_frame. With sample_frame 8192,
    // duration 4096 and count 1000, the shortfall is 3096 and the media ends at 5096.
    const uint64_t media_end = s->sample_frame - shortfall;
    const uint64_t end = media_end < info->presentation_end ? media_end : info->presentation_end;
    const uint64_t start = info->presentation_start;
    s->length = (end > start ? end - start : 0) * pcm_frame_bytes(s);
    return;
  }
  if (scale == 0 || scale == rate) return;
  // At a scale of 1000 and a rate of 44100, a shortfall of 44 passes (44000 < 44100) and one of 45
  // does not.
  if (shortfall * scale >= rate) return;
  last.duration = count;
  if (info->presentation_end != kMediaEnd) return;
  const uint64_t bytes = shortfall * pcm_frame_bytes(s);
  s->length = s->length > bytes ? s->length - bytes : 0;
}

int32_t stream_can_set_position(void* user, uint64_t position, uint32_t mode) noexcept {
  auto* s = static_cast<AlacStream*>(user);
  if ((mode & 0xFF) != 0) {
    host_set_error(zova::kErrorNotAvailable);
    return 0;
  }
  // This call sets the host's error to kOk, so the errors below have to be set after it.
  const uint64_t length = stream_get_length(s, 0);
  if (position >= length) {
    host_set_error(zova::kErrorPosition);
    return 0;
  }
  if (stream_sample_reachable(s, pcm_frame_of(s, position))) return 1;
  host_set_error(zova::kErrorPosition);
  return 0;
}

uint64_t stream_set_position(void* user, uint64_t position, uint32_t mode) noexcept {
  (void)mode;
  auto* s = static_cast<AlacStream*>(user);
  // Drops the rest of the decoded frame, so that the next stream_produce call fetches the new
  // sample.
  s->out_index = 0;
  s->out_count = 0;
  uint64_t landed = 0;
  if (!stream_move_to_sample(s, pcm_frame_of(s, position), &landed)) {
    host_set_error(zova::kErrorPosition);
    return kFailed;
  }
  decoder_forget_history(s->decoder);
  // Lands on the sample's first delivered frame, not on the position asked for: with 4096-frame
  // samples, a presentation starting at 0 and 4 bytes a frame, position 20000 is frame 5000 and
  // the result is 16384.
  s->exact_from = landed * pcm_frame_bytes(s);
  return s->exact_from;
}
