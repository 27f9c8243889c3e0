// The probe as a C interface for applications, over a memory block or a file
// read with stdio: the bytes a host would hand the add-on.
#include <cstdio>
#include <cstring>

#include "stream/probe.h"
#include "zova/alac_probe.h"

namespace {

// The probe hands its reason to C callers by a plain cast, so the two sets of numbers must agree.
// A mismatch stops the build with the enumerator's name as the message. A new reason needs its own
// line here to be covered.
#define ZOVA_SAME_REASON(ours, theirs) \
  static_assert(static_cast<int32_t>(RefusalReason::ours) == (theirs), #ours)
ZOVA_SAME_REASON(kNone, ZOVA_ALAC_PLAYABLE);
ZOVA_SAME_REASON(kNotMp4, ZOVA_ALAC_NOT_MP4);
ZOVA_SAME_REASON(kUnreadable, ZOVA_ALAC_UNREADABLE);
ZOVA_SAME_REASON(kNoMovie, ZOVA_ALAC_NO_MOVIE);
ZOVA_SAME_REASON(kDamagedMovie, ZOVA_ALAC_DAMAGED_MOVIE);
ZOVA_SAME_REASON(kNoAlacTrack, ZOVA_ALAC_NO_ALAC_TRACK);
ZOVA_SAME_REASON(kSampleEntryCount, ZOVA_ALAC_SAMPLE_ENTRY_COUNT);
ZOVA_SAME_REASON(kBadConfiguration, ZOVA_ALAC_BAD_CONFIGURATION);
ZOVA_SAME_REASON(kBitDepth, ZOVA_ALAC_BIT_DEPTH);
ZOVA_SAME_REASON(kFrameLength, ZOVA_ALAC_FRAME_LENGTH);
ZOVA_SAME_REASON(kNoMediaData, ZOVA_ALAC_NO_MEDIA_DATA);
ZOVA_SAME_REASON(kTableTooLarge, ZOVA_ALAC_TABLE_TOO_LARGE);
ZOVA_SAME_REASON(kMovieAfterMedia, ZOVA_ALAC_INDEX_AFTER_AUDIO);
ZOVA_SAME_REASON(kFragmentedDownload, ZOVA_ALAC_FRAGMENTED_DOWNLOAD);
ZOVA_SAME_REASON(kDownloadOffset, ZOVA_ALAC_DOWNLOAD_OFFSET);
ZOVA_SAME_REASON(kEditsOutsideMedia, ZOVA_ALAC_EDITS_OUTSIDE_MEDIA);
ZOVA_SAME_REASON(kOutOfMemory, ZOVA_ALAC_OUT_OF_MEMORY);
ZOVA_SAME_REASON(kSampleRate, ZOVA_ALAC_SAMPLE_RATE);
ZOVA_SAME_REASON(kTableAfterAudio, ZOVA_ALAC_TABLE_AFTER_AUDIO);
#undef ZOVA_SAME_REASON

// A memory block or a stdio file, as the host's file layer gives a local file:
// its size known, seeks within it, reads that stop at its end.
struct Bytes {
  // When this is null, reads go to `file`. For a null memory block both are null, and the size of
  // 0 keeps reads from reaching either.
  const uint8_t* memory;
  std::FILE* file;
  uint64_t size;
  // The one record of where the source stands: each read first moves the stdio file here, so
  // seeking touches no file and the file's own position does not matter between calls.
  uint64_t position;
  // Set by a failed or short stdio read and not reset afterwards, so the source reports its end
  // from then on.
  bool failed;
};

uint32_t bytes_read(void* context, void* buffer, uint32_t count) {
  auto* b = static_cast<Bytes*>(context);
  // Also keeps the subtraction below from wrapping, and answers for an empty source before memory
  // or file is used.
  if (b->position >= b->size) return 0;
  const uint64_t left = b->size - b->position;
  // The cast loses nothing, as it is taken only when `left` is no larger than the 32-bit count.
  // With size 100, position 90 and count 32, the read is cut to 10 bytes.
  const uint32_t n = count < left ? count : static_cast<uint32_t>(left);
  if (b->memory != nullptr) {
    std::memcpy(buffer, b->memory + b->position, n);
  } else if (fseeko(b->file, static_cast<off_t>(b->position), SEEK_SET) != 0 ||
             std::fread(buffer, 1, n, b->file) != n) {
    // A partial read counts as none: the position stays put and 0 is returned, though the buffer
    // may already hold some bytes.
    b->failed = true;
    return 0;
  }
  b->position += n;
  return n;
}

bool bytes_seek(void* context, uint64_t position) {
  auto* b = static_cast<Bytes*>(context);
  // The position just after the last byte is allowed, and reads there return 0. Anything beyond is
  // refused with the position unchanged.
  if (position > b->size) return false;
  b->position = position;
  return true;
}

uint64_t bytes_position(void* context) {
  return static_cast<Bytes*>(context)->position;
}

uint64_t bytes_size(void* context) {
  return static_cast<Bytes*>(context)->size;
}

bool bytes_at_end(void* context) {
  const auto* b = static_cast<const Bytes*>(context);
  return b->failed || b->position >= b->size;
}

int32_t probe(Bytes* bytes, int32_t download, ZovaAlacProbe* result) {
  const ByteSource source{bytes,           &bytes_read, &bytes_seek,
                          &bytes_position, &bytes_size, &bytes_at_end};
  MovieInfo info;
  const Refusal refusal = stream_probe(&source, download != 0, &info, ItemListReader{});
  // Only the verdict leaves this function, so the movie of a playable file is freed here. After a
  // refusal stream_probe has already cleared it.
  movie_info_clear(&info);
  *result = ZovaAlacProbe{};
  result->reason = static_cast<int32_t>(refusal.reason);
  result->value = refusal.value;
  // At most four formats are copied, and the count reported is the number copied: a refusal
  // counting 6 is reported as 4.
  const uint32_t count = refusal.format_count < 4 ? refusal.format_count : 4;
  for (uint32_t i = 0; i < count; ++i) std::memcpy(result->formats[i], &refusal.formats[i], 4);
  result->format_count = count;
  return result->reason;
}

}  // namespace

int32_t zova_alac_probe_memory(const void* data, uint64_t size, int32_t download,
                               ZovaAlacProbe* result) {
  // A null block gets size 0 whatever the caller passed, so it is judged as an empty file.
  Bytes bytes{static_cast<const uint8_t*>(data), nullptr, data != nullptr ? size : 0, 0, false};
  return probe(&bytes, download, result);
}

int32_t zova_alac_probe_file(const char* path, int32_t download, ZovaAlacProbe* result) {
  std::FILE* file = path != nullptr ? std::fopen(path, "rb") : nullptr;
  // Returned when the path is null or the file cannot be opened; `result` is then left unwritten.
  if (file == nullptr) return -1;
  Bytes bytes{nullptr, file, 0, 0, false};
  // If the end cannot be found the size stays 0, and the probe sees an empty file. There is no
  // need to seek back, since each read sets its own position.
  if (fseeko(file, 0, SEEK_END) == 0) {
    const off_t end = ftello(file);
    bytes.size = end > 0 ? static_cast<uint64_t>(end) : 0;
  }
  const int32_t reason = probe(&bytes, download, result);
  std::fclose(file);
  return reason;
}

// The texts are string literals, so the caller must not free them, and a number not listed still
// gets a text rather than null.
const char* zova_alac_refusal_text(int32_t reason) {
  switch (reason) {
    case ZOVA_ALAC_PLAYABLE:
      return "playable";
    case ZOVA_ALAC_NOT_MP4:
      return "not an MP4 file";
    case ZOVA_ALAC_UNREADABLE:
      return "the index cannot be read to its end";
    case ZOVA_ALAC_NO_MOVIE:
      return "no movie atom";
    case ZOVA_ALAC_DAMAGED_MOVIE:
      return "a damaged index";
    case ZOVA_ALAC_NO_ALAC_TRACK:
      return "no ALAC track";
    case ZOVA_ALAC_SAMPLE_ENTRY_COUNT:
      return "an ALAC track of more than one sample entry";
    case ZOVA_ALAC_BAD_CONFIGURATION:
      return "a damaged ALAC configuration";
    case ZOVA_ALAC_BIT_DEPTH:
      return "an unsupported bit depth";
    case ZOVA_ALAC_FRAME_LENGTH:
      return "frames longer than the add-on serves";
    case ZOVA_ALAC_NO_MEDIA_DATA:
      return "the audio cannot be found";
    case ZOVA_ALAC_TABLE_TOO_LARGE:
      return "a sample table larger than the file";
    case ZOVA_ALAC_INDEX_AFTER_AUDIO:
      return "a download whose index follows the audio";
    case ZOVA_ALAC_FRAGMENTED_DOWNLOAD:
      return "a download of a fragmented file";
    case ZOVA_ALAC_DOWNLOAD_OFFSET:
      return "a download whose audio starts past 4 GiB";
    case ZOVA_ALAC_EDITS_OUTSIDE_MEDIA:
      return "an edit list that selects nothing";
    case ZOVA_ALAC_OUT_OF_MEMORY:
      return "out of memory";
    case ZOVA_ALAC_SAMPLE_RATE:
      return "a sample rate that is no whole number";
    case ZOVA_ALAC_TABLE_AFTER_AUDIO:
      return "a download whose packet table follows the audio";
    default:
      return "unknown reason";
  }
}
