// AIFF and W64 outputs, encoded by libsndfile (FLAC is libFLAC's, flac_sink.h).
//
// Its writers seek back to finish their headers, so for standard output it
// writes a scratch file first, which is then copied.
// WAV and RF64 stay the tool's own writer (wav.h): it knows the size before
// the first sample and so writes a correct header even into a pipe.
#pragma once

#include <memory>
#include <string>

#include "core/sink.h"
#include "core/sndfile_api.h"

namespace tool {

class SndfileSink : public Sink {
 public:
  explicit SndfileSink(OutputType type);
  ~SndfileSink() override;

  bool wants_tags() const override { return true; }
  // Starts libsndfile's file: into the output's own file when it is a
  // seekable one, else into a scratch file beside it.
  bool begin(const SinkFormat& format, std::string* error) override;
  // Ends libsndfile's file and, for a scratch file, copies it into the output.
  bool finish(uint64_t frames, std::string* error) override;
  void abandon(uint64_t frames) override;

  struct State;

 private:
  // Little-endian PCM of the layout, whole values, to libsndfile.
  bool encode(const uint8_t* pcm, size_t bytes, std::string* error);
  // Copies a scratch file into the output, FLAC with the tags added.
  bool copy_out(std::string* error);

  const OutputType type_;
  std::unique_ptr<State> state_;
};

}  // namespace tool
