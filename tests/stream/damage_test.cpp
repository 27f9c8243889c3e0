// Damaged audio: copies of real files damaged at test time (bits flipped in
// the Rice data, in a frame's header, in its end, a frame zeroed, a frame
// overwritten by the one before) play with each damaged frame as silence of
// its length and the rest exactly as before, from every source, and the
// stream's damage query names them; undamaged files never report any.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/addon.h"
#include "support/audio_fixtures.h"
#include "support/fixtures.h"
#include "support/m4a_frames.h"
#include "support/manifest.h"
#include "support/open_stream.h"

namespace {

// A fixture's file bytes and where each of its compressed frames lies.
struct Framed {
  std::vector<uint8_t> bytes;
  M4aTrack track;
  std::vector<size_t> offsets;
  uint32_t channels = 0;
};

Framed load_framed(const std::string& name) {
  Framed f;
  f.bytes = read_file_bytes(fixture_path(name));
  std::string error;
  EXPECT_TRUE(m4a_read_track(fixture_path(name), &f.track, &error)) << error;
  // The frames lie in order in the media data: each is found after the last.
  size_t from = 0;
  for (const std::vector<uint8_t>& frame : f.track.frames) {
    const auto at = std::search(f.bytes.begin() + static_cast<long>(from), f.bytes.end(),
                                frame.begin(), frame.end());
    EXPECT_NE(at, f.bytes.end());
    from = static_cast<size_t>(at - f.bytes.begin());
    f.offsets.push_back(from);
    from += frame.size();
  }
  f.channels = f.track.codec_data[24 + 9];
  return f;
}

// The output byte position where frame `index` starts, with 16-bit output.
uint64_t frame_position(const Framed& f, size_t index) {
  uint64_t frames = 0;
  for (size_t i = 0; i < index; ++i) frames += f.track.durations[i];
  return frames * f.channels * 2;
}

using Edit = std::function<void(const Framed& f, std::vector<uint8_t>* bytes)>;

Edit flip(size_t frame, size_t byte, uint8_t mask) {
  return [=](const Framed& f, std::vector<uint8_t>* b) { (*b)[f.offsets[frame] + byte] ^= mask; };
}
// A flip `byte` bytes from the frame's end.
Edit flip_from_end(size_t frame, size_t byte, uint8_t mask) {
  return [=](const Framed& f, std::vector<uint8_t>* b) {
    (*b)[f.offsets[frame] + f.track.frames[frame].size() - 1 - byte] ^= mask;
  };
}
// Four bytes `eighths` eighths into the frame.
Edit flip_at(size_t frame, size_t eighths, uint8_t mask) {
  return [=](const Framed& f, std::vector<uint8_t>* b) {
    const size_t at = f.offsets[frame] + f.track.frames[frame].size() * eighths / 8;
    for (size_t i = 0; i < 4; ++i) (*b)[at + i] ^= mask;
  };
}
// A third into the frame: Rice-coded residuals in every 16-bit frame.
Edit flip_third(size_t frame, uint8_t mask) {
  return [=](const Framed& f, std::vector<uint8_t>* b) {
    const size_t at = f.offsets[frame] + f.track.frames[frame].size() / 3;
    for (size_t i = 0; i < 4; ++i) (*b)[at + i] ^= mask;
  };
}
Edit zero(size_t frame) {
  return [=](const Framed& f, std::vector<uint8_t>* b) {
    std::fill_n(b->begin() + static_cast<long>(f.offsets[frame]), f.track.frames[frame].size(), 0);
  };
}
// The frame before written over this one, as far as this one reaches.
Edit repeat_previous(size_t frame) {
  return [=](const Framed& f, std::vector<uint8_t>* b) {
    const std::vector<uint8_t>& before = f.track.frames[frame - 1];
    const size_t n = std::min(before.size(), f.track.frames[frame].size());
    std::copy_n(before.begin(), n, b->begin() + static_cast<long>(f.offsets[frame]));
  };
}

struct DamageCase {
  const char* name;
  const char* fixture;
  std::vector<Edit> edits;
  std::vector<size_t> damaged;  // the frames that must play as silence
};

void PrintTo(const DamageCase& c, std::ostream* out) {
  *out << c.name;
}

// Movie-first fixtures, so that downloads play them too.
constexpr const char* kStereo = "audio/s16_stereo_44k_faststart.m4a";
constexpr const char* kWide = "audio/s24_stereo_44k_order30.m4a";

std::vector<DamageCase> damage_cases() {
  return {
      {"rice_flip", kStereo, {flip_third(1, 0x08)}, {1}},
      // A flip inside a value's suffix changes that value alone and keeps
      // the reader in step, which no structure can show: whole bytes reach
      // a unary prefix.
      {"rice_byte_inverted", kStereo, {flip_third(0, 0xFF)}, {0}},
      {"header_element_type", kStereo, {flip(1, 0, 0x80)}, {1}},
      {"header_low_byte_count", kStereo, {flip(0, 2, 0x04)}, {0}},
      {"end_element", kStereo, {flip_from_end(1, 0, 0xF0)}, {1}},
      {"two_frames", kStereo, {flip_third(0, 0xFF), flip_third(2, 0xFF)}, {0, 2}},
      {"frame_zeroed", kStereo, {zero(1)}, {1}},
      {"frame_repeated", kStereo, {repeat_previous(1)}, {1}},
      {"wide_rice_bytes_inverted", kWide, {flip_at(1, 6, 0xFF)}, {1}},
      // 24-bit frames carry their low bytes raw before the Rice data: a flip
      // there changes those bits alone, seen by nothing, and cut off in
      // 16-bit output.
      {"wide_low_bytes", kWide, {flip_at(1, 1, 0xFF)}, {}},
      {"wide_header", kWide, {flip(0, 0, 0x40)}, {0}},
  };
}

const SourceKind kSources[] = {SourceKind::memory, SourceKind::local, SourceKind::user,
                               SourceKind::url_arrived, SourceKind::host_memory};

class DamagedFiles : public ::testing::TestWithParam<std::tuple<DamageCase, SourceKind>> {};

TEST_P(DamagedFiles, PlayEachDamagedFrameAsSilenceAndReportIt) {
  const auto& [c, kind] = GetParam();
  const Framed f = load_framed(c.fixture);
  ASSERT_FALSE(f.offsets.empty());
  std::vector<uint8_t> damaged = f.bytes;
  for (const Edit& edit : c.edits) edit(f, &damaged);
  ASSERT_NE(damaged, f.bytes);

  const auto whole_source = open_stream(SourceKind::memory, f.bytes);
  ASSERT_NE(whole_source->stream, 0u);
  const StreamOutput whole = read_to_end(whole_source->stream);
  EXPECT_EQ(zova_stream_damage(whole_source->stream, nullptr), 0u);
  zova_stream_free(whole_source->stream);

  const auto source = open_stream(kind, damaged);
  ASSERT_NE(source->stream, 0u) << zova_error();
  const StreamOutput out = read_to_end(source->stream);
  source->end_download();
  uint64_t first = UINT64_MAX;
  const uint64_t count = zova_stream_damage(source->stream, &first);
  zova_stream_free(source->stream);

  ASSERT_TRUE(out.ended);
  ASSERT_EQ(out.bytes.size(), whole.bytes.size());
  EXPECT_EQ(count, c.damaged.size());
  EXPECT_EQ(first, c.damaged.empty() ? UINT64_MAX : frame_position(f, c.damaged.front()));
  for (size_t i = 0; i < f.track.frames.size(); ++i) {
    const auto begin = static_cast<long>(frame_position(f, i));
    const auto end = static_cast<long>(frame_position(f, i + 1));
    const bool silent = std::count(c.damaged.begin(), c.damaged.end(), i) != 0;
    const std::vector<uint8_t> got(out.bytes.begin() + begin, out.bytes.begin() + end);
    if (silent) {
      EXPECT_EQ(std::count(got.begin(), got.end(), 0), end - begin) << "frame " << i;
    } else {
      EXPECT_TRUE(std::equal(got.begin(), got.end(), whole.bytes.begin() + begin)) << "frame " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedFiles,
    ::testing::Combine(::testing::ValuesIn(damage_cases()), ::testing::ValuesIn(kSources)),
    [](const ::testing::TestParamInfo<std::tuple<DamageCase, SourceKind>>& param) {
      return std::string(std::get<0>(param.param).name) + "_" +
             source_name(std::get<1>(param.param));
    });

// A damaged frame met, then played again after a seek back, counts twice;
// the first position stays the earliest.
TEST(DamageRecord, CountsEachFramePlayedAndKeepsTheEarliest) {
  ASSERT_NE(addon_plugin(), 0u);
  const Framed f = load_framed(kStereo);
  std::vector<uint8_t> damaged = f.bytes;
  flip_third(0, 0xFF)(f, &damaged);
  flip_third(2, 0xFF)(f, &damaged);
  const auto source = open_stream(SourceKind::memory, damaged);
  ASSERT_NE(source->stream, 0u);
  uint64_t first = 0;
  EXPECT_EQ(zova_stream_damage(source->stream, &first), 0u);
  // Nothing is damaged before anything is played.
  EXPECT_EQ(zova_stream_length(source->stream, ZOVA_LENGTH_FIRST_DAMAGE), UINT64_MAX);
  EXPECT_EQ(zova_error(), ZOVA_ERROR_NOT_AVAILABLE);
  const uint64_t third = frame_position(f, 2);
  ASSERT_EQ(zova_stream_seek(source->stream, third, 0), third);
  read_to_end(source->stream);
  EXPECT_EQ(zova_stream_damage(source->stream, &first), 1u);
  EXPECT_EQ(first, third);
  ASSERT_EQ(zova_stream_seek(source->stream, 0, 0), 0u);
  read_to_end(source->stream);
  EXPECT_EQ(zova_stream_damage(source->stream, &first), 3u);
  EXPECT_EQ(first, 0u);
  zova_stream_free(source->stream);
}

// Every file that plays today plays without a damaged frame.
TEST(DamageRecord, NoFixtureReportsDamage) {
  ASSERT_NE(addon_plugin(), 0u);
  std::vector<std::string> names = playable_fixtures();
  for (const AudioFixture& a : audio_fixtures()) names.push_back("audio/" + a.file);
  for (const char* set : {"layouts", "multichannel", "caf"}) {
    for (const ManifestRow& row : load_manifest(set)) {
      names.push_back(std::string(set) + "/" + row.text("file"));
    }
  }
  int played = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const HostStream stream =
        zova_stream_open_file(fixture_path(name).c_str(), 0, 0, zova::kStreamFloat);
    if (stream == 0) continue;  // a layout kept to be refused
    const StreamOutput out = read_to_end(stream);
    EXPECT_TRUE(out.ended);
    EXPECT_EQ(zova_stream_damage(stream, nullptr), 0u);
    zova_stream_free(stream);
    ++played;
  }
  EXPECT_GT(played, 60);
}

TEST(ErrorText, EveryHostCodeHasItsOwnText) {
  const int32_t codes[] = {ZOVA_OK,
                           ZOVA_ERROR_MEMORY,
                           ZOVA_ERROR_FILE_OPEN,
                           ZOVA_ERROR_HANDLE,
                           ZOVA_ERROR_POSITION,
                           ZOVA_ERROR_ILLEGAL_PARAMETER,
                           ZOVA_ERROR_NOT_AVAILABLE,
                           ZOVA_ERROR_TIMEOUT,
                           ZOVA_ERROR_FILE_FORMAT,
                           ZOVA_ERROR_VERSION,
                           ZOVA_ERROR_PLUGIN};
  std::vector<std::string> texts;
  for (const int32_t code : codes) {
    const char* text = zova_error_text(code);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(std::string(text), "unknown error") << code;
    texts.emplace_back(text);
  }
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(std::unique(texts.begin(), texts.end()), texts.end());
  EXPECT_STREQ(zova_error_text(-1), "unknown error");
  EXPECT_STREQ(zova_error_text(42), "unknown error");
}

}  // namespace
