// Seeking: from a PCM position to the sample that holds it.
#pragma once

#include <cstdint>

struct AlacStream;

int32_t stream_can_set_position(void* record, uint64_t position, uint32_t mode) noexcept;
uint64_t stream_set_position(void* record, uint64_t position, uint32_t mode) noexcept;
// The first PCM frame of the sample holding PCM frame `frame_position`, with the
// file and the stream moved there; ~0 when there is no such sample or the seek
// fails. With `check_only`, nothing moves and the result is 1 when the sample's
// bytes are in the file (or downloaded), else 0.
uint64_t stream_locate_sample(AlacStream* record, uint64_t frame_position, bool check_only);
