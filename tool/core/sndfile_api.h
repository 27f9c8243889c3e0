// libsndfile, loaded on first use: it and the codec libraries it needs would
// take most of a millisecond of every start and most of a MiB of every
// process, and only AIFF and W64 outputs and encode's inputs use it.
#pragma once

#include <string>

#ifdef ZOVA_TOOL_SNDFILE
#include <sndfile.h>

namespace tool {

struct SndfileApi {
  int (*format_check)(const SF_INFO*) = nullptr;
  SNDFILE* (*open_fd)(int, int, SF_INFO*, int) = nullptr;
  SNDFILE* (*open_virtual)(SF_VIRTUAL_IO*, int, SF_INFO*, void*) = nullptr;
  const char* (*strerror)(SNDFILE*) = nullptr;
  const char* (*error_number)(int) = nullptr;
  int (*set_string)(SNDFILE*, int, const char*) = nullptr;
  sf_count_t (*write_int)(SNDFILE*, const int*, sf_count_t) = nullptr;
  sf_count_t (*write_short)(SNDFILE*, const short*, sf_count_t) = nullptr;
  sf_count_t (*write_float)(SNDFILE*, const float*, sf_count_t) = nullptr;
  sf_count_t (*readf_int)(SNDFILE*, int*, sf_count_t) = nullptr;
  int (*error)(SNDFILE*) = nullptr;
  int (*command)(SNDFILE*, int, void*, int) = nullptr;
  int (*close)(SNDFILE*) = nullptr;
};

// The loaded library (kept for the process), or null when it cannot be
// loaded or lacks a function the tool calls.
const SndfileApi* sndfile_api();

}  // namespace tool
#endif

namespace tool {

// Why AIFF and W64 cannot be written (libsndfile is not in this build, or
// cannot be loaded), or empty when they can; encode's inputs need it too.
std::string sndfile_missing();
inline bool sndfile_available() {
  return sndfile_missing().empty();
}

}  // namespace tool
