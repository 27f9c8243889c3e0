// The channel layout query: every stream names the order of its interleaved
// channels as a WAVE_FORMAT_EXTENSIBLE mask, through the add-on's own
// get_length mode, and the modes it does not have stay unavailable.
#include <gtest/gtest.h>

#include <bitset>
#include <string>
#include <vector>

#include "support/addon.h"
#include "support/manifest.h"
#include "support/paths.h"
#include "zova/host_table.h"
#include "zova/standin.h"

namespace {

TEST(ChannelMask, EachChannelCountNamesItsLayoutInOutputOrder) {
  ASSERT_NE(addon_plugin(), 0u);
  // The layouts of ALAC's 1 to 8 channels, as the stream orders them.
  const uint32_t expected[9] = {0, 0x4, 0x3, 0x7, 0x107, 0x37, 0x3F, 0x13F, 0xFF};
  std::vector<std::string> names = {"audio/s16_mono_48k_music.m4a", "audio/s16_stereo_44k_100.m4a"};
  for (const ManifestRow& row : load_manifest("multichannel"))
    names.push_back("multichannel/" + row.text("file"));
  std::bitset<9> seen;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    for (const uint32_t flags : {0u, uint32_t{ZOVA_STREAM_FLOAT}}) {
      const HostStream stream = zova_stream_open_file(fixture_path(name).c_str(), 0, 0, flags);
      ASSERT_NE(stream, 0u) << zova_error();
      ChannelInfo info{};
      ASSERT_NE(zova_stream_info(stream, &info), 0);
      ASSERT_GE(info.channels, 1u);
      ASSERT_LE(info.channels, 8u);
      const uint32_t mask = zova_stream_channel_mask(stream);
      EXPECT_EQ(mask, expected[info.channels]);
      EXPECT_EQ(std::bitset<32>(mask).count(), info.channels);
      EXPECT_EQ(zova_stream_length(stream, ZOVA_LENGTH_CHANNEL_MASK), uint64_t{mask});
      EXPECT_EQ(zova_error(), ZOVA_OK);
      // The format's type stays what it was: the layout has its own query.
      EXPECT_EQ(info.channel_type, 0x10E00u);
      seen.set(info.channels);
      zova_stream_free(stream);
    }
  }
  EXPECT_EQ(seen.count(), 8u);  // 1 to 8 channels
}

TEST(ChannelMask, AModeTheAddOnDoesNotHaveStaysUnavailable) {
  ASSERT_NE(addon_plugin(), 0u);
  const HostStream stream =
      zova_stream_open_file(fixture_path("audio/s16_stereo_44k_100.m4a").c_str(), 0, 0, 0);
  ASSERT_NE(stream, 0u) << zova_error();
  EXPECT_EQ(zova_stream_length(stream, ZOVA_LENGTH_CHANNEL_MASK + 1), UINT64_MAX);
  EXPECT_EQ(zova_error(), ZOVA_ERROR_NOT_AVAILABLE);
  zova_stream_free(stream);
  EXPECT_EQ(zova_stream_channel_mask(stream), 0u);  // a freed stream
}

}  // namespace
