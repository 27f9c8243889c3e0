// ALAC's channel order: where each channel its elements carry, in the order
// they carry them, sits among the interleaved channels of WAV files and hosts
// (the WAVE_FORMAT_EXTENSIBLE mask order: front left, front right, front
// centre, LFE, back left, back right, front left/right of centre, back
// centre). The decoder writes through it; the encoder reads through it.
//   3: C L R              -> L R C
//   4: C L R Cs           -> L R C Cs
//   5: C L R Ls Rs        -> L R C Ls Rs
//   6: C L R Ls Rs LFE    -> L R C LFE Ls Rs
//   7: C L R Ls Rs Cs LFE -> L R C LFE Ls Rs Cs
//   8: C Lc Rc L R Ls Rs LFE -> L R C LFE Ls Rs Lc Rc
#pragma once

#include <cstdint>

inline constexpr uint32_t kAlacMaxChannels = 8;

inline constexpr uint8_t kAlacChannelOrder[kAlacMaxChannels + 1][kAlacMaxChannels] = {
    {},
    {0},
    {0, 1},
    {2, 0, 1},
    {2, 0, 1, 3},
    {2, 0, 1, 3, 4},
    {2, 0, 1, 4, 5, 3},
    {2, 0, 1, 4, 5, 6, 3},
    {2, 6, 7, 0, 1, 4, 5, 3},
};
