// Adaptive Rice coding of one channel's residuals, as the decoder reads it
// back: the history adapts after each value, and a value that leaves it small
// is followed by the count of zeros that come next.
#pragma once

#include <cstdint>

#include "encoder/bit_sink.h"

struct RiceCoding {
  uint32_t escape_width;  // the channel's sample bits (at most 25 here)
  int32_t initial_history;
  uint32_t rice_limit;
  int32_t history_mult;  // the configuration's multiplier x the channel's modifier / 4
};

// The bits the block takes, or UINT64_MAX when it cannot be coded (a run of
// more zeros than a run count holds, followed by yet another zero). Counting
// stops once past `give_up` bits, returning a value above it.
[[nodiscard]] uint64_t rice_block_bits(const int32_t* residuals, uint32_t count,
                                       const RiceCoding& coding, uint64_t give_up);
// Writes the block; false where rice_block_bits says it cannot be coded.
// The codes are made without branches and stored two at a time where they
// fit one word, with a plain walk for blocks of other settings and the last
// bytes of the sink.
bool rice_block_write(BitSink* sink, const int32_t* residuals, uint32_t count,
                      const RiceCoding& coding);
// rice_block_write one value at a time: the twin the fast one is tested
// against.
bool rice_block_write_plain(BitSink* sink, const int32_t* residuals, uint32_t count,
                            const RiceCoding& coding);
using RiceWriter = bool (*)(BitSink* sink, const int32_t* residuals, uint32_t count,
                            const RiceCoding& coding);
// rice_block_write in the fastest form the kEncoderCpu* features allow (the
// codes of a chunk made in AVX-512 vectors); with 0, rice_block_write.
[[nodiscard]] RiceWriter rice_writer_select(uint32_t cpu_flags);
using RiceCounter = uint64_t (*)(const int32_t* residuals, uint32_t count, const RiceCoding& coding,
                                 uint64_t give_up);
// rice_block_bits by the writer's chunks (the codes' lengths in AVX-512
// vectors where the features allow): the same count where it stays within
// `give_up`; past it, some value above it, or UINT64_MAX where the block
// cannot be coded.
[[nodiscard]] RiceCounter rice_counter_select(uint32_t cpu_flags);
