// MD5 of byte strings: the tool's --md5, and the tests' comparisons of PCM.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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

// An Md5 that hashes on a thread of its own, so that a decode's digest costs
// it little more than a copy of its output where a second core is free (a
// digest takes a good third of a 16-bit decode's time). update() copies the
// bytes and returns; it waits only when the thread is a whole buffer behind.
class Md5Pipe {
 public:
  Md5Pipe();
  ~Md5Pipe();
  Md5Pipe(const Md5Pipe&) = delete;
  Md5Pipe& operator=(const Md5Pipe&) = delete;
  void update(const void* data, size_t size);
  // As Md5::hex(), once every byte is hashed.
  std::string hex();

 private:
  static constexpr size_t kBufferBytes = 512 * 1024;
  // Hands the filling buffer to the thread, once it has taken the last one.
  void hand_over();
  void work();
  Md5 md5_;
  std::unique_ptr<uint8_t[]> buffers_[2];
  int filling_ = 0;
  size_t filled_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  int handed_ = -1;  // the buffer the thread hashes, -1 when it waits
  size_t handed_size_ = 0;
  bool finished_ = false;
  std::thread thread_;
};

std::string md5_hex(const void* data, size_t size);
