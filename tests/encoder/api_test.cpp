// The encoder's interface: what it refuses and with which code, the
// configuration record, the frame size bound.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "encoder/encoder_helpers.h"

namespace {

// Each row is created once: the first eight each break a rule and name the code for it, and the
// last two sit at accepted extremes. The frame length limit depends on the channel count too,
// since the longest length passes with two channels and is refused with three.
TEST(EncoderApi, RefusesBadSettings) {
  struct Case {
    ZovaAlacEncoderSettings s;
    int expected;
  };
  const Case cases[] = {
      {{0, 16, 44100, 4096, 2}, ZOVA_ALAC_ENC_CHANNELS},
      {{9, 16, 44100, 4096, 2}, ZOVA_ALAC_ENC_CHANNELS},
      {{2, 8, 44100, 4096, 2}, ZOVA_ALAC_ENC_SAMPLE_SIZE},
      {{2, 18, 44100, 4096, 2}, ZOVA_ALAC_ENC_SAMPLE_SIZE},
      {{2, 16, 0, 4096, 2}, ZOVA_ALAC_ENC_SAMPLE_RATE},
      {{1, 16, 44100, ZOVA_ALAC_ENC_MAX_FRAME_LENGTH + 1, 2}, ZOVA_ALAC_ENC_FRAME_LENGTH},
      {{3, 16, 44100, ZOVA_ALAC_ENC_MAX_FRAME_LENGTH, 2}, ZOVA_ALAC_ENC_FRAME_LENGTH},
      {{2, 16, 44100, 4096, ZOVA_ALAC_ENC_EFFORT_MAX + 1}, ZOVA_ALAC_ENC_EFFORT},
      {{2, 16, 384000, ZOVA_ALAC_ENC_MAX_FRAME_LENGTH, 0}, ZOVA_ALAC_ENC_OK},
      {{8, 32, 0xFFFFFFFFu, 1, ZOVA_ALAC_ENC_EFFORT_MAX}, ZOVA_ALAC_ENC_OK},
  };
  for (const Case& c : cases) {
    // The pointer starts out as a non-null junk value, its own address, so the null check below
    // passes on a refusal only if create itself stored null there.
    ZovaAlacEncoder* e = reinterpret_cast<ZovaAlacEncoder*>(&e);
    EXPECT_EQ(zova_alac_encoder_create(&c.s, &e), c.expected)
        << c.s.channels << " ch " << c.s.sample_size << " bits " << c.s.frame_length;
    // Two truths are compared, so this fails both when a refusal leaves a pointer behind and when
    // a success leaves none.
    EXPECT_EQ(e == nullptr, c.expected != ZOVA_ALAC_ENC_OK);
    // This runs for refused rows as well, so free has to accept null. The destructor of EncoderPtr
    // leans on the same rule.
    zova_alac_encoder_free(e);
  }
  ZovaAlacEncoder* e = nullptr;
  EXPECT_EQ(zova_alac_encoder_create(nullptr, &e), ZOVA_ALAC_ENC_NULL_ARGUMENT);
  const ZovaAlacEncoderSettings ok{2, 16, 44100, 0, 2};
  EXPECT_EQ(zova_alac_encoder_create(&ok, nullptr), ZOVA_ALAC_ENC_NULL_ARGUMENT);
}

TEST(EncoderApi, RefusesBadFrames) {
  EncoderPtr enc({2, 16, 44100, 16, 2});
  ASSERT_EQ(enc.rc, ZOVA_ALAC_ENC_OK);
  // 16 samples for each of two channels, interleaved, make 32 values. Index 31 is the last sample
  // of the second channel.
  std::vector<int32_t> pcm(32, 0);
  std::vector<int16_t> narrow(32, 0);
  std::vector<uint8_t> out(zova_alac_encoder_max_frame_bytes(enc.e, 16));
  const auto cap = static_cast<uint32_t>(out.size());
  uint32_t written = 0;
  EXPECT_EQ(zova_alac_encoder_encode_s32(enc.e, pcm.data(), 0, out.data(), cap, &written, nullptr),
            ZOVA_ALAC_ENC_FRAME_COUNT);
  // One sample more than the encoder's frame length. The count has to be refused before the input
  // is read, as 17 samples would take 34 values and the vector holds 32.
  EXPECT_EQ(zova_alac_encoder_encode_s32(enc.e, pcm.data(), 17, out.data(), cap, &written, nullptr),
            ZOVA_ALAC_ENC_FRAME_COUNT);
  // Capacity is judged against the bound for the sample count, here (512 + 55 + 3 + 7) / 8 = 72
  // bytes, so 71 is refused. Callers size the buffer from zova_alac_encoder_max_frame_bytes, not
  // from the size they expect a frame to have.
  EXPECT_EQ(
      zova_alac_encoder_encode_s32(enc.e, pcm.data(), 16, out.data(), cap - 1, &written, nullptr),
      ZOVA_ALAC_ENC_BUFFER);
  EXPECT_EQ(zova_alac_encoder_encode_s32(enc.e, nullptr, 16, out.data(), cap, &written, nullptr),
            ZOVA_ALAC_ENC_NULL_ARGUMENT);
  EXPECT_EQ(
      zova_alac_encoder_encode_s32(nullptr, pcm.data(), 16, out.data(), cap, &written, nullptr),
      ZOVA_ALAC_ENC_NULL_ARGUMENT);
  // One above the 16-bit range, in the very last value, so a range check that stops early would
  // miss it.
  pcm[31] = 32768;
  EXPECT_EQ(zova_alac_encoder_encode_s32(enc.e, pcm.data(), 16, out.data(), cap, &written, nullptr),
            ZOVA_ALAC_ENC_SAMPLE_RANGE);
  pcm[31] = -32769;
  EXPECT_EQ(zova_alac_encoder_encode_s32(enc.e, pcm.data(), 16, out.data(), cap, &written, nullptr),
            ZOVA_ALAC_ENC_SAMPLE_RANGE);
  // The lowest legal value passes, on the same encoder that has just refused several frames: a
  // refusal leaves it usable.
  pcm[31] = -32768;
  EXPECT_EQ(zova_alac_encoder_encode_s32(enc.e, pcm.data(), 16, out.data(), cap, &written, nullptr),
            ZOVA_ALAC_ENC_OK);
  // The 16-bit entry point doesn't widen its input for a 24-bit encoder; the mismatch has its own
  // code.
  EncoderPtr wide({2, 24, 44100, 16, 2});
  EXPECT_EQ(
      zova_alac_encoder_encode_s16(wide.e, narrow.data(), 16, out.data(), 4096, &written, nullptr),
      ZOVA_ALAC_ENC_INPUT_FORMAT);
}

TEST(EncoderApi, ConfigurationRecord) {
  struct Case {
    uint32_t channels;
    uint32_t bits;
    uint32_t size;
    uint32_t layout_tag;
  };
  // One and two channels give the bare 24-byte record; the rows with three or more add 24 bytes of
  // channel layout. The low 16 bits of a layout tag repeat the channel count.
  const Case cases[] = {{1, 16, 24, 0},
                        {2, 24, 24, 0},
                        {3, 16, 48, (113u << 16) | 3},
                        {6, 24, 48, (124u << 16) | 6},
                        {7, 20, 48, (142u << 16) | 7},
                        {8, 32, 48, (127u << 16) | 8}};
  for (const Case& c : cases) {
    EncoderPtr enc({c.channels, c.bits, 96000, 4096, 2});
    ASSERT_EQ(enc.rc, ZOVA_ALAC_ENC_OK);
    uint8_t out[ZOVA_ALAC_ENC_CONFIG_MAX_BYTES];
    // One byte too little room gives size 0 rather than a cut-off record.
    EXPECT_EQ(zova_alac_encoder_config(enc.e, 1234, 567890, out, c.size - 1), 0u);
    ASSERT_EQ(zova_alac_encoder_config(enc.e, 1234, 567890, out, sizeof out), c.size);
    // Reads four bytes, highest first: 0, 0, 4, 210 give 4 x 256 + 210 = 1234. Each shifted byte
    // is made unsigned 32-bit first, since a byte of 128 or more shifted by 24 would not fit a
    // signed int.
    const auto be32 = [&](int at) {
      return (uint32_t{out[at]} << 24) | (uint32_t{out[at + 1]} << 16) |
             (uint32_t{out[at + 2]} << 8) | out[at + 3];
    };
    EXPECT_EQ(be32(0), 4096u);
    EXPECT_EQ(out[5], c.bits);
    EXPECT_EQ(out[9], c.channels);
    EXPECT_EQ(be32(12), 1234u);
    EXPECT_EQ(be32(16), 567890u);
    EXPECT_EQ(be32(20), 96000u);
    // The layout part begins with its own length, 24, which counts the length field too: 24 + 24
    // makes the 48 bytes of the whole.
    if (c.size == 48) {
      EXPECT_EQ(be32(24), 24u);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 28), 4), "chan");
      EXPECT_EQ(be32(36), c.layout_tag);
    }
  }
}

