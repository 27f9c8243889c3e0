// Wide decoded values to the host's formats, at the edges: full scale, the
// smallest steps, and (for 32 bits) the values a float cannot hold exactly.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "decoder/cpu.h"
#include "decoder/edge_values.h"
#include "stream/convert.h"

namespace {

std::vector<float> to_float(const std::vector<int32_t>& values, uint32_t bits) {
  std::vector<uint8_t> bytes(4 * values.size());
  convert_wide_to_float(values.data(), bytes.data(), static_cast<uint32_t>(values.size()), bits);
  std::vector<float> out(values.size());
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

std::vector<int16_t> to_s16(const std::vector<int32_t>& values, uint32_t bits) {
  std::vector<uint8_t> bytes(2 * values.size());
  convert_wide_to_s16(values.data(), bytes.data(), static_cast<uint32_t>(values.size()), bits);
  std::vector<int16_t> out(values.size());
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

TEST(ConvertWide, TwentyBitsAreExactAsFloatsAndTheirTopSixteenAsIntegers) {
  const std::vector<int32_t> v{524287, -524288, 1, -1, 0, 16, 15, -16, -17};
  EXPECT_EQ(to_float(v, 20),
            (std::vector<float>{524287 * 0x1p-19f, -1.0f, 0x1p-19f, -0x1p-19f, 0.0f, 16 * 0x1p-19f,
                                15 * 0x1p-19f, -16 * 0x1p-19f, -17 * 0x1p-19f}));
  // The top 16 bits: the floor of value / 16.
  EXPECT_EQ(to_s16(v, 20), (std::vector<int16_t>{32767, -32768, 0, -1, 0, 1, 0, -1, -2}));
}

TEST(ConvertWide, TwentyFourBitsAsBefore) {
  const std::vector<int32_t> v{8388607, -8388608, 1, -1, 256, 255, -257};
  EXPECT_EQ(to_float(v, 24), (std::vector<float>{8388607 * 0x1p-23f, -1.0f, 0x1p-23f, -0x1p-23f,
                                                 256 * 0x1p-23f, 255 * 0x1p-23f, -257 * 0x1p-23f}));
  EXPECT_EQ(to_s16(v, 24), (std::vector<int16_t>{32767, -32768, 0, -1, 1, 0, -2}));
}

// 32-bit values have more bits than a float's 24: they round to the nearest
// float (ties to even), so full scale rounds up to exactly 1.0.
TEST(ConvertWide, ThirtyTwoBitsRoundToTheNearestFloat) {
  const std::vector<int32_t> v{INT32_MAX,     INT32_MIN,      1,          -1,        (1 << 24) + 1,
                               (1 << 24) + 3, -(1 << 24) - 1, 0x40000040, 0x40000041};
  EXPECT_EQ(to_float(v, 32),
            (std::vector<float>{1.0f, -1.0f, 0x1p-31f, -0x1p-31f, 0x1p-7f, (0x1p24f + 4) * 0x1p-31f,
                                -0x1p-7f, 0.5f, 0.5f + 0x1p-24f}));
  EXPECT_EQ(to_s16(v, 32),
            (std::vector<int16_t>{32767, -32768, 0, -1, 256, 256, -257, 16384, 16384}));
}

// Every form the stream may pick gives the plain form's bytes: seeded values
// of each width with a share at their edges, at lengths that end inside and
// after the vector loop.
TEST(ConvertWide, EveryFloatFormMatchesThePlainOne) {
  std::vector<WideToFloat> forms{convert_select_wide_to_float(0),
                                 convert_select_wide_to_float(cpu_probe())};
#if defined(__x86_64__) || defined(__i386__)
  if ((cpu_probe() & kCpuAvx2) != 0) forms.push_back(&convert_wide_to_float_avx2);
#endif
  std::mt19937 rng(2020);
  for (int round = 0; round < 2000; ++round) {
    const uint32_t widths[] = {20, 24, 32};
    const uint32_t bits = widths[rng() % 3];
    std::vector<int32_t> values(rng() % 40);
    for (auto& v : values) {
      const auto raw = static_cast<int32_t>(rng());
      v = rng() % 3 == 0 ? edge_value(rng, bits) : bits == 32 ? raw : raw >> (32 - bits);
    }
    const auto n = static_cast<uint32_t>(values.size());
    std::vector<uint8_t> plain(4 * n + 4, 0xA5);
    convert_wide_to_float(values.data(), plain.data(), n, bits);
    for (const WideToFloat form : forms) {
      std::vector<uint8_t> fast(4 * n + 4, 0xA5);
      form(values.data(), fast.data(), n, bits);
      ASSERT_EQ(fast, plain) << "round " << round << " bits " << bits;
    }
  }
}

// The plain form but where i386 has AVX2.
TEST(ConvertWide, TheFloatFormFollowsTheFeatures) {
  EXPECT_EQ(convert_select_wide_to_float(0), &convert_wide_to_float);
  EXPECT_EQ(convert_select_wide_to_float(kCpuBmi2 | kCpuAvx512), &convert_wide_to_float);
#if defined(__i386__)
  EXPECT_EQ(convert_select_wide_to_float(kCpuAvx2), &convert_wide_to_float_avx2);
#else
  EXPECT_EQ(convert_select_wide_to_float(kCpuAvx2), &convert_wide_to_float);
#endif
}

}  // namespace
