/* The binary interface between the ZOVA host library (2.4) and a format add-on.
 *
 * This header is the one declaration of that interface. The add-on and the host
 * stand-in both include it, so a slot that moves breaks both at compile time.
 * Every table is an array of one-word entries; in C++ the static_asserts at the
 * end pin each operation to its slot for 32-bit and 64-bit builds alike.
 *
 * It compiles as C (C99 and later) and as C++ (C++11 and later): the records,
 * types and macros are plain C; the zova:: constants are a C++ spelling of the
 * same macros. */
#ifndef ZOVA_HOST_TABLE_H
#define ZOVA_HOST_TABLE_H

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#else
#include <stddef.h>
#include <stdint.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The host's error codes, as the host keeps them for the calling thread. */
enum {
  ZOVA_OK = 0,
  ZOVA_ERROR_MEMORY = 1,
  ZOVA_ERROR_FILE_OPEN = 2, /* the file, block or URL cannot be opened */
  ZOVA_ERROR_HANDLE = 5,    /* not a live stream, file or plug-in */
  ZOVA_ERROR_POSITION = 7,  /* position not reachable, or not downloaded yet */
  ZOVA_ERROR_ILLEGAL_PARAMETER = 20,
  ZOVA_ERROR_NOT_AVAILABLE = 37, /* requested mode or unit not available */
  ZOVA_ERROR_TIMEOUT = 40,       /* a URL did not answer in time */
  ZOVA_ERROR_FILE_FORMAT = 41,   /* not a file any loaded add-on reads */
  ZOVA_ERROR_VERSION = 43,       /* the add-on refused this host version */
  ZOVA_ERROR_PLUGIN = 44         /* not a loadable plug-in */
};

/* ZOVA_GetConfigPtr option that hands out the HostFunctionTable. */
#define ZOVA_HOST_TABLE_OPTION 0x8000u
/* High half of the version word of a 2.4 host. */
#define ZOVA_HOST_VERSION 0x0204u
/* Stream callback result bit: the stream has ended. */
#define ZOVA_STREAM_ENDED 0x80000000u
/* Stream flag: deliver 32-bit floats instead of 16-bit integers. */
#define ZOVA_STREAM_FLOAT 0x100u
/* Stream flag of this add-on, with ZOVA_STREAM_FLOAT: each 4-byte value is
   the decoded sample as a 32-bit integer, its bits at the top (value x
   2^(32 - bits)), for a decoding application that wants 32-bit samples
   exactly; float output rounds them to 24 significant bits. The host sees a
   float stream: for decoding (ZOVA_STREAM_DECODE-style use), not for playing. */
#define ZOVA_ALAC_STREAM_INTEGERS 0x400u
/* File flag: the source is downloaded while it plays. */
#define ZOVA_FILE_STREAMED 0x1u
/* file_open_user kinds: the application's procedures are called as the
 * reader asks (0), or read in order from the start through a buffer of the
 * host's, as a download is (1): the file is then ZOVA_FILE_STREAMED, a seek
 * forward reads and drops the bytes between, and a seek back reaches only
 * the bytes the buffer still holds. For a pipe. */
#define ZOVA_USER_FILE_DIRECT 0u
#define ZOVA_USER_FILE_BUFFERED 1u
/* File flag copied into the stream flags. */
#define ZOVA_FILE_STREAM_FLAG 0x100000u
/* get_file_position modes. */
#define ZOVA_POSITION_CURRENT 0u
#define ZOVA_POSITION_DOWNLOADED 1u
#define ZOVA_POSITION_SIZE 2u
#define ZOVA_POSITION_DOWNLOADING 4u
/* get_length modes of the ALAC add-on's own, in its channel type's range so
 * that no other format's mode means them: the damaged frames played so far
 * (played as silence), and the output byte position of the first of them
 * (all ones, error 37, while there is none). */
#define ZOVA_LENGTH_DAMAGED_FRAMES 0x10E01u
#define ZOVA_LENGTH_FIRST_DAMAGE 0x10E02u
/* get_length mode of the ALAC add-on: the stream's channel layout as a
 * WAVE_FORMAT_EXTENSIBLE speaker mask, whose set bits, lowest first, name the
 * interleaved channels in order (0x3 stereo: L R; 0x3F 5.1: L R C LFE Ls Rs). */