// The bound is the verbatim size with the headers, and full-scale noise (the
// worst input) reaches it within the end tag's padding.
TEST(EncoderApi, FramesStayWithinTheBound) {
  for (const uint32_t channels : {1u, 2u, 5u, 8u}) {
    for (const uint32_t bits : {16u, 20u, 24u, 32u}) {
      EncoderPtr enc({channels, bits, 44100, 1000, 2});
      // One, two, five and eight channels give 1, 1, 3 and 5 elements. The second term adds the
      // extra one for eight channels: 9 / 2 + 8 / 6 = 4 + 1.
      const uint32_t elements = (channels + 1) / 2 + channels / 6;
      const uint32_t bound = zova_alac_encoder_max_frame_bytes(enc.e, 1000);
      // Each element costs 55 bits beside its samples, the end tag 3, and the 7 rounds up to whole
      // bytes. Two channels of 16 bits: (32000 + 55 + 3 + 7) / 8 = 4008.
      EXPECT_EQ(bound, (1000ull * channels * bits + 55 * elements + 3 + 7) / 8)
          << channels << " ch " << bits;
      const RoundTrip r = round_trip({channels, bits, 44100, 1000, 2},
                                     make_signal(Signal::kNoise, channels, bits, 1000));
      EXPECT_TRUE(r.exact) << r.first_error;
      EXPECT_LE(r.max_frame, bound);
      // Keeps the bound tight as well as sufficient: it may exceed the noise frame by at most 4
      // bytes an element and one more. With a bound of 4008 and one element, the frame must take
      // at least 4003.
      EXPECT_GE(r.max_frame + 4 * elements + 1, bound);
    }
  }
}

