// The encoder's kernels against their plain twins, on seeded inputs biased to
// the edges (extreme samples and coefficients, every shift, every order), and
// against the decoder's kernels that undo them.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "decoder/bits.h"
#include "decoder/predictor.h"
#include "decoder/rice.h"
#include "encoder/bit_sink.h"
#include "encoder/lpc.h"
#include "encoder/residuals.h"
#include "encoder/rice_coder.h"
#include "support/bit_writer.h"
#include "support/encoder_reference.h"

namespace {

// A sample_bits-bit value: often an extreme or near zero, otherwise a random
// walk step or anything.
int32_t edge_value(std::mt19937& rng, uint32_t bits, int32_t previous) {
  const int64_t top = (int64_t{1} << (bits - 1)) - 1;
  const int64_t bottom = -(int64_t{1} << (bits - 1));
  int64_t v;
  switch (rng() % 8) {
    case 0:
      v = top;
      break;
    case 1:
      v = bottom;
      break;
    case 2:
      v = static_cast<int64_t>(rng() % 5) - 2;
      break;
    case 3:
      v = std::uniform_int_distribution<int64_t>(bottom, top)(rng);
      break;
    default:
      v = previous + static_cast<int64_t>(rng() % 201) - 100;
      break;
  }
  return static_cast<int32_t>(v < bottom ? bottom : v > top ? top : v);
}

int16_t edge_coefficient(std::mt19937& rng) {
  switch (rng() % 6) {
    case 0:
      return 32767;
    case 1:
      return -32768;
    case 2:
      return static_cast<int16_t>(static_cast<int>(rng() % 2049) - 1024);
    default:
      return static_cast<int16_t>(static_cast<int>(rng() % 801) - 400);
  }
}

TEST(EncoderKernels, ResidualsMatchTheirTwinAndTheDecoderUndoesThem) {
  std::mt19937 rng(2718);
  for (int round = 0; round < 3000; ++round) {
    const uint32_t bits = 8 + rng() % 18;  // 8 to 25
    const uint32_t order = round % 31;
    const uint32_t shift = rng() % 16;
    const uint32_t count = rng() % 4 == 0 ? rng() % 40 : 40 + rng() % 300;
    std::vector<int32_t> samples(count);
    int32_t previous = 0;
    for (int32_t& s : samples) s = previous = edge_value(rng, bits, previous);
    std::vector<int16_t> coefficients(order + 1);
    // Every other round keeps the weights where none can wrap within the
    // block: only there does the vector form run its own loop.
    for (int16_t& c : coefficients) {
      c = round % 2 == 0 ? static_cast<int16_t>(static_cast<int>(rng() % 4097) - 2048)
                         : edge_coefficient(rng);
    }
    std::vector<int32_t> fast(count + 1, 7), plain(count + 1, 7);
    residuals_compute_reference(samples.data(), plain.data(), count, bits, coefficients.data(),
                                order, shift);
    // Every form this processor runs, the vector one where it has AVX2.
    for (const uint32_t cpu : {0u, encoder_cpu_probe()}) {
      std::fill(fast.begin(), fast.end(), 7);
      residuals_select(cpu)(samples.data(), fast.data(), count, bits, coefficients.data(), order,
                            shift);
      ASSERT_EQ(fast, plain) << "cpu " << cpu << " bits " << bits << " order " << order << " shift "
                             << shift;
    }
    std::vector<int32_t> rebuilt(count + 1, 7);
    std::vector<int16_t> adapted = coefficients;
    predictor_run(fast.data(), rebuilt.data(), count, bits, adapted.data(), order, shift);
    rebuilt.pop_back();
    ASSERT_EQ(rebuilt, samples) << "bits " << bits << " order " << order << " shift " << shift;
  }
}

// Batches of predictors of mixed orders and shifts over one block length:
// each job's residuals are its plain twin's, whichever jobs share a group.
TEST(EncoderKernels, BatchedResidualsMatchTheirTwin) {
  std::mt19937 rng(1618);
  for (int round = 0; round < 1500; ++round) {
    const uint32_t bits = 8 + rng() % 18;
    const uint32_t count = rng() % 4 == 0 ? rng() % 40 : 40 + rng() % 300;
    const uint32_t jobs_in_batch = 1 + rng() % 7;
    std::vector<std::vector<int32_t>> samples(jobs_in_batch, std::vector<int32_t>(count));
    std::vector<std::vector<int16_t>> coefficients(jobs_in_batch);
    std::vector<ResidualsJob> jobs(jobs_in_batch);
    for (uint32_t k = 0; k < jobs_in_batch; ++k) {
      int32_t previous = 0;
      // Some jobs share a channel, as the candidates of one channel do.
      if (k > 0 && rng() % 3 == 0) {
        samples[k] = samples[k - 1];
      } else {
        for (int32_t& v : samples[k]) v = previous = edge_value(rng, bits, previous);
      }
      const uint32_t order = rng() % 8 == 0 ? 0 : 1 + rng() % 30;
      coefficients[k].resize(order + 1);
      for (int16_t& c : coefficients[k]) {
        c = round % 2 == 0 ? static_cast<int16_t>(static_cast<int>(rng() % 4097) - 2048)
                           : edge_coefficient(rng);
      }
      jobs[k] = ResidualsJob{samples[k].data(), nullptr, coefficients[k].data(), order,
                             static_cast<uint32_t>(rng() % 16)};
    }
    // The plain form, AVX2 alone and every form this processor has.
    const uint32_t cpu_forms[] = {0u, encoder_cpu_probe() & kEncoderCpuAvx2, encoder_cpu_probe()};
    for (const uint32_t cpu : cpu_forms) {
      std::vector<std::vector<int32_t>> fast(jobs_in_batch, std::vector<int32_t>(count + 1, 7));
      for (uint32_t k = 0; k < jobs_in_batch; ++k) jobs[k].residuals = fast[k].data();
      residuals_batch_select(cpu)(jobs.data(), jobs_in_batch, count, bits);
      for (uint32_t k = 0; k < jobs_in_batch; ++k) {
        std::vector<int32_t> plain(count + 1, 7);
        residuals_compute_reference(samples[k].data(), plain.data(), count, bits,
                                    coefficients[k].data(), jobs[k].order, jobs[k].shift);
        ASSERT_EQ(fast[k], plain) << "cpu " << cpu << " job " << k << " of " << jobs_in_batch
                                  << " bits " << bits << " order " << jobs[k].order << " shift "
                                  << jobs[k].shift;
      }
    }
  }
}

// Every form of the writer: the plain walk, the portable chunked one and the
// vector one where this processor has it.
struct RiceForm {
  const char* name;
  RiceWriter write;
};
std::vector<RiceCounter> rice_counters() {
  return {&rice_block_bits, rice_counter_select(0), rice_counter_select(encoder_cpu_probe())};
}
std::vector<RiceForm> rice_forms() {
  return {{"plain", &rice_block_write_plain},
          {"chunked", &rice_block_write},
          {"selected", rice_writer_select(encoder_cpu_probe())}};
}

TEST(EncoderKernels, RiceBlocksMatchTheTestWriterAndDecode) {
  std::mt19937 rng(314);
  for (int round = 0; round < 3000; ++round) {
    const uint32_t bits = 8 + rng() % 18;
    // Long blocks cross the writer's chunks, with runs and escapes inside.
    const uint32_t count = rng() % 4 == 0 ? 500 + rng() % 5000 : 1 + rng() % 500;
    // The encoder's modifiers (4 and 3: the fast forms) most of the time.
    const uint32_t modifier = rng() % 3 != 0 ? 3 + rng() % 2 : rng() % 8;
    // Limits below the run counts' parameters narrow their divisor.
    const uint32_t rice_limit = rng() % 4 == 0 ? 1 + rng() % 8 : 14;
    const RiceCoding coding{bits,
                            static_cast<int32_t>(rng() % 4 == 0 ? rng() % 400000 : rng() % 64),
                            rice_limit, static_cast<int32_t>(40 * modifier / 4)};
    std::vector<int32_t> residuals(count);
    const uint32_t zero_bias = rng() % 4;
    // Values of one size for a stretch, so that the history settles where
    // the parameters stay high (with escapes) or low (with runs).
    const uint32_t scale_bits = 1 + rng() % bits;
    for (int32_t& r : residuals) {
      if (rng() % 4 < zero_bias) {
        r = 0;
      } else if (rng() % 2 == 0) {
        r = static_cast<int32_t>(rng() % (1u << (scale_bits - 1))) * (rng() % 2 == 0 ? 1 : -1);
      } else {
        r = edge_value(rng, bits, static_cast<int32_t>(rng() % 64) - 32);
      }
    }
    BitWriter twin;
    std::vector<int32_t> carried = residuals;
    write_rice_block(twin, &carried,
                     RiceBlockPlan{bits, coding.initial_history, rice_limit, coding.history_mult});
    ASSERT_EQ(carried, residuals) << "the block can carry every residual as it is";
    for (const RiceCounter counter : rice_counters()) {
      ASSERT_EQ(counter(residuals.data(), count, coding, UINT64_MAX), twin.bit_count())
          << "round " << round;
    }
    // Room for the block and a little more, so that the fast forms hand the
    // last bytes to the checked stores; now and then too little room.
    const size_t room = twin.bytes().size() + (rng() % 8 == 0 ? 0 : 1 + rng() % 400);
    const bool short_of_room = rng() % 10 == 0 && twin.bytes().size() > 2;
    std::vector<uint8_t> plain_out;
    for (const RiceForm& form : rice_forms()) {
      std::vector<uint8_t> out(short_of_room ? twin.bytes().size() / 2 : room, 0);
      BitSink sink = sink_begin(out.data(), out.size());
      ASSERT_TRUE(form.write(&sink, residuals.data(), count, coding)) << form.name;
      if (short_of_room) {
        // Every form stores the same bytes as far as they go.
        ASSERT_TRUE(sink.overflow) << form.name;
        if (plain_out.empty()) plain_out = out;
        ASSERT_EQ(out, plain_out) << form.name << " round " << round;
        continue;
      }
      ASSERT_FALSE(sink.overflow) << form.name;
      const uint64_t bits_written = 8 * static_cast<uint64_t>(sink.at - sink.start) + sink.count;
      ASSERT_EQ(bits_written, twin.bit_count()) << form.name << " round " << round;
      out.resize(sink_finish(&sink));
      ASSERT_EQ(out, twin.bytes()) << form.name << " round " << round;
    }
    if (short_of_room) continue;
    std::vector<uint8_t> out = twin.bytes();
    BitReader reader = bits_begin(out.data(), static_cast<uint32_t>(out.size()));
    std::vector<int32_t> decoded(count);
    ASSERT_TRUE(rice_decode_residuals(&reader, decoded.data(), count,
                                      RiceParams{bits, coding.initial_history, rice_limit,
                                                 coding.history_mult, (1u << rice_limit) - 1}));
    ASSERT_EQ(decoded, residuals);
    // Counting gives up once past the limit it is given, and not before.
    const uint64_t limit = twin.bit_count() / 2;
    for (const RiceCounter counter : rice_counters()) {
      if (twin.bit_count() > 64) {
        EXPECT_GT(counter(residuals.data(), count, coding, limit), limit);
      }
      EXPECT_EQ(counter(residuals.data(), count, coding, twin.bit_count()), twin.bit_count());
    }
  }
}

// More zeros in a row than a run count holds, then another zero: no block
// codes that, and the coder says so instead of writing a wrong one.
TEST(EncoderKernels, RiceRefusesAZeroAfterTheLongestRun) {
  const RiceCoding coding{16, 10, 14, 40};
  std::vector<int32_t> residuals(1 + 65535 + 1, 0);
  EXPECT_EQ(rice_block_bits(residuals.data(), static_cast<uint32_t>(residuals.size()), coding,
                            UINT64_MAX),
            UINT64_MAX);
  residuals.back() = 5;
  EXPECT_NE(rice_block_bits(residuals.data(), static_cast<uint32_t>(residuals.size()), coding,
                            UINT64_MAX),
            UINT64_MAX);
  residuals.back() = 0;
  for (const RiceCounter counter : rice_counters()) {
    EXPECT_EQ(
        counter(residuals.data(), static_cast<uint32_t>(residuals.size()), coding, UINT64_MAX),
        UINT64_MAX);
  }
  for (const RiceForm& form : rice_forms()) {
    std::vector<uint8_t> out(64 * 1024);
    BitSink sink = sink_begin(out.data(), out.size());
    EXPECT_FALSE(
        form.write(&sink, residuals.data(), static_cast<uint32_t>(residuals.size()), coding))
        << form.name;
  }
}

// Exact integer sums: every form gives the twin's values to the last bit, so
// that the frames do not depend on the processor.
TEST(EncoderKernels, AutocorrelationMatchesItsTwin) {
  std::mt19937 rng(99);
  for (int round = 0; round < 300; ++round) {
    const uint32_t count = 1 + rng() % 3000;
    const uint32_t lags = rng() % 31;
    const uint32_t bits = rng() % 3 == 0 ? 32 : 2 + rng() % 24;
    std::vector<int32_t> x(count);
    int32_t previous = 0;
    for (int32_t& v : x) v = previous = edge_value(rng, bits, previous);
    std::vector<int32_t> weights(count);
    std::vector<int64_t> windowed(count);
    lpc_window(count, weights.data());
    std::vector<double> fast(lags + 1), plain(lags + 1);
    const uint32_t max_lag = lags < count ? lags : count - 1;
    lpc_autocorrelation_reference(x.data(), count, max_lag, plain.data());
    for (const uint32_t cpu : {0u, encoder_cpu_probe() & kEncoderCpuAvx2, encoder_cpu_probe()}) {
      std::fill(fast.begin(), fast.end(), -1.0);
      lpc_autocorrelation_select(cpu)(x.data(), weights.data(), count, max_lag, windowed.data(),
                                      fast.data());
      for (uint32_t k = 0; k <= max_lag; ++k) {
        ASSERT_EQ(fast[k], plain[k]) << "cpu " << cpu << " count " << count << " lag " << k;
      }
    }
  }
}

// The rough costs against sums spelled out in 64 bits, at the edges of the
// ranges the encoder feeds them.
TEST(EncoderKernels, RoughnessSumsMatchWideSums) {
  std::mt19937 rng(4242);
  for (int round = 0; round < 400; ++round) {
    const uint32_t count = rng() % 4 == 0 ? rng() % 12 : 3 + rng() % 3000;
    // The low byte counts' drops: up to three, 8 apart.
    const uint32_t drop = rng() % 3 == 0 ? 0 : rng() % 9;
    const uint32_t drops = 1 + rng() % 3;
    const uint32_t top = 1u << (rng() % 4);
    std::vector<int32_t> x(count), left(count), right(count);
    int32_t previous = 0;
    for (int32_t& v : x) v = previous = edge_value(rng, 24, previous);
    // A pair's high parts: within 24 bits, some rounds the two far apart.
    int32_t previous_left = 0, previous_right = 0;
    for (uint32_t i = 0; i < count; ++i) {
      left[i] = previous_left = edge_value(rng, 24, previous_left);
      right[i] = previous_right =
          round % 3 == 0 ? -left[i] - 1 : edge_value(rng, 24, previous_right);
    }
    const auto d2 = [](const std::vector<int32_t>& v, uint32_t i, uint32_t low) {
      return int64_t{v[i] >> low} - 2 * int64_t{v[i - 1] >> low} + int64_t{v[i - 2] >> low};
    };
    std::vector<uint64_t> wide(drops, 0);
    std::vector<uint64_t> wide_pair(3 + top, 0);
    for (uint32_t i = 2; i < count; ++i) {
      for (uint32_t j = 0; j < drops; ++j) {
        wide[j] += static_cast<uint64_t>(std::llabs(d2(x, i, drop + 8 * j)));
      }
      const int64_t l = d2(left, i, 0), r = d2(right, i, 0);
      wide_pair[0] += static_cast<uint64_t>(std::llabs(l));
      wide_pair[1] += static_cast<uint64_t>(std::llabs(r));
      wide_pair[2] += static_cast<uint64_t>(std::llabs(l - r));
      for (uint32_t w = 1; w <= top; ++w) {
        wide_pair[2 + w] += static_cast<uint64_t>(std::llabs(r * top + (l - r) * w));
      }
    }
    for (const uint32_t cpu : {0u, encoder_cpu_probe() & kEncoderCpuAvx2, encoder_cpu_probe()}) {
      const RoughnessKernels k = roughness_select(cpu);
      std::vector<uint64_t> drop_sums(drops, 0);
      k.second_differences(x.data(), count, drop, drops, drop_sums.data());
      ASSERT_EQ(drop_sums, wide) << "cpu " << cpu;
      if (count < 3) continue;
      std::vector<uint64_t> sums(3 + top, 0);
      k.pair(left.data(), right.data(), count, top, sums.data());
      ASSERT_EQ(sums, wide_pair) << "cpu " << cpu << " top " << top;
    }
  }
}

// The differences' analysis walks against the same sums spelled out in 64
// bits: 25-bit channels (a 24-bit pair's mix) at the extremes, and
// counts around the vectors' widths.
TEST(EncoderKernels, AnalysisWalksMatchWideSums) {
  std::mt19937 rng(2727);
  for (int round = 0; round < 300; ++round) {
    const uint32_t count = rng() % 4 == 0 ? rng() % 40 : 1 + rng() % 4096;
    const uint32_t bits = round % 2 == 0 ? 25 : 17;
    std::vector<int32_t> x(count);
    int32_t previous = 0;
    for (int32_t& v : x) v = previous = edge_value(rng, bits, previous);
    const auto spread = [&](uint32_t lag) {
      uint32_t widest = 0;
      for (uint32_t i = lag; i < count; ++i) {
        widest |= static_cast<uint32_t>(std::llabs(int64_t{x[i]} - x[i - lag]));
      }
      return widest;
    };
    const uint32_t lag = 1 + rng() % 31;
    std::vector<int32_t> wide_d(count, 0);
    uint64_t squares = 0;
    for (uint32_t i = 0; i < count; ++i) {
      if (i > 0) wide_d[i] = static_cast<int32_t>(int64_t{x[i]} - x[i - 1]);
      squares += static_cast<uint64_t>(int64_t{x[i]} * x[i]);
    }
    for (const uint32_t cpu : {0u, encoder_cpu_probe() & kEncoderCpuAvx2, encoder_cpu_probe()}) {
      const RoughnessKernels k = roughness_select(cpu);
      std::vector<int32_t> d(count, -7);
      ASSERT_EQ(k.differences(x.data(), count, d.data()), spread(1)) << "cpu " << cpu;
      ASSERT_EQ(d, wide_d) << "cpu " << cpu;
      ASSERT_EQ(k.lag_spread(x.data(), count, lag), spread(lag)) << "cpu " << cpu << " lag " << lag;
      ASSERT_EQ(k.squares(x.data(), count), squares) << "cpu " << cpu;
    }
  }
}

// Levinson-Durbin solves a known process: x[i] = 1.6 x[i-1] - 0.8 x[i-2] + noise.
TEST(EncoderKernels, LevinsonFindsAKnownPredictor) {
  std::mt19937 rng(5);
  std::normal_distribution<double> noise(0.0, 100.0);
  std::vector<int32_t> x(20000);
  double a = 0, b = 0;
  for (int32_t& v : x) {
    const double next = 1.6 * a - 0.8 * b + noise(rng);
    b = a;
    a = next;
    v = static_cast<int32_t>(std::lround(next));
  }
  std::vector<int32_t> weights(x.size());
  std::vector<int64_t> windowed(x.size());
  lpc_window(static_cast<uint32_t>(x.size()), weights.data());
  double r[kMaxLpcOrder + 1];
  lpc_autocorrelation(x.data(), weights.data(), static_cast<uint32_t>(x.size()), 4, windowed.data(),
                      r);
  double lpc[kMaxLpcOrder * kMaxLpcOrder];
  double errors[kMaxLpcOrder + 1];
  ASSERT_EQ(lpc_levinson(r, 4, lpc, errors), 4u);
  // The order-2 process leaves the noise alone from order 2 on: what the
  // encoder ranks orders by.
  EXPECT_EQ(errors[0], r[0]);
  EXPECT_LT(errors[1], 0.5 * errors[0]);
  EXPECT_LT(errors[2], 0.5 * errors[1]);
  EXPECT_NEAR(errors[4] / errors[2], 1.0, 0.01);
  const double* second = &lpc[1 * kMaxLpcOrder];
  EXPECT_NEAR(second[0], 1.6, 0.02);
  EXPECT_NEAR(second[1], -0.8, 0.02);
  int16_t q[2];
  ASSERT_TRUE(lpc_quantize(second, 2, 9, q));
  EXPECT_NEAR(q[0], 819, 12);
  EXPECT_NEAR(q[1], -410, 12);
  EXPECT_FALSE(lpc_quantize(second, 2, 15, q));  // 1.6 x 2^15 passes 16 bits
  const double silent[kMaxLpcOrder + 1] = {};
  EXPECT_EQ(lpc_levinson(silent, 4, lpc, errors), 0u);
}

}  // namespace
