// Where encode's ALAC frames go: a container behind one interface, so that
// the job that makes the frames never asks which file type it writes: M4A
// (m4a_output.cpp) or CAF (caf_output.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/encode_input.h"
#include "core/output_file.h"

namespace tool {

struct EncodedStream {
  uint32_t channels = 0;
  uint32_t rate = 0;
  uint32_t bits = 0;
  uint32_t frame_length = 0;
  uint32_t max_frame_bytes = 0;    // the bound of one frame
  std::optional<uint64_t> frames;  // PCM frames, when the input tells them ahead
  const EncodeMetadata* metadata = nullptr;
};

class EncodedOutput {
 public:
  virtual ~EncodedOutput() = default;
  EncodedOutput(const EncodedOutput&) = delete;
  EncodedOutput& operator=(const EncodedOutput&) = delete;

  // The bytes the output writes; open it before begin().
  OutputFile& file() { return file_; }

  virtual bool begin(const EncodedStream& stream, std::string* error) = 0;
  // One frame of `samples` PCM frames, in order.
  virtual bool write_frame(const uint8_t* bytes, uint32_t size, uint32_t samples,
                           std::string* error) = 0;
  // Completes the file with the stream's configuration record as it stands
  // once every frame is known, and puts it in place.
  virtual bool finish(const std::vector<uint8_t>& config, std::string* error) = 0;
  // Removes what was written (standard output, which cannot be taken back,
  // ends where it is).
  virtual void abandon() { file_.discard(); }

 protected:
  EncodedOutput() = default;
  OutputFile file_;
};

// An M4A file: the index first (reserved ahead where the length is known and
// the output seekable, else through a scratch file of the audio), or after
// the audio with `index_last`.
std::unique_ptr<EncodedOutput> make_m4a_output(bool index_last);
// A CAF file: the packet table before the audio, reserved ahead where the
// length is known and the output seekable, else through a scratch file.
std::unique_ptr<EncodedOutput> make_caf_output();

}  // namespace tool
