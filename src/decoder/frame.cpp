#include "decoder/frame.h"

#include "common/bytes.h"
#include "decoder/bits.h"
#include "decoder/decoder.h"
#include "decoder/predictor.h"
#include "decoder/rice.h"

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

struct Decorrelated {
  int32_t first;
  int32_t second;
};

inline Decorrelated decorrelate(int32_t a, int32_t b, uint32_t shift, int32_t weight) {
  if (weight == 0) return {a, b};
  const int32_t second = wrap_sub(a, wrap_mul(weight, b) >> (shift & 31));
  return {wrap_add(second, b), second};
}

inline int32_t attach_low(int32_t v, uint32_t low_byte_count, uint32_t low) {
  if (low_byte_count == 0) return v;
  const uint32_t bits = 8 * low_byte_count;
  return static_cast<int32_t>(static_cast<uint32_t>(wrap_shl(v, bits)) |
                              (low & ((uint32_t{1} << bits) - 1)));
}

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
  const bool wide = d->config_sample_size > 16;
  for (uint32_t i = 0; i < count; ++i) {
    for (uint32_t c = 0; c < element_channels; ++c) {
      int32_t v;
      if (wide) {
        const uint32_t high = bits_read_short(r, 16);
        const uint32_t low_bits = d->config_sample_size - 16u;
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
  if (low_byte_count != 0) {
    bits_read_low_bytes(r, d->low_bytes, element_channels, count, 8 * low_byte_count);
  }
  // A frame already past its end is refused before the costly part.
  if (!bits_within(r)) return false;
  RiceParams params[2];
  for (uint32_t c = 0; c < element_channels; ++c) {
    params[c] = RiceParams{sample_bits,
                           d->initial_history,
                           d->rice_limit,
                           static_cast<int32_t>(d->history_mult * headers[c].rice_modifier / 4),
                           rice_limit_mask(d->rice_limit),
                           d->fast_rice != 0 ? RiceKernel::lzcnt : RiceKernel::portable};
  }
  if (element_channels == 2 && d->fast_predict != 0 && headers[0].prediction_type == 0 &&
      headers[1].prediction_type == 0) {
    // Both channels predicted together once both blocks are read; a failure
    // in the second block still leaves the first channel rebuilt.
    if (rice_decode_residuals(r, d->residual[0], count, params[0]) == 0) return false;
    const bool second = rice_decode_residuals(r, d->residual[1], count, params[1]) != 0;
    if (!second) {
      predictor_run_avx2(d->residual[0], d->channel_samples[0], count, sample_bits,
                         headers[0].coefficients, headers[0].order, headers[0].shift);
      return false;
    }
    const int32_t* residuals[2] = {d->residual[0], d->residual[1]};
    int16_t* coefficients[2] = {headers[0].coefficients, headers[1].coefficients};
    const uint32_t orders[2] = {headers[0].order, headers[1].order};
    const uint32_t shifts[2] = {headers[0].shift, headers[1].shift};
    predictor_run_pair_avx2(residuals, d->channel_samples, count, sample_bits, coefficients, orders,
                            shifts);
    return true;
  }
  for (uint32_t c = 0; c < element_channels; ++c) {
    ChannelHeader& h = headers[c];
    if (rice_decode_residuals(r, d->residual[c], count, params[c]) == 0) return false;
    if (h.prediction_type == 0) {
      (d->fast_predict != 0 ? predictor_run_avx2 : predictor_run)(
          d->residual[c], d->channel_samples[c], count, sample_bits, h.coefficients, h.order,
          h.shift);
    }
  }
  return true;
}

void write_output(const AlacDecoder* d, void* output, uint32_t element_channels, uint32_t count,
                  uint32_t low_byte_count, uint32_t shift, int32_t weight) {
  const auto stride = static_cast<uint32_t>(d->channels);
  const int32_t* first = d->channel_samples[0];
  if (d->config_sample_size == 16) {
    auto* out = static_cast<int16_t*>(output);
    if (element_channels == 2) {
      stereo_output16(first, d->channel_samples[1], out, stride, count, shift,
                      static_cast<uint32_t>(weight));
    } else {
      for (uint32_t i = 0; i < count; ++i) out[i * stride] = static_cast<int16_t>(first[i]);
    }
    return;
  }
  auto* out = static_cast<int32_t*>(output);
  if (element_channels == 2) {
    stereo_output24(first, d->channel_samples[1], low_byte_count, d->low_bytes[0], d->low_bytes[1],
                    out, stride, count, shift, static_cast<uint32_t>(weight));
  } else {
    const uint32_t* low = d->low_bytes[0];
    for (uint32_t i = 0; i < count; ++i) {
      out[i * stride] = attach_low(first[i], low_byte_count, low[i]);
    }
  }
}

// Undoes the two-channel de-correlation of one sample pair, one value at a time.
void decorrelate_reference(int32_t a, int32_t b, uint32_t shift, uint32_t weight, int32_t* left,
                           int32_t* right) {
  *left = a;
  *right = b;
  if (weight != 0) {
    *right = wrap_sub(a, wrap_mul(static_cast<int32_t>(weight), b) >> (shift & 31));
    *left = wrap_add(*right, b);
  }
}

}  // namespace

void stereo_output16_reference(const int32_t* first, const int32_t* second, int16_t* output,
                               uint32_t stride, uint32_t count, uint32_t shift, uint32_t weight) {
  for (uint32_t i = 0; i < count; ++i) {
    int32_t left;
    int32_t right;
    decorrelate_reference(first[i], second[i], shift, weight, &left, &right);
    output[i * stride] = static_cast<int16_t>(left);
    if (stride >= 2) output[i * stride + 1] = static_cast<int16_t>(right);
  }
}

void stereo_output24_reference(const int32_t* first, const int32_t* second, uint32_t low_byte_count,
                               const uint32_t* first_low, const uint32_t* second_low,
                               int32_t* output, uint32_t stride, uint32_t count, uint32_t shift,
                               uint32_t weight) {
  const uint32_t bits = 8 * low_byte_count;
  const uint32_t mask = bits == 0 ? 0 : (uint32_t{1} << bits) - 1;
  for (uint32_t i = 0; i < count; ++i) {
    int32_t left;
    int32_t right;
    decorrelate_reference(first[i], second[i], shift, weight, &left, &right);
    if (bits != 0) {
      left = static_cast<int32_t>((static_cast<uint32_t>(left) << bits) | (first_low[i] & mask));
      right = static_cast<int32_t>((static_cast<uint32_t>(right) << bits) | (second_low[i] & mask));
    }
    output[i * stride] = left;
    if (stride >= 2) output[i * stride + 1] = right;
  }
}

namespace {

// Interleaved pairs, with the weight's presence and the low bytes fixed at
// compile time so that each loop is straight-line and vectorises.
template <bool kWeighted, bool kLowBits, typename Out>
void stereo_pairs(const int32_t* first, const int32_t* second, const uint32_t* first_low,
                  const uint32_t* second_low, Out* output, uint32_t count, uint32_t shift,
                  int32_t weight, uint32_t low_bits) {
  const uint32_t mask = kLowBits ? (uint32_t{1} << low_bits) - 1 : 0;
  for (size_t i = 0; i < count; ++i) {
    auto left = static_cast<uint32_t>(first[i]);
    auto right = static_cast<uint32_t>(second[i]);
    if (kWeighted) {
      const uint32_t b = right;
      right = left - static_cast<uint32_t>(wrap_mul(weight, static_cast<int32_t>(b)) >> shift);
      left = right + b;
    }
    if (kLowBits) {
      left = (left << low_bits) | (first_low[i] & mask);
      right = (right << low_bits) | (second_low[i] & mask);
    }
    output[2 * i] = static_cast<Out>(left);
    output[2 * i + 1] = static_cast<Out>(right);
  }
}

}  // namespace

void stereo_output16(const int32_t* first, const int32_t* second, int16_t* output, uint32_t stride,
                     uint32_t count, uint32_t shift, uint32_t weight) {
  const auto w = static_cast<int32_t>(weight);
  if (stride == 2) {
    if (w == 0) {
      stereo_pairs<false, false>(first, second, nullptr, nullptr, output, count, 0, 0, 0);
    } else {
      stereo_pairs<true, false>(first, second, nullptr, nullptr, output, count, shift & 31, w, 0);
    }
    return;
  }
  if (stride < 2) {
    for (uint32_t i = 0; i < count; ++i) {
      output[i * stride] = static_cast<int16_t>(decorrelate(first[i], second[i], shift, w).first);
    }
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const Decorrelated v = decorrelate(first[i], second[i], shift, w);
    output[i * stride] = static_cast<int16_t>(v.first);
    output[i * stride + 1] = static_cast<int16_t>(v.second);
  }
}

void stereo_output24(const int32_t* first, const int32_t* second, uint32_t low_byte_count,
                     const uint32_t* first_low, const uint32_t* second_low, int32_t* output,
                     uint32_t stride, uint32_t count, uint32_t shift, uint32_t weight) {
  const auto w = static_cast<int32_t>(weight);
  if (stride == 2) {
    const uint32_t s = shift & 31;
    const uint32_t bits = 8 * low_byte_count;
    if (w == 0 && bits == 0) {
      stereo_pairs<false, false>(first, second, first_low, second_low, output, count, s, w, bits);
    } else if (w == 0) {
      stereo_pairs<false, true>(first, second, first_low, second_low, output, count, s, w, bits);
    } else if (bits == 0) {
      stereo_pairs<true, false>(first, second, first_low, second_low, output, count, s, w, bits);
    } else {
      stereo_pairs<true, true>(first, second, first_low, second_low, output, count, s, w, bits);
    }
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const Decorrelated v = decorrelate(first[i], second[i], shift, w);
    output[i * stride] = attach_low(v.first, low_byte_count, first_low[i]);
    if (stride >= 2) output[i * stride + 1] = attach_low(v.second, low_byte_count, second_low[i]);
  }
}

void decoder_decode_frame(AlacDecoder* decoder, const uint8_t* frame, uint32_t frame_bytes,
                          void* output, uint32_t* sample_count) {
  *sample_count = 0;
  // Only 16- and 24-bit audio has an output form, and without a channel there
  // is nowhere to write: such a stream yields nothing from any frame.
  if ((decoder->config_sample_size != 16 && decoder->config_sample_size != 24) ||
      decoder->channels <= 0 || output == nullptr) {
    return;
  }
  BitReader reader = bits_begin(frame, frame == nullptr ? 0 : frame_bytes);
  BitReader* r = &reader;

  const uint32_t element = bits_read_short(r, 3);
  if (element != kElementMono && element != kElementStereo) return;
  const uint32_t element_channels = element == kElementStereo ? 2 : 1;
  bits_skip(r, 4 + 12);
  const uint32_t has_count = bits_read_short(r, 1);
  const uint32_t low_byte_count = bits_read_short(r, 2);
  const uint32_t verbatim = bits_read_short(r, 1);
  uint32_t count = decoder->frame_length;
  if (has_count != 0) {
    const uint32_t stated = bits_read(r, 32);
    if (stated > decoder->frame_length) return;
    count = stated;
  }
  const int32_t sample_bits = int32_t{decoder->config_sample_size} -
                              8 * static_cast<int32_t>(low_byte_count) +
                              static_cast<int32_t>(element_channels - 1);
  if (sample_bits < 0 || !bits_within(r)) return;

  uint32_t shift = 0;
  int32_t weight = 0;
  uint32_t output_low_bytes = 0;
  if (verbatim != 0) {
    read_verbatim(decoder, r, element_channels, count);
  } else {
    if (!decode_compressed(decoder, r, element_channels, count, low_byte_count,
                           static_cast<uint32_t>(sample_bits), &shift, &weight)) {
      return;
    }
    output_low_bytes = low_byte_count;
  }
  decoder->cursor = reader.cursor;
  decoder->bit_offset = reader.bit_offset;
  decoder->end = reader.end;
  if (!bits_within(r)) return;
  write_output(decoder, output, element_channels, count, output_low_bytes, shift, weight);
  *sample_count = count;
}
