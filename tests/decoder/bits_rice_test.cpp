// Bit reader and adaptive Rice decoding, shown on hand-built bit strings.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "decoder/bits.h"
#include "decoder/rice.h"
#include "frame_helpers.h"
#include "support/bit_writer.h"
#include "support/reference_kernels.h"

namespace {

struct Bits {
  explicit Bits(const BitWriter& w) : bytes(w.bytes()) {
    reader = bits_begin(bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
  std::vector<uint8_t> bytes;
  BitReader reader;
};

// The block parameters of a typical stream: 16-bit stereo, history_mult 40,
// initial history 10, Rice limit 14, Rice modifier 4.
RiceParams usual_params(uint32_t escape_width = 17) {
  return RiceParams{escape_width, 10, 14, 40, rice_limit_mask(14)};
}

TEST(BitReader, ReadsFieldsMsbFirstAcrossBytes) {
  BitWriter w;
  w.bits(0b101, 3).bits(0x1234, 16).bits(0xDEADBEEF, 32).bits(0, 0).bits(1, 1);
  Bits b(w);
  EXPECT_EQ(bits_read_short(&b.reader, 3), 0b101u);
  EXPECT_EQ(bits_read(&b.reader, 16), 0x1234u);
  EXPECT_EQ(bits_read(&b.reader, 32), 0xDEADBEEFu);
  EXPECT_EQ(bits_read(&b.reader, 0), 0u);
  EXPECT_EQ(bits_position(&b.reader), 51u);
  EXPECT_EQ(bits_read_short(&b.reader, 1), 1u);
  EXPECT_EQ(b.reader.cursor - b.bytes.data(), 6);
  EXPECT_EQ(b.reader.bit_offset, 4);
}

TEST(BitReader, BitsPastTheEndReadAsZeroAndAreCounted) {
  const uint8_t data[2] = {0xFF, 0xFF};
  BitReader r = bits_begin(data, 2);
  EXPECT_EQ(bits_read(&r, 12), 0xFFFu);
  EXPECT_TRUE(bits_within(&r));
  // 4 bits remain; a 16-bit read gets them followed by zeros.
  EXPECT_EQ(bits_read_short(&r, 16), 0xF000u);
  EXPECT_FALSE(bits_within(&r));
  EXPECT_EQ(bits_position(&r), 28u);
  EXPECT_EQ(r.cursor, data + 2);
  EXPECT_EQ(bits_read(&r, 32), 0u);
  EXPECT_EQ(bits_position(&r), 60u);
}

TEST(BitReader, ExactlyReachingTheEndIsWithin) {
  const uint8_t data[1] = {0xA5};
  BitReader r = bits_begin(data, 1);
  EXPECT_EQ(bits_read_short(&r, 8), 0xA5u);
  EXPECT_TRUE(bits_within(&r));
  // A step back from one bit beyond the end lands on the end again.
  bits_skip(&r, 1);
  EXPECT_FALSE(bits_within(&r));
  bits_unread_one(&r);
  EXPECT_TRUE(bits_within(&r));
  EXPECT_EQ(bits_position(&r), 8u);
}

TEST(RiceValue, SuffixesBelowTwoStepOneBitBack) {
  struct Case {
    uint32_t suffix;
    uint32_t value;
    uint32_t bits_used;
  };
  // Prefix 110 and k = 3: m = 7.
  for (const Case& c :
       {Case{0b010, 15, 6}, Case{0b001, 14, 5}, Case{0b000, 14, 5}, Case{0b111, 20, 6}}) {
    BitWriter w;
    w.bits(0b110, 3).bits(c.suffix, 3).bits(0xAB, 8);
    for (auto read : {rice_read_value, rice_read_value_reference}) {
      Bits b(w);
      EXPECT_EQ(read(&b.reader, 16, 3, UINT32_MAX), c.value) << c.suffix;
      EXPECT_EQ(bits_position(&b.reader), c.bits_used) << c.suffix;
    }
  }
}

TEST(RiceValue, ParameterOneCountsOnesAndReadsNoSuffix) {
  BitWriter w;
  w.bits(0b11101, 5);
  for (auto read : {rice_read_value, rice_read_value_reference}) {
    Bits b(w);
    EXPECT_EQ(read(&b.reader, 16, 1, UINT32_MAX), 3u);
    EXPECT_EQ(bits_position(&b.reader), 4u);
  }
}

TEST(RiceValue, EightOnesAreAQuotientNineAreAnEscape) {
  for (auto read : {rice_read_value, rice_read_value_reference}) {
    BitWriter eight;
    eight.repeat(1, 8).bits(0, 1).bits(0b101, 3);
    Bits a(eight);
    EXPECT_EQ(read(&a.reader, 16, 3, UINT32_MAX), 8u * 7 + 5 - 1);
    EXPECT_EQ(bits_position(&a.reader), 12u);

    // No terminating 0 after nine 1 bits: the raw value follows directly.
    BitWriter nine;
    nine.repeat(1, 9).bits(0x1ABCDE, 21).bits(1, 1);
    Bits b(nine);
    EXPECT_EQ(read(&b.reader, 21, 3, UINT32_MAX), 0x1ABCDEu);
    EXPECT_EQ(bits_position(&b.reader), 30u);

    BitWriter wide;
    wide.repeat(1, 9).bits(0xFEDCBA98, 32);
    Bits c(wide);
    EXPECT_EQ(read(&c.reader, 32, 5, UINT32_MAX), 0xFEDCBA98u);
  }
}

TEST(RiceValue, LimitMaskNarrowsTheQuotientStep) {
  // k = 8 but the mask allows only 3 bits: m = 7, the suffix still has 8 bits.
  BitWriter w;
  w.bits(0b110, 3).bits(200, 8);
  for (auto read : {rice_read_value, rice_read_value_reference}) {
    Bits b(w);
    EXPECT_EQ(read(&b.reader, 16, 8, 7), 2u * 7 + 200 - 1);
    EXPECT_EQ(bits_position(&b.reader), 11u);
  }
}

TEST(RiceParameter, FollowsTheLogarithmOfTheScaledHistory) {
  struct Case {
    int32_t history;
    uint32_t limit;
    uint32_t k;
  };
  for (const Case& c : {Case{10, 14, 1}, Case{40000, 14, 6}, Case{511, 14, 1}, Case{512, 14, 2},
                        Case{2559, 14, 2}, Case{2560, 14, 3}, Case{3072, 14, 3}, Case{65535, 14, 7},
                        Case{65535, 5, 5}, Case{INT32_MAX, 14, 14}, Case{INT32_MAX, 40, 22},
                        Case{-1, 14, 1}, Case{-1025, 14, 0}, Case{-1537, 40, 31}}) {
    EXPECT_EQ(rice_parameter(c.history, c.limit), c.k) << c.history << " limit " << c.limit;
  }
}

TEST(RiceParameter, RunParameterTable) {
  struct Row {
    int32_t from, to;
    uint32_t k2;
  };
  for (const Row& row :
       {Row{0, 0, 8}, Row{1, 1, 7}, Row{2, 3, 6}, Row{4, 7, 5}, Row{8, 15, 4}, Row{16, 31, 3},
        Row{32, 47, 2}, Row{48, 63, 3}, Row{64, 111, 2}, Row{112, 127, 3}}) {
    for (int32_t h = row.from; h <= row.to; ++h) EXPECT_EQ(rice_run_parameter(h), row.k2) << h;
  }
  EXPECT_EQ(rice_run_parameter(-5), 0u);
  EXPECT_EQ(rice_run_parameter(INT32_MIN), 0u);
}

using BlockDecoder = bool (*)(BitReader*, int32_t*, uint32_t, const RiceParams&);
// The reference and every block decoder of this processor's kernel tables.
std::vector<BlockDecoder> block_decoders() {
  std::vector<BlockDecoder> all{&rice_decode_residuals_reference};
  for (const KernelForm& form : kernel_forms()) {
    bool seen = false;
    for (BlockDecoder b : all) seen = seen || b == form.kernels.rice_residuals;
    if (!seen) all.push_back(form.kernels.rice_residuals);
  }
  return all;
}
class RiceBlock : public ::testing::TestWithParam<BlockDecoder> {};
INSTANTIATE_TEST_SUITE_P(Forms, RiceBlock, ::testing::ValuesIn(block_decoders()));

TEST_P(RiceBlock, FoldsSignsAndAdaptsTheParameter) {
  // History 10 (k = 1): value 4 -> residual 2. Then history = 10 + 4 x 40 -
  // (400 >> 9) = 170: k stays 1; value 5 -> -3; history = 170 + 200 - 13 = 357.
  BitWriter w;
  w.rice(4, 1, 17).rice(5, 1, 17).rice(0, 1, 17);
  // history 357 + 0 - 27 = 330 >= 128: no run.
  Bits b(w);
  int32_t out[3] = {9, 9, 9};
  ASSERT_TRUE(GetParam()(&b.reader, out, 3, usual_params()));
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(out[1], -3);
  EXPECT_EQ(out[2], 0);
  EXPECT_EQ(bits_position(&b.reader), 5u + 6 + 1);
}

TEST_P(RiceBlock, LargeValueClampsHistoryAndClearsModifier) {
  // An escape of 65536 -> residual 32768; history 65535 gives k = 7 next, and
  // no modifier is added to the next value.
  RiceParams p = usual_params();
  p.initial_history = 200;
  BitWriter w;
  w.escape(65536, 17).rice(300, 7, 17);
  Bits b(w);
  int32_t out[2] = {};
  ASSERT_TRUE(GetParam()(&b.reader, out, 2, p));
  EXPECT_EQ(out[0], 32768);
  EXPECT_EQ(out[1], 150);
  EXPECT_EQ(bits_position(&b.reader), w.bit_count());
}

TEST_P(RiceBlock, ZeroRunsFillExactlyOrFailTheBlock) {
  // history_mult 0 keeps the history at its start: 0 means a run after every
  // value, with k2 = 8 (mask of limit 14 does not bite).
  RiceParams p = usual_params();
  p.initial_history = 0;
  p.history_mult = 0;
  struct Case {
    uint32_t count;
    uint32_t run;
    bool ok;
  };
  for (const Case& c : {Case{5, 4, true}, Case{5, 5, false}, Case{5, 3, true}, Case{2, 1, true},
                        Case{2, 2, false}, Case{300, 299, true}}) {
    BitWriter w;
    w.rice(fold_sign(-7), 1, 17).rice(c.run, 8, 16, p.run_limit_mask);
    if (c.run + 1 < c.count) w.rice(fold_sign(3) - 1, 1, 17);  // modifier 1 is added back
    Bits b(w);
    std::vector<int32_t> out(c.count, 77);
    EXPECT_EQ(GetParam()(&b.reader, out.data(), c.count, p), c.ok) << c.count << "/" << c.run;
    EXPECT_EQ(out[0], -7);
    if (!c.ok) continue;
    for (uint32_t i = 1; i <= c.run; ++i) EXPECT_EQ(out[i], 0) << i;
    if (c.run + 1 < c.count) {
      EXPECT_EQ(out[c.run + 1], 3);
    }
  }
}

TEST_P(RiceBlock, RunLengthZeroStillSetsModifierAndResetsHistory) {
  // History 100 stays below 128 (mult 0): after the first value a run with
  // k2 = 2 of length 0. History 0 then gives k = 1, the next value gets 1 added,
  // and k2 = 8 for the next run.
  RiceParams p = usual_params();
  p.initial_history = 100;
  p.history_mult = 0;
  BitWriter w;
  w.rice(2, 1, 17).rice(0, 2, 16).rice(3, 1, 17).rice(0, 8, 16).rice(0, 1, 17);
  Bits b(w);
  int32_t out[3] = {};
  ASSERT_TRUE(GetParam()(&b.reader, out, 3, p));
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 2);   // 3 + 1
  EXPECT_EQ(out[2], -1);  // 0 + 1
  EXPECT_EQ(bits_position(&b.reader), 18u);
  EXPECT_EQ(w.bit_count(), 18u);
}

TEST_P(RiceBlock, NoRunIsReadAfterTheLastSample) {
  RiceParams p = usual_params();
  p.initial_history = 0;
  p.history_mult = 0;
  BitWriter w;
  w.rice(6, 1, 17).bits(0xFFFF, 16);
  Bits b(w);
  int32_t out[1] = {};
  ASSERT_TRUE(GetParam()(&b.reader, out, 1, p));
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(bits_position(&b.reader), 7u);
}

TEST_P(RiceBlock, RunLimitMaskBelowEightBitesTheRunQuotient) {
  // Rice limit 3: the run mask is 7, so a run prefix of 1 counts 7, not 255.
  RiceParams p = usual_params();
  p.rice_limit = 3;
  p.run_limit_mask = rice_limit_mask(3);
  p.initial_history = 0;
  p.history_mult = 0;
  BitWriter w;
  w.rice(0, 1, 17).bits(0b10, 2).bits(5, 8).rice(0, 1, 17);
  // run = 1 x 7 + 5 - 1 = 11
  Bits b(w);
  std::vector<int32_t> out(13, 9);
  ASSERT_TRUE(GetParam()(&b.reader, out.data(), 13, p));
  for (uint32_t i = 0; i < 12; ++i) EXPECT_EQ(out[i], 0) << i;
  EXPECT_EQ(out[12], -1);  // 0 + modifier 1
}

// Any bit string, any parameters: the fast block decoder must agree with the
// reference on every residual, the result and the final position.
TEST(RiceBlockRandom, FastMatchesReference) {
  std::mt19937 rng(20240611);
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> data(1 + rng() % 600);
    // Mostly sparse bits so that runs, small values and escapes all occur.
    const uint32_t density = rng() % 4;
    for (auto& byte : data) {
      byte = static_cast<uint8_t>(rng());
      if (density == 0) byte &= static_cast<uint8_t>(rng());
      if (density == 1) byte |= static_cast<uint8_t>(rng());
    }
    RiceParams p;
    p.escape_width = rng() % 33;
    p.initial_history = static_cast<int32_t>(rng() % 256);
    p.rice_limit = rng() % 5 == 0 ? rng() % 40 : 14;
    p.history_mult = static_cast<int32_t>((rng() % 256) * (rng() % 8) / 4);
    p.run_limit_mask = rice_limit_mask(p.rice_limit);
    const uint32_t count = 1 + rng() % 400;
    std::vector<int32_t> fast(count, 0x5A5A5A5A), slow(count, 0x5A5A5A5A);
    BitReader a = bits_begin(data.data(), static_cast<uint32_t>(data.size()));
    BitReader b = a;
    const bool fast_ok = rice_decode_residuals(&a, fast.data(), count, p);
    const bool slow_ok = rice_decode_residuals_reference(&b, slow.data(), count, p);
    ASSERT_EQ(fast_ok, slow_ok) << round;
    ASSERT_EQ(fast, slow) << round;
    ASSERT_EQ(bits_position(&a), bits_position(&b)) << round;
  }
}

TEST(RiceValueRandom, FastMatchesReference) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    uint8_t data[12];
    for (auto& byte : data) byte = static_cast<uint8_t>(rng() | rng());
    const uint32_t length = 1 + rng() % 12;
    BitReader a = bits_begin(data, length);
    bits_skip(&a, rng() % 8);
    BitReader b = a;
    const uint32_t width = rng() % 33;
    const uint32_t k = rng() % 32;
    const uint32_t mask = rice_limit_mask(rng() % 34);
    ASSERT_EQ(rice_read_value(&a, width, k, mask), rice_read_value_reference(&b, width, k, mask))
        << round;
    ASSERT_EQ(bits_position(&a), bits_position(&b)) << round;
  }
}

}  // namespace
