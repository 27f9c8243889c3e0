#include "support/alloc_faults.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "common/alloc.h"

namespace {

thread_local uint64_t fault_fail_at = 0;
thread_local uint64_t fault_count = 0;
thread_local size_t largest_request = 0;
thread_local bool shrinks_refused = false;

// Each block carries its size in front, kept apart by a full alignment unit.
constexpr size_t kHeader = alignof(std::max_align_t);
std::atomic<size_t> live{0};
std::atomic<size_t> peak{0};
std::atomic<uint64_t> requested{0};

// Counts one request; true when it is the one that must fail.
bool fault_now(size_t size) {
  if (size > largest_request) largest_request = size;
  ++fault_count;
  return fault_fail_at != 0 && fault_count == fault_fail_at;
}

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

void mem_fault_arm(uint64_t fail_at) {
  fault_fail_at = fail_at;
  fault_count = 0;
}

uint64_t mem_fault_count() {
  return fault_count;
}

size_t mem_largest_request() {
  return largest_request;
}

void mem_largest_reset() {
  largest_request = 0;
}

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
  if (size == 0 || fault_now(size) || size > SIZE_MAX - kHeader) return nullptr;
  return finish(std::malloc(size + kHeader), size);
}

void* mem_alloc_zeroed(size_t count, size_t size) {
  size_t bytes = 0;
  if (!mem_size_mul(count, size, &bytes) || bytes == 0 || fault_now(bytes) ||
      bytes > SIZE_MAX - kHeader) {
    return nullptr;
  }
  return finish(std::calloc(1, bytes + kHeader), bytes);
}

void* mem_resize(void* block, size_t size) {
  if (size == 0 || fault_now(size) || size > SIZE_MAX - kHeader) return nullptr;
  if (block == nullptr) return finish(std::malloc(size + kHeader), size);
  const size_t old_size = size_of(block);
  void* raw = std::realloc(static_cast<char*>(block) - kHeader, size + kHeader);
  if (raw == nullptr) return nullptr;
  live.fetch_sub(charged(old_size));
  return finish(raw, size);
}

void* mem_shrink(void* block, size_t size) {
  if (block == nullptr || size == 0 || shrinks_refused) return block;
  const size_t old_size = size_of(block);
  if (size > old_size) return block;
  void* raw = std::realloc(static_cast<char*>(block) - kHeader, size + kHeader);
  if (raw == nullptr) return block;
  live.fetch_sub(charged(old_size));
  return finish(raw, size);
}

void mem_shrink_refuse(bool refuse) {
  shrinks_refused = refuse;
}

void mem_free(void* block) {
  if (block == nullptr) return;
  live.fetch_sub(charged(size_of(block)));
  std::free(static_cast<char*>(block) - kHeader);
}
