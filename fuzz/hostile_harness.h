// Two more fuzz targets, shared with the regression tests like harness.h: a
// whole file played as a download whose size the host does not know and whose
// bytes arrive in steps, and an item list nested inside many "meta"/"ilst"
// levels of an otherwise playable file, read from a source of unknown length.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "harness.h"

namespace fuzz {

// A memory file the host's file:// download can open by name.
class MemoryFd {
 public:
  MemoryFd(const uint8_t* data, size_t size) : fd_(memfd_create("zova-fuzz", MFD_CLOEXEC)) {
    size_t done = 0;
    while (fd_ >= 0 && done < size) {
      const ssize_t n = write(fd_, data + done, size - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ok_ = fd_ >= 0 && done == size;
  }
  ~MemoryFd() {
    if (fd_ >= 0) close(fd_);
  }
  MemoryFd(const MemoryFd&) = delete;
  MemoryFd& operator=(const MemoryFd&) = delete;
  bool ok() const { return ok_; }
  std::string url() const { return "file:///proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
  bool ok_ = false;
};

// The file's last bytes choose how much arrives at open, whether the size
// stays unknown, how much arrives after each read that found nothing, and
// whether the download ends well or fails once everything arrived.
inline const char* download_one(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxStreamInput) return nullptr;
  uint8_t choice[8] = {};
  std::memcpy(choice, data + (size >= 8 ? size - 8 : 0), size >= 8 ? 8 : size);
  const uint32_t flags = (choice[0] & 1) != 0 ? zova::kStreamFloat : 0;
  const uint32_t value_bytes = flags != 0 ? 4 : 2;
  MemoryFd memory(data, size);
  if (!memory.ok()) return nullptr;

  ZovaDownloadControl control = {1, size * choice[1] / 255, 0, 0, UINT64_MAX, UINT64_MAX, 0, 0};
  control.unknown_size = (choice[2] & 3) != 0 ? 1 : 0;
  zova_test_set_download(&control);
  const HostStream stream =
      ZOVA_ALAC_StreamCreateURL(memory.url().c_str(), 0, flags, nullptr, nullptr);
  zova_test_set_download(nullptr);
  if (stream == 0) {
    const int32_t code = zova_error();
    return code == zova::kErrorFileFormat || code == zova::kErrorMemory
               ? nullptr
               : "refused with another code";
  }
  HostFile file = zova_stream_file(stream);
  const char* failure = check_tag_block(zova_stream_tags(stream, zova::kTagsBlock));
  if (zova_stream_length(stream, 0) == ~uint64_t{0} && failure == nullptr) failure = "no length";
  const uint64_t step = 1 + size * (choice[3] % 16) / 64;
  static uint8_t buffer[65536];
  uint64_t delivered = 0;
  bool over = false;
  for (uint32_t i = 0; failure == nullptr && delivered < kMaxOutputBytes; ++i) {
    const uint32_t requested = kRequestSizes[(choice[4] + i) % 8];
    const uint32_t result = zova_stream_read(stream, buffer, requested);
    const uint32_t bytes = result & ~zova::kStreamEnded;
    if (bytes > requested) failure = "delivered more than requested";
    if (bytes % value_bytes != 0) failure = "delivered part of a value";
    if ((result & zova::kStreamEnded) != 0) break;
    delivered += bytes;
    if (bytes != 0 || requested < value_bytes) continue;
    // Nothing and no end: the download is behind, unless it is over.
    if (over) {
      failure = "neither delivered nor ended after the download ended";
    } else if (zova_download_release(file, step) >= size) {
      if ((choice[5] & 7) == 0) {
        zova_download_fail(file);
      } else {
        zova_download_finish(file);
      }
      over = true;
    }
    // A few seeks on the way, as the stream target makes: each lands on a
    // frame that is decoded again, so more would only repeat that work.
    if (i % 3 == 0 && i / 3 < 4 && failure == nullptr) {
      const uint64_t length = zova_stream_length(stream, 0);
      const uint64_t position = length / 256 * choice[6 + i % 2];
      (void)zova_stream_can_seek(stream, position, 0);
      const uint64_t landed = zova_stream_seek(stream, position, 0);
      if (landed != ~uint64_t{0} && landed > position) failure = "seek landed past the position";
    }
  }
  zova_stream_free(stream);
  return failure;
}

// Big-endian atoms for the skeleton of a playable file.
inline void put32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (24 - 8 * i)));
}
inline std::vector<uint8_t> atom(const char* code, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out;
  put32(&out, static_cast<uint32_t>(body.size() + 8));
  out.insert(out.end(), code, code + 4);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
inline std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline std::vector<uint8_t> words(std::initializer_list<uint32_t> values) {
  std::vector<uint8_t> out;
  for (const uint32_t v : values) put32(&out, v);
  return out;
}

// ftyp, a movie with one ALAC track of two 4096-frame samples of 16 bytes and
// the given user data, then the media.
inline std::vector<uint8_t> playable_with(const std::vector<uint8_t>& user_data) {
  const std::vector<uint8_t> config = {0, 0, 0x10, 0, 0, 16, 40, 10, 14, 2, 0,    255,
                                       0, 0, 0,    0, 0, 0,  0,  0,  0,  0, 0xAC, 0x44};
  const std::vector<uint8_t> entry = atom("alac", join({{0, 0, 0, 0, 0, 0, 0, 1},
                                                        words({0, 0}),
                                                        {0, 2, 0, 16, 0, 0, 0, 0},
                                                        words({0xAC440000}),
                                                        atom("alac", join({words({0}), config}))}));
  const auto movie = [&](uint32_t chunk) {
    const std::vector<uint8_t> tables =
        join({atom("stsd", join({words({0, 1}), entry})), atom("stts", words({0, 1, 2, 4096})),
              atom("stsc", words({0, 1, 1, 2, 1})), atom("stsz", words({0, 0, 2, 16, 16})),
              atom("stco", words({0, 1, chunk}))});
    const std::vector<uint8_t> media =
        atom("mdia",
             join({atom("hdlr", join({words({0, 0}), {'s', 'o', 'u', 'n'}, words({0, 0, 0}), {0}})),
                   atom("minf", atom("stbl", tables))}));
    return atom("moov", join({atom("trak", media), user_data}));
  };
  const std::vector<uint8_t> type = atom("ftyp", join({{'M', '4', 'A', ' '}, words({0})}));
  const auto chunk = static_cast<uint32_t>(type.size() + movie(0).size() + 8);
  return join({type, movie(chunk), atom("mdat", std::vector<uint8_t>(32, 0))});
}

// The source of unknown length that the nested target reads from.
struct UnknownLength {
  const std::vector<uint8_t>* bytes;
  uint64_t position;
  static uint64_t length(void*) { return 0; }
  static void close(void*) {}
  static uint32_t read(void* buffer, uint32_t count, void* user) {
    auto* s = static_cast<UnknownLength*>(user);
    const uint64_t left = s->bytes->size() - std::min<uint64_t>(s->position, s->bytes->size());
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(count, left));
    if (n != 0) std::memcpy(buffer, s->bytes->data() + s->position, n);
    s->position += n;
    return n;
  }
  static int32_t seek(uint64_t position, void* user) {
    auto* s = static_cast<UnknownLength*>(user);
    if (position > s->bytes->size()) return 0;
    s->position = position;
    return 1;
  }
};

