// A readable, seekable run of bytes handed to the layers that parse files, so
// that they never know where the bytes come from: the host's file layer, a
// plain memory buffer in a test or a fuzzer.
#pragma once

#include <cstdint>

struct ByteSource {
  void* context;
  // Copies up to `count` bytes from the current position and moves past them;
  // the count copied.
  uint32_t (*read)(void* context, void* buffer, uint32_t count);
  // Moves to `position`; false (and the position unchanged) when it cannot.
  bool (*seek)(void* context, uint64_t position);
  uint64_t (*position)(void* context);
  // The size as the source knows it: 0 (or all ones) when it cannot tell.
  uint64_t (*size)(void* context);
  // True once a read has met the end of the bytes.
  bool (*at_end)(void* context);
};

inline uint32_t source_read(const ByteSource* source, void* buffer, uint32_t count) {
  return source->read(source->context, buffer, count);
}
inline bool source_seek(const ByteSource* source, uint64_t position) {
  return source->seek(source->context, position);
}
inline uint64_t source_position(const ByteSource* source) {
  return source->position(source->context);
}
inline uint64_t source_size(const ByteSource* source) {
  return source->size(source->context);
}
inline bool source_at_end(const ByteSource* source) {
  return source->at_end(source->context);
}
