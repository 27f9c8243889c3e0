// Encoding signals with the encoder and reading them back with the project's
// decoder, for the encoder's tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "decoder/decoder.h"
#include "zova/alac_encoder.h"

// Owns one encoder for a scope. A refused creation doesn't throw; its code stays in `rc`, which
// callers check before they use `e`. The destructor then passes free the null that create leaves.
struct EncoderPtr {
  explicit EncoderPtr(const ZovaAlacEncoderSettings& s) { rc = zova_alac_encoder_create(&s, &e); }
  ~EncoderPtr() { zova_alac_encoder_free(e); }
  // A copy would hold the same encoder and free it a second time.
  EncoderPtr(const EncoderPtr&) = delete;
  EncoderPtr& operator=(const EncoderPtr&) = delete;
  ZovaAlacEncoder* e = nullptr;
  int rc = -1;
};

// The decoder's codec data block around an encoder's configuration record.
inline std::vector<uint8_t> codec_data_of(const ZovaAlacEncoder* e) {
  // The record goes after 24 zero bytes. One or two channels give a block of 24 + 24 = 48 bytes, a
  // record with a channel layout 24 + 48 = 72.
  std::vector<uint8_t> block(24 + ZOVA_ALAC_ENC_CONFIG_MAX_BYTES, 0);
  const uint32_t n =
      zova_alac_encoder_config(e, 0, 0, block.data() + 24, ZOVA_ALAC_ENC_CONFIG_MAX_BYTES);
  // If the encoder returns no record (size 0), the block still keeps 24 zero bytes in its place,
  // so it is never shorter than 48.
  block.resize(24 + (n < 24 ? 24 : n));
  return block;
}

enum class Signal { kSquare, kSilence, kNoise, kDc, kImpulse, kMusic, kTones, kIndependent };

inline const char* signal_name(Signal s) {
  switch (s) {
    case Signal::kSquare:
      return "square";
    case Signal::kSilence:
      return "silence";
    case Signal::kNoise:
      return "noise";
    case Signal::kDc:
      return "dc";
    case Signal::kImpulse:
      return "impulse";
    case Signal::kMusic:
      return "music";
    case Signal::kTones:
      return "tones";
    default:
      return "independent";
  }
}

// `count` interleaved samples per channel, each within `bits` bits. Music is
// a few slow tones shared by all channels (each delayed and weighted
// differently) with a little noise; tones are many sines at once, which only
// a high prediction order follows; independent channels share nothing.
inline std::vector<int32_t> make_signal(Signal kind, uint32_t channels, uint32_t bits,
                                        uint32_t count, uint32_t seed = 1) {
  std::vector<int32_t> pcm(size_t{count} * channels);
  // For 16 bits this is 32768, giving a range of -32768 to 32767. The limits are 64-bit because at
  // 32 bits the value 2^31 doesn't fit an int32_t.
  const double top = std::ldexp(1.0, static_cast<int>(bits) - 1);
  const int64_t high = static_cast<int64_t>(top) - 1;
  const int64_t low = -static_cast<int64_t>(top);
  // A fixed seed repeats the signal from run to run. The standard leaves the distributions'
  // algorithms open, so another standard library may give other samples; tests shouldn't rely on
  // exact values.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int64_t> full(low, high);
  std::normal_distribution<double> gauss(0.0, 1.0);
  const auto clamp = [&](double v) {
    const auto r = static_cast<int64_t>(std::llround(v));
    return static_cast<int32_t>(r < low ? low : r > high ? high : r);
  };
  for (uint32_t i = 0; i < count; ++i) {
    for (uint32_t c = 0; c < channels; ++c) {
      // Channel c runs three samples per channel index ahead: channel 1 at sample 0 stands where
      // channel 0 is at sample 3.
      const double t = i + 3.0 * c;
      double v = 0.0;
      switch (kind) {
        case Signal::kSquare:
          // 50 samples at the top, then 50 at the bottom. At 16 bits each jump spans 65535, more
          // than a 16-bit difference holds.
          v = ((i / 50) % 2 == 0) ? static_cast<double>(high) : low;
          break;
        case Signal::kSilence:
          v = 0;
          break;
        case Signal::kNoise:
          // The draws are already whole numbers within range, so they are stored directly, and
          // `continue` moves to the next channel past the clamp below.
          pcm[size_t{i} * channels + c] = static_cast<int32_t>(full(rng));
          continue;
        case Signal::kDc:
          // Neighbouring channels get opposite signs: 12124 and -12124 at 16 bits.
          v = top * 0.37 * (c % 2 == 0 ? 1 : -1);
          break;
        case Signal::kImpulse:
          v = i == count / 2 && c == 0 ? high : 0;
          break;
        case Signal::kMusic:
          // The weight falls by a tenth per channel, down to 0.3 for the eighth. The noise has a
          // deviation of about 3 at 16 bits.
          v = top *
                  (0.4 * std::sin(t * 0.013) + 0.2 * std::sin(t * 0.071 + c) +
                   0.1 * std::sin(t * 0.19)) *
                  (1.0 - 0.1 * c) +
              top * 1e-4 * gauss(rng);
          break;
        case Signal::kTones:
          // Twelve sines of 0.07 reach at most 0.84 of full scale, so none of this is clipped.
          // Their steps grow with the square of k, from about 0.017 to 2.4 radians a sample.
          for (int k = 1; k <= 12; ++k) v += top * 0.07 * std::sin(t * 0.05 * k * k / 3.0 + k);
          break;
        case Signal::kIndependent:
          v = top * 0.5 * std::sin(i * (0.01 + 0.037 * c) + gauss(rng) * 0.001) +
              top * 1e-3 * gauss(rng);
          break;
      }
      pcm[size_t{i} * channels + c] = clamp(v);
    }
  }
  return pcm;
}

