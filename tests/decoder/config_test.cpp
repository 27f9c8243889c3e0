// Decoder configuration from the codec data block, and refusals at creation.
#include <gtest/gtest.h>

#include "frame_helpers.h"
#include "support/alloc_faults.h"

namespace {

// Checks which codec data blocks the decoder accepts, the reason and number it reports for the
// others, and how much memory it requests. The cases turn a Config into a block, create a decoder
// from it with an explicit length, look at the result and free it. The refusal table also puts
// each block through decoder_check_config, so creation and check must agree. The memory cases
// share the allocator's counters, which are reset or armed only once their input is built, just
// before the measured call.
TEST(DecoderConfig, ReadsTheFieldsOfAUsualBlock) {
  Config c;
  c.frame_length = 4096;
  c.sample_size = 24;
  c.channels = 2;
  c.history_mult = 40;
  c.initial_history = 10;
  c.rice_limit = 14;
  // All four bytes differ and none is zero, so a lost or swapped byte changes the value; the low
  // 16 bits alone would read as 44100.
  c.sample_rate = 0x0102AC44;  // a full 32-bit value
  std::vector<uint8_t> block = codec_block(c);
  AlacDecoder* d = decoder_create(block.data(), 56);
  ASSERT_NE(d, nullptr);
  int32_t bits = 0, channels = 0, rate = 0;
  decoder_get_format(d, &bits, &channels, &rate);
  EXPECT_EQ(bits, 24);
  EXPECT_EQ(channels, 2);
  EXPECT_EQ(rate, 0x0102AC44);
  EXPECT_EQ(decoder_frame_length(d), 4096u);
  EXPECT_EQ(d->history_mult, 40);
  EXPECT_EQ(d->initial_history, 10);
  EXPECT_EQ(d->rice_limit, 14);
  // Work buffers start zeroed.
  for (uint32_t i = 0; i < 4096; ++i) {
    // The OR is 0 only if every operand is 0, so one assertion covers all six buffers at index i.
    ASSERT_EQ(d->channel_samples[0][i] | d->channel_samples[1][i] | d->residual[0][i] |
                  d->residual[1][i] | static_cast<int32_t>(d->low_bytes[0][i] | d->low_bytes[1][i]),
              0);
  }
  decoder_free(d);
}

TEST(DecoderConfig, BytesOutsideTheConfigurationHaveNoEffect) {
  Config c;
  std::vector<uint8_t> plain = codec_block(c);
  std::vector<uint8_t> noisy = plain;
  // Bytes 0 to 23 become 0xA0 to 0xB7, all nonzero; the fields compared below must therefore come
  // from later bytes.
  for (size_t i = 0; i < 24; ++i) noisy[i] = static_cast<uint8_t>(0xA0 + i);
  noisy.resize(80, 0xEE);
  // The plain block is offered as 48 bytes and the noisy one as 80, so the fields must lie in
  // bytes 24 to 47 for both decoders to agree.
  AlacDecoder* a = decoder_create(plain.data(), 48);
  AlacDecoder* b = decoder_create(noisy.data(), 80);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->frame_length, b->frame_length);
  EXPECT_EQ(a->sample_rate, b->sample_rate);
  EXPECT_EQ(a->channels, b->channels);
  EXPECT_EQ(a->history_mult, b->history_mult);
  decoder_free(a);
  decoder_free(b);
}

