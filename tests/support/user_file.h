// A file in memory served through an application's own file procedures (the
// user-file creators and the stand-in's user streams), counting its closes.
#pragma once

#include <cstdint>
#include <vector>

#include "zova/host_table.h"

class UserFileSource {
 public:
  // `bytes` must outlive every stream made from this source. Without
  // `known_length` the length procedure answers that it cannot tell.
  explicit UserFileSource(const std::vector<uint8_t>& bytes, bool known_length = true)
      : bytes_(&bytes), known_length_(known_length) {}
  const UserFileProcs* procs() const;
  int closes = 0;

 private:
  static void close(void* user);
  static uint64_t length(void* user);
  static uint32_t read(void* buffer, uint32_t length, void* user);
  static int32_t seek(uint64_t position, void* user);
  const std::vector<uint8_t>* bytes_;
  bool known_length_;
  uint64_t position_ = 0;
};
