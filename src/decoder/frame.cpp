#include "decoder/frame.h"

#include <cstring>

#include "common/channel_order.h"

#include "decoder/decoder.h"
#include "decoder/output.h"
#include "decoder/predictor.h"
#include "decoder/rice.h"
#include "decoder/state.h"

namespace {

// Element types: single channel, channel pair, coupling, low-frequency
// effects, data, program configuration, fill, end of frame.
constexpr uint32_t kElementSingle = 0;
constexpr uint32_t kElementPair = 1;
constexpr uint32_t kElementLfe = 3;
constexpr uint32_t kElementData = 4;
constexpr uint32_t kElementFill = 6;
constexpr uint32_t kElementEnd = 7;

struct ChannelHeader {
  uint32_t prediction_type;
  uint32_t shift;
  uint32_t rice_modifier;
  uint32_t order;
  int16_t coefficients[kMaxPredictorOrder + 1];
};

// The low `bits` bits (17 to 32) as a signed number.
inline int32_t sign_extend_wide(uint32_t v, uint32_t bits) {
  const uint32_t s = 32 - bits;
  return static_cast<int32_t>(v << s) >> s;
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

// One element's channels: their work buffers, and where their output goes.
struct Element {
  uint32_t channels;  // 1 or 2
  int32_t* const* samples;
  void* output;  // the element's first channel in the interleaved output
  uint32_t stride;
  uint32_t buffer;     // the index of samples[0] among the channel work buffers
  uint32_t places[2];  // the output channels it writes
};

// A single-channel element held back, predicted, until the frame's next
// single-channel element, so that the two run together as a pair's channels
// do (a channel alone waits on its own chain): the C and LFE elements of 5.1
// and 7.1. Its residuals and low bytes are in buffers of their own, and its
// output is written once it is predicted. It is settled (alone if need be)
// before the frame ends on every path, so that each channel and each output
// value ends as if it had been predicted in its turn.
struct Waiting {
  bool active;
  Element e;
  uint32_t count;
  uint32_t low_byte_count;
  uint32_t sample_bits;
  ChannelHeader header;
};

// Bits left in the frame after the reader's position (0 once past its end).
uint64_t bits_left(const BitReader* r) {
  const uint64_t total = 8 * static_cast<uint64_t>(r->end - r->start);
  const uint64_t at = bits_position(r);
  return at < total ? total - at : 0;
}

// False, reading nothing, when the frame's bits cannot hold the samples.
bool read_verbatim(AlacDecoder* d, BitReader* r, const Element& e, uint32_t count) {
  if (uint64_t{count} * e.channels * d->sample_size > bits_left(r)) return false;
  const bool wide = d->sample_size > 16;
  for (uint32_t i = 0; i < count; ++i) {
    for (uint32_t c = 0; c < e.channels; ++c) {
      int32_t v;
      if (wide) {
        const uint32_t high = bits_read_short(r, 16);
        const uint32_t low_bits = d->sample_size - 16u;
        v = sign_extend_wide((high << low_bits) | bits_read_short(r, low_bits), d->sample_size);
      } else {
        v = static_cast<int16_t>(bits_read_short(r, 16));
      }
      e.samples[c][i] = v;
    }
  }
  return true;
}

// Decodes the element into the work buffers; false when the frame is refused.
// Bit c of *kept is set for a channel left as it was (not rebuilt).
// False when a value lay outside the sample size (written wrapped into it).
bool write_output(const AlacDecoder* d, const Element& e, uint32_t count, uint32_t low_byte_count,
                  const uint32_t* const* low, uint32_t shift, int32_t weight) {
  const int32_t* first = e.samples[0];
  const auto w = static_cast<uint32_t>(weight);
  if (d->sample_size == 16) {
    auto* out = static_cast<int16_t*>(e.output);
    if (e.channels == 2)
      return d->kernels.stereo16(first, e.samples[1], out, e.stride, count, shift, w);
    return d->kernels.mono16(first, out, e.stride, count);
  }
  auto* out = static_cast<int32_t*>(e.output);
  if (e.channels == 2) {
    return d->kernels.stereo24(first, e.samples[1], low_byte_count, low[0], low[1], out, e.stride,
                               count, shift, w, d->sample_size);
  }
  return d->kernels.mono24(first, low_byte_count, low[0], out, e.stride, count, d->sample_size);
}

// Which values the element's output owes to frames before it: a channel it
// keeps repeats its buffer, and a pair's outputs mix both channels.
void note_element(AlacDecoder* d, const Element& e, uint32_t count, uint32_t kept) {
  bool own = true;
  for (uint32_t c = 0; c < e.channels; ++c) {
    uint32_t& made = d->own_samples[e.buffer + c];
    if ((kept & (1u << c)) != 0) {
      if (made < count) own = false;
    } else if (made < count) {
      made = count;
    }
  }
  for (uint32_t c = 0; c < e.channels; ++c) {
    uint32_t& made = d->own_output[e.places[c]];
    made = !own ? 0 : made > count ? made : count;
  }
}

// The waiting element's output, its prediction done.
void finish_waiting(AlacDecoder* d, Waiting* w) {
  const uint32_t* low[2] = {d->waiting_low_bytes, nullptr};
  note_element(d, w->e, w->count, 0);
  if (!write_output(d, w->e, w->count, w->low_byte_count, low, 0, 0)) d->damage |= kDamageRange;
  w->active = false;
}

// A waiting element with no partner: predicted alone.
void predict_waiting(AlacDecoder* d, Waiting* w) {
  d->kernels.predict(d->waiting_residuals, w->e.samples[0], w->count, w->sample_bits,
                     w->header.coefficients, w->header.order, w->header.shift);
}

void settle_waiting(AlacDecoder* d, Waiting* w) {
  if (!w->active) return;
  predict_waiting(d, w);
  finish_waiting(d, w);
}

// The spare (see AlacDecoder::low_bytes), rebuilt up to `count`, becomes
// work buffer `buffer`, whose old values past the count it takes: a short
// frame leaves them as they were.
void take_spare(AlacDecoder* d, uint32_t buffer, uint32_t count) {
  int32_t*& samples = d->channel_samples[buffer];
  int32_t* const made = reinterpret_cast<int32_t*>(d->low_bytes[1]);
  std::memcpy(made + count, samples + count, size_t{d->frame_length - count} * sizeof(int32_t));
  d->low_bytes[1] = reinterpret_cast<uint32_t*>(samples);
  samples = made;
}

// With `waiting` (null where singles are not paired), a single-channel
// element that adapts is either held back in it or, when one waits with the
// same count and width, predicted together with that one, whose output is
// then written.
bool decode_compressed(AlacDecoder* d, BitReader* r, const Element& e, uint32_t count,
                       uint32_t low_byte_count, uint32_t sample_bits, uint32_t* shift,
                       int32_t* weight, uint32_t* kept, Waiting* waiting) {
  const uint32_t element_channels = e.channels;
  *shift = bits_read_short(r, 8);
  *weight = static_cast<int32_t>(bits_read_short(r, 8));
  ChannelHeader headers[2];
  for (uint32_t c = 0; c < element_channels; ++c) read_channel_header(r, &headers[c]);
  const DecoderKernels& k = d->kernels;
  const bool adapting_single =
      waiting != nullptr && element_channels == 1 && headers[0].prediction_type == 0;
  const bool hold = adapting_single && !waiting->active;
  const bool join = adapting_single && waiting->active && waiting->count == count &&
                    waiting->sample_bits == sample_bits;
  uint32_t* const* const low = hold ? &d->waiting_low_bytes : d->low_bytes;
  int32_t* const residual[2] = {hold ? d->waiting_residuals : d->residual[0], d->residual[1]};
  int32_t* const spare = reinterpret_cast<int32_t*>(d->low_bytes[1]);
  // A frame whose bits cannot hold its low bytes is refused before they are
  // read: decoding costs at most a constant times the frame's bytes.
  // A pair whose second block is read while predicted rebuilds a channel in
  // low_bytes[1]: it reads its low bytes afterwards, from here.
  const bool pair_reads = element_channels == 2 && headers[0].prediction_type == 0 &&
                          headers[1].prediction_type == 0 && k.read_predict_pair != nullptr;
  BitReader low_reader = *r;
  if (low_byte_count != 0) {
    if (uint64_t{count} * element_channels * 8 * low_byte_count > bits_left(r)) return false;
    if (pair_reads) {
      bits_skip(r, count * element_channels * 8 * low_byte_count);
    } else {
      k.low_bits(r, low, element_channels, count, 8 * low_byte_count);
    }
  }
  // A frame already past its end is refused before the costly part.
  if (!bits_within(r)) return false;
  RiceParams params[2];
  for (uint32_t c = 0; c < element_channels; ++c) {
    params[c] = RiceParams{sample_bits, d->initial_history, d->rice_limit,
                           static_cast<int32_t>(d->history_mult * headers[c].rice_modifier / 4),
                           rice_limit_mask(d->rice_limit)};
  }
  // Where the kernels read a block while predicting it, the last block of the
  // element is read so; otherwise every block is read before any channel is
  // predicted, so that two channels can be predicted together. Either way a
  // failure in the second block still leaves the first channel rebuilt.
  if (join && k.read_predict_pair != nullptr) {
    // The held element is the pair's first channel, its block read; this
    // one's is read as both are predicted. A refused block leaves the held
    // one to be predicted alone when the frame settles it, from its
    // coefficients as they came.
    const ChannelHeader held = waiting->header;
    int32_t* const residuals[2] = {d->waiting_residuals, d->residual[0]};
    int32_t* samples[2] = {waiting->e.samples[0], spare};
    int16_t* coefficients[2] = {waiting->header.coefficients, headers[0].coefficients};
    const uint32_t orders[2] = {waiting->header.order, headers[0].order};
    const uint32_t shifts[2] = {waiting->header.shift, headers[0].shift};
    if (!k.read_predict_pair(r, residuals, samples, count, params[0], sample_bits, coefficients,
                             orders, shifts)) {
      waiting->header = held;
      return false;
    }
    take_spare(d, e.buffer, count);
    finish_waiting(d, waiting);
    return true;
  }
  if (element_channels == 1 && headers[0].prediction_type == 0 && !hold && !join &&
      k.read_predict != nullptr) {
    if (!k.read_predict(r, residual[0], spare, count, params[0], sample_bits,
                        headers[0].coefficients, headers[0].order, headers[0].shift)) {
      return false;
    }
    take_spare(d, e.buffer, count);
    return true;
  }
  if (pair_reads) {
    // The second channel is rebuilt as the spare, as a single channel read
    // while predicted is; a refused second block leaves the first channel
    // rebuilt alone, as when the blocks are read first.
    if (!k.rice_residuals(r, residual[0], count, params[0])) return false;
    const ChannelHeader first = headers[0];
    int32_t* samples[2] = {e.samples[0], spare};
    int16_t* coefficients[2] = {headers[0].coefficients, headers[1].coefficients};
    const uint32_t orders[2] = {headers[0].order, headers[1].order};
    const uint32_t shifts[2] = {headers[0].shift, headers[1].shift};
    if (!k.read_predict_pair(r, residual, samples, count, params[1], sample_bits, coefficients,
                             orders, shifts)) {
      headers[0] = first;
      k.predict(residual[0], e.samples[0], count, sample_bits, headers[0].coefficients,
                headers[0].order, headers[0].shift);
      return false;
    }
    take_spare(d, e.buffer + 1, count);
    if (low_byte_count != 0) k.low_bits(&low_reader, d->low_bytes, 2, count, 8 * low_byte_count);
    return true;
  }
  uint32_t decoded = 0;
  while (decoded < element_channels &&
         k.rice_residuals(r, residual[decoded], count, params[decoded])) {
    ++decoded;
  }
  if (hold) {
    if (decoded == 0) return false;
    *waiting = Waiting{true, e, count, low_byte_count, sample_bits, headers[0]};
    return true;
  }
  if (join && decoded == 1) {
    const int32_t* residuals[2] = {d->waiting_residuals, d->residual[0]};
    int32_t* samples[2] = {waiting->e.samples[0], e.samples[0]};
    int16_t* coefficients[2] = {waiting->header.coefficients, headers[0].coefficients};
    const uint32_t orders[2] = {waiting->header.order, headers[0].order};
    const uint32_t shifts[2] = {waiting->header.shift, headers[0].shift};
    k.predict_pair(residuals, samples, count, sample_bits, coefficients, orders, shifts);
    finish_waiting(d, waiting);
    return true;
  }
  if (decoded == 2 && headers[0].prediction_type == 0 && headers[1].prediction_type == 0) {
    const int32_t* residuals[2] = {d->residual[0], d->residual[1]};
    int16_t* coefficients[2] = {headers[0].coefficients, headers[1].coefficients};
    const uint32_t orders[2] = {headers[0].order, headers[1].order};
    const uint32_t shifts[2] = {headers[0].shift, headers[1].shift};
    k.predict_pair(residuals, e.samples, count, sample_bits, coefficients, orders, shifts);
    return true;
  }
  for (uint32_t c = 0; c < decoded; ++c) {
    const ChannelHeader& h = headers[c];
    if (h.prediction_type == 0) {
      k.predict(d->residual[c], e.samples[c], count, sample_bits, headers[c].coefficients, h.order,
                h.shift);
    } else {
      *kept |= 1u << c;
    }
  }
  return decoded == element_channels;
}

// One single-channel, pair or LFE element after its type: decoded into its
// channels' work buffers and written to its output. False when it is refused
// (then nothing is written to the output); *count is its samples per channel.
// A value outside the sample size marks the frame damaged.
// The residual buffers are no longer read by the time the output is written,
// on every path: verbatim elements never use them, and compressed ones are
// predicted from them first.
bool decode_element(AlacDecoder* d, BitReader* r, const Element& e, Waiting* waiting,
                    uint32_t* count) {
  const bool was_waiting = waiting != nullptr && waiting->active;
  bits_skip(r, 4 + 12);
  const uint32_t has_count = bits_read_short(r, 1);
  const uint32_t low_byte_count = bits_read_short(r, 2);
  const uint32_t verbatim = bits_read_short(r, 1);
  *count = d->frame_length;
  if (has_count != 0) {
    const uint32_t stated = bits_read(r, 32);
    if (stated > d->frame_length) return false;
    *count = stated;
  }
  const int32_t sample_bits = int32_t{d->sample_size} - 8 * static_cast<int32_t>(low_byte_count) +
                              static_cast<int32_t>(e.channels - 1);
  if (sample_bits < 0 || !bits_within(r)) return false;

  uint32_t shift = 0;
  int32_t weight = 0;
  uint32_t output_low_bytes = 0;
  uint32_t kept = 0;
  if (verbatim != 0) {
    if (!read_verbatim(d, r, e, *count)) return false;
  } else {
    // A 32-bit pair without low bytes would need 33-bit residuals: no encoder
    // writes them, and the escape code cannot carry them.
    if (sample_bits > 32 ||
        !decode_compressed(d, r, e, *count, low_byte_count, static_cast<uint32_t>(sample_bits),
                           &shift, &weight, &kept, waiting)) {
      return false;
    }
    output_low_bytes = low_byte_count;
  }
  // Held back: its output comes with its prediction, but an element cut
  // short writes none.
  const bool held = waiting != nullptr && waiting->active && !was_waiting;
  if (!bits_within(r)) {
    if (held) {
      predict_waiting(d, waiting);
      waiting->active = false;
    }
    return false;
  }
  if (held) return true;
  note_element(d, e, *count, kept);
  if (!write_output(d, e, *count, output_low_bytes, d->low_bytes, shift, weight)) {
    d->damage |= kDamageRange;
  }
  return true;
}

// Skips a data element after its type: a tag, an alignment flag, a byte
// count (255 and up in a second byte), the bytes.
void skip_data_element(BitReader* r) {
  bits_skip(r, 4);
  const uint32_t align = bits_read_short(r, 1);
  uint32_t bytes = bits_read_short(r, 8);
  if (bytes == 255) bytes += bits_read_short(r, 8);
  if (align != 0) bits_skip(r, static_cast<uint32_t>((8 - bits_position(r) % 8) % 8));
  bits_skip(r, 8 * bytes);
}

// Skips a fill element after its type: a byte count (15 and up in a second
// byte, less one), the bytes.
void skip_fill_element(BitReader* r) {
  uint32_t bytes = bits_read_short(r, 4);
  if (bytes == 15) bytes += bits_read_short(r, 8) - 1;
  bits_skip(r, 8 * bytes);
}

// A pair written interleaved (two values a sample) into `from`, spread to
// output channels `first` and `second` of `channels`.
template <typename Value>
void spread_pair(const Value* from, Value* to, uint32_t first, uint32_t second, uint32_t channels,
                 uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    to[first] = from[0];
    to[second] = from[1];
    from += 2;
    to += channels;
  }
}

// 3 to 8 channels: every element up to the end element, each filling the
// next channels in ALAC's order, until the elements have filled every channel
// with the same count. Each element writes its channels straight to their
// places in the output, but for a pair whose places are not adjacent and in
// order (its elements laid out other than the standard layout of their
// channel count): that pair is written into the residual buffers, free once
// it is predicted, and spread from there. Coupling and program configuration
// elements cannot be read past: they refuse the frame, as does anything that
// does not add up; the elements decoded before the refusal may have written
// their channels by then.
bool read_elements(AlacDecoder* d, BitReader* r, void* output, Waiting* waiting,
                   uint32_t* count_out) {
  const uint32_t channels = d->channels;
  const uint8_t* order = kAlacChannelOrder[channels];
  const size_t value_bytes = d->sample_size == 16 ? 2 : 4;
  // The two residual buffers, back to back, hold a pair of frame_length
  // values of 4 bytes each.
  void* const pair_scratch = d->residual[0];
  uint32_t filled = 0;
  uint32_t count = 0;
  for (;;) {
    const uint32_t type = bits_read_short(r, 3);
    if (!bits_within(r)) return false;
    if (type == kElementEnd) break;
    if (type == kElementData) {
      skip_data_element(r);
      continue;
    }
    if (type == kElementFill) {
      skip_fill_element(r);
      continue;
    }
    if (type != kElementSingle && type != kElementPair && type != kElementLfe) return false;
    const uint32_t element_channels = type == kElementPair ? 2 : 1;
    if (filled + element_channels > channels) return false;
    const uint32_t first = order[filled];
    const uint32_t second = element_channels == 2 ? order[filled + 1] : first + 1;
    const bool in_place = second == first + 1;
    const Element e{element_channels,
                    &d->channel_samples[filled],
                    in_place ? static_cast<uint8_t*>(output) + first * value_bytes : pair_scratch,
                    in_place ? channels : 2,
                    filled,
                    {first, second}};
    uint32_t element_count = 0;
    if (!decode_element(d, r, e, waiting, &element_count)) return false;
    if (filled != 0 && element_count != count) return false;
    if (!in_place) {
      if (value_bytes == 2) {
        spread_pair(static_cast<const int16_t*>(pair_scratch), static_cast<int16_t*>(output), first,
                    second, channels, element_count);
      } else {
        spread_pair(static_cast<const int32_t*>(pair_scratch), static_cast<int32_t*>(output), first,
                    second, channels, element_count);
      }
    }
    count = element_count;
    filled += element_channels;
  }
  *count_out = count;
  return filled == channels;
}

bool decode_elements(AlacDecoder* d, BitReader* r, void* output, uint32_t* count_out) {
  Waiting waiting{};
  const bool decoded =
      read_elements(d, r, output, d->kernels.pair_singles ? &waiting : nullptr, count_out);
  settle_waiting(d, &waiting);
  return decoded;
}

// After the channel elements: any data and fill elements, then the end
// element. False when anything else comes.
bool read_to_end(BitReader* r) {
  for (;;) {
    const uint32_t type = bits_read_short(r, 3);
    if (!bits_within(r)) return false;
    if (type == kElementEnd) return true;
    if (type == kElementData) {
      skip_data_element(r);
    } else if (type == kElementFill) {
      skip_fill_element(r);
    } else {
      return false;
    }
  }
}

// Encoders pad the end element with zero bits to a byte and stop there: a
// reader thrown out of step by a damaged bit rarely lands exactly so.
bool ends_at_frame_end(const BitReader* r) {
  if (!bits_within(r)) return false;
  const uint64_t at = bits_position(r);
  const uint64_t padded = (at + 7) & ~uint64_t{7};
  if (padded != 8 * static_cast<uint64_t>(r->end - r->start)) return false;
  const auto padding = static_cast<uint32_t>(padded - at);
  return padding == 0 || bits_peek32(r) >> (32 - padding) == 0;
}

// One or two channels (or more than eight): the first element alone, and
// only a single-channel or pair element, into the first output channels.
bool decode_first_element(AlacDecoder* d, BitReader* r, void* output, uint32_t* count) {
  const uint32_t element = bits_read_short(r, 3);
  if (element != kElementSingle && element != kElementPair) return false;
  const Element e{element + 1, d->channel_samples, output, d->channels, 0, {0, 1}};
  if (!decode_element(d, r, e, nullptr, count)) return false;
  if (!read_to_end(r)) d->damage |= kDamageStructure;
  return true;
}

}  // namespace

uint32_t frame_decode(AlacDecoder* decoder, BitReader* r, void* output) {
  decoder->damage = 0;
  uint32_t count = 0;
  const bool decoded = decoder_reads_elements(decoder)
                           ? decode_elements(decoder, r, output, &count)
                           : decode_first_element(decoder, r, output, &count);
  if (!decoded) decoder->damage |= kDamageStructure;
  if (decoded && !ends_at_frame_end(r)) decoder->damage |= kDamageStructure;
  if (decoder->damage != 0) {
    decoder_forget_history(decoder);
    decoder->inherited = true;
    return decoded ? count : 0;
  }
  // Output channels past the eighth are never written: zeros in every decode.
  const uint32_t delivered =
      decoder->channels < kMaxElementChannels ? decoder->channels : kMaxElementChannels;
  decoder->inherited = false;
  for (uint32_t c = 0; c < delivered; ++c) {
    if (decoder->own_output[c] < count) decoder->inherited = true;
  }
  return count;
}
