/*
 * Turns a fixture set's manifest into AudioFixture records, opening each file to work out what the
 * manifest leaves out: atom order, fragments and frame length. Each set is loaded on its first
 * request into a function-local static, so later calls share one list and returned references stay
 * valid. The remaining helpers find the ALAC configuration in raw bytes and rebuild PCM from float
 * output for md5 comparison.
 */
#include "support/audio_fixtures.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/fixtures.h"
#include "support/manifest.h"
#include "support/md5.h"

namespace {

// Does no bounds check: the caller must make sure that four bytes exist at `at`.
uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// Whether the top-level atom `code` comes before any of `before`.
bool top_level_first(const std::vector<uint8_t>& b, const char* code, const char* before) {
  for (size_t at = 0; at + 8 <= b.size();) {
    uint64_t size = be32(b, at);
    if (size == 1 && at + 16 <= b.size()) size = uint64_t{be32(b, at + 8)} << 32 | be32(b, at + 12);
    if (std::memcmp(b.data() + at + 4, code, 4) == 0) return true;
    // The code is tested first, so a last atom of size 0 (up to the end of the file) is still
    // recognised; stepping by 0 would loop forever.
    if ((before != nullptr && std::memcmp(b.data() + at + 4, before, 4) == 0) || size < 8) {
      return false;
    }
    at += size;
  }
  return false;
}

// Whether a CAF file's packet table comes before its audio.
bool caf_table_first(const std::vector<uint8_t>& b) {
  // Chunks follow the 8-byte file header. A chunk's size leaves out its own 12-byte header: a
  // 32-byte chunk at 8 puts the next at 52.
  for (size_t at = 8; at + 12 <= b.size();) {
    if (std::memcmp(b.data() + at, "pakt", 4) == 0) return true;
    if (std::memcmp(b.data() + at, "data", 4) == 0) return false;
    at += 12 + (uint64_t{be32(b, at + 4)} << 32 | be32(b, at + 8));
  }
  return false;
}

std::vector<AudioFixture> load_audio_fixtures(const std::string& set) {
  std::vector<AudioFixture> all;
  for (const ManifestRow& row : load_manifest(set)) {
    AudioFixture f;
    f.file = row.text("file");
    f.bits = static_cast<uint32_t>(row.number("bits"));
    f.channels = static_cast<uint32_t>(row.number("channels"));
    f.rate = static_cast<uint32_t>(row.number("rate"));
    f.pcm_frames = row.number("pcm_frames");
    f.md5 = row.text("md5");
    f.path = fixture_path(set + "/" + f.file);
    const std::vector<uint8_t> bytes = read_file_bytes(f.path);
    const bool caf = bytes.size() >= 4 && std::memcmp(bytes.data(), "caff", 4) == 0;
    f.moov_first = caf ? caf_table_first(bytes) : top_level_first(bytes, "moov", "mdat");
    // With no stop code the walk covers all top-level atoms. In a CAF file "caff" reads as a size
    // of about 1.67 billion, which normally ends the walk at once.
    f.fragmented = top_level_first(bytes, "moof", nullptr);
    const size_t config = find_alac_config(bytes);
    if (config != 0) f.frame_length = be32(bytes, config + kConfigFrameLength);
    all.push_back(f);
  }
  return all;
}

}  // namespace

const std::vector<AudioFixture>& audio_fixtures() {
  static const std::vector<AudioFixture> all = load_audio_fixtures("audio");
  return all;
}

const std::vector<AudioFixture>& layout_fixtures() {
  static const std::vector<AudioFixture> all = load_audio_fixtures("layouts");
  return all;
}

const std::vector<AudioFixture>& edit_fixtures() {
  static const std::vector<AudioFixture> all = load_audio_fixtures("edits");
  return all;
}

const std::vector<AudioFixture>& caf_fixtures() {
  static const std::vector<AudioFixture> all = load_audio_fixtures("caf");
  return all;
}

const AudioFixture& audio_fixture(const std::string& file) {
  for (const AudioFixture& f : audio_fixtures()) {
    if (f.file == file) return f;
  }
  // An unknown name yields an empty record, static because a reference is returned.
  static const AudioFixture none;
  return none;
}

std::string audio_fixture_path(const std::string& file) {
  return fixture_path("audio/" + file);
}

std::string fixture_test_name(const AudioFixture& fixture) {
  std::string name = fixture.file.substr(0, fixture.file.find('.'));
  for (char& c : name) {
    // The cast matters: isalnum is undefined for negative char values.
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

size_t find_alac_config(const std::vector<uint8_t>& file) {
  // stsd holds the "alac" sample entry, which holds the "alac" atom whose
  // payload, after its version and flags, is the configuration. A CAF
  // file's cookie holds the same atom, as ffmpeg writes it.
  size_t at = 0;
  for (const char* holder : {"stsd", "kuki"}) {
    for (size_t i = 0; at == 0 && i + 4 <= file.size(); ++i) {
      if (std::memcmp(file.data() + i, holder, 4) == 0) at = i;
    }
  }
  if (at == 0) return 0;
  // QuickTime files name the codec once more, in "frma": the configuration
  // atom is the one of 36 bytes.
  for (size_t i = at + 4; i + 4 + 8 + 24 <= file.size(); ++i) {
    // 36 is size, code, and version with flags (4 bytes each) plus the 24-byte configuration; `i`
    // is at the code, so the configuration starts at i + 8.
    if (std::memcmp(file.data() + i, "alac", 4) == 0 && be32(file, i - 4) == 36) return i + 8;
  }
  // Without a 36-byte atom, take the second "alac": the first names the sample entry.
  int seen = 0;
  for (size_t i = at; i + 4 <= file.size(); ++i) {
    if (std::memcmp(file.data() + i, "alac", 4) == 0 && ++seen == 2) {
      return i + 8 + 24 <= file.size() ? i + 8 : 0;
    }
  }
  return 0;
}

std::string source_md5_of_float(const std::vector<uint8_t>& floats, uint32_t bits) {
  std::vector<uint8_t> pcm;
  const size_t values = floats.size() / 4;
  pcm.reserve(values * (bits / 8));
  // Both scales are powers of two, so multiplying only shifts the exponent: at 16 bits, -0.5 gives
  // -16384, stored low byte first as 00 C0.
  const float scale = bits == 16 ? 32768.0f : 8388608.0f;
  for (size_t i = 0; i < values; ++i) {
    float x;
    std::memcpy(&x, floats.data() + 4 * i, 4);
    const int32_t v = static_cast<int32_t>(x * scale);
    for (uint32_t b = 0; b < bits / 8; ++b)
      pcm.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * b)));
  }
  return md5_hex(pcm);
}