#define ZOVA_LENGTH_CHANNEL_MASK 0x10E03u
/* get_length modes of the ALAC add-on: the cover picture (the first picture
 * of the file's "covr" item), where its bytes lie in the file (a position as
 * the file's seek takes it), their size, and its type (a ZOVA_PICTURE_*);
 * all ones, error 37, for a file without one. */
#define ZOVA_LENGTH_PICTURE_OFFSET 0x10E04u
#define ZOVA_LENGTH_PICTURE_SIZE 0x10E05u
#define ZOVA_LENGTH_PICTURE_TYPE 0x10E06u
/* get_length mode of the ALAC add-on: 1 while the length is the rounded
 * duration the file states for its last sample, which that frame may
 * shorten once decoded (a file read in order, as a download, whose durations
 * count in units other than the sample rate), 0 when the length is exact. */
#define ZOVA_LENGTH_STATED 0x10E07u
/* get_length mode of the ALAC add-on: the output byte position from which
 * all the stream has played since its last seek is known to be what a decode
 * from the start plays there. A frame may carry values over from the frames
 * before it (a channel it does not rebuild); where one played after the seek
 * used values from before the seek, the position is past its end. It is the
 * seek's landing point when no frame did (every file an encoder writes), and
 * 0 with no seek since creation. A damaged frame counts as one that did. */
#define ZOVA_LENGTH_EXACT_FROM 0x10E08u
/* Picture types. */
#define ZOVA_PICTURE_UNKNOWN 0u
#define ZOVA_PICTURE_JPEG 1u
#define ZOVA_PICTURE_PNG 2u
#define ZOVA_PICTURE_GIF 3u
#define ZOVA_PICTURE_BMP 4u
/* get_tags type of the name=value block. */
#define ZOVA_TAGS_BLOCK 7u

/* An open file of the host's file layer; null means failure. */
typedef struct HostFileRecord* HostFile;
/* A host stream handle; 0 means failure. */
typedef uint32_t HostStream;

/* The stream's sample callback: fills `buffer` with up to `requested` bytes and
 * returns the count written, with ZOVA_STREAM_ENDED set once the stream has ended. */
typedef uint32_t (*StreamCallback)(HostStream stream, void* buffer, uint32_t requested, void* user);
/* Receives each block of a URL download as it arrives. */
typedef void (*DownloadCallback)(const void* buffer, uint32_t length, void* user);

/* An application's own file procedures, for sources the host cannot open itself. */
typedef struct UserFileProcs {
  void (*close)(void* user);
  uint64_t (*length)(void* user);
  uint32_t (*read)(void* buffer, uint32_t length, void* user);
  int32_t (*seek)(uint64_t position, void* user); /* non-zero on success */
} UserFileProcs;

/* The host's channel-information record. The add-on writes only `channel_type`
 * and `resolution`; the host fills the rest. */
typedef struct ChannelInfo {
  uint32_t rate;
  uint32_t channels;
  uint32_t flags;
  uint32_t channel_type;
  uint32_t resolution; /* bits per sample of the source audio */
  uint32_t reserved[3];
} ChannelInfo;

/* Per-stream operations an add-on hands to the host with each stream. */
typedef struct StreamFunctionTable {
  uintptr_t flags;
  void (*release)(void* user);
  uint64_t (*get_length)(void* user, uint32_t mode);
  const char* (*get_tags)(void* user, uint32_t type);
  void* get_file_position;
  void (*get_info)(void* user, ChannelInfo* info);
  int32_t (*can_set_position)(void* user, uint64_t position, uint32_t mode);
  uint64_t (*set_position)(void* user, uint64_t position, uint32_t mode);
  void* unused[6];
} StreamFunctionTable;

/* The host's operations, as ZOVA_GetConfigPtr(ZOVA_HOST_TABLE_OPTION) hands them
 * out. Unnamed slots are never called by the add-on. */
