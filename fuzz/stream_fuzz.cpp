// The whole add-on over a memory file: creation, playback with varied request
// sizes, seeks, and every per-stream query, then release.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "host/binding.h"
#include "host/entry.h"
#include "zova/host_table.h"
#include "zova/standin.h"

namespace {

// Playback of one input stops here; a hostile file may claim hours of audio,
// and the bytes past this point exercise nothing new.
constexpr uint64_t kMaxOutputBytes = 8u << 20;
constexpr uint32_t kRequestSizes[8] = {1, 2, 3, 6, 100, 4096, 4097, 65536};

// A stream of a memory source must deliver something or end on every call
// with room for a whole value: a call that does neither would be made forever.
void read_some(HostStream stream, uint8_t* buffer, uint32_t value_bytes, uint8_t pattern,
               uint64_t budget) {
  uint64_t delivered = 0;
  uint32_t step = 0;
  while (delivered < budget) {
    const uint32_t requested = kRequestSizes[((pattern >> (step % 8)) + step) % 8];
    ++step;
    const uint32_t result = zova_stream_read(stream, buffer, requested);
    const uint32_t bytes = result & ~zova::kStreamEnded;
    if (bytes > requested) __builtin_trap();
    if ((result & zova::kStreamEnded) != 0) return;
    if (bytes == 0 && requested >= value_bytes) __builtin_trap();
    delivered += bytes;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  module_start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (16u << 20)) return 0;
  // The file's last bytes double as the run's choices, so every fixture is a
  // seed as it stands.
  uint8_t choice[8] = {};
  std::memcpy(choice, data + (size >= 8 ? size - 8 : 0), size >= 8 ? 8 : size);
  const uint32_t flags = (choice[0] & 1) != 0 ? zova::kStreamFloat : 0;
  const uint32_t value_bytes = flags != 0 ? 4 : 2;

  const HostStream stream = ZOVA_ALAC_StreamCreateFile(1, data, 0, size, flags);
  if (stream == 0) return 0;

  static uint8_t buffer[65536 + 8];
  const uint64_t length = zova_stream_length(stream, 0);
  (void)zova_stream_length(stream, 1);
  ChannelInfo info{};
  (void)zova_stream_info(stream, &info);
  if (const char* tags = zova_stream_tags(stream, zova::kTagsBlock); tags != nullptr) {
    // Entries end with a 0 byte, the block with one more.
    size_t at = 0;
    while (tags[at] != '\0') at += std::strlen(tags + at) + 1;
  }

  read_some(stream, buffer, value_bytes, choice[1], kMaxOutputBytes);
  for (int i = 2; i < 6; ++i) {
    const uint64_t position =
        length == 0 || length == ~uint64_t{0} ? choice[i] * 4u : length / 256 * choice[i];
    (void)zova_stream_can_seek(stream, position, 0);
    (void)zova_stream_can_seek(stream, position, 1);
    if (zova_stream_seek(stream, position, 0) != ~uint64_t{0}) {
      read_some(stream, buffer, value_bytes, choice[i], 1u << 18);
    }
  }
  zova_stream_free(stream);
  return 0;
}