// Every configuration the decoder cannot serve is refused at creation, and
// nowhere else; the limits themselves are served.
TEST(DecoderConfig, RefusesWhatCannotBeServed) {
  struct Case {
    const char* what;
    uint32_t length;
    uint32_t frame_length;
    uint8_t channels;
    uint8_t sample_size;
    uint32_t rate;
    RefusalReason reason;  // kNone when served
  };
  using R = RefusalReason;
  constexpr uint32_t kMax = kMaxFrameLength;
  // Both overflow rows multiply to exactly 2^32 bytes (0x40000000 x 4 and 0x08000000 x 8 x 4),
  // which a 32-bit size would wrap to 0. The row above the limit has one channel, so it holds
  // fewer values than the served two-channel row at the limit and only its frame length can refuse
  // it. Eight channels of 65536 make 524288 values and are served; nine make 589824 and are not.
  for (const Case& k : {
           Case{"usual block", 56, 4096, 2, 16, 44100, R::kNone},
           Case{"block of exactly 48 bytes", 48, 4096, 2, 24, 44100, R::kNone},
           Case{"block of 47 bytes", 47, 4096, 2, 16, 44100, R::kBadConfiguration},
           Case{"empty block", 0, 4096, 2, 16, 44100, R::kBadConfiguration},
           Case{"frame length 0", 56, 0, 2, 16, 44100, R::kFrameLength},
           Case{"frame length at the limit", 56, kMax, 2, 16, 44100, R::kNone},
           Case{"frame length above the limit", 56, kMax + 1, 1, 16, 44100, R::kFrameLength},
           Case{"frame x 4 overflows 32 bits", 56, 0x40000000, 1, 16, 44100, R::kFrameLength},
           Case{"frame x channels x 4 overflows 32 bits", 56, 0x08000000, 8, 16, 44100,
                R::kFrameLength},
           Case{"no channel", 56, 4096, 0, 16, 44100, R::kBadConfiguration},
           Case{"eight channels of 65536", 56, 65536, 8, 16, 44100, R::kNone},
           Case{"nine channels of 65536: too many values", 56, 65536, 9, 16, 44100,
                R::kFrameLength},
           Case{"three channels at the frame limit", 56, kMax, 3, 16, 44100, R::kFrameLength},
           Case{"sample rate 0", 56, 4096, 2, 16, 0, R::kBadConfiguration},
           Case{"sample size 0", 56, 4096, 2, 0, 44100, R::kBitDepth},
           Case{"sample size 8", 56, 4096, 2, 8, 44100, R::kBitDepth},
           Case{"sample size 12", 56, 4096, 2, 12, 44100, R::kBitDepth},
           Case{"sample size 20", 56, 4096, 2, 20, 44100, R::kNone},
           Case{"sample size 28", 56, 4096, 2, 28, 44100, R::kBitDepth},
           Case{"sample size 32", 56, 4096, 2, 32, 44100, R::kNone},
           Case{"sample size 33", 56, 4096, 2, 33, 44100, R::kBitDepth},
       }) {
    Config c;
    c.frame_length = k.frame_length;
    c.channels = k.channels;
    c.sample_size = k.sample_size;
    c.sample_rate = k.rate;
    std::vector<uint8_t> block = codec_block(c);
    // Only the length argument shrinks in the short rows; the vector behind it keeps its full
    // size.
    AlacDecoder* d = decoder_create(block.data(), k.length);
    EXPECT_EQ(d != nullptr, k.reason == R::kNone) << k.what;
    // Refused rows pass null here, which decoder_free must accept.
    decoder_free(d);
    Refusal refusal{};
    DecoderConfig config{};
    EXPECT_EQ(decoder_check_config(block.data(), k.length, &config, &refusal),
              k.reason == R::kNone);
    EXPECT_EQ(refusal.reason, k.reason) << k.what;
    // The number the reason is about.
    const uint32_t value = k.reason == R::kBitDepth      ? k.sample_size
                           : k.reason == R::kFrameLength ? k.frame_length
                                                         : 0;
    // A frame refused for its total size still reports the frame length alone: the row of nine
    // channels expects 65536, not the product.
    EXPECT_EQ(refusal.value, value) << k.what;
    if (k.reason == R::kNone) {
      EXPECT_EQ(config.frame_length, k.frame_length) << k.what;
      EXPECT_EQ(config.channels, k.channels) << k.what;
      EXPECT_EQ(config.sample_size, k.sample_size) << k.what;
      EXPECT_EQ(config.sample_rate, k.rate) << k.what;
    }
  }
  // The length is a valid one, so only the null pointer can cause the refusal.
  EXPECT_EQ(decoder_create(nullptr, 56), nullptr);
  decoder_free(nullptr);
}

TEST(DecoderConfig, EveryAllocationFailureGivesNullAndLeaksNothing) {
  Config c;
  c.frame_length = 1024;
  const std::vector<uint8_t> block = codec_block(c);
  // The block is built outside the callback, which leaves creating and freeing the decoder as the
  // only work in each run.
  const uint64_t total = for_each_allocation_failure([&](bool failed) {
    AlacDecoder* d = decoder_create(block.data(), 56);
    EXPECT_EQ(d == nullptr, failed);
    decoder_free(d);
  });
  EXPECT_EQ(total, 1u);  // the context and its work buffers are one block
}

// A decoder holds one element's residuals and low bytes and each channel's
// samples (two for one or two channels), and with 3 to 8 channels those of a
// single-channel element held back, frame_length values each: nothing the
// size of a whole frame of all its channels, which every stream (one per
// thread of a decode) would pay for again.
TEST(DecoderConfig, WorkMemoryIsFourBuffersOnePerChannelAndTwoForAHeldElement) {
  for (uint8_t channels = 1; channels <= 8; ++channels) {
    Config c;
    c.frame_length = 4096;
    c.sample_size = 24;
    c.channels = channels;
    const std::vector<uint8_t> block = codec_block(c);
    mem_largest_reset();
    AlacDecoder* d = decoder_create(block.data(), 56);
    ASSERT_NE(d, nullptr);
    // One or two channels give 6 buffers, three give 9 and eight give 14. With 4096 values of 4
    // bytes, the bound for two channels is 98304 + 1024 = 99328 bytes.
    const size_t buffers = 4 + (channels <= 2 ? 2 : channels + 2);
    // The largest single request stands for the whole decoder only while creation makes one
    // allocation, as the test above requires; split into several blocks, the total could grow
    // unnoticed. The cast prints the channel count as a number, not a character.
    EXPECT_LE(mem_largest_request(), buffers * 4096 * 4 + 1024) << int{channels};
    decoder_free(d);
  }
}

TEST(DecoderConfig, DecodingAllocatesNothing) {
  Config c;
  c.frame_length = 4;
  DecoderPtr d(c);
  BitWriter w;
  frame_header(w, 1, 0, true);
  // Eight 16-bit values fill the frame: 4 samples for each of two channels.
  for (int i = 0; i < 8; ++i) w.bits(static_cast<uint32_t>(i), 16);
  const std::vector<uint8_t> frame = finish(w);
  std::vector<uint8_t> out(4 * 2 * 4);
  // Armed after the decoder, the frame and the output buffer exist, so their own allocations stay
  // out of the count.
  mem_fault_arm(0);
  const uint32_t count =
      decoder_decode_frame(d.d, frame.data(), static_cast<uint32_t>(frame.size()), out.data());
  // A frame refused early could also allocate nothing; the full count shows that the decoding
  // really ran.
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(mem_fault_count(), 0u);
}

}  // namespace
