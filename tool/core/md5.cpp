#include "md5.h"  // also built into the tests' support, without the tool's include path

#include <algorithm>
#include <cstring>

#include "loader.h"  // beside this file, for the same reason

namespace {

// libnettle's digest runs at about 1.45x the built-in one's speed (its rounds
// are written by hand per processor), and --md5 hashes every byte a decode
// makes. It is loaded on first use, as the tool's other optional libraries
// are, so that a build without it (an i386 one on an x86_64 machine, say)
// still hashes, only slower. libcrypto's EVP digest is a little faster but
// its first use sets up some 3.5 MB, which would take the tool past its
// memory bound. The context is opaque here: no header is needed.
struct Nettle {
  void (*init)(void*);
  void (*update)(void*, size_t, const uint8_t*);
  void (*digest)(void*, size_t, uint8_t*);
};

// Null when libnettle cannot be loaded.
const Nettle* nettle() {
  static const Nettle* const loaded = []() -> const Nettle* {
    void* library = dlopen("libnettle.so.8", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    static Nettle procs;
    if (tool::load_symbol(library, "nettle_md5_init", &procs.init) &&
        tool::load_symbol(library, "nettle_md5_update", &procs.update) &&
        tool::load_symbol(library, "nettle_md5_digest", &procs.digest)) {
      return &procs;  // kept loaded for the rest of the process
    }
    dlclose(library);
    return nullptr;
  }();
  return loaded;
}

constexpr uint32_t kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

uint32_t rotl(uint32_t x, uint32_t n) {
  return (x << n) | (x >> (32 - n));
}

}  // namespace

Md5::Md5(Engine engine) : state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476} {
  const Nettle* library = engine == Engine::any ? nettle() : nullptr;
  if (library == nullptr) return;
  library->init(context_);
  library_ = true;
}

void Md5::block(const uint8_t* p) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) {
    m[i] = uint32_t{p[4 * i]} | uint32_t{p[4 * i + 1]} << 8 | uint32_t{p[4 * i + 2]} << 16 |
           uint32_t{p[4 * i + 3]} << 24;
  }
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  for (uint32_t i = 0; i < 64; ++i) {
    uint32_t f, g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    const uint32_t next = d;
    d = c;
    c = b;
    b = b + rotl(a + f + kSine[i] + m[g], kShift[i]);
    a = next;
  }
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

void Md5::update(const void* data, size_t size) {
  if (library_) {
    nettle()->update(context_, size, static_cast<const uint8_t*>(data));
    return;
  }
  const auto* p = static_cast<const uint8_t*>(data);
  length_ += size;
  while (size > 0) {
    const size_t n = std::min(size, sizeof buffer_ - buffered_);
    std::memcpy(buffer_ + buffered_, p, n);
    buffered_ += n;
    p += n;
    size -= n;
    if (buffered_ == sizeof buffer_) {
      block(buffer_);
      buffered_ = 0;
    }
  }
}

std::string Md5::hex() {
  uint8_t digest[16];
  if (library_) {
    nettle()->digest(context_, sizeof digest, digest);
  } else {
    const uint64_t bits = length_ * 8;
    const uint8_t pad = 0x80;
    update(&pad, 1);
    const uint8_t zero = 0;
    while (buffered_ != 56) update(&zero, 1);
    uint8_t tail[8];
    for (int i = 0; i < 8; ++i) tail[i] = static_cast<uint8_t>(bits >> (8 * i));
    update(tail, 8);
    for (int i = 0; i < 16; ++i) digest[i] = static_cast<uint8_t>(state_[i / 4] >> (8 * (i % 4)));
  }
  static const char digits[] = "0123456789abcdef";
  char text[32];
  for (int i = 0; i < 16; ++i) {
    text[2 * i] = digits[digest[i] >> 4];
    text[2 * i + 1] = digits[digest[i] & 15];
  }
  return std::string(text, sizeof text);
}

Md5Pipe::Md5Pipe()
    : buffers_{std::make_unique<uint8_t[]>(kBufferBytes),
               std::make_unique<uint8_t[]>(kBufferBytes)},
      thread_(&Md5Pipe::work, this) {}

Md5Pipe::~Md5Pipe() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Md5Pipe::update(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const size_t n = std::min(size, kBufferBytes - filled_);
    std::memcpy(buffers_[filling_].get() + filled_, p, n);
    filled_ += n;
    p += n;
    size -= n;
    if (filled_ == kBufferBytes) hand_over();
  }
}

void Md5Pipe::hand_over() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return handed_ < 0; });
  handed_ = filling_;
  handed_size_ = filled_;
  lock.unlock();
  changed_.notify_all();
  filling_ ^= 1;
  filled_ = 0;
}

void Md5Pipe::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return handed_ >= 0 || finished_; });
    if (handed_ < 0) return;
    const uint8_t* bytes = buffers_[handed_].get();
    const size_t size = handed_size_;
    lock.unlock();
    md5_.update(bytes, size);
    lock.lock();
    handed_ = -1;
    changed_.notify_all();
  }
}

std::string Md5Pipe::hex() {
  if (filled_ > 0) hand_over();
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return handed_ < 0; });
  return md5_.hex();
}

std::string md5_hex(const void* data, size_t size) {
  Md5 md5;
  md5.update(data, size);
  return md5.hex();
}
