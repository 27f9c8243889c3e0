// FLAC, AIFF and W64 outputs, encoded by libsndfile.
//
// libsndfile cannot write two things the tool needs, so the tool does them:
// - arbitrary Vorbis comments: its string API has ten fixed fields (title,
//   artist, album, ...) and would drop TotalTracks, Disc, AlbumArtist, the
//   sort names and every other tag, so a FLAC's VORBIS_COMMENT block is the
//   tool's own, put in when libsndfile's file is copied to the output;
// - streaming to a pipe: its writers seek back to finish their headers, so
//   for standard output (and for FLAC, whose tags come afterwards) it writes
//   a scratch file first, which is then copied.
// WAV and RF64 stay the tool's own writer (wav.h): it knows the size before
// the first sample and so writes a correct header even into a pipe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "addon.h"
#include "args.h"
#include "output.h"
#include "wav.h"

namespace tool {

// Why FLAC, AIFF and W64 cannot be written (libsndfile is not in this build,
// or cannot be loaded), or empty when they can.
std::string sndfile_missing();
inline bool sndfile_available() {
  return sndfile_missing().empty();
}

class SndfileWriter {
 public:
  SndfileWriter();
  ~SndfileWriter();
  SndfileWriter(const SndfileWriter&) = delete;
  SndfileWriter& operator=(const SndfileWriter&) = delete;

  // Starts the file: into `direct_fd` when it is not -1 (a seekable file the
  // output owns), else into a scratch file in `scratch_folder`.
  bool open(OutputType type, const PcmLayout& layout, const Tags& tags, int direct_fd,
            const std::string& scratch_folder, std::string* error);
  // Little-endian PCM of the layout, whole values.
  bool write(const uint8_t* pcm, size_t bytes, std::string* error);
  // Ends libsndfile's file and, for a scratch file, copies it into `output`.
  bool finish(Output* output, std::string* error);
  // Ends libsndfile's file and drops it: for an output that failed.
  void abandon();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The Vorbis comment name for a tag of the add-on ("Track" -> TRACKNUMBER).
std::string vorbis_name(const std::string& tag);

}  // namespace tool
