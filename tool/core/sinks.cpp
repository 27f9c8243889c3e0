// The tool's own sinks, raw PCM and WAV or RF64, and the choice of a sink.
#include "core/sink.h"

#include <vector>

#include "core/flac_sink.h"
#include "core/metadata.h"
#include "core/sndfile_sink.h"

namespace tool {

void Sink::drop_or_end() {
  if (file_.is_stdout()) {
    std::string ignored;
    file_.finish(&ignored);
  } else {
    file_.discard();
  }
}

namespace {

class RawSink : public Sink {
 public:
  bool begin(const SinkFormat&, std::string*) override { return true; }
  bool finish(uint64_t, std::string* error) override { return file_.finish(error); }
  void abandon(uint64_t) override { drop_or_end(); }
};

// The header holds the sizes from the start, so even a pipe gets a correct
// one; a file too large for RIFF's 32-bit sizes becomes RF64.
class WavSink : public Sink {
 public:
  explicit WavSink(bool rf64) : rf64_(rf64) {}
  bool wants_tags() const override { return true; }

  bool begin(const SinkFormat& format, std::string*) override {
    layout_ = format.layout;
    // Every value, read through the add-on's reader; a URL read by ranges
    // keeps the stream's tags, so that it is fetched once.
    Metadata metadata;
    if ((is_url(format.input) && format.kept == nullptr) ||
        !read_metadata(format.input, format.kept, &metadata))
      metadata.tags = format.tags;
    info_ = wav_info_chunk(metadata.tags);
    kind_ = rf64_ ? WavKind::rf64 : wav_kind_for(layout_, format.frames, info_.size());
    planned_frames_ = format.frames;
    const std::vector<uint8_t> header = wav_header(layout_, format.frames, kind_, info_);
    // Alone, so that the samples start aligned in the output buffer.
    file_.write(header.data(), header.size());
    file_.flush();
    return true;
  }
  bool finish(uint64_t frames, std::string* error) override {
    if (wav_needs_pad(layout_, frames)) file_.write("", 1);
    // A download learns that its last frame is short only as it decodes it:
    // a file's header then says so too (a pipe's cannot).
    if (frames != planned_frames_) file_.rewrite_start(wav_header(layout_, frames, kind_, info_));
    return file_.finish(error);
  }
  void abandon(uint64_t frames) override {
    if (file_.is_stdout()) file_.rewrite_start(wav_header(layout_, frames, kind_, info_));
    drop_or_end();
  }

 private:
  const bool rf64_;
  PcmLayout layout_;
  std::vector<uint8_t> info_;
  WavKind kind_ = WavKind::riff;
  uint64_t planned_frames_ = 0;
};

bool is_sndfile_type(OutputType type) {
  return type == OutputType::aiff || type == OutputType::w64;
}

}  // namespace

std::unique_ptr<Sink> make_sink(OutputType type) {
  if (type == OutputType::flac) return std::make_unique<FlacSink>();
  if (is_sndfile_type(type)) return std::make_unique<SndfileSink>(type);
  if (type == OutputType::raw) return std::make_unique<RawSink>();
  return std::make_unique<WavSink>(type == OutputType::rf64);
}

std::string sink_unavailable(OutputType type) {
  if (type == OutputType::flac) return flac_missing();
  return is_sndfile_type(type) ? sndfile_missing() : std::string();
}

}  // namespace tool
