// Host streams: the registry behind create_stream and the application's
// stream calls, which drive an add-on's callback and per-stream table.
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include "internal.h"

namespace {

// proc, user and table belong to the add-on and are kept as pointers, so they must stay valid
// until the stream is freed. file is null until stream_bind_file sets it.
struct StreamRecord {
  uint32_t rate;
  uint32_t channels;
  uint32_t flags;
  StreamCallback proc;
  void* user;
  const StreamFunctionTable* table;
  HostFile file;
  bool ended;
};

// Guards the map, last_handle and the two fail_next values. Add-on callbacks run without it, so
// they may call back into the host.
std::mutex registry_mutex;
// Records are held through unique_ptr so that zova_stream_free can take one out of the map and go
// on using it after the lock is released.
std::unordered_map<HostStream, std::unique_ptr<StreamRecord>>& streams() {
  static std::unordered_map<HostStream, std::unique_ptr<StreamRecord>> all;
  return all;
}
HostStream last_handle = 0;
bool fail_next_create = false;
int32_t fail_next_code = 0;

// One thread works on one stream at a time, so the record may be used outside
// the lock once found; only zova_stream_free removes it.
StreamRecord* find(HostStream stream) {
  std::lock_guard<std::mutex> lock(registry_mutex);
  const auto it = streams().find(stream);
  if (it == streams().end()) {
    standin::set_error(ZOVA_ERROR_HANDLE);
    return nullptr;
  }
  return it->second.get();
}

}  // namespace

namespace standin {

// Registers the stream and returns its handle, or 0 with an error set. table may be null; the
// calls that need it then report ZOVA_ERROR_NOT_AVAILABLE.
HostStream create_stream(uint32_t rate, uint32_t channels, uint32_t flags, StreamCallback proc,
                         void* user, const StreamFunctionTable* table) {
  counters().create_stream_calls++;
  std::lock_guard<std::mutex> lock(registry_mutex);
  // Works once, and before the arguments are checked, so a call with bad arguments uses it up as
  // well.
  if (fail_next_create) {
    fail_next_create = false;
    set_error(fail_next_code);
    return 0;
  }
  if (rate == 0 || channels == 0 || proc == nullptr) {
    set_error(ZOVA_ERROR_ILLEGAL_PARAMETER);
    return 0;
  }
  auto record = std::unique_ptr<StreamRecord>(
      new (std::nothrow) StreamRecord{rate, channels, flags, proc, user, table, nullptr, false});
  if (!record) {
    set_error(ZOVA_ERROR_MEMORY);
    return 0;
  }
  // After the counter wraps, 0 is skipped because it means failure, and so is any handle still in
  // use.
  do {
    ++last_handle;
  } while (last_handle == 0 || streams().count(last_handle) != 0);
  try {
    streams().emplace(last_handle, std::move(record));
  } catch (const std::bad_alloc&) {
    // The map allocates as it grows. The exception stops here so that it does not travel into the
    // plug-in that called through the host table; the record is freed by its unique_ptr.
    set_error(ZOVA_ERROR_MEMORY);
    return 0;
  }
  counters().streams_live++;
  set_error(ZOVA_OK);
  return last_handle;
}

// An unknown stream is ignored without an error; file_set_stream checks for it beforehand.
void stream_bind_file(HostStream stream, HostFile file) {
  std::lock_guard<std::mutex> lock(registry_mutex);
  const auto it = streams().find(stream);
  if (it != streams().end()) it->second->file = file;
}

// Unlike find, this sets no error and leaves that to the caller.
bool stream_exists(HostStream stream) {
  std::lock_guard<std::mutex> lock(registry_mutex);
  return streams().count(stream) != 0;
}

}  // namespace standin

