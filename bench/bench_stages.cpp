// One benchmark per decoding stage, each on data shaped like music: a small
// encoder here makes the Rice streams and the predictor residuals, so that
// every kernel sees the code lengths and adaptation walks of real files.
// Counters: items_per_second is samples (one channel) or fields per second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

#include "decoder/bits.h"
#include "decoder/cpu.h"
#include "decoder/kernels.h"
#include "decoder/output.h"
#include "decoder/predictor.h"
#include "decoder/rice.h"
#include "stream/convert.h"
#include "support/bit_writer.h"
#include "support/reference_kernels.h"
#include "zova/standin.h"

namespace {

// Times the decoder's kernels one by one on inputs built before the clock starts, from fixed
// seeds, so that every form of a kernel gets the same work. Builders such as rice_case and
// predictor_case return an input together with the answer expected from it, and the Rice and
// predictor benchmarks compare a real run with that answer, so a wrong kernel reports an error
// instead of a speed. Missing processor features are checked before a kernel that needs them is
// called. Whatever a run uses up, the bit reader or the adapting coefficients, is set up again
// inside each iteration.
constexpr uint32_t kBlock = 4096;

// The adaptive Rice code of `residuals`, as the decoder's rules read it back,
// followed by zero bytes as a frame's later fields would be.
std::vector<uint8_t> rice_encode(std::vector<int32_t>* residuals, const RiceParams& p) {
  BitWriter w;
  write_rice_block(w, residuals,
                   RiceBlockPlan{p.escape_width, p.initial_history, p.rice_limit, p.history_mult});
  std::vector<uint8_t> bytes = w.bytes();
  // The padded size is what callers give to bits_begin and what the bits/sample counter divides,
  // so these 16 bytes add 128 / 4096, about 0.03 bits a sample, to that figure.
  bytes.resize(bytes.size() + 16, 0);
  return bytes;
}

// Laplacian residuals of the given mean magnitude, with some silent stretches.
std::vector<int32_t> music_residuals(uint32_t count, double scale, uint32_t seed) {
  std::mt19937 rng(seed);
  // An exponential distribution's parameter is the inverse of its mean, so scale must be above
  // zero. The magnitude gets its sign from a separate draw below, which makes the values
  // Laplacian.
  std::exponential_distribution<double> magnitude(1.0 / scale);
  std::vector<int32_t> r(count);
  for (uint32_t i = 0; i < count; ++i) {
    // The fourth run of 512 values in every seven is quiet: in a block of 4096 that is indexes
    // 1536 to 2047 alone.
    const bool quiet = (i / 512) % 7 == 3;
    // Dividing by scale brings the mean down to 1 whatever the loudness, and the cast drops the
    // fraction, so well over half of the quiet values become 0. With scale 600, a draw of 900
    // gives 900 in a loud stretch and 1 in a quiet one.
    const auto m = static_cast<int32_t>(magnitude(rng) / (quiet ? scale : 1.0));
    r[i] = (rng() & 1) != 0 ? m : -m;
  }
  return r;
}

// An encoded block with its answer: bits decodes to residuals only under the same params, so the
// three are built together and must not be changed apart.
struct RiceCase {
  std::vector<uint8_t> bits;
  std::vector<int32_t> residuals;
  RiceParams params;
};

RiceCase rice_case(uint32_t escape_width, double scale) {
  RiceCase c;
  c.residuals = music_residuals(kBlock, scale, 5);
  // The mask is derived from the same 14 that stands two fields before it, so the two must change
  // together. The params are set before rice_encode because the encoder and the timed decoder both
  // have to use them.
  c.params = RiceParams{escape_width, 10, 14, 40, rice_limit_mask(14)};
  c.bits = rice_encode(&c.residuals, c.params);
  return c;
}

template <bool kReference>
void BM_RiceBlock(benchmark::State& state) {
  const RiceCase c =
      rice_case(static_cast<uint32_t>(state.range(0)), static_cast<double>(state.range(1)));
  // With flags 0 the test below cannot fail, so the portable form runs on every processor. The
  // BMI2 form is asked for only after the probe has confirmed it.
  const uint32_t flags = state.range(2) != 0 ? kCpuBmi2 : 0;
  if ((cpu_probe() & flags) != flags) {
    state.SkipWithError("no LZCNT/BMI2 on this processor");
    return;
  }
  // Both branches yield a plain function pointer, chosen once here, so the timed loop pays for an
  // indirect call but not for the selection. The reference form ignores flags.
  const auto decode =
      kReference ? &rice_decode_residuals_reference : kernels_select(flags).rice_residuals;
  std::vector<int32_t> out(kBlock);
  {
    // One untimed decode proves the kernel right on this input before its speed is measured. The
    // reader is scoped to this block since decoding moves it forward.
    BitReader r = bits_begin(c.bits.data(), static_cast<uint32_t>(c.bits.size()));
    if (!decode(&r, out.data(), kBlock, c.params) || out != c.residuals) {
      state.SkipWithError("the encoded block does not decode back");
      return;
    }
  }
  for (auto _ : state) {
    // A reader left over from the last iteration would stand at the end of the block, so each
    // decode starts with a new one.
    BitReader r = bits_begin(c.bits.data(), static_cast<uint32_t>(c.bits.size()));
    benchmark::DoNotOptimize(decode(&r, out.data(), kBlock, c.params));
    benchmark::DoNotOptimize(out.data());
    // Together with DoNotOptimize on the buffer, this makes the compiler treat the output as read,
    // so the stores cannot be dropped as dead.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
  state.counters["bits/sample"] = static_cast<double>(8 * c.bits.size()) / kBlock;
}
// Arguments: escape width, mean residual magnitude (16-bit and 24-bit music),
// and 1 for the LZCNT/BMI2 form of the decoder (0: the portable one).
BENCHMARK_TEMPLATE(BM_RiceBlock, false)
    ->Args({17, 60, 0})
    ->Args({17, 600, 0})
    ->Args({25, 6000, 0})
    ->Args({17, 60, 1})
    ->Args({17, 600, 1})
    ->Args({25, 6000, 1});
// The third argument stays 0 here: the reference decoder has no processor-specific form to choose.
BENCHMARK_TEMPLATE(BM_RiceBlock, true)->Args({17, 60, 0})->Args({17, 600, 0})->Args({25, 6000, 0});

// Header-style fixed fields of 1 to 16 bits and a 32-bit one.
void BM_BitReaderFields(benchmark::State& state) {
  std::mt19937 rng(3);
  std::vector<uint8_t> data(64 * 1024);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  // These 18 widths add up to 158 bits, which is 6 more than a multiple of 8, so successive passes
  // start at bit offsets 0, 6, 4 and 2 within a byte and the reads meet varied alignments.
  constexpr uint32_t kWidths[] = {3, 4, 12, 1, 2, 1, 32, 8, 8, 4, 4, 3, 5, 16, 16, 16, 16, 7};
  uint64_t fields = 0;
  for (auto _ : state) {
    BitReader r = bits_begin(data.data(), static_cast<uint32_t>(data.size()));
    uint32_t sum = 0;
    // The position is tested only between passes. Stopping 64 bytes (512 bits) before the end
    // leaves room for the last pass of 158 bits, so no read runs past the data. Widening the table
    // beyond 512 bits would break this.
    while (bits_position(&r) < 8 * (data.size() - 64)) {
      for (uint32_t w : kWidths) sum += bits_read(&r, w);
      // Counted as the loop runs, because the number of passes follows from the widths and the
      // data size: here 3316 passes, or 59688 fields, an iteration.
      fields += std::size(kWidths);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(fields));
}
BENCHMARK(BM_BitReaderFields);

// Residuals an encoder with the decoder's own adaptation would write for a
// music-like signal; the predictor turns them back into that signal.
struct PredictorCase {
  // The coefficients are the starting ones, before any adaptation. Running the predictor over
  // residuals from any other state would not give signal back.
  std::vector<int32_t> residuals;
  std::vector<int32_t> signal;
  std::vector<int16_t> coefficients;
};

PredictorCase predictor_case(uint32_t order, uint32_t shift) {
  PredictorCase c;
  std::mt19937 rng(11);
  std::normal_distribution<double> noise(0.0, 40.0);
  c.signal.resize(kBlock);
  for (uint32_t i = 0; i < kBlock; ++i) {
    const double t = i / 44100.0;
    // The three tones peak at 9400 together, and the noise has a deviation of 40, so the signal
    // stays well inside the 16-bit sample size the predictors are run with.
    const double v = 6000 * std::sin(2 * std::numbers::pi * 220 * t) +
                     2500 * std::sin(2 * std::numbers::pi * 1375 * t) +
                     900 * std::sin(2 * std::numbers::pi * 4100 * t) + noise(rng);
    c.signal[i] = static_cast<int32_t>(v);
  }
  // The size must stay kMaxPredictorOrder + 1, since the benchmarks copy that many entries from
  // here with memcpy whatever the order is.
  c.coefficients.assign(kMaxPredictorOrder + 1, 0);
  if (order >= 1 && order < kMaxPredictorOrder) {
    // This is 1.0 in fixed point, so the first prediction is simply the previous sample: with
    // shift 9, (512 * (s[i-1] - base) + 256) >> 9 is s[i-1] - base, and adding base gives s[i-1].
    c.coefficients[0] = static_cast<int16_t>(1 << shift);
  }
  c.residuals.resize(kBlock);
  // The encoder side: residual = signal - prediction, with the decoder's own
  // adaptation, so that the reference run gives the signal back.
  std::vector<int16_t> coef = c.coefficients;
  const std::vector<int32_t>& s = c.signal;
  c.residuals[0] = s[0];
  for (uint32_t i = 1; i < kBlock; ++i) {
    if (order == 0) {
      c.residuals[i] = s[i];
      continue;
    }
    // The full prediction reads order + 1 earlier samples, so until then each residual is the
    // difference from the sample before. With order 4, indexes 1 to 4 are differences and index 5
    // is the first to be predicted, with s[0] as its base. Orders from kMaxPredictorOrder up use
    // differences throughout.
    if (order >= kMaxPredictorOrder || i <= order) {
      c.residuals[i] = s[i] - s[i - 1];
      continue;
    }
    const int32_t base = s[i - order - 1];
    int32_t sum = 0;
    for (uint32_t j = 0; j < order; ++j) sum += coef[j] * (s[i - 1 - j] - base);
    // Half of the divisor, so that the shift rounds to nearest: 256 for shift 9. Shift 0 has
    // nothing to round and would otherwise shift by a negative count.
    const int32_t rounding = shift == 0 ? 0 : 1 << (shift - 1);
    int32_t e = s[i] - base - ((sum + rounding) >> shift);
    // The residual has to be stored before the loop below, which uses e up as its budget for
    // adaptation.
    c.residuals[i] = e;
    // Coefficients move by one step each, from the oldest sample to the newest, until the error is
    // spent. With shift 9, e = 5 and d = 1200, -600, 1024, the steps take 1 * 2, 2 * 1 and 3 * 2,
    // so e goes 3, 1, -5 and the walk stops after three coefficients. A different order or
    // stopping point would make the encoder and decoder drift apart.
    for (uint32_t j = 0; j < order && e != 0; ++j) {
      const int32_t d = base - s[i - order + j];
      const int32_t sign = (d > 0) - (d < 0);
      const int32_t a = d < 0 ? -d : d;
      if (e > 0) {
        coef[order - 1 - j] = static_cast<int16_t>(coef[order - 1 - j] - sign);
        e -= static_cast<int32_t>(j + 1) * (a >> shift);
        if (e <= 0) break;
      } else {
        coef[order - 1 - j] = static_cast<int16_t>(coef[order - 1 - j] + sign);
        // The magnitude is rounded up here but down in the positive branch, as an arithmetic shift
        // of -a would do: for a = 600 and shift 9 the step is 2, against 1 above. Making the two
        // branches symmetrical would change the residuals.
        e += static_cast<int32_t>(j + 1) * ((a + (1 << shift) - 1) >> shift);
        if (e >= 0) break;
      }
    }
  }
  return c;
}

// Which form of the predictor a benchmark runs.
enum PredictorForm { kReferenceForm, kPortableForm, kVectorForm };

// Gives the three forms one signature, with the sample size fixed at 16 bits. The coefficients are
// working state, so a caller passes a copy, and it must have checked for AVX2 before asking for
// kVectorForm.
void run_predictor(PredictorForm form, const int32_t* residuals, int32_t* samples, uint32_t count,
                   int16_t* coefs, uint32_t order, uint32_t shift) {
  switch (form) {
    case kReferenceForm:
      predictor_run_reference(residuals, samples, count, 16, coefs, order, shift);
      break;
    case kPortableForm:
      predictor_run(residuals, samples, count, 16, coefs, order, shift);
      break;
    case kVectorForm:
      predictor_run_avx2(residuals, samples, count, 16, coefs, order, shift);
      break;
  }
}

template <PredictorForm kForm>
void BM_Predictor(benchmark::State& state) {
  if (kForm == kVectorForm && (cpu_probe() & kCpuAvx2) == 0) {
    state.SkipWithError("no AVX2 on this processor");
    return;
  }
  const auto order = static_cast<uint32_t>(state.range(0));
  const uint32_t shift = 9;
  const PredictorCase c = predictor_case(order, shift);
  std::vector<int32_t> samples(kBlock);
  {
    std::vector<int16_t> coefs = c.coefficients;
    run_predictor(kForm, c.residuals.data(), samples.data(), kBlock, coefs.data(), order, shift);
    // Order 0 is run but not compared; for the other orders the output must equal the signal
    // exactly.
    if (order != 0 && samples != c.signal) {
      state.SkipWithError("the residuals do not predict the signal back");
      return;
    }
  }
  for (auto _ : state) {
    int16_t coefs[kMaxPredictorOrder + 1];
    // Without this copy, the second iteration would start from the coefficients the first one left
    // behind and follow another adaptation path. The copy is timed too, but is tiny beside 4096
    // predictions.
    std::memcpy(coefs, c.coefficients.data(), sizeof coefs);
    run_predictor(kForm, c.residuals.data(), samples.data(), kBlock, coefs, order, shift);
    benchmark::DoNotOptimize(samples.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}
BENCHMARK_TEMPLATE(BM_Predictor, kPortableForm)
    ->ArgsProduct({{0, 4, 6, 8, 12, 16, 20, 24, 30, 31}});
BENCHMARK_TEMPLATE(BM_Predictor, kVectorForm)->ArgsProduct({{1, 2, 4, 6, 8, 12, 16, 20, 24, 30}});
BENCHMARK_TEMPLATE(BM_Predictor, kReferenceForm)->Arg(0)->Arg(4)->Arg(6)->Arg(8)->Arg(16)->Arg(31);

// Both channels of a stereo frame at once, as the decoder runs them, of orders
// range(0) and range(1); items are samples of one channel.
// The third argument picks the kernel: 0 the AVX2 pair, 1 the AVX-512 one.
void BM_PredictorPairVector(benchmark::State& state) {
  const bool wide = state.range(2) != 0;
  const uint32_t needed = wide ? kCpuAvx2 | kCpuAvx512 : kCpuAvx2;
  // Compares with the whole mask, because the wide kernel needs both feature bits and a nonzero
  // result could mean just one of them.
  if ((cpu_probe() & needed) != needed) {
    state.SkipWithError(wide ? "no AVX-512 on this processor" : "no AVX2 on this processor");
    return;
  }
  const auto pair = wide ? &predictor_run_pair_avx512 : &predictor_run_pair_avx2;
  const auto order = static_cast<uint32_t>(state.range(0));
  const auto second_order = static_cast<uint32_t>(state.range(1));
  const uint32_t shift = 9;
  const PredictorCase c = predictor_case(order, shift);
  // predictor_case has a fixed seed, so both channels carry the same signal. They differ in
  // residuals and coefficients only when the orders differ.
  const PredictorCase d = predictor_case(second_order, shift);
  std::vector<int32_t> first(kBlock), second(kBlock);
  const int32_t* residuals[2] = {c.residuals.data(), d.residuals.data()};
  int32_t* samples[2] = {first.data(), second.data()};
  const uint32_t orders[2] = {order, second_order};
  const uint32_t shifts[2] = {shift, shift};
  for (auto _ : state) {
    int16_t a[kMaxPredictorOrder + 1], b[kMaxPredictorOrder + 1];
    std::memcpy(a, c.coefficients.data(), sizeof a);
    std::memcpy(b, d.coefficients.data(), sizeof b);
    int16_t* coefs[2] = {a, b};
    pair(residuals, samples, kBlock, 16, coefs, orders, shifts);
    benchmark::DoNotOptimize(first.data());
    benchmark::DoNotOptimize(second.data());
    benchmark::ClobberMemory();
  }
  // Checking after the loop needs no extra run: every iteration starts from the same state, so the
  // buffers of the last one stand for all.
  if (first != c.signal || second != d.signal) {
    state.SkipWithError("the residuals do not predict the signal back");
    return;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBlock * 2);
}
BENCHMARK(BM_PredictorPairVector)
    ->ArgsProduct({{4}, {4, 8}, {0, 1}})
    ->Args({6, 6, 0})
    ->Args({6, 6, 1})
    ->Args({8, 8, 0})
    ->Args({8, 8, 1})
    ->Args({8, 16, 0})
    ->Args({12, 12, 0})
    ->Args({16, 16, 0});

#if defined(__x86_64__)
// One channel's block read and predicted, of order range(0): range(1) 0 reads
// the whole block and then predicts it, 1 reads it while predicting, a Rice
// step a sample. Items are samples.
void BM_ReadAndPredict(benchmark::State& state) {
  // Checked once for both modes: the separate one uses a BMI2 reader followed by an AVX2
  // predictor.
  if ((cpu_probe() & (kCpuAvx2 | kCpuBmi2)) != (kCpuAvx2 | kCpuBmi2)) {
    state.SkipWithError("no AVX2 and BMI2 on this processor");
    return;
  }
  const auto order = static_cast<uint32_t>(state.range(0));
  const bool together = state.range(1) != 0;
  const uint32_t shift = 9;
  PredictorCase c = predictor_case(order, shift);
  const RiceParams params{16, 10, 14, 40, rice_limit_mask(14)};
  const std::vector<uint8_t> bits = rice_encode(&c.residuals, params);
  std::vector<int32_t> residuals(kBlock);
  std::vector<int32_t> samples(kBlock);
  // Both modes go through this one function, so they share the same setup cost and the same check,
  // and every call begins with new coefficients and a reader at the first bit.
  const auto run = [&]() {
    int16_t coefs[kMaxPredictorOrder + 1];
    std::memcpy(coefs, c.coefficients.data(), sizeof coefs);
    BitReader r = bits_begin(bits.data(), static_cast<uint32_t>(bits.size()));
    if (together) {
      return predictor_read_run_avx2(&r, residuals.data(), samples.data(), kBlock, params, 16,
                                     coefs, order, shift);
    }
    // The result is kept rather than tested at once, so prediction runs in either case and the
    // caller gets the decoder's verdict.
    const bool ok = rice_decode_residuals_bmi2(&r, residuals.data(), kBlock, params);
    predictor_run_avx2(residuals.data(), samples.data(), kBlock, 16, coefs, order, shift);
    return ok;
  };
  if (!run() || samples != c.signal) {
    state.SkipWithError("the block does not decode to the signal");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(run());
    benchmark::DoNotOptimize(samples.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}
BENCHMARK(BM_ReadAndPredict)->ArgsProduct({{2, 4, 8, 16}, {0, 1}});
#endif

struct Channels {
  std::vector<int32_t> first, second;
  std::vector<uint32_t> first_low, second_low;
};

// Uniform noise centred about zero, with separate 8-bit low parts. These kernels do the same
// arithmetic on any values, so no music-like shape is built. bits must be below 32 for the shift
// that makes the mask.
Channels channels(uint32_t bits) {
  std::mt19937 rng(13);
  Channels c;
  const uint32_t mask = (uint32_t{1} << bits) - 1;
  for (uint32_t i = 0; i < kBlock; ++i) {
    c.first.push_back(static_cast<int32_t>(rng() & mask) - static_cast<int32_t>(mask / 2));
    c.second.push_back(static_cast<int32_t>(rng() & mask) - static_cast<int32_t>(mask / 2));
    c.first_low.push_back(rng() & 0xFF);
    c.second_low.push_back(rng() & 0xFF);
  }
  return c;
}

// Output kernels: the tests' reference, the portable form, and the form the
// decoder picks for this processor.
enum OutputForm { kOutputReference, kOutputPortable, kOutputFastest };

DecoderKernels output_kernels(OutputForm form) {
  // The reference set comes from the test support code; the other two come from the decoder's own
  // selector, where 0 means no processor features.
  if (form == kOutputReference) return reference_kernels();
  return kernels_select(form == kOutputPortable ? 0 : cpu_probe());
}

// Argument: the interlacing weight (0: channels pass through).
template <OutputForm kForm>
void BM_StereoOutput16(benchmark::State& state) {
  const Channels c = channels(16);
  const auto weight = static_cast<uint32_t>(state.range(0));
  const auto output = output_kernels(kForm).stereo16;
  std::vector<int16_t> out(2 * kBlock);
  for (auto _ : state) {
    output(c.first.data(), c.second.data(), out.data(), 2, kBlock, 1, weight);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // Counts one item for each pair of samples, whereas BM_LowBits and BM_PredictorPairVector count
  // both channels, so their rates are not directly comparable.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}
BENCHMARK_TEMPLATE(BM_StereoOutput16, kOutputPortable)->Arg(0)->Arg(1);
BENCHMARK_TEMPLATE(BM_StereoOutput16, kOutputFastest)->Arg(0)->Arg(1);
BENCHMARK_TEMPLATE(BM_StereoOutput16, kOutputReference)->Arg(0)->Arg(1);

// Arguments: the interlacing weight, the count of uncompressed low bytes.
template <OutputForm kForm>
void BM_StereoOutput24(benchmark::State& state) {
  // Only 16 bits a channel, because the low byte supplies the other 8 of a 24-bit sample when the
  // second argument is 1.
  const Channels c = channels(16);
  const auto weight = static_cast<uint32_t>(state.range(0));
  const auto low = static_cast<uint32_t>(state.range(1));
  const auto output = output_kernels(kForm).stereo24;
  std::vector<int32_t> out(2 * kBlock);
  for (auto _ : state) {
    output(c.first.data(), c.second.data(), low, c.first_low.data(), c.second_low.data(),
           out.data(), 2, kBlock, 1, weight, 24);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}
BENCHMARK_TEMPLATE(BM_StereoOutput24, kOutputPortable)->Args({1, 0})->Args({1, 1});
BENCHMARK_TEMPLATE(BM_StereoOutput24, kOutputFastest)->Args({1, 0})->Args({1, 1});
BENCHMARK_TEMPLATE(BM_StereoOutput24, kOutputReference)->Args({1, 0})->Args({1, 1});

// The uncompressed low bits of a 24-bit frame: 8 bits per sample and channel.
template <OutputForm kForm>
void BM_LowBits(benchmark::State& state) {
  std::mt19937 rng(17);
  // Two channels of 4096 bytes, with 16 to spare because the skip below pushes the last field into
  // one more byte.
  std::vector<uint8_t> data(2 * kBlock + 16);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  std::vector<uint32_t> a(kBlock), b(kBlock);
  const auto read = output_kernels(kForm).low_bits;
  for (auto _ : state) {
    BitReader r = bits_begin(data.data(), static_cast<uint32_t>(data.size()));
    // Puts every 8-bit field across a byte boundary, so a kernel cannot pass for fast by copying
    // whole bytes.
    bits_skip(&r, 3);
    uint32_t* low[2] = {a.data(), b.data()};
    read(&r, low, 2, kBlock, 8);
    benchmark::DoNotOptimize(a.data());
    benchmark::DoNotOptimize(b.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBlock * 2);
}
BENCHMARK_TEMPLATE(BM_LowBits, kOutputPortable);
BENCHMARK_TEMPLATE(BM_LowBits, kOutputFastest);

void BM_Convert24ToFloat(benchmark::State& state) {
  const Channels c = channels(24);
  std::vector<float> out(kBlock);
  for (auto _ : state) {
    // The converter writes through a byte pointer; backing it with a float vector gives the right
    // size, 4 bytes a value, and the right alignment.
    convert_wide_to_float(c.first.data(), reinterpret_cast<uint8_t*>(out.data()), kBlock, 24);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}
BENCHMARK(BM_Convert24ToFloat);

void BM_Convert24To16(benchmark::State& state) {
  const Channels c = channels(24);
  std::vector<int16_t> out(kBlock);
  for (auto _ : state) {
    // Takes the same input as BM_Convert24ToFloat, from the same seed, so the two output formats
    // can be compared; here the output is 2 bytes a value.
    convert_wide_to_s16(c.first.data(), reinterpret_cast<uint8_t*>(out.data()), kBlock, 24);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}
BENCHMARK(BM_Convert24To16);

// The host's 16-bit to float conversion that float output of 16-bit audio uses.
void BM_Convert16ToFloatHost(benchmark::State& state) {
  std::vector<int16_t> in(kBlock);
  std::mt19937 rng(19);
  for (auto& v : in) v = static_cast<int16_t>(rng());
  std::vector<float> out(kBlock);
  // The table is fetched once outside the loop, so the time covers the call through its pointer
  // and the conversion, not the lookup.
  const HostFunctionTable* host = zova_host_table();
  for (auto _ : state) {
    host->int_to_float(in.data(), out.data(), kBlock, 2);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}
BENCHMARK(BM_Convert16ToFloatHost);

}  // namespace