// The first byte gives the depth (1 to 64 levels, alternating "meta", with its
// version word, and "ilst", outermost "meta"); the rest is the innermost
// atom's body. The file is opened from memory and from a source of unknown
// length; both must play its two frames' worth or refuse, with a sound tag block.
inline const char* nested_one(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1u << 20)) return nullptr;
  const uint32_t levels = 1 + data[0] % 64;
  std::vector<uint8_t> inner(data + 1, data + size);
  for (uint32_t level = 0; level < levels; ++level) {
    const bool list = (levels - 1 - level) % 2 == 1;
    inner = list ? atom("ilst", inner) : atom("meta", join({words({0}), inner}));
  }
  const std::vector<uint8_t> file = playable_with(atom("udta", inner));
  static const UserFileProcs procs = {&UnknownLength::close, &UnknownLength::length,
                                      &UnknownLength::read, &UnknownLength::seek};
  for (int source = 0; source < 2; ++source) {
    UnknownLength user{&file, 0};
    const HostStream stream = source == 0
                                  ? ZOVA_ALAC_StreamCreateFile(1, file.data(), 0, file.size(), 0)
                                  : ZOVA_ALAC_StreamCreateFileUser(0, 0, &procs, &user);
    if (stream == 0) {
      const int32_t code = zova_error();
      if (code != zova::kErrorFileFormat && code != zova::kErrorMemory) {
        return "refused with another code";
      }
      continue;
    }
    const char* failure = check_tag_block(zova_stream_tags(stream, zova::kTagsBlock));
    if (failure == nullptr) failure = read_some(stream, 2, data[0], kMaxOutputBytes);
    zova_stream_free(stream);
    if (failure != nullptr) return failure;
  }
  return nullptr;
}

}  // namespace fuzz
