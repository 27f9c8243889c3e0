// 20- and 32-bit ALAC files through the stand-in: each source kind plays
// them, float output is value / 2^(bits - 1) (rounded to nearest for 32 bits),
// 16-bit output their top 16 bits and the add-on's integers the values
// exactly, at full scale and the smallest steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/addon.h"
#include "support/open_stream.h"
#include "support/wide_alac.h"

namespace {

TEST(WideFiles, TwentyAndThirtyTwoBitsPlayThroughEverySourceInBothFormats) {
  ASSERT_NE(addon_plugin(), 0u);
  for (uint32_t bits : {20u, 32u}) {
    SCOPED_TRACE(std::to_string(bits) + " bits");
    std::vector<int32_t> pcm;
    const Bytes file = wide_alac_file(bits, wide_edge_samples(bits), &pcm);
    float scale = 1.0f;
    for (uint32_t b = 1; b < bits; ++b) scale *= 0.5f;
    const uint32_t integers = zova::kStreamFloat | zova::kAlacStreamIntegers;
    for (uint32_t flags : {0u, uint32_t{zova::kStreamFloat}, integers}) {
      std::vector<uint8_t> want;
      for (int32_t v : pcm) {
        if (flags == integers) {
          const uint32_t top = static_cast<uint32_t>(v) << (32 - bits);
          const auto* p = reinterpret_cast<const uint8_t*>(&top);
          want.insert(want.end(), p, p + 4);
        } else if (flags != 0) {
          const float f = static_cast<float>(v) * scale;
          const auto* p = reinterpret_cast<const uint8_t*>(&f);
          want.insert(want.end(), p, p + 4);
        } else {
          const auto s = static_cast<int16_t>(v >> (bits - 16));
          const auto* p = reinterpret_cast<const uint8_t*>(&s);
          want.insert(want.end(), p, p + 2);
        }
      }
      for (const SourceKind kind :
           {SourceKind::host_memory, SourceKind::host_local, SourceKind::host_user}) {
        SCOPED_TRACE(source_name(kind));
        const auto opened = open_stream(kind, file, flags);
        const HostStream stream = opened->stream;
        ASSERT_NE(stream, 0u) << zova_error();
        ChannelInfo info{};
        ASSERT_NE(zova_stream_info(stream, &info), 0);
        EXPECT_EQ(info.resolution, bits);
        const StreamOutput out = read_to_end(stream);
        EXPECT_TRUE(out.ended);
        EXPECT_EQ(out.bytes, want) << "flags " << flags;
        zova_stream_free(stream);
      }
    }
  }
}

}  // namespace
