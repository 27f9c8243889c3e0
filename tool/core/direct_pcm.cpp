/*
 * Reads a range of PCM frames straight from a file descriptor and hands them over as native 16-bit
 * or 32-bit integers. Values of 2 and 4 bytes land in the caller's buffer and are swapped in
 * place, while 1 and 3 bytes pass through a stack chunk and are widened. Reads use explicit
 * positions, so the descriptor's own offset is neither used nor moved.
 */
#include "core/direct_pcm.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "core/pcm.h"

namespace tool {

namespace {

constexpr bool kLittle = std::endian::native == std::endian::little;

// Values of 1 and 3 bytes are read through this much on the stack: it stays
// in the cache between the read and the conversion. A multiple of 3 and 4.
constexpr size_t kChunkBytes = 24 * 1024;

void swap16(int16_t* values, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    // Unsigned arithmetic keeps the sign bit from spreading on the right shift: 0x1234 becomes
    // 0x3412.
    const auto v = static_cast<uint16_t>(values[i]);
    values[i] = static_cast<int16_t>(static_cast<uint16_t>(v << 8 | v >> 8));
  }
}

void swap32(int32_t* values, size_t count) {
  for (size_t i = 0; i < count; ++i)
    values[i] = static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(values[i])));
}

// ALAC has no 8-bit form: each value becomes a 16-bit one, times 256.
void widen8(const uint8_t* from, size_t count, bool unsigned8, int16_t* to) {
  // Flipping the top bit moves unsigned silence, 0x80, to 0; then 0x00 gives -32768 and 0xFF gives
  // 32512.
  const uint8_t flip = unsigned8 ? 0x80 : 0;
  for (size_t i = 0; i < count; ++i)
    to[i] = static_cast<int16_t>(static_cast<uint16_t>((from[i] ^ flip) << 8));
}

}  // namespace

size_t DirectPcm::read_bytes(uint64_t at, void* to, size_t bytes, int* failure) const {
  auto* out = static_cast<uint8_t*>(to);
  size_t done = 0;
  while (done < bytes) {
    const ssize_t n =
        pread(fd_, out + done, bytes - done, static_cast<off_t>(layout_.offset + at + done));
    // An interrupted call is retried. End of file leaves failure untouched and shows only as a
    // short count.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) *failure = errno;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

bool DirectPcm::read(uint64_t first, size_t count, void* out, std::string* error) const {
  const size_t width = layout_.width;
  const size_t frame_bytes = layout_.channels * width;
  const uint64_t at = first * frame_bytes;
  const size_t bytes = count * frame_bytes;
  size_t got = 0;
  int failure = 0;
  uint32_t dropped = 0;
  if (width == 2 || width == 4) {
    // Stored as the encoder takes them, but for the byte order.
    got = read_bytes(at, out, bytes, &failure);
    // Equal flags mean the orders differ: big-endian data on a little-endian machine, or the
    // reverse.
    const bool swap = layout_.big_endian == kLittle;
    if (swap && width == 2) swap16(static_cast<int16_t*>(out), got / 2);
    if (swap && width == 4) swap32(static_cast<int32_t*>(out), got / 4);
  } else {
    uint8_t chunk[kChunkBytes];
    while (got < bytes) {
      const size_t want = std::min(bytes - got, kChunkBytes);
      const size_t n = read_bytes(at + got, chunk, want, &failure);
      // The chunk size divides by 3, so only a short read can leave a partial value, and the loop
      // then ends.
      const size_t whole = n / width;
      if (width == 1)
        widen8(chunk, whole, layout_.unsigned8, static_cast<int16_t*>(out) + got);
      else
        dropped |= s24_to_ints(chunk, whole, layout_.big_endian, 32 - layout_.bits,
                               static_cast<int32_t*>(out) + got / width);
      got += whole * width;
      if (n < want) break;
    }
  }
  if (failure != 0) {
    *error = std::string("cannot read the input: ") + std::strerror(failure);
    return false;
  }
  // Stereo 16-bit frames take 4 bytes, so 10 bytes read from frame 1000 are reported as ending
  // after 1002.
  if (got < bytes) {
    *error = "the input ends after " + std::to_string(first + got / frame_bytes) + " of the " +
             std::to_string(layout_.frames) + " frames its header gives";
    return false;
  }
  if (dropped != 0) {
    *error = "a sample uses bits below the " + std::to_string(layout_.bits) +
             " valid bits its header gives";
    return false;
  }
  return true;
}

}  // namespace tool