// Frames carry no state: encoding them in another order, by another encoder,
// gives the same bytes.
TEST(EncoderApi, FramesAreIndependent) {
  const std::vector<int32_t> pcm = make_signal(Signal::kMusic, 2, 16, 3 * 512);
  EncoderPtr a({2, 16, 44100, 512, 3});
  EncoderPtr b({2, 16, 44100, 512, 3});
  std::vector<std::vector<uint8_t>> forward(3), backward(3);
  for (int pass = 0; pass < 2; ++pass) {
    for (int k = 0; k < 3; ++k) {
      // The second pass visits frames 2, 1, 0. Results are stored by frame number, not by visit,
      // so the two lists line up for the comparison.
      const int f = pass == 0 ? k : 2 - k;
      std::vector<uint8_t> out(zova_alac_encoder_max_frame_bytes(a.e, 512));
      uint32_t written = 0;
      ASSERT_EQ(zova_alac_encoder_encode_s32(pass == 0 ? a.e : b.e, pcm.data() + f * 1024, 512,
                                             out.data(), static_cast<uint32_t>(out.size()),
                                             &written, nullptr),
                ZOVA_ALAC_ENC_OK);
      // Only the first `written` bytes belong to the frame; the untrimmed buffers would all have
      // the same size and hide a difference in length.
      out.resize(written);
      (pass == 0 ? forward : backward)[f] = out;
    }
  }
  EXPECT_EQ(forward, backward);
}

