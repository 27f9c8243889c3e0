// Every kernel table's output, low-bit and Rice kernels against their plain
// references, on seeded random inputs that reach every branch (weights 0 and
// not, shifts up to 40, strides 1 to 8, low-byte counts 0 to 3, positions up to
// and past the end), with a share of the values at their edges.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "decoder/bits.h"
#include "decoder/output.h"
#include "decoder/predictor.h"
#include "edge_values.h"
#include "frame_helpers.h"
#include "support/audio_fixtures.h"
#include "support/bit_writer.h"
#include "support/m4a_frames.h"
#include "support/reference_kernels.h"

namespace {

// Checks optimized decoder kernels by running them beside plain references on identical input. The
// parameterized tests take one kernel table per processor form; the random ones draw their cases
// from a generator with a fixed seed, so a failing round comes up again when the same build is
// rerun. Kernel and reference get separate buffers with the same initial fill, and bit-reading
// tests copy one reader so both start at the same bit. Comparing whole buffers and reader state
// then exposes wrong values, stray writes and wrong consumption. The last tests decode complete
// audio tracks with every table and check how feature bits and the environment choose a table.
int32_t random_sample(std::mt19937& rng) {
  const auto raw = static_cast<int32_t>(rng());
  switch (rng() % 5) {
    case 0:
      return raw;
    case 1:
      // The arithmetic shift keeps the sign and leaves a 24-bit range, -2^23 to 2^23 - 1; the next
      // case leaves 16 bits in the same way.
      return raw >> 8;
    case 2:
      return raw >> 16;
    case 3:
      return edge_value(rng, rng() % 2 == 0 ? 16 : 24);
    default:
      // The cast comes before the subtraction so that the result can be negative: the remainders 0
      // to 4 become -2 to 2.
      return static_cast<int32_t>(rng() % 5) - 2;
  }
}

// One random input for a stereo output kernel. All four vectors hold count entries, and count may
// be 0, so kernels also meet empty blocks. The 16-bit test leaves the low parts and low_bytes
// unused.
struct StereoCase {
  std::vector<int32_t> first, second;
  std::vector<uint32_t> first_low, second_low;
  uint32_t count, stride, shift, weight, low_bytes;
};

StereoCase stereo_case(std::mt19937& rng) {
  StereoCase c;
  c.count = rng() % 70;
  c.stride = 1 + rng() % 8;
  const uint32_t edge_shifts[] = {0, 1, 30, 31, 32, 33, 255};
  c.shift = rng() % 4 == 0 ? edge_shifts[rng() % 7] : rng() % 3 == 0 ? rng() % 41 : rng() % 32;
  const uint32_t edge_weights[] = {1, 2, 127, 128, 255, 0x80000000u, UINT32_MAX};
  c.weight = rng() % 4 == 0   ? 0
             : rng() % 4 == 0 ? edge_weights[rng() % 7]
             : rng() % 3 == 0 ? rng()
                              : rng() % 256;
  c.low_bytes = rng() % 4;
  const uint32_t edge_low[] = {0, UINT32_MAX, 0x80, 0x7F, 0x8000, 0x800000};
  for (uint32_t i = 0; i < c.count; ++i) {
    c.first.push_back(random_sample(rng));
    c.second.push_back(random_sample(rng));
    c.first_low.push_back(rng() % 4 == 0 ? edge_low[rng() % 6] : rng());
    c.second_low.push_back(rng() % 4 == 0 ? edge_low[rng() % 6] : rng());
  }
  return c;
}

class KernelTable : public ::testing::TestWithParam<KernelForm> {};

INSTANTIATE_TEST_SUITE_P(Forms, KernelTable, ::testing::ValuesIn(kernel_forms()),
                         [](const ::testing::TestParamInfo<KernelForm>& form) {
                           // GoogleTest needs the suffixes to be unique and made of letters,
                           // digits and underscores, so the name of each kernel form has to meet
                           // that.
                           return form.param.name;
                         });

TEST_P(KernelTable, StereoOutput16MatchesReference) {
  std::mt19937 rng(4242);
  int fitting = 0;
  for (int round = 0; round < 3000; ++round) {
    const StereoCase c = stereo_case(rng);
    // Guard values show any write outside the element's output channels.
    std::vector<int16_t> fast(c.count * c.stride + 4, 0x5A5A), slow = fast;
    const bool fast_fits = GetParam().kernels.stereo16(c.first.data(), c.second.data(), fast.data(),
                                                       c.stride, c.count, c.shift, c.weight);
    const bool slow_fits = stereo_output16_reference(c.first.data(), c.second.data(), slow.data(),
                                                     c.stride, c.count, c.shift, c.weight);
    ASSERT_EQ(fast, slow) << "round " << round << " stride " << c.stride << " weight " << c.weight;
    ASSERT_EQ(fast_fits, slow_fits) << "round " << round;
    fitting += slow_fits ? 1 : 0;
  }
  // Both answers were met, so each was compared.
  EXPECT_GT(fitting, 0);
  EXPECT_LT(fitting, 3000);
}

TEST_P(KernelTable, StereoOutput24MatchesReference) {
  std::mt19937 rng(2424);
  int fitting = 0;
  for (int round = 0; round < 3000; ++round) {
    const StereoCase c = stereo_case(rng);
    std::vector<int32_t> fast(c.count * c.stride + 4, 0x5A5A5A5A), slow = fast;
    const uint32_t sizes[] = {20, 24, 32};
    const uint32_t sample_size = sizes[rng() % 3];
    const bool fast_fits = GetParam().kernels.stereo24(
        c.first.data(), c.second.data(), c.low_bytes, c.first_low.data(), c.second_low.data(),
        fast.data(), c.stride, c.count, c.shift, c.weight, sample_size);
    const bool slow_fits = stereo_output24_reference(
        c.first.data(), c.second.data(), c.low_bytes, c.first_low.data(), c.second_low.data(),
        slow.data(), c.stride, c.count, c.shift, c.weight, sample_size);
    ASSERT_EQ(fast, slow) << "round " << round << " low bytes " << c.low_bytes;
    ASSERT_EQ(fast_fits, slow_fits) << "round " << round << " size " << sample_size;
    fitting += slow_fits ? 1 : 0;
  }
  // Both answers were met, so each was compared.
  EXPECT_GT(fitting, 0);
  EXPECT_LT(fitting, 3000);
}

// One channel at the strides of every layout's lone elements (mono, the
// centre and LFE of 5.1 and 7.1), 16 and wide.
TEST_P(KernelTable, MonoOutputMatchesReference) {
  std::mt19937 rng(1661);
  int fitting[2] = {0, 0};
  for (int round = 0; round < 3000; ++round) {
    StereoCase c = stereo_case(rng);
    c.stride = 1 + rng() % 8;
    std::vector<int16_t> fast16(c.count * c.stride + 4, 0x5A5A), slow16 = fast16;
    const bool fast16_fits =
        GetParam().kernels.mono16(c.first.data(), fast16.data(), c.stride, c.count);
    const bool slow16_fits =
        mono_output16_reference(c.first.data(), slow16.data(), c.stride, c.count);
    ASSERT_EQ(fast16, slow16) << "round " << round << " stride " << c.stride;
    ASSERT_EQ(fast16_fits, slow16_fits) << "round " << round;
    const uint32_t sizes[] = {20, 24, 32};
    const uint32_t sample_size = sizes[rng() % 3];
    std::vector<int32_t> fast24(c.count * c.stride + 4, 0x5A5A5A5A), slow24 = fast24;
    const bool fast24_fits =
        GetParam().kernels.mono24(c.first.data(), c.low_bytes, c.first_low.data(), fast24.data(),
                                  c.stride, c.count, sample_size);
    const bool slow24_fits =
        mono_output24_reference(c.first.data(), c.low_bytes, c.first_low.data(), slow24.data(),
                                c.stride, c.count, sample_size);
    ASSERT_EQ(fast24, slow24) << "round " << round << " low bytes " << c.low_bytes;
    ASSERT_EQ(fast24_fits, slow24_fits) << "round " << round << " size " << sample_size;
    fitting[0] += slow16_fits ? 1 : 0;
    fitting[1] += slow24_fits ? 1 : 0;
  }
  for (const int f : fitting) {
    EXPECT_GT(f, 0);
    EXPECT_LT(f, 3000);
  }
}

// Weight 1, shift 1: second = 100 - (1 x 10 >> 1) = 95, first = 95 + 10.
TEST_P(KernelTable, StereoOutputWeightOneShiftOne) {
  const int32_t a[1] = {100}, b[1] = {10};
  // The reference runs here as well, so it is held to values worked out by hand and not merely to
  // agreement with the kernels. Deducing the list's type requires both entries to have the same
  // function pointer type.
  for (auto output : {GetParam().kernels.stereo16, &stereo_output16_reference}) {
    int16_t out[2] = {0, 0};
    output(a, b, out, 2, 1, 1, 1);
    EXPECT_EQ(out[0], 105);
    EXPECT_EQ(out[1], 95);
  }
}

TEST_P(KernelTable, LowBitsMatchReferenceUpToAndPastTheEnd) {
  std::mt19937 rng(77);
  for (int round = 0; round < 3000; ++round) {
    // At most 79 bytes, while the largest request, 2 channels of 39 values at 24 bits, needs 234,
    // so many rounds run out of data partway. Size 0 gives a reader with nothing to read.
    std::vector<uint8_t> data(rng() % 80);
    // Bytes all ones or all zeros in a share of the rounds: the edges of
    // every field at once.
    const uint32_t fill = rng() % 4;
    for (auto& byte : data) {
      byte = fill == 0 ? 0xFF : fill == 1 ? 0x00 : static_cast<uint8_t>(rng());
    }
    const uint32_t channels = 1 + rng() % 2;
    const uint32_t count = rng() % 40;
    // Three quarters of the rounds use whole bytes (8, 16 or 24 bits); the rest take any width
    // from 1 to 24.
    const uint32_t bits = rng() % 4 == 0 ? 1 + rng() % 24 : 8 * (1 + rng() % 3);
    BitReader a = bits_begin(data.data(), static_cast<uint32_t>(data.size()));
    // Skipping 0 to 11 bits starts most reads off a byte boundary, and can already pass the end
    // when data holds 0 or 1 byte.
    bits_skip(&a, rng() % 12);
    // The copy must follow the skip, so that both readers begin at the same bit and then advance
    // independently.
    BitReader b = a;
    std::vector<uint32_t> fast[2], slow[2];
    // Both channels are filled even when only one is read, so a write to the second array in a
    // one-channel round shows up as a difference.
    for (uint32_t c = 0; c < 2; ++c) {
      fast[c].assign(count, 0xA5A5A5A5);
      slow[c].assign(count, 0xA5A5A5A5);
    }
    uint32_t* fast_low[2] = {fast[0].data(), fast[1].data()};
    uint32_t* slow_low[2] = {slow[0].data(), slow[1].data()};
    GetParam().kernels.low_bits(&a, fast_low, channels, count, bits);
    bits_read_low_bytes_reference(&b, slow_low, channels, count, bits);
    ASSERT_EQ(fast[0], slow[0]) << round;
    ASSERT_EQ(fast[1], slow[1]) << round;
    ASSERT_EQ(bits_position(&a), bits_position(&b)) << round;
    ASSERT_EQ(bits_within(&a), bits_within(&b)) << round;
    // The raw fields are compared besides the position, so a kernel cannot pass by splitting the
    // same position differently between cursor and bit offset.
    ASSERT_EQ(a.cursor, b.cursor) << round;
    ASSERT_EQ(a.bit_offset, b.bit_offset) << round;
  }
}

// Short blocks of dense ones run off the end of their storage: the reader
// state afterwards (pinned at the end, bits counted beyond it) must be the
// reference's, field by field.
TEST_P(KernelTable, RiceReaderStatePastTheEndMatchesReference) {
  std::mt19937 rng(31337);
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> data(rng() % 24);
    // Each bit is the OR of two random bits and so is 1 with a chance of 3/4.
    for (auto& byte : data) byte = static_cast<uint8_t>(rng() | rng());
    RiceParams p;
    p.escape_width = rng() % 33;
    p.initial_history = static_cast<int32_t>(rng() % 40000);
    p.rice_limit = rng() % 4 == 0 ? rng() % 40 : 14;
    p.history_mult = static_cast<int32_t>(rng() % 200);
    // The mask is derived from rice_limit and has to be computed after it is set; a stale mask
    // would describe a different limit.
    p.run_limit_mask = rice_limit_mask(p.rice_limit);
    const uint32_t count = 1 + rng() % 60;
    BitReader a = bits_begin(data.data(), static_cast<uint32_t>(data.size()));
    bits_skip(&a, rng() % 10);
    BitReader b = a;
    // Both buffers start at 7, so entries that neither decoder writes stay equal, and an entry
    // written by just one of them normally differs.
    std::vector<int32_t> fast(count, 7), slow(count, 7);
    // The return values must match too, whether decoding succeeds or fails.
    ASSERT_EQ(GetParam().kernels.rice_residuals(&a, fast.data(), count, p),
              rice_decode_residuals_reference(&b, slow.data(), count, p))
        << round;
    ASSERT_EQ(fast, slow) << round;
    ASSERT_EQ(a.cursor, b.cursor) << round;
    ASSERT_EQ(a.bit_offset, b.bit_offset) << round;
    ASSERT_EQ(a.past_end, b.past_end) << round;
  }
}

