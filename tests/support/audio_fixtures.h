// The conformance fixtures: M4A/ALAC files and the md5 of their source PCM.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "support/md5.h"
#include "zova/host_table.h"

struct AudioFixture {
  std::string file;
  uint32_t bits = 0;
  uint32_t channels = 0;
  uint32_t rate = 0;
  uint64_t pcm_frames = 0;
  std::string md5;  // of the source PCM: s16le for 16-bit sources, packed s24le for 24-bit
  bool moov_first = false;
  bool fragmented = false;    // holds movie fragments ("moof")
  uint32_t frame_length = 0;  // from the file's ALAC configuration
  std::string path;           // of the file
};

// Names the fixture in test output.
inline void PrintTo(const AudioFixture& fixture, std::ostream* os) {
  *os << fixture.file;
}

// Every fixture of the manifest, in manifest order.
const std::vector<AudioFixture>& audio_fixtures();
// The file-layout fixtures (tests/fixtures/layouts): one source in every layout
// the muxers write, in the same manifest format.
const std::vector<AudioFixture>& layout_fixtures();
// The edit-list fixtures (tests/fixtures/edits): files trimmed without
// re-encoding, each against the slice of its source it presents.
const std::vector<AudioFixture>& edit_fixtures();
// The CAF fixtures (tests/fixtures/caf), each against the PCM ffmpeg decodes
// from it (or, for a trimmed one, the slice of its source it presents);
// `moov_first` says whether the packet table comes before the audio.
const std::vector<AudioFixture>& caf_fixtures();
const AudioFixture& audio_fixture(const std::string& file);
std::string audio_fixture_path(const std::string& file);
// A name usable as a gtest parameter name.
std::string fixture_test_name(const AudioFixture& fixture);

inline const char kStereo16[] = "s16_stereo_44k_music_l2.m4a";
inline const char kStereo16Faststart[] = "s16_stereo_44k_faststart.m4a";

// Offset of the 24-byte ALAC configuration inside an M4A file, 0 when not found,
// and the offsets of its fields.
size_t find_alac_config(const std::vector<uint8_t>& file);
inline constexpr size_t kConfigFrameLength = 0;
inline constexpr size_t kConfigSampleSize = 5;
inline constexpr size_t kConfigChannels = 9;
inline constexpr size_t kConfigSampleRate = 20;

// The md5 of float output turned back into source PCM of `bits` bits; the
// conversion is exact, so this equals the source md5 only for exact output.
std::string source_md5_of_float(const std::vector<uint8_t>& floats, uint32_t bits);
