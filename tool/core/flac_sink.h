// FLAC output, encoded by libFLAC, loaded on first use. libFLAC rather than
// libsndfile (which encodes FLAC through libFLAC anyway): its stream encoder
// writes what a converted library needs in one pass — every tag value as a
// Vorbis comment, every picture as a PICTURE block, a SEEKTABLE it fills in,
// 8 KiB of PADDING so that retagging does not rewrite the file, and the MD5 of
// the audio in STREAMINFO — where libsndfile writes ten fixed text fields and
// none of the rest.
#pragma once

#include <memory>
#include <string>

#include "core/sink.h"

namespace tool {

// Why FLAC cannot be written (libFLAC is not in this build, or cannot be
// loaded), or empty when it can.
std::string flac_missing();

class FlacSink : public Sink {
 public:
  FlacSink();
  ~FlacSink() override;

  bool wants_tags() const override { return true; }
  // Starts the encoder: into the output's own file when it is a seekable
  // one, else into a scratch file beside it, as libFLAC seeks back at the end.
  bool begin(const SinkFormat& format, std::string* error) override;
  bool finish(uint64_t frames, std::string* error) override;
  void abandon(uint64_t frames) override;

  struct State;

 private:
  bool encode(const uint8_t* pcm, size_t bytes, std::string* error);
  std::unique_ptr<State> state_;
};

}  // namespace tool
