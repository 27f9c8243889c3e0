// Every channel count and sample size through the encoder and back through
// the project's decoder, exactly.
#include <gtest/gtest.h>

#include "encoder/encoder_helpers.h"

namespace {

TEST(EncoderRoundTrip, EveryLayoutSizeAndSignal) {
  const Signal signals[] = {Signal::kSquare, Signal::kSilence, Signal::kNoise,
                            Signal::kDc,     Signal::kImpulse, Signal::kMusic};
  for (uint32_t channels = 1; channels <= 8; ++channels) {
    for (const uint32_t bits : {16u, 20u, 24u, 32u}) {
      for (const Signal signal : signals) {
        SCOPED_TRACE(std::to_string(channels) + " channels, " + std::to_string(bits) + " bits, " +
                     signal_name(signal));
        const ZovaAlacEncoderSettings s{channels, bits, 48000, 256, 1};
        const RoundTrip r = round_trip(s, make_signal(signal, channels, bits, 600));
        ASSERT_TRUE(r.created);
        EXPECT_TRUE(r.exact) << r.first_error;
        // Full-scale noise cannot be predicted: every element is stored as it is.
        if (signal == Signal::kNoise) {
          for (const ZovaAlacFrameStats& st : r.stats) {
            for (uint32_t el = 0; el < st.element_count; ++el)
              EXPECT_EQ(st.element[el].verbatim, 1);
          }
        }
      }
    }
  }
}

// Frame lengths from 1 up, a frame length one past 4096 and a short last frame.
TEST(EncoderRoundTrip, FrameLengths) {
  struct Case {
    uint32_t frame_length;
    uint32_t samples;
  };
  const Case cases[] = {{1, 5}, {2, 7}, {4095, 4095}, {4096, 4096 * 2 + 17}, {4097, 4096}};
  for (const Case& c : cases) {
    for (const uint32_t channels : {1u, 2u, 6u}) {
      for (const uint32_t bits : {16u, 24u, 32u}) {
        SCOPED_TRACE("frame length " + std::to_string(c.frame_length) + ", " +
                     std::to_string(channels) + " channels, " + std::to_string(bits) + " bits");
        const ZovaAlacEncoderSettings s{channels, bits, 44100, c.frame_length, 2};
        const RoundTrip r = round_trip(s, make_signal(Signal::kMusic, channels, bits, c.samples));
        ASSERT_TRUE(r.created);
        EXPECT_TRUE(r.exact) << r.first_error;
      }
    }
  }
}

// Every effort level, and the 16-bit input form, on music and noise.
TEST(EncoderRoundTrip, EffortsAndNarrowInput) {
  for (uint32_t effort = 0; effort <= ZOVA_ALAC_ENC_EFFORT_MAX; ++effort) {
    for (const Signal signal : {Signal::kMusic, Signal::kNoise, Signal::kTones}) {
      SCOPED_TRACE("effort " + std::to_string(effort) + ", " + signal_name(signal));
      const ZovaAlacEncoderSettings s{2, 16, 44100, 1024, effort};
      const std::vector<int32_t> pcm = make_signal(signal, 2, 16, 2500);
      const RoundTrip wide = round_trip(s, pcm);
      const RoundTrip narrow = round_trip(s, pcm, true);
      EXPECT_TRUE(wide.exact) << wide.first_error;
      EXPECT_TRUE(narrow.exact) << narrow.first_error;
      EXPECT_EQ(wide.bytes, narrow.bytes);
    }
  }
}

}  // namespace
