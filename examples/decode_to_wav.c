/* decode_to_wav: decodes one M4A file with the ALAC add-on into a WAV file.
 *
 *   decode_to_wav INPUT.m4a OUTPUT.wav [ADDON]
 *
 * 16-bit sources become 16-bit PCM; deeper sources are asked for as floats,
 * which keep every bit of a 24-bit sample, and become 32-bit float WAV. The
 * add-on is loaded from ADDON, or from the path the build gave (ZOVA_ADDON_PATH,
 * from `pkg-config --variable=addon zova` or the CMake package). */
#define _POSIX_C_SOURCE 200809L /* nanosleep */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "zova/standin.h"

#ifndef ZOVA_ADDON_PATH
#define ZOVA_ADDON_PATH "libzova_alac.so.1"
#endif

static void put16(unsigned char* at, uint32_t v) {
  at[0] = (unsigned char)v;
  at[1] = (unsigned char)(v >> 8);
}

static void put32(unsigned char* at, uint32_t v) {
  put16(at, v & 0xFFFF);
  put16(at + 2, v >> 16);
}

/* A 44-byte canonical header; `data_bytes` is patched in at the end. */
static void wav_header(unsigned char* h, uint32_t rate, uint32_t channels, uint32_t value_bytes,
                       uint32_t data_bytes) {
  const uint32_t block = channels * value_bytes;
  memcpy(h, "RIFF", 4);
  put32(h + 4, 36 + data_bytes);
  memcpy(h + 8, "WAVEfmt ", 8);
  put32(h + 16, 16);
  put16(h + 20, value_bytes == 4 ? 3 : 1); /* IEEE float or integer PCM */
  put16(h + 22, channels);
  put32(h + 24, rate);
  put32(h + 28, rate * block);
  put16(h + 32, block);
  put16(h + 34, value_bytes * 8);
  memcpy(h + 36, "data", 4);
  put32(h + 40, data_bytes);
}

int main(int argc, char** argv) {
  const char* addon_path = argc > 3 ? argv[3] : ZOVA_ADDON_PATH;
  ZovaPlugin plugin;
  HostStream stream;
  ChannelInfo info;
  FILE* out;
  unsigned char header[44];
  static unsigned char buffer[1 << 16];
  uint64_t written = 0;
  uint32_t flags = 0, value_bytes = 2;
  int status = 0;

  if (argc < 3) {
    fprintf(stderr, "usage: %s INPUT.m4a OUTPUT.wav [ADDON]\n", argv[0]);
    return 2;
  }
  plugin = zova_plugin_load(addon_path);
  if (plugin == 0) {
    fprintf(stderr, "cannot load %s (error %d)\n", addon_path, (int)zova_error());
    return 1;
  }
  /* Open once to learn the source's depth, then again as floats if it is deeper
   * than 16 bits: the format of a stream is chosen when it is created. */
  stream = zova_stream_open_file(argv[1], 0, 0, 0);
  if (stream != 0 && zova_stream_info(stream, &info) && info.resolution > 16) {
    zova_stream_free(stream);
    flags = ZOVA_STREAM_FLOAT;
    value_bytes = 4;
    stream = zova_stream_open_file(argv[1], 0, 0, flags);
  }
  if (stream == 0 || !zova_stream_info(stream, &info)) {
    fprintf(stderr, "%s: cannot be played (error %d)\n", argv[1], (int)zova_error());
    zova_plugin_free(plugin);
    return 1;
  }
  out = fopen(argv[2], "wb");
  if (out == NULL) {
    perror(argv[2]);
    zova_stream_free(stream);
    zova_plugin_free(plugin);
    return 1;
  }
  wav_header(header, info.rate, info.channels, value_bytes, 0);
  fwrite(header, 1, sizeof header, out);
  for (;;) {
    const uint32_t frame_bytes = info.channels * value_bytes;
    const uint32_t ask = (uint32_t)sizeof buffer / frame_bytes * frame_bytes;
    const uint32_t result = zova_stream_read(stream, buffer, ask);
    const uint32_t got = result & ~ZOVA_STREAM_ENDED;
    if (got > 0 && fwrite(buffer, 1, got, out) != got) {
      perror(argv[2]);
      status = 1;
      break;
    }
    written += got;
    if (result & ZOVA_STREAM_ENDED) break;
    if (got == 0) {
      /* No bytes and no end: a download is behind. Local files never do this. */
      const struct timespec pause = {0, 2000000};
      nanosleep(&pause, NULL);
    }
  }
  if (status == 0 && written > 0xFFFFFFFFu - 36) {
    fprintf(stderr, "%s: too long for a WAV file\n", argv[2]);
    status = 1;
  }
  if (status == 0) {
    wav_header(header, info.rate, info.channels, value_bytes, (uint32_t)written);
    if (fseek(out, 0, SEEK_SET) != 0 || fwrite(header, 1, sizeof header, out) != sizeof header)
      status = 1;
  }
  if (fclose(out) != 0) status = 1;
  zova_stream_free(stream);
  zova_plugin_free(plugin);
  return status;
}
