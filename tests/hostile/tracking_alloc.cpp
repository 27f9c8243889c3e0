// The add-on's allocator for this program: the same contract as
// src/common/alloc.cpp, keeping count of the bytes held so that the tests can
// bound what a hostile file makes the add-on hold.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "common/alloc.h"
#include "hostile/hostile_support.h"

namespace {

// Each block carries its size in front, kept apart by a full alignment unit.
constexpr size_t kHeader = alignof(std::max_align_t);
std::atomic<size_t> live{0};
std::atomic<size_t> peak{0};
std::atomic<uint64_t> requested{0};

// What a block costs the heap: the allocator keeps a header beside each block
// and rounds blocks up to its alignment (glibc: 8 bytes and 16 on x86_64, at
// least 32 in all), so that a file of many tiny texts is charged what it
// really takes, not only the bytes asked for.
size_t charged(size_t bytes) {
  const size_t with_header = bytes + 16;
  return with_header < bytes ? SIZE_MAX : (with_header + 15) / 16 * 16;
}

void note_added(size_t bytes) {
  requested.fetch_add(bytes);
  bytes = charged(bytes);
  const size_t now = live.fetch_add(bytes) + bytes;
  size_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
}

void* finish(void* raw, size_t size) {
  if (raw == nullptr) return nullptr;
  std::memcpy(raw, &size, sizeof size);
  note_added(size);
  return static_cast<char*>(raw) + kHeader;
}

size_t size_of(void* block) {
  size_t size = 0;
  std::memcpy(&size, static_cast<char*>(block) - kHeader, sizeof size);
  return size;
}

}  // namespace

size_t addon_live_bytes() {
  return live.load();
}
size_t addon_peak_bytes() {
  return peak.load();
}
uint64_t addon_requested_bytes() {
  return requested.load();
}
void addon_peak_reset() {
  peak.store(live.load());
}

void* mem_alloc(size_t size) {
  if (size == 0 || size > SIZE_MAX - kHeader) return nullptr;
  return finish(std::malloc(size + kHeader), size);
}

void* mem_alloc_zeroed(size_t count, size_t size) {
  size_t bytes = 0;
  if (!mem_size_mul(count, size, &bytes) || bytes == 0 || bytes > SIZE_MAX - kHeader)
    return nullptr;
  return finish(std::calloc(1, bytes + kHeader), bytes);
}

void* mem_resize(void* block, size_t size) {
  if (size == 0 || size > SIZE_MAX - kHeader) return nullptr;
  if (block == nullptr) return mem_alloc(size);
  const size_t old_size = size_of(block);
  void* raw = std::realloc(static_cast<char*>(block) - kHeader, size + kHeader);
  if (raw == nullptr) return nullptr;
  live.fetch_sub(charged(old_size));
  return finish(raw, size);
}

void mem_free(void* block) {
  if (block == nullptr) return;
  live.fetch_sub(charged(size_of(block)));
  std::free(static_cast<char*>(block) - kHeader);
}
