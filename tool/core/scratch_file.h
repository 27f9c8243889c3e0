// The frames of an output that cannot place its header ahead (a pipe,
// standard output, an input of unknown length): kept in an unlinked file
// beside the output until the header is known, then copied after it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/output_file.h"

namespace tool {

class ScratchFile {
 public:
  ScratchFile() = default;
  ~ScratchFile();
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  // Creates it in the output's scratch folder.
  bool open(const OutputFile& output, std::string* error);
  bool is_open() const { return fd_ >= 0; }
  bool write(const uint8_t* bytes, uint32_t size, std::string* error);
  // Writes out what is buffered.
  bool flush(std::string* error);
  // Hands the bytes written to `output`, in order.
  bool copy_to(OutputFile* output, std::string* error);

 private:
  int fd_ = -1;
  uint64_t size_ = 0;  // bytes written, buffered ones included
  std::vector<uint8_t> buffer_;
};

}  // namespace tool
