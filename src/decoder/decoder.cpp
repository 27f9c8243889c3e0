#include "decoder/decoder.h"

#include "common/alloc.h"
#include "common/bytes.h"
#include "decoder/predictor.h"
#include "decoder/rice.h"

namespace {

// The stream's output buffer holds frame_length x channels 4-byte values; a
// configuration whose buffers could not be sized in 32 bits is not served.
bool frame_fits(uint32_t frame_length, uint32_t channels) {
  uint32_t bytes = 0;
  const uint32_t lanes = channels < 1 ? 1 : channels;
  return !__builtin_mul_overflow(frame_length, lanes, &bytes) &&
         !__builtin_mul_overflow(bytes, uint32_t{4}, &bytes);
}

}  // namespace

AlacDecoder* decoder_create(const uint8_t* codec_data, uint32_t length) {
  if (codec_data == nullptr || length < kCodecDataMinLength) return nullptr;
  const uint8_t* config = codec_data + kCodecConfigOffset;
  const uint32_t frame_length = load_be32(config);
  // A frame length of 0 could never yield a sample.
  if (frame_length == 0 || !frame_fits(frame_length, config[9])) return nullptr;

  auto* d = static_cast<AlacDecoder*>(mem_alloc_zeroed(1, sizeof(AlacDecoder)));
  if (d == nullptr) return nullptr;
  d->frame_length = frame_length;
  d->version = config[4];
  d->config_sample_size = config[5];
  d->history_mult = config[6];
  d->initial_history = config[7];
  d->rice_limit = config[8];
  d->config_channels = config[9];
  d->max_run = load_be16(config + 10);
  d->max_frame_bytes = load_be32(config + 12);
  d->average_bit_rate = load_be32(config + 16);
  d->sample_rate = load_be32(config + 20);
  d->sample_size = d->config_sample_size;
  d->channels = d->config_channels;
  d->fast_rice = rice_fast_kernel_available() ? 1 : 0;
  d->fast_predict = predictor_avx2_available() ? 1 : 0;

  // Zeroed, so that a channel that is never rebuilt outputs silence.
  d->residual[0] = static_cast<int32_t*>(mem_alloc_zeroed(frame_length, 4));
  d->residual[1] = static_cast<int32_t*>(mem_alloc_zeroed(frame_length, 4));
  d->channel_samples[0] = static_cast<int32_t*>(mem_alloc_zeroed(frame_length, 4));
  d->channel_samples[1] = static_cast<int32_t*>(mem_alloc_zeroed(frame_length, 4));
  d->low_bytes[0] = static_cast<uint32_t*>(mem_alloc_zeroed(frame_length, 4));
  d->low_bytes[1] = static_cast<uint32_t*>(mem_alloc_zeroed(frame_length, 4));
  if (d->residual[0] == nullptr || d->residual[1] == nullptr || d->channel_samples[0] == nullptr ||
      d->channel_samples[1] == nullptr || d->low_bytes[0] == nullptr ||
      d->low_bytes[1] == nullptr) {
    decoder_free(d);
    return nullptr;
  }
  return d;
}

void decoder_free(AlacDecoder* decoder) {
  if (decoder == nullptr) return;
  mem_free(decoder->residual[0]);
  mem_free(decoder->residual[1]);
  mem_free(decoder->channel_samples[0]);
  mem_free(decoder->channel_samples[1]);
  mem_free(decoder->low_bytes[0]);
  mem_free(decoder->low_bytes[1]);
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
