#include "decoder/decoder.h"

#include <cstddef>

#include "common/alloc.h"
#include "common/bytes.h"
#include "decoder/bits.h"
#include "decoder/cpu.h"
#include "decoder/frame.h"
#include "decoder/state.h"

namespace {

// Each work buffer starts on its own cache line.
constexpr size_t kBufferAlign = 64;

size_t round_up(size_t n) {
  return (n + kBufferAlign - 1) & ~(kBufferAlign - 1);
}

}  // namespace

bool decoder_check_config(const uint8_t* codec_data, uint32_t length, DecoderConfig* config,
                          Refusal* refusal) {
  if (codec_data == nullptr || length < kCodecDataMinLength) {
    refuse(refusal, RefusalReason::kBadConfiguration);
    return false;
  }
  const uint8_t* bytes = codec_data + kCodecConfigOffset;
  const DecoderConfig c{
      load_be32(bytes), load_be32(bytes + 20), bytes[5], bytes[9], bytes[6], bytes[7], bytes[8]};
  // A frame length of 0 could never yield a sample, and ALAC defines 16-,
  // 20-, 24- and 32-bit audio only.
  if (c.channels == 0 || c.sample_rate == 0) {
    refuse(refusal, RefusalReason::kBadConfiguration);
    return false;
  }
  if (c.sample_size != 16 && c.sample_size != 20 && c.sample_size != 24 && c.sample_size != 32) {
    refuse(refusal, RefusalReason::kBitDepth, c.sample_size);
    return false;
  }
  if (c.frame_length == 0 || c.frame_length > kMaxFrameLength ||
      uint64_t{c.frame_length} * c.channels > kMaxFrameValues) {
    refuse(refusal, RefusalReason::kFrameLength, c.frame_length);
    return false;
  }
  *config = c;
  return true;
}

AlacDecoder* decoder_create_with_kernels(const uint8_t* codec_data, uint32_t length,
                                         const DecoderKernels& kernels) {
  DecoderConfig config;
  if (!decoder_check_config(codec_data, length, &config, nullptr)) return nullptr;
  const uint32_t frame_length = config.frame_length;
  const uint8_t channels = config.channels;

  // The context and the work buffers in one zeroed block: frame_length is at
  // most 2^18, so the size cannot overflow. 3 to 8 channels decode every
  // element of a frame, and each channel keeps its samples.
  const bool elements = channels >= 3 && channels <= kMaxElementChannels;
  const uint32_t sample_buffers = elements ? uint32_t{channels} : 2;
  const uint32_t waiting_buffers = elements ? 2 : 0;
  const size_t head = round_up(sizeof(AlacDecoder));
  const size_t buffer = round_up(size_t{frame_length} * 4);
  auto* block = static_cast<uint8_t*>(
      mem_alloc_zeroed(1, head + (4 + sample_buffers + waiting_buffers) * buffer));
  if (block == nullptr) return nullptr;
  auto* d = reinterpret_cast<AlacDecoder*>(block);
  uint8_t* at = block + head;
  const auto next = [&at](size_t bytes) {
    uint8_t* p = at;
    at += bytes;
    return p;
  };
  // Back to back (see AlacDecoder::residual).
  for (uint32_t c = 0; c < 2; ++c) d->residual[c] = reinterpret_cast<int32_t*>(next(buffer));
  for (uint32_t c = 0; c < sample_buffers; ++c) {
    d->channel_samples[c] = reinterpret_cast<int32_t*>(next(buffer));
  }
  for (uint32_t c = 0; c < 2; ++c) d->low_bytes[c] = reinterpret_cast<uint32_t*>(next(buffer));
  if (elements) {
    d->waiting_residuals = reinterpret_cast<int32_t*>(next(buffer));
    d->waiting_low_bytes = reinterpret_cast<uint32_t*>(next(buffer));
  }
  d->kernels = kernels;
  d->frame_length = frame_length;
  d->sample_rate = config.sample_rate;
  d->sample_size = config.sample_size;
  d->channels = channels;
  d->history_mult = config.history_mult;
  d->initial_history = config.initial_history;
  d->rice_limit = config.rice_limit;
  for (uint32_t c = 0; c < kMaxElementChannels; ++c) {
    d->own_samples[c] = frame_length;
    d->own_output[c] = frame_length;
  }
  return d;
}

AlacDecoder* decoder_create_masked(const uint8_t* codec_data, uint32_t length, uint32_t cpu_mask) {
  return decoder_create_with_kernels(codec_data, length, kernels_select(cpu_probe() & cpu_mask));
}

AlacDecoder* decoder_create(const uint8_t* codec_data, uint32_t length) {
  return decoder_create_masked(codec_data, length, cpu_mask_from_environment());
}

void decoder_free(AlacDecoder* decoder) {
  mem_free(decoder);
}

void decoder_get_format(const AlacDecoder* decoder, int32_t* sample_size, int32_t* channels,
                        int32_t* sample_rate) {
  *sample_size = decoder->sample_size;
  *channels = decoder->channels;
  *sample_rate = static_cast<int32_t>(decoder->sample_rate);
}

uint32_t decoder_frame_length(const AlacDecoder* decoder) {
  return decoder->frame_length;
}

uint32_t decoder_decode_frame(AlacDecoder* decoder, const uint8_t* frame, uint32_t frame_bytes,
                              void* output) {
  BitReader reader = bits_begin(frame, frame == nullptr ? 0 : frame_bytes);
  const uint32_t count = frame_decode(decoder, &reader, output);
  decoder->bits_read += bits_position(&reader);
  return count;
}

uint32_t decoder_max_frame_bytes(const AlacDecoder* decoder) {
  // Three to eight channels read every element, and data and fill elements
  // between them may be of any number: nothing of such a sample is dropped.
  if (decoder_reads_elements(decoder)) return UINT32_MAX;
  // Otherwise one element of at most two channels. Per value: a 9 + 33-bit
  // escape, a 9 + 16-bit zero run, 24 low bits (91 bits, 12 bytes); the
  // headers with 31 coefficients each stay below 256 bytes.
  return decoder->frame_length * 2 * 12 + 256;
}

bool decoder_frame_damaged(const AlacDecoder* decoder) {
  return decoder->damage != 0;
}

bool decoder_frame_inherited(const AlacDecoder* decoder) {
  return decoder->inherited;
}

void decoder_forget_history(AlacDecoder* decoder) {
  for (uint32_t c = 0; c < kMaxElementChannels; ++c) decoder->own_samples[c] = 0;
  // Output channels no element ever writes (those past the second of a
  // stream of more than eight) hold the zeros of creation whatever came before.
  const uint32_t written = decoder_reads_elements(decoder) ? decoder->channels : 2;
  for (uint32_t c = 0; c < written; ++c) decoder->own_output[c] = 0;
}

uint64_t decoder_bits_read(const AlacDecoder* decoder) {
  return decoder->bits_read;
}

uint32_t decoder_frame_samples(const AlacDecoder* decoder, const uint8_t* header, uint32_t length) {
  BitReader reader = bits_begin(header, header == nullptr ? 0 : length);
  const uint32_t type = bits_read_short(&reader, 3);
  // A single channel, a pair or an LFE element: the frame's first audio.
  if (type != 0 && type != 1 && type != 3) return 0;
  bits_skip(&reader, 4 + 12);
  const uint32_t has_count = bits_read_short(&reader, 1);
  bits_skip(&reader, 3);
  uint32_t count = decoder->frame_length;
  if (has_count != 0) count = bits_read(&reader, 32);
  if (!bits_within(&reader) || count > decoder->frame_length) return 0;
  return count;
}