// Long blocks with sparse and dense bits: runs, escapes, every k and both
// history regimes, well inside the storage.
TEST_P(KernelTable, RiceLongBlocksMatchReference) {
  std::mt19937 rng(8086);
  for (int round = 0; round < 400; ++round) {
    std::vector<uint8_t> data(64 + rng() % 4000);
    const uint32_t density = rng() % 3;
    for (auto& byte : data) {
      // ANDing random bytes thins out the ones: a bit is set with a chance of 1/8 at density 0,
      // 1/4 at density 1 and 1/2 at density 2.
      byte = static_cast<uint8_t>(rng());
      if (density == 0) byte &= static_cast<uint8_t>(rng() & rng());
      if (density == 1) byte &= static_cast<uint8_t>(rng());
    }
    RiceParams p;
    p.escape_width = 16 + rng() % 10;
    // A caller may pass any history, below 0 included.
    p.initial_history =
        rng() % 8 == 0 ? -static_cast<int32_t>(rng() % 100000) : static_cast<int32_t>(rng() % 256);
    p.rice_limit = 10 + rng() % 6;
    p.history_mult = static_cast<int32_t>(rng() % 2 == 0 ? 40 : rng() % 256);
    p.run_limit_mask = rice_limit_mask(p.rice_limit);
    const uint32_t count = 1 + rng() % 4096;
    BitReader a = bits_begin(data.data(), static_cast<uint32_t>(data.size()));
    BitReader b = a;
    std::vector<int32_t> fast(count, 7), slow(count, 7);
    ASSERT_EQ(GetParam().kernels.rice_residuals(&a, fast.data(), count, p),
              rice_decode_residuals_reference(&b, slow.data(), count, p))
        << round;
    ASSERT_EQ(fast, slow) << round;
    ASSERT_EQ(bits_position(&a), bits_position(&b)) << round;
  }
}

