// Frame decoding and channel output on hand-built frames.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <string>

#include "frame_helpers.h"
#include "support/reference_kernels.h"

namespace {

constexpr int64_t U = kUntouched;

struct Compressed {
  uint32_t element = 1;
  uint32_t ub = 0;
  uint32_t shift = 0;
  uint32_t weight = 0;
  std::vector<ChannelPlan> channels{ChannelPlan{}, ChannelPlan{}};
  std::vector<std::vector<uint32_t>> low;  // per channel, per sample
  std::vector<std::vector<int32_t>> residuals;
  std::optional<uint32_t> count;
};

uint32_t read_sample_size(uint32_t sample_size, const Compressed& f) {
  return sample_size - 8 * f.ub + (f.element == 1 ? 1 : 0);
}

void write_compressed(BitWriter& w, const Compressed& f, uint32_t sample_size) {
  frame_header(w, f.element, f.ub, false, f.count ? &*f.count : nullptr);
  w.bits(f.shift, 8).bits(f.weight, 8);
  const size_t element_channels = f.element == 1 ? 2 : 1;
  for (size_t c = 0; c < element_channels; ++c) channel_header(w, f.channels[c]);
  if (f.ub != 0) {
    for (size_t i = 0; i < f.low[0].size(); ++i) {
      for (size_t c = 0; c < element_channels; ++c) w.bits(f.low[c][i], 8 * f.ub);
    }
  }
  for (size_t c = 0; c < element_channels; ++c) {
    residual_block(w, f.residuals[c], read_sample_size(sample_size, f));
  }
}

std::vector<uint8_t> build(const Compressed& f, uint32_t sample_size) {
  BitWriter w;
  write_compressed(w, f, sample_size);
  return finish(w);
}

std::vector<uint8_t> verbatim16(uint32_t element, const std::vector<int32_t>& values,
                                uint32_t ub = 0) {
  BitWriter w;
  frame_header(w, element, ub, true);
  for (int32_t v : values) w.bits(static_cast<uint32_t>(v), 16);
  return finish(w);
}

TEST(FrameVerbatim, SixteenBitStereoAndMonoElements) {
  Config c;
  c.frame_length = 4;
  DecoderPtr d(c);
  const std::vector<int32_t> v{1, -1, 32767, -32768, 0x1234, -2, -300, 300};
  Decoded r = decode(d.d, verbatim16(1, v));
  EXPECT_EQ(r.count, 4u);
  EXPECT_EQ(r.values, std::vector<int64_t>(v.begin(), v.end()));

  // A one-channel element in a two-channel stream writes only channel 0.
  r = decode(d.d, verbatim16(0, {7, -7, 8, -8}));
  EXPECT_EQ(r.count, 4u);
  EXPECT_EQ(r.values, (std::vector<int64_t>{7, U, -7, U, 8, U, -8, U}));
  EXPECT_TRUE(r.guard_intact);
}

TEST(FrameVerbatim, TwentyFourBitIsSixteenPlusEightBitsSignExtended) {
  Config c;
  c.frame_length = 2;
  c.sample_size = 24;
  DecoderPtr d(c);
  BitWriter w;
  frame_header(w, 1, 0, true);
  w.bits(0x8000, 16).bits(0x01, 8).bits(0x7FFF, 16).bits(0xFF, 8);
  w.bits(0xFFFF, 16).bits(0xFF, 8).bits(0x0012, 16).bits(0x34, 8);
  const Decoded r = decode(d.d, finish(w));
  EXPECT_EQ(r.count, 2u);
  EXPECT_EQ(r.values, (std::vector<int64_t>{-8388607, 8388607, -1, 0x1234}));
}

TEST(FrameVerbatim, LowByteCountIsCheckedButAddsNoBits) {
  Config c;
  c.frame_length = 2;
  c.channels = 1;
  DecoderPtr d16(c);
  // 16-bit, one channel, ub 3: read sample size -8, refused.
  Decoded r = decode(d16.d, verbatim16(0, {5, 6}, 3));
  EXPECT_EQ(r.count, 0u);
  EXPECT_TRUE(r.all_untouched);
  // ub 2 in a two-channel element: read sample size 1, accepted; values stay 16-bit.
  c.channels = 2;
  DecoderPtr d16s(c);
  r = decode(d16s.d, verbatim16(1, {5, -6, 7, -8}, 2));
  EXPECT_EQ(r.count, 2u);
  EXPECT_EQ(r.values, (std::vector<int64_t>{5, -6, 7, -8}));
  // 24-bit with ub 1: 24-bit values, no low bits read or attached.
  c.sample_size = 24;
  c.channels = 1;
  DecoderPtr d24(c);
  BitWriter w;
  frame_header(w, 0, 1, true);
  w.bits(0x0001, 16).bits(0x02, 8).bits(0xFFFF, 16).bits(0xFE, 8);
  r = decode(d24.d, finish(w));
  EXPECT_EQ(r.count, 2u);
  EXPECT_EQ(r.values, (std::vector<int64_t>{0x102, -2}));
}

TEST(FrameCount, StatedCountIsBoundedByFrameLength) {
  struct Case {
    std::optional<uint32_t> stated;
    uint32_t count;
  };
  Config c;
  c.frame_length = 3;
  c.channels = 1;
  for (const Case& k : {Case{std::nullopt, 3}, Case{3, 3}, Case{2, 2}, Case{1, 1}, Case{0, 0},
                        Case{4, 0}, Case{UINT32_MAX, 0}}) {
    DecoderPtr d(c);
    BitWriter w;
    const uint32_t stated = k.stated.value_or(0);
    frame_header(w, 0, 0, true, k.stated ? &stated : nullptr);
    for (int i = 0; i < 3; ++i) w.bits(static_cast<uint32_t>(100 + i), 16);
    const Decoded r = decode(d.d, finish(w));
    EXPECT_EQ(r.count, k.count) << stated;
    for (uint32_t i = 0; i < 3; ++i) {
      EXPECT_EQ(r.values[i], i < k.count ? 100 + i : U) << stated << " value " << i;
    }
  }
}

TEST(FrameElement, TypesTwoToSevenYieldNothing) {
  Config c;
  c.frame_length = 2;
  DecoderPtr d(c);
  for (uint32_t type = 2; type < 8; ++type) {
    const Decoded r = decode(d.d, verbatim16(type, {1, 2, 3, 4}));
    EXPECT_EQ(r.count, 0u) << type;
    EXPECT_TRUE(r.all_untouched) << type;
  }
}

// Frames no real encoder writes, each showing one rule.
struct Unusual {
  std::string name;
  Config config;
  std::function<std::vector<uint8_t>(const Config&)> frame;
  uint32_t count;
  // Empty for a refused frame of 3 to 8 channels, whose output holds nothing
  // to use (the elements before the refusal may have written their channels).
  std::vector<int64_t> values;
};

Config config(uint32_t frame_length, uint8_t bits, uint8_t channels) {
  Config c;
  c.frame_length = frame_length;
  c.sample_size = bits;
  c.channels = channels;
  return c;
}

Compressed mono(std::vector<int32_t> residuals, ChannelPlan ch = {}) {
  Compressed f;
  f.element = 0;
  f.channels = {std::move(ch)};
  f.residuals = {std::move(residuals)};
  return f;
}

Compressed stereo(std::vector<int32_t> a, std::vector<int32_t> b, uint32_t shift, uint32_t weight) {
  Compressed f;
  f.shift = shift;
  f.weight = weight;
  f.residuals = {std::move(a), std::move(b)};
  return f;
}

std::function<std::vector<uint8_t>(const Config&)> compressed(Compressed f) {
  return [f](const Config& c) { return build(f, c.sample_size); };
}

// One value, then a zero run of `run` written with parameter k2 and mask.
std::function<std::vector<uint8_t>(const Config&)> value_then_run(int32_t first, uint32_t run,
                                                                  uint32_t k2) {
  return [=](const Config& c) {
    BitWriter w;
    frame_header(w, 0, 0, false);
    w.bits(0, 8).bits(0, 8);
    channel_header(w, ChannelPlan{});
    w.rice(fold_sign(first), 1, 16);
    w.rice(run, k2, 16, (1u << c.rice_limit) - 1);
    return finish(w);
  };
}

Config with_history(Config c, uint8_t initial_history, uint8_t rice_limit = 14) {
  c.initial_history = initial_history;
  c.rice_limit = rice_limit;
  return c;
}

std::vector<Unusual> unusual_frames() {
  std::vector<Unusual> t;
  const Config mono16 = config(4, 16, 1);
  const Config stereo16 = config(1, 16, 2);
  t.push_back({"order 0 passes residuals through",
               mono16,
               compressed(mono({5, -5, 32767, -32768})),
               4,
               {5, -5, 32767, -32768}});
  {
    ChannelPlan ch;
    ch.order_override = 31;
    t.push_back({"order 31 integrates",
                 mono16,
                 compressed(mono({1, 1, 1, 32767}, ch)),
                 4,
                 {1, 2, 3, -32766}});
  }
  {
    ChannelPlan ch;
    ch.coefficients = {2};
    ch.shift = 0;
    std::vector<int32_t> expected(4);
    int16_t coefs[1] = {2};
    const std::vector<int32_t> r{3, 4, -5, 6};
    predictor_run_reference(r.data(), expected.data(), 4, 16, coefs, 1, 0);
    t.push_back({"quantisation shift 0 with order 1", mono16, compressed(mono(r, ch)), 4,
                 std::vector<int64_t>(expected.begin(), expected.end())});
  }
  {
    ChannelPlan ch;
    ch.prediction_type = 15;
    Compressed f = stereo({123}, {-9}, 0, 0);
    f.channels = {ch, ChannelPlan{}};
    t.push_back({"prediction type 15 before any rebuilt frame is silence",
                 stereo16,
                 compressed(f),
                 1,
                 {0, -9}});
  }
  t.push_back({"weight 1 shift 1", stereo16, compressed(stereo({100}, {10}, 1, 1)), 1, {105, 95}});
  t.push_back({"weight 0 ignores the shift",
               stereo16,
               compressed(stereo({100}, {10}, 7, 0)),
               1,
               {100, 10}});
  t.push_back({"weight 255 is a signed product",
               stereo16,
               compressed(stereo({1000}, {-20000}, 8, 255)),
               1,
               {922, 20922}});
  t.push_back(
      {"shift 33 counts as 1", stereo16, compressed(stereo({100}, {10}, 33, 1)), 1, {105, 95}});
  t.push_back(
      {"shift 32 counts as 0", stereo16, compressed(stereo({100}, {10}, 32, 1)), 1, {100, 90}});
  t.push_back(
      {"shift 255 counts as 31", stereo16, compressed(stereo({100}, {-10}, 255, 1)), 1, {91, 101}});
  // A pair's values may reach 25 bits; output keeps them in 24 by
  // sign-extension (17825807 = 2^24 + 1048591).
  t.push_back({"24-bit product wraps at 32 bits; wide escapes; output wraps into 24 bits",
               config(1, 24, 2),
               compressed(stereo({0}, {16777215}, 4, 255)),
               1,
               {1048591, 1048592}});
  t.push_back({"escape of the widest 24-bit stereo residual wraps into 24 bits",
               config(1, 24, 2),
               compressed(stereo({-16777216}, {0}, 0, 0)),
               1,
               {0, 0}});
  {
    Compressed f = mono({1, -2, 3});
    f.ub = 2;
    f.low = {{0xABCD, 0x0001, 0xFFFF}};
    t.push_back({"ub 2 on 24-bit one channel",
                 config(3, 24, 1),
                 compressed(f),
                 3,
                 {0x1ABCD, -131071, 0x3FFFF}});
  }
  {
    Compressed f = stereo({0, -1}, {-1, 0}, 0, 0);
    f.ub = 3;  // read sample size 1
    f.low = {{0x123456, 0xFFFFFF}, {0x000001, 0x800000}};
    // -1 << 24 | 1 and 0 << 24 | 0x800000 lie outside 24 bits: 1 and -2^23.
    t.push_back({"ub 3 on 24-bit two channels, wrapped into 24 bits",
                 config(2, 24, 2),
                 compressed(f),
                 2,
                 {0x123456, 1, -1, -0x800000}});
  }
  {
    // Read sample size 0: the predictor keeps all 32 bits, and 1 << 24 | 2
    // would lie outside 24 bits.
    Compressed f = mono({1, -1});
    f.ub = 3;
    f.low = {{2, 0xFFFFFF}};
    t.push_back({"ub 3 on 24-bit one channel, wrapped into 24 bits",
                 config(2, 24, 1),
                 compressed(f),
                 2,
                 {2, -1}});
  }
  {
    Compressed f = stereo({100, -4}, {10, 6}, 1, 1);
    f.ub = 1;
    f.low = {{0xAA, 0x01}, {0x55, 0x80}};
    // De-correlated first (105, -1) and second (95, -7), then the low bytes attached.
    t.push_back({"ub 1 on 24-bit stereo attaches after de-correlation",
                 config(2, 24, 2),
                 compressed(f),
                 2,
                 {105 * 256 + 0xAA, 95 * 256 + 0x55, -256 + 0x01, -7 * 256 + 0x80}});
  }
  {
    Compressed f = mono({3, -4});
    f.ub = 1;  // the low bytes are read, never attached
    f.low = {{0xAA, 0x55}};
    t.push_back({"ub 1 on 16-bit reads but drops the low bits",
                 config(2, 16, 1),
                 compressed(f),
                 2,
                 {3, -4}});
  }
  {
    Compressed f = stereo({1, -1}, {0, 0}, 0, 0);
    f.ub = 2;  // read sample size 1
    f.low = {{0xFFFF, 0xFFFF}, {0xFFFF, 0xFFFF}};
    t.push_back({"ub 2 on 16-bit stereo", config(2, 16, 2), compressed(f), 2, {1, 0, -1, 0}});
  }
  {
    Compressed f = mono({1, 2});
    f.ub = 3;
    f.low = {{1, 2}};
    t.push_back(
        {"ub 3 on 16-bit one channel is refused", config(2, 16, 1), compressed(f), 0, {U, U}});
  }
  {
    Compressed f = mono({1, 2, 3, 4});
    f.count = 0;
    t.push_back({"sample count 0", mono16, compressed(f), 0, {U, U, U, U}});
    f.count = 5;
    t.push_back({"sample count above frame_length", mono16, compressed(f), 0, {U, U, U, U}});
  }
  // Run-start histories: with history_mult 0 the history stays at its start;
  // below 128 a run follows every value, with k2 from the history.
  const uint32_t k2_by_history[8] = {8, 7, 6, 6, 5, 5, 5, 5};
  for (uint8_t h = 0; h < 8; ++h) {
    t.push_back({"run after history " + std::to_string(h),
                 with_history(config(6, 16, 1), h),
                 value_then_run(-3, 5, k2_by_history[h]),
                 6,
                 {-3, 0, 0, 0, 0, 0}});
  }
  t.push_back({"run overflowing the block",
               with_history(config(6, 16, 1), 0),
               value_then_run(-3, 6, 8),
               0,
               {U, U, U, U, U, U}});
  t.push_back({"run with a Rice limit of 2: mask 3 bites",
               with_history(config(6, 16, 1), 0, 2),
               value_then_run(-3, 5, 8),
               6,
               {-3, 0, 0, 0, 0, 0}});
  {
    Compressed f = stereo({4, -4}, {1, 2}, 0, 0);
    t.push_back({"two-channel element in a one-channel 24-bit stream writes channel 0",
                 config(2, 24, 1),
                 compressed(f),
                 2,
                 {4, -4}});
    t.push_back({"two-channel element in a one-channel 16-bit stream writes channel 0",
                 config(2, 16, 1),
                 compressed(f),
                 2,
                 {4, -4}});
    t.push_back({"three-channel stream: a lone pair element does not fill it",
                 config(2, 16, 3),
                 compressed(f),
                 0,
                 {}});
    t.push_back({"one-channel element in a two-channel stream",
                 config(2, 24, 2),
                 compressed(mono({5, -5})),
                 2,
                 {5, U, -5, U}});
    t.push_back({"three-channel stream: a lone one-channel element does not fill it",
                 config(2, 24, 3),
                 compressed(mono({9, 8})),
                 0,
                 {}});
  }
  return t;
}

TEST(FrameUnusual, Table) {
  for (const Unusual& u : unusual_frames()) {
    SCOPED_TRACE(u.name);
    DecoderPtr d(u.config);
    ASSERT_NE(d.d, nullptr);
    const Decoded r = decode(d.d, u.frame(u.config));
    EXPECT_EQ(r.count, u.count);
    if (!u.values.empty()) {
      EXPECT_EQ(r.values, u.values);
    }
    EXPECT_TRUE(r.guard_intact);
  }
}

TEST(FramePrediction, UnrebuiltChannelRepeatsThePreviousFrame) {
  DecoderPtr d(config(3, 16, 2));
  Decoded r = decode(d.d, build(stereo({1, 2, 3}, {4, 5, 6}, 0, 0), 16));
  ASSERT_EQ(r.count, 3u);
  Compressed f = stereo({70, 80, 90}, {-1, -2, -3}, 0, 0);
  f.channels[0].prediction_type = 1;
  r = decode(d.d, build(f, 16));
  EXPECT_EQ(r.count, 3u);
  EXPECT_EQ(r.values, (std::vector<int64_t>{1, -1, 2, -2, 3, -3}));
}

TEST(FramePrediction, FailureInChannelOneLeavesChannelZeroRebuilt) {
  Config c = with_history(config(4, 16, 2), 0);
  DecoderPtr d(c);
  BitWriter w;
  frame_header(w, 1, 0, false);
  w.bits(0, 8).bits(0, 8);
  channel_header(w, ChannelPlan{});
  channel_header(w, ChannelPlan{});
  // Channel 0: 11 then a run of 3 (fills the block); channel 1: a run of 4 (overflows).
  w.rice(fold_sign(11), 1, 17).rice(3, 8, 16);
  w.rice(fold_sign(-1), 1, 17).rice(4, 8, 16);
  Decoded r = decode(d.d, finish(w));
  EXPECT_EQ(r.count, 0u);
  EXPECT_TRUE(r.all_untouched);
  // Channel 0 was rebuilt before the failure; a frame that does not rebuild
  // it shows those samples.
  BitWriter v;
  frame_header(v, 1, 0, false);
  v.bits(0, 8).bits(0, 8);
  ChannelPlan skip;
  skip.prediction_type = 2;
  channel_header(v, skip);
  channel_header(v, ChannelPlan{});
  v.rice(0, 1, 17).rice(3, 8, 16).rice(0, 1, 17).rice(3, 8, 16);
  r = decode(d.d, finish(v));
  EXPECT_EQ(r.count, 4u);
  EXPECT_EQ(r.values, (std::vector<int64_t>{11, 0, 0, 0, 0, 0, 0, 0}));
}

// Frames of 3 to 8 channels: a sequence of elements up to the end element.
// Each element here is verbatim with values that name their channel (in
// ALAC's order) and sample, so that the output shows where each went.
struct Piece {
  Piece(uint32_t t, std::optional<uint32_t> c = std::nullopt, uint32_t bytes = 0)
      : type(t), count(c), payload(bytes) {}
  uint32_t type;  // element type; data (4) and fill (6) elements carry bytes
  std::optional<uint32_t> count;
  uint32_t payload;  // bytes of a data or fill element
};

int32_t named_value(uint32_t alac_channel, uint32_t i, uint32_t bits) {
  const auto v = static_cast<int32_t>(1000 * (alac_channel + 1) + i);
  return bits == 16 ? -v : v * 256 + static_cast<int32_t>(alac_channel);
}

std::vector<uint8_t> element_frame(const std::vector<Piece>& pieces, uint32_t frame_length,
                                   uint32_t bits, bool end = true) {
  BitWriter w;
  uint32_t channel = 0;
  for (const Piece& p : pieces) {
    if (p.type == 4) {
      w.bits(4, 3).bits(0x5, 4).bits(1, 1).bits(p.payload, 8);
      w.align();
      for (uint32_t b = 0; b < p.payload; ++b) w.bits(0xE0 + b, 8);
      continue;
    }
    if (p.type == 6) {
      w.bits(6, 3).bits(p.payload < 15 ? p.payload : 15, 4);
      if (p.payload >= 15) w.bits(p.payload - 14, 8);
      for (uint32_t b = 0; b < p.payload; ++b) w.bits(0xF0 + b, 8);
      continue;
    }
    if (p.type != 0 && p.type != 1 && p.type != 3) {
      w.bits(p.type, 3).bits(0, 16);
      continue;
    }
    const uint32_t n = p.type == 1 ? 2 : 1;
    frame_header(w, p.type, 0, true, p.count ? &*p.count : nullptr);
    const uint32_t count = p.count.value_or(frame_length);
    for (uint32_t i = 0; i < count; ++i) {
      for (uint32_t c = 0; c < n; ++c) {
        const auto v = static_cast<uint32_t>(named_value(channel + c, i, bits));
        if (bits == 16) {
          w.bits(v, 16);
        } else {
          w.bits(v >> 8, 16).bits(v, 8);
        }
      }
    }
    channel += n;
  }
  if (end) w.bits(7, 3);
  w.align();
  return w.bytes();
}

// The element sequences ALAC's layouts use: single, pair, pair, ..., and the
// LFE last where there is one.
std::vector<Piece> layout_pieces(uint32_t channels) {
  switch (channels) {
    case 3:
      return {{0}, {1}};
    case 4:
      return {{0}, {1}, {0}};
    case 5:
      return {{0}, {1}, {1}};
    case 6:
      return {{0}, {1}, {1}, {3}};
    case 7:
      return {{0}, {1}, {1}, {0}, {3}};
    default:
      return {{0}, {1}, {1}, {1}, {3}};
  }
}

std::vector<int64_t> expected_layout(uint32_t channels, uint32_t count, uint32_t frame_length,
                                     uint32_t bits) {
  std::vector<int64_t> v(size_t{frame_length} * channels, U);
  const std::vector<uint32_t> index = wav_index(channels);
  for (uint32_t i = 0; i < count; ++i) {
    for (uint32_t c = 0; c < channels; ++c) {
      v[size_t{i} * channels + index[c]] = named_value(c, i, bits);
    }
  }
  return v;
}

TEST(FrameElements, EveryLayoutFillsItsChannelsInWavOrder) {
  for (uint32_t bits : {16u, 24u}) {
    for (uint32_t channels = 3; channels <= 8; ++channels) {
      SCOPED_TRACE(std::to_string(channels) + " channels, " + std::to_string(bits) + " bits");
      DecoderPtr d(config(5, static_cast<uint8_t>(bits), static_cast<uint8_t>(channels)));
      ASSERT_NE(d.d, nullptr);
      Decoded r = decode(d.d, element_frame(layout_pieces(channels), 5, bits));
      EXPECT_EQ(r.count, 5u);
      EXPECT_EQ(r.values, expected_layout(channels, 5, 5, bits));
      EXPECT_TRUE(r.guard_intact);
      // Data and fill elements between them are read past.
      std::vector<Piece> padded;
      for (const Piece& p : layout_pieces(channels)) {
        padded.push_back(p);
        padded.push_back(Piece(padded.size() % 4 == 1 ? 4u : 6u, std::nullopt,
                               static_cast<uint32_t>(padded.size() * 7 % 40)));
      }
      r = decode(d.d, element_frame(padded, 5, bits));
      EXPECT_EQ(r.count, 5u);
      EXPECT_EQ(r.values, expected_layout(channels, 5, 5, bits));
    }
  }
}

// Refused frames give no samples; the elements before the refusal may have
// written their channels, never past the output.
TEST(FrameElements, ElementsThatDoNotFillTheChannelsAreRefused) {
  struct Case {
    const char* what;
    uint32_t channels;
    std::vector<Piece> pieces;
    bool end;
  };
  const std::vector<Case> cases = {
      {"one element short", 5, {{0}, {1}}, true},
      {"one channel short", 6, {{0}, {1}, {1}}, true},
      {"one channel too many", 3, {{0}, {1}, {0}}, true},
      {"a pair past the last channel", 4, {{0}, {1}, {1}}, true},
      {"no end element", 3, {{0}, {1}}, false},
      {"a coupling element", 3, {{0}, {2}, {1}}, true},
      {"a program configuration element", 3, {{0}, {5}, {1}}, true},
      {"elements of different counts", 3, {{0, 4}, {1, 3}}, true},
      {"an end element first", 3, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DecoderPtr d(config(4, 16, static_cast<uint8_t>(c.channels)));
    const Decoded r = decode(d.d, element_frame(c.pieces, 4, 16, c.end));
    EXPECT_EQ(r.count, 0u);
    EXPECT_TRUE(r.guard_intact);
  }
  // Elements of one stated count, below the frame length, are a short frame.
  DecoderPtr d(config(4, 16, 3));
  const Decoded r = decode(d.d, element_frame({{0, 2}, {1, 2}}, 4, 16));
  EXPECT_EQ(r.count, 2u);
  EXPECT_EQ(r.values, expected_layout(3, 2, 4, 16));
}

// Any sequence of singles, pairs and LFEs that fills the channels is a frame,
// not only the standard layouts: each element still fills the next channels
// in ALAC's order, so a pair may land on output channels that are apart, or
// in reverse order.
TEST(FrameElements, PairsOutsideTheStandardLayoutsLandOnTheirChannels) {
  struct Case {
    uint32_t channels;
    std::vector<Piece> pieces;
    uint32_t count;  // stated by every element when below the frame length of 5
  };
  const std::vector<Case> cases = {
      {3, {{1}, {0}}, 5},                     // pair to outputs 2 and 0
      {3, {{1, 3}, {0, 3}}, 3},               // the same, a short frame
      {4, {{0}, {0}, {1}}, 5},                // 1 and 3
      {4, {{1}, {1}}, 5},                     // 2 and 0, 1 and 3
      {5, {{0}, {0}, {1}, {0}}, 5},           // 1 and 3
      {5, {{1}, {1}, {3}}, 5},                // 2 and 0, 1 and 3
      {6, {{1}, {1}, {1}}, 5},                // 2 and 0, 1 and 4, 5 and 3
      {7, {{0}, {1}, {1}, {1}}, 5},           // 0 and 1, 4 and 5, 6 and 3
      {8, {{1}, {1}, {1}, {1}}, 5},           // 2 and 6, 7 and 0, 1 and 4, 5 and 3
      {8, {{0}, {1}, {3}, {1}, {0}, {0}}, 5}  // 6 and 7, 1 and 4
  };
  for (const KernelForm& form : kernel_forms()) {
    for (uint32_t bits : {16u, 24u}) {
      for (const Case& k : cases) {
        SCOPED_TRACE(form.name + ", " + std::to_string(k.channels) + " channels, " +
                     std::to_string(bits) + " bits, " + std::to_string(k.pieces.size()) +
                     " elements");
        const auto frame_of = [&](uint32_t i) {
          std::vector<Piece> pieces = k.pieces;
          if (k.count != 5) {
            for (Piece& p : pieces) p.count = k.count;
          }
          if (i == 0) return pieces;
          // Data and fill elements between them change nothing.
          std::vector<Piece> padded;
          for (const Piece& p : pieces) {
            padded.push_back(Piece(padded.size() % 4 == 0 ? 4u : 6u, std::nullopt,
                                   static_cast<uint32_t>(3 + padded.size() * 5 % 30)));
            padded.push_back(p);
          }
          return padded;
        };
        DecoderPtr d(config(5, static_cast<uint8_t>(bits), static_cast<uint8_t>(k.channels)),
                     form.kernels);
        ASSERT_NE(d.d, nullptr);
        for (uint32_t i = 0; i < 2; ++i) {
          const Decoded r = decode(d.d, element_frame(frame_of(i), 5, bits));
          EXPECT_EQ(r.count, k.count);
          EXPECT_EQ(r.values, expected_layout(k.channels, k.count, 5, bits));
          EXPECT_TRUE(r.guard_intact);
        }
      }
    }
  }
}

// The frames of element_frame with compressed elements at order 0 (each
// sample its residual, nothing de-correlated), `offset` added to every value.
std::vector<uint8_t> compressed_element_frame(const std::vector<Piece>& pieces,
                                              uint32_t frame_length, uint32_t bits, int32_t offset,
                                              bool end = true) {
  BitWriter w;
  uint32_t channel = 0;
  for (const Piece& p : pieces) {
    if (p.type != 0 && p.type != 1 && p.type != 3) {
      w.bits(p.type, 3).bits(0, 16);
      continue;
    }
    const uint32_t n = p.type == 1 ? 2 : 1;
    frame_header(w, p.type, 0, false, p.count ? &*p.count : nullptr);
    w.bits(0, 8).bits(0, 8);
    for (uint32_t c = 0; c < n; ++c) channel_header(w, ChannelPlan{});
    const uint32_t count = p.count.value_or(frame_length);
    for (uint32_t c = 0; c < n; ++c) {
      std::vector<int32_t> residuals;
      for (uint32_t i = 0; i < count; ++i) {
        residuals.push_back(named_value(channel + c, i, bits) + offset);
      }
      residual_block(w, residuals, bits + n - 1);
    }
    channel += n;
  }
  if (end) w.bits(7, 3);
  w.align();
  return w.bytes();
}

// A frame refused after some of its elements have written their channels
// (one of them a pair spread from the residual buffers) leaves nothing in the
// way of the next frame, decoded into the same buffer.
TEST(FrameElements, AFrameRefusedPartWayLeavesTheNextFrameExact) {
  // 7 channels: the pairs land on outputs 0 and 1, 4 and 5, 6 and 3.
  const std::vector<Piece> layout = {{0}, {1}, {1}, {1}};
  struct Refusal {
    const char* what;
    std::vector<Piece> pieces;
    bool end;
  };
  const std::vector<Refusal> refusals = {
      {"the last pair of another count", {{0}, {1}, {1}, {1, 2}}, true},
      {"one channel too many", {{0}, {1}, {1}, {1}, {0}}, true},
      {"no end element", {{0}, {1}, {1}, {1}}, false},
      {"a coupling element after the first pair", {{0}, {1}, {2}, {1}}, true},
  };
  for (const KernelForm& form : kernel_forms()) {
    for (uint32_t bits : {16u, 24u}) {
      for (const Refusal& k : refusals) {
        SCOPED_TRACE(form.name + ", " + std::to_string(bits) + " bits: " + k.what);
        DecoderPtr d(config(4, static_cast<uint8_t>(bits), 7), form.kernels);
        std::vector<uint8_t> out = output_buffer(d.d);
        Decoded r = decode_into(d.d, compressed_element_frame(k.pieces, 4, bits, 500, k.end), &out);
        ASSERT_EQ(r.count, 0u);
        ASSERT_FALSE(r.all_untouched);  // refused only after elements were written
        EXPECT_TRUE(r.guard_intact);
        r = decode_into(d.d, compressed_element_frame(layout, 4, bits, 0), &out);
        EXPECT_EQ(r.count, 4u);
        EXPECT_EQ(r.values, expected_layout(7, 4, 4, bits));
        EXPECT_TRUE(r.guard_intact);
      }
    }
  }
}

// A single-channel element that adapts is held back to be predicted with
// the frame's next one (C with LFE, or with Cs); what it is paired with, and
// how the frame ends, must not show: each case ends as when every element is
// predicted in its turn (the plain reference kernels on both sides, and the
// fastest table), in its output, its channels' samples and its verdict, in
// the frame itself and in the one after it, which repeats the C channel.
TEST(FrameElements, SinglesHeldForAPartnerEndAsInTheirTurn) {
  // Long enough for blocks that are read while predicted to fail part way.
  constexpr uint32_t kLength = 300;
  const auto channel = [](int16_t first, uint32_t shift) {
    ChannelPlan p;
    p.shift = shift;
    p.coefficients = {static_cast<int16_t>(first), -300, 200, 900};
    return p;
  };
  const auto residuals = [](int32_t seed, uint32_t count) {
    std::vector<int32_t> r;
    for (uint32_t i = 0; i < count; ++i)
      r.push_back(static_cast<int32_t>((seed * 7 + i * 5) % 9) - 4);
    return r;
  };
  const auto single = [&](uint32_t type, int32_t seed) {
    Compressed f = mono(residuals(seed, kLength), channel(static_cast<int16_t>(100 * seed), 3));
    f.element = type;
    return f;
  };
  const auto pair = [&](int32_t seed) {
    Compressed f = stereo(residuals(seed, kLength), residuals(seed + 1, kLength), 1, 1);
    f.channels = {channel(500, 2), channel(-400, 4)};
    return f;
  };
  struct Case {
    const char* what;
    uint8_t channels;
    std::function<void(std::vector<Compressed>&)> change;
    uint32_t verbatim_element = UINT32_MAX;  // written verbatim instead
    uint32_t cut_element = UINT32_MAX;       // the frame cut amid this element
    bool refused = false;
  };
  const std::vector<Case> cases = {
      {"C and LFE adapt", 6, [](auto&) {}},
      {"C and Cs adapt", 4, [](auto&) {}},
      {"C and LFE of 7.1 adapt", 8, [](auto&) {}},
      {"C alone with its pair", 3, [](auto&) {}},
      {"C and LFE of 6.1, Cs between", 7, [](auto&) {}},
      {"the LFE of another count", 6,
       [](auto& e) {
         e[3].count = kLength - 4;
         e[3].residuals[0].resize(kLength - 4);
       },
       UINT32_MAX, 0, true},
      {"the LFE with a low byte", 6,
       [](auto& e) {
         e[3].ub = 1;
         e[3].low = {std::vector<uint32_t>(kLength, 0x5A)};
       }},
      {"the LFE not rebuilt", 6, [](auto& e) { e[3].channels[0].prediction_type = 1; }},
      {"the LFE verbatim", 6, [](auto&) {}, 3},
      {"C verbatim", 6, [](auto&) {}, 0},
      {"C not rebuilt", 6, [](auto& e) { e[0].channels[0].prediction_type = 1; }},
      {"C of order 31", 6, [](auto& e) { e[0].channels[0].order_override = 31; }},
      {"cut in the LFE", 6, [](auto&) {}, UINT32_MAX, 3, true},
      {"cut in the last pair", 6, [](auto&) {}, UINT32_MAX, 2, true},
      {"cut in the first pair", 6, [](auto&) {}, UINT32_MAX, 1, true},
      {"C and Cs of 6.1, cut in the LFE", 7, [](auto&) {}, UINT32_MAX, 4, true},
      {"cut in Cs", 4, [](auto&) {}, UINT32_MAX, 2, true},
  };
  // ALAC's element order for each channel count.
  const auto layout = [](uint8_t channels) -> std::vector<uint32_t> {
    switch (channels) {
      case 3:
        return {0, 1};
      case 4:
        return {0, 1, 0};
      case 6:
        return {0, 1, 1, 3};
      case 7:
        return {0, 1, 1, 0, 3};
      default:
        return {0, 1, 1, 1, 3};
    }
  };
  DecoderKernels paired = reference_kernels();
  paired.pair_singles = true;
  DecoderKernels in_turn = reference_kernels();
  in_turn.pair_singles = false;
  const std::vector<DecoderKernels> tables = {paired, kernels_select(cpu_probe())};
  for (const Case& k : cases) {
    for (uint8_t bits : {uint8_t{16}, uint8_t{24}}) {
      SCOPED_TRACE(std::string(k.what) + ", " + std::to_string(bits) + " bits");
      std::vector<Compressed> elements;
      int32_t seed = 1;
      for (uint32_t type : layout(k.channels)) {
        elements.push_back(type == 1 ? pair(seed) : single(type, seed));
        seed += 2;
      }
      // The next frame, whole, repeats C's samples.
      std::vector<Compressed> after = elements;
      after[0].channels[0].prediction_type = 1;
      BitWriter next_writer;
      for (const Compressed& e : after) write_compressed(next_writer, e, bits);
      const std::vector<uint8_t> next = finish(next_writer);
      k.change(elements);
      BitWriter w;
      size_t cut_at = 0;
      for (size_t i = 0; i < elements.size(); ++i) {
        const size_t element_start = w.bit_count();
        if (i == k.verbatim_element) {
          frame_header(w, elements[i].element, 0, true);
          for (uint32_t v = 0; v < kLength; ++v) w.bits(v * 3, bits);
        } else {
          write_compressed(w, elements[i], bits);
        }
        if (i == k.cut_element) cut_at = (element_start + w.bit_count()) / 16;
      }
      std::vector<uint8_t> frame = finish(w);
      if (k.cut_element != UINT32_MAX) frame.resize(cut_at);

      const Config c = config(kLength, bits, k.channels);
      DecoderPtr want(c, in_turn);
      std::vector<uint8_t> want_out = output_buffer(want.d);
      const Decoded want_first = decode_into(want.d, frame, &want_out);
      ASSERT_EQ(want_first.count, k.refused ? 0u : kLength);
      const std::vector<int32_t> want_samples = work_samples(want.d, kLength);
      const uint8_t want_damage = want.d->damage;
      const Decoded want_next = decode_into(want.d, next, &want_out);
      ASSERT_EQ(want_next.count, kLength);
      for (const DecoderKernels& table : tables) {
        DecoderPtr d(c, table);
        std::vector<uint8_t> out = output_buffer(d.d);
        const Decoded first = decode_into(d.d, frame, &out);
        EXPECT_EQ(first.count, want_first.count);
        EXPECT_EQ(first.values, want_first.values);
        EXPECT_EQ(work_samples(d.d, kLength), want_samples);
        EXPECT_EQ(d.d->damage, want_damage);
        const Decoded second = decode_into(d.d, next, &out);
        EXPECT_EQ(second.values, want_next.values);
        EXPECT_EQ(work_samples(d.d, kLength), work_samples(want.d, kLength));
      }
    }
  }
}

// A 3-channel frame of length 3 whose C element and the pair's R are not
// rebuilt; L is 5, 6, 7.
std::vector<uint8_t> frame_keeping_c_and_r() {
  BitWriter w;
  frame_header(w, 0, 0, false);
  w.bits(0, 8).bits(0, 8);
  ChannelPlan skip;
  skip.prediction_type = 1;
  channel_header(w, skip);
  residual_block(w, {50, 60, 70}, 16);
  frame_header(w, 1, 0, false);
  w.bits(0, 8).bits(0, 8);
  channel_header(w, ChannelPlan{});
  channel_header(w, skip);
  residual_block(w, {5, 6, 7}, 17);
  residual_block(w, {8, 9, 10}, 17);
  return finish(w);
}

// Each channel keeps its own samples: a channel its element does not rebuild
// repeats its own values of the frame before.
TEST(FrameElements, AChannelThatIsNotRebuiltRepeatsItsOwnPreviousFrame) {
  DecoderPtr d(config(3, 16, 3));
  ASSERT_EQ(decode(d.d, element_frame({{0}, {1}}, 3, 16)).count, 3u);
  const Decoded r = decode(d.d, frame_keeping_c_and_r());
  ASSERT_EQ(r.count, 3u);
  // WAV order L R C: L new, R and C repeated from the first frame.
  std::vector<int64_t> want;
  for (uint32_t i = 0; i < 3; ++i) {
    want.push_back(static_cast<int64_t>(5 + i));
    want.push_back(named_value(2, i, 16));
    want.push_back(named_value(0, i, 16));
  }
  EXPECT_EQ(r.values, want);
}

// After decoder_forget_history (a seek), a frame that repeats channels no
// frame since has rebuilt inherits them; once a frame rebuilds them, repeating
// them inherits nothing. At creation the zeroed buffers count as known.
TEST(FrameElements, AFrameRepeatingChannelsFromBeforeAForgetInheritsThem) {
  const std::vector<uint8_t> full = element_frame({{0}, {1}}, 3, 16);
  const std::vector<uint8_t> keeping = frame_keeping_c_and_r();
  struct Step {
    bool forget;
    const std::vector<uint8_t>* frame;
    bool inherited;
  };
  const Step steps[] = {
      {false, &keeping, false}, {false, &full, false},    {true, &keeping, true},
      {false, &keeping, true},  {false, &full, false},    {false, &keeping, false},
      {true, &full, false},     {false, &keeping, false},
  };
  DecoderPtr d(config(3, 16, 3));
  int n = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE("step " + std::to_string(n++));
    if (step.forget) decoder_forget_history(d.d);
    ASSERT_EQ(decode(d.d, *step.frame).count, 3u);
    EXPECT_EQ(decoder_frame_inherited(d.d), step.inherited);
  }
}

// Frames that claim far more values than their bytes can hold are refused
// after a few bits past their end, whatever kernels run: decoding costs at
// most a constant times the frame's bytes plus its real output.
TEST(FrameBounds, FramesClaimingMoreThanTheirBitsHoldAreRefusedAtTheirEnd) {
  struct Case {
    const char* name;
    Config config;
    std::function<std::vector<uint8_t>()> frame;
  };
  constexpr uint32_t kLongest = 1u << 18;
  const auto headers_only = [](uint32_t ub, uint32_t channels) {
    BitWriter w;
    frame_header(w, channels - 1, ub, false);
    w.bits(0, 8).bits(0, 8);
    for (uint32_t c = 0; c < channels; ++c) channel_header(w, ChannelPlan{});
    return w.bytes();
  };
  std::vector<Case> cases = {
      {"verbatim stereo 24-bit, three bytes", config(kLongest, 24, 2),
       [] {
         BitWriter w;
         frame_header(w, 1, 0, true);
         return w.bytes();
       }},
      {"verbatim mono 16-bit, one value short", config(4096, 16, 1),
       [] {
         BitWriter w;
         frame_header(w, 0, 0, true);
         for (int i = 0; i < 4095; ++i) w.bits(static_cast<uint32_t>(i), 16);
         return w.bytes();
       }},
      {"compressed stereo, headers only", config(kLongest, 24, 2),
       [=] { return headers_only(0, 2); }},
      {"compressed mono, headers only, history kept high",
       with_history(config(kLongest, 16, 1), 255), [=] { return headers_only(0, 1); }},
      {"compressed stereo 24-bit claiming low bytes", config(kLongest, 24, 2),
       [=] { return headers_only(1, 2); }},
  };
  // As encoders set it: the history falls below the run threshold past the end.
  cases[2].config.history_mult = 40;
  cases[2].config.initial_history = 10;
  cases[3].config.history_mult = 0;  // the history never falls below the run threshold
  for (const KernelForm& form : kernel_forms()) {
    for (const Case& k : cases) {
      SCOPED_TRACE(form.name + ": " + k.name);
      DecoderPtr d(k.config, form.kernels);
      ASSERT_NE(d.d, nullptr);
      const std::vector<uint8_t> frame = k.frame();
      const Decoded r = decode(d.d, frame);
      EXPECT_EQ(r.count, 0u);
      EXPECT_TRUE(r.all_untouched);
      // At most one Rice value (an escape of 9 + 32 bits, or a zero run's)
      // past the end of each block.
      EXPECT_LE(decoder_bits_read(d.d), 8 * frame.size() + 2 * 64);
    }
  }
}

// A zero run covers values without bits of their own: such a frame is real
// output, however few its bytes.
TEST(FrameBounds, ZeroRunsCoverManyValuesInFewBits) {
  Config c = with_history(config(4096, 16, 1), 0);
  for (const KernelForm& form : kernel_forms()) {
    SCOPED_TRACE(form.name);
    DecoderPtr d(c, form.kernels);
    BitWriter w;
    frame_header(w, 0, 0, false);
    w.bits(0, 8).bits(0, 8);
    channel_header(w, ChannelPlan{});
    // One value, then a run of the other 4095 (escaped: 16 raw bits).
    w.rice(fold_sign(5), 1, 16).escape(4095, 16);
    const std::vector<uint8_t> frame = finish(w);
    const Decoded r = decode(d.d, frame);
    EXPECT_EQ(r.count, 4096u);
    EXPECT_EQ(r.values[0], 5);
    EXPECT_EQ(r.values[4095], 0);
    EXPECT_LE(decoder_bits_read(d.d), 8 * frame.size());
  }
}

// Decoded samples stay inside their bit depth: a crafted two-channel element
// (read one bit wider than the output) whose samples reach past 24 bits wraps
// to the low 24 bits, sign-extended, as 16-bit output keeps the low 16 bits.
TEST(FrameBounds, TwentyFourBitSamplesWrapToTwentyFourBits) {
  for (const KernelForm& form : kernel_forms()) {
    for (const uint32_t weight : {0u, 1u}) {
      SCOPED_TRACE(form.name + (weight != 0 ? " weighted" : " unweighted"));
      Config c = config(2, 24, 2);
      DecoderPtr d(c, form.kernels);
      BitWriter w;
      frame_header(w, 1, 0, false);
      w.bits(0, 8).bits(weight, 8);
      channel_header(w, ChannelPlan{});
      channel_header(w, ChannelPlan{});
      // Residuals -2^24 and 2^24 - 1 in the 25 bits the element reads, twice each channel.
      const uint32_t low = fold_sign(-(1 << 24));
      const uint32_t high = fold_sign((1 << 24) - 1);
      for (int ch = 0; ch < 2; ++ch) w.escape(ch == 0 ? low : high, 25).escape(low, 25);
      const Decoded r = decode(d.d, finish(w));
      ASSERT_EQ(r.count, 2u);
      for (const int64_t v : r.values) {
        EXPECT_GE(v, -(int64_t{1} << 23));
        EXPECT_LT(v, int64_t{1} << 23);
      }
      if (weight == 0) {
        // -2^24 and 2^24 - 1 keep their low 24 bits: 0 and -1.
        EXPECT_EQ(r.values, (std::vector<int64_t>{0, -1, 0, 0}));
      }
    }
  }
}

}  // namespace

