// MD5 of byte strings: the tool's --md5, and the tests' comparisons of PCM.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class Md5 {
 public:
  enum class Engine {
    // libnettle where it can be loaded, else the built-in one.
    any,
    // The built-in one, always (what runs where libcrypto is absent).
    builtin,
  };
  explicit Md5(Engine engine = Engine::any);
  void update(const void* data, size_t size);
  // Lower-case hex digest; the object is spent afterwards.
  std::string hex();
  // Whether this object hashes through libnettle.
  bool uses_library() const { return library_; }

 private:
  void block(const uint8_t* p);
  bool library_ = false;
  // libnettle's context (92 bytes in the ABI of its soname 8), or unused.
  alignas(8) unsigned char context_[128];
  uint32_t state_[4];
  uint64_t length_ = 0;
  uint8_t buffer_[64];
  size_t buffered_ = 0;
};

std::string md5_hex(const void* data, size_t size);
