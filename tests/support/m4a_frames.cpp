/*
 * Loads the whole file and walks its nested boxes down to the sample table of the first track. The
 * table's parts are then combined: stsz gives each frame's size, stco or co64 where each chunk
 * starts, and stsc how many frames a chunk holds, which together locate every frame. stts is
 * expanded into one duration per entry counted. Numbers in the boxes are big-endian, and offsets
 * are positions in the loaded bytes.
 */
#include "support/m4a_frames.h"

#include <cstring>

#include "support/fixtures.h"

namespace {

uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
         b[at + 3];
}

bool code_at(const std::vector<uint8_t>& b, size_t at, const char* code) {
  return at + 4 <= b.size() && std::memcmp(&b[at], code, 4) == 0;
}

uint64_t be64(const std::vector<uint8_t>& b, size_t at) {
  return (uint64_t{be32(b, at)} << 32) | be32(b, at + 4);
}

struct Box {
  size_t body;  // first byte after the header
  size_t end;
};

// The first child of [begin, end) with the given code.
bool find_box(const std::vector<uint8_t>& b, size_t begin, size_t end, const char* code, Box* out) {
  size_t at = begin;
  while (at + 8 <= end) {
    uint64_t size = be32(b, at);
    size_t header = 8;
    // A size of 1 means the real size is a 64-bit number after the code; 0 means the box runs to
    // the end of its parent.
    if (size == 1) {
      if (at + 16 > end) return false;
      size = be64(b, at + 8);
      header = 16;
    } else if (size == 0) {
      size = end - at;
    }
    // A size below the header could leave the walk stuck in place, and one beyond end would leave
    // the parent. Comparing with end - at avoids overflow in at + size.
    if (size < header || size > end - at) return false;
    if (code_at(b, at + 4, code)) {
      *out = Box{at + header, at + static_cast<size_t>(size)};
      return true;
    }
    at += static_cast<size_t>(size);
  }
  return false;
}

bool find_path(const std::vector<uint8_t>& b, Box within, std::initializer_list<const char*> path,
               Box* out) {
  for (const char* code : path) {
    // The box found becomes the range searched for the next code; begin and end are passed by
    // value, so overwriting within is fine.
    if (!find_box(b, within.body, within.end, code, &within)) return false;
  }
  *out = within;
  return true;
}

}  // namespace

bool m4a_read_track(const std::string& path, M4aTrack* track, std::string* error) {
  const std::vector<uint8_t> b = read_file_bytes(path);
  // The comma operator stores the reason, then returns false.
  if (b.empty()) return *error = "cannot read " + path, false;
  Box stbl;
  if (!find_path(b, Box{0, b.size()}, {"moov", "trak", "mdia", "minf", "stbl"}, &stbl)) {
    return *error = "no sample table", false;
  }
  Box stsd, stsz, stsc, stts, stco;
  bool wide_offsets = false;
  if (!find_box(b, stbl.body, stbl.end, "stsd", &stsd) ||
      !find_box(b, stbl.body, stbl.end, "stsz", &stsz) ||
      !find_box(b, stbl.body, stbl.end, "stsc", &stsc) ||
      !find_box(b, stbl.body, stbl.end, "stts", &stts)) {
    return *error = "sample table incomplete", false;
  }
  if (!find_box(b, stbl.body, stbl.end, "stco", &stco)) {
    if (!find_box(b, stbl.body, stbl.end, "co64", &stco)) return *error = "no chunk offsets", false;
    wide_offsets = true;
  }

  // Sample entry: 36 fixed bytes, then the 'alac' child atom whose header
  // lands at block offset 12 and its configuration at 24.
  const size_t entry = stsd.body + 8;
  const uint32_t entry_size = be32(b, entry);
  if (!code_at(b, entry + 4, "alac") || entry_size < 36 + 36) {
    return *error = "not an alac sample entry", false;
  }
  // For the smallest entry, 72 bytes, 12 zeros and the 36-byte child atom make 48 bytes, and the
  // resize below pads them to 56.
  track->codec_data.assign(12, 0);
  track->codec_data.insert(track->codec_data.end(), b.begin() + static_cast<long>(entry + 36),
                           b.begin() + static_cast<long>(entry + entry_size));
  // The parser's block is 16 bytes shorter than the entry, the tail zero.
  track->codec_data.resize(entry_size - 16, 0);

  const uint32_t uniform = be32(b, stsz.body + 4);
  const uint32_t sample_count = be32(b, stsz.body + 8);
  std::vector<uint32_t> sizes(sample_count, uniform);
  // A nonzero uniform size applies to every sample; only when it is 0 are sizes read from the
  // table at byte 12.
  if (uniform == 0) {
    for (uint32_t i = 0; i < sample_count; ++i) sizes[i] = be32(b, stsz.body + 12 + 4 * i);
  }

  const uint32_t chunk_count = be32(b, stco.body + 4);
  std::vector<uint64_t> chunk_offsets(chunk_count);
  for (uint32_t i = 0; i < chunk_count; ++i) {
    chunk_offsets[i] =
        wide_offsets ? be64(b, stco.body + 8 + 8 * i) : be32(b, stco.body + 8 + 4 * i);
  }

  // stsc: runs of chunks with the same number of samples each.
  const uint32_t runs = be32(b, stsc.body + 4);
  std::vector<uint32_t> per_chunk(chunk_count, 0);
  for (uint32_t r = 0; r < runs; ++r) {
    // Chunk numbers in the file start at 1, and a run lasts until the next run's first chunk. With
    // 10 chunks and runs starting at 1 and 5, the first covers indexes 0 to 3 and the last 4 to 9.
    const uint32_t first = be32(b, stsc.body + 8 + 12 * r) - 1;
    const uint32_t last = r + 1 < runs ? be32(b, stsc.body + 8 + 12 * (r + 1)) - 1 : chunk_count;
    for (uint32_t c = first; c < last && c < chunk_count; ++c) {
      per_chunk[c] = be32(b, stsc.body + 8 + 12 * r + 4);
    }
  }

  track->frames.clear();
  uint32_t sample = 0;
  for (uint32_t c = 0; c < chunk_count && sample < sample_count; ++c) {
    uint64_t at = chunk_offsets[c];
    // Frames lie back to back within a chunk, so each starts where the previous one ended; sample
    // keeps counting across chunks because sizes covers the whole track.
    for (uint32_t s = 0; s < per_chunk[c] && sample < sample_count; ++s, ++sample) {
      if (at + sizes[sample] > b.size()) return *error = "frame outside the file", false;
      track->frames.emplace_back(b.begin() + static_cast<long>(at),
                                 b.begin() + static_cast<long>(at + sizes[sample]));
      at += sizes[sample];
    }
  }
  if (sample != sample_count) return *error = "chunks hold fewer samples than stsz", false;

  track->durations.clear();
  const uint32_t entries = be32(b, stts.body + 4);
  for (uint32_t e = 0; e < entries; ++e) {
    const uint32_t count = be32(b, stts.body + 8 + 8 * e);
    const uint32_t duration = be32(b, stts.body + 12 + 8 * e);
    // Runs of (3, 4096) and (1, 1000) become 4096, 4096, 4096, 1000.
    track->durations.insert(track->durations.end(), count, duration);
  }
  return true;
}
