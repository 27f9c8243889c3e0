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
 * 8. ALAC has no checksum, so the add-on judges each frame by its structure:
 *    a damaged frame plays as silence of its length (so that the length and
 *    every position stay exact), and the stream counts it. Playback never
 *    fails for it; after reading, zova_stream_damage() says how many frames
 *    were damaged and where the first one starts. A player may ignore it, a
 *    checker should not.
 *
 * examples/decode_to_wav.c and examples/play_range.cpp do all of this.
 *
 * Calls may come from any thread; a stream or a file is used by one thread at a
 * time. */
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
// A short English text for an error code, as zova_error() gives it: never
// null, static, "unknown error" for a code the host does not define.
ZOVA_API const char* zova_error_text(int32_t code);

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
// Non-zero when this build opens http:// URLs (with libcurl).
ZOVA_API int32_t zova_download_has_http(void);

// Every wait for an http:// download's data is bounded: once the server has
// answered, a download that receives no byte for 30 s ends as a timeout (a
// slow download that still delivers goes on). ZOVA_STALL_TIMEOUT_MS, read at
// each open, sets another bound (whole milliseconds, at most 600000). At most
// 20 redirects are followed. The request asks for the identity encoding; a
// server that compresses the body anyway (gzip, deflate) is decoded, and its
// size then reads as unknown until the download ends.

// Why a download ended, as zova_download_end() gives it.
typedef enum ZovaDownloadEndKind {
  ZOVA_DOWNLOAD_RUNNING = 0,          /* not over yet */
  ZOVA_DOWNLOAD_COMPLETE = 1,         /* every byte arrived (or, with no length given, the
                                         server closed the connection) */
  ZOVA_DOWNLOAD_CLOSED_EARLY = 2,     /* the connection closed before the length it gave */
  ZOVA_DOWNLOAD_RESET = 3,            /* the connection was reset */
  ZOVA_DOWNLOAD_BAD_CHUNK = 4,        /* a malformed chunk of a chunked answer */
  ZOVA_DOWNLOAD_TLS = 5,              /* the TLS handshake or a certificate failed */
  ZOVA_DOWNLOAD_HTTP_STATUS = 6,      /* the server answered with an HTTP error status */
  ZOVA_DOWNLOAD_TIMEOUT = 7,          /* no answer, or no byte, within the bound */
  ZOVA_DOWNLOAD_REDIRECTS = 8,        /* more redirects than the limit */
  ZOVA_DOWNLOAD_HEADER_TOO_LARGE = 9, /* the answer's header is larger than libcurl takes */
  ZOVA_DOWNLOAD_BAD_ENCODING = 10,    /* a compressed answer that cannot be decoded */
  ZOVA_DOWNLOAD_CANCELLED = 11,       /* closed, or failed by a test, before its end */
  ZOVA_DOWNLOAD_CONNECT = 12,         /* the server could not be reached */
  ZOVA_DOWNLOAD_OTHER = 13            /* any other failure: see `detail` */
} ZovaDownloadEndKind;

typedef struct ZovaDownloadEnd {
  int32_t kind;            /* a ZovaDownloadEndKind */
  int32_t http_status;     /* the last HTTP status seen, 0 for none */
  uint64_t arrived;        /* bytes received */
  uint64_t expected;       /* bytes the server announced, 0 when it did not say */
  uint32_t redirect_limit; /* the limit that applied (ZOVA_DOWNLOAD_REDIRECTS) */
  uint32_t timeout_ms;     /* the bound that applied (ZOVA_DOWNLOAD_TIMEOUT) */
  char detail[256];        /* libcurl's words for the failure, "" when none */
} ZovaDownloadEnd;

// Fills `end` for a URL file (while it is open, zova_stream_file() gives it),
// or, with `file` null, for the last URL file that the calling thread closed:
// an add-on that refuses a download closes it before the application learns
// why. Returns the kind; ZOVA_DOWNLOAD_RUNNING with `end` zeroed when there
// is no such download.
ZOVA_API int32_t zova_download_end(HostFile file, ZovaDownloadEnd* end);
// Fixed words for a ZovaDownloadEndKind ("the connection was reset"), never null.
ZOVA_API const char* zova_download_end_text(int32_t kind);
// The application's file procedures; `procs` must outlive the stream. A length
// procedure that answers 0 or all ones does not know the size: the file's size
// then reads as unknown (0) and reads go on until the application's read comes
// back short.
ZOVA_API HostStream zova_stream_open_user(const UserFileProcs* procs, void* user, uint32_t flags);
// The same procedures read once, in order, from the start, as a download is
// read (ZOVA_USER_FILE_BUFFERED): for a pipe, which cannot seek. The seek
// procedure is never called; the host keeps the last 256 KiB read, so that
// memory stays the same for a source of any length, and a seek back further
// fails. The ALAC add-on then needs the file's index before its audio, as for
// a download, and picture bytes cannot be copied (37).
ZOVA_API HostStream zova_stream_open_user_buffered(const UserFileProcs* procs, void* user,
                                                   uint32_t flags);

