// 20- and 32-bit audio: frames written with the tests' bit writer from known
// source samples (verbatim, predicted without low bytes, predicted with them)
// decode to exactly those samples, full scale and the smallest steps included.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "frame_helpers.h"

namespace {

struct Source {
  uint32_t bits;
  uint32_t channels;
  std::vector<std::vector<int32_t>> samples;  // per channel
};

// 0, +-1, full scale and one step from it at both ends (the top and the
// bottom next to each other: their difference wraps to 1), reached and left
// in steps of an eighth of the range; then a wide sine with a little noise,
// each channel its own. Neighbours never lie more than 2^(bits - 3) apart
// (modulo 2^bits), so that the running differences of a predicted frame
// without low bytes fit a residual.
Source source(uint32_t bits, uint32_t channels, uint32_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  const int64_t top = (int64_t{1} << (bits - 1)) - 1;
  const int64_t step = int64_t{1} << (bits - 3);
  const int64_t edges[] = {0,   1,        -1,   step,      2 * step,  3 * step, top - 1,
                           top, -top - 1, -top, -3 * step, -2 * step, -step,    0};
  constexpr uint32_t kEdges = sizeof edges / sizeof edges[0];
  Source s{bits, channels, std::vector<std::vector<int32_t>>(channels)};
  for (uint32_t c = 0; c < channels; ++c) {
    for (uint32_t i = 0; i < count; ++i) {
      int64_t v;
      if (i < kEdges) {
        v = edges[i];
      } else {
        const double phase = 0.05 * (i - kEdges) * (c + 1);
        v = static_cast<int64_t>(0.9 * static_cast<double>(top) * std::sin(phase)) +
            static_cast<int64_t>(rng() % 64) - 32;
      }
      s.samples[c].push_back(static_cast<int32_t>(v));
    }
  }
  return s;
}

enum class Kind { verbatim, predicted, low_bytes };

// One element holding every channel of `s` (one or two).
std::vector<uint8_t> frame(const Source& s, Kind kind, const Config& config) {
  const auto count = static_cast<uint32_t>(s.samples[0].size());
  const uint32_t element = s.channels - 1;
  // Low bytes: 1 for 20 bits, 2 for 32 (the way 32-bit pairs must be coded).
  const uint32_t ub = kind == Kind::low_bytes ? (s.bits == 20 ? 1 : 2) : 0;
  BitWriter w;
  frame_header(w, element, ub, kind == Kind::verbatim);
  if (kind == Kind::verbatim) {
    for (uint32_t i = 0; i < count; ++i) {
      for (uint32_t c = 0; c < s.channels; ++c) {
        const auto v = static_cast<uint32_t>(s.samples[c][i]);
        w.bits(v >> (s.bits - 16), 16).bits(v, s.bits - 16);
      }
    }
    return finish(w);
  }
  w.bits(0, 8).bits(0, 8);  // no de-correlation
  // Without low bytes the channels integrate (order 31): the residuals are the
  // running differences. With them the high part passes through (order 0).
  ChannelPlan plan;
  if (ub == 0) plan.order_override = 31;
  for (uint32_t c = 0; c < s.channels; ++c) channel_header(w, plan);
  const uint32_t low_bits = 8 * ub;
  for (uint32_t i = 0; i < count && ub != 0; ++i) {
    for (uint32_t c = 0; c < s.channels; ++c) {
      w.bits(static_cast<uint32_t>(s.samples[c][i]) & ((1u << low_bits) - 1), low_bits);
    }
  }
  const uint32_t sample_bits = s.bits - low_bits + (s.channels - 1);
  for (uint32_t c = 0; c < s.channels; ++c) {
    std::vector<int32_t> residuals;
    int32_t previous = 0;
    for (uint32_t i = 0; i < count; ++i) {
      const int32_t high = s.samples[c][i] >> low_bits;
      // The integration sign-extends to the read sample size: a difference
      // wraps there.
      const uint32_t unused = 32 - sample_bits;
      const int32_t step =
          static_cast<int32_t>(static_cast<uint32_t>(wrap_sub(high, previous)) << unused) >> unused;
      residuals.push_back(ub != 0 || i == 0 ? high : step);
      previous = high;
    }
    const std::vector<int32_t> wanted = residuals;
    write_rice_block(
        w, &residuals,
        RiceBlockPlan{sample_bits, config.initial_history, config.rice_limit,
                      static_cast<int32_t>(config.history_mult * plan.rice_modifier / 4)});
    EXPECT_EQ(residuals, wanted) << "a residual the Rice code cannot carry";
  }
  return finish(w);
}

TEST(WideSamples, TwentyAndThirtyTwoBitFramesDecodeToTheirSource) {
  for (uint32_t bits : {20u, 32u}) {
    for (uint32_t channels : {1u, 2u}) {
      for (Kind kind : {Kind::verbatim, Kind::predicted, Kind::low_bytes}) {
        // A 32-bit pair without low bytes would need 33-bit residuals.
        if (bits == 32 && channels == 2 && kind == Kind::predicted) continue;
        SCOPED_TRACE(std::to_string(bits) + " bits, " + std::to_string(channels) +
                     " channels, kind " + std::to_string(static_cast<int>(kind)));
        Config c;
        c.frame_length = 300;
        c.sample_size = static_cast<uint8_t>(bits);
        c.channels = static_cast<uint8_t>(channels);
        c.history_mult = 40;
        c.initial_history = 10;
        DecoderPtr d(c);
        ASSERT_NE(d.d, nullptr);
        const Source s = source(bits, channels, c.frame_length, bits + channels);
        const Decoded r = decode(d.d, frame(s, kind, c));
        ASSERT_EQ(r.count, c.frame_length);
        std::vector<int64_t> want;
        for (uint32_t i = 0; i < c.frame_length; ++i) {
          for (uint32_t ch = 0; ch < channels; ++ch) want.push_back(s.samples[ch][i]);
        }
        EXPECT_EQ(r.values, want);
        EXPECT_TRUE(r.guard_intact);
      }
    }
  }
}

// A 32-bit pair without low bytes cannot be carried: refused, nothing written.
TEST(WideSamples, ThirtyTwoBitPairWithoutLowBytesIsRefused) {
  Config c;
  c.frame_length = 4;
  c.sample_size = 32;
  DecoderPtr d(c);
  BitWriter w;
  frame_header(w, 1, 0, false);
  w.bits(0, 8).bits(0, 8);
  channel_header(w, ChannelPlan{});
  channel_header(w, ChannelPlan{});
  residual_block(w, {1, 2, 3, 4}, 32);
  residual_block(w, {1, 2, 3, 4}, 32);
  const Decoded r = decode(d.d, finish(w));
  EXPECT_EQ(r.count, 0u);
  EXPECT_TRUE(r.all_untouched);
}

}  // namespace