typedef struct HostFunctionTable {
  void (*set_error)(int32_t code); /* 0 */
  void* slot_1;
  HostStream (*create_stream)(uint32_t rate, uint32_t channels, uint32_t flags, StreamCallback proc,
                              void* user, const StreamFunctionTable* table); /* 2 */
  void* slot_3_to_9[7];
  HostFile (*file_open)(uint32_t mem, const void* file, uint64_t offset, uint64_t length,
                        uint32_t flags, uint32_t reserved); /* 10 */
  HostFile (*file_open_url)(const char* url, uint32_t offset, uint32_t flags, DownloadCallback proc,
                            void* user, uint32_t reserved); /* 11 */
  HostFile (*file_open_user)(uint32_t kind, uint32_t flags, const UserFileProcs* procs, void* user,
                             uint32_t reserved); /* 12 */
  void (*file_close)(HostFile file);             /* 13 */
  void* slot_14;
  void (*file_set_stream)(HostFile file, HostStream stream); /* 15 */
  uint32_t (*file_get_flags)(HostFile file);                 /* 16 */
  void* slot_17;
  uint32_t (*file_read)(HostFile file, void* buffer, uint32_t count); /* 18 */
  int32_t (*file_seek)(HostFile file, uint64_t position);             /* 19 */
  uint64_t (*file_get_position)(HostFile file, uint32_t mode);        /* 20 */
  int32_t (*file_at_end)(HostFile file);                              /* 21 */
  void* slot_22;
  void (*file_start_download)(HostFile file, uint32_t byte_rate, uint32_t position); /* 23 */
  void* slot_24_to_25[2];
  void (*int_to_float)(const void* source, float* destination, uint32_t count,
                       uint32_t width); /* 26 */
} HostFunctionTable;

/* One stream format an add-on reads. */
typedef struct PluginFormat {
  uint32_t channel_type;
  const char* name;
  const char* extensions;
} PluginFormat;

/* What the plug-in query returns for face 0. */
typedef struct PluginInfo {
  uint32_t version;
  uint32_t format_count;
  const PluginFormat* formats;
} PluginInfo;

/* What the plug-in query returns for face 1: the host opens the file itself and
 * hands it over with the caller's flags. */
typedef HostStream (*PluginStreamCreate)(HostFile file, uint32_t flags);
typedef const void* (*PluginQuery)(uint32_t face);

/* Exported creators of an add-on, as an application resolves them. */
typedef HostStream (*StreamCreateFileProc)(uint32_t mem, const void* file, uint64_t offset,
                                           uint64_t length, uint32_t flags);
typedef HostStream (*StreamCreateUrlProc)(const char* url, uint32_t offset, uint32_t flags,
                                          DownloadCallback proc, void* user);
typedef HostStream (*StreamCreateFileUserProc)(uint32_t source_kind, uint32_t flags,
                                               const UserFileProcs* procs, void* user);

/* Imported from the host already in the process. */
uint32_t ZOVA_GetVersion(void);
const void* ZOVA_GetConfigPtr(uint32_t option);

#ifdef __cplusplus
}  // extern "C"

#define ZOVA_WORD(n) ((n) * sizeof(void*))
static_assert(offsetof(ChannelInfo, channel_type) == 12, "ChannelInfo layout");
static_assert(offsetof(ChannelInfo, resolution) == 16, "ChannelInfo layout");
static_assert(sizeof(StreamFunctionTable) == ZOVA_WORD(14), "StreamFunctionTable layout");
static_assert(offsetof(StreamFunctionTable, release) == ZOVA_WORD(1), "release slot");
static_assert(offsetof(StreamFunctionTable, get_length) == ZOVA_WORD(2), "get_length slot");
static_assert(offsetof(StreamFunctionTable, get_tags) == ZOVA_WORD(3), "get_tags slot");
static_assert(offsetof(StreamFunctionTable, get_info) == ZOVA_WORD(5), "get_info slot");
static_assert(offsetof(StreamFunctionTable, can_set_position) == ZOVA_WORD(6),
              "can_set_position slot");