// Blocks written by the tests' encoder from residuals with a share at their
// edges (the N-bit limits, the 32-bit extremes, zero runs), under parameters
// at theirs: escape widths 0 to 32, Rice limits 0 to 40, histories that wrap.
// Each block must decode to exactly the residuals written, with every kernel.
TEST_P(KernelTable, RiceEdgeBlocksDecodeToTheirResiduals) {
  std::mt19937 rng(1616);
  for (int round = 0; round < 2000; ++round) {
    RiceBlockPlan plan;
    const uint32_t widths[] = {0, 1, 15, 16, 17, 24, 25, 31, 32};
    plan.escape_width = rng() % 2 == 0 ? widths[rng() % 9] : rng() % 33;
    plan.initial_history = static_cast<int32_t>(rng() % 256);
    plan.rice_limit = rng() % 3 == 0 ? rng() % 41 : 14;
    // The product is formed before the division, which allows multipliers from 0 to 446: 255 x 7 =
    // 1785, and 1785 / 4 = 446.
    plan.history_mult = static_cast<int32_t>((rng() % 256) * (rng() % 8) / 4);
    plan.widen_instead_of_truncating = rng() % 4 == 0;
    const uint32_t count = 1 + rng() % 300;
    std::vector<int32_t> residuals(count);
    for (auto& r : residuals) {
      const auto small = static_cast<int32_t>(rng() % 64) - 32;
      // A third of the residuals are forced to 0, so that neighbouring zeros form runs; the others
      // start from a value between -32 and 31.
      r = rng() % 3 == 0 ? 0 : or_edge(rng, small, plan.escape_width, 3);
    }
    BitWriter w;
    // The writer gets the address of the residuals, so the comparisons below use the vector as it
    // stands after this call.
    write_rice_block(w, &residuals, plan);
    std::vector<uint8_t> bytes = w.bytes();
    const auto length = static_cast<uint32_t>(bytes.size());
    // The initializer is positional: width, history, limit, multiplier, mask. Swapping two members
    // of the same type would still compile and would decode with the wrong parameters.
    const RiceParams p{plan.escape_width, plan.initial_history, plan.rice_limit, plan.history_mult,
                       rice_limit_mask(plan.rice_limit)};
    BitReader a = bits_begin(bytes.data(), length);
    BitReader b = a;
    std::vector<int32_t> fast(count, 7), slow(count, 7);
    ASSERT_TRUE(GetParam().kernels.rice_residuals(&a, fast.data(), count, p)) << round;
    ASSERT_TRUE(rice_decode_residuals_reference(&b, slow.data(), count, p)) << round;
    ASSERT_EQ(slow, residuals) << round;
    ASSERT_EQ(fast, residuals) << round;
    // The position is held to the bits written, not to the byte length: a block of 13 bits stored
    // in 2 bytes must leave the reader at 13, not 16.
    ASSERT_EQ(bits_position(&a), w.bit_count()) << round;
    ASSERT_EQ(bits_position(&b), w.bit_count()) << round;
  }
}

