// The encoder's frames in a minimal M4A file, decoded by ffmpeg as a black
// box: the same bytes as the input for every layout and the sample sizes
// ffmpeg reads. Skipped where ffmpeg is not installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "encoder/encoder_helpers.h"
#include "support/atom_builder.h"

namespace {

bool have_ffmpeg() {
  return std::system("ffmpeg -version >/dev/null 2>&1") == 0;
}

struct Encoded {
  std::vector<uint8_t> config;
  std::vector<std::vector<uint8_t>> frames;
  std::vector<uint32_t> durations;
};

Encoded encode_all(const ZovaAlacEncoderSettings& s, const std::vector<int32_t>& pcm) {
  Encoded out;
  EncoderPtr enc(s);
  out.config.resize(ZOVA_ALAC_ENC_CONFIG_MAX_BYTES);
  out.config.resize(
      zova_alac_encoder_config(enc.e, 0, 0, out.config.data(), ZOVA_ALAC_ENC_CONFIG_MAX_BYTES));
  const size_t total = pcm.size() / s.channels;
  const uint32_t frame = zova_alac_encoder_frame_length(enc.e);
  for (size_t at = 0; at < total; at += frame) {
    const auto n = static_cast<uint32_t>(total - at < frame ? total - at : frame);
    std::vector<uint8_t> bytes(zova_alac_encoder_max_frame_bytes(enc.e, frame));
    uint32_t written = 0;
    EXPECT_EQ(zova_alac_encoder_encode_s32(enc.e, pcm.data() + at * s.channels, n, bytes.data(),
                                           static_cast<uint32_t>(bytes.size()), &written, nullptr),
              ZOVA_ALAC_ENC_OK);
    bytes.resize(written);
    out.frames.push_back(bytes);
    out.durations.push_back(n);
  }
  return out;
}

// ftyp, the frames in one media data atom, and a movie with one ALAC track
// whose sample entry holds the configuration record (and its channel layout).
Bytes m4a_file(const ZovaAlacEncoderSettings& s, const Encoded& e) {
  const Atom file_type = ftyp();
  Bytes media;
  std::vector<uint32_t> sizes, offsets;
  const uint64_t first = file_type.length() + 8;
  for (const auto& f : e.frames) {
    offsets.push_back(static_cast<uint32_t>(first + media.size()));
    sizes.push_back(static_cast<uint32_t>(f.size()));
    media.insert(media.end(), f.begin(), f.end());
  }
  const Bytes record(e.config.begin(), e.config.begin() + 24);
  Bytes extension = leaf("alac", ByteWriter().u32(0).bytes(record)).serialize();
  extension.insert(extension.end(), e.config.begin() + 24, e.config.end());
  std::vector<std::pair<uint32_t, uint32_t>> times;
  for (const uint32_t d : e.durations) {
    if (!times.empty() && times.back().second == d) {
      ++times.back().first;
    } else {
      times.push_back({1, d});
    }
  }
  const Atom entry = sample_entry("alac", static_cast<uint16_t>(s.channels),
                                  static_cast<uint16_t>(s.sample_size), s.sample_rate, extension);
  const Atom movie =
      box("moov",
          {mvhd(), track({stsd({entry}), stts(times), stsc(), stsz_table(sizes), stco(offsets)})});
  return serialize_all({file_type, leaf("mdat", media), movie});
}

// ffmpeg's output: 16-bit samples as they are, wider ones at the top of 32 bits.
Bytes expected_output(const ZovaAlacEncoderSettings& s, const std::vector<int32_t>& pcm) {
  ByteWriter w;
  Bytes out;
  for (const int32_t v : pcm) {
    const uint32_t u = s.sample_size == 16 ? static_cast<uint16_t>(v)
                                           : static_cast<uint32_t>(v) << (32 - s.sample_size);
    const uint32_t bytes = s.sample_size == 16 ? 2 : 4;
    for (uint32_t b = 0; b < bytes; ++b) out.push_back(static_cast<uint8_t>(u >> (8 * b)));
  }
  return out;
}

Bytes ffmpeg_decode(const std::string& path, uint32_t bits) {
  const std::string raw = path + ".raw";
  const std::string cmd = "ffmpeg -v error -y -i " + path + " -f " +
                          (bits == 16 ? "s16le" : "s32le") + " " + raw + " 2>" + path + ".log";
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream in(raw, std::ios::binary);
  Bytes out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(raw.c_str());
  return out;
}

TEST(EncoderFfmpeg, DecodesOurFramesToTheSameBytes) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  char dir[] = "/tmp/zova_encoder_ffmpeg.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  for (uint32_t channels = 1; channels <= 8; ++channels) {
    for (const uint32_t bits : {16u, 20u, 24u}) {
      SCOPED_TRACE(std::to_string(channels) + " channels, " + std::to_string(bits) + " bits");
      const ZovaAlacEncoderSettings s{channels, bits, 48000, 4096, 2};
      // Music, then a burst of noise that goes verbatim, a frame of silence
      // (prediction order 0, whose shift ffmpeg wants non-zero all the
      // same), and a short last frame.
      std::vector<int32_t> pcm = make_signal(Signal::kMusic, channels, bits, 8192 + 1000);
      const std::vector<int32_t> noise = make_signal(Signal::kNoise, channels, bits, 4096);
      const std::vector<int32_t> silence = make_signal(Signal::kSilence, channels, bits, 4096);
      pcm.insert(pcm.begin() + 4096 * channels, noise.begin(), noise.end());
      pcm.insert(pcm.begin() + 8192 * channels, silence.begin(), silence.end());
      const std::string path =
          std::string(dir) + "/" + std::to_string(channels) + "_" + std::to_string(bits) + ".m4a";
      const Bytes file = m4a_file(s, encode_all(s, pcm));
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char*>(file.data()),
                 static_cast<std::streamsize>(file.size()));
      const Bytes decoded = ffmpeg_decode(path, bits);
      EXPECT_EQ(decoded.size(), expected_output(s, pcm).size());
      EXPECT_TRUE(decoded == expected_output(s, pcm));
      std::remove((path + ".log").c_str());
      std::remove(path.c_str());
    }
  }
  rmdir(dir);
}

}  // namespace
