#include "core/refusal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/files.h"

namespace tool {

namespace {

// The most of a movie atom read to look inside it; real ones are far smaller.
constexpr uint64_t kMovieLimit = 64u << 20;
// Frame lengths and values per frame the add-on serves.
constexpr uint32_t kMaxFrameLength = 1u << 18;
constexpr uint64_t kMaxFrameValues = uint64_t{2} << 18;

struct Scan {
  bool media_before_movie = false;
  bool fragmented = false;
  std::vector<uint8_t> movie;
  bool movie_seen = false;
};

std::string code_text(const uint8_t* p) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    text += (p[i] >= 0x20 && p[i] < 0x7F) ? static_cast<char>(p[i]) : '?';
  }
  return text;
}

// The sample entry codes of each track's description, and the ALAC
// configuration of the first ALAC entry (its 24 bytes) when there is one.
void walk(const std::vector<uint8_t>& b, size_t start, size_t end, std::vector<std::string>* codes,
          const uint8_t** config) {
  size_t at = start;
  while (at + 8 <= end) {
    uint64_t size = be32(&b[at]);
    size_t header = 8;
    if (size == 1 && at + 16 <= end) {
      size = be64(&b[at + 8]);
      header = 16;
    }
    if (size < header || size > end - at) return;
    const uint8_t* code = &b[at + 4];
    if (std::memcmp(code, "trak", 4) == 0 || std::memcmp(code, "mdia", 4) == 0 ||
        std::memcmp(code, "minf", 4) == 0 || std::memcmp(code, "stbl", 4) == 0) {
      walk(b, at + header, at + size, codes, config);
    } else if (std::memcmp(code, "stsd", 4) == 0 && size >= 16 + 8) {
      const uint8_t* entry = &b[at + 16];
      codes->push_back(code_text(entry + 4));
      if (std::memcmp(entry + 4, "alac", 4) == 0 && *config == nullptr) {
        // The configuration atom: 36 bytes named "alac" inside the entry.
        for (size_t i = at + 16 + 8; i + 36 <= at + size; ++i) {
          if (be32(&b[i]) == 36 && std::memcmp(&b[i + 4], "alac", 4) == 0) {
            *config = &b[i + 12];
            break;
          }
        }
      }
    }
    at += size;
  }
}

}  // namespace

std::string refusal_reason(const std::string& path, bool download) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  Scan scan;
  uint8_t head[16];
  uint64_t at = 0;
  bool first = true;
  while (read_exactly_at(fd, at, head, 8)) {
    uint64_t size = be32(head);
    uint64_t header = 8;
    if (size == 1) {
      if (!read_exactly_at(fd, at + 8, head + 8, 8)) break;
      size = be64(head + 8);
      header = 16;
    }
    // Not an MP4 file at all: the add-on's own words say so.
    if (first && std::memcmp(head + 4, "ftyp", 4) != 0) {
      ::close(fd);
      return "";
    }
    first = false;
    if (std::memcmp(head + 4, "moof", 4) == 0) scan.fragmented = true;
    if (std::memcmp(head + 4, "mdat", 4) == 0 && !scan.movie_seen) scan.media_before_movie = true;
    if (std::memcmp(head + 4, "moov", 4) == 0 && !scan.movie_seen) {
      scan.movie_seen = true;
      if (size >= header && size - header <= kMovieLimit) {
        scan.movie.resize(size - header);
        if (!read_exactly_at(fd, at + header, scan.movie.data(), scan.movie.size()))
          scan.movie.clear();
      }
    }
    if (size == 0 || size < header) break;
    at += size;
  }
  ::close(fd);
  if (first) return "";
  if (!scan.movie_seen) return "it holds no movie atom (an unfinished or damaged file)";

  std::vector<std::string> codes;
  const uint8_t* config = nullptr;
  walk(scan.movie, 0, scan.movie.size(), &codes, &config);
  for (size_t i = 0; i + 8 <= scan.movie.size(); ++i) {
    if (std::memcmp(&scan.movie[i + 4], "mvex", 4) == 0 && be32(&scan.movie[i]) >= 8) {
      scan.fragmented = true;
    }
  }
  if (config == nullptr) {
    if (codes.empty()) return "it holds no audio track";
    std::string kinds;
    for (const std::string& c : codes) {
      if (!kinds.empty()) kinds += ", ";
      kinds += c == "mp4a" ? "AAC (mp4a)" : c;
    }
    return "it holds no ALAC track (its tracks: " + kinds + ")";
  }
  const uint32_t frame_length = be32(config);
  const uint8_t bits = config[5];
  const uint8_t channels = config[9];
  if (bits != 16 && bits != 20 && bits != 24 && bits != 32) {
    return "unsupported bit depth " + std::to_string(bits) +
           " (the add-on plays 16, 20, 24 and 32 bits)";
  }
  if (channels == 0) return "its ALAC configuration states no channels";
  if (frame_length == 0 || frame_length > kMaxFrameLength ||
      uint64_t{frame_length} * channels > kMaxFrameValues) {
    return "its ALAC frames of " + std::to_string(frame_length) + " PCM frames x " +
           std::to_string(channels) + " channels are more than the add-on serves (" +
           std::to_string(kMaxFrameLength) + " frames, " + std::to_string(kMaxFrameValues) +
           " values)";
  }
  if (download && scan.media_before_movie) {
    return "its index follows the audio, which a download cannot use (make it streamable with "
           "ffmpeg -movflags +faststart)";
  }
  if (download && scan.fragmented) {
    return "it is fragmented, and a download of a fragmented file is not played (decode the "
           "file itself)";
  }
  return "";
}

}  // namespace tool
