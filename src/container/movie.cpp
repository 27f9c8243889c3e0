#include "container/movie.h"

#include <algorithm>
#include <cstring>

#include "common/alloc.h"
#include "common/bytes.h"
#include "common/refusal.h"
#include "container/movie_walk.h"

namespace {

Walk walk_media_information(MovieState* state, uint64_t size) {
  const ByteSource* file = state->source;
  if (size == 0) return pass_over(state, RefusalReason::kDamagedMovie);
  AtomChildren children = atom_children(file, size);
  AtomChild child;
  while (atom_next_child(&children, &child)) {
    if (child.kind == kAtomStbl) {
      const Walk result = sample_tables_walk(state, child.size - child.header_length);
      if (result != Walk::kOk) return result;
      skip_rest(file, children.left);
      return Walk::kOk;
    }
    atom_skip_child(file, child);
  }
  return Walk::kReject;
}

// The 32-bit field that follows the version, the flags and two times (32 or
// 64 bits each, by the version) in a media or track header; 0 when the atom
// is too short to hold it. The rest of the atom is skipped.
uint32_t read_field_after_times(const ByteSource* file, const AtomChild& child) {
  const uint64_t body = child.size - child.header_length;
  const uint8_t version = atom_read_u8(file);
  const uint64_t before = version == 1 ? 3 + 16 : 3 + 8;
  if (body < before + 1 + 4) {
    skip_rest(file, body - 1);
    return 0;
  }
  atom_skip(file, static_cast<int64_t>(before));
  const uint32_t field = atom_read_u32(file);
  skip_rest(file, body - 1 - before - 4);
  return field;
}

// The media header: the time scale the track's durations count in.
void read_media_header(MovieState* state, const AtomChild& child) {
  state->walked_time_scale = read_field_after_times(state->source, child);
}

// The track header: the track's number, which its fragments refer to.
void read_track_header(MovieState* state, const AtomChild& child) {
  state->walked_track_id = read_field_after_times(state->source, child);
}

Walk walk_media(MovieState* state, uint64_t size) {
  const ByteSource* file = state->source;
  AtomChildren children = atom_children(file, size);
  AtomChild child;
  while (atom_next_child(&children, &child)) {
    if (child.kind == kAtomHdlr) {
      atom_skip_child(file, child);
    } else if (child.kind == kAtomMdhd) {
      read_media_header(state, child);
    } else if (child.kind == kAtomMinf) {
      const Walk result = walk_media_information(state, child.size - child.header_length);
      if (result != Walk::kOk) return result;
    } else {
      return pass_over(state, RefusalReason::kDamagedMovie);
    }
  }
  return children.damaged ? pass_over(state, RefusalReason::kDamagedMovie) : Walk::kOk;
}

// Keeps why a track was passed over, for a movie that turns out to hold no
// track to take.
void note_passed_track(MovieState* state) {
  Refusal* kept = &state->track_refusal;
  if (state->walked_format != 0 && kept->format_count < 4) {
    kept->formats[kept->format_count++] = state->walked_format;
  }
  const bool alac = state->walked_format != 0 && atom_kind_of(state->walked_format) == kAtomAlac;
  const RefusalReason reason = state->walked_refusal.reason;
  if (reason == RefusalReason::kNone || state->track_refusal_alac) return;
  if (alac || kept->reason == RefusalReason::kNone) {
    kept->reason = reason;
    kept->value = state->walked_refusal.value;
    state->track_refusal_alac = alac;
  }
}

// kOk when the track is taken, kReject when not (the file is then at the
// track's end), kFail when the parse cannot go on.
Walk walk_track(MovieState* state, uint64_t size) {
  const ByteSource* file = state->source;
  // Chunks belong to their own track: a track passed over leaves none behind.
  MovieInfo* info = state->info;
  mem_free(info->chunk_offsets);
  mem_free(info->sample_to_chunk);
  info->chunk_offsets = nullptr;
  info->sample_to_chunk = nullptr;
  info->chunk_count = 0;
  info->sample_to_chunk_count = 0;
  state->walked_track_id = 0;
  state->walked_time_scale = 0;
  state->walked_refusal = Refusal{};
  state->walked_format = 0;
  state->walked_edits = EditList{};
  const uint64_t track_end = atom_tell(file) + size;
  Walk result = Walk::kOk;
  AtomChildren children = atom_children(file, size);
  AtomChild child;
  while (result == Walk::kOk && atom_next_child(&children, &child)) {
    if (child.kind == kAtomMdia) {
      result = walk_media(state, child.size - child.header_length);
    } else if (child.kind == kAtomTkhd) {
      read_track_header(state, child);
    } else if (child.kind == kAtomEdts) {
      edits_walk(state, child.size - child.header_length);
    } else {
      atom_skip_child(file, child);
    }
  }
  if (children.damaged) result = pass_over(state, RefusalReason::kDamagedMovie);
  if (result == Walk::kReject) {
    (void)atom_seek(file, track_end);
    note_passed_track(state);
  }
  if (result == Walk::kOk) {
    state->track_id = state->walked_track_id;
    info->media_time_scale = state->walked_time_scale;
  }
  return result;
}

void walk_meta(MovieState* state, uint64_t size) {
  const ByteSource* file = state->source;
  const uint64_t meta_end = atom_tell(file) + size;
  if (size < 4) return;
  (void)atom_read_u32(file);  // version and flags
  ItemListPlace place{};
  place.file_size = state->file_size;
  // No child is read past the end of the meta atom, whatever its size says.
  AtomChildren children = atom_children(file, size - 4, ChildRule::kLastCut);
  AtomChild child;
  uint64_t child_start = meta_end - (size - 4);
  while (atom_next_child(&children, &child)) {
    const uint32_t h = child.header_length;
    // A child claiming more than the whole meta atom, or too small to hold
    // more than a version word, is no child of it: the walk ends there.
    if (child.claimed > size + 8 || child.size <= h + 4u) break;
    const uint64_t child_end = child_start + child.size;
    if (code_equal(child.code, fourcc("keys"))) {
      // Names the items of the lists after it in this meta atom.
      place.keys_position = child_start + h;
      const uint64_t keys_size =
          child_end > place.keys_position ? child_end - place.keys_position : 0;
      place.keys_size = keys_size <= UINT32_MAX ? static_cast<uint32_t>(keys_size) : 0;
    }
    // The list's own items decide where its walk stops; the next child
    // starts where the list says it ends.
    if (child.kind == kAtomIlst && state->lists.read != nullptr) {
      place.byte_count = child.size - h - 4;
      place.end = child_end;
      state->lists.read(state->lists.user, file, &place);
    }
    if (!atom_seek(file, child_end)) break;
    child_start = child_end;
  }
  (void)atom_seek(file, meta_end);
}

void walk_user_data(MovieState* state, uint64_t size) {
  const ByteSource* file = state->source;
  const uint64_t user_data_end = atom_tell(file) + size;
  AtomChildren children = atom_children(file, size);
  AtomChild child;
  while (atom_next_child(&children, &child)) {
    if (child.kind == kAtomMeta) {
      walk_meta(state, child.size - child.header_length);
    } else {
      atom_skip_child(file, child);
    }
  }
  (void)atom_seek(file, user_data_end);
}

// The movie's fragment defaults: one "trex" per track.
void walk_movie_extends(MovieState* state, uint64_t size) {
  const ByteSource* file = state->source;
  state->fragmented = true;
  AtomChildren children = atom_children(file, size);
  AtomChild child;
  while (atom_next_child(&children, &child)) {
    const uint64_t body = child.size - child.header_length;
    if (child.kind == kAtomTrex && body >= 24 && state->defaults_count < kMaxTrackDefaults) {
      TrackDefaults& d = state->defaults[state->defaults_count++];
      drop_version_and_flags(file);
      d.track_id = atom_read_u32(file);
      (void)atom_read_u32(file);  // sample description index
      d.duration = atom_read_u32(file);
      d.size = atom_read_u32(file);
      (void)atom_read_u32(file);  // flags
      skip_rest(file, body - 24);
    } else {
      atom_skip_child(file, child);
    }
  }
}

[[nodiscard]] bool walk_movie(MovieState* state, uint64_t size) {
  const ByteSource* file = state->source;
  if (size == 0) return false;  // no track: the caller says so
  state->track_accepted = false;
  AtomChildren children = atom_children(file, size);
  AtomChild child;
  while (atom_next_child(&children, &child)) {
    const uint64_t body = child.size - child.header_length;
    if (child.kind == kAtomTrak && !state->track_accepted) {
      const Walk result = walk_track(state, body);
      if (result == Walk::kFail) return false;
      if (result == Walk::kOk) state->track_accepted = true;
    } else if (child.kind == kAtomUdta) {
      walk_user_data(state, body);
    } else if (child.kind == kAtomMvex) {
      walk_movie_extends(state, body);
    } else if (child.kind == kAtomMvhd) {
      state->movie_time_scale = read_field_after_times(file, child);
    } else {
      atom_skip_child(file, child);
    }
  }
  state->movie_damaged = children.damaged;
  return !children.damaged;
}

// --- Time ----------------------------------------------------------------------

// Durations made PCM frames from the frame length: every frame but the last
// holds the configuration's frame length, so only the last one's duration is
// taken from the table (converted from the media time scale when that is not
// the sample rate, rounded to the nearest frame, kept between 1 and the frame
// length). Done for a time scale other than the rate, and for fragments, whose
// muxers state durations from the track's timeline rather than its frames.
[[nodiscard]] bool durations_from_frames(MovieInfo* info, bool fragmented) {
  if (info->codec_data == nullptr || info->codec_data_length < kConfigOffset + 24) return true;
  const uint32_t frame_length = load_be32(info->codec_data + kConfigOffset);
  const uint32_t rate = load_be32(info->codec_data + kConfigOffset + kConfigRateOffset);
  uint32_t scale = info->media_time_scale;
  if (scale == 0 || rate == 0) scale = rate;
  if (frame_length == 0 || scale == 0 || (scale == rate && !fragmented)) return true;
  if (info->sample_count == 0 || info->time_to_sample_count == 0) return true;
  uint64_t counted = 0;
  uint32_t last_duration = 0;
  for (uint32_t e = 0; e < info->time_to_sample_count; ++e) {
    counted += info->time_to_sample[e].count;
    if (info->time_to_sample[e].count != 0) last_duration = info->time_to_sample[e].duration;
  }
  // Samples without a duration have none after the conversion either.
  const uint32_t timed =
      counted < info->sample_count ? static_cast<uint32_t>(counted) : info->sample_count;
  if (timed == 0) return true;
  uint64_t last = round_scaled(last_duration, rate, scale);
  if (last == 0) last = 1;
  if (last > frame_length) last = frame_length;
  auto* entries = static_cast<TimeToSampleEntry*>(mem_alloc_zeroed(2, sizeof(TimeToSampleEntry)));
  if (entries == nullptr) return false;
  uint32_t n = 0;
  if (timed > 1) entries[n++] = TimeToSampleEntry{timed - 1, frame_length};
  entries[n++] = TimeToSampleEntry{1, static_cast<uint32_t>(last)};
  mem_free(info->time_to_sample);
  info->time_to_sample = entries;
  info->time_to_sample_count = n;
  return true;
}

// The parse's end once the movie is walked: fragments added, durations made
// PCM frames, sizes narrowed where they fit and the first sample's place
// settled.
[[nodiscard]] bool finish(MovieState* state, uint64_t movie_end, uint64_t first_sample) {
  MovieInfo* info = state->info;
  if ((state->fragmented && !fragments_walk(state, movie_end)) ||
      !durations_from_frames(info, state->fragmented)) {
    refuse(state->refusal, RefusalReason::kOutOfMemory);
    return false;
  }
  if (!edits_present(state)) return false;
  sample_sizes_narrow(info);
  info->first_sample_offset = first_sample;
  if (first_sample == kUnknownPosition) {
    info->first_sample_offset = info->chunk_count != 0 ? info->chunk_offsets[0] : movie_end;
  }
  return true;
}

// Why a movie with no track taken is refused.
void refuse_tracks(MovieState* state) {
  Refusal* refusal = state->refusal;
  if (refusal == nullptr || refusal->reason != RefusalReason::kNone) return;
  const Refusal& kept = state->track_refusal;
  refuse(refusal, kept.reason != RefusalReason::kNone ? kept.reason : RefusalReason::kNoAlacTrack,
         kept.value);
  std::memcpy(refusal->formats, kept.formats, sizeof refusal->formats);
  refusal->format_count = kept.format_count;
}

// The end of the file, or a source that failed, before the parse could finish.
[[nodiscard]] bool refuse_short(MovieState* state, bool past_end) {
  RefusalReason reason = RefusalReason::kUnreadable;
  if (past_end)
    reason = state->movie_walked ? RefusalReason::kNoMediaData : RefusalReason::kNoMovie;
  refuse(state->refusal, reason);
  return false;
}

// What the top walk does after a movie atom.
enum class Next { kWalkOn, kParsed, kRefused };

// Walks the movie atom `atom`; whether the parse is over with it.
Next take_movie(MovieState* state, const AtomChild& atom, bool streamed) {
  const ByteSource* file = state->source;
  MovieInfo* info = state->info;
  Refusal* refusal = state->refusal;
  const uint64_t end = atom.start + atom.size;
  const auto parsed = [](bool done) { return done ? Next::kParsed : Next::kRefused; };
  if (!walk_movie(state, atom.size - atom.header_length) || !state->track_accepted) {
    // A movie the end of the file cut short says nothing of its tracks.
    if (end > state->file_size || (atom_at_end(file) && atom_tell(file) < end)) {
      refuse(refusal, RefusalReason::kUnreadable);
    } else if (state->movie_damaged) {
      refuse(refusal, RefusalReason::kDamagedMovie);
    }
    refuse_tracks(state);
    return Next::kRefused;
  }
  // A download is read once from the start, and a fragmented file's
  // samples are only known once every fragment has been read; nor can
  // the runs of fragments be held to the bytes of a file whose size the
  // source cannot tell (they could claim the same bytes again and again).
  if ((streamed || size_unknown(info)) && state->fragmented) {
    refuse(refusal, RefusalReason::kFragmentedDownload);
    return Next::kRefused;
  }
  if (state->first_chunk_offset != 0) return parsed(finish(state, end, state->first_chunk_offset));
  if (state->media_data_seen) {
    if (state->media_data_position == kUnknownPosition) {
      refuse(refusal, RefusalReason::kNoMediaData);
      return Next::kRefused;
    }
    return parsed(finish(state, end, state->media_data_position));
  }
  if (state->fragmented) return parsed(finish(state, end, kUnknownPosition));
  // The samples start with a media data atom still to come.
  state->movie_walked = true;
  if (!atom_seek(file, end)) return parsed(refuse_short(state, end > state->file_size));
  return Next::kWalkOn;
}

}  // namespace

