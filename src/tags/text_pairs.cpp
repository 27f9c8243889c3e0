#include "tags/text_pairs.h"

#include <cstring>

#include "common/alloc.h"
#include "common/bytes.h"

namespace {

struct KeyName {
  const char* key;
  const char* name;
};

// Apple's keys, and the ones ffmpeg writes for the same fields. Each name's
// first key is Apple's, which writers give it.
constexpr KeyName kKeyNames[] = {
    {"title", "Title"},
    {"artist", "Artist"},
    {"album", "Album"},
    {"composer", "Writer"},
    {"year", "Date"},
    {"recorded date", "Date"},
    {"date", "Date"},
    {"genre", "Genre"},
    {"comments", "Comment"},
    {"comment", "Comment"},
    {"track number", "Track"},
    {"track", "Track"},
    {"encoding application", "Tool"},
    {"encoder", "Tool"},
};

bool same_key(const char* a, const char* b) {
  for (;; ++a, ++b) {
    const auto x = static_cast<unsigned char>(*a);
    const auto y = static_cast<unsigned char>(*b);
    const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    if (lower(x) != lower(y)) return false;
    if (x == 0) return true;
  }
}

// Apple's keys are a dozen or two: more pairs than this are no tags anyone
// wrote, and a file of tiny pairs would otherwise cost many times its bytes.
constexpr uint32_t kMaxPairs = 1024;

// The body grows in steps of at least this as its bytes arrive, so that a
// size the source cannot check costs no more than the bytes that came.
constexpr uint32_t kReadStep = 64 * 1024;

// The body's bytes as far as the file holds them; null when there are none.
uint8_t* read_body(const ByteSource* file, uint64_t size, uint32_t* length) {
  uint8_t* body = nullptr;
  uint32_t have = 0;
  const uint64_t want = size < UINT32_MAX ? size : UINT32_MAX;
  while (have < want) {
    const uint32_t step = have > kReadStep ? have : kReadStep;
    const uint32_t next = want - have < step ? static_cast<uint32_t>(want) : have + step;
    void* grown = mem_resize(body, next);
    if (grown == nullptr) break;
    body = static_cast<uint8_t*>(grown);
    const uint32_t got = atom_read_bytes(file, next - have, body + have);
    have += got;
    if (have != next) break;
  }
  *length = have;
  if (have == 0) {
    mem_free(body);
    return nullptr;
  }
  return body;
}

}  // namespace

const char* text_pair_name(const char* key) {
  for (const KeyName& k : kKeyNames) {
    if (same_key(key, k.key)) return k.name;
  }
  return key;
}

const char* text_pair_key(const char* name) {
  for (const KeyName& k : kKeyNames) {
    if (std::strcmp(name, k.name) == 0) return k.key;
  }
  return name;
}

void text_pairs_walk(const ByteSource* file, const ItemListPlace* place, TextPairVisitor visitor) {
  const uint64_t body_at = atom_tell(file);
  const uint64_t held = atom_bytes_left(file, place->file_size);
  const uint64_t size = place->byte_count < held ? place->byte_count : held;
  if (size < 4) return;
  uint32_t length = 0;
  uint8_t* body = read_body(file, size, &length);
  if (body == nullptr) return;
  const uint32_t count = length >= 4 ? load_be32(body) : 0;
  uint32_t at = 4;
  // Each text ends with its NUL, which must lie inside the body.
  const auto text = [&](const char** out) {
    const void* nul = std::memchr(body + at, 0, length - at);
    if (nul == nullptr) return false;
    *out = reinterpret_cast<const char*>(body + at);
    at = static_cast<uint32_t>(static_cast<const uint8_t*>(nul) - body) + 1;
    return true;
  };
  uint32_t taken = 0;
  for (uint32_t pair = 0; pair < count && at < length && taken < kMaxPairs; ++pair) {
    const char* key = nullptr;
    const char* value = nullptr;
    if (!text(&key)) break;
    const uint32_t value_at = at;
    if (at >= length || !text(&value)) break;
    if (*key == 0 || *value == 0) continue;
    if (!visitor.pair(visitor.user, text_pair_name(key), value, body_at + value_at)) break;
    ++taken;
  }
  mem_free(body);
}

void text_pairs_read(const ByteSource* file, const ItemListPlace* place, TagList* tags) {
  const auto add = [](void* user, const char* name, const char* value, uint64_t) {
    auto* list = static_cast<TagList*>(user);
    if (list->count >= kMaxPairs) return false;
    (void)taglist_add(list, name, value);
    return true;
  };
  text_pairs_walk(file, place, TextPairVisitor{add, tags});
}
