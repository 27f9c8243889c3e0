/* The application interface of the ZOVA host stand-in (libzova.so).
 *
 * It compiles as C (C99 and later) and as C++ (C++11 and later).
 *
 * Using the ALAC add-on from an application
 * ------------------------------------------
 * 1. Load the add-on by its path: zova_plugin_load("/usr/lib/libzova_alac.so").
 *    pkg-config gives the installed path as `pkg-config --variable=addon zova`;
 *    the CMake package as the ZOVA_ADDON_PATH variable. 0 means it did not load
 *    (zova_error() says why: 2 when the library cannot be loaded, 44 when it
 *    exports no ZOVAplugin).
 * 2. Open a stream, either with zova_stream_open_file/_memory/_url/_user (the
 *    host offers the source to every loaded add-on), or with the add-on's own
 *    creators, found with zova_plugin_symbol(plugin, "ZOVA_ALAC_StreamCreateFile")
 *    and the types of zova/host_table.h. A result of 0 is a failure; zova_error()
 *    gives the code (41: not an M4A file with ALAC audio).
 *    Flags: 0 gives interleaved signed 16-bit little-endian values. Sources of
 *    more than 16 bits are cut to 16 bits in that mode; ZOVA_STREAM_FLOAT (0x100)
 *    gives 32-bit floats in [-1, 1), which hold 24-bit sources exactly
 *    (value / 2^23), so ask for floats whenever ChannelInfo.resolution > 16.
 * 3. zova_stream_info() fills rate, channels and resolution (source bits).
 *    zova_stream_length(stream, 0) is the whole output in bytes (PCM frames x
 *    channels x 2, or x 4 with float output); other modes are refused with all
 *    ones and error 37.
 * 4. zova_stream_read(stream, buffer, bytes) returns the bytes written, with
 *    ZOVA_STREAM_ENDED (0x80000000) or-ed in once the audio has ended (possibly
 *    together with the last bytes). Ask for whole PCM frames. A result of 0
 *    bytes without the end bit is not an end: a URL's download is behind the
 *    reader, so wait a little and read again.
 * 5. zova_stream_seek(stream, byte_position, 0) moves to the start of the
 *    compressed frame (4096 PCM frames with common encoders) that holds the
 *    position and returns the byte position it landed on (all ones on failure,
 *    error 7). To reach an exact PCM frame, read and drop the bytes from the
 *    landing position up to the wanted one. zova_stream_can_seek() says, without
 *    moving, whether the position is reachable (for a download: already arrived).
 * 6. zova_stream_tags(stream, ZOVA_TAGS_BLOCK) gives the tags as "name=value"
 *    texts, each ended by a 0 byte, the block by one more 0 byte (null when there
 *    is no tag query). The bytes are the file's own, usually UTF-8.
 * 7. zova_stream_free(stream), then zova_plugin_free(plugin).
 *
 * examples/decode_to_wav.c and examples/play_range.cpp do all of this.
 *
 * The zova_test_* calls and the counters exist so that tests can provoke
 * host-side failures and prove that nothing leaks or is closed twice. Calls may
 * come from any thread; a stream or a file is used by one thread at a time. */
#ifndef ZOVA_STANDIN_H
#define ZOVA_STANDIN_H

#include "zova/host_table.h"

#define ZOVA_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* The error codes are those of zova/host_table.h (ZOVA_ERROR_*). */

// The error code of the calling thread's last host or add-on call.
ZOVA_API int32_t zova_error(void);

// ---------------------------------------------------------------------------
// Plug-ins

typedef uint32_t ZovaPlugin;

// dlopens an add-on and asks its ZOVAplugin for faces 0 and 1. Returns a plug-in
// id, or 0 when the library cannot be loaded or exports no ZOVAplugin. An add-on
// that answers null for both faces (it refused this host) still loads: it just
// takes no sources, and its exported symbols stay reachable.
ZOVA_API ZovaPlugin zova_plugin_load(const char* path);
// The add-on's face 0 record, or null when it gave none.
ZOVA_API const PluginInfo* zova_plugin_info(ZovaPlugin plugin);
// dlsym in the add-on, for its exported creators.
ZOVA_API void* zova_plugin_symbol(ZovaPlugin plugin, const char* name);
// Forgets the add-on and dlcloses it; free its streams first. Non-zero on success.
ZOVA_API int32_t zova_plugin_free(ZovaPlugin plugin);

// ---------------------------------------------------------------------------
// Streams. Each open call opens the source with the host's file layer and offers
// it to the loaded plug-ins; when none takes it the file is closed, the result
// is 0 and the last plug-in's error stands (41 when no plug-in is loaded).

