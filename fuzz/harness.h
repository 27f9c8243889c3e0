// One input of each fuzz target, shared by the fuzzers and by the regression
// tests that replay their corpus. Each returns null when the add-on behaved, or
// what it did wrong; crashes, leaks and bad reads are left to the sanitizers.
// The caller binds the add-on to the stand-in host first (module_start).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/alloc.h"
#include "common/bytes.h"
#include "container/movie.h"
#include "container/sample_cursor.h"
#include "decoder/decoder.h"
#include "exports/entry.h"
#include "host/binding.h"
#include "stream/stream_create.h"
#include "tags/ilst.h"
#include "tags/tag_block.h"
#include "tags/taglist.h"
#include "zova/host_table.h"
#include "zova/standin.h"

namespace fuzz {

// Playback of one input stops here; a hostile file may claim hours of audio,
// and the bytes past this point exercise nothing new.
inline constexpr uint64_t kMaxOutputBytes = 8u << 20;
inline constexpr uint32_t kRequestSizes[8] = {1, 2, 3, 6, 100, 4096, 4097, 65536};
inline constexpr size_t kMaxStreamInput = 16u << 20;
inline constexpr size_t kConfigBytes = 24;
// Larger frames only repeat the same loops; this keeps one run fast.
inline constexpr uint32_t kMaxFuzzFrameLength = 1u << 16;

// Entries end with a 0 byte and hold a "=", the block ends with one more 0.
inline const char* check_tag_block(const char* block) {
  if (block == nullptr) return nullptr;
  for (size_t at = 0; block[at] != '\0'; at += std::strlen(block + at) + 1) {
    if (std::strchr(block + at, '=') == nullptr) return "tag entry without '='";
  }
  return nullptr;
}

// A stream of a memory source must deliver something or end on every call
// with room for a whole value: a call that does neither would be made forever.
inline const char* read_some(HostStream stream, uint32_t value_bytes, uint8_t pattern,
                             uint64_t budget) {
  static uint8_t buffer[65536];
  uint64_t delivered = 0;
  for (uint32_t step = 0; delivered < budget; ++step) {
    const uint32_t requested = kRequestSizes[((pattern >> (step % 8)) + step) % 8];
    const uint32_t result = zova_stream_read(stream, buffer, requested);
    const uint32_t bytes = result & ~zova::kStreamEnded;
    if (bytes > requested) return "delivered more than requested";
    if (bytes % value_bytes != 0) return "delivered part of a value";
    if ((result & zova::kStreamEnded) != 0) return nullptr;
    if (bytes == 0 && requested >= value_bytes) return "neither delivered nor ended";
    delivered += bytes;
  }
  return nullptr;
}

// The whole add-on over a memory file: creation, playback with varied request
// sizes, seeks, every per-stream query, release. The file's last bytes double
// as the run's choices, so every fixture is a seed as it stands.
inline const char* stream_one(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxStreamInput) return nullptr;
  uint8_t choice[8] = {};
  std::memcpy(choice, data + (size >= 8 ? size - 8 : 0), size >= 8 ? 8 : size);
  const uint32_t flags = (choice[0] & 1) != 0 ? zova::kStreamFloat : 0;
  const uint32_t value_bytes = flags != 0 ? 4 : 2;

