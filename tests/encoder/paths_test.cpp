// Each choice the encoder can make, made at least once: the table says which
// case covers which path, and the encoder's own report of its choices proves
// that it was taken (and the frames still decode exactly).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encoder/encoder_helpers.h"

namespace {

enum Path : uint32_t {
  kVerbatim = 1u << 0,
  kOrderZero = 1u << 1,
  kOrder1To8 = 1u << 2,
  kOrder9To16 = 1u << 3,
  kOrder17To30 = 1u << 4,
  kMixed = 1u << 5,
  kUnmixed = 1u << 6,  // a predicted pair coded as left and right
  kLowBytes1 = 1u << 7,
  kLowBytes2 = 1u << 8,
  kAllPaths = (1u << 9) - 1,
};

uint32_t paths_of(const ZovaAlacFrameStats& st) {
  uint32_t paths = 0;
  for (uint32_t el = 0; el < st.element_count; ++el) {
    const ZovaAlacElementChoice& e = st.element[el];
    if (e.verbatim != 0) {
      paths |= kVerbatim;
      continue;
    }
    if (e.channels == 2) paths |= e.mix_weight != 0 ? kMixed : kUnmixed;
    if (e.low_bytes == 1) paths |= kLowBytes1;
    if (e.low_bytes == 2) paths |= kLowBytes2;
    for (uint32_t c = 0; c < e.channels; ++c) {
      const uint32_t order = e.channel[c].order;
      paths |= order == 0    ? kOrderZero
               : order <= 8  ? kOrder1To8
               : order <= 16 ? kOrder9To16
                             : kOrder17To30;
    }
  }
  return paths;
}

struct PathCase {
  const char* name;
  uint32_t channels;
  uint32_t bits;
  uint32_t effort;
  Signal signal;
  uint32_t expected;  // paths the case must take (it may take others)
  // Orders above 16 pay where a frame is long enough to share their
  // coefficients' bits: the highest effort takes them from 16384 samples.
  uint32_t frame_length = 4096;
};

const PathCase kCases[] = {
    {"noise is stored verbatim", 2, 16, 2, Signal::kNoise, kVerbatim},
    {"silence needs no prediction", 1, 24, 2, Signal::kSilence, kOrderZero},
    {"effort 0 predicts with orders up to 8", 1, 16, 0, Signal::kMusic, kOrder1To8},
    {"independent channels: left and right", 2, 16, 3, Signal::kIndependent,
     kUnmixed | kOrder9To16},
    {"correlated channels are mixed", 2, 16, 4, Signal::kMusic, kMixed | kOrder9To16},
    {"long frames of correlated channels: high orders", 2, 16, 4, Signal::kMusic,
     kMixed | kOrder17To30, 16384},
    {"24-bit tones shift a low byte out", 2, 24, 2, Signal::kTones, kLowBytes1 | kMixed},
    {"many tones at 32 bits: two low bytes, high orders", 2, 32, 4, Signal::kTones,
     kLowBytes2 | kOrder17To30, 16384},
};

TEST(EncoderPaths, EveryPathIsTaken) {
  uint32_t covered = 0;
  for (const PathCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const ZovaAlacEncoderSettings s{c.channels, c.bits, 44100, c.frame_length, c.effort};
    const RoundTrip r =
        round_trip(s, make_signal(c.signal, c.channels, c.bits, 2 * c.frame_length));
    ASSERT_TRUE(r.created);
    EXPECT_TRUE(r.exact) << r.first_error;
    uint32_t taken = 0;
    for (const ZovaAlacFrameStats& st : r.stats) taken |= paths_of(st);
    EXPECT_EQ(taken & c.expected, c.expected) << "taken paths " << taken;
    covered |= taken & c.expected;
  }
  EXPECT_EQ(covered, kAllPaths);
}

// A channel of order 0 still states a shift: ffmpeg's and GStreamer's decoders
// refuse a channel whose shift is 0, whatever its order. Every effort reaches
// order 0 its own way (the estimate, the counted candidate, the fallback).
TEST(EncoderPaths, OrderZeroKeepsAShift) {
  for (uint32_t effort = 0; effort <= ZOVA_ALAC_ENC_EFFORT_MAX; ++effort) {
    for (const int signal : {0, 1, 2}) {
      for (const uint32_t channels : {1u, 2u}) {
        SCOPED_TRACE(testing::Message() << "effort " << effort << ", " << channels << " channels");
        const ZovaAlacEncoderSettings s{channels, 16, 44100, 4096, effort};
        // Silence, an impulse, and noise of a few steps, which order 0
        // codes best while the estimate may pick another order.
        std::vector<int32_t> pcm =
            make_signal(signal == 0 ? Signal::kSilence : Signal::kImpulse, channels, 16, 4096);
        uint32_t seed = 12345;
        if (signal == 2) {
          for (int32_t& v : pcm) {
            seed = seed * 1664525u + 1013904223u;
            v = static_cast<int32_t>(seed >> 29) - 4;
          }
        }
        const RoundTrip r = round_trip(s, pcm);
        ASSERT_TRUE(r.created);
        EXPECT_TRUE(r.exact) << r.first_error;
        for (const ZovaAlacFrameStats& st : r.stats) {
          for (uint32_t el = 0; el < st.element_count; ++el) {
            const ZovaAlacElementChoice& e = st.element[el];
            if (e.verbatim != 0) continue;
            for (uint32_t c = 0; c < e.channels; ++c) {
              if (e.channel[c].order == 0) {
                EXPECT_NE(e.channel[c].quant_shift, 0);
              }
            }
          }
        }
      }
    }
  }
}

// A frame whose residuals the Rice code cannot carry (more zeros in a row
// than a run count holds) falls back to the verbatim form, and decodes.
TEST(EncoderPaths, LongSilenceFallsBackToVerbatim) {
  const ZovaAlacEncoderSettings s{1, 16, 44100, 70000, 1};
  const RoundTrip r = round_trip(s, make_signal(Signal::kSilence, 1, 16, 70000));
  ASSERT_TRUE(r.created);
  EXPECT_TRUE(r.exact) << r.first_error;
  ASSERT_EQ(r.stats.size(), 1u);
  EXPECT_EQ(r.stats[0].element[0].verbatim, 1);
}

}  // namespace