// A sample out of range anywhere in a pair, in a full step of the vector
// form or in its tail, refuses the frame under every processor form.
TEST(EncoderApi, RefusesSamplesOutOfRangeUnderEveryForm) {
  for (const char* mask : {"0", "6"}) {
    // The mask is in the environment only while the encoder is created, so the test counts on the
    // forms being chosen there and kept for later frames.
    setenv("ZOVA_ALAC_CPU_MASK", mask, 1);
    EncoderPtr enc({2, 16, 44100, 16, 2});
    // This comes before the assertion, which leaves the test when it fails and would otherwise
    // leave the mask set for the tests that follow.
    unsetenv("ZOVA_ALAC_CPU_MASK");
    ASSERT_EQ(enc.rc, ZOVA_ALAC_ENC_OK);
    std::vector<uint8_t> out(zova_alac_encoder_max_frame_bytes(enc.e, 16));
    uint32_t written = 0;
    for (const uint32_t samples : {16u, 13u}) {
      // A step of 3 over interleaved pairs alternates the channels: 0 is in the first, 3 in the
      // second, 6 in the first again.
      for (uint32_t at = 0; at < 2 * samples; at += 3) {
        for (const int32_t bad : {32768, -32769}) {
          // The filler is the lowest legal 16-bit value, so only the one planted value can cause
          // the refusal, while the rest test the edge of the range.
          std::vector<int32_t> pcm(2 * samples, -32768);
          pcm[at] = bad;
          EXPECT_EQ(
              zova_alac_encoder_encode_s32(enc.e, pcm.data(), samples, out.data(),
                                           static_cast<uint32_t>(out.size()), &written, nullptr),
              ZOVA_ALAC_ENC_SAMPLE_RANGE)
              << "mask " << mask << " samples " << samples << " at " << at << " value " << bad;
        }
      }
    }
  }
}

// The kernels each processor form runs are twins: the same frames come out
// whichever the mask allows, for every effort and for pairs and single
// channels of narrow and wide samples.
TEST(EncoderApi, FramesDoNotDependOnTheProcessorForms) {
  struct Case {
    uint32_t channels, bits;
    Signal signal;
  };
  const Case cases[] = {{2, 16, Signal::kMusic}, {1, 24, Signal::kTones}, {2, 24, Signal::kTones}};
  // The frames are collected in this order, so the one made under mask 0 is the reference for the
  // other two.
  const char* masks[] = {"0", "2", "6"};
  for (const Case& c : cases) {
    const std::vector<int32_t> pcm = make_signal(c.signal, c.channels, c.bits, 4096);
    for (uint32_t effort = 0; effort <= ZOVA_ALAC_ENC_EFFORT_MAX; ++effort) {
      std::vector<std::vector<uint8_t>> frames;
      for (const char* mask : masks) {
        setenv("ZOVA_ALAC_CPU_MASK", mask, 1);
        EncoderPtr enc({c.channels, c.bits, 44100, 4096, effort});
        unsetenv("ZOVA_ALAC_CPU_MASK");
        ASSERT_EQ(enc.rc, ZOVA_ALAC_ENC_OK);
        std::vector<uint8_t> out(zova_alac_encoder_max_frame_bytes(enc.e, 4096));
        uint32_t written = 0;
        // A failed assertion leaves the test, so the comparisons below can count on three entries
        // in `frames`.
        ASSERT_EQ(
            zova_alac_encoder_encode_s32(enc.e, pcm.data(), 4096, out.data(),
                                         static_cast<uint32_t>(out.size()), &written, nullptr),
            ZOVA_ALAC_ENC_OK);
        out.resize(written);
        frames.push_back(out);
      }
      EXPECT_EQ(frames[0], frames[1]) << c.channels << " ch " << c.bits << " effort " << effort;
      EXPECT_EQ(frames[0], frames[2]) << c.channels << " ch " << c.bits << " effort " << effort;
    }
  }
}

}  // namespace
