/*
 * Answers the host's questions about a stream: its length and other figures chosen by mode, its
 * format and its tags. The answers are read from AlacStream without changing it, and some of them,
 * such as the damage figures, move on as stream_produce decodes. Only the length query reports
 * through the host's error code, on success as well as on failure.
 */
#include "stream/query.h"

#include "host/binding.h"
#include "stream/stream.h"

namespace {

// ALAC's layouts for 1 to 8 channels, reordered by the stream into the order
// of these bits: mono is the front centre; 3: L R C; 4: + Cs; 5: + Ls Rs;
// 6: 5.1; 7: 5.1 + Cs; 8: 5.1 + Lc Rc.
constexpr uint32_t kChannelMasks[9] = {0, 0x4, 0x3, 0x7, 0x107, 0x37, 0x3F, 0x13F, 0xFF};

// The interface's numbers for the reader's picture types.
uint64_t picture_type(CoverType type) {
  switch (type) {
    case CoverType::kJpeg:
      return ZOVA_PICTURE_JPEG;
    case CoverType::kPng:
      return ZOVA_PICTURE_PNG;
    case CoverType::kGif:
      return ZOVA_PICTURE_GIF;
    case CoverType::kBmp:
      return ZOVA_PICTURE_BMP;
    case CoverType::kUnknown:
      break;
  }
  return ZOVA_PICTURE_UNKNOWN;
}

}  // namespace

uint64_t stream_get_length(void* user, uint32_t mode) noexcept {
  const auto* s = static_cast<const AlacStream*>(user);
  switch (mode) {
    case zova::kLengthChannelMask:
      // Guards the nine-entry mask table. Leaving the switch leads to the error return at the end.
      if (s->channels < 1 || s->channels > 8) break;
      host_set_error(zova::kOk);
      return kChannelMasks[s->channels];
    case 0:
      host_set_error(zova::kOk);
      return s->length;
    case zova::kLengthPictureOffset:
    case zova::kLengthPictureSize:
    case zova::kLengthPictureType:
      if (!s->cover.present) break;
      host_set_error(zova::kOk);
      return mode == zova::kLengthPictureOffset ? s->cover.offset
             : mode == zova::kLengthPictureSize ? s->cover.size
                                                : picture_type(s->cover.type);
    case zova::kLengthStated:
      host_set_error(zova::kOk);
      return s->length_stated ? 1 : 0;
    case zova::kLengthDamagedFrames:
      host_set_error(zova::kOk);
      return s->damaged_frames;
    case zova::kLengthExactFrom:
      host_set_error(zova::kOk);
      return s->exact_from;
    case zova::kLengthFirstDamage:
      // Before any damage the field holds no position, and returning 0 would read as damage at the
      // very start.
      if (s->damaged_frames == 0) break;
      host_set_error(zova::kOk);
      return s->first_damage;
    default:
      break;
  }
  host_set_error(zova::kErrorNotAvailable);
  // All bits set marks failure, because 0 is a valid answer for several modes.
  return ~uint64_t{0};
}

void stream_get_info(void* user, ChannelInfo* info) noexcept {
  const auto* s = static_cast<const AlacStream*>(user);
  info->channel_type = s->info.container == kContainerCaf ? kChannelTypeAlacCaf : kChannelTypeAlac;
  // This is the depth of the decoded values, which can differ from the output's: a 24-bit stream
  // may be delivered as 16-bit integers.
  info->resolution = static_cast<uint32_t>(s->bits);
}

const char* stream_get_tags(void* user, uint32_t type) noexcept {
  if (type != zova::kTagsBlock) return nullptr;
  // Hands out the stream's own block, not a copy.
  return static_cast<const AlacStream*>(user)->tag_block;
}
