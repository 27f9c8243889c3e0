// The binary interface between the ZOVA host library (2.4) and a format add-on.
//
// This header is the one declaration of that interface. The add-on and the host
// stand-in both include it, so a slot that moves breaks both at compile time.
// Every table is an array of one-word entries: the static_asserts below pin each
// operation to its slot for 32-bit and 64-bit builds alike.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// An open file of the host's file layer; null means failure.
typedef struct HostFileRecord* HostFile;
// A host stream handle; 0 means failure.
typedef uint32_t HostStream;

// The stream's sample callback: fills `buffer` with up to `requested` bytes and
// returns the count written, with kStreamEnded set once the stream has ended.
typedef uint32_t (*StreamCallback)(HostStream stream, void* buffer, uint32_t requested, void* user);
// Receives each block of a URL download as it arrives.
typedef void (*DownloadCallback)(const void* buffer, uint32_t length, void* user);

// An application's own file procedures, for sources the host cannot open itself.
struct UserFileProcs {
  void (*close)(void* user);
  uint64_t (*length)(void* user);
  uint32_t (*read)(void* buffer, uint32_t length, void* user);
  int32_t (*seek)(uint64_t position, void* user);  // non-zero on success
};

// The host's channel-information record. The add-on writes only `channel_type`
// and `resolution`; the host fills the rest.
struct ChannelInfo {
  uint32_t rate;
  uint32_t channels;
  uint32_t flags;
  uint32_t channel_type;
  uint32_t resolution;  // bits per sample of the source audio
  uint32_t reserved[3];
};
static_assert(offsetof(ChannelInfo, channel_type) == 12);
static_assert(offsetof(ChannelInfo, resolution) == 16);

// Per-stream operations an add-on hands to the host with each stream.
struct StreamFunctionTable {
  uintptr_t flags;
  void (*release)(void* user);
  uint64_t (*get_length)(void* user, uint32_t mode);
  const char* (*get_tags)(void* user, uint32_t type);
  void* get_file_position;
  void (*get_info)(void* user, ChannelInfo* info);
  int32_t (*can_set_position)(void* user, uint64_t position, uint32_t mode);
  uint64_t (*set_position)(void* user, uint64_t position, uint32_t mode);
  void* unused[6];
};

#define ZOVA_WORD(n) ((n) * sizeof(void*))
static_assert(sizeof(StreamFunctionTable) == ZOVA_WORD(14));
static_assert(offsetof(StreamFunctionTable, release) == ZOVA_WORD(1));
static_assert(offsetof(StreamFunctionTable, get_length) == ZOVA_WORD(2));
static_assert(offsetof(StreamFunctionTable, get_tags) == ZOVA_WORD(3));
static_assert(offsetof(StreamFunctionTable, get_info) == ZOVA_WORD(5));
static_assert(offsetof(StreamFunctionTable, can_set_position) == ZOVA_WORD(6));
static_assert(offsetof(StreamFunctionTable, set_position) == ZOVA_WORD(7));

// The host's operations, as ZOVA_GetConfigPtr(kHostTableOption) hands them out.
// Unnamed slots are never called by the add-on.
struct HostFunctionTable {
  void (*set_error)(int32_t code);  // 0
  void* slot_1;
  HostStream (*create_stream)(uint32_t rate, uint32_t channels, uint32_t flags, StreamCallback proc,
                              void* user,
                              const StreamFunctionTable* table);  // 2
  void* slot_3_to_9[7];
  HostFile (*file_open)(uint32_t mem, const void* file, uint64_t offset, uint64_t length,
                        uint32_t flags, uint32_t reserved);  // 10
  HostFile (*file_open_url)(const char* url, uint32_t offset, uint32_t flags, DownloadCallback proc,
                            void* user, uint32_t reserved);  // 11
  HostFile (*file_open_user)(uint32_t kind, uint32_t flags, const UserFileProcs* procs, void* user,
                             uint32_t reserved);  // 12
  void (*file_close)(HostFile file);              // 13
  void* slot_14;
  void (*file_set_stream)(HostFile file, HostStream stream);  // 15
  uint32_t (*file_get_flags)(HostFile file);                  // 16
  void* slot_17;
  uint32_t (*file_read)(HostFile file, void* buffer, uint32_t count);  // 18
  int32_t (*file_seek)(HostFile file, uint64_t position);              // 19
  uint64_t (*file_get_position)(HostFile file, uint32_t mode);         // 20
  int32_t (*file_at_end)(HostFile file);                               // 21
  void* slot_22;
  void (*file_start_download)(HostFile file, uint32_t byte_rate, uint32_t position);  // 23
  void* slot_24_to_25[2];
  void (*int_to_float)(const void* source, float* destination, uint32_t count,
                       uint32_t width);  // 26
};

