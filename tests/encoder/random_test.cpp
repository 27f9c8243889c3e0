// Seeded random streams through the encoder and the decoder: random layouts,
// sizes, frame lengths, efforts and signals that jump between quiet, loud,
// smooth and extreme. The budget is fixed for CI; ZOVA_RANDOM_FRAMES=N runs N
// streams instead and ZOVA_RANDOM_FRAMES_SEED=S starts from another seed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "encoder/encoder_helpers.h"

namespace {

// An unset or empty variable gives the fallback; text with no leading number reads as 0, not as
// the fallback.
uint32_t env_number(const char* name, uint32_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? static_cast<uint32_t>(std::strtoul(v, nullptr, 10))
                                    : fallback;
}

std::vector<int32_t> random_signal(std::mt19937& rng, uint32_t channels, uint32_t bits,
                                   uint32_t count) {
  // 64 bits wide because at 32 bits the shift gives 2^31, one more than int32_t holds. At 16 bits
  // the range is -32768 to 32767.
  const int64_t top = (int64_t{1} << (bits - 1)) - 1;
  const int64_t bottom = -(int64_t{1} << (bits - 1));
  std::vector<int32_t> pcm(size_t{count} * channels);
  // Each channel's last value after clamping, so a new mode carries on from where the old one
  // stopped.
  std::vector<int64_t> level(channels, 0);
  uint32_t mode = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (rng() % 64 == 0) mode = rng() % 5;
    for (uint32_t c = 0; c < channels; ++c) {
      int64_t v = level[c];
      switch (mode) {
        case 0:
          v += static_cast<int64_t>(rng() % 65) - 32;
          break;  // smooth
        case 1:
          // The division rounds toward 0, so the decay does reach it: 15 becomes 14, and 1 or -1
          // becomes 0.
          v = (v * 15) / 16;
          break;  // decaying to silence
        case 2:
          v = rng() % 2 == 0 ? top : bottom;
          break;  // extremes
        case 3:
          v = std::uniform_int_distribution<int64_t>(bottom, top)(rng);
          break;
        default:
          // Channel 0 comes first in the inner loop, so level[0] already holds this sample's value
          // and the copies are exact.
          v = c == 0 ? v + static_cast<int64_t>(rng() % 9) - 4 : level[0];
          break;  // copies
      }
      v = v < bottom ? bottom : v > top ? top : v;
      level[c] = v;
      pcm[size_t{i} * channels + c] = static_cast<int32_t>(v);
    }
  }
  return pcm;
}

TEST(EncoderRandom, StreamsRoundTrip) {
  const uint32_t rounds = env_number("ZOVA_RANDOM_FRAMES", 60);
  // One generator feeds every round, so replaying a failed round takes the same seed and at least
  // as many rounds.
  std::mt19937 rng(env_number("ZOVA_RANDOM_FRAMES_SEED", 2727));
  const uint32_t sizes[] = {16, 20, 24, 32};
  for (uint32_t round = 0; round < rounds; ++round) {
    const uint32_t channels = 1 + rng() % 8;
    const uint32_t bits = sizes[rng() % 4];
    // A third of the rounds use tiny frames of 1 to 16 samples, the rest 16 to 1215.
    const uint32_t frame = rng() % 3 == 0 ? 1 + rng() % 16 : 16 + rng() % 1200;
    const uint32_t effort = rng() % (ZOVA_ALAC_ENC_EFFORT_MAX + 1);
    const uint32_t count = 1 + rng() % 3000;
    SCOPED_TRACE("round " + std::to_string(round) + ": " + std::to_string(channels) + " ch " +
                 std::to_string(bits) + " bits, frame " + std::to_string(frame) + ", effort " +
                 std::to_string(effort) + ", " + std::to_string(count) + " samples");
    const RoundTrip r = round_trip({channels, bits, 44100, frame, effort},
                                   random_signal(rng, channels, bits, count));
    ASSERT_TRUE(r.created);
    ASSERT_TRUE(r.exact) << r.first_error;
  }
}

}  // namespace
