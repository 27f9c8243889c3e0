// The track's edit list and the presentation it selects.
#include "common/bytes.h"
#include "container/movie_walk.h"

namespace {

void read_edit_list(MovieState* state, uint64_t body) {
  const ByteSource* file = state->source;
  EditList* list = &state->walked_edits;
  *list = EditList{};
  list->present = true;
  if (body < 8) {
    skip_rest(file, body);
    return;
  }
  const uint8_t version = atom_read_u8(file);
  for (int i = 0; i < 3; ++i) (void)atom_read_u8(file);
  const uint32_t claimed = atom_read_u32(file);
  const uint64_t entry_bytes = version == 1 ? 20 : 12;
  // The atom's own bytes bound the entries, whatever the count claims.
  const uint64_t held = (body - 8) / entry_bytes;
  const uint64_t count = claimed < held ? claimed : held;
  uint64_t read = 0;
  for (; read < count && read < kMaxEdits; ++read) {
    Edit& edit = list->edits[read];
    if (version == 1) {
      edit.duration = atom_read_u64(file);
      edit.media_time = static_cast<int64_t>(atom_read_u64(file));
    } else {
      edit.duration = atom_read_u32(file);
      edit.media_time = static_cast<int32_t>(atom_read_u32(file));
    }
    edit.rate = atom_read_u32(file);
  }
  list->count = static_cast<uint32_t>(read);
  skip_rest(file, body - 8 - read * entry_bytes);
}

bool refuse_edits(MovieState* state) {
  refuse(state->refusal, RefusalReason::kEditsOutsideMedia);
  return false;
}

// PCM frames of the media, as the stream counts them: the samples' durations.
uint64_t media_frames(const MovieInfo* info) {
  // The running count of samples is 32 bits and wraps, as the sample lookups'
  // does: an entry whose count wraps it hides the samples after it, and the
  // frames played are those the lookups reach.
  uint64_t frames = 0;
  uint32_t total = 0;
  uint32_t index = 0;
  for (uint32_t e = 0; e < info->time_to_sample_count && index < info->sample_count; ++e) {
    total += info->time_to_sample[e].count;
    if (total <= index) continue;
    const uint32_t end = total < info->sample_count ? total : info->sample_count;
    frames += uint64_t{end - index} * info->time_to_sample[e].duration;
    index = end;
  }
  return frames;
}

uint64_t distance(uint64_t a, uint64_t b) {
  return a > b ? a - b : b - a;
}

}  // namespace

void edits_walk(MovieState* state, uint64_t size) {
  const ByteSource* file = state->source;
  AtomChildren children = atom_children(file, size, ChildRule::kLastCut);
  AtomChild child;
  while (atom_next_child(&children, &child)) {
    if (child.kind == kAtomElst && !state->walked_edits.present) {
      read_edit_list(state, child.size - child.header_length);
    } else {
      atom_skip_child(file, child);
    }
  }
}

bool edits_present(MovieState* state) {
  MovieInfo* info = state->info;
  info->presentation_start = 0;
  info->presentation_end = kMediaEnd;
  info->movie_time_scale = state->movie_time_scale;
  const EditList& list = state->walked_edits;
  if (!list.present || list.count == 0) return true;
  if (info->codec_data == nullptr || info->codec_data_length < kConfigOffset + 24) return true;
  const uint32_t rate = load_be32(info->codec_data + kConfigOffset + kConfigRateOffset);
  const uint32_t media_scale = info->media_time_scale != 0 ? info->media_time_scale : rate;
  const uint64_t media = media_frames(info);
  if (rate == 0 || media == 0) return true;

  // Leading empty edits are passed over: ffmpeg's decode of audio does not
  // play them as silence either.
  uint32_t i = 0;
  while (i < list.count && list.edits[i].media_time == kEmptyEdit) ++i;
  if (i == list.count) return refuse_edits(state);
  const Edit& first = list.edits[i];
  if (first.media_time < 0) return refuse_edits(state);
  // Edits at another rate are not presented: the media plays as it is.
  if (first.rate != kEditRateOne) return true;
  const uint64_t start = round_scaled(static_cast<uint64_t>(first.media_time), rate, media_scale);
  if (start >= media) return refuse_edits(state);
  info->presentation_start = start;
  const uint32_t movie_scale = state->movie_time_scale;
  if (movie_scale == 0) return true;

  // Durations are rounded to movie units, so an edit continues the one before
  // when it starts within one movie unit of where that one ended.
  const uint64_t unit = (uint64_t{media_scale} + movie_scale - 1) / movie_scale;
  uint64_t duration = first.duration;
  uint64_t media_end = static_cast<uint64_t>(first.media_time) +
                       round_scaled(first.duration, media_scale, movie_scale);
  for (uint32_t j = i + 1; j < list.count; ++j) {
    const Edit& next = list.edits[j];
    if (next.media_time < 0 || next.rate != kEditRateOne) break;
    if (distance(static_cast<uint64_t>(next.media_time), media_end) > unit) break;
    if (__builtin_add_overflow(duration, next.duration, &duration)) return true;
    media_end = static_cast<uint64_t>(next.media_time) +
                round_scaled(next.duration, media_scale, movie_scale);
  }
  // A duration of 0 states no end (fragmented files are written so).
  if (duration == 0) return true;
  const uint64_t frames = round_scaled(duration, rate, movie_scale);
  if (frames == 0) return refuse_edits(state);
  if (frames == UINT64_MAX || frames >= media - start) return true;
  // Media that runs past the end by less than one movie unit is the
  // duration's rounding, not a trim.
  uint64_t past = 0;
  if (!__builtin_mul_overflow(media - start - frames, uint64_t{movie_scale}, &past) &&
      past < rate) {
    return true;
  }
  info->presentation_end = start + frames;
  return true;
}
