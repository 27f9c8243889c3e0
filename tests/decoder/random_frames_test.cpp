// Whole frames, well formed and random over every path of the frame format
// (1 to 8 channels, 16 to 32 bits, element types, verbatim and predicted, prediction types, orders
// 0 to 31, quantisation shifts, low bytes, zero runs, escapes, stated counts), decoded with the
// fastest kernels, the portable ones and the plain references: all must give the frame's samples
// alike.
//
// The budget is fixed for CI; ZOVA_RANDOM_FRAMES=N runs N rounds instead and
// ZOVA_RANDOM_FRAMES_SEED=S starts from another seed, for longer local runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "decoder/bits.h"
#include "decoder/frame.h"
#include "edge_values.h"
#include "frame_helpers.h"
#include "support/reference_kernels.h"

namespace {

uint32_t env_number(const char* name, uint32_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return static_cast<uint32_t>(std::strtoul(text, nullptr, 0));
}

Config random_config(std::mt19937& rng) {
  Config c;
  const uint32_t lengths[] = {1, 2, 3, 9, 10, 33, 352, 4096};
  c.frame_length = rng() % 3 == 0 ? lengths[rng() % 8] : 1 + rng() % 300;
  const uint8_t sizes[] = {16, 24, 20, 32};
  c.sample_size = sizes[rng() % 3 == 0 ? 2 + rng() % 2 : rng() % 2];
  c.channels = static_cast<uint8_t>(rng() % 4 == 0 ? 3 + rng() % 6 : 1 + rng() % 2);
  c.history_mult = static_cast<uint8_t>(rng() % 3 == 0 ? rng() : 40);
  c.initial_history = static_cast<uint8_t>(rng() % 3 == 0 ? rng() : 10);
  c.rice_limit = static_cast<uint8_t>(rng() % 3 == 0 ? rng() % 41 : 14);
  return c;
}

int32_t random_residual(std::mt19937& rng, uint32_t kind, uint32_t bits) {
  const auto raw = static_cast<int32_t>(rng());
  switch (kind) {
    case 0:  // music-like: small, sometimes larger
      return rng() % 8 == 0 ? raw >> 18 : raw >> 26;
    case 1:  // silence with clicks: zero runs
      return rng() % 6 == 0 ? raw >> 24 : 0;
    case 2:  // edges of the sample width and of 32 bits
      return or_edge(rng, raw >> 28, bits, 3);
    default:  // noise of every size: escapes
      return raw >> (rng() % 32);
  }
}

struct Frame {
  std::vector<uint8_t> bytes;
  uint32_t count;
};

// One element of type `element` (single, pair or LFE) with `count` samples.
void random_element(std::mt19937& rng, const Config& c, uint32_t element, uint32_t count,
                    bool has_count, BitWriter& w) {
  const uint32_t element_channels = element == 1 ? 2 : 1;
  // Low bytes as long as the read sample size stays at least 0.
  const uint32_t max_ub = std::min<uint32_t>((c.sample_size + element_channels - 1) / 8, 3);
  uint32_t ub = rng() % (max_ub + 1);
  const bool verbatim = rng() % 6 == 0;
  // A 32-bit pair needs low bytes (its residuals would have 33 bits).
  if (!verbatim && c.sample_size + element_channels - 1 - 8 * ub > 32) ub = 1 + rng() % 3;
  frame_header(w, element, ub, verbatim, has_count ? &count : nullptr);
  if (verbatim) {
    for (uint32_t i = 0; i < count * element_channels; ++i) {
      w.bits(static_cast<uint32_t>(or_edge(rng, static_cast<int32_t>(rng()), c.sample_size)), 16);
      w.bits(rng(), c.sample_size - 16u);
    }
    return;
  }
  const uint32_t sample_bits = c.sample_size - 8 * ub + element_channels - 1;
  w.bits(rng() % 4 == 0 ? rng() % 256 : rng() % 8, 8);  // de-correlation shift
  w.bits(rng() % 3 == 0 ? 0 : rng() % 256, 8);          // weight
  std::vector<ChannelPlan> plans(element_channels);
  for (ChannelPlan& plan : plans) {
    plan.prediction_type = rng() % 8 == 0 ? 1 + rng() % 15 : 0;
    plan.shift = rng() % 16;
    plan.rice_modifier = rng() % 8;
    const uint32_t orders[] = {0, 1, 2, 4, 8, 9, 16, 30, 31};
    const uint32_t order = rng() % 2 == 0 ? orders[rng() % 9] : rng() % 32;
    const bool edges = rng() % 4 == 0;
    for (uint32_t j = 0; j < order; ++j) {
      plan.coefficients.push_back(edges ? edge_coefficient(rng)
                                        : static_cast<int16_t>(rng() % 2048) - 1024);
    }
    channel_header(w, plan);
  }
  for (uint32_t i = 0; i < count * element_channels && ub != 0; ++i) w.bits(rng(), 8 * ub);
  for (const ChannelPlan& plan : plans) {
    const uint32_t kind = rng() % 4;
    std::vector<int32_t> residuals(count);
    for (auto& r : residuals) r = random_residual(rng, kind, sample_bits);
    RiceBlockPlan block{sample_bits, c.initial_history, c.rice_limit,
                        static_cast<int32_t>(c.history_mult * plan.rice_modifier / 4)};
    block.widen_instead_of_truncating = rng() % 4 == 0;
    write_rice_block(w, &residuals, block);
  }
}

// A frame the decoder must accept, for configuration `c`: one element for one
// or two channels (sometimes of the other width), else the elements of the
// layout (singles and pairs, an LFE last, data and fill elements between).
Frame random_frame(std::mt19937& rng, const Config& c) {
  const bool has_count = rng() % 3 == 0;
  const uint32_t count = has_count ? rng() % (c.frame_length + 1) : c.frame_length;
  BitWriter w;
  if (c.channels <= 2) {
    const uint32_t element = rng() % 6 == 0 ? 2u - c.channels : c.channels - 1u;
    random_element(rng, c, element, count, has_count, w);
    return {finish(w), count};
  }
  uint32_t left = c.channels;
  while (left > 0) {
    if (rng() % 8 == 0) {
      w.bits(6, 3).bits(2, 4).bits(0xABCD, 16);  // a fill element of 2 bytes
    }
    const uint32_t element = left == 1 ? (rng() % 2 == 0 ? 3 : 0) : rng() % 3 == 0 ? 0 : 1;
    random_element(rng, c, element, count, has_count, w);
    left -= element == 1 ? 2 : 1;
  }
  return {finish(w), count};
}

struct Forms {
  explicit Forms(const Config& c)
      : fastest(c), portable(c, kernels_select(0)), reference(c, reference_kernels()) {}
  DecoderPtr fastest;
  DecoderPtr portable;
  DecoderPtr reference;
};

TEST(RandomFrames, EveryKernelTableDecodesEveryFrameAlike) {
  const uint32_t rounds = env_number("ZOVA_RANDOM_FRAMES", 1500);
  const uint32_t seed = env_number("ZOVA_RANDOM_FRAMES_SEED", 1616);
  std::mt19937 rng(seed);
  for (uint32_t round = 0; round < rounds; ++round) {
    const Config c = random_config(rng);
    Forms forms(c);
    ASSERT_NE(forms.reference.d, nullptr);
    // A few frames in a row: a channel that is not rebuilt repeats the last.
    const uint32_t frames = 1 + rng() % 3;
    for (uint32_t f = 0; f < frames; ++f) {
      const Frame frame = random_frame(rng, c);
      const Decoded want = decode(forms.reference.d, frame.bytes);
      ASSERT_EQ(want.count, frame.count) << "seed " << seed << " round " << round;
      // No output value lies outside its sample size.
      const int64_t top = int64_t{1} << (c.sample_size - 1);
      for (int64_t v : want.values) {
        ASSERT_TRUE(v == kUntouched || (v >= -top && v < top))
            << v << " seed " << seed << " round " << round;
      }
      const std::vector<int32_t> samples = work_samples(forms.reference.d, frame.count);
      const uint8_t damage = forms.reference.d->damage;
      ASSERT_EQ(damage & kDamageStructure, 0) << "seed " << seed << " round " << round;
      for (DecoderPtr* d : {&forms.fastest, &forms.portable}) {
        const Decoded got = decode(d->d, frame.bytes);
        ASSERT_EQ(d->d->damage, damage) << "seed " << seed << " round " << round;
        ASSERT_EQ(got.count, want.count) << "seed " << seed << " round " << round;
        ASSERT_EQ(got.values, want.values) << "seed " << seed << " round " << round;
        ASSERT_EQ(work_samples(d->d, frame.count), samples)
            << "seed " << seed << " round " << round;
      }
    }
  }
}

// Frames of 3 to 8 channels whose elements come in any order of singles,
// pairs and LFEs, so that a pair lands on adjacent output channels or on
// channels apart: the same as each element decoded alone, by a one- or
// two-channel decoder with the plain reference kernels, its channels put where
// ALAC's channel order puts them.
TEST(RandomFrames, ManyChannelsEqualTheirElementsDecodedAlone) {
  std::mt19937 rng(5150);
  for (int round = 0; round < 400; ++round) {
    Config c = random_config(rng);
    c.channels = static_cast<uint8_t>(3 + rng() % 6);
    // One sequence of elements for the round, so that each element's
    // channels keep their samples from frame to frame on both sides.
    std::vector<uint32_t> layout;
    for (uint32_t left = c.channels; left > 0;) {
      const uint32_t element = left == 1 || rng() % 3 == 0 ? (rng() % 4 == 0 ? 3 : 0) : 1;
      layout.push_back(element);
      left -= element == 1 ? 2 : 1;
    }
    DecoderPtr fastest(c);
    DecoderPtr portable(c, kernels_select(0));
    ASSERT_NE(fastest.d, nullptr);
    std::vector<std::unique_ptr<DecoderPtr>> alone;
    for (const uint32_t element : layout) {
      Config e = c;
      e.channels = element == 1 ? 2 : 1;
      alone.push_back(std::make_unique<DecoderPtr>(e, reference_kernels()));
    }
    const std::vector<uint32_t> index = wav_index(c.channels);
    const uint32_t frames = 1 + rng() % 3;
    for (uint32_t f = 0; f < frames; ++f) {
      const bool has_count = rng() % 3 == 0;
      const uint32_t count = has_count ? rng() % (c.frame_length + 1) : c.frame_length;
      BitWriter w;
      std::vector<int64_t> want(size_t{c.frame_length} * c.channels, kUntouched);
      uint32_t filled = 0;
      for (size_t k = 0; k < layout.size(); ++k) {
        if (rng() % 8 == 0) w.bits(6, 3).bits(2, 4).bits(0xABCD, 16);  // a 2-byte fill element
        // The same element again, as the first of a frame of its own.
        std::mt19937 same = rng;
        random_element(rng, c, layout[k], count, has_count, w);
        BitWriter own;
        random_element(same, c, layout[k] == 1 ? 1 : 0, count, has_count, own);
        const Decoded part = decode(alone[k]->d, finish(own));
        ASSERT_EQ(part.count, count) << "round " << round;
        const uint32_t n = layout[k] == 1 ? 2 : 1;
        for (uint32_t i = 0; i < count; ++i) {
          for (uint32_t ch = 0; ch < n; ++ch) {
            want[size_t{i} * c.channels + index[filled + ch]] = part.values[size_t{i} * n + ch];
          }
        }
        filled += n;
      }
      const std::vector<uint8_t> frame = finish(w);
      for (DecoderPtr* d : {&fastest, &portable}) {
        const Decoded got = decode(d->d, frame);
        ASSERT_EQ(got.count, count) << "round " << round << " frame " << f;
        ASSERT_EQ(got.values, want) << "round " << round << " frame " << f;
        ASSERT_TRUE(got.guard_intact) << "round " << round;
      }
    }
  }
}

// Streams of 1 to 8 channels whose frames are whole, cut short or have a bit
// turned: a decoder that holds a single-channel element back to predict it
// with the next one must leave every output value (written or not), every
// channel's samples, the verdicts and what it owes to earlier frames as one
// that predicts each element in its turn. The plain reference kernels take
// both sides, so that only the order of the work differs, and the fastest
// table (which also reads a channel's block while predicting it, and must
// leave a refused block's channel as it was) is held to the same.
TEST(RandomFrames, HeldOrReadWhilePredictedEndsAsInTurnOnDamagedFrames) {
  std::mt19937 rng(6262);
  uint32_t cut = 0;
  uint32_t turned = 0;
  for (int round = 0; round < 900; ++round) {
    Config c = random_config(rng);
    c.channels = static_cast<uint8_t>(rng() % 3 == 0 ? 1 + rng() % 2 : 3 + rng() % 6);
    DecoderKernels paired = reference_kernels();
    paired.pair_singles = true;
    DecoderKernels in_turn = reference_kernels();
    in_turn.pair_singles = false;
    DecoderPtr together(c, paired);
    DecoderPtr alone(c, in_turn);
    DecoderPtr fastest(c);
    ASSERT_NE(alone.d, nullptr);
    std::vector<uint8_t> out_together = output_buffer(alone.d);
    std::vector<uint8_t> out_alone = out_together;
    std::vector<uint8_t> out_fastest = out_together;
    const uint32_t frames = 1 + rng() % 4;
    for (uint32_t f = 0; f < frames; ++f) {
      std::vector<uint8_t> bytes = random_frame(rng, c).bytes;
      const uint32_t damage = rng() % 3;
      if (damage == 1 && bytes.size() > 1) {
        bytes.resize(1 + rng() % (bytes.size() - 1));
        ++cut;
      } else if (damage == 2) {
        bytes[rng() % bytes.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        ++turned;
      }
      const Decoded want = decode_into(alone.d, bytes, &out_alone);
      const std::vector<int32_t> samples = work_samples(alone.d, c.frame_length);
      for (DecoderPtr* d : {&together, &fastest}) {
        std::vector<uint8_t>& out = d == &together ? out_together : out_fastest;
        const Decoded got = decode_into(d->d, bytes, &out);
        const std::string where = "round " + std::to_string(round) + " frame " + std::to_string(f);
        ASSERT_EQ(got.count, want.count) << where;
        ASSERT_EQ(got.values, want.values) << where;
        ASSERT_EQ(d->d->damage, alone.d->damage) << where;
        ASSERT_EQ(work_samples(d->d, c.frame_length), samples) << where;
        ASSERT_EQ(decoder_frame_inherited(d->d), decoder_frame_inherited(alone.d)) << where;
        for (uint32_t ch = 0; ch < kMaxElementChannels; ++ch) {
          ASSERT_EQ(d->d->own_samples[ch], alone.d->own_samples[ch]) << where;
          ASSERT_EQ(d->d->own_output[ch], alone.d->own_output[ch]) << where;
        }
      }
    }
  }
  EXPECT_GT(cut, 100u);
  EXPECT_GT(turned, 100u);
}

// The generator's frames end where the decoder stops: the elements and the
// end element, padded to a byte.
TEST(RandomFrames, TheDecoderReadsEachFrameToItsEndTag) {
  std::mt19937 rng(77);
  for (int round = 0; round < 300; ++round) {
    const Config c = random_config(rng);
    DecoderPtr d(c);
    const Frame frame = random_frame(rng, c);
    std::vector<uint8_t> out(size_t{c.frame_length} * c.channels * 4);
    BitReader reader = bits_begin(frame.bytes.data(), static_cast<uint32_t>(frame.bytes.size()));
    ASSERT_EQ(frame_decode(d.d, &reader, out.data()), frame.count) << round;
    // Every channel count reads the end element itself, and the frame's
    // structure is whole: only a value outside the sample size, which these
    // random residuals may rebuild, can mark it damaged.
    ASSERT_LT(8 * frame.bytes.size() - bits_position(&reader), 8u) << round;
    ASSERT_EQ(d.d->damage & kDamageStructure, 0) << round;
  }
}

// One mono 16-bit frame with two low bytes (read sample size 0, so nothing is
// sign-extended) in which a sample and the next prediction's base lie exactly
// 2^31 apart, with a nonzero error there: the adaptation must take the sign of
// base - sample itself. The Rice code carries residuals of at most about 2^23
// even with its widest parameter (reached by driving the history up with the
// largest values the prefix code holds, the writer's widening mode), so the
// gap comes from the prediction: a first coefficient and a residual X are
// searched for that let one more residual close the gap exactly.
TEST(RandomFrames, SamplesTwoToTheThirtyOneApartPredictAlikeInAWholeFrame) {
  Config c;
  c.frame_length = 100;
  c.channels = 1;
  c.history_mult = 255;
  c.initial_history = 255;
  c.rice_limit = 31;
  constexpr uint32_t kPump = 60;
  constexpr uint32_t kGap = kPump + 1;  // samples kGap - 1 and kGap lie 2^31 apart
  const auto build = [&](std::vector<int32_t>* residuals, int16_t coefficient) {
    BitWriter w;
    frame_header(w, 0, 2, false);
    w.bits(0, 8).bits(0, 8);
    ChannelPlan plan;
    plan.rice_modifier = 7;
    plan.coefficients = {coefficient};
    channel_header(w, plan);
    for (uint32_t i = 0; i < c.frame_length; ++i) w.bits(0xA5C3, 16);
    RiceBlockPlan block{0, c.initial_history, c.rice_limit, 255 * 7 / 4};
    block.widen_instead_of_truncating = true;
    write_rice_block(w, residuals, block);
    return finish(w);
  };
  const auto predict = [&](const std::vector<int32_t>& residuals, int16_t coefficient) {
    std::vector<int32_t> samples(residuals.size());
    int16_t coefficients[1] = {coefficient};
    predictor_run_reference(residuals.data(), samples.data(),
                            static_cast<uint32_t>(residuals.size()), 0, coefficients, 1, 0);
    return samples;
  };

  std::mt19937 rng(31);
  std::vector<uint8_t> frame;
  std::vector<int32_t> residuals;
  int16_t coefficient = 0;
  for (int attempt = 0; attempt < 20000 && frame.empty(); ++attempt) {
    coefficient = static_cast<int16_t>(rng());
    residuals.assign(c.frame_length, 0);
    std::fill(residuals.begin(), residuals.begin() + kPump, INT32_MAX);
    (void)build(&residuals, coefficient);  // the widened pump, as the decoder reads it
    residuals[kPump] = static_cast<int32_t>(rng() % 65535) - 32767;
    // With residual 0 at kGap the sample is its base plus the prediction.
    const std::vector<int32_t> before = predict(residuals, coefficient);
    const int32_t rest = wrap_sub(wrap_add(before[kGap - 1], INT32_MIN), before[kGap]);
    if (rest < -(1 << 23) || rest > (1 << 23)) continue;
    residuals[kGap] = rest;
    residuals[kGap + 1] = 1;
    const std::vector<int32_t> wanted = residuals;
    std::vector<uint8_t> built = build(&residuals, coefficient);
    if (residuals == wanted) frame = std::move(built);
  }
  ASSERT_FALSE(frame.empty()) << "no gap the Rice code could carry";
  const std::vector<int32_t> samples = predict(residuals, coefficient);
  ASSERT_EQ(wrap_sub(samples[kGap], samples[kGap - 1]), INT32_MIN);

  std::vector<KernelForm> forms = kernel_forms();
  forms.push_back({"reference", 0, reference_kernels()});
  for (const KernelForm& form : forms) {
    DecoderPtr d(c, form.kernels);
    const Decoded r = decode(d.d, frame);
    ASSERT_EQ(r.count, c.frame_length) << form.name;
    EXPECT_EQ(
        std::vector<int32_t>(d.d->channel_samples[0], d.d->channel_samples[0] + c.frame_length),
        samples)
        << form.name;
  }
}

}  // namespace
