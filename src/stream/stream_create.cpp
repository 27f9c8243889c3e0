#include "stream/stream_create.h"

#include <cstring>

#include "common/alloc.h"
#include "decoder/cpu.h"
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

// A track whose durations count in units other than the rate states its last
// sample's rounded, which can promise frames the file does not hold (and a
// CAF packet table states a whole packet for the last); the last frame's
// header says how many it holds. Whether that applies, and where the
// last sample lies.
bool last_sample_stated(AlacStream* s, uint64_t total, uint32_t* sample, uint64_t* offset) {
  MovieInfo* info = &s->info;
  const uint32_t scale = info->media_time_scale;
  if (total == 0 || info->time_to_sample_count == 0 || scale == 0 ||
      (scale == static_cast<uint32_t>(s->rate) && !info->last_frame_unsure)) {
    return false;
  }
  const TimeToSampleEntry& last = info->time_to_sample[info->time_to_sample_count - 1];
  if (last.count != 1) return false;
  SampleCursor cursor;
  uint64_t before = 0;
  return seek_index_find(info, &s->seek_index, total - 1, sample, &cursor, &before, offset) &&
         *sample + 1 == info->sample_count && before + last.duration == total;
}

// One seek and one read of a few bytes, wherever the tables put that sample:
// nothing is believed but the header. False when the file could not be put
// back at the first sample.
bool fit_last_sample(AlacStream* s, uint64_t* total) {
  const HostFunctionTable* host = host_table;
  MovieInfo* info = &s->info;
  uint32_t sample = 0;
  uint64_t offset = 0;
  if (!last_sample_stated(s, *total, &sample, &offset)) return true;
  TimeToSampleEntry& last = info->time_to_sample[info->time_to_sample_count - 1];
  uint8_t header[kFrameHeaderBytes];
  uint32_t got = 0;
  if (host->file_seek(s->file, stream_file_position(s, offset)) == 0) return true;
  got = host->file_read(s->file, header, sizeof header);
  const bool back = host->file_seek(s->file, s->data_offset) != 0;
  const uint32_t size = sample_size_at(info, sample);
  const uint32_t count = decoder_frame_samples(s->decoder, header, got < size ? got : size);
  if (count != 0 && count < last.duration) {
    *total -= last.duration - count;
    last.duration = count;
  }
  return back;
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
  record->wide_to_float = convert_select_wide_to_float(cpu_probe() & cpu_mask_from_environment());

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
  record->integers =
      (stream_flags & zova::kStreamFloat) != 0 && (flags & zova::kAlacStreamIntegers) != 0;

  record->current_sample = 0;
  sample_cursor_reset(&record->cursor);
  record->data_offset = record->info.first_sample_offset;
  // A download cannot look at its end before it plays: its last frame, when
  // short of the stated duration, shortens the length as it is decoded.
  const bool in_place = streamed || fit_last_sample(record, &total);
  uint32_t last_sample = 0;
  uint64_t last_offset = 0;
  record->length_stated = streamed && last_sample_stated(record, total, &last_sample, &last_offset);

  const uint64_t value_bytes = output_value_bytes(stream_flags);
  const uint64_t start = record->info.presentation_start;
  const uint64_t end =
      total < record->info.presentation_end ? total : record->info.presentation_end;
  record->length =
      (end > start ? end - start : 0) * static_cast<uint64_t>(record->channels) * value_bytes;
  if (start != 0 && !stream_start_presentation(record)) record->truncated = true;

  record->tag_block = tag_block_from_list(&record->tags);
  host->file_set_stream(file, record->stream);

  if (streamed) {
    host->file_start_download(
        file,
        download_byte_rate(record->info.file_size, static_cast<uint32_t>(record->rate), total),
        static_cast<uint32_t>(record->data_offset));
    record->data_offset = 0;
  }
  // Unknown: the first read seeks.
  record->next_position = in_place ? record->data_offset : ~uint64_t{0};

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