extern "C" {

// The code is stored as given and becomes the error of the next create_stream call, whichever
// thread makes it.
ZOVA_API void zova_test_fail_next_create_stream(int32_t code) {
  std::lock_guard<std::mutex> lock(registry_mutex);
  fail_next_create = true;
  fail_next_code = code;
}

ZOVA_API void* zova_test_stream_user(HostStream stream) {
  StreamRecord* record = find(stream);
  return record == nullptr ? nullptr : record->user;
}

ZOVA_API uint32_t zova_stream_read(HostStream stream, void* buffer, uint32_t bytes) {
  StreamRecord* record = find(stream);
  if (record == nullptr) return 0;
  const uint32_t result = record->proc(stream, buffer, bytes, record->user);
  // The flag can come together with the last bytes. It is remembered for zova_stream_ended and
  // also stays in the result passed to the caller.
  if ((result & zova::kStreamEnded) != 0) record->ended = true;
  return result;
}

// Stays 1 after the end until a seek succeeds. A bad handle gives 0, with the error code set.
ZOVA_API int32_t zova_stream_ended(HostStream stream) {
  StreamRecord* record = find(stream);
  return record != nullptr && record->ended ? 1 : 0;
}

// UINT64_MAX means failure. mode goes to the add-on unchanged, and its answer is returned as it
// is.
ZOVA_API uint64_t zova_stream_length(HostStream stream, uint32_t mode) {
  StreamRecord* record = find(stream);
  if (record == nullptr) return UINT64_MAX;
  if (record->table == nullptr || record->table->get_length == nullptr) {
    standin::set_error(ZOVA_ERROR_NOT_AVAILABLE);
    return UINT64_MAX;
  }
  return record->table->get_length(record->user, mode);
}

ZOVA_API uint64_t zova_stream_damage(HostStream stream, uint64_t* first_position) {
  const uint64_t count = zova_stream_length(stream, ZOVA_LENGTH_DAMAGED_FRAMES);
  if (count == UINT64_MAX) return 0;
  if (count != 0 && first_position != nullptr) {
    *first_position = zova_stream_length(stream, ZOVA_LENGTH_FIRST_DAMAGE);
  }
  return count;
}

ZOVA_API uint64_t zova_stream_exact_from(HostStream stream) {
  return zova_stream_length(stream, ZOVA_LENGTH_EXACT_FROM);
}

ZOVA_API uint32_t zova_stream_channel_mask(HostStream stream) {
  const uint64_t mask = zova_stream_length(stream, ZOVA_LENGTH_CHANNEL_MASK);
  return mask > UINT32_MAX ? 0 : static_cast<uint32_t>(mask);
}

ZOVA_API int32_t zova_stream_picture(HostStream stream, ZovaPicture* picture) {
  if (picture == nullptr) {
    standin::set_error(ZOVA_ERROR_ILLEGAL_PARAMETER);
    return 0;
  }
  const uint64_t offset = zova_stream_length(stream, ZOVA_LENGTH_PICTURE_OFFSET);
  if (offset == UINT64_MAX) return 0;
  *picture = ZovaPicture{};
  picture->offset = offset;
  picture->size = zova_stream_length(stream, ZOVA_LENGTH_PICTURE_SIZE);
  picture->type = static_cast<uint32_t>(zova_stream_length(stream, ZOVA_LENGTH_PICTURE_TYPE));
  standin::set_error(ZOVA_OK);
  return 1;
}

ZOVA_API uint64_t zova_stream_picture_bytes(HostStream stream, void* buffer, uint64_t capacity) {
  ZovaPicture picture;
  if (zova_stream_picture(stream, &picture) == 0) return 0;
  const HostFile file = zova_stream_file(stream);
  if (buffer == nullptr || capacity < picture.size) {
    standin::set_error(ZOVA_ERROR_ILLEGAL_PARAMETER);
    return 0;
  }
  // A download (or a buffered file) reads on from where it is and cannot
  // fetch what lies behind.
  if (file == nullptr || file->kind == standin::FileKind::download ||
      file->kind == standin::FileKind::buffered) {
    standin::set_error(ZOVA_ERROR_NOT_AVAILABLE);
    return 0;
  }
  // The stream reads on from where the file is: it is put back as it was.
  const uint64_t was = standin::file_get_position(file, ZOVA_POSITION_CURRENT);
  const bool user_ended = file->user_ended;
  uint64_t got = 0;
  if (standin::file_seek(file, picture.offset) != 0) {
    auto* to = static_cast<uint8_t*>(buffer);
    while (got < picture.size) {
      const uint32_t ask = static_cast<uint32_t>(std::min<uint64_t>(picture.size - got, 1u << 20));
      const uint32_t n = standin::file_read(file, to + got, ask);
      if (n == 0) break;
      got += n;
    }
  }
  const bool restored = standin::file_seek(file, was) != 0;
  file->user_ended = user_ended;
  if (got != picture.size || !restored) {
    standin::set_error(ZOVA_ERROR_POSITION);
    return 0;
  }
  standin::set_error(ZOVA_OK);
  return got;
}

// Hands on the add-on's own pointer without copying the text.
ZOVA_API const char* zova_stream_tags(HostStream stream, uint32_t type) {
  StreamRecord* record = find(stream);
  if (record == nullptr) return nullptr;
  if (record->table == nullptr || record->table->get_tags == nullptr) {
    standin::set_error(ZOVA_ERROR_NOT_AVAILABLE);
    return nullptr;
  }
  return record->table->get_tags(record->user, type);
}

ZOVA_API int32_t zova_stream_info(HostStream stream, ChannelInfo* info) {
  StreamRecord* record = find(stream);
  if (record == nullptr) return 0;
  if (info == nullptr) {
    standin::set_error(ZOVA_ERROR_ILLEGAL_PARAMETER);
    return 0;
  }
  *info = ChannelInfo{};
  info->rate = record->rate;
  info->channels = record->channels;
  info->flags = record->flags;
  // Called after the record's values are filled in, so the add-on can add to them or replace them.
  if (record->table != nullptr && record->table->get_info != nullptr) {
    record->table->get_info(record->user, info);
  }
  standin::set_error(ZOVA_OK);
  return 1;
}

ZOVA_API int32_t zova_stream_can_seek(HostStream stream, uint64_t position, uint32_t mode) {
  StreamRecord* record = find(stream);
  if (record == nullptr) return 0;
  if (record->table == nullptr || record->table->can_set_position == nullptr) {
    standin::set_error(ZOVA_ERROR_NOT_AVAILABLE);
    return 0;
  }
  return record->table->can_set_position(record->user, position, mode);
}

ZOVA_API uint64_t zova_stream_seek(HostStream stream, uint64_t position, uint32_t mode) {
  StreamRecord* record = find(stream);
  if (record == nullptr) return UINT64_MAX;
  if (record->table == nullptr || record->table->set_position == nullptr) {
    standin::set_error(ZOVA_ERROR_NOT_AVAILABLE);
    return UINT64_MAX;
  }
  const uint64_t result = record->table->set_position(record->user, position, mode);
  // Only a successful seek makes the stream readable again; after a failed one it still counts as
  // ended.
  if (result != UINT64_MAX) record->ended = false;
  return result;
}

// The stream keeps ownership. If the caller closed this file, the close in zova_stream_free would
// be counted as a bad one.
ZOVA_API HostFile zova_stream_file(HostStream stream) {
  StreamRecord* record = find(stream);
  return record == nullptr ? nullptr : record->file;
}

// Taking the record out under the lock means that only one of two competing calls releases it; the
// other gets ZOVA_ERROR_HANDLE.
ZOVA_API int32_t zova_stream_free(HostStream stream) {
  std::unique_ptr<StreamRecord> record;
  {
    std::lock_guard<std::mutex> lock(registry_mutex);
    const auto it = streams().find(stream);
    if (it == streams().end()) {
      standin::set_error(ZOVA_ERROR_HANDLE);
      return 0;
    }
    record = std::move(it->second);
    streams().erase(it);
    standin::counters().streams_live--;
  }
  if (record->table != nullptr && record->table->release != nullptr) {
    // Runs before the file is closed, so the add-on can still use its file while it cleans up. It
    // must leave the file open, because the next step closes it.
    record->table->release(record->user);
  }
  if (record->file != nullptr) standin::file_close(record->file);
  standin::set_error(ZOVA_OK);
  return 1;
}

}  // extern "C"
