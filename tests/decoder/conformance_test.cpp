// Every fixture decodes to the exact source PCM, frame by frame, and no frame
// reads outside itself however it is cut short.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <utility>

#include "decoder/bits.h"
#include "decoder/frame.h"
#include "frame_helpers.h"
#include "support/audio_fixtures.h"
#include "support/m4a_frames.h"
#include "support/manifest.h"
#include "support/md5.h"
#include "support/paths.h"

namespace {

struct Fixture {
  std::string set;  // the fixture folder
  std::string file;
  int32_t bits, channels, rate;
  uint64_t pcm_frames;
  std::string md5;
};

void PrintTo(const Fixture& f, std::ostream* os) {
  *os << f.file;
}

std::vector<Fixture> manifest() {
  std::vector<Fixture> out;
  for (const AudioFixture& a : audio_fixtures()) {
    out.push_back({"audio", a.file, static_cast<int32_t>(a.bits), static_cast<int32_t>(a.channels),
                   static_cast<int32_t>(a.rate), a.pcm_frames, a.md5});
  }
  return out;
}

// The files of 3 to 8 channels, whose md5 is also ffmpeg's own decode: the
// interleaved order of WAV files.
std::vector<Fixture> multichannel_manifest() {
  std::vector<Fixture> out;
  for (const ManifestRow& row : load_manifest("multichannel")) {
    out.push_back({"multichannel", row.text("file"), static_cast<int32_t>(row.number("bits")),
                   static_cast<int32_t>(row.number("channels")),
                   static_cast<int32_t>(row.number("rate")), row.number("pcm_frames"),
                   row.text("md5")});
  }
  return out;
}

std::vector<Fixture> every_fixture() {
  std::vector<Fixture> all = manifest();
  for (const Fixture& f : multichannel_manifest()) all.push_back(f);
  return all;
}

struct DecodedTrack {
  std::vector<uint8_t> pcm;  // the manifest's convention: s16le or packed s24le
  uint64_t frames = 0;
};

// Appends `count` PCM frames of decoder output in the manifest's convention.
void append_pcm(const AlacDecoder* d, const void* out, uint32_t count, std::vector<uint8_t>* pcm) {
  const size_t values = size_t{count} * d->channels;
  if (d->sample_size == 16) {
    const auto* v = static_cast<const int16_t*>(out);
    for (size_t i = 0; i < values; ++i) {
      pcm->push_back(static_cast<uint8_t>(v[i]));
      pcm->push_back(static_cast<uint8_t>(static_cast<uint16_t>(v[i]) >> 8));
    }
  } else {
    const auto* v = static_cast<const int32_t*>(out);
    for (size_t i = 0; i < values; ++i) {
      const auto u = static_cast<uint32_t>(v[i]);
      pcm->push_back(static_cast<uint8_t>(u));
      pcm->push_back(static_cast<uint8_t>(u >> 8));
      pcm->push_back(static_cast<uint8_t>(u >> 16));
    }
  }
}

class Conformance : public ::testing::TestWithParam<Fixture> {};

TEST_P(Conformance, DecodesToTheSourcePcm) {
  const Fixture& f = GetParam();
  M4aTrack track;
  std::string error;
  ASSERT_TRUE(m4a_read_track(fixture_path(f.set + "/" + f.file), &track, &error)) << error;
  ASSERT_EQ(track.codec_data.size(), 56u);
  AlacDecoder* d =
      decoder_create(track.codec_data.data(), static_cast<uint32_t>(track.codec_data.size()));
  ASSERT_NE(d, nullptr);
  int32_t bits = 0, channels = 0, rate = 0;
  decoder_get_format(d, &bits, &channels, &rate);
  EXPECT_EQ(bits, f.bits);
  EXPECT_EQ(channels, f.channels);
  EXPECT_EQ(rate, f.rate);

  std::vector<uint8_t> out(size_t{decoder_frame_length(d)} * static_cast<size_t>(channels) * 4);
  std::vector<uint8_t> pcm;
  uint64_t frames = 0;
  ASSERT_EQ(track.frames.size(), track.durations.size());
  for (size_t i = 0; i < track.frames.size(); ++i) {
    const std::vector<uint8_t>& frame = track.frames[i];
    const uint32_t count =
        decoder_decode_frame(d, frame.data(), static_cast<uint32_t>(frame.size()), out.data());
    ASSERT_EQ(count, track.durations[i]) << "frame " << i;
    ASSERT_FALSE(decoder_frame_damaged(d)) << "frame " << i;
    append_pcm(d, out.data(), count, &pcm);
    frames += count;
  }
  decoder_free(d);
  EXPECT_EQ(frames, f.pcm_frames);
  EXPECT_EQ(md5_hex(pcm.data(), pcm.size()), f.md5);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Conformance, ::testing::ValuesIn(every_fixture()),
                         [](const ::testing::TestParamInfo<Fixture>& param) {
                           std::string name =
                               param.param.file.substr(0, param.param.file.size() - 4);
                           for (char& ch : name) {
                             if (ch == '.' || ch == '-') ch = '_';
                           }
                           return name;
                         });

TEST(ConformanceSet, ManifestListsTheFixtures) {
  const std::vector<Fixture> all = manifest();
  EXPECT_GE(all.size(), 25u);
  // Both sample sizes for every channel count from 3 to 8.
  std::vector<std::pair<int32_t, int32_t>> layouts;
  for (const Fixture& f : multichannel_manifest()) layouts.emplace_back(f.channels, f.bits);
  for (int32_t channels = 3; channels <= 8; ++channels) {
    for (int32_t bits : {16, 24}) {
      EXPECT_NE(std::find(layouts.begin(), layouts.end(), std::make_pair(channels, bits)),
                layouts.end())
          << channels << " channels, " << bits << " bits";
    }
  }
}

// The fixtures' digests are compared through Md5, with libcrypto where it
// loads and the built-in rounds where it does not: both must give the known
// digests, and the same digest for any split of the input into updates
// (lengths around the 64-byte block and its 56-byte padding limit).
TEST(ConformanceSet, Md5EnginesAgreeOnKnownDigestsAndAnySplit) {
  const struct {
    std::string text;
    const char* digest;
  } known[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
      {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
      {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
  };
  for (const Md5::Engine engine : {Md5::Engine::any, Md5::Engine::builtin}) {
    for (const auto& k : known) {
      Md5 md5(engine);
      md5.update(k.text.data(), k.text.size());
      EXPECT_EQ(md5.hex(), k.digest)
          << k.text.size() << " bytes, built-in only " << (engine == Md5::Engine::builtin);
    }
  }
  EXPECT_FALSE(Md5(Md5::Engine::builtin).uses_library());
  std::mt19937 random(31);
  std::vector<uint8_t> bytes(100000);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  const std::string whole = md5_hex(bytes);
  for (const size_t piece :
       {size_t{1}, size_t{55}, size_t{63}, size_t{64}, size_t{65}, size_t{4099}}) {
    for (const Md5::Engine engine : {Md5::Engine::any, Md5::Engine::builtin}) {
      Md5 md5(engine);
      for (size_t at = 0; at < bytes.size(); at += piece) {
        md5.update(bytes.data() + at, std::min(piece, bytes.size() - at));
      }
      EXPECT_EQ(md5.hex(), whole) << "pieces of " << piece;
    }
  }
}

// --md5 hashes on a thread of its own, handing it buffers of 512 KiB: the
// digest must not depend on where the input's pieces fall against them,
// nor on a buffer being handed over full, partly filled or not at all.
TEST(ConformanceSet, Md5PipeAgreesWithMd5AcrossItsBuffers) {
  constexpr size_t kBuffer = 512 * 1024;
  std::mt19937 random(1031);
  std::vector<uint8_t> bytes(3 * kBuffer + 77);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  for (const size_t total :
       {size_t{0}, size_t{1}, kBuffer - 1, kBuffer, kBuffer + 1, bytes.size()}) {
    for (const size_t piece : {size_t{4096}, size_t{65537}, kBuffer, 2 * kBuffer + 3}) {
      Md5Pipe pipe;
      for (size_t at = 0; at < total; at += piece) {
        pipe.update(bytes.data() + at, std::min(piece, total - at));
      }
      EXPECT_EQ(pipe.hex(), md5_hex(bytes.data(), total))
          << total << " bytes in pieces of " << piece;
    }
  }
}

// The fixtures must keep exercising every kind of frame real encoders write.
TEST(ConformanceSet, FixturesCoverTheFramePaths) {
  int verbatim = 0, compressed = 0, low_bytes = 0, counted = 0, mono = 0, stereo = 0;
  for (const Fixture& f : manifest()) {
    M4aTrack track;
    std::string error;
    ASSERT_TRUE(m4a_read_track(fixture_path(f.set + "/" + f.file), &track, &error)) << error;
    for (const std::vector<uint8_t>& frame : track.frames) {
      BitReader r = bits_begin(frame.data(), static_cast<uint32_t>(frame.size()));
      const uint32_t element = bits_read_short(&r, 3);
      bits_skip(&r, 16);
      counted += static_cast<int>(bits_read_short(&r, 1));
      low_bytes += bits_read_short(&r, 2) != 0;
      (bits_read_short(&r, 1) != 0 ? verbatim : compressed) += 1;
      (element == 0 ? mono : stereo) += 1;
    }
  }
  EXPECT_GT(verbatim, 0);
  EXPECT_GT(compressed, 0);
  EXPECT_GT(low_bytes, 0);
  EXPECT_GT(counted, 0);
  EXPECT_GT(mono, 0);
  EXPECT_GT(stereo, 0);
}

// Cut a real frame short anywhere: it either decodes in full (the cut lies
// past the element's last bit) or yields nothing and writes nothing; nothing
// outside the cut frame is read (exact-size copies, checked under ASan).
TEST(FrameBounds, TruncatedRealFramesDecodeWholeOrNotAtAll) {
  for (const char* name :
       {"s16_stereo_44k_music_l2.m4a", "s24_stereo_96k_music.m4a", "s16_stereo_44k_noise.m4a",
        "s24_mono_44k_noise.m4a", "s16_stereo_44k_4097.m4a", "s24_stereo_44k_music_l0.m4a"}) {
    SCOPED_TRACE(name);
    M4aTrack track;
    std::string error;
    ASSERT_TRUE(m4a_read_track(fixture_path(std::string("audio/") + name), &track, &error));
    AlacDecoder* d =
        decoder_create(track.codec_data.data(), static_cast<uint32_t>(track.codec_data.size()));
    ASSERT_NE(d, nullptr);
    for (size_t index : {size_t{0}, track.frames.size() - 1}) {
      const std::vector<uint8_t>& frame = track.frames[index];
      const Decoded whole = decode(d, frame);
      ASSERT_GT(whole.count, 0u);
      ASSERT_FALSE(decoder_frame_damaged(d));
      // Where the element ends: the frame decoder leaves its reader after the
      // end element's 3 bits that follow it.
      std::vector<uint8_t> scratch(size_t{d->frame_length} * d->channels * 4);
      BitReader reader = bits_begin(frame.data(), static_cast<uint32_t>(frame.size()));
      ASSERT_EQ(frame_decode(d, &reader, scratch.data()), whole.count);
      const uint64_t element_bits = bits_position(&reader) - 3;
      ASSERT_LE(element_bits, 8 * frame.size());
      for (size_t length = 0; length < frame.size(); ++length) {
        const bool near_end = length + 48 >= frame.size() || length < 48 ||
                              (length * 8 + 64 >= element_bits && length * 8 <= element_bits + 64);
        if (!near_end && length % 61 != 0) continue;
        const std::vector<uint8_t> cut(frame.begin(), frame.begin() + static_cast<long>(length));
        const Decoded r = decode(d, cut);
        // Every cut takes the end element, or bits of it, away.
        ASSERT_TRUE(decoder_frame_damaged(d)) << "length " << length;
        if (8 * length >= element_bits) {
          ASSERT_EQ(r.count, whole.count) << "length " << length;
          ASSERT_EQ(r.values, whole.values) << "length " << length;
        } else {
          ASSERT_EQ(r.count, 0u) << "length " << length;
          ASSERT_TRUE(r.all_untouched) << "length " << length;
        }
      }
    }
    decoder_free(d);
  }
}

// Random bytes under random configurations: whatever comes out stays inside
// the output buffer, and a refused frame of one or two channels writes
// nothing (one of 3 to 8 may have written the channels of the elements
// before its refusal).
TEST(FrameBounds, RandomFramesStayInsideTheirBuffers) {
  std::mt19937 rng(4242);
  for (int round = 0; round < 4000; ++round) {
    Config c;
    c.frame_length = 1 + rng() % 64;
    c.sample_size = rng() % 2 == 0 ? 16 : 24;
    c.channels = static_cast<uint8_t>(1 + rng() % 3);
    c.history_mult = static_cast<uint8_t>(rng());
    c.initial_history = static_cast<uint8_t>(rng());
    c.rice_limit = static_cast<uint8_t>(rng() % 3 == 0 ? rng() % 40 : 14);
    DecoderPtr d(c);
    ASSERT_NE(d.d, nullptr);
    std::vector<uint8_t> frame(rng() % 200);
    for (auto& b : frame) b = static_cast<uint8_t>(rng());
    if (!frame.empty()) frame[0] &= 0x3F;  // element type 0 or 1 mostly
    const Decoded r = decode(d.d, frame);
    ASSERT_LE(r.count, c.frame_length) << round;
    ASSERT_TRUE(r.guard_intact) << round;
    if (r.count == 0 && c.channels <= 2) {
      ASSERT_TRUE(r.all_untouched) << round;
    }
  }
}

}  // namespace
