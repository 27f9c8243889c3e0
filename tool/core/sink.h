// Where decoded PCM goes. Every output type is a Sink: begin() starts it,
// write() (or reserve() and commit(), to decode in place) takes blocks of PCM,
// finish() completes it and abandon() takes back what can be taken back, so
// that the decode loop never asks what it is writing. Each sink writes its
// bytes through an OutputFile, which puts a file in place only when complete.
//
// A sink that encodes (libsndfile's types) takes the file's flushed blocks
// through OutputFile::set_encoder(): writes stay a copy into one buffer,
// whatever the type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/output_file.h"
#include "core/source.h"
#include "core/wav.h"

namespace tool {

// What decode writes: chosen by --type, else by the output's extension.
enum class OutputType { automatic, wav, raw, flac, aiff, w64, rf64 };

struct SinkFormat {
  PcmLayout layout;
  uint64_t frames = 0;  // the frames the input promises
  Tags tags;            // read from the stream only when wants_tags()
  std::string input;    // where a sink that wants tags may read all of them (metadata.h)
  // What the stream's opening fetched of a URL, read in place of `input` so
  // that nothing is fetched again.
  const KeptBytes* kept = nullptr;
};

class Sink {
 public:
  virtual ~Sink() = default;
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // The bytes the sink writes; open it before begin().
  OutputFile& file() { return file_; }
  virtual bool wants_tags() const { return false; }

  virtual bool begin(const SinkFormat& format, std::string* error) = 0;
  // PCM in the layout's encoding, whole values.
  bool write(const uint8_t* pcm, size_t bytes) { return file_.write(pcm, bytes); }
  // Room for at least `bytes` (at most kBlockLimit) to decode or convert
  // into, written by commit().
  uint8_t* reserve(size_t bytes) { return file_.reserve(bytes); }
  void commit(size_t bytes) { file_.commit(bytes); }
  static constexpr size_t kBlockLimit = OutputFile::buffer_size();
  // Writes out what is buffered, so that a failed write shows now.
  bool flush() { return file_.flush(); }
  bool failed() const { return file_.failed(); }
  const std::string& error() const { return file_.error(); }

  // Completes the output of `frames` PCM frames and puts it in place.
  virtual bool finish(uint64_t frames, std::string* error) = 0;
  // For an output that failed after `frames`: a file is removed; standard
  // output, which cannot be taken back, is left telling the truth where it can.
  virtual void abandon(uint64_t frames) = 0;

 protected:
  Sink() = default;
  // Removes a file, or ends standard output as it stands.
  void drop_or_end();

  OutputFile file_;
};

// The sink of `type` (not automatic); raw also serves a test, into nothing.
std::unique_ptr<Sink> make_sink(OutputType type);
// Why `type` cannot be written by this build, or empty when it can.
std::string sink_unavailable(OutputType type);

}  // namespace tool
