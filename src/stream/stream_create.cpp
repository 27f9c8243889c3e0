#include "stream/stream_create.h"

#include <cstring>

#include "common/alloc.h"
#include "host/binding.h"
#include "host/file_source.h"
#include "stream/position.h"
#include "stream/probe.h"
#include "stream/produce.h"
#include "stream/query.h"
#include "stream/stream.h"
#include "tags/ilst.h"
#include "tags/tag_block.h"
#include "tags/taglist.h"

namespace {

// Average bytes per second of audio, the pace the host should download at.
// A file without audio has no meaningful pace: 0.
uint32_t download_byte_rate(uint64_t file_size, uint32_t rate, uint64_t total) {
  if (total == 0) return 0;
  uint64_t product = 0;
  if (!__builtin_mul_overflow(file_size, uint64_t{rate}, &product)) {
    return static_cast<uint32_t>(product / total);
  }
  return static_cast<uint32_t>(file_size / total * rate);
}

HostStream fail(AlacStream* record, int32_t code) {
  stream_release(record);
  host_set_error(code);
  return 0;
}

}  // namespace

HostStream stream_create(HostFile file, uint32_t flags) noexcept {
  const HostFunctionTable* host = host_table;
  const uint32_t file_flags = host->file_get_flags(file);

  const bool streamed = (file_flags & zova::kFileStreamed) != 0;
  const ByteSource source = host_file_source(file);
  MovieInfo info;
  // The movie's item lists go into the stream's tag list.
  TagList tags{};
  ItemListReading lists{&tags, {}, 0, {}};
  const Refusal refusal =
      stream_probe(&source, streamed, &info, ItemListReader{&item_list_read, &lists});
  item_list_reading_clear(&lists);
  if (refusal.reason != RefusalReason::kNone) {
    taglist_clear(&tags);
    host_set_error(zova::kErrorFileFormat);
    return 0;
  }

  auto* record = static_cast<AlacStream*>(mem_alloc_zeroed(1, sizeof(AlacStream)));
  if (record == nullptr) {
    movie_info_clear(&info);
    taglist_clear(&tags);
    host_set_error(zova::kErrorMemory);
    return 0;
  }
  record->file = file;
  record->info = info;
  record->tags = tags;
  record->cover = lists.cover.cover;

  // The probe passed the configuration: only memory can fail here.
  record->decoder = decoder_create(info.codec_data, info.codec_data_length);
  if (record->decoder == nullptr) return fail(record, zova::kErrorFileFormat);
  decoder_get_format(record->decoder, &record->bits, &record->channels, &record->rate);

  // The output buffer is allocated before the host stream exists, so that
  // running out of memory can still refuse the creation cleanly. The probe
  // held its size to 32 bits.
  const size_t out_bytes =
      size_t{decoder_frame_length(record->decoder)} * static_cast<size_t>(record->channels) * 4;
  record->out_buffer = mem_alloc_zeroed(out_bytes, 1);
  if (record->out_buffer == nullptr) return fail(record, zova::kErrorMemory);
  // One walk of the tables gives the length and the seek index.
  uint64_t total = 0;
  if (!seek_index_build(&record->info, &record->seek_index, &total)) {
    return fail(record, zova::kErrorMemory);
  }

  const uint32_t stream_flags = (flags & kStreamFlagMask) | (file_flags & zova::kFileStreamFlag);
  record->stream = host->create_stream(static_cast<uint32_t>(record->rate),
                                       static_cast<uint32_t>(record->channels), stream_flags,
                                       &stream_produce, record, &stream_function_table);
  if (record->stream == 0) {
    stream_release(record);  // the host's own error code stands
    return 0;
  }
  record->flags = stream_flags;

  const uint64_t value_bytes = output_value_bytes(stream_flags);
  record->length = total * static_cast<uint64_t>(record->channels) * value_bytes;

  record->current_sample = 0;
  sample_cursor_reset(&record->cursor);
  record->data_offset = record->info.first_sample_offset;

  record->tag_block = tag_block_from_list(&record->tags);
  host->file_set_stream(file, record->stream);

  if (streamed) {
    host->file_start_download(
        file,
        download_byte_rate(record->info.file_size, static_cast<uint32_t>(record->rate), total),
        static_cast<uint32_t>(record->data_offset));
    record->data_offset = 0;
  }
  record->next_position = record->data_offset;

  host_set_error(zova::kOk);
  return record->stream;
}

void stream_release(void* user) noexcept {
  auto* record = static_cast<AlacStream*>(user);
  if (record == nullptr) return;
  decoder_free(record->decoder);
  movie_info_clear(&record->info);
  seek_index_clear(&record->seek_index);
  taglist_clear(&record->tags);
  mem_free(record->out_buffer);
  mem_free(record->frame_buffer);
  mem_free(record->tag_block);
  mem_free(record);
}

const StreamFunctionTable stream_function_table = {
    0,
    &stream_release,
    &stream_get_length,
    &stream_get_tags,
    nullptr,
    &stream_get_info,
    &stream_can_set_position,
    &stream_set_position,
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};