// Calls the stream's sample callback once; returns its raw result (bytes | ZOVA_STREAM_ENDED).
ZOVA_API uint32_t zova_stream_read(HostStream stream, void* buffer, uint32_t bytes);
// Non-zero once a read returned the end bit (cleared by a successful seek).
ZOVA_API int32_t zova_stream_ended(HostStream stream);
// The table's get_length; all ones with error 5 for a dead stream.
ZOVA_API uint64_t zova_stream_length(HostStream stream, uint32_t mode);
// The damaged frames the stream has played so far (each as silence; one played
// again after a seek counts again), and in *first_position (when not null and
// the count is not 0) the output byte position where the earliest of them
// starts. Asked through the table's get_length with the add-on's modes
// ZOVA_LENGTH_DAMAGED_FRAMES and ZOVA_LENGTH_FIRST_DAMAGE; 0 for a stream
// whose add-on has no such modes.
ZOVA_API uint64_t zova_stream_damage(HostStream stream, uint64_t* first_position);
// The output byte position from which all the stream has played since its
// last seek is known to be what a decode from the start plays: the seek's
// landing point unless a frame played after it used values that frames before
// the seek left (a channel the frame does not rebuild repeats them), and then
// the end of the last such frame; 0 with no seek since creation. Asked through
// get_length with the add-on's mode ZOVA_LENGTH_EXACT_FROM; all ones (error
// 37) for a stream whose add-on has no such mode.
ZOVA_API uint64_t zova_stream_exact_from(HostStream stream);
// The order of the interleaved channels, as a WAVE_FORMAT_EXTENSIBLE speaker
// mask: its set bits, lowest first, are the channels as they follow one
// another in each PCM frame (bits: 0x1 front left, 0x2 front right, 0x4 front
// centre, 0x8 LFE, 0x10 back (surround) left, 0x20 back right, 0x40 front
// left of centre, 0x80 front right of centre, 0x100 back centre). The ALAC
// add-on answers 0x4 for mono, 0x3 stereo, 0x7 L R C, 0x107 L R C Cs, 0x37
// L R C Ls Rs, 0x3F 5.1 (L R C LFE Ls Rs), 0x13F 6.1 (... Cs) and 0xFF 7.1
// (... Lc Rc). Asked through get_length with the add-on's mode
// ZOVA_LENGTH_CHANNEL_MASK; 0 for a stream whose add-on has no such mode
// (ChannelInfo's channel_type names the format, not the layout).
ZOVA_API uint32_t zova_stream_channel_mask(HostStream stream);

// The stream's cover picture: the first picture of the file's "covr" item.
typedef struct ZovaPicture {
  uint64_t offset;  // where its bytes lie in the file (as zova_file_seek counts)
  uint64_t size;    // its bytes
  uint32_t type;    // ZOVA_PICTURE_JPEG, _PNG, _GIF, _BMP or _UNKNOWN
  uint32_t reserved;
} ZovaPicture;
// Fills `picture` and returns non-zero when the stream has a cover; 0 (error
// 37) when the file has none or the add-on has no such modes (asked through
// get_length with ZOVA_LENGTH_PICTURE_OFFSET, _SIZE and _TYPE).
ZOVA_API int32_t zova_stream_picture(HostStream stream, ZovaPicture* picture);
// Copies the cover's bytes into `buffer` (`capacity` bytes, at least its
// size) from the stream's file, which it leaves where it was: call it where
// no other thread reads the stream. Returns the bytes copied; 0 when there is
// no cover (37), the buffer is too small (20) or the file cannot go back
// (a download, 37) or fails (7).
ZOVA_API uint64_t zova_stream_picture_bytes(HostStream stream, void* buffer, uint64_t capacity);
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

#ifdef __cplusplus
}  // extern "C"
#endif

#endif /* ZOVA_STANDIN_H */
