// Samples that lie as plain PCM at a known place in a file (WAV, RF64, W64,
// AIFF, raw), read without libsndfile: any thread reads any run of frames
// with pread and turns it into the encoder's input itself, so that reading
// grows with the threads that encode instead of holding them up in one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tool {

struct StoredPcm {
  uint64_t offset = 0;  // of the first frame in the file
  uint64_t frames = 0;  // whole frames there
  uint32_t channels = 0;
  uint32_t width = 0;  // bytes a value: 1 to 4
  uint32_t bits = 0;   // the encoder's sample size: 16 (8-bit widened too), 20, 24 or 32
  bool big_endian = false;
  bool unsigned8 = false;  // 8-bit values stored plus 128, as WAV has them
};

class DirectPcm {
 public:
  // `fd` stays open, and the file as it is, while this reads it.
  DirectPcm(int fd, const StoredPcm& layout) : fd_(fd), layout_(layout) {}

  const StoredPcm& layout() const { return layout_; }
  // Values come as int16_t for 16-bit sources, for the encoder's 16-bit
  // entry, else as int32_t: the same values EncodeInput::read gives.
  bool sixteen() const { return layout_.bits == 16; }
  // Frames [first, first + count), interleaved, into `out`. False with
  // `error` set on a read error, on a file that has become shorter, and on a
  // value that uses the bits below 20 valid bits (the message
  // EncodeInput::read gives).
  bool read(uint64_t first, size_t count, void* out, std::string* error) const;

 private:
  // Up to `bytes` at `at` in the layout's data; the bytes read, with
  // `failure` set to the errno of a failed read.
  size_t read_bytes(uint64_t at, void* to, size_t bytes, int* failure) const;

  int fd_;
  StoredPcm layout_;
};

}  // namespace tool