static_assert(offsetof(HostFunctionTable, set_error) == ZOVA_WORD(0));
static_assert(offsetof(HostFunctionTable, create_stream) == ZOVA_WORD(2));
static_assert(offsetof(HostFunctionTable, file_open) == ZOVA_WORD(10));
static_assert(offsetof(HostFunctionTable, file_open_url) == ZOVA_WORD(11));
static_assert(offsetof(HostFunctionTable, file_open_user) == ZOVA_WORD(12));
static_assert(offsetof(HostFunctionTable, file_close) == ZOVA_WORD(13));
static_assert(offsetof(HostFunctionTable, file_set_stream) == ZOVA_WORD(15));
static_assert(offsetof(HostFunctionTable, file_get_flags) == ZOVA_WORD(16));
static_assert(offsetof(HostFunctionTable, file_read) == ZOVA_WORD(18));
static_assert(offsetof(HostFunctionTable, file_seek) == ZOVA_WORD(19));
static_assert(offsetof(HostFunctionTable, file_get_position) == ZOVA_WORD(20));
static_assert(offsetof(HostFunctionTable, file_at_end) == ZOVA_WORD(21));
static_assert(offsetof(HostFunctionTable, file_start_download) == ZOVA_WORD(23));
static_assert(offsetof(HostFunctionTable, int_to_float) == ZOVA_WORD(26));
static_assert(sizeof(HostFunctionTable) == ZOVA_WORD(27));
#undef ZOVA_WORD

// One stream format an add-on reads.
struct PluginFormat {
  uint32_t channel_type;
  const char* name;
  const char* extensions;
};

// What the plug-in query returns for face 0.
struct PluginInfo {
  uint32_t version;
  uint32_t format_count;
  const PluginFormat* formats;
};

// What the plug-in query returns for face 1: the host opens the file itself and
// hands it over with the caller's flags.
typedef HostStream (*PluginStreamCreate)(HostFile file, uint32_t flags);
typedef const void* (*PluginQuery)(uint32_t face);

// Exported creators of an add-on, as an application resolves them.
typedef HostStream (*StreamCreateFileProc)(uint32_t mem, const void* file, uint64_t offset,
                                           uint64_t length, uint32_t flags);
typedef HostStream (*StreamCreateUrlProc)(const char* url, uint32_t offset, uint32_t flags,
                                          DownloadCallback proc, void* user);
typedef HostStream (*StreamCreateFileUserProc)(uint32_t source_kind, uint32_t flags,
                                               const UserFileProcs* procs, void* user);

// Imported from the host already in the process.
uint32_t ZOVA_GetVersion(void);
const void* ZOVA_GetConfigPtr(uint32_t option);

}  // extern "C"

namespace zova {

inline constexpr uint32_t kHostTableOption = 0x8000;
inline constexpr uint32_t kHostVersion = 0x0204;  // high half of the version word

// Error codes an add-on reports with set_error.
inline constexpr int32_t kOk = 0;
inline constexpr int32_t kErrorMemory = 1;
inline constexpr int32_t kErrorPosition = 7;
inline constexpr int32_t kErrorIllegalParameter = 20;
inline constexpr int32_t kErrorNotAvailable = 37;
inline constexpr int32_t kErrorFileFormat = 41;
inline constexpr int32_t kErrorVersion = 43;

// Stream callback result bit: the stream has ended.
inline constexpr uint32_t kStreamEnded = 0x80000000u;
// Stream flag: deliver 32-bit floats instead of 16-bit integers.
inline constexpr uint32_t kStreamFloat = 0x100;
// File flag: the source is downloaded while it plays.
inline constexpr uint32_t kFileStreamed = 0x1;
// File flag copied into the stream flags.
inline constexpr uint32_t kFileStreamFlag = 0x100000;

// get_file_position modes.
inline constexpr uint32_t kPositionCurrent = 0;
inline constexpr uint32_t kPositionDownloaded = 1;
inline constexpr uint32_t kPositionSize = 2;
inline constexpr uint32_t kPositionDownloading = 4;

// get_tags type of the name=value block.
inline constexpr uint32_t kTagsBlock = 7;

}  // namespace zova