  // One run in four also meets host I/O faults: capped reads, refused seeks
  // after a few, or a file that ends early.
  ZovaFileFaults faults = {0, -1, UINT64_MAX};
  switch ((choice[6] >> 6) == 3 ? choice[6] % 3 : 3) {
    case 0:
      faults.max_read = 1u + choice[7] * 64u;
      break;
    case 1:
      faults.seeks_allowed = choice[7] % 8;
      break;
    case 2:
      faults.truncate_at = size * choice[7] / 256;
      break;
    default:
      break;
  }
  zova_test_set_file_faults(&faults);
  const HostStream stream = ZOVA_ALAC_StreamCreateFile(1, data, 0, size, flags);
  zova_test_set_file_faults(nullptr);
  if (stream == 0) {
    const int32_t code = zova_error();
    return code == zova::kErrorFileFormat || code == zova::kErrorMemory
               ? nullptr
               : "refused with another code";
  }
  const char* failure = nullptr;
  const uint64_t length = zova_stream_length(stream, 0);
  if (length == ~uint64_t{0}) failure = "no length";
  (void)zova_stream_length(stream, 1);
  ChannelInfo info{};
  if (failure == nullptr && zova_stream_info(stream, &info) == 0) failure = "no info";
  if (failure == nullptr) failure = check_tag_block(zova_stream_tags(stream, zova::kTagsBlock));
  if (failure == nullptr) failure = read_some(stream, value_bytes, choice[1], kMaxOutputBytes);
  for (int i = 2; i < 6 && failure == nullptr; ++i) {
    const uint64_t position = length == 0 ? choice[i] * 4u : length / 256 * choice[i];
    (void)zova_stream_can_seek(stream, position, 0);
    (void)zova_stream_can_seek(stream, position, 1);
    const uint64_t landed = zova_stream_seek(stream, position, 0);
    if (landed == ~uint64_t{0}) continue;
    if (landed > position) failure = "seek landed past the position";
    if (failure == nullptr) failure = read_some(stream, value_bytes, choice[i], 1u << 18);
  }
  zova_stream_free(stream);
  return failure;
}

// The frame decoder alone: a configuration and one frame, each in a block of
// exactly its own size so that any read past either shows.
inline const char* frame_one(const uint8_t* data, size_t size) {
  if (size < kConfigBytes || size - kConfigBytes > UINT32_MAX) return nullptr;
  if (load_be32(data) > kMaxFuzzFrameLength) return nullptr;

  auto* codec_data = static_cast<uint8_t*>(std::malloc(kCodecDataMinLength));
  std::memset(codec_data, 0, kCodecConfigOffset);
  std::memcpy(codec_data + kCodecConfigOffset, data, kConfigBytes);
  AlacDecoder* decoder = decoder_create(codec_data, kCodecDataMinLength);
  std::free(codec_data);
  if (decoder == nullptr) return nullptr;

  int32_t bits = 0;
  int32_t channels = 0;
  int32_t rate = 0;
  decoder_get_format(decoder, &bits, &channels, &rate);
  const size_t lanes = channels < 1 ? 1 : static_cast<size_t>(channels);
  const uint32_t frame_length = decoder_frame_length(decoder);
  void* output = std::malloc(size_t{frame_length} * lanes * 4);

  const size_t frame_bytes = size - kConfigBytes;
  uint8_t* frame = frame_bytes == 0 ? nullptr : static_cast<uint8_t*>(std::malloc(frame_bytes));
  if (frame != nullptr) std::memcpy(frame, data + kConfigBytes, frame_bytes);

  const char* failure = nullptr;
  for (int pass = 0; pass < 2 && failure == nullptr; ++pass) {
    const uint32_t count =
        decoder_decode_frame(decoder, frame, static_cast<uint32_t>(frame_bytes), output);
    if (count > frame_length) failure = "more samples than the frame length";
  }
  std::free(frame);
  std::free(output);
  decoder_free(decoder);
  return failure;
}

// A plain memory buffer as a byte source: the parsers need no host for it.
struct MemorySource {
  const uint8_t* data;
  uint64_t size;
  uint64_t position;
  bool ended;

  ByteSource source() {
    ByteSource s{};
    s.context = this;
    s.read = [](void* c, void* buffer, uint32_t count) -> uint32_t {
      auto* m = static_cast<MemorySource*>(c);
      const uint64_t left = m->position < m->size ? m->size - m->position : 0;
      const uint32_t n = left < count ? static_cast<uint32_t>(left) : count;
      if (n != 0) std::memcpy(buffer, m->data + m->position, n);
      m->position += n;
      if (n < count) m->ended = true;
      return n;
    };
    s.seek = [](void* c, uint64_t target) -> bool {
      auto* m = static_cast<MemorySource*>(c);
      if (target > m->size) return false;
      m->position = target;
      m->ended = false;
      return true;
    };
    s.position = [](void* c) -> uint64_t { return static_cast<MemorySource*>(c)->position; };
    s.size = [](void* c) -> uint64_t { return static_cast<MemorySource*>(c)->size; };
    s.at_end = [](void* c) -> bool { return static_cast<MemorySource*>(c)->ended; };
    return s;
  }
};

