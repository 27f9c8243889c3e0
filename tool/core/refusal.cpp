/*
 * Turns the reader's refusal data into a phrase for the user. refusal_reason() opens the input,
 * lets inspect() judge it as a file or as a download, and passes the refusal found to
 * refusal_words(), which picks the phrase and fills in numbers or track codes where the reason has
 * them.
 */
#include "core/refusal.h"

#include <iterator>

#include "core/inspect.h"
#include "decoder/decoder.h"

namespace tool {

namespace {

// The first character sits in the lowest byte: 0x6134706D gives 6D, 70, 34, 61, which is "mp4a".
// Bytes outside printable ASCII become '?', so a damaged code cannot put control characters into
// the message.
std::string code_text(uint32_t code) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    const auto c = static_cast<unsigned char>(code >> (8 * i));
    text += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
  }
  return text;
}

std::string track_kinds(const Refusal& refusal) {
  std::string kinds;
  // Bounded by the array, so a format_count above its size lists only the codes that were stored.
  const size_t count = std::min<size_t>(refusal.format_count, std::size(refusal.formats));
  for (size_t i = 0; i < count; ++i) {
    if (!kinds.empty()) kinds += ", ";
    const std::string code = code_text(refusal.formats[i]);
    kinds += code == "mp4a" ? "AAC (mp4a)" : code;
  }
  return kinds;
}

}  // namespace

// What refusal.value means depends on the reason: an entry count, a bit depth or a frame length,
// so it is read only in those cases. The switch has no default, which lets a compiler warn about a
// reason without a case; such a value reaches the empty return at the end.
std::string refusal_words(const Refusal& refusal) {
  switch (refusal.reason) {
    case RefusalReason::kNone:
    case RefusalReason::kNotMp4:
      return "";
    case RefusalReason::kUnreadable:
      return "its index cannot be read to its end (a damaged or truncated file)";
    case RefusalReason::kNoMovie:
      return "it holds no movie atom (an unfinished or damaged file)";
    case RefusalReason::kDamagedMovie:
      return "its index is damaged: an atom claims more bytes than it holds";
    case RefusalReason::kNoAlacTrack:
      // A count of zero has its own phrase, since the list of tracks in the next one would be
      // empty.
      if (refusal.format_count == 0) return "it holds no audio track";
      return "it holds no ALAC track (its tracks: " + track_kinds(refusal) + ")";
    case RefusalReason::kSampleEntryCount:
      return "its ALAC track's sample description holds " + std::to_string(refusal.value) +
             " entries, and the add-on plays a track of one";
    case RefusalReason::kBadConfiguration:
      return "its ALAC configuration is damaged or incomplete";
    case RefusalReason::kBitDepth:
      return "unsupported bit depth " + std::to_string(refusal.value) +
             " (the add-on plays 16, 20, 24 and 32 bits)";
    case RefusalReason::kFrameLength:
      return "its ALAC frames of " + std::to_string(refusal.value) +
             " PCM frames are more than the add-on serves (" + std::to_string(kMaxFrameLength) +
             " frames, " + std::to_string(kMaxFrameValues) + " values)";
    case RefusalReason::kNoMediaData:
      return "its audio cannot be found: no media data, or samples placed outside the file";
    case RefusalReason::kTableTooLarge:
      return "a sample table claims more entries than the file holds (a damaged or truncated "
             "file)";
    case RefusalReason::kMovieAfterMedia:
      return "its index follows the audio, which a download cannot use (make it streamable with "
             "ffmpeg -movflags +faststart)";
    case RefusalReason::kFragmentedDownload:
      return "it is fragmented, and a download of a fragmented file is not played (decode the "
             "file itself)";
    case RefusalReason::kDownloadOffset:
      return "its audio starts past 4 GiB, where a download cannot start (decode the file itself)";
    case RefusalReason::kEditsOutsideMedia:
      return "its edit list selects nothing inside the audio (a damaged file)";
    case RefusalReason::kOutOfMemory:
      return "its index does not fit in memory";
    case RefusalReason::kSampleRate:
      return "its sample rate is not a whole number of frames a second from 1 to 4294967295";
    case RefusalReason::kTableAfterAudio:
      return "its packet table follows the audio, which a download cannot use (decode the file "
             "itself, or rewrite it with the table first)";
  }
  return "";
}

std::string refusal_reason(const std::string& path, bool download) {
  InputBytes bytes;
  std::string error;
  // The open error is dropped, so an empty result can also mean that the input could not be
  // opened.
  if (!bytes.open(path, &error)) return "";
  return refusal_words(inspect(&bytes, download).refusal);
}

}  // namespace tool
