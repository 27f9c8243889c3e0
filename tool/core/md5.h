// MD5 of byte strings: the tool's --md5, and the tests' comparisons of PCM.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class Md5 {
 public:
  Md5();
  void update(const void* data, size_t size);
  // Lower-case hex digest; the object is spent afterwards.
  std::string hex();

 private:
  void block(const uint8_t* p);
  uint32_t state_[4];
  uint64_t length_ = 0;
  uint8_t buffer_[64];
  size_t buffered_ = 0;
};

std::string md5_hex(const void* data, size_t size);
