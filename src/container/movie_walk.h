// What the movie parser's files share while they walk one file: the walk's
// state and results, and the walks one file hands another.
#pragma once

#include <cstdint>

#include "common/refusal.h"
#include "container/atom.h"
#include "container/movie.h"

enum class [[nodiscard]] Walk{kOk, kReject, kFail};

constexpr uint64_t kUnknownPosition = ~uint64_t{0};
// The entry's fixed part, then the codec's own atom: its header, version and
// 24-byte configuration must all be there before the decoder may read them.
constexpr uint32_t kEntryFixedLength = 36;
constexpr uint32_t kEntryMinLength = 64;
constexpr uint32_t kCodecDataPrefix = 12;
// The most samples of one size for all a file of unknown size may claim: 2^20
// samples of 4096 frames are 27 hours at 44.1 kHz.
constexpr uint32_t kMaxUnsizedConstantSamples = 1u << 20;
// The codec's own atom: header, version and flags, then the configuration,
// whose first word is the frame length and whose rate sits at byte 20.
constexpr uint32_t kCodecAtomMinLength = 12 + 24;
constexpr uint32_t kConfigOffset = kCodecDataPrefix + 12;
constexpr uint32_t kConfigRateOffset = 20;
// The extra fields of QuickTime sound descriptions, after the 36 bytes every
// version has: four 32-bit words in version 1, 36 bytes in version 2.
constexpr uint32_t kSoundVersion1Extra = 16;
constexpr uint32_t kSoundVersion2Extra = 36;
// Track defaults of a fragmented movie are kept for this many tracks; a file
// with more "trex" entries than that is not one any muxer writes.
constexpr uint32_t kMaxTrackDefaults = 64;

// The edits of a track's list kept for its presentation: leading empty
// edits and a few that continue each other are all a muxer writes.
constexpr uint32_t kMaxEdits = 8;
constexpr int64_t kEmptyEdit = -1;
constexpr uint32_t kEditRateOne = 0x10000;

struct Edit {
  uint64_t duration;   // movie time scale
  int64_t media_time;  // media time scale; kEmptyEdit for none
  uint32_t rate;       // 16.16 fixed point
};

struct EditList {
  Edit edits[kMaxEdits];
  uint32_t count;  // kept, at most kMaxEdits
  bool present;
};

struct TrackDefaults {
  uint32_t track_id;
  uint32_t duration;
  uint32_t size;
};

struct MovieState {
  const ByteSource* source;
  MovieInfo* info;
  ItemListReader lists;
  uint64_t media_data_position;  // kUnknownPosition while unknown
  uint64_t first_chunk_offset;
  // The most bytes the file can hold, as the source reports its size (all
  // ones when it cannot tell): no table or text may claim more than that.
  uint64_t file_size;
  bool media_data_seen;
  bool movie_walked;
  bool track_accepted;
  // Of the track being walked, then of the one taken.
  uint32_t walked_track_id;
  uint32_t walked_time_scale;
  EditList walked_edits;
  uint32_t movie_time_scale;
  uint32_t track_id;
  // Fragments: whether the movie says it has any, the defaults of each track,
  // and the capacities of the tables fragments grow.
  bool fragmented;
  uint32_t defaults_count;
  TrackDefaults defaults[kMaxTrackDefaults];
  // The fragments are walked twice: once counting their samples and runs, then
  // filling tables allocated once for exactly that many.
  bool counting;
  uint64_t fragment_samples;
  uint64_t fragment_runs;
  uint64_t run_bytes;  // of the runs met so far in this walk
  // Samples of runs without sizes of their own met so far in this walk.
  uint64_t unsized_samples;
  uint32_t sizes_capacity;
  uint32_t chunks_capacity;
  uint32_t runs_capacity;
  uint32_t last_duration;
  // Why the parse refused the file (null records nothing), and why the track
  // walked last was passed over: a movie whose tracks are all passed over
  // reports the reason of its first ALAC track, else of its first track that
  // gave one, else that it holds no ALAC track.
  Refusal* refusal;
  Refusal track_refusal;
  bool track_refusal_alac;
  Refusal walked_refusal;
  FourCC walked_format;  // 0 until the walked track's sample entry is read
  bool movie_damaged;
};

// Passes the walked track over for `reason`.
inline Walk pass_over(MovieState* state, RefusalReason reason, uint32_t value = 0) {
  refuse(&state->walked_refusal, reason, value);
  return Walk::kReject;
}

inline Walk out_of_memory(MovieState* state) {
  refuse(state->refusal, RefusalReason::kOutOfMemory);
  return Walk::kFail;
}

inline uint64_t bytes_left(const MovieState* state) {
  return atom_bytes_left(state->source, state->file_size);
}

inline void skip_rest(const ByteSource* file, uint64_t count) {
  if (count != 0) atom_skip(file, static_cast<int64_t>(count));
}

inline void drop_version_and_flags(const ByteSource* file) {
  for (int i = 0; i < 4; ++i) (void)atom_read_u8(file);
}

[[nodiscard]] inline bool size_unknown(const MovieInfo* info) {
  return info->file_size == 0 || info->file_size == ~uint64_t{0};
}

// value x numerator / denominator rounded to the nearest (denominator not 0);
// UINT64_MAX when that does not fit.
[[nodiscard]] uint64_t round_scaled(uint64_t value, uint32_t numerator, uint32_t denominator);
// The edit box ("edts") of the track being walked, `size` bytes of body: its
// list kept in walked_edits.
void edits_walk(MovieState* state, uint64_t size);
// The presentation of the track taken, from its edits, once its durations are
// PCM frames. False, with the reason recorded, for edits that select nothing
// inside the media.
[[nodiscard]] bool edits_present(MovieState* state);
// The sample table ("stbl") of the track being walked, `size` bytes of body.
Walk sample_tables_walk(MovieState* state, uint64_t size);
// The sizes' 32-bit table, or null when they are kept otherwise.
[[nodiscard]] inline uint32_t* wide_sizes(const MovieInfo* info) {
  return info->sizes.width == 4 ? static_cast<uint32_t*>(info->sizes.table) : nullptr;
}
// Frees the sizes' table and keeps `table` of `width` in its place (or one
// size for all, `constant`, without a table).
void sample_sizes_replace(SampleSizes* sizes, void* table, uint8_t width, uint32_t constant = 0);
// The first `count` 16-bit sizes of a block that holds 4 bytes for each made
// 32-bit, in place.
void sample_sizes_widen(uint8_t* table, uint32_t count);
// 32-bit sizes that all fit in 16 bits made 16-bit, in place.
void sample_sizes_narrow(MovieInfo* info);
// Every movie fragment from `position` to the end of the file added to the
// track taken. False when memory runs out.
[[nodiscard]] bool fragments_walk(MovieState* state, uint64_t position);