static_assert(offsetof(StreamFunctionTable, set_position) == ZOVA_WORD(7), "set_position slot");
static_assert(offsetof(HostFunctionTable, set_error) == ZOVA_WORD(0), "slot 0");
static_assert(offsetof(HostFunctionTable, create_stream) == ZOVA_WORD(2), "slot 2");
static_assert(offsetof(HostFunctionTable, file_open) == ZOVA_WORD(10), "slot 10");
static_assert(offsetof(HostFunctionTable, file_open_url) == ZOVA_WORD(11), "slot 11");
static_assert(offsetof(HostFunctionTable, file_open_user) == ZOVA_WORD(12), "slot 12");
static_assert(offsetof(HostFunctionTable, file_close) == ZOVA_WORD(13), "slot 13");
static_assert(offsetof(HostFunctionTable, file_set_stream) == ZOVA_WORD(15), "slot 15");
static_assert(offsetof(HostFunctionTable, file_get_flags) == ZOVA_WORD(16), "slot 16");
static_assert(offsetof(HostFunctionTable, file_read) == ZOVA_WORD(18), "slot 18");
static_assert(offsetof(HostFunctionTable, file_seek) == ZOVA_WORD(19), "slot 19");
static_assert(offsetof(HostFunctionTable, file_get_position) == ZOVA_WORD(20), "slot 20");
static_assert(offsetof(HostFunctionTable, file_at_end) == ZOVA_WORD(21), "slot 21");
static_assert(offsetof(HostFunctionTable, file_start_download) == ZOVA_WORD(23), "slot 23");
static_assert(offsetof(HostFunctionTable, int_to_float) == ZOVA_WORD(26), "slot 26");
static_assert(sizeof(HostFunctionTable) == ZOVA_WORD(27), "HostFunctionTable layout");
#undef ZOVA_WORD

namespace zova {

constexpr uint32_t kHostTableOption = ZOVA_HOST_TABLE_OPTION;
constexpr uint32_t kHostVersion = ZOVA_HOST_VERSION;

// Error codes an add-on reports with set_error.
constexpr int32_t kOk = ZOVA_OK;
constexpr int32_t kErrorMemory = ZOVA_ERROR_MEMORY;
constexpr int32_t kErrorPosition = ZOVA_ERROR_POSITION;
constexpr int32_t kErrorIllegalParameter = ZOVA_ERROR_ILLEGAL_PARAMETER;
constexpr int32_t kErrorNotAvailable = ZOVA_ERROR_NOT_AVAILABLE;
constexpr int32_t kErrorFileFormat = ZOVA_ERROR_FILE_FORMAT;
constexpr int32_t kErrorVersion = ZOVA_ERROR_VERSION;

constexpr uint32_t kStreamEnded = ZOVA_STREAM_ENDED;
constexpr uint32_t kStreamFloat = ZOVA_STREAM_FLOAT;
constexpr uint32_t kAlacStreamIntegers = ZOVA_ALAC_STREAM_INTEGERS;
constexpr uint32_t kFileStreamed = ZOVA_FILE_STREAMED;
constexpr uint32_t kFileStreamFlag = ZOVA_FILE_STREAM_FLAG;
constexpr uint32_t kLengthStated = ZOVA_LENGTH_STATED;
constexpr uint32_t kUserFileDirect = ZOVA_USER_FILE_DIRECT;
constexpr uint32_t kUserFileBuffered = ZOVA_USER_FILE_BUFFERED;

constexpr uint32_t kPositionCurrent = ZOVA_POSITION_CURRENT;
constexpr uint32_t kPositionDownloaded = ZOVA_POSITION_DOWNLOADED;
constexpr uint32_t kPositionSize = ZOVA_POSITION_SIZE;
constexpr uint32_t kPositionDownloading = ZOVA_POSITION_DOWNLOADING;

constexpr uint32_t kLengthDamagedFrames = ZOVA_LENGTH_DAMAGED_FRAMES;
constexpr uint32_t kLengthFirstDamage = ZOVA_LENGTH_FIRST_DAMAGE;
constexpr uint32_t kLengthChannelMask = ZOVA_LENGTH_CHANNEL_MASK;
constexpr uint32_t kLengthPictureOffset = ZOVA_LENGTH_PICTURE_OFFSET;
constexpr uint32_t kLengthPictureSize = ZOVA_LENGTH_PICTURE_SIZE;
constexpr uint32_t kLengthPictureType = ZOVA_LENGTH_PICTURE_TYPE;
constexpr uint32_t kLengthExactFrom = ZOVA_LENGTH_EXACT_FROM;

constexpr uint32_t kTagsBlock = ZOVA_TAGS_BLOCK;

}  // namespace zova
#endif /* __cplusplus */

#endif /* ZOVA_HOST_TABLE_H */
