// libFLAC, loaded on first use, as libsndfile is: every run that writes no
// FLAC and reads none keeps it out of its start-up and memory.
#pragma once

#ifdef ZOVA_TOOL_FLAC
#include <FLAC/metadata.h>
#include <FLAC/stream_decoder.h>
#include <FLAC/stream_encoder.h>

namespace tool {

struct FlacApi {
  FLAC__StreamEncoder* (*encoder_new)() = nullptr;
  void (*encoder_delete)(FLAC__StreamEncoder*) = nullptr;
  FLAC__bool (*set_channels)(FLAC__StreamEncoder*, uint32_t) = nullptr;
  FLAC__bool (*set_bits_per_sample)(FLAC__StreamEncoder*, uint32_t) = nullptr;
  FLAC__bool (*set_sample_rate)(FLAC__StreamEncoder*, uint32_t) = nullptr;
  FLAC__bool (*set_compression_level)(FLAC__StreamEncoder*, uint32_t) = nullptr;
  FLAC__bool (*set_total_samples_estimate)(FLAC__StreamEncoder*, FLAC__uint64) = nullptr;
  FLAC__bool (*set_metadata)(FLAC__StreamEncoder*, FLAC__StreamMetadata**, uint32_t) = nullptr;
  FLAC__StreamEncoderInitStatus (*init_stream)(
      FLAC__StreamEncoder*, FLAC__StreamEncoderWriteCallback, FLAC__StreamEncoderSeekCallback,
      FLAC__StreamEncoderTellCallback, FLAC__StreamEncoderMetadataCallback, void*) = nullptr;
  FLAC__bool (*process_interleaved)(FLAC__StreamEncoder*, const FLAC__int32[], uint32_t) = nullptr;
  FLAC__bool (*finish)(FLAC__StreamEncoder*) = nullptr;
  const char* (*state_string)(const FLAC__StreamEncoder*) = nullptr;
  FLAC__StreamMetadata* (*object_new)(FLAC__MetadataType) = nullptr;
  void (*object_delete)(FLAC__StreamMetadata*) = nullptr;
  FLAC__bool (*resize_comments)(FLAC__StreamMetadata*, uint32_t) = nullptr;
  FLAC__bool (*seek_points)(FLAC__StreamMetadata*, uint32_t, FLAC__uint64) = nullptr;
  FLAC__bool (*seek_sort)(FLAC__StreamMetadata*, FLAC__bool) = nullptr;
  FLAC__bool (*picture_mime)(FLAC__StreamMetadata*, char*, FLAC__bool) = nullptr;
  FLAC__bool (*picture_data)(FLAC__StreamMetadata*, FLAC__byte*, FLAC__uint32,
                             FLAC__bool) = nullptr;
  // The metadata interface, for an input's comments and pictures.
  FLAC__Metadata_Chain* (*chain_new)() = nullptr;
  void (*chain_delete)(FLAC__Metadata_Chain*) = nullptr;
  FLAC__bool (*chain_read_with_callbacks)(FLAC__Metadata_Chain*, FLAC__IOHandle,
                                          FLAC__IOCallbacks) = nullptr;
  FLAC__Metadata_ChainStatus (*chain_status)(FLAC__Metadata_Chain*) = nullptr;
  FLAC__Metadata_Iterator* (*iterator_new)() = nullptr;
  void (*iterator_delete)(FLAC__Metadata_Iterator*) = nullptr;
  void (*iterator_init)(FLAC__Metadata_Iterator*, FLAC__Metadata_Chain*) = nullptr;
  FLAC__bool (*iterator_next)(FLAC__Metadata_Iterator*) = nullptr;
  FLAC__StreamMetadata* (*iterator_block)(FLAC__Metadata_Iterator*) = nullptr;
  const char* const* chain_status_strings = nullptr;  // null when the library has none
  // The stream decoder, for FLAC inputs libsndfile cannot read (20 and 32 bits).
  FLAC__StreamDecoder* (*decoder_new)() = nullptr;
  void (*decoder_delete)(FLAC__StreamDecoder*) = nullptr;
  FLAC__StreamDecoderInitStatus (*decoder_init_stream)(
      FLAC__StreamDecoder*, FLAC__StreamDecoderReadCallback, FLAC__StreamDecoderSeekCallback,
      FLAC__StreamDecoderTellCallback, FLAC__StreamDecoderLengthCallback,
      FLAC__StreamDecoderEofCallback, FLAC__StreamDecoderWriteCallback,
      FLAC__StreamDecoderMetadataCallback, FLAC__StreamDecoderErrorCallback, void*) = nullptr;
  FLAC__bool (*decoder_process_single)(FLAC__StreamDecoder*) = nullptr;
  FLAC__bool (*decoder_process_metadata)(FLAC__StreamDecoder*) = nullptr;
  FLAC__StreamDecoderState (*decoder_state)(const FLAC__StreamDecoder*) = nullptr;
  const char* (*decoder_state_string)(const FLAC__StreamDecoder*) = nullptr;
};

// The loaded library (kept for the process), or null when it cannot be
// loaded or lacks a function the tool calls.
const FlacApi* flac_api();

}  // namespace tool
#endif
