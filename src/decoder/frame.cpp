#include "decoder/frame.h"

#include "decoder/output.h"
#include "decoder/predictor.h"
#include "decoder/rice.h"
#include "decoder/state.h"

namespace {

constexpr uint32_t kElementMono = 0;
constexpr uint32_t kElementStereo = 1;

struct ChannelHeader {
  uint32_t prediction_type;
  uint32_t shift;
  uint32_t rice_modifier;
  uint32_t order;
  int16_t coefficients[kMaxPredictorOrder + 1];
};

inline int32_t sign_extend24(uint32_t v) {
  return static_cast<int32_t>(v << 8) >> 8;
}

void read_channel_header(BitReader* r, ChannelHeader* h) {
  h->prediction_type = bits_read_short(r, 4);
  h->shift = bits_read_short(r, 4);
  h->rice_modifier = bits_read_short(r, 3);
  h->order = bits_read_short(r, 5);
  for (uint32_t j = 0; j < h->order; ++j) {
    h->coefficients[j] = static_cast<int16_t>(bits_read_short(r, 16));
  }
}

void read_verbatim(AlacDecoder* d, BitReader* r, uint32_t element_channels, uint32_t count) {
  const bool wide = d->sample_size > 16;
  for (uint32_t i = 0; i < count; ++i) {
    for (uint32_t c = 0; c < element_channels; ++c) {
      int32_t v;
      if (wide) {
        const uint32_t high = bits_read_short(r, 16);
        const uint32_t low_bits = d->sample_size - 16u;
        v = sign_extend24((high << low_bits) | bits_read_short(r, low_bits));
      } else {
        v = static_cast<int16_t>(bits_read_short(r, 16));
      }
      d->channel_samples[c][i] = v;
    }
  }
}

// Decodes the element into the work buffers; false when the frame is refused.
bool decode_compressed(AlacDecoder* d, BitReader* r, uint32_t element_channels, uint32_t count,
                       uint32_t low_byte_count, uint32_t sample_bits, uint32_t* shift,
                       int32_t* weight) {
  *shift = bits_read_short(r, 8);
  *weight = static_cast<int32_t>(bits_read_short(r, 8));
  ChannelHeader headers[2];
  for (uint32_t c = 0; c < element_channels; ++c) read_channel_header(r, &headers[c]);
  const DecoderKernels& k = d->kernels;
  if (low_byte_count != 0) k.low_bits(r, d->low_bytes, element_channels, count, 8 * low_byte_count);
  // A frame already past its end is refused before the costly part.
  if (!bits_within(r)) return false;
  RiceParams params[2];
  for (uint32_t c = 0; c < element_channels; ++c) {
    params[c] = RiceParams{sample_bits, d->initial_history, d->rice_limit,
                           static_cast<int32_t>(d->history_mult * headers[c].rice_modifier / 4),
                           rice_limit_mask(d->rice_limit)};
  }
  // Every residual block is read before any channel is predicted, so that
  // two channels can be predicted together; a failure in the second block
  // still leaves the first channel rebuilt.
  uint32_t decoded = 0;
  while (decoded < element_channels &&
         k.rice_residuals(r, d->residual[decoded], count, params[decoded])) {
    ++decoded;
  }
  if (decoded == 2 && headers[0].prediction_type == 0 && headers[1].prediction_type == 0) {
    const int32_t* residuals[2] = {d->residual[0], d->residual[1]};
    int16_t* coefficients[2] = {headers[0].coefficients, headers[1].coefficients};
    const uint32_t orders[2] = {headers[0].order, headers[1].order};
    const uint32_t shifts[2] = {headers[0].shift, headers[1].shift};
    k.predict_pair(residuals, d->channel_samples, count, sample_bits, coefficients, orders, shifts);
    return true;
  }
  for (uint32_t c = 0; c < decoded; ++c) {
    const ChannelHeader& h = headers[c];
    if (h.prediction_type == 0) {
      k.predict(d->residual[c], d->channel_samples[c], count, sample_bits, headers[c].coefficients,
                h.order, h.shift);
    }
  }
  return decoded == element_channels;
}

void write_output(const AlacDecoder* d, void* output, uint32_t element_channels, uint32_t count,
                  uint32_t low_byte_count, uint32_t shift, int32_t weight) {
  const uint32_t stride = d->channels;
  const int32_t* first = d->channel_samples[0];
  const auto w = static_cast<uint32_t>(weight);
  if (d->sample_size == 16) {
    auto* out = static_cast<int16_t*>(output);
    if (element_channels == 2) {
      d->kernels.stereo16(first, d->channel_samples[1], out, stride, count, shift, w);
    } else {
      mono_output16(first, out, stride, count);
    }
    return;
  }
  auto* out = static_cast<int32_t*>(output);
  if (element_channels == 2) {
    d->kernels.stereo24(first, d->channel_samples[1], low_byte_count, d->low_bytes[0],
                        d->low_bytes[1], out, stride, count, shift, w);
  } else {
    mono_output24(first, low_byte_count, d->low_bytes[0], out, stride, count);
  }
}

}  // namespace

uint32_t frame_decode(AlacDecoder* decoder, BitReader* r, void* output) {
  const uint32_t element = bits_read_short(r, 3);
  if (element != kElementMono && element != kElementStereo) return 0;
  const uint32_t element_channels = element == kElementStereo ? 2 : 1;
  bits_skip(r, 4 + 12);
  const uint32_t has_count = bits_read_short(r, 1);
  const uint32_t low_byte_count = bits_read_short(r, 2);
  const uint32_t verbatim = bits_read_short(r, 1);
  uint32_t count = decoder->frame_length;
  if (has_count != 0) {
    const uint32_t stated = bits_read(r, 32);
    if (stated > decoder->frame_length) return 0;
    count = stated;
  }
  const int32_t sample_bits = int32_t{decoder->sample_size} -
                              8 * static_cast<int32_t>(low_byte_count) +
                              static_cast<int32_t>(element_channels - 1);
  if (sample_bits < 0 || !bits_within(r)) return 0;

  uint32_t shift = 0;
  int32_t weight = 0;
  uint32_t output_low_bytes = 0;
  if (verbatim != 0) {
    read_verbatim(decoder, r, element_channels, count);
  } else {
    if (!decode_compressed(decoder, r, element_channels, count, low_byte_count,
                           static_cast<uint32_t>(sample_bits), &shift, &weight)) {
      return 0;
    }
    output_low_bytes = low_byte_count;
  }
  if (!bits_within(r)) return 0;
  write_output(decoder, output, element_channels, count, output_low_bytes, shift, weight);
  return count;
}
