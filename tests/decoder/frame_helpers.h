// Building decoder configurations and frames by hand, and decoding them into
// a guarded output buffer.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "decoder/cpu.h"
#include "decoder/decoder.h"
#include "decoder/kernels.h"
#include "decoder/state.h"
#include "support/bit_writer.h"

// Each distinct kernel table this processor can run: the portable one first,
// then one per feature and all features together, where the processor has them.
struct KernelForm {
  std::string name;
  uint32_t cpu_flags;
  DecoderKernels kernels;
};

inline void PrintTo(const KernelForm& form, std::ostream* os) {
  *os << form.name;
}

inline std::vector<KernelForm> kernel_forms() {
  std::vector<KernelForm> forms;
  const uint32_t have = cpu_probe();
  for (const uint32_t mask :
       {0u, kCpuBmi2, kCpuAvx2, kCpuBmi2 | kCpuAvx2, kCpuAvx2 | kCpuAvx512, kCpuAll}) {
    const uint32_t flags = have & mask;
    bool seen = false;
    for (const KernelForm& f : forms) seen = seen || f.cpu_flags == flags;
    if (seen) continue;
    std::string name = flags == 0 ? "portable" : "";
    if ((flags & kCpuBmi2) != 0) name += "bmi2";
    if ((flags & kCpuAvx2) != 0) name += name.empty() ? "avx2" : "_avx2";
    if ((flags & kCpuAvx512) != 0) name += "_avx512";
    forms.push_back({name, flags, kernels_select(flags)});
  }
  return forms;
}

struct Config {
  uint32_t frame_length = 8;
  uint8_t sample_size = 16;
  uint8_t channels = 2;
  // history_mult 0 keeps the Rice history at its start; 200 means k = 1 and no
  // zero runs, so residuals are simply unary values or escapes.
  uint8_t history_mult = 0;
  uint8_t initial_history = 200;
  uint8_t rice_limit = 14;
  uint32_t sample_rate = 44100;
};

// A 56-byte codec data block as the movie parser captures it.
inline std::vector<uint8_t> codec_block(const Config& c) {
  std::vector<uint8_t> b(56, 0);
  auto be32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  be32(12, 36);
  std::memcpy(&b[16], "alac", 4);
  be32(24, c.frame_length);
  b[29] = c.sample_size;
  b[30] = c.history_mult;
  b[31] = c.initial_history;
  b[32] = c.rice_limit;
  b[33] = c.channels;
  b[34] = 0x00;
  b[35] = 0xFF;
  be32(44, c.sample_rate);
  return b;
}

struct DecoderPtr {
  explicit DecoderPtr(const Config& c) {
    const std::vector<uint8_t> block = codec_block(c);
    d = decoder_create(block.data(), static_cast<uint32_t>(block.size()));
  }
  DecoderPtr(const Config& c, const DecoderKernels& kernels) {
    const std::vector<uint8_t> block = codec_block(c);
    d = decoder_create_with_kernels(block.data(), static_cast<uint32_t>(block.size()), kernels);
  }
  ~DecoderPtr() { decoder_free(d); }
  DecoderPtr(const DecoderPtr&) = delete;
  DecoderPtr& operator=(const DecoderPtr&) = delete;
  AlacDecoder* d;
};

struct ChannelPlan {
  uint32_t prediction_type = 0;
  uint32_t shift = 0;
  uint32_t rice_modifier = 4;
  std::vector<int16_t> coefficients;  // order = size, unless order_override
  int order_override = -1;
};

// Frame header: element type, 4 + 12 ignored bits, the flags, the count.
inline void frame_header(BitWriter& w, uint32_t element, uint32_t ub, bool verbatim,
                         const uint32_t* count = nullptr) {
  w.bits(element, 3).bits(0xA, 4).bits(0x5A5, 12);
  w.bits(count != nullptr, 1).bits(ub, 2).bits(verbatim ? 1 : 0, 1);
  if (count != nullptr) w.bits(*count, 32);
}

inline void channel_header(BitWriter& w, const ChannelPlan& c) {
  const auto order = c.order_override >= 0 ? static_cast<uint32_t>(c.order_override)
                                           : static_cast<uint32_t>(c.coefficients.size());
  w.bits(c.prediction_type, 4).bits(c.shift, 4).bits(c.rice_modifier, 3).bits(order, 5);
  for (uint32_t j = 0; j < order; ++j) {
    w.bits(static_cast<uint16_t>(j < c.coefficients.size() ? c.coefficients[j] : 0), 16);
  }
}