// Its brands say little: muxers write "M4A ", "isom", "mp42", "M4B " and more
// for the same ALAC track, so the track walk decides whether there is audio.
bool movie_signature_read(const ByteSource* file) {
  uint8_t signature[12];
  if (source_read(file, signature, sizeof signature) != sizeof signature) return false;
  FourCC code;
  std::memcpy(&code, signature + 4, sizeof code);
  return atom_kind_of(code) == kAtomFtyp;
}

uint64_t round_scaled(uint64_t value, uint32_t numerator, uint32_t denominator) {
  const uint64_t whole = value / denominator;
  const uint64_t part = value % denominator;
  uint64_t scaled = 0;
  if (__builtin_mul_overflow(whole, uint64_t{numerator}, &scaled)) return UINT64_MAX;
  const uint64_t rest = (part * numerator + denominator / 2) / denominator;
  return scaled + rest < scaled ? UINT64_MAX : scaled + rest;
}

[[nodiscard]] bool movie_parse(const ByteSource* file, MovieInfo* info, bool streamed,
                               ItemListReader lists, Refusal* refusal) {
  std::memset(info, 0, sizeof *info);
  MovieState state{};
  state.source = file;
  state.info = info;
  state.lists = lists;
  state.refusal = refusal;
  state.media_data_position = kUnknownPosition;
  state.first_chunk_offset = 0;
  const uint64_t reported = source_size(file);
  info->file_size = reported;
  state.file_size = reported == 0 ? UINT64_MAX : reported;

  // An atom may claim more than the file holds: a file cut short still plays
  // as far as it goes.
  const uint64_t first = atom_tell(file);
  AtomChildren atoms = atom_file_children(file, first, UINT64_MAX - first, state.file_size);
  AtomChild atom;
  while (atom_next_child(&atoms, &atom)) {
    const uint64_t start = atom.start;
    const uint64_t size = atom.size;
    const uint64_t header = atom.header_length;
    const uint64_t end = start + size;
    const uint8_t kind = atom.kind;

    if (kind == kAtomMdat) {
      if (streamed && !state.movie_walked) {
        refuse(refusal, RefusalReason::kMovieAfterMedia);
        return false;
      }
      if (size > header) {
        info->media_data_length = size - header;
        if (!state.movie_walked) {
          state.media_data_position = start + header;
          // To the atom's end from its start, not on from wherever a short
          // read left the reader: each turn of this walk moves on.
          if (!atom_seek(file, end)) return refuse_short(&state, end > state.file_size);
        }
      }
      // The movie came first: the samples start with this atom's body.
      if (state.movie_walked) return finish(&state, end, atom_tell(file));
      state.media_data_seen = true;
    } else if (kind == kAtomMoov) {
      const Next next = take_movie(&state, atom, streamed);
      if (next != Next::kWalkOn) return next == Next::kParsed;
    } else if (!atom_seek(file, end)) {
      return refuse_short(&state, end > state.file_size);
    }
  }
  if (atoms.ended) return refuse_short(&state, true);
  refuse(refusal, RefusalReason::kDamagedMovie);
  return false;
}

void movie_info_clear(MovieInfo* info) {
  mem_free(info->time_to_sample);
  mem_free(info->sizes.table);
  mem_free(info->codec_data);
  mem_free(info->chunk_offsets);
  mem_free(info->sample_to_chunk);
  std::memset(info, 0, sizeof *info);
}
