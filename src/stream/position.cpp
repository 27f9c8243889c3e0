#include "stream/position.h"

#include "host/binding.h"
#include "stream/query.h"
#include "stream/stream.h"

namespace {

constexpr uint64_t kFailed = ~uint64_t{0};

uint64_t pcm_frame_bytes(const AlacStream* s) {
  const uint64_t value_bytes = output_value_bytes(s->flags);
  return static_cast<uint64_t>(s->channels) * value_bytes;
}

uint64_t pcm_frame_of(const AlacStream* s, uint64_t position) {
  const uint64_t value_bytes = output_value_bytes(s->flags);
  return position / static_cast<uint64_t>(s->channels) / value_bytes;
}

}  // namespace

uint64_t stream_locate_sample(AlacStream* s, uint64_t frame_position, bool check_only) {
  const HostFunctionTable* host = host_table;
  SampleCursor cursor;
  uint64_t frames_before = 0;
  uint64_t offset = 0;
  uint32_t i = 0;
  if (!seek_index_find(&s->info, &s->seek_index, frame_position, &i, &cursor, &frames_before,
                       &offset)) {
    return kFailed;
  }
  const uint64_t target = stream_file_position(s, offset);
  if (check_only) {
    const bool streamed = (host->file_get_flags(s->file) & zova::kFileStreamed) != 0;
    const uint64_t available =
        streamed ? host->file_get_position(s->file, zova::kPositionDownloaded) : s->info.file_size;
    return target < available ? 1 : 0;
  }
  if (host->file_seek(s->file, target) == 0) return kFailed;
  s->current_sample = i;
  s->current_frame = frames_before;
  s->cursor = cursor;
  s->next_position = target;
  s->truncated = false;
  return frames_before;
}

int32_t stream_can_set_position(void* user, uint64_t position, uint32_t mode) noexcept {
  auto* s = static_cast<AlacStream*>(user);
  if ((mode & 0xFF) != 0) {
    host_set_error(zova::kErrorNotAvailable);
    return 0;
  }
  const uint64_t length = stream_get_length(s, 0);
  if (position >= length) {
    host_set_error(zova::kErrorPosition);
    return 0;
  }
  if (stream_locate_sample(s, pcm_frame_of(s, position), true) == 1) return 1;
  host_set_error(zova::kErrorPosition);
  return 0;
}

uint64_t stream_set_position(void* user, uint64_t position, uint32_t mode) noexcept {
  (void)mode;
  auto* s = static_cast<AlacStream*>(user);
  s->out_index = 0;
  s->out_count = 0;
  const uint64_t landed = stream_locate_sample(s, pcm_frame_of(s, position), false);
  if (static_cast<int64_t>(landed) < 0) {
    host_set_error(zova::kErrorPosition);
    return kFailed;
  }
  return landed * pcm_frame_bytes(s);
}