namespace {

// Frames that claim far more samples than their bytes can hold are refused
// as soon as the bits run out: nothing past the frame's end is decoded, so
// the work buffers keep what the frame before left there.
TEST(FrameBudget, ClaimsBeyondTheFramesBitsAreRefusedBeforeDecodingThem) {
  Config c = config(1u << 18, 24, 2);
  DecoderPtr d(c);
  ASSERT_NE(d.d, nullptr);
  // A valid short frame first: 8 stated samples per channel, all nonzero.
  const uint32_t eight = 8;
  {
    BitWriter w;
    frame_header(w, 1, 0, true, &eight);
    for (uint32_t i = 0; i < 16; ++i) w.bits(0x0102, 16).bits(0x30 + i, 8);
    ASSERT_EQ(decode(d.d, finish(w)).count, 8u);
  }
  const std::vector<int32_t> samples_before(d.d->channel_samples[0], d.d->channel_samples[0] + 8);
  // Verbatim, three bytes, claiming 2^18 stereo samples of 24 bits.
  {
    BitWriter w;
    frame_header(w, 1, 0, true);
    const Decoded r = decode(d.d, finish(w));
    EXPECT_EQ(r.count, 0u);
    EXPECT_TRUE(r.all_untouched);
    EXPECT_EQ(std::vector<int32_t>(d.d->channel_samples[0], d.d->channel_samples[0] + 8),
              samples_before);
  }
  // Compressed, headers only, claiming the same: the first residual block
  // stops where the bits do.
  const uint32_t sixteen = 16;
  {
    BitWriter v;
    frame_header(v, 1, 1, false, &sixteen);
    v.bits(0, 8).bits(0, 8);
    channel_header(v, ChannelPlan{});
    channel_header(v, ChannelPlan{});
    for (uint32_t i = 0; i < 32; ++i) v.bits(0x5A, 8);  // one low byte per sample
    std::vector<int32_t> block;
    for (int32_t i = 1; i <= 16; ++i) block.push_back(i % 2 == 0 ? i : -i);
    residual_block(v, block, 17);
    residual_block(v, block, 17);
    ASSERT_EQ(decode(d.d, finish(v)).count, 16u);
  }
  const std::vector<int32_t> residuals_before(d.d->residual[0], d.d->residual[0] + 16);
  const std::vector<int32_t> rebuilt_before(d.d->channel_samples[0], d.d->channel_samples[0] + 16);
  BitWriter w;
  frame_header(w, 1, 0, false);
  w.bits(0, 8).bits(0, 8);
  channel_header(w, ChannelPlan{});
  channel_header(w, ChannelPlan{});
  const Decoded r = decode(d.d, finish(w));
  EXPECT_EQ(r.count, 0u);
  EXPECT_TRUE(r.all_untouched);
  // The few bits after the headers (the end element and the padding) hold
  // at most 9 values; the rest keep what the frame before left.
  EXPECT_EQ(std::vector<int32_t>(d.d->residual[0] + 10, d.d->residual[0] + 16),
            std::vector<int32_t>(residuals_before.begin() + 10, residuals_before.end()));
  EXPECT_EQ(std::vector<int32_t>(d.d->channel_samples[0], d.d->channel_samples[0] + 16),
            rebuilt_before);
  // Low bytes that the bits cannot hold refuse the frame before they are read.
  BitWriter l;
  frame_header(l, 1, 1, false);
  l.bits(0, 8).bits(0, 8);
  channel_header(l, ChannelPlan{});
  channel_header(l, ChannelPlan{});
  l.bits(0xAB, 8);
  const std::vector<uint32_t> low_before(16, 0x5A);
  EXPECT_EQ(decode(d.d, finish(l)).count, 0u);
  EXPECT_EQ(std::vector<uint32_t>(d.d->low_bytes[0], d.d->low_bytes[0] + 16), low_before);
}

}  // namespace
