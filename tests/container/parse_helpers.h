// Running movie_parse over built files in the container tests.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "container/movie.h"
#include "container/sample_cursor.h"
#include "support/atom_builder.h"
#include "tags/ilst.h"
#include "tags/taglist.h"

// One parse and what it found; owns the MovieInfo and the tags read.
struct ParseRun {
  int result = 0;
  MovieInfo info{};
  TagList tags{};
  ItemListReading lists{&tags, {}, 0, {}};
  uint64_t position = 0;  // the first sample's offset after a parse that succeeded
  bool runaway = false;
  ParseRun() = default;
  ParseRun(const ParseRun&) = delete;
  ParseRun& operator=(const ParseRun&) = delete;
  ~ParseRun() {
    item_list_reading_clear(&lists);
    movie_info_clear(&info);
    taglist_clear(&tags);
  }
};

// Item lists go into the run's tags, as the stream reads them.
inline ItemListReader tag_reader(ParseRun* run) {
  return ItemListReader{&item_list_read, &run->lists};
}

inline std::unique_ptr<ParseRun> run_parse(MemoryFile& file, int streamed = 0) {
  auto run = std::make_unique<ParseRun>();
  const ByteSource source = file.source();
  run->result =
      movie_parse(&source, &run->info, streamed != 0, tag_reader(run.get()), nullptr) ? 1 : 0;
  run->position = run->result == 1 ? run->info.first_sample_offset : file.position();
  run->runaway = file.runaway();
  return run;
}

inline std::unique_ptr<ParseRun> run_parse(const Bytes& bytes, int streamed = 0) {
  MemoryFile file(bytes);
  return run_parse(file, streamed);
}

inline std::vector<std::pair<uint32_t, uint32_t>> tts_of(const MovieInfo& info) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (uint32_t i = 0; i < info.time_to_sample_count; ++i) {
    out.emplace_back(info.time_to_sample[i].count, info.time_to_sample[i].duration);
  }
  return out;
}

// The per-sample sizes the parse kept, whichever width it kept them in; empty
// when it kept none (one size for all, or no samples).
inline std::vector<uint32_t> sizes_of(const MovieInfo& info) {
  if (info.sizes.table == nullptr) return {};
  std::vector<uint32_t> sizes;
  for (uint32_t i = 0; i < info.sample_count; ++i) sizes.push_back(sample_size_at(&info, i));
  return sizes;
}

inline std::vector<std::pair<std::string, std::string>> tags_of(const TagList& tags) {
  std::vector<std::pair<std::string, std::string>> out;
  for (uint32_t i = 0; i < tags.count; ++i) {
    out.emplace_back(tags.pairs[i].name, tags.pairs[i].value);
  }
  return out;
}

// ftyp, moov (mvhd, `tracks`, `after_tracks`), free, then an mdat holding
// `media`. Any stco entry equal to kMediaMarker is pointed at the mdat payload.
inline constexpr uint32_t kMediaMarker = 0xFEEDF00D;

inline void point_chunk_offsets(Atom* atom, uint32_t offset) {
  if (atom->code == "stco" && atom->payload.size() >= 12) {
    Bytes& p = atom->payload;
    const uint32_t first =
        uint32_t{p[8]} << 24 | uint32_t{p[9]} << 16 | uint32_t{p[10]} << 8 | p[11];
    if (first == kMediaMarker) {
      p[8] = static_cast<uint8_t>(offset >> 24);
      p[9] = static_cast<uint8_t>(offset >> 16);
      p[10] = static_cast<uint8_t>(offset >> 8);
      p[11] = static_cast<uint8_t>(offset);
    }
  }
  for (Atom& child : atom->children) point_chunk_offsets(&child, offset);
}

// Lays the atoms out in order; stco entries holding kMediaMarker get the
// payload position of the first mdat atom.
inline Bytes layout(std::vector<Atom> atoms) {
  uint64_t offset = 0;
  for (const Atom& atom : atoms) {
    if (atom.code == "mdat") {
      offset += atom.wide ? 16 : 8;
      break;
    }
    offset += atom.length();
  }
  for (Atom& atom : atoms) point_chunk_offsets(&atom, static_cast<uint32_t>(offset));
  return serialize_all(atoms);
}

inline Atom mdat(size_t payload_bytes = 64) {
  Bytes payload(payload_bytes);
  for (size_t i = 0; i < payload_bytes; ++i) payload[i] = static_cast<uint8_t>(i * 7 + 1);
  return leaf("mdat", payload);
}

inline Atom moov(std::vector<Atom> children) {
  children.insert(children.begin(), mvhd());
  return box("moov", std::move(children));
}
