// MSB-first bit writer into a caller's buffer of known size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

struct BitSink {
  uint8_t* start;
  uint8_t* at;
  uint8_t* end;
  uint64_t pending;  // the bits not yet stored, at the bottom
  uint32_t count;    // how many of them, fewer than 8 between calls
  bool overflow;     // a byte did not fit: the frame is not to be used
};

inline BitSink sink_begin(uint8_t* out, size_t capacity) {
  return BitSink{out, out, out + capacity, 0, 0, false};
}

// The whole bytes of the low *count bits of pending (1 to 64) stored at
// `at` in one 8-byte store, with no branch on how many are whole: where the
// next byte goes. Fewer than 8 bits are left counted.
inline uint8_t* store_whole_bytes(uint8_t* at, uint64_t pending, uint32_t* count) {
  uint64_t word = pending << (64 - *count);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  word = __builtin_bswap64(word);
#endif
  std::memcpy(at, &word, 8);
  at += *count >> 3;
  *count &= 7;
  return at;
}

// Stores the whole bytes of the pending bits (count >= 1): eight bytes at
// once where they fit, or one by one near the end. Fewer than 8 bits are
// left pending.
inline void sink_settle(BitSink* s) {
  if (s->end - s->at >= 8) {
    s->at = store_whole_bytes(s->at, s->pending, &s->count);
    return;
  }
  while (s->count >= 8) {
    s->count -= 8;
    if (s->at == s->end) {
      s->overflow = true;
      continue;
    }
    *s->at++ = static_cast<uint8_t>(s->pending >> s->count);
  }
}

// The low n bits of value (n <= 32), most significant first.
inline void sink_put(BitSink* s, uint32_t value, uint32_t n) {
  if (n == 0) return;
  const uint64_t masked = n == 32 ? value : value & ((uint32_t{1} << n) - 1);
  s->pending = (s->pending << n) | masked;
  s->count += n;
  sink_settle(s);
}

// value, already below 2^n, in n bits (1 <= n <= 32).
inline void sink_put_clean(BitSink* s, uint32_t value, uint32_t n) {
  s->pending = (s->pending << n) | value;
  s->count += n;
  sink_settle(s);
}

// n one bits (n <= 32).
inline void sink_ones(BitSink* s, uint32_t n) {
  if (n != 0) sink_put(s, n == 32 ? UINT32_MAX : (uint32_t{1} << n) - 1, n);
}

// Zero bits up to the next byte; the bytes written.
inline size_t sink_finish(BitSink* s) {
  if (s->count % 8 != 0) sink_put(s, 0, 8 - s->count % 8);
  while (s->count >= 8) {
    s->count -= 8;
    if (s->at == s->end) {
      s->overflow = true;
      continue;
    }
    *s->at++ = static_cast<uint8_t>(s->pending >> s->count);
  }
  return static_cast<size_t>(s->at - s->start);
}

// Bits put so far.
inline uint64_t sink_bits(const BitSink* s) {
  return uint64_t(s->at - s->start) * 8 + s->count;
}
