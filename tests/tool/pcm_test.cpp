// The vector forms of the float to 24-bit conversion against the plain one:
// values at the edges of the range and of each byte, every count up to a few
// vectors (the tails each form leaves to the next), and a seeded run.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/pcm.h"

namespace {

using tool::PcmKernel;

std::vector<uint8_t> float_bytes(const std::vector<int32_t>& values) {
  std::vector<uint8_t> bytes(4 * values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    const float f = static_cast<float>(values[i]) * 0x1p-23f;
    std::memcpy(&bytes[4 * i], &f, 4);
  }
  return bytes;
}

// The conversion of `values` with `kernel`, and whether it wrote past its
// 3 bytes per value (a guard after them must keep its bytes).
std::vector<uint8_t> convert(PcmKernel kernel, const std::vector<int32_t>& values) {
  const std::vector<uint8_t> in = float_bytes(values);
  constexpr size_t kGuard = 64;
  std::vector<uint8_t> out(3 * values.size() + kGuard, 0xA5);
  tool::floats_to_s24_with(kernel, in.data(), values.size(), out.data());
  for (size_t i = 3 * values.size(); i < out.size(); ++i) {
    EXPECT_EQ(out[i], 0xA5) << "wrote past the output at byte " << i;
  }
  out.resize(3 * values.size());
  return out;
}

std::vector<uint8_t> expected_bytes(const std::vector<int32_t>& values) {
  std::vector<uint8_t> out;
  for (int32_t v : values)
    for (int b = 0; b < 3; ++b)
      out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * b)));
  return out;
}

TEST(PcmConversion, FloatsToS24EveryFormMatchesThePlainOne) {
  const int32_t top = (1 << 23) - 1;
  const int32_t bottom = -(1 << 23);
  const std::vector<int32_t> edges = {
      0,         1,      -1,     top,     top - 1,  bottom,   bottom + 1, 0xFF,      0x100,
      -0x100,    -0x101, 0xFFFF, 0x10000, -0x10000, -0x10001, 0x7F0000,   -0x7F0001, 0x123456,
      -0x123456, 2,      -2,     0x800,   -0x800,   top / 2,  bottom / 2};
  std::mt19937 rng(2024);
  std::vector<int32_t> seeded(100003);
  for (int32_t& v : seeded) {
    // A quarter of the values at an edge, the rest anywhere in the range.
    v = rng() % 4 == 0 ? edges[rng() % edges.size()]
                       : static_cast<int32_t>(rng() % (1u << 24)) + bottom;
  }
  ASSERT_EQ(convert(PcmKernel::plain, edges), expected_bytes(edges));
  for (const PcmKernel kernel : {PcmKernel::ssse3, PcmKernel::avx2}) {
    if (!tool::pcm_kernel_available(kernel)) continue;
    SCOPED_TRACE(kernel == PcmKernel::ssse3 ? "ssse3" : "avx2");
    // Every count from none to a few vectors: each form's tail.
    for (size_t count = 0; count <= edges.size(); ++count) {
      const std::vector<int32_t> values(edges.begin(),
                                        edges.begin() + static_cast<ptrdiff_t>(count));
      EXPECT_EQ(convert(kernel, values), expected_bytes(values)) << count << " values";
    }
    EXPECT_EQ(convert(kernel, seeded), convert(PcmKernel::plain, seeded));
    EXPECT_EQ(convert(kernel, seeded), expected_bytes(seeded));
  }
}

}  // namespace