// `exact` starts true and stays so when the encoder or decoder can't be created, so it means
// something only together with `created`. `stats` has one entry for each frame encoded without an
// error.
struct RoundTrip {
  bool created = false;
  bool exact = true;
  std::string first_error;
  uint64_t bytes = 0;
  uint64_t max_frame = 0;
  std::vector<ZovaAlacFrameStats> stats;
};

// Encodes `pcm` frame by frame (the last one shorter where the length says so)
// and decodes every frame with the decoder, comparing with the input.
inline RoundTrip round_trip(const ZovaAlacEncoderSettings& s, const std::vector<int32_t>& pcm,
                            bool use_s16 = false) {
  RoundTrip r;
  EncoderPtr enc(s);
  if (enc.rc != ZOVA_ALAC_ENC_OK) return r;
  const std::vector<uint8_t> block = codec_data_of(enc.e);
  AlacDecoder* d = decoder_create(block.data(), static_cast<uint32_t>(block.size()));
  if (d == nullptr) return r;
  r.created = true;
  const uint32_t channels = s.channels;
  const uint32_t frame = zova_alac_encoder_frame_length(enc.e);
  const size_t total = pcm.size() / channels;
  std::vector<uint8_t> out(zova_alac_encoder_max_frame_bytes(enc.e, frame));
  std::vector<uint8_t> decoded(size_t{frame} * channels * 4);
  std::vector<int16_t> narrow;
  for (size_t at = 0; at < total; at += frame) {
    // 9192 samples with a frame length of 4096 go out as 4096, 4096 and 1000.
    const auto n = static_cast<uint32_t>(total - at < frame ? total - at : frame);
    const int32_t* in = pcm.data() + at * channels;
    uint32_t written = 0;
    ZovaAlacFrameStats st{};
    int rc;
    if (use_s16) {
      // Each value is narrowed to 16 bits, so this path suits only input that already fits them.
      narrow.assign(in, in + size_t{n} * channels);
      rc = zova_alac_encoder_encode_s16(enc.e, narrow.data(), n, out.data(),
                                        static_cast<uint32_t>(out.size()), &written, &st);
    } else {
      rc = zova_alac_encoder_encode_s32(enc.e, in, n, out.data(), static_cast<uint32_t>(out.size()),
                                        &written, &st);
    }
    if (rc != ZOVA_ALAC_ENC_OK) {
      r.exact = false;
      r.first_error = "encode failed with " + std::to_string(rc) + " at " + std::to_string(at);
      break;
    }
    r.stats.push_back(st);
    r.bytes += written;
    if (written > r.max_frame) r.max_frame = written;
    // The bound is taken for this frame's own count, so a short last frame is held to a smaller
    // limit than the buffer's size.
    if (written > zova_alac_encoder_max_frame_bytes(enc.e, n)) {
      r.exact = false;
      r.first_error = "frame above the bound at " + std::to_string(at);
      break;
    }
    // An exact-size copy, so that a read past the frame is caught by ASan.
    std::vector<uint8_t> copy(out.begin(), out.begin() + written);
    const uint32_t got = decoder_decode_frame(d, copy.data(), written, decoded.data());
    bool same = got == n;
    for (size_t i = 0; same && i < size_t{n} * channels; ++i) {
      int32_t v;
      // The decoder's output is packed bytes: two per sample at 16 bits, four at the other sizes,
      // with the value comparable to the input as it stands. The copy avoids reading the byte
      // buffer through a wider type.
      if (s.sample_size == 16) {
        int16_t h;
        std::memcpy(&h, &decoded[2 * i], 2);
        v = h;
      } else {
        std::memcpy(&v, &decoded[4 * i], 4);
      }
      // The first difference ends the loop. With `at` 4096, two channels and i = 5, it is reported
      // as sample 4098, channel 1.
      if (v != in[i]) {
        same = false;
        r.first_error = "sample " + std::to_string(at + i / channels) + " channel " +
                        std::to_string(i % channels) + ": " + std::to_string(v) + " for " +
                        std::to_string(in[i]);
      }
    }
    if (!same) {
      // No message yet means that no value differed and the decoder returned a wrong count.
      if (r.first_error.empty()) r.first_error = "decoded " + std::to_string(got) + " samples";
      r.exact = false;
      break;
    }
  }
  // Failures inside the loop break rather than return, so the decoder is freed on every path that
  // created it; `enc` frees the encoder itself.
  decoder_free(d);
  return r;
}
