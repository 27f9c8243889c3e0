// MSB-first bit reader over one compressed frame.
//
// Reads never touch a byte outside [start, end): bits beyond the end read as
// zero. The position itself may pass the end (a malformed frame asks for more
// bits than it has); it is then pinned at `end` and the excess is counted in
// `past_end`, so that the frame can be refused once, after decoding, instead
// of checking every field.
#pragma once

#include <cstdint>
#include <cstring>

struct BitReader {
  const uint8_t* cursor;  // byte holding the next unread bit
  int32_t bit_offset;     // 0 to 7, counted from the byte's most significant bit
  const uint8_t* start;
  const uint8_t* end;
  uint32_t past_end;  // bits the position lies beyond `end` (saturating)
};

inline BitReader bits_begin(const uint8_t* data, uint32_t length) {
  return BitReader{data, 0, data, data + length, 0};
}

// True when no bit past the end has been consumed.
inline bool bits_within(const BitReader* r) {
  return r->past_end == 0;
}

// Bits consumed since `start`, counting any beyond the end.
inline uint64_t bits_position(const BitReader* r) {
  return 8 * static_cast<uint64_t>(r->cursor - r->start) + static_cast<uint64_t>(r->bit_offset) +
         r->past_end;
}

// The 32 bits that start at the current position, first bit highest.
inline uint32_t bits_peek32(const BitReader* r) {
  if (r->past_end != 0) return 0;
  const size_t left = static_cast<size_t>(r->end - r->cursor);
  uint64_t window = 0;
  if (left >= 8) {
    std::memcpy(&window, r->cursor, 8);
    window = __builtin_bswap64(window);
  } else {
    for (size_t i = 0; i < left; ++i) window |= uint64_t{r->cursor[i]} << (56 - 8 * i);
  }
  return static_cast<uint32_t>((window << r->bit_offset) >> 32);
}

inline void bits_skip(BitReader* r, uint32_t n) {
  const uint32_t total = static_cast<uint32_t>(r->bit_offset) + n;
  const size_t bytes = total >> 3;
  const size_t left = static_cast<size_t>(r->end - r->cursor);
  if (r->past_end == 0 && (bytes < left || (bytes == left && (total & 7) == 0))) {
    r->cursor += bytes;
    r->bit_offset = static_cast<int32_t>(total & 7);
    return;
  }
  // Overrun: pin at the end and count the bits beyond it.
  const uint64_t beyond =
      uint64_t{r->past_end} + (r->past_end == 0 ? total - 8 * uint64_t{left} : uint64_t{n});
  r->cursor = r->end;
  r->bit_offset = 0;
  r->past_end = beyond > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(beyond);
}

// One bit back; never called before the first bit of the frame.
inline void bits_unread_one(BitReader* r) {
  if (r->past_end != 0) {
    if (r->past_end != UINT32_MAX) r->past_end -= 1;
    return;
  }
  if (r->bit_offset == 0) {
    r->cursor -= 1;
    r->bit_offset = 7;
  } else {
    r->bit_offset -= 1;
  }
}

// The next n bits (0 <= n <= 16) as an unsigned value.
inline uint32_t bits_read_short(BitReader* r, uint32_t n) {
  if (n == 0) return 0;
  const uint32_t value = bits_peek32(r) >> (32 - n);
  bits_skip(r, n);
  return value;
}

// The next n bits (0 <= n <= 32), the first-read bit highest.
inline uint32_t bits_read(BitReader* r, uint32_t n) {
  if (n <= 16) return bits_read_short(r, n);
  const uint32_t high = bits_read_short(r, 16);
  const uint32_t low = bits_read_short(r, n - 16);
  return (high << (n - 16)) | low;
}

// Hot loops keep the position as one bit count from `start` (beyond the end
// included) and peek 64 bits at a time; these convert to and from it.
inline uint64_t bits_absolute(const BitReader* r) {
  return bits_position(r);
}

inline void bits_set_absolute(BitReader* r, uint64_t position) {
  const uint64_t length_bits = 8 * static_cast<uint64_t>(r->end - r->start);
  if (position <= length_bits) {
    r->cursor = r->start + static_cast<size_t>(position >> 3);
    r->bit_offset = static_cast<int32_t>(position & 7);
    r->past_end = 0;
    return;
  }
  const uint64_t beyond = position - length_bits;
  r->cursor = r->end;
  r->bit_offset = 0;
  r->past_end = beyond > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(beyond);
}

// Near the end of the frame: the bytes that exist, then zero bits.
[[gnu::noinline, gnu::cold]] inline uint64_t bits_peek64_tail(const BitReader* r,
                                                              uint64_t position) {
  const uint64_t length = static_cast<uint64_t>(r->end - r->start);
  const uint64_t byte = position >> 3;
  if (byte >= length) return 0;
  uint64_t window = 0;
  for (uint64_t i = 0; i < 8 && byte + i < length; ++i) {
    window |= uint64_t{r->start[byte + i]} << (56 - 8 * i);
  }
  return window << (position & 7);
}

// The 64 bits from `position` on, first bit highest; at least the first 57 of
// them are the frame's bits (or zero past its end).
inline uint64_t bits_peek64_at(const BitReader* r, uint64_t position) {
  const uint64_t byte = position >> 3;
  if (byte + 8 <= static_cast<uint64_t>(r->end - r->start)) {
    uint64_t window;
    std::memcpy(&window, r->start + byte, 8);
    return __builtin_bswap64(window) << (position & 7);
  }
  return bits_peek64_tail(r, position);
}

// The uncompressed low bits of a frame: for each of `count` samples, `bits`
// bits (1 to 24) per channel, channel by channel, into low[c][i].
inline void bits_read_low_bytes(BitReader* r, uint32_t* const* low, uint32_t channels,
                                uint32_t count, uint32_t bits) {
  uint64_t position = bits_absolute(r);
  const uint64_t values = uint64_t{count} * channels;
  const uint64_t byte = position >> 3;
  if (bits == 8 && channels >= 1 && channels <= 2 &&
      byte + values + 1 <= static_cast<uint64_t>(r->end - r->start)) {
    // Whole bytes at one fixed bit offset: each value is two neighbouring
    // bytes shifted, a loop the compiler vectorises.
    const uint8_t* from = r->start + byte;
    const auto offset = static_cast<uint32_t>(position & 7);
    const auto at = [from, offset](size_t k) {
      return ((uint32_t{from[k]} << offset) | (uint32_t{from[k + 1]} >> (8 - offset))) & 0xFF;
    };
    if (channels == 2) {
      uint32_t* first = low[0];
      uint32_t* second = low[1];
      for (size_t i = 0; i < count; ++i) {
        first[i] = at(2 * i);
        second[i] = at(2 * i + 1);
      }
    } else {
      uint32_t* first = low[0];
      for (size_t i = 0; i < count; ++i) first[i] = at(i);
    }
    bits_set_absolute(r, position + 8 * values);
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    for (uint32_t c = 0; c < channels; ++c) {
      low[c][i] = static_cast<uint32_t>(bits_peek64_at(r, position) >> (64 - bits));
      position += bits;
    }
  }
  bits_set_absolute(r, position);
}

#if defined(__x86_64__) || defined(__i386__)
// The same for processors with AVX2 (kCpuAvx2): whole bytes of one or two
// channels by vector shuffles.
void bits_read_low_bytes_avx2(BitReader* r, uint32_t* const* low, uint32_t channels, uint32_t count,
                              uint32_t bits);
#endif
