// Why a file is not played, as data: each place that turns a file down says
// which reason it is, so that a caller can tell its user the truth in its own
// words, while the host still sees one error code for all of them.
#pragma once

#include <cstdint>

enum class RefusalReason : uint8_t {
  kNone = 0,            // nothing refused
  kNotMp4,              // the bytes do not start with a file type atom
  kUnreadable,          // the source failed or ended before the parse could finish
  kNoMovie,             // no movie atom ("moov") before the file ends
  kDamagedMovie,        // an atom on the way to the track cannot hold what it claims
  kNoAlacTrack,         // no track with an ALAC sample description
  kSampleEntryCount,    // the ALAC track's sample description holds other than one entry
  kBadConfiguration,    // the ALAC configuration is missing, short or says nothing playable
  kBitDepth,            // a sample size the decoder does not serve
  kFrameLength,         // frames longer, or of more values, than the decoder serves
  kNoMediaData,         // the samples' bytes cannot be found (no media data, offsets outside)
  kTableTooLarge,       // a sample table claims more entries than the file can hold
  kMovieAfterMedia,     // a download whose index follows the audio
  kFragmentedDownload,  // fragments on a download, or on a source of unknown size
  kDownloadOffset,      // a download whose audio starts past what the host can start at
  kEditsOutsideMedia,   // the edit list selects nothing inside the media
  kOutOfMemory,         // not the file's fault: memory ran out
  kSampleRate,          // a rate that is no whole number of frames a second in 32 bits
  kTableAfterAudio,     // a download of a CAF file whose packet table follows the audio
};

// The reason and what it is about, for words more precise than the reason's.
struct Refusal {
  RefusalReason reason;
  // The number the reason is about: the sample entry count, the bit depth,
  // the frame length; 0 where none applies.
  uint32_t value;
  // For kNoAlacTrack: the sample entry codes of the first tracks met (their
  // four bytes in file order), so that the words can name what the file holds.
  uint32_t formats[4];
  uint8_t format_count;
};

// Records the first reason only: the place that turned the file down, not
// the callers that passed the failure on. A null `refusal` records nothing.
inline void refuse(Refusal* refusal, RefusalReason reason, uint32_t value = 0) {
  if (refusal == nullptr || refusal->reason != RefusalReason::kNone) return;
  refusal->reason = reason;
  refusal->value = value;
}
