// What the add-on's own reader finds in an input: why the add-on refuses it,
// and where its cover picture lies. The tool asks the library's layers rather
// than reading atoms itself, so that what it tells a user is what the add-on
// decided.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/byte_source.h"
#include "common/refusal.h"
#include "core/range_reader.h"
#include "core/source.h"
#include "tags/ilst.h"

namespace tool {

// The bytes of a local file, of standard input held in memory, or of a file
// on a server that accepts byte ranges, read at any place.
class InputBytes {
 public:
  InputBytes() = default;
  ~InputBytes();
  InputBytes(const InputBytes&) = delete;
  InputBytes& operator=(const InputBytes&) = delete;

  // `input` is a path, "-" or a URL; false with `error` set when it cannot
  // be read (a URL also when its server does not send byte ranges).
  bool open(const std::string& input, std::string* error);
  // Bytes the caller holds, which outlive this.
  void open_memory(const uint8_t* data, uint64_t size);
  void open_kept(const KeptBytes* kept);
  // Whether a read asked for bytes that are not there.
  bool failed() const { return failed_; }
  uint64_t size() const { return size_; }
  // `bytes` bytes from `at`; false when they are not all there.
  bool read_at(uint64_t at, void* to, size_t bytes) const;
  // A source over the bytes as the host gives a local file: its size known,
  // seeks within it, reads that stop at its end.
  ByteSource source();

 private:
  static uint32_t read(void* context, void* buffer, uint32_t count);
  static bool seek(void* context, uint64_t position);
  static uint64_t position(void* context);
  static uint64_t size_of(void* context);
  static bool at_end(void* context);

  int fd_ = -1;
  const uint8_t* memory_ = nullptr;
  const KeptBytes* kept_ = nullptr;
  std::unique_ptr<RangeReader> range_;
  uint64_t size_ = 0;
  uint64_t position_ = 0;
  bool failed_ = false;
};

struct Findings {
  Refusal refusal{};  // reason kNone when the add-on plays the bytes
  CoverPlace cover{};
  uint64_t first_sample = 0;  // where the audio starts, when it plays
};

// Reads the bytes from their start as the add-on does: as a download, which
// the host reads once in order, when `download` is set.
Findings inspect(InputBytes* bytes, bool download);

}  // namespace tool
