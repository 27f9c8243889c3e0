// Seeking: from a PCM position to the sample that holds it.
#pragma once

#include <cstdint>

struct AlacStream;

int32_t stream_can_set_position(void* record, uint64_t position, uint32_t mode) noexcept;
uint64_t stream_set_position(void* record, uint64_t position, uint32_t mode) noexcept;
// Positions here count PCM frames of the presentation, which starts at the
// media's frame info.presentation_start.
//
// Whether the bytes of the sample holding PCM frame `frame_position` are in
// the file (or downloaded); nothing moves.
[[nodiscard]] bool stream_sample_reachable(AlacStream* record, uint64_t frame_position);
// Moves the file and the stream to the sample holding PCM frame
// `frame_position`, with `first_frame` its first PCM frame; false when there
// is no such sample or the seek fails.
[[nodiscard]] bool stream_move_to_sample(AlacStream* record, uint64_t frame_position,
                                         uint64_t* first_frame);
// Places the stream, at creation, on the sample holding the presentation's
// first frame, without moving the file (the first read moves it); false when
// no sample holds it.
[[nodiscard]] bool stream_start_presentation(AlacStream* record);
// The last sample decoded to `count` frames, fewer than its duration: when
// that is the rounding of a duration in units other than the rate (less than
// one unit), the length ends where the frames do, so that a download, which
// could not read its last frame at creation, ends where its length says.
void stream_end_short(AlacStream* record, uint32_t count);
