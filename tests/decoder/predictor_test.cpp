// The adaptive prediction filter: hand-computed cases, and every kernel form
// against the plain reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "decoder/predictor.h"
#include "edge_values.h"
#include "frame_helpers.h"
#include "support/reference_kernels.h"

namespace {

using Predictor = void (*)(const int32_t*, int32_t*, uint32_t, uint32_t, int16_t*, uint32_t,
                           uint32_t);
struct NamedPredictor {
  std::string name;
  Predictor run;
};
void PrintTo(const NamedPredictor& p, std::ostream* os) {
  *os << p.name;
}
class PredictorRun : public ::testing::TestWithParam<NamedPredictor> {
 protected:
  std::vector<int32_t> run(const std::vector<int32_t>& residuals, uint32_t bits, int16_t* coefs,
                           uint32_t order, uint32_t shift) {
    std::vector<int32_t> samples(residuals.size() + 1, 0x13579BDF);
    GetParam().run(residuals.data(), samples.data(), static_cast<uint32_t>(residuals.size()), bits,
                   coefs, order, shift);
    EXPECT_EQ(samples.back(), 0x13579BDF) << "wrote past count";
    samples.pop_back();
    return samples;
  }
};
// Every predictor of this processor's kernel tables, and the reference.
std::vector<NamedPredictor> predictors() {
  std::vector<NamedPredictor> all{{"reference", &predictor_run_reference}};
  for (const KernelForm& form : kernel_forms()) {
    bool seen = false;
    for (const NamedPredictor& p : all) seen = seen || p.run == form.kernels.predict;
    if (!seen) all.push_back({form.name, form.kernels.predict});
  }
  return all;
}
INSTANTIATE_TEST_SUITE_P(Forms, PredictorRun, ::testing::ValuesIn(predictors()),
                         [](const ::testing::TestParamInfo<NamedPredictor>& p) {
                           return p.param.name;
                         });

TEST_P(PredictorRun, OrderOneAdaptsBySignWithDirectionalRounding) {
  int16_t c[1] = {0};
  // Sample 2: d = -5, e = 3 - (5 >> 1) = 1; coefficient 0 -> 1. Sample 3:
  // sum -2 -> (-2 + 1) >> 1 = -1; d = 2, e = -4 + ceil(2 / 2) = -3; 1 -> 2.
  std::vector<int32_t> r{10, 5, 3};
  EXPECT_EQ(run(r, 16, c, 1, 1), (std::vector<int32_t>{10, 15, 13}));
  EXPECT_EQ(c[0], 1);
  c[0] = 0;
  EXPECT_EQ(run({10, 5, 3, -4}, 16, c, 1, 1), (std::vector<int32_t>{10, 15, 13, 10}));
  EXPECT_EQ(c[0], 2);
}

TEST_P(PredictorRun, OrderThirtyOneIntegratesWithSignExtension) {
  int16_t c[31] = {};
  EXPECT_EQ(run({32767, 1, 0}, 16, c, 31, 0), (std::vector<int32_t>{32767, -32768, -32768}));
  // samples[0] is never sign-extended; N = 0 keeps all bits.
  EXPECT_EQ(run({70000, 1}, 16, c, 31, 0), (std::vector<int32_t>{70000, 4465}));
  EXPECT_EQ(run({INT32_MAX, 1}, 0, c, 31, 0), (std::vector<int32_t>{INT32_MAX, INT32_MIN}));
}

TEST_P(PredictorRun, OrderZeroCopiesWithoutSignExtension) {
  int16_t c[1] = {1234};
  const std::vector<int32_t> r{100000, -100000, INT32_MIN, 5};
  EXPECT_EQ(run(r, 16, c, 0, 9), r);
  EXPECT_EQ(c[0], 1234);
}

TEST_P(PredictorRun, ShortBlocksRunOnlyTheWarmUp) {
  int16_t c[4] = {100, 200, 300, 400};
  EXPECT_EQ(run({40000}, 16, c, 4, 3), (std::vector<int32_t>{40000}));
  // count = order + 1: warm-up over 4 samples, no prediction, no adaptation.
  EXPECT_EQ(run({1, 2, 3, 4, 32767}, 16, c, 4, 3),
            (std::vector<int32_t>{1, 3, 6, 10, 32777 - 65536}));
  EXPECT_EQ(c[0], 100);
  EXPECT_EQ(c[3], 400);
  EXPECT_TRUE(run({}, 16, c, 4, 3).empty());
}

TEST_P(PredictorRun, ShiftZeroHasNoRoundingAndFullCorrections) {
  // Order 2, Q = 0, coefficients {1, 1}: sample 3 = e + base + sum.
  int16_t c[2] = {1, 1};
  // samples 0..2 by warm-up: 5, 7, 10. i = 3: base 5, sum = 1 x (10 - 5) + 1 x (7 - 5)
  // = 7, e = 20 -> 32. Walk: j = 0: d = 5 - 7 = -2 -> c[1] += 1 -> 2, e = 20 - 2
  // = 18; j = 1: d = 5 - 10 = -5 -> c[0] += 1 -> 2, e = 18 - 2 x 5 = 8.
  EXPECT_EQ(run({5, 2, 3, 20}, 16, c, 2, 0), (std::vector<int32_t>{5, 7, 10, 32}));
  EXPECT_EQ(c[0], 2);
  EXPECT_EQ(c[1], 2);
}

TEST_P(PredictorRun, WalkStopsOnceTheErrorChangesSign) {
  // Order 2, Q = 0, coefficients {0, 0}; e = 1 stops after the first step.
  int16_t c[2] = {0, 0};
  EXPECT_EQ(run({0, 4, 4, 1}, 16, c, 2, 0), (std::vector<int32_t>{0, 4, 8, 1}));
  // d = 0 - 4: s = -1, so the last coefficient decreases by -1; e = 1 - 4 < 0 ends the walk.
  EXPECT_EQ(c[1], 1);
  EXPECT_EQ(c[0], 0);
}

// Cases where a window sample and the base lie exactly 2^31 apart: both
// base - sample and sample - base wrap to -2^31, so the adaptation must take
// its sign from base - sample itself (here -1) rather than negate the other.
TEST_P(PredictorRun, CaseTable) {
  struct Case {
    const char* what;
    std::vector<int32_t> residuals;
    uint32_t bits, order, shift;
    int16_t coefficient;
    std::vector<int32_t> samples;
    int16_t final_coefficient;
  };
  for (const Case& c : {
           // i = 2: base 0, window -2^31, prediction 0, sample 1; e = 1 > 0
           // and sign(0 - -2^31) = sign(-2^31) = -1, so the coefficient goes
           // 0 -> 1. i = 3: base -2^31, prediction 1 x (1 + 2^31) wraps to
           // -2^31 + 1, sample -2^31 + (-2^31 + 1) = 1.
           Case{"2^31 gap, positive error",
                {0, INT32_MIN, 1, 0},
                0,
                1,
                0,
                0,
                {0, INT32_MIN, 1, 1},
                1},
           // The same with e = -1 < 0: the coefficient goes 0 -> -1, the
           // prediction -1 x (2^31 - 1), the last sample -2^31 - 2^31 + 1 = 1.
           Case{"2^31 gap, negative error",
                {0, INT32_MIN, -1, 0},
                0,
                1,
                0,
                0,
                {0, INT32_MIN, -1, 1},
                -1},
           // N = 32 keeps every bit as N = 0 does.
           Case{"2^31 gap with 32-bit samples",
                {0, INT32_MIN, 1, 0},
                32,
                1,
                0,
                0,
                {0, INT32_MIN, 1, 1},
                1},
       }) {
    int16_t coefficient[1] = {c.coefficient};
    EXPECT_EQ(run(c.residuals, c.bits, coefficient, c.order, c.shift), c.samples) << c.what;
    EXPECT_EQ(coefficient[0], c.final_coefficient) << c.what;
  }
}

TEST_P(PredictorRun, CoefficientsWrapAtSixteenBits) {
  // e > 0 with d > 0 decreases the coefficient: -32768 - 1 wraps to 32767.
  int16_t c[1] = {-32768};
  run({10, -3, 1}, 16, c, 1, 0);
  EXPECT_EQ(c[0], 32767);
  int16_t d[1] = {32767};
  run({10, -3, -1}, 16, d, 1, 0);
  EXPECT_EQ(d[0], -32768);
}

// Sample widths at their edges in a share of the draws (0 and 32 keep every
// bit; 25 is the widest the vector kernel takes), else the usual 16 to 25.
uint32_t random_bits(std::mt19937& rng) {
  const uint32_t edges[] = {0, 1, 2, 16, 24, 25, 26, 31, 32};
  return rng() % 4 == 0 ? edges[rng() % 9] : rng() % 6 == 0 ? rng() % 33 : 16 + rng() % 10;
}

// Residuals of one spread, or (in a share of the draws) mostly zeros with
// edge values between them: the 32-bit extremes put samples exactly 2^31
// apart, the N-bit limits make the sign extension wrap.
std::vector<int32_t> random_residuals(std::mt19937& rng, uint32_t count, uint32_t bits) {
  std::vector<int32_t> residuals(count);
  const uint32_t spread = rng() % 5;
  for (auto& r : residuals) {
    const auto raw = static_cast<int32_t>(rng());
    if (spread == 4) {
      r = rng() % 3 == 0 ? edge_value(rng, rng() % 2 == 0 ? bits : 32) : 0;
    } else {
      r = spread == 0 ? raw : spread == 1 ? raw >> 8 : spread == 2 ? raw >> 16 : raw >> 26;
    }
  }
  return residuals;
}

class PredictorRandom : public ::testing::TestWithParam<KernelForm> {};
INSTANTIATE_TEST_SUITE_P(Forms, PredictorRandom, ::testing::ValuesIn(kernel_forms()),
                         [](const ::testing::TestParamInfo<KernelForm>& form) {
                           return form.param.name;
                         });

TEST_P(PredictorRandom, MatchesReferenceOnEveryOrder) {
  std::mt19937 rng(99);
  for (int round = 0; round < 4000; ++round) {
    const uint32_t order = rng() % 32;
    const uint32_t count = rng() % 300;
    const uint32_t shift = rng() % 4 == 0 ? (rng() % 2 == 0 ? 0 : 15) : rng() % 16;
    const uint32_t bits = random_bits(rng);
    const std::vector<int32_t> residuals = random_residuals(rng, count, bits);
    int16_t fast_c[31], slow_c[31];
    const bool edges = rng() % 4 == 0;
    for (uint32_t j = 0; j < 31; ++j) {
      fast_c[j] = slow_c[j] =
          edges ? edge_coefficient(rng)
                : static_cast<int16_t>(rng() % 5 == 0 ? rng() : rng() % 2048 - 1024);
    }
    std::vector<int32_t> fast(count), slow(count);
    GetParam().kernels.predict(residuals.data(), fast.data(), count, bits, fast_c, order, shift);
    predictor_run_reference(residuals.data(), slow.data(), count, bits, slow_c, order, shift);
    ASSERT_EQ(fast, slow) << "round " << round << " order " << order;
    for (uint32_t j = 0; j < 31; ++j) ASSERT_EQ(fast_c[j], slow_c[j]) << round << " coef " << j;
  }
}

struct RandomChannel {
  std::vector<int32_t> residuals;
  int16_t coefficients[32];
  uint32_t order, shift;
};

// Residuals of every size, or of a smooth signal whose walks stop anywhere;
// coefficients small or anywhere in 16 bits, so that some wrap.
RandomChannel random_channel(std::mt19937& rng, uint32_t count, uint32_t max_order, uint32_t bits) {
  RandomChannel c;
  c.order = rng() % (max_order + 1);
  c.shift = rng() % 16;
  c.residuals = random_residuals(rng, count, bits);
  if (rng() % 5 == 0 && count > 0) {
    // Large first and sign-flipping residuals, then small ones.
    c.residuals[0] = static_cast<int32_t>(rng());
    for (uint32_t i = 1; i < count; ++i) c.residuals[i] = static_cast<int32_t>(rng() % 64) - 32;
  }
  const uint32_t kind = rng() % 4;
  for (auto& v : c.coefficients) {
    v = kind == 3
            ? edge_coefficient(rng)
            : static_cast<int16_t>(kind == 0 ? rng()
                                   : kind == 1
                                       ? rng() % 2048 - 1024
                                       : (rng() % 2 == 0 ? 32767 - rng() % 4 : -32768 + rng() % 4));
  }
  return c;
}

// Each channel on its own and both as a pair, against the reference: every
// sample (and the guard value past the block) and every coefficient.
void expect_single_and_pair_match(const DecoderKernels& k, const RandomChannel (&ch)[2],
                                  uint32_t count, uint32_t bits, int round) {
  std::vector<int32_t> slow[2], single[2], pair[2];
  int16_t slow_c[2][32], single_c[2][32], pair_c[2][32];
  for (uint32_t c = 0; c < 2; ++c) {
    slow[c].assign(count + 1, 0x2468ACE);
    single[c] = pair[c] = slow[c];
    std::copy(std::begin(ch[c].coefficients), std::end(ch[c].coefficients), slow_c[c]);
    std::copy(std::begin(ch[c].coefficients), std::end(ch[c].coefficients), single_c[c]);
    std::copy(std::begin(ch[c].coefficients), std::end(ch[c].coefficients), pair_c[c]);
    predictor_run_reference(ch[c].residuals.data(), slow[c].data(), count, bits, slow_c[c],
                            ch[c].order, ch[c].shift);
    k.predict(ch[c].residuals.data(), single[c].data(), count, bits, single_c[c], ch[c].order,
              ch[c].shift);
  }
  const int32_t* residuals[2] = {ch[0].residuals.data(), ch[1].residuals.data()};
  int32_t* samples[2] = {pair[0].data(), pair[1].data()};
  int16_t* coefficients[2] = {pair_c[0], pair_c[1]};
  const uint32_t orders[2] = {ch[0].order, ch[1].order};
  const uint32_t shifts[2] = {ch[0].shift, ch[1].shift};
  k.predict_pair(residuals, samples, count, bits, coefficients, orders, shifts);
  for (uint32_t c = 0; c < 2; ++c) {
    ASSERT_EQ(single[c], slow[c]) << "round " << round << " channel " << c << " order "
                                  << ch[c].order << " bits " << bits;
    ASSERT_EQ(pair[c], slow[c]) << "round " << round << " channel " << c << " orders " << orders[0]
                                << "/" << orders[1] << " bits " << bits;
    for (uint32_t j = 0; j < 32; ++j) {
      ASSERT_EQ(single_c[c][j], slow_c[c][j]) << round << " channel " << c << " coef " << j;
      ASSERT_EQ(pair_c[c][j], slow_c[c][j]) << round << " channel " << c << " coef " << j;
    }
  }
}

// Orders up to 8 and samples up to 25 bits in half the draws: the vector
// kernel's range.
TEST_P(PredictorRandom, SingleAndPairMatchReference) {
  std::mt19937 rng(2026);
  for (int round = 0; round < 6000; ++round) {
    const uint32_t count = rng() % 8 == 0 ? rng() % 12 : rng() % 600;
    const uint32_t bits = random_bits(rng);
    const RandomChannel ch[2] = {random_channel(rng, count, rng() % 2 == 0 ? 8 : 31, bits),
                                 random_channel(rng, count, rng() % 2 == 0 ? 8 : 31, bits)};
    expect_single_and_pair_match(GetParam().kernels, ch, count, bits, round);
  }
}

// Every pairing of the vector orders, at the widest vector samples and at 16
// bits: a pair in one vector holds its two side by side (two orders up to 4 in
// 256 bits, any two in 512, where orders up to 4 take the 8-lane layout that
// on their own they never do).
TEST_P(PredictorRandom, EveryPairingOfVectorOrdersMatchesReference) {
  std::mt19937 rng(31);
  int round = 0;
  for (uint32_t first = 1; first <= 8; ++first) {
    for (uint32_t second = 1; second <= 8; ++second) {
      for (const uint32_t bits : {16u, 25u}) {
        const uint32_t count = 20 + rng() % 400;
        RandomChannel ch[2] = {random_channel(rng, count, 8, bits),
                               random_channel(rng, count, 8, bits)};
        ch[0].order = first;
        ch[1].order = second;
        expect_single_and_pair_match(GetParam().kernels, ch, count, bits, round++);
      }
    }
  }
}

// Every order above 8, at the sample widths channels have (16-bit mono, and
// 20/24-bit with the side channel's extra bit), each once with a partner of
// any order: the multi-vector forms where the walk's sums allow them, the
// portable loop where they do not.
TEST_P(PredictorRandom, EveryHighOrderAtEachWidthMatchesReference) {
  std::mt19937 rng(916);
  int round = 0;
  for (uint32_t order = 9; order < kMaxPredictorOrder; ++order) {
    for (const uint32_t bits : {16u, 17u, 20u, 21u, 24u, 25u}) {
      for (int repeat = 0; repeat < 3; ++repeat) {
        const uint32_t count = order + 3 + rng() % 400;
        RandomChannel ch[2] = {random_channel(rng, count, 30, bits),
                               random_channel(rng, count, 30, bits)};
        ch[0].order = order;
        ch[1].order = repeat == 0 ? order : 1 + rng() % 30;
        if (rng() % 2 == 0) std::swap(ch[0], ch[1]);
        expect_single_and_pair_match(GetParam().kernels, ch, count, bits, round++);
      }
    }
  }
}

// The residuals that make the reference predict `signal` (whose values fit
// `bits` bits), each moved by a multiple of 2^bits, which the sign extension
// takes back out, to lie near +-2^31 in a share of the samples: the walk then
// runs as deep as the steps allow.
std::vector<int32_t> residuals_for(std::mt19937& rng, const std::vector<int32_t>& signal,
                                   uint32_t bits, const int16_t* coefficients, uint32_t order,
                                   uint32_t shift) {
  std::vector<int32_t> residuals(signal.size(), 0);
  std::vector<int32_t> samples(signal.size());
  const int64_t period = int64_t{1} << bits;
  for (size_t n = 1; n <= signal.size(); ++n) {
    int16_t c[32];
    std::copy(coefficients, coefficients + 32, c);
    residuals[n - 1] = 0;
    predictor_run_reference(residuals.data(), samples.data(), static_cast<uint32_t>(n), bits, c,
                            order, shift);
    int64_t e = int64_t{signal[n - 1]} - samples[n - 1];
    if (n > order + 1 && rng() % 2 == 0) {
      const int64_t target = rng() % 2 == 0 ? INT32_MAX : INT32_MIN;
      e += (target - e) / period * period;
    }
    residuals[n - 1] = static_cast<int32_t>(e);
  }
  return residuals;
}

// Signals that jump between the extremes of their width, so that window and
// base lie 2^bits - 1 apart and every step is its largest: the sums before the
// newest lane reach the bound the multi-vector forms are admitted by.
TEST_P(PredictorRandom, ExtremeSwingsReachTheWalkBounds) {
  std::mt19937 rng(1616);
  for (int round = 0; round < 150; ++round) {
    const uint32_t order = 9 + rng() % 22;
    const uint32_t bits = rng() % 2 == 0 ? 25 : 16 + rng() % 10;
    const uint32_t count = order + 2 + rng() % 120;
    const int32_t high = static_cast<int32_t>((uint32_t{1} << (bits - 1)) - 1);
    std::vector<int32_t> signal(count);
    for (auto& v : signal) v = rng() % 4 == 0 ? -high - 1 : high;
    int16_t start[32];
    for (auto& c : start) c = static_cast<int16_t>(rng() % 64) - 32;
    const uint32_t shift = rng() % 3 == 0 ? 0 : rng() % 16;
    const std::vector<int32_t> residuals = residuals_for(rng, signal, bits, start, order, shift);
    int16_t fast_c[32], slow_c[32];
    std::copy(std::begin(start), std::end(start), fast_c);
    std::copy(std::begin(start), std::end(start), slow_c);
    std::vector<int32_t> fast(count), slow(count);
    GetParam().kernels.predict(residuals.data(), fast.data(), count, bits, fast_c, order, shift);
    predictor_run_reference(residuals.data(), slow.data(), count, bits, slow_c, order, shift);
    ASSERT_EQ(slow, signal) << "round " << round;
    ASSERT_EQ(fast, slow) << "round " << round << " order " << order << " bits " << bits;
    for (uint32_t j = 0; j < 32; ++j) ASSERT_EQ(fast_c[j], slow_c[j]) << round << " coef " << j;
  }
}

}  // namespace
