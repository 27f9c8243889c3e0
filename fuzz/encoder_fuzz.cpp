// libFuzzer target for the encoder: the first bytes pick the settings (any of
// them, so that refusals are exercised too), the rest is PCM. Every frame the
// encoder makes must stay within its bound and decode, with the project's
// decoder, to exactly its input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "decoder/decoder.h"
#include "zova/alac_encoder.h"

namespace {

// Aborting makes libFuzzer report the run and save its input; a plain return would count as a
// pass.
void fail(const char* what) {
  std::fprintf(stderr, "fuzz_encoder: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const uint32_t sizes[] = {16, 20, 24, 32, 8, 0};
  ZovaAlacEncoderSettings s{};
  s.channels = data[0] % 10;
  s.sample_size = sizes[data[1] % 6];
  s.sample_rate = data[2] == 0 ? 0 : 8000u * data[2];
  s.frame_length = data[3] == 255 ? 70000 : data[3] * 7u;
  // The remainder reaches one past the maximum effort, so an out-of-range value is tried too.
  s.effort = data[4] % (ZOVA_ALAC_ENC_EFFORT_MAX + 2);
  const bool narrow = (data[5] & 1) != 0;
  data += 6;
  size -= 6;
  ZovaAlacEncoder* e = nullptr;
  if (zova_alac_encoder_create(&s, &e) != ZOVA_ALAC_ENC_OK) return 0;
  // The decoder is handed this whole array: 24 bytes left zero, then the record.
  uint8_t config[24 + ZOVA_ALAC_ENC_CONFIG_MAX_BYTES] = {};
  if (zova_alac_encoder_config(e, 0, 0, config + 24, ZOVA_ALAC_ENC_CONFIG_MAX_BYTES) == 0) {
    fail("no configuration record");
  }
  AlacDecoder* d = decoder_create(config, sizeof config);
  if (d == nullptr) fail("the decoder refuses the configuration");
  const uint32_t frame = zova_alac_encoder_frame_length(e);
  const uint32_t bytes_per_value = narrow ? 2 : 4;
  const size_t values = size / bytes_per_value;
  // Both divisions round down, so trailing bytes that fill no whole sample are dropped: 21 bytes
  // of narrow stereo give 10 values and 5 samples.
  const size_t samples = values / s.channels;
  std::vector<int32_t> pcm(size_t{frame} * s.channels);
  std::vector<int16_t> pcm16(pcm.size());
  std::vector<uint8_t> out(zova_alac_encoder_max_frame_bytes(e, frame));
  std::vector<uint8_t> decoded(pcm.size() * 4);
  // Shifting left and then arithmetically right by this count sign-extends the low bits: at 24
  // bits it is 8, and 0x12800000 becomes 0xFF800000, or -8388608.
  const uint32_t unused = 32 - s.sample_size;
  for (size_t at = 0; at < samples; at += frame) {
    const auto n = static_cast<uint32_t>(samples - at < frame ? samples - at : frame);
    for (size_t i = 0; i < size_t{n} * s.channels; ++i) {
      const uint8_t* p = data + (at * s.channels + i) * bytes_per_value;
      if (narrow) {
        std::memcpy(&pcm16[i], p, 2);
        pcm[i] = pcm16[i];
      } else {
        uint32_t u;
        std::memcpy(&u, p, 4);
        // Into the sample size, so that most inputs are encoded, not refused.
        pcm[i] = static_cast<int32_t>(u << unused) >> unused;
      }
    }
    uint32_t written = 0;
    const int rc =
        narrow ? zova_alac_encoder_encode_s16(e, pcm16.data(), n, out.data(),
                                              static_cast<uint32_t>(out.size()), &written, nullptr)
               : zova_alac_encoder_encode_s32(e, pcm.data(), n, out.data(),
                                              static_cast<uint32_t>(out.size()), &written, nullptr);
    // The 16-bit call must turn down a source of any other sample size; the break still reaches
    // the two frees.
    if (narrow && s.sample_size != 16) {
      if (rc != ZOVA_ALAC_ENC_INPUT_FORMAT) fail("16-bit input taken for a wide source");
      break;
    }
    if (rc != ZOVA_ALAC_ENC_OK) fail("a valid frame refused");
    // The buffer was sized for a full frame; a shorter last one is held to the bound for its own
    // n.
    if (written > zova_alac_encoder_max_frame_bytes(e, n)) fail("frame above the bound");
    // A block of exactly the written size lets a memory checker catch a decoder read past the
    // frame's end.
    std::vector<uint8_t> exact(out.begin(), out.begin() + written);
    if (decoder_decode_frame(d, exact.data(), written, decoded.data()) != n) fail("frame refused");
    for (size_t i = 0; i < size_t{n} * s.channels; ++i) {
      int32_t v;
      // Decoded values are two bytes apart at 16 bits and four at other sizes; the short ones are
      // widened to compare with pcm.
      if (s.sample_size == 16) {
        int16_t h;
        std::memcpy(&h, &decoded[2 * i], 2);
        v = h;
      } else {
        std::memcpy(&v, &decoded[4 * i], 4);
      }
      if (v != pcm[i]) fail("decoded sample differs");
    }
  }
  decoder_free(d);
  zova_alac_encoder_free(e);
  return 0;
}