// The metadata item list alone: the input is the list's body, read from a
// plain memory source, then turned into the tag block. An input that starts
// with a whole "keys" atom holds that key list first, naming the items of the
// list that follows it.
inline const char* ilst_one(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1u << 20)) return nullptr;
  MemorySource memory{data, size, 0, false};
  const ByteSource file = memory.source();

  ItemListPlace place{};
  place.file_size = static_cast<uint32_t>(size);
  place.end = static_cast<uint32_t>(size);
  uint32_t list_start = 0;
  if (size >= 8 && std::memcmp(data + 4, "keys", 4) == 0) {
    const uint32_t keys_size = load_be32(data);
    if (keys_size >= 8 && keys_size <= size) {
      place.keys_position = 8;
      place.keys_size = keys_size - 8;
      list_start = keys_size;
    }
  }
  place.byte_count = place.end - list_start;
  if (!source_seek(&file, list_start)) return nullptr;
  TagList tags{};
  ItemListReading reading{&tags, {}, 0, {}};
  if (place.byte_count != 0) item_list_read(&reading, &file, &place);
  // Every key held lies inside the key list's body, 8 bytes at least each.
  const char* failure =
      reading.keys.count > place.keys_size / 8 ? "more keys than the key list holds" : nullptr;
  item_list_reading_clear(&reading);

  if (failure == nullptr && tags.count != 0 && tags.pairs == nullptr)
    failure = "pairs counted but not held";
  for (uint32_t i = 0; i < tags.count && failure == nullptr; ++i) {
    if (tags.pairs[i].name[0] == '\0' || tags.pairs[i].value[0] == '\0') failure = "empty text";
  }
  char* block = tag_block_from_list(&tags);
  if (failure == nullptr) failure = check_tag_block(block);
  taglist_clear(&tags);
  mem_free(block);
  return failure;
}

// The movie parser alone over a plain memory source, then every sample placed
// through the cursor, as playback and seeking walk them.
inline const char* movie_one(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxStreamInput) return nullptr;
  MemorySource memory{data, size, 0, false};
  const ByteSource file = memory.source();
  TagList tags{};
  MovieInfo info{};
  ItemListReading reading{&tags, {}, 0, {}};
  const ItemListReader lists{&item_list_read, &reading};
  const bool streamed = (data[size - 1] & 1) != 0;
  const char* failure = nullptr;
  Refusal refusal{};
  const bool parsed = movie_parse(&file, &info, streamed, lists, &refusal);
  if (parsed == (refusal.reason != RefusalReason::kNone)) failure = "refusal without its reason";
  const CoverPlace& cover = reading.cover.cover;
  if (cover.present && (cover.offset > size || cover.size > size - cover.offset)) {
    failure = "cover outside the file";
  }
  if (parsed && failure == nullptr) {
    if (info.sample_count != 0 && info.sizes.table == nullptr && info.sizes.constant == 0) {
      failure = "samples without sizes";
    }
    if (info.chunk_count != 0 && info.chunk_offsets == nullptr) failure = "chunks without offsets";
    SampleCursor cursor;
    sample_cursor_reset(&cursor);
    uint64_t frames = 0;
    for (uint32_t i = 0; i < info.sample_count && failure == nullptr; ++i) {
      uint32_t duration = 0;
      uint32_t sample_size = 0;
      uint64_t offset = 0;
      if (!sample_cursor_lookup(&info, &cursor, i, &duration, &sample_size, &offset)) break;
      if (i == 0 && offset != info.first_sample_offset) failure = "first sample misplaced";
      frames += duration;
    }
    (void)frames;
  }
  movie_info_clear(&info);
  item_list_reading_clear(&reading);
  taglist_clear(&tags);
  return failure;
}

}  // namespace fuzz
