/* The stand-in's test controls (libzova.so exports them beside the application
 * interface; this header is not installed): they let tests provoke host-side
 * failures and prove that nothing leaks or is closed twice. Calls may come from
 * any thread; a stream or a file is used by one thread at a time. */
#ifndef ZOVA_STANDIN_TESTING_H
#define ZOVA_STANDIN_TESTING_H

#include "zova/standin.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------
// Downloads. By default a URL is fetched by a background thread as fast as it
// comes. In manual mode no thread runs: the whole resource is read at open and
// the test decides how much of it has "arrived"; reads never wait, they deliver
// only what has arrived, so cases of a download behind the reader are exact.

struct ZovaDownloadControl {
  int32_t manual;           // non-zero: manual mode
  uint64_t initial_bytes;   // manual: bytes that have arrived at open
  uint32_t chunk_bytes;     // thread: bytes per block (0: 64 KiB)
  uint32_t chunk_delay_us;  // thread: pause after each block
  uint64_t stall_at;        // thread: pause once this many bytes arrived, until resumed
  uint64_t fail_at;         // thread: fail once this many bytes arrived
  uint32_t
      open_timeout_ms;  // http: how long open waits for an answer (0: as zova_stream_open_url says)
  int32_t unknown_size;  // manual: the size reads as unknown (0) until the download ends,
                         // as from a server that sends no Content-Length
};
// Applies to URLs opened from now on; null restores the defaults (thread, no
// delay, no stall, no failure). Stall and failure marks of UINT64_MAX are off.
// A manual http:// URL is fetched whole at open, then released by hand.
ZOVA_API void zova_test_set_download(const struct ZovaDownloadControl* control);
// Manual mode: `bytes` more bytes arrive (limited to the resource); their block
// goes to the download callback. Returns the bytes now arrived.
ZOVA_API uint64_t zova_download_release(HostFile file, uint64_t bytes);
// Manual mode: everything arrives and the download ends successfully.
ZOVA_API void zova_download_finish(HostFile file);
// Both modes: the download ends now as failed; what arrived stays readable.
ZOVA_API void zova_download_fail(HostFile file);
// Thread mode: a stalled download goes on.
ZOVA_API void zova_download_resume(HostFile file);
// Blocks until the download has at least `bytes` bytes, is stalled or has ended.
// Returns the bytes arrived.
ZOVA_API uint64_t zova_download_wait(HostFile file, uint64_t bytes);

// ---------------------------------------------------------------------------
// I/O faults, per file. A file starts with the faults set by
// zova_test_set_file_faults at its open.

struct ZovaFileFaults {
  uint32_t max_read;      // each file_read delivers at most this many bytes (0: no limit)
  int32_t seeks_allowed;  // seeks that succeed before all later ones are refused (-1: no limit)
  uint64_t truncate_at;   // visible size limited to this many bytes (UINT64_MAX: off)
};
// Null restores "no faults".
ZOVA_API void zova_test_set_file_faults(const struct ZovaFileFaults* faults);
ZOVA_API void zova_file_set_faults(HostFile file, const struct ZovaFileFaults* faults);

// What the file layer knows of a live file.
struct ZovaFileState {
  uint32_t flags;            // as file_get_flags
  uint64_t size;             // visible size, mode 2
  uint64_t position;         // absolute read position (not shifted by file_start_download)
  uint64_t arrived;          // bytes downloaded so far (= size for other files)
  int32_t downloading;       // mode 4
  int32_t failed;            // the download failed
  int32_t download_started;  // file_start_download was called
  int32_t manual_download;   // its bytes arrive only as the test releases them
  uint32_t byte_rate;        // as given to file_start_download
  uint32_t download_base;    // as given to file_start_download
  HostStream stream;         // bound with file_set_stream
  uint32_t reads;            // file_read calls
  uint32_t seeks;            // file_seek calls
};
// Non-zero when `file` is live.
ZOVA_API int32_t zova_file_state(HostFile file, struct ZovaFileState* state);

// ---------------------------------------------------------------------------
// Host controls, for tests. The version and table controls must be set before
// the add-on is loaded: it checks the host once, when it is loaded.

// The word ZOVA_GetVersion reports (0x02040000 by default).
ZOVA_API void zova_test_set_version(uint32_t version);
// Non-zero: ZOVA_GetConfigPtr answers null even for the table option.
ZOVA_API void zova_test_set_null_table(int32_t null_table);
// The next create_stream call fails and sets `code`.
ZOVA_API void zova_test_fail_next_create_stream(int32_t code);
// The user pointer the add-on gave create_stream for `stream` (null for a dead
// stream): tests that link the add-on's code look inside its stream record.
ZOVA_API void* zova_test_stream_user(HostStream stream);

// Process-wide counters; tests compare snapshots taken before and after.
struct ZovaCounters {
  uint64_t files_live;            // open, not yet closed
  uint64_t file_close_calls;      // every file_close, including the host's own
  uint64_t bad_closes;            // file_close of a file that is not live
  uint64_t file_open_calls;       // slot 10
  uint64_t file_open_url_calls;   // slot 11
  uint64_t file_open_user_calls;  // slot 12
  uint64_t create_stream_calls;
  uint64_t streams_live;
  uint64_t set_stream_calls;
  uint64_t file_calls;       // every file-layer call but open and close
  uint64_t file_read_bytes;  // bytes every file_read delivered
};
ZOVA_API void zova_counters(struct ZovaCounters* counters);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif /* ZOVA_STANDIN_TESTING_H */
