// ALAC files of 20- or 32-bit samples for tests, written with the tests' bit
// writer (ffmpeg's encoder writes only 16 and 24 bits).
#pragma once

#include <cstdint>
#include <vector>

#include "support/atom_builder.h"

// Full scale at both ends, one step from it, 0, +-1, and the values around
// one 16-bit step of the output, three times over.
std::vector<int32_t> wide_edge_samples(uint32_t bits);

// A 44.1 kHz stereo M4A file of verbatim frames (16 PCM frames each, the last
// shorter) holding `samples` on the first channel and their negation (the
// bottom's: the top) on the second; *pcm gets the interleaved source.
Bytes wide_alac_file(uint32_t bits, const std::vector<int32_t>& samples, std::vector<int32_t>* pcm);
