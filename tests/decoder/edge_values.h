// Random test values with a share drawn at the edges, where a rewritten
// expression is most likely to part from the plain one: 0, +-1, the 32-bit
// extremes and their neighbours, the limits of an N-bit sample and one step
// past them.
#pragma once

#include <cstdint>
#include <random>

// One edge value for samples of `bits` bits (0 or 32: the 32-bit edges only).
inline int32_t edge_value(std::mt19937& rng, uint32_t bits = 32) {
  const uint32_t n = bits == 0 || bits > 32 ? 32 : bits;
  const int64_t top = int64_t{1} << (n - 1);
  const int64_t edges[] = {0,       1,    -1,  INT32_MAX, INT32_MIN, INT32_MAX - 1, INT32_MIN + 1,
                           top - 1, -top, top, -top - 1,  top - 2,   2 - top};
  const int64_t v = edges[rng() % (sizeof edges / sizeof edges[0])];
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}

// `usual`, or in one draw of `share` an edge value.
inline int32_t or_edge(std::mt19937& rng, int32_t usual, uint32_t bits = 32, uint32_t share = 4) {
  return rng() % share == 0 ? edge_value(rng, bits) : usual;
}

// A 16-bit coefficient at its edges: 0, +-1, the extremes and their neighbours.
inline int16_t edge_coefficient(std::mt19937& rng) {
  const int16_t edges[] = {0, 1, -1, 32767, -32768, 32766, -32767};
  return edges[rng() % (sizeof edges / sizeof edges[0])];
}
