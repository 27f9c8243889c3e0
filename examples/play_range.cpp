// play_range: writes the PCM frames [START, START + COUNT) of an M4A file to
// standard output, as raw interleaved 16-bit little-endian values (32-bit
// floats for sources deeper than 16 bits).
//
//   play_range INPUT.m4a START COUNT [ADDON] > range.raw
//
// A seek lands on the first PCM frame of the compressed frame that holds the
// position and says where; the frames from there up to START are decoded and
// dropped, which makes the range exact.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "zova/standin.h"

#ifndef ZOVA_ADDON_PATH
#define ZOVA_ADDON_PATH "libzova_alac.so.1"
#endif

namespace {

// Frees the stream, then the add-on, whichever way main() returns.
struct Session {
  ZovaPlugin plugin = 0;
  HostStream stream = 0;
  ~Session() {
    if (stream != 0) zova_stream_free(stream);
    if (plugin != 0) zova_plugin_free(plugin);
  }
};

// Reads up to `bytes` bytes, waiting while a download is behind; false at the end.
bool read_some(HostStream stream, std::vector<unsigned char>& buffer, uint32_t bytes,
               uint32_t* got) {
  for (;;) {
    const uint32_t result = zova_stream_read(stream, buffer.data(), bytes);
    *got = result & ~ZOVA_STREAM_ENDED;
    if (*got > 0) return true;
    if ((result & ZOVA_STREAM_ENDED) != 0) return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s INPUT.m4a START COUNT [ADDON]\n", argv[0]);
    return 2;
  }
  const uint64_t start = std::strtoull(argv[2], nullptr, 10);
  const uint64_t count = std::strtoull(argv[3], nullptr, 10);
  Session session;
  session.plugin = zova_plugin_load(argc > 4 ? argv[4] : ZOVA_ADDON_PATH);
  if (session.plugin == 0) {
    std::fprintf(stderr, "cannot load the add-on (error %d)\n", static_cast<int>(zova_error()));
    return 1;
  }
  ChannelInfo info = {};
  session.stream = zova_stream_open_file(argv[1], 0, 0, 0);
  if (session.stream != 0 && zova_stream_info(session.stream, &info) != 0 && info.resolution > 16) {
    zova_stream_free(session.stream);
    session.stream = zova_stream_open_file(argv[1], 0, 0, ZOVA_STREAM_FLOAT);
  }
  if (session.stream == 0 || zova_stream_info(session.stream, &info) == 0) {
    std::fprintf(stderr, "%s: cannot be played (error %d)\n", argv[1],
                 static_cast<int>(zova_error()));
    return 1;
  }
  const uint64_t frame_bytes = uint64_t{info.channels} * (info.resolution > 16 ? 4 : 2);
  const uint64_t length = zova_stream_length(session.stream, 0);
  if (start * frame_bytes >= length) {
    std::fprintf(stderr, "START lies beyond the end (%llu PCM frames)\n",
                 static_cast<unsigned long long>(length / frame_bytes));
    return 1;
  }
  const uint64_t target = start * frame_bytes;
  const uint64_t landed = zova_stream_seek(session.stream, target, 0);
  if (landed == UINT64_MAX || landed > target) {
    std::fprintf(stderr, "cannot seek (error %d)\n", static_cast<int>(zova_error()));
    return 1;
  }
  std::vector<unsigned char> buffer(1 << 16);
  const uint32_t chunk = static_cast<uint32_t>(buffer.size() / frame_bytes * frame_bytes);
  uint64_t drop = target - landed;
  uint64_t left = count * frame_bytes;
  uint32_t got = 0;
  while (left > 0) {
    const uint32_t ask = static_cast<uint32_t>(drop > 0 ? (drop < chunk ? drop : chunk)
                                                        : (left < chunk ? left : chunk));
    if (!read_some(session.stream, buffer, ask, &got)) break;
    if (drop > 0) {
      drop -= got;
      continue;
    }
    if (std::fwrite(buffer.data(), 1, got, stdout) != got) return 1;
    left -= got;
  }
  if (left > 0)
    std::fprintf(stderr, "the audio ended %llu PCM frames early\n",
                 static_cast<unsigned long long>(left / frame_bytes));
  return std::fflush(stdout) == 0 && left == 0 ? 0 : 1;
}
