#include "stream/probe.h"

#include <cstring>

#include "container/caf.h"
#include "decoder/decoder.h"

namespace {

// Every check after the parse, with `info` filled.
void check_movie(const ByteSource* file, bool streamed, const MovieInfo* info, Refusal* refusal) {
  // Playback reads on from the first sample; the parse may have left the file
  // anywhere.
  if (source_position(file) != info->first_sample_offset &&
      !source_seek(file, info->first_sample_offset)) {
    refuse(refusal, RefusalReason::kNoMediaData);
    return;
  }
  // The host starts a download at a 32-bit position.
  if (streamed && info->first_sample_offset > UINT32_MAX) {
    refuse(refusal, RefusalReason::kDownloadOffset);
    return;
  }
  DecoderConfig config;
  if (!decoder_check_config(info->codec_data, info->codec_data_length, &config, refusal)) return;
  // The output buffer of one frame, 4 bytes a value, is held in 32 bits.
  if (uint64_t{config.frame_length} * config.channels * 4 > UINT32_MAX) {
    refuse(refusal, RefusalReason::kFrameLength, config.frame_length);
  }
}

}  // namespace

Refusal stream_probe(const ByteSource* file, bool streamed, MovieInfo* info, ItemListReader lists) {
  Refusal refusal{};
  std::memset(info, 0, sizeof *info);
  bool caf = false;
  if (!movie_signature_read(file)) {
    caf = source_seek(file, 0) && caf_signature_read(file);
    if (!caf) {
      refuse(&refusal, RefusalReason::kNotMp4);
      return refusal;
    }
  }
  (void)source_seek(file, 0);
  const bool parsed = caf ? caf_parse(file, info, streamed, lists, &refusal)
                          : movie_parse(file, info, streamed, lists, &refusal);
  if (!parsed) {
    // Every refusal of the parse names its reason; this one stands for any it missed.
    refuse(&refusal, RefusalReason::kDamagedMovie);
  } else {
    check_movie(file, streamed, info, &refusal);
  }
  if (refusal.reason != RefusalReason::kNone) movie_info_clear(info);
  return refusal;
}
