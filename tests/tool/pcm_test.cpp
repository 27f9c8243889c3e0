// The vector forms of the float to 24-bit conversion, and of encode's
// unpacking of 24-bit input, against the plain ones: values at the edges of
// the range and of each byte, every count up to a few vectors (the tails each
// form leaves to the next), and a seeded run.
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

struct Unpacked {
  std::vector<int32_t> values;
  uint32_t dropped;
  bool operator==(const Unpacked&) const = default;
};

// `bytes` as packed 24-bit values through `kernel`, checking that nothing is
// written past the values.
Unpacked unpack(PcmKernel kernel, const std::vector<uint8_t>& bytes, bool big_endian,
                uint32_t shift) {
  const size_t count = bytes.size() / 3;
  std::vector<int32_t> out(count + 16, 0x5A5A5A5A);
  const uint32_t dropped =
      tool::s24_to_ints_with(kernel, bytes.data(), count, big_endian, shift, out.data());
  for (size_t i = count; i < out.size(); ++i)
    EXPECT_EQ(out[i], 0x5A5A5A5A) << "wrote past the output at value " << i;
  out.resize(count);
  return {out, dropped};
}

// What the values are, byte by byte.
Unpacked expected_values(const std::vector<uint8_t>& bytes, bool big_endian, uint32_t shift) {
  Unpacked u{{}, 0};
  for (size_t i = 0; i + 3 <= bytes.size(); i += 3) {
    const uint32_t b0 = bytes[i + (big_endian ? 2 : 0)], b1 = bytes[i + 1];
    const uint32_t b2 = bytes[i + (big_endian ? 0 : 2)];
    int32_t v = static_cast<int32_t>(b0 | b1 << 8 | b2 << 16);
    if (v >= 1 << 23) v -= 1 << 24;
    u.values.push_back(v >> (shift - 8));
    u.dropped |= (static_cast<uint32_t>(v) << 8) & ((1u << shift) - 1);
  }
  return u;
}

TEST(PcmConversion, S24ToIntsEveryFormMatchesThePlainOne) {
  const std::vector<uint8_t> edges = {
      0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80, 0x01, 0x00, 0x00,
      0x00, 0x00, 0x01, 0x10, 0x00, 0x00, 0xF0, 0xFF, 0xFF, 0x12, 0x34, 0x56, 0xAB, 0xCD, 0xEF,
      0x00, 0x80, 0x00, 0x00, 0x00, 0x7F, 0xFF, 0x00, 0x80, 0x10, 0x20, 0x30, 0x0F, 0x00, 0x00,
      0x00, 0xF0, 0x0F, 0xFF, 0x7F, 0x00, 0x01, 0x02, 0x03, 0xFE, 0xFD, 0xFC, 0x55, 0xAA, 0x55};
  std::mt19937 rng(2025);
  std::vector<uint8_t> seeded(3 * 50001);
  for (uint8_t& b : seeded) b = static_cast<uint8_t>(rng());
  for (const bool big : {false, true}) {
    // 20 valid bits: every low nibble clear, and then one set late in the run.
    std::vector<uint8_t> twenty = seeded;
    const size_t lowest = big ? 2 : 0;
    for (size_t i = lowest; i < twenty.size(); i += 3) twenty[i] &= 0xF0;
    std::vector<uint8_t> one_stray = twenty;
    one_stray[3 * 49990 + lowest] |= 0x04;
    for (const uint32_t shift : {8u, 12u}) {
      SCOPED_TRACE(std::string(big ? "big" : "little") + "-endian, shift " + std::to_string(shift));
      ASSERT_EQ(unpack(PcmKernel::plain, edges, big, shift), expected_values(edges, big, shift));
      ASSERT_EQ(unpack(PcmKernel::plain, twenty, big, 12).dropped, 0u);
      ASSERT_EQ(unpack(PcmKernel::plain, one_stray, big, 12).dropped, 0x4u << 8);
      for (const PcmKernel kernel : {PcmKernel::ssse3, PcmKernel::avx2}) {
        if (!tool::pcm_kernel_available(kernel)) continue;
        SCOPED_TRACE(kernel == PcmKernel::ssse3 ? "ssse3" : "avx2");
        for (size_t count = 0; count <= edges.size() / 3; ++count) {
          const std::vector<uint8_t> bytes(edges.begin(),
                                           edges.begin() + static_cast<ptrdiff_t>(3 * count));
          EXPECT_EQ(unpack(kernel, bytes, big, shift), expected_values(bytes, big, shift))
              << count << " values";
        }
        for (const auto* run : {&seeded, &twenty, &one_stray})
          EXPECT_EQ(unpack(kernel, *run, big, shift), expected_values(*run, big, shift));
      }
    }
  }
}

}  // namespace