// A local file: `offset` is the first byte used, `length` the byte count (0: to the end).
ZOVA_API HostStream zova_stream_open_file(const char* path, uint64_t offset, uint64_t length,
                                          uint32_t flags);
// A memory block of `length` bytes, which must outlive the stream.
ZOVA_API HostStream zova_stream_open_memory(const void* data, uint64_t length, uint32_t flags);
// A URL (file://, or http:// when built with libcurl), downloaded from byte `offset`.
// An http:// open waits at most 10 s for the server's answer (then error 40);
// the environment variable ZOVA_OPEN_TIMEOUT_MS, read at each open, sets another
// wait in whole milliseconds (at most 600000; other values are ignored).
ZOVA_API HostStream zova_stream_open_url(const char* url, uint32_t offset, uint32_t flags,
                                         DownloadCallback proc, void* user);
// The application's file procedures; `procs` must outlive the stream. A length
// procedure that answers 0 or all ones does not know the size: the file's size
// then reads as unknown (0) and reads go on until the application's read comes
// back short.
ZOVA_API HostStream zova_stream_open_user(const UserFileProcs* procs, void* user, uint32_t flags);

// Calls the stream's sample callback once; returns its raw result (bytes | ZOVA_STREAM_ENDED).
ZOVA_API uint32_t zova_stream_read(HostStream stream, void* buffer, uint32_t bytes);
// Non-zero once a read returned the end bit (cleared by a successful seek).
ZOVA_API int32_t zova_stream_ended(HostStream stream);
// The table's get_length; all ones with error 5 for a dead stream.
ZOVA_API uint64_t zova_stream_length(HostStream stream, uint32_t mode);
// The table's get_tags; null when the stream has no tag query.
ZOVA_API const char* zova_stream_tags(HostStream stream, uint32_t type);
// Fills rate, channels and flags as created, zeroes the rest, then calls get_info.
// Non-zero on success.
ZOVA_API int32_t zova_stream_info(HostStream stream, ChannelInfo* info);
// The table's can_set_position.
ZOVA_API int32_t zova_stream_can_seek(HostStream stream, uint64_t position, uint32_t mode);
// The table's set_position, raw result (all ones on failure).
ZOVA_API uint64_t zova_stream_seek(HostStream stream, uint64_t position, uint32_t mode);
// The file bound to the stream with file_set_stream, or null.
ZOVA_API HostFile zova_stream_file(HostStream stream);
// Calls the table's release, then closes the bound file. Non-zero on success.
ZOVA_API int32_t zova_stream_free(HostStream stream);

// ---------------------------------------------------------------------------
// The host table's file layer and stream creation, for applications and tests
// that drive a file directly. Same semantics as the table slots, and:
// - file_open with mem != 0 takes exactly `length` bytes from `file + offset`
//   (0: an empty source); with mem == 0, `length` 0 means to the end of the file
//   and a longer length is cut at the end; an offset past the end fails (20).
// - A seek to any position up to the visible size succeeds; beyond it, or when
//   refused by a fault, it returns 0 and the position stays.
// - file_at_end: the position reached the visible size (for a download that is
//   over: the bytes that arrived), or an application read came back short.
// - Unknown file_get_position modes give all ones and error 20.

ZOVA_API const HostFunctionTable* zova_host_table(void);

// ---------------------------------------------------------------------------
// Downloads. By default a URL is fetched by a background thread as fast as it
// comes. In manual mode no thread runs: the whole resource is read at open and
// the test decides how much of it has "arrived"; reads never wait, they deliver
// only what has arrived, so cases of a download behind the reader are exact.

struct ZovaDownloadControl {
  int32_t manual;            // non-zero: manual mode
  uint64_t initial_bytes;    // manual: bytes that have arrived at open
  uint32_t chunk_bytes;      // thread: bytes per block (0: 64 KiB)
  uint32_t chunk_delay_us;   // thread: pause after each block
  uint64_t stall_at;         // thread: pause once this many bytes arrived, until resumed
  uint64_t fail_at;          // thread: fail once this many bytes arrived
  uint32_t open_timeout_ms;  // http: how long open waits for an answer (0: as for applications)
  int32_t unknown_size;      // manual: the size reads as unknown (0) until the download ends,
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
// Non-zero when this build opens http:// URLs (with libcurl).
ZOVA_API int32_t zova_download_has_http(void);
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

#endif /* ZOVA_STANDIN_H */