// One channel's block and its prediction's parameters, edges a share of the
// time: written by the tests' encoder from residuals that rebuild samples of
// every size (some leaving their bits), at any bit offset, and then whole, cut
// short, with a bit turned, or replaced by as many random bytes. A `roaring`
// block, under Rice limits of 16 to 22, holds residuals of +-32767 and
// -32768, which drive the history to a parameter of 16, and now and then one
// of up to 2^18 read at it: values of up to 25 bits, more than a 32-bit bit
// window is sure to hold.
struct ReadCase {
  std::vector<uint8_t> bytes;
  uint32_t skip;  // bits before the block
  RiceParams params;
  uint32_t count, order, shift;
  std::vector<int16_t> coefficients;
};

ReadCase read_case(std::mt19937& rng, bool roaring = false) {
  ReadCase c;
  const uint32_t widths[] = {1, 8, 15, 16, 17, 20, 24, 25, 26, 31, 32};
  const uint32_t bits = roaring ? widths[4 + rng() % 7] : widths[rng() % 11];
  const uint32_t orders[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 12, 16, 17, 24, 30, 31};
  c.order = rng() % 2 == 0 ? orders[rng() % 15] : rng() % 32;
  c.shift = rng() % 16;
  c.count = rng() % 3 == 0 ? 1 + rng() % 40 : 1 + rng() % 4096;
  const bool edges = rng() % 4 == 0;
  for (uint32_t j = 0; j < c.order; ++j) {
    c.coefficients.push_back(edges
                                 ? edge_coefficient(rng)
                                 : static_cast<int16_t>(static_cast<int32_t>(rng() % 2048) - 1024));
  }
  RiceBlockPlan plan;
  plan.escape_width = bits;
  plan.initial_history = rng() % 2 == 0 ? 10 : static_cast<int32_t>(rng() % 256);
  plan.rice_limit = rng() % 4 == 0 ? rng() % 41 : 14;
  plan.history_mult = rng() % 2 == 0 ? 40 : static_cast<int32_t>((rng() % 256) * (rng() % 8) / 4);
  plan.widen_instead_of_truncating = rng() % 4 == 0;
  if (roaring) {
    plan.rice_limit = 16 + rng() % 7;
    plan.history_mult = rng() % 2 == 0 ? 40 : static_cast<int32_t>(200 + rng() % 247);
  }
  // Edge residuals in a third of the blocks: one usually rebuilds samples
  // outside their bits, which the vector forms do again the long way.
  const uint32_t loud = rng() % 4;
  const bool edgy = rng() % 3 == 0;
  std::vector<int32_t> residuals(c.count);
  for (auto& r : residuals) {
    const auto raw = static_cast<int32_t>(rng());
    const int32_t usual = loud == 0 ? raw >> 20 : rng() % 5 == 0 ? 0 : raw >> 27;
    r = edgy ? or_edge(rng, usual, bits, 40) : usual;
    if (roaring && rng() % 16 != 0) {
      const int32_t loudest[] = {32767, -32767, -32768};
      r = rng() % 24 == 0
              ? static_cast<int32_t>(131070 + rng() % 131070) * (rng() % 2 == 0 ? 1 : -1)
              : loudest[rng() % 3];
    }
  }
  BitWriter w;
  c.skip = rng() % 8;
  w.bits(rng(), c.skip);
  write_rice_block(w, &residuals, plan);
  w.bits(rng(), 32);
  c.bytes = w.bytes();
  c.params = RiceParams{plan.escape_width, plan.initial_history, plan.rice_limit, plan.history_mult,
                        rice_limit_mask(plan.rice_limit)};
  switch (rng() % 6) {
    case 0:
      c.bytes.resize(1 + rng() % c.bytes.size());
      break;
    case 1:
      c.bytes[rng() % c.bytes.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
      break;
    case 2:
      for (auto& byte : c.bytes) byte = static_cast<uint8_t>(rng() & rng());
      break;
    default:
      break;
  }
  return c;
}

// The kernel tables with a form `has` picks; on x86_64 and i386 every
// processor with BMI2 and AVX2 has one.
template <class Has>
std::vector<KernelForm> forms_with(const Has& has) {
  std::vector<KernelForm> forms;
  for (const KernelForm& form : kernel_forms()) {
    if (has(form.kernels)) forms.push_back(form);
  }
#if defined(__x86_64__) || defined(__i386__)
  if ((cpu_probe() & (kCpuBmi2 | kCpuAvx2)) == (kCpuBmi2 | kCpuAvx2)) {
    EXPECT_FALSE(forms.empty());
  }
#endif
  return forms;
}

// A case's bytes as an exact-size heap copy (so that a stray read is caught
// by the address sanitizer), and a reader at its block.
struct CaseBytes {
  std::unique_ptr<uint8_t[]> copy;
  BitReader start;
};

CaseBytes case_bytes(const ReadCase& c) {
  const auto length = static_cast<uint32_t>(c.bytes.size());
  CaseBytes b{std::unique_ptr<uint8_t[]>(new uint8_t[length]), {}};
  std::memcpy(b.copy.get(), c.bytes.data(), length);
  b.start = bits_begin(b.copy.get(), length);
  bits_skip(&b.start, c.skip);
  return b;
}

// Reading a channel's block while predicting it must end as reading it whole
// and then predicting it with the plain references: the verdict and the
// reader's state always, the samples and the adapted coefficients where the
// block is read whole.
TEST(KernelReading, ReadWhilePredictingMatchesReadThenPredict) {
  const std::vector<KernelForm> forms =
      forms_with([](const DecoderKernels& k) { return k.read_predict != nullptr; });
  std::mt19937 rng(4242);
  uint32_t refused = 0;
  uint32_t read = 0;
  for (int round = 0; round < 1800; ++round) {
    const ReadCase c = read_case(rng, round >= 1500);
    const CaseBytes bytes = case_bytes(c);
    const BitReader start = bytes.start;
    BitReader want_reader = start;
    std::vector<int32_t> residuals(c.count, 7);
    std::vector<int32_t> want(c.count, 0x5A5A5A5A);
    std::vector<int16_t> want_coefficients = c.coefficients;
    const bool ok =
        rice_decode_residuals_reference(&want_reader, residuals.data(), c.count, c.params);
    if (ok) {
      predictor_run_reference(residuals.data(), want.data(), c.count, c.params.escape_width,
                              want_coefficients.data(), c.order, c.shift);
    }
    (ok ? read : refused) += 1;
    for (const KernelForm& form : forms) {
      BitReader reader = start;
      std::vector<int32_t> scratch(c.count, 7);
      std::vector<int32_t> got(c.count, 0x5A5A5A5A);
      std::vector<int16_t> coefficients = c.coefficients;
      const bool got_ok =
          form.kernels.read_predict(&reader, scratch.data(), got.data(), c.count, c.params,
                                    c.params.escape_width, coefficients.data(), c.order, c.shift);
      const std::string where = form.name + " round " + std::to_string(round);
      ASSERT_EQ(got_ok, ok) << where;
      ASSERT_EQ(reader.cursor, want_reader.cursor) << where;
      ASSERT_EQ(reader.bit_offset, want_reader.bit_offset) << where;
      ASSERT_EQ(reader.past_end, want_reader.past_end) << where;
      if (!ok) continue;
      ASSERT_EQ(got, want) << where;
      ASSERT_EQ(coefficients, want_coefficients) << where;
    }
  }
  EXPECT_GT(refused, 200u);
  EXPECT_GT(read, 600u);
}

// The same for a pair whose first block is read: its second block read while
// both channels are predicted, against the references on both.
TEST(KernelReading, ReadWhilePredictingAPairMatchesReadThenPredict) {
  const std::vector<KernelForm> forms =
      forms_with([](const DecoderKernels& k) { return k.read_predict_pair != nullptr; });
  std::mt19937 rng(5353);
  uint32_t refused = 0;
  uint32_t read = 0;
  for (int round = 0; round < 1800; ++round) {
    const ReadCase c = read_case(rng, round >= 1500);
    // The first channel: residuals of its own, an order and coefficients.
    const uint32_t orders[] = {1, 2, 3, 4, 5, 8, 12, 16, 31};
    const uint32_t first_order = rng() % 2 == 0 ? orders[rng() % 9] : rng() % 32;
    const uint32_t first_shift = rng() % 16;
    std::vector<int16_t> first_coefficients;
    for (uint32_t j = 0; j < first_order; ++j) {
      first_coefficients.push_back(static_cast<int16_t>(static_cast<int32_t>(rng() % 2048) - 1024));
    }
    std::vector<int32_t> first(c.count);
    const bool edgy = rng() % 3 == 0;
    for (auto& r : first) {
      const int32_t usual = static_cast<int32_t>(rng()) >> 27;
      r = edgy ? or_edge(rng, usual, c.params.escape_width, 50) : usual;
    }
    const CaseBytes bytes = case_bytes(c);
    const BitReader start = bytes.start;
    BitReader want_reader = start;
    std::vector<int32_t> second(c.count, 7);
    std::vector<int32_t> want[2] = {std::vector<int32_t>(c.count, 0x5A5A5A5A),
                                    std::vector<int32_t>(c.count, 0x5A5A5A5A)};
    std::vector<int16_t> want_coefficients[2] = {first_coefficients, c.coefficients};
    const bool ok = rice_decode_residuals_reference(&want_reader, second.data(), c.count, c.params);
    if (ok) {
      predictor_run_reference(first.data(), want[0].data(), c.count, c.params.escape_width,
                              want_coefficients[0].data(), first_order, first_shift);
      predictor_run_reference(second.data(), want[1].data(), c.count, c.params.escape_width,
                              want_coefficients[1].data(), c.order, c.shift);
    }
    (ok ? read : refused) += 1;
    for (const KernelForm& form : forms) {
      BitReader reader = start;
      std::vector<int32_t> residuals[2] = {first, std::vector<int32_t>(c.count, 7)};
      std::vector<int32_t> got[2] = {std::vector<int32_t>(c.count, 0x5A5A5A5A),
                                     std::vector<int32_t>(c.count, 0x5A5A5A5A)};
      std::vector<int16_t> coefficients[2] = {first_coefficients, c.coefficients};
      int32_t* const residual_pointers[2] = {residuals[0].data(), residuals[1].data()};
      int32_t* const sample_pointers[2] = {got[0].data(), got[1].data()};
      int16_t* const coefficient_pointers[2] = {coefficients[0].data(), coefficients[1].data()};
      const uint32_t order[2] = {first_order, c.order};
      const uint32_t shift[2] = {first_shift, c.shift};
      const bool got_ok = form.kernels.read_predict_pair(
          &reader, residual_pointers, sample_pointers, c.count, c.params, c.params.escape_width,
          coefficient_pointers, order, shift);
      const std::string where = form.name + " round " + std::to_string(round) + " orders " +
                                std::to_string(first_order) + "/" + std::to_string(c.order);
      ASSERT_EQ(got_ok, ok) << where;
      ASSERT_EQ(reader.cursor, want_reader.cursor) << where;
      ASSERT_EQ(reader.bit_offset, want_reader.bit_offset) << where;
      ASSERT_EQ(reader.past_end, want_reader.past_end) << where;
      if (!ok) continue;
      for (uint32_t ch = 0; ch < 2; ++ch) {
        ASSERT_EQ(got[ch], want[ch]) << where << " channel " << ch;
        ASSERT_EQ(coefficients[ch], want_coefficients[ch]) << where << " channel " << ch;
      }
    }
  }
  EXPECT_GT(refused, 200u);
  EXPECT_GT(read, 600u);
}

#if defined(__x86_64__) || defined(__i386__)
// A block read in parts of any size, each going on from where the last
// stopped, must end as one read whole: every value, the reader's state and
// the verdict; each part reaches its goal unless the block has ended.
TEST(KernelReading, ABlockReadInPartsEndsAsReadWhole) {
  if ((cpu_probe() & kCpuBmi2) == 0) GTEST_SKIP() << "no BMI2";
  std::mt19937 rng(977);
  for (int round = 0; round < 1500; ++round) {
    const ReadCase c = read_case(rng);
    const auto length = static_cast<uint32_t>(c.bytes.size());
    BitReader want_reader = bits_begin(c.bytes.data(), length);
    bits_skip(&want_reader, c.skip);
    BitReader reader = want_reader;
    std::vector<int32_t> want(c.count, 7);
    std::vector<int32_t> got(c.count, 7);
    const bool ok = rice_decode_residuals_reference(&want_reader, want.data(), c.count, c.params);
    RicePart part = rice_part_begin(c.params);
    const uint32_t most = rng() % 2 == 0 ? 8 : 300;
    while (!part.ended) {
      const uint32_t upto = part.done + 1 + rng() % most;
      rice_decode_part_bmi2(&reader, got.data(), c.count, c.params, &part, upto);
      ASSERT_TRUE(part.ended || part.done >= upto) << round;
    }
    ASSERT_EQ(!part.failed, ok) << round;
    ASSERT_EQ(reader.cursor, want_reader.cursor) << round;
    ASSERT_EQ(reader.bit_offset, want_reader.bit_offset) << round;
    ASSERT_EQ(reader.past_end, want_reader.past_end) << round;
    ASSERT_EQ(got, want) << round;
  }
}
#endif

// Whole fixtures through the decoder with each kernel table and with the
// reference kernels: the outputs must agree byte for byte (the conformance
// test holds the default one to the source PCM).
TEST(KernelFixtures, EveryKernelTableDecodesEveryFixtureAlike) {
  std::vector<KernelForm> forms = kernel_forms();
  // The reference goes last, so outputs[0] comes from the first kernel form and outputs[k] lines
  // up with forms[k] in the failure message.
  forms.push_back({"reference", 0, reference_kernels()});
  for (const AudioFixture& fixture : audio_fixtures()) {
    M4aTrack track;
    std::string error;
    ASSERT_TRUE(m4a_read_track(audio_fixture_path(fixture.file), &track, &error)) << error;
    std::vector<std::vector<uint8_t>> outputs;
    for (const KernelForm& form : forms) {
      AlacDecoder* d = decoder_create_with_kernels(
          track.codec_data.data(), static_cast<uint32_t>(track.codec_data.size()), form.kernels);
      ASSERT_NE(d, nullptr) << fixture.file;
      std::vector<uint8_t> all;
      // Four bytes per sample covers both output widths. Widening to size_t first keeps the
      // product out of 32-bit arithmetic; 4096 frames of 2 channels need 32768 bytes.
      std::vector<uint8_t> out(size_t{decoder_frame_length(d)} * d->channels * 4);
      for (const std::vector<uint8_t>& frame : track.frames) {
        const uint32_t count =
            decoder_decode_frame(d, frame.data(), static_cast<uint32_t>(frame.size()), out.data());
        // The buffer is reused for each frame, so only the bytes this frame produced are appended.
        // The count is per channel: 4096 samples of 16-bit stereo give 4096 x 2 x 2 = 16384 bytes,
        // and other sample sizes take 4 bytes each.
        const size_t bytes = size_t{count} * d->channels * (d->sample_size == 16 ? 2 : 4);
        all.insert(all.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(bytes));
      }
      decoder_free(d);
      outputs.push_back(all);
    }
    // Without this check, decoders that all produced nothing would agree with one another and the
    // test would pass.
    EXPECT_FALSE(outputs[0].empty()) << fixture.file;
    for (size_t k = 1; k < outputs.size(); ++k) {
      EXPECT_EQ(outputs[k], outputs[0]) << fixture.file << ": " << forms[k].name;
    }
  }
}

// The environment switch narrows the kernels of every decoder created after
// it is set; what is not a number leaves every feature allowed.
TEST(KernelSelection, EnvironmentMaskNarrowsTheFeatures) {
  struct Case {
    const char* text;
    uint32_t mask;
  };
  for (const Case& c :
       {Case{"0", 0}, Case{"1", kCpuBmi2}, Case{"0x2", kCpuAvx2}, Case{"3", kCpuBmi2 | kCpuAvx2},
        Case{"6", kCpuAvx2 | kCpuAvx512}, Case{"7", kCpuAll}, Case{"0x100", 0}, Case{"", kCpuAll},
        Case{"avx2", kCpuAll}, Case{"1x", kCpuAll}}) {
    ASSERT_EQ(setenv("ZOVA_ALAC_CPU_MASK", c.text, 1), 0);
    EXPECT_EQ(cpu_mask_from_environment(), c.mask) << '"' << c.text << '"';
  }
  ASSERT_EQ(unsetenv("ZOVA_ALAC_CPU_MASK"), 0);
  EXPECT_EQ(cpu_mask_from_environment(), kCpuAll);

  Config config;
  ASSERT_EQ(setenv("ZOVA_ALAC_CPU_MASK", "0", 1), 0);
  DecoderPtr portable(config);
  ASSERT_EQ(unsetenv("ZOVA_ALAC_CPU_MASK"), 0);
  DecoderPtr fastest(config);
  const DecoderKernels plain = kernels_select(0);
  const DecoderKernels best = kernels_select(cpu_probe());
  EXPECT_EQ(portable.d->kernels.rice_residuals, plain.rice_residuals);
  EXPECT_EQ(portable.d->kernels.predict, plain.predict);
  EXPECT_EQ(portable.d->kernels.predict_pair, plain.predict_pair);
  EXPECT_EQ(fastest.d->kernels.rice_residuals, best.rice_residuals);
  EXPECT_EQ(fastest.d->kernels.predict, best.predict);
  EXPECT_EQ(fastest.d->kernels.predict_pair, best.predict_pair);
}

// The table follows each feature bit on its own.
TEST(KernelSelection, EachFeatureSelectsItsKernels) {
  const DecoderKernels plain = kernels_select(0);
  EXPECT_EQ(plain.rice_residuals, &rice_decode_residuals);
  EXPECT_EQ(plain.predict, &predictor_run);
  EXPECT_EQ(plain.predict_pair, &predictor_run_pair);
#if defined(__x86_64__) || defined(__i386__)
  EXPECT_EQ(kernels_select(kCpuBmi2).rice_residuals, &rice_decode_residuals_bmi2);
  EXPECT_EQ(kernels_select(kCpuBmi2).predict, &predictor_run);
  EXPECT_EQ(kernels_select(kCpuAvx2).rice_residuals, &rice_decode_residuals);
  EXPECT_EQ(kernels_select(kCpuAvx2).predict, &predictor_run_avx2);
  EXPECT_EQ(kernels_select(kCpuAvx2).predict_pair, &predictor_run_pair_avx2);
  EXPECT_EQ(kernels_select(kCpuBmi2).stereo24, &stereo_output24);
  EXPECT_EQ(kernels_select(kCpuAvx2).stereo16, &stereo_output16_avx2);
  EXPECT_EQ(kernels_select(kCpuAvx2).stereo24, &stereo_output24_avx2);
  EXPECT_EQ(kernels_select(kCpuAvx2).low_bits, &bits_read_low_bytes_avx2);
  EXPECT_EQ(kernels_select(0).mono16, &mono_output16);
  EXPECT_EQ(kernels_select(0).mono24, &mono_output24);
#if defined(__i386__)
  EXPECT_EQ(kernels_select(kCpuAvx2).mono16, &mono_output16_avx2);
  EXPECT_EQ(kernels_select(kCpuAvx2).mono24, &mono_output24_avx2);
#else
  EXPECT_EQ(kernels_select(kCpuAvx2).mono16, &mono_output16);
  EXPECT_EQ(kernels_select(kCpuAvx2).mono24, &mono_output24);
#endif
  // The 512-bit pair needs AVX2 too; it changes nothing else.
  EXPECT_EQ(kernels_select(kCpuAvx512).predict_pair, &predictor_run_pair);
  EXPECT_EQ(kernels_select(kCpuAvx2 | kCpuAvx512).predict_pair, &predictor_run_pair_avx512);
  EXPECT_EQ(kernels_select(kCpuAvx2 | kCpuAvx512).predict, &predictor_run_avx2);
  EXPECT_EQ(kernels_select(kCpuAvx2 | kCpuAvx512).stereo16, &stereo_output16_avx2);
  // Singles are held for a partner where pairs interleave.
  EXPECT_FALSE(kernels_select(kCpuBmi2).pair_singles);
  EXPECT_TRUE(kernels_select(kCpuAvx2).pair_singles);
#endif
  EXPECT_FALSE(plain.pair_singles);
  EXPECT_EQ(plain.read_predict, nullptr);
#if defined(__x86_64__) || defined(__i386__)
  // Reading while predicting takes both the Rice and the vector features.
  EXPECT_EQ(kernels_select(kCpuBmi2).read_predict, nullptr);
  EXPECT_EQ(kernels_select(kCpuAvx2).read_predict, nullptr);
  EXPECT_EQ(kernels_select(kCpuBmi2 | kCpuAvx2).read_predict, &predictor_read_run_avx2);
  EXPECT_EQ(kernels_select(kCpuBmi2 | kCpuAvx2).read_predict_pair, &predictor_read_run_pair_avx2);
  EXPECT_EQ(kernels_select(kCpuAll).read_predict_pair, &predictor_read_run_pair_avx512);
#endif
}

}  // namespace
