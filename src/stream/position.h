// Seeking: from a PCM position to the sample that holds it.
#pragma once

#include <cstdint>

struct AlacStream;

int32_t stream_can_set_position(void* record, uint64_t position, uint32_t mode) noexcept;
uint64_t stream_set_position(void* record, uint64_t position, uint32_t mode) noexcept;
// Whether the bytes of the sample holding PCM frame `frame_position` are in
// the file (or downloaded); nothing moves.
[[nodiscard]] bool stream_sample_reachable(AlacStream* record, uint64_t frame_position);
// Moves the file and the stream to the sample holding PCM frame
// `frame_position`, with `first_frame` its first PCM frame; false when there
// is no such sample or the seek fails.
[[nodiscard]] bool stream_move_to_sample(AlacStream* record, uint64_t frame_position,
                                         uint64_t* first_frame);
