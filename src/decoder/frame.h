// One compressed frame: its element header, verbatim or predicted channels,
// and their output.
#pragma once

#include <cstdint>

#include "decoder/bits.h"

struct AlacDecoder;

// Decodes the frame that `reader` starts at into `output` (see
// decoder_decode_frame) and returns the samples per channel written, 0 when
// the frame is refused. The reader is left after the frame's end element;
// decoder->damage tells how the frame was damaged (see decoder_frame_damaged).
[[nodiscard]] uint32_t frame_decode(AlacDecoder* decoder, BitReader* reader, void* output);