// Residuals under the Config defaults (history fixed at 200: k = 1, no runs).
inline void residual_block(BitWriter& w, const std::vector<int32_t>& residuals,
                           uint32_t escape_width) {
  for (int32_t r : residuals) w.rice(fold_sign(r), 1, escape_width);
}

// The end tag and padding a real frame carries after its element.
inline std::vector<uint8_t> finish(BitWriter& w) {
  w.bits(7, 3).align();
  return w.bytes();
}

struct Decoded {
  uint32_t count = 0;
  std::vector<int64_t> values;  // frame_length x channels; kUntouched where not written
  bool guard_intact = true;
  bool all_untouched = true;
};
inline constexpr int64_t kUntouched = INT64_MIN;

// Decodes from an exact-size heap copy of the frame (so that a stray read is
// caught by the address sanitizer) into `out`, which has frame_length x
// channels x 4 bytes followed by a guard, all kFill where nothing is to be
// written: the same buffer may take one frame after another, as a stream's does.
inline constexpr uint8_t kFill = 0xCD;
inline Decoded decode_into(AlacDecoder* d, const std::vector<uint8_t>& frame,
                           std::vector<uint8_t>* out) {
  const size_t values = size_t{d->frame_length} * d->channels;
  std::unique_ptr<uint8_t[]> copy(new uint8_t[frame.size() + (frame.empty() ? 1 : 0)]);
  if (!frame.empty()) std::memcpy(copy.get(), frame.data(), frame.size());
  Decoded r;
  r.count = decoder_decode_frame(d, copy.get(), static_cast<uint32_t>(frame.size()), out->data());
  const bool wide = d->sample_size != 16;
  for (size_t i = 0; i < values; ++i) {
    const size_t at = wide ? 4 * i : 2 * i;
    const size_t width = wide ? 4 : 2;
    bool untouched = true;
    for (size_t k = 0; k < width; ++k) untouched = untouched && (*out)[at + k] == kFill;
    if (wide) {
      int32_t v;
      std::memcpy(&v, &(*out)[at], 4);
      r.values.push_back(untouched ? kUntouched : v);
    } else {
      int16_t v;
      std::memcpy(&v, &(*out)[at], 2);
      r.values.push_back(untouched ? kUntouched : v);
    }
  }
  // Everything past the last value slot counts as the guard.
  const size_t used = values * (wide ? 4 : 2);
  for (size_t i = 0; i < out->size(); ++i) {
    if ((*out)[i] != kFill) r.all_untouched = false;
    if (i >= used && (*out)[i] != kFill) r.guard_intact = false;
  }
  return r;
}

inline std::vector<uint8_t> output_buffer(const AlacDecoder* d) {
  return std::vector<uint8_t>(size_t{d->frame_length} * d->channels * 4 + 64, kFill);
}

// The same into a fresh buffer.
inline Decoded decode(AlacDecoder* d, const std::vector<uint8_t>& frame) {
  std::vector<uint8_t> out = output_buffer(d);
  return decode_into(d, frame, &out);
}

// The rebuilt channels themselves, all 32 bits (the output keeps only the low
// 16 of a 16-bit stream's samples).
inline std::vector<int32_t> work_samples(const AlacDecoder* d, uint32_t count) {
  std::vector<int32_t> all;
  const uint32_t channels = d->channels > 2 ? d->channels : 2;
  for (uint32_t c = 0; c < channels; ++c) {
    all.insert(all.end(), d->channel_samples[c], d->channel_samples[c] + count);
  }
  return all;
}

// Output index (WAV order: L R C LFE Ls Rs Lc Rc Cs as the layout has them) of
// each channel of ALAC's standard layouts for 3 to 8 channels, in the order
// their elements carry them.
inline std::vector<uint32_t> wav_index(uint32_t channels) {
  switch (channels) {
    case 3:
      return {2, 0, 1};  // C L R
    case 4:
      return {2, 0, 1, 3};  // C L R Cs
    case 5:
      return {2, 0, 1, 3, 4};  // C L R Ls Rs
    case 6:
      return {2, 0, 1, 4, 5, 3};  // C L R Ls Rs LFE
    case 7:
      return {2, 0, 1, 4, 5, 6, 3};  // C L R Ls Rs Cs LFE
    default:
      return {2, 6, 7, 0, 1, 4, 5, 3};  // C Lc Rc L R Ls Rs LFE
  }
}
