// What the search finds on signals whose best coding is known: a bad guess
// still round-trips, so these check the sizes and the choices themselves.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "encoder/encoder_helpers.h"

namespace {

enum class Fixture { kDitheredTone, kOffsetSine, kLoudSmooth, kDither };

// Stereo, `count` samples a channel. The dithered tone is a quiet sine with
// triangular dither in each channel; the offset sine a loud one around a
// large constant with a step of noise; the loud smooth signal noise through
// twelve smoothing stages at half of full scale, which moves far in a few
// samples only at its loudest; dither alone is triangular dither of a step
// in each channel, independently (the "silence" of a dithered recording).
std::vector<int32_t> make_fixture(Fixture kind, uint32_t bits, uint32_t count) {
  std::vector<int32_t> pcm(size_t{count} * 2);
  std::vector<double> raw(pcm.size());
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> unit(-0.5, 0.5);
  std::normal_distribution<double> gauss(0.0, 1.0);
  const double top = std::ldexp(1.0, static_cast<int>(bits) - 1);
  double stage[2][12] = {};
  for (uint32_t i = 0; i < count; ++i) {
    for (uint32_t c = 0; c < 2; ++c) {
      double v = 0.0;
      switch (kind) {
        case Fixture::kDitheredTone:
          v = 0.01 * top * std::sin(0.1425 * i + c) + unit(rng) + unit(rng);
          break;
        case Fixture::kOffsetSine:
          v = 0.45 * top + 0.4 * top * std::sin(0.031 * i + 0.5 * c) + unit(rng);
          break;
        case Fixture::kLoudSmooth: {
          double x = gauss(rng);
          for (double& s : stage[c]) {
            s += 0.05 * (x - s);
            x = s;
          }
          v = x;
          break;
        }
        case Fixture::kDither:
          v = std::floor(unit(rng) + unit(rng) + 0.5);
          break;
      }
      raw[size_t{i} * 2 + c] = v;
    }
  }
  double peak = 0.0;
  for (const double v : raw) peak = std::fabs(v) > peak ? std::fabs(v) : peak;
  // Only the smooth signal is scaled: its stages leave it tiny.
  const double gain = kind == Fixture::kLoudSmooth ? 0.5 * top / peak : 1.0;
  for (size_t i = 0; i < raw.size(); ++i)
    pcm[i] = static_cast<int32_t>(std::llround(raw[i] * gain));
  return pcm;
}

double bits_per_value(const RoundTrip& r, uint32_t count) {
  return 8.0 * static_cast<double>(r.bytes) / (2.0 * count);
}

// The decoder predicts from differences to the oldest sample of its window,
// whose weight is 1 less the others': a predictor fitted to the samples
// themselves misses that weight, which costs a quiet tone half as much again
// and a sine far from 0 a third more. A loud, slow 24-bit channel at too
// fine a shift wraps the decoder's 32-bit sums, and its residuals grow to
// three times the size. The bounds lie about a tenth above what the
// efforts reach, below what either fault gives.
TEST(EncoderSearch, PredictorsFitTheDecodersForm) {
  struct Case {
    Fixture fixture;
    uint32_t effort;
    double most;  // bits a value
  };
  const Case cases[] = {
      {Fixture::kDitheredTone, 0, 2.7}, {Fixture::kDitheredTone, 1, 2.7},
      {Fixture::kDitheredTone, 3, 2.2}, {Fixture::kDitheredTone, 4, 2.2},
      {Fixture::kOffsetSine, 0, 3.3},   {Fixture::kOffsetSine, 1, 3.4},
      {Fixture::kOffsetSine, 3, 2.9},   {Fixture::kOffsetSine, 4, 2.9},
      {Fixture::kLoudSmooth, 0, 5.2},   {Fixture::kLoudSmooth, 1, 5.2},
      {Fixture::kLoudSmooth, 3, 5.2},   {Fixture::kLoudSmooth, 4, 5.2},
  };
  constexpr uint32_t kCount = 4 * 4096;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "fixture " << static_cast<int>(c.fixture) << ", effort " << c.effort);
    const uint32_t bits = c.fixture == Fixture::kLoudSmooth ? 24 : 16;
    const ZovaAlacEncoderSettings s{2, bits, 44100, 4096, c.effort};
    const RoundTrip r = round_trip(s, make_fixture(c.fixture, bits, kCount));
    ASSERT_TRUE(r.created);
    EXPECT_TRUE(r.exact) << r.first_error;
    EXPECT_LT(bits_per_value(r, kCount), c.most);
  }
}

// Channels of independent dither: mixing them only makes the difference
// larger. The estimates must not see such channels as all but free, or every
// weight looks as cheap as none.
TEST(EncoderSearch, IndependentDitherStaysUnmixed) {
  for (const uint32_t effort : {3u, 4u}) {
    SCOPED_TRACE(testing::Message() << "effort " << effort);
    const ZovaAlacEncoderSettings s{2, 16, 44100, 4096, effort};
    const RoundTrip r = round_trip(s, make_fixture(Fixture::kDither, 16, 4 * 4096));
    ASSERT_TRUE(r.created);
    EXPECT_TRUE(r.exact) << r.first_error;
    for (const ZovaAlacFrameStats& st : r.stats) EXPECT_EQ(st.element[0].mix_weight, 0);
  }
}

// The highest effort tries the two best mixing weights on the start of each
// frame and keeps the cheaper, where effort 3 takes the best estimate: over
// several frames it is never the larger.
TEST(EncoderSearch, HighestEffortNoLargerThanEffortThree) {
  struct Case {
    Signal signal;
    uint32_t bits;
  };
  const Case cases[] = {{Signal::kMusic, 16}, {Signal::kIndependent, 16}, {Signal::kTones, 24}};
  for (const Case& c : cases) {
    SCOPED_TRACE(signal_name(c.signal));
    const std::vector<int32_t> pcm = make_signal(c.signal, 2, c.bits, 6 * 4096);
    uint64_t bytes[2] = {};
    for (const uint32_t effort : {3u, 4u}) {
      const ZovaAlacEncoderSettings s{2, c.bits, 44100, 4096, effort};
      const RoundTrip r = round_trip(s, pcm);
      ASSERT_TRUE(r.created);
      EXPECT_TRUE(r.exact) << r.first_error;
      bytes[effort - 3] = r.bytes;
    }
    EXPECT_LE(bytes[1], bytes[0]);
  }
}

}  // namespace
