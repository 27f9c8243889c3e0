// What `encode` reads: the samples of a FLAC, WAV, AIFF, W64, RF64 or raw
// input, with its tags and pictures, in the form the M4A writer takes them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/direct_pcm.h"

namespace tool {

struct EncodeFormat {
  uint32_t channels = 0;
  uint32_t rate = 0;
  uint32_t bits = 0;  // 16, 20, 24 or 32: what the input holds (a WAV's valid bits)
  // The input's WAVE_FORMAT_EXTENSIBLE speaker mask, or 0 when it gives none
  // and the usual layout of the channel count applies.
  uint32_t channel_mask = 0;
  std::optional<uint64_t> frames;  // unknown for a pipe or standard input
};

// Read as raw little-endian signed PCM when `rate` is set.
struct RawSettings {
  uint32_t rate = 0;
  uint32_t channels = 0;
  uint32_t bits = 0;
};

struct EncodePicture {
  uint32_t type = 3;  // the FLAC/ID3 picture type: 3 is the front cover
  std::string mime;   // "image/jpeg" or "image/png"; others are not kept
  std::string description;
  std::vector<uint8_t> data;
};

// One iTunes item of the output: `key` is the item's four bytes as UTF-8
// ("\u00a9nam", "trkn", "aART") or "----" with `name` for a free-form item
// (mean "com.apple.iTunes"). Text items carry UTF-8; trkn and disk carry
// "N" or "N/TOTAL"; cpil "1" or "0"; tmpo the number.
struct EncodeTag {
  std::string key;
  std::string name;
  std::string value;
};

struct EncodeMetadata {
  std::vector<EncodeTag> tags;  // in the input's order, one per value
  std::vector<EncodePicture> pictures;
  // What was left out or cut while reading, for the user: a picture that is
  // neither JPEG nor PNG, a data chunk claiming more than the file holds.
  std::vector<std::string> warnings;
};

class EncodeInput {
 public:
  virtual ~EncodeInput() = default;
  virtual const EncodeFormat& format() const = 0;
  virtual const EncodeMetadata& metadata() const = 0;
  // Up to `frames` PCM frames, interleaved in the input's channel order, each
  // value sign-extended to 32 bits at the input's sample size (a 20-bit value
  // in -2^19..2^19-1). Returns the frames read: 0 at the end or on an error,
  // which error() then tells.
  virtual size_t read(int32_t* interleaved, size_t frames) = 0;
  virtual const std::string& error() const = 0;
  // Null, or the same samples for any thread to read at any frame: a file
  // whose samples lie as plain PCM where its header says (WAV, RF64, W64,
  // AIFF, raw), with as many whole frames as format().frames. The checks
  // read() makes hold there too.
  virtual const DirectPcm* direct() const { return nullptr; }
};

// Opens `path` ("-" is standard input). Null with `error` set ("not a FLAC,
// WAV, AIFF, W64 or RF64 file", "4 channels with speaker mask 0x33, which
// ALAC cannot lay out", "floating-point samples: ...") when the input cannot be
// encoded as it is, and on a build without libsndfile (the i386 one).
// - Samples: libsndfile's, but FLAC of 20 or 32 bits (which it cannot read)
//   through libFLAC's decoder. 8-bit PCM is widened to 16 bits (times 256):
//   ALAC has no 8-bit form. Float and compressed samples are refused.
// - Sample size: 20 when a WAV's valid bits or an AIFF's sample size say 20
//   (a value using the bits below is then a read error), else what is stored.
// - Speaker masks: 0, the decoder's own mask of the count, or that mask with
//   the side pair for the back pair (0x60F for 5.1); others are refused.
// - Standard input redirected from a file is read as that file (frames
//   known); a pipe has frames unknown, and only the chunks before its audio
//   give tags.
// - A data chunk claiming more than the file holds: what is there is read,
//   with a warning. Audio that ends before the frames a header gives (a FLAC's
//   STREAMINFO total) is a read error, never a shorter output.
// - Damaged FLAC metadata (a picture past its block or the file) is refused.
// `unrepresentable` (may be null) is set when the input is readable but holds
// what ALAC cannot (float or compressed samples, 0 or more than 8 channels, a
// zero rate, a speaker mask without a layout): a usage error, not a failed
// file.
std::unique_ptr<EncodeInput> open_encode_input(const std::string& path, const RawSettings& raw,
                                               std::string* error, bool* unrepresentable = nullptr);

// The iTunes items for Vorbis-style names and values (TITLE, ARTIST,
// TRACKNUMBER with TRACKTOTAL, ...), the inverse of the names FLAC output
// uses, in any case; any other name becomes a free-form item under its name
// as given (the MusicBrainz ones under Picard's). Empty values are dropped;
// a track or disc number that is no number up to 65535, a BPM with a
// fraction and a COMPILATION that is no number stay free-form. WAV INFO
// fields and AIFF text chunks reach it under the same names (INAM as TITLE,
// IPRT and ITRK as TRACKNUMBER, AUTH as ARTIST); an INFO field with no name
// there keeps its code (IENG).
std::vector<EncodeTag> itunes_tags(
    const std::vector<std::pair<std::string, std::string>>& comments);

// The item code of a key given as UTF-8 ("\u00a9nam" is A9 6E 61 6D, in
// file order); false when it is not four characters of Latin-1.
bool itunes_item_code(const std::string& key, uint32_t* code);
// The add-on's name of the tag an item carries ("Title" for \u00a9nam), the
// name of a free-form one; empty for a code the add-on has no name for.
std::string tag_name_of(const EncodeTag& tag);

}  // namespace tool
