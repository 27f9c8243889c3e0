// The host's identity and its operation table, the per-thread error code and
// the controls tests use to pose as another host.
#include <atomic>
#include <cstdint>

#include "internal.h"

namespace {

// Atomic, as is null_table, so a test can change it while another thread asks.
std::atomic<uint32_t> reported_version{0x02040000};
std::atomic<bool> null_table{false};
// One per thread: a failure on a decoding thread is not visible to zova_error on another.
thread_local int32_t error_code = 0;

// Writes the same slot as standin::set_error, so an error that a plug-in reports through the table
// is what zova_error returns on that thread.
void set_error_slot(int32_t code) {
  error_code = code;
}

// width is the number of bytes per sample. Any width but 1, 2 or 4, such as 3, sets an error and
// leaves destination untouched.
void int_to_float(const void* source, float* destination, uint32_t count, uint32_t width) {
  switch (width) {
    case 1: {
      const auto* s = static_cast<const uint8_t*>(source);
      // 8-bit samples are unsigned around 128: 0 becomes -1, 128 becomes 0 and 255 becomes
      // 127/128.
      for (uint32_t i = 0; i < count; ++i) destination[i] = (static_cast<int>(s[i]) - 128) / 128.0f;
      break;
    }
    case 2: {
      const auto* s = static_cast<const int16_t*>(source);
      for (uint32_t i = 0; i < count; ++i) destination[i] = s[i] / 32768.0f;
      break;
    }
    case 4: {
      const auto* s = static_cast<const int32_t*>(source);
      for (uint32_t i = 0; i < count; ++i) {
        // A double holds every 32-bit integer exactly, so only the last cast rounds. It takes the
        // largest sample, 2147483647, up to 1.0.
        destination[i] = static_cast<float>(static_cast<double>(s[i]) / 2147483648.0);
      }
      break;
    }
    default:
      standin::set_error(ZOVA_ERROR_ILLEGAL_PARAMETER);
      break;
  }
}

HostFunctionTable make_table() {
  // Starts with all entries null, so an operation not assigned below reads as absent.
  HostFunctionTable table{};
  table.set_error = &set_error_slot;
  table.create_stream = &standin::create_stream;
  table.file_open = &standin::file_open;
  table.file_open_url = &standin::file_open_url;
  table.file_open_user = &standin::file_open_user;
  table.file_close = &standin::file_close;
  table.file_set_stream = &standin::file_set_stream;
  table.file_get_flags = &standin::file_get_flags;
  table.file_read = &standin::file_read;
  table.file_seek = &standin::file_seek;
  table.file_get_position = &standin::file_get_position;
  table.file_at_end = &standin::file_at_end;
  table.file_start_download = &standin::file_start_download;
  table.int_to_float = &int_to_float;
  return table;
}

// Built once when the library is loaded and constant from then on, so plug-ins may keep the
// pointer.
const HostFunctionTable host_table = make_table();

}  // namespace

namespace standin {

void set_error(int32_t code) {
  error_code = code;
}

// Created on the first call. The members are atomic, so callers need no lock.
Counters& counters() {
  static Counters all;
  return all;
}

}  // namespace standin

extern "C" {

ZOVA_API uint32_t ZOVA_GetVersion(void) {
  return reported_version.load();
}

ZOVA_API const void* ZOVA_GetConfigPtr(uint32_t option) {
  // null_table affects this lookup only; zova_host_table still returns the table.
  if (option != zova::kHostTableOption || null_table.load()) return nullptr;
  return &host_table;
}

ZOVA_API int32_t zova_error(void) {
  return error_code;
}

ZOVA_API const char* zova_error_text(int32_t code) {
  switch (code) {
    case ZOVA_OK:
      return "no error";
    case ZOVA_ERROR_MEMORY:
      return "out of memory";
    case ZOVA_ERROR_FILE_OPEN:
      return "the file, memory block or URL cannot be opened";
    case ZOVA_ERROR_HANDLE:
      return "not a live stream, file or plug-in";
    case ZOVA_ERROR_POSITION:
      return "the position cannot be reached, or has not been downloaded yet";
    case ZOVA_ERROR_ILLEGAL_PARAMETER:
      return "an illegal parameter";
    case ZOVA_ERROR_NOT_AVAILABLE:
      return "the requested mode or unit is not available";
    case ZOVA_ERROR_TIMEOUT:
      return "the URL did not answer in time";
    case ZOVA_ERROR_FILE_FORMAT:
      return "not a file any loaded add-on plays";
    case ZOVA_ERROR_VERSION:
      return "the add-on refused this host version";
    case ZOVA_ERROR_PLUGIN:
      return "not a loadable plug-in";
    default:
      return "unknown error";
  }
}

ZOVA_API const HostFunctionTable* zova_host_table(void) {
  return &host_table;
}

ZOVA_API void zova_test_set_version(uint32_t version) {
  reported_version.store(version);
}

ZOVA_API void zova_test_set_null_table(int32_t null) {
  null_table.store(null != 0);
}

// Each counter is loaded on its own, so the figures may not belong to one moment while other
// threads work.
ZOVA_API void zova_counters(ZovaCounters* out) {
  if (out == nullptr) return;
  const standin::Counters& c = standin::counters();
  out->files_live = c.files_live.load();
  out->file_close_calls = c.file_close_calls.load();
  out->bad_closes = c.bad_closes.load();
  out->file_open_calls = c.file_open_calls.load();
  out->file_open_url_calls = c.file_open_url_calls.load();
  out->file_open_user_calls = c.file_open_user_calls.load();
  out->create_stream_calls = c.create_stream_calls.load();
  out->streams_live = c.streams_live.load();
  out->set_stream_calls = c.set_stream_calls.load();
  out->file_calls = c.file_calls.load();
  out->file_read_bytes = c.file_read_bytes.load();
}

}  // extern "C"
