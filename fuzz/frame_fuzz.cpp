// The frame decoder alone: an ALAC configuration and one frame from the input,
// each in a block of exactly its own size so that any read past either shows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/bytes.h"
#include "decoder/decoder.h"

namespace {

constexpr size_t kConfigBytes = 24;
// Larger frames only repeat the same loops; this keeps one run fast.
constexpr uint32_t kMaxFrameLength = 1u << 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kConfigBytes) return 0;
  const uint32_t frame_length = load_be32(data);
  if (frame_length > kMaxFrameLength) return 0;

  auto* codec_data = static_cast<uint8_t*>(std::malloc(kCodecDataMinLength));
  std::memset(codec_data, 0, kCodecConfigOffset);
  std::memcpy(codec_data + kCodecConfigOffset, data, kConfigBytes);
  AlacDecoder* decoder = decoder_create(codec_data, kCodecDataMinLength);
  std::free(codec_data);
  if (decoder == nullptr) return 0;

  int32_t bits = 0;
  int32_t channels = 0;
  int32_t rate = 0;
  decoder_get_format(decoder, &bits, &channels, &rate);
  const size_t lanes = channels < 1 ? 1 : static_cast<size_t>(channels);
  const size_t out_bytes = size_t{decoder_frame_length(decoder)} * lanes * 4;
  void* output = std::malloc(out_bytes);

  const size_t frame_bytes = size - kConfigBytes;
  uint8_t* frame = frame_bytes == 0 ? nullptr : static_cast<uint8_t*>(std::malloc(frame_bytes));
  if (frame != nullptr) std::memcpy(frame, data + kConfigBytes, frame_bytes);

  uint32_t count = ~0u;
  decoder_decode_frame(decoder, frame, static_cast<uint32_t>(frame_bytes), output, &count);
  if (count > decoder_frame_length(decoder)) __builtin_trap();
  // A second pass over the same frame must stay inside the same bounds.
  decoder_decode_frame(decoder, frame, static_cast<uint32_t>(frame_bytes), output, &count);
  if (count > decoder_frame_length(decoder)) __builtin_trap();

  std::free(frame);
  std::free(output);
  decoder_free(decoder);
  return 0;
}
