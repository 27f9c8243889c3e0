// Big-endian bytes into the caller's memory, or only counted when `out` is
// null, so that one walk gives both the size and the bytes. The M4A and CAF
// writers build their headers through it.
#pragma once

#include <cstdint>
#include <cstring>

#include "container/atom.h"

struct WriterBytes {
  uint8_t* out;
  uint64_t capacity;
  uint64_t at;
  bool overflow;

  void bytes(const void* data, uint64_t size) {
    if (out != nullptr && !overflow) {
      if (at > capacity || size > capacity - at) {
        overflow = true;
      } else if (size > 0) {
        std::memcpy(out + at, data, static_cast<size_t>(size));
      }
    }
    at += size;
  }
  void zeros(uint64_t size) {
    if (out != nullptr && !overflow) {
      if (at > capacity || size > capacity - at) {
        overflow = true;
      } else {
        std::memset(out + at, 0, static_cast<size_t>(size));
      }
    }
    at += size;
  }
  void u8(uint8_t v) { bytes(&v, 1); }
  void u16(uint32_t v) {
    const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    bytes(b, 2);
  }
  void u32(uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    bytes(b, 4);
  }
  void u64(uint64_t v) {
    u32(static_cast<uint32_t>(v >> 32));
    u32(static_cast<uint32_t>(v));
  }
  void code(FourCC c) { bytes(&c, 4); }  // memory order is file order
};
