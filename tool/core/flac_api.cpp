/*
 * Opens libFLAC at run time and collects the addresses of its functions in one table, through
 * which callers reach the library. The table is handed out whole or not at all: a missing function
 * closes the library again and gives null. The first call does the work and later calls get its
 * result.
 */
#include "core/flac_api.h"

#ifdef ZOVA_TOOL_FLAC
#include "core/loader.h"

namespace tool {

const FlacApi* flac_api() {
  // A function-local static is initialised once, even when several threads arrive together. A null
  // result is remembered too, so a failed load is not tried again.
  static const FlacApi* const loaded = []() -> const FlacApi* {
    // RTLD_NOW resolves the library's own undefined functions here, so a broken installation shows
    // as null now and not in the middle of an encode. RTLD_LOCAL keeps its symbols from serving
    // libraries loaded later.
    void* library = dlopen(ZOVA_TOOL_FLAC_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    // Static because the pointer returned below must outlive this lambda. After a failure it may
    // be partly filled, but then its address is not given out.
    static FlacApi p;
    if (load_symbol(library, "FLAC__stream_encoder_new", &p.encoder_new) &&
        load_symbol(library, "FLAC__stream_encoder_delete", &p.encoder_delete) &&
        load_symbol(library, "FLAC__stream_encoder_set_channels", &p.set_channels) &&
        load_symbol(library, "FLAC__stream_encoder_set_bits_per_sample", &p.set_bits_per_sample) &&
        load_symbol(library, "FLAC__stream_encoder_set_sample_rate", &p.set_sample_rate) &&
        load_symbol(library, "FLAC__stream_encoder_set_compression_level",
                    &p.set_compression_level) &&
        load_symbol(library, "FLAC__stream_encoder_set_total_samples_estimate",
                    &p.set_total_samples_estimate) &&
        load_symbol(library, "FLAC__stream_encoder_set_metadata", &p.set_metadata) &&
        load_symbol(library, "FLAC__stream_encoder_init_stream", &p.init_stream) &&
        load_symbol(library, "FLAC__stream_encoder_process_interleaved", &p.process_interleaved) &&
        load_symbol(library, "FLAC__stream_encoder_finish", &p.finish) &&
        load_symbol(library, "FLAC__stream_encoder_get_resolved_state_string", &p.state_string) &&
        load_symbol(library, "FLAC__metadata_object_new", &p.object_new) &&
        load_symbol(library, "FLAC__metadata_object_delete", &p.object_delete) &&
        load_symbol(library, "FLAC__metadata_object_vorbiscomment_resize_comments",
                    &p.resize_comments) &&
        load_symbol(library,
                    "FLAC__metadata_object_seektable_template_append_spaced_points_by_samples",
                    &p.seek_points) &&
        load_symbol(library, "FLAC__metadata_object_seektable_template_sort", &p.seek_sort) &&
        load_symbol(library, "FLAC__metadata_object_picture_set_mime_type", &p.picture_mime) &&
        load_symbol(library, "FLAC__metadata_object_picture_set_data", &p.picture_data) &&
        load_symbol(library, "FLAC__metadata_chain_new", &p.chain_new) &&
        load_symbol(library, "FLAC__metadata_chain_delete", &p.chain_delete) &&
        load_symbol(library, "FLAC__metadata_chain_read_with_callbacks",
                    &p.chain_read_with_callbacks) &&
        load_symbol(library, "FLAC__metadata_chain_status", &p.chain_status) &&
        load_symbol(library, "FLAC__metadata_iterator_new", &p.iterator_new) &&
        load_symbol(library, "FLAC__metadata_iterator_delete", &p.iterator_delete) &&
        load_symbol(library, "FLAC__metadata_iterator_init", &p.iterator_init) &&
        load_symbol(library, "FLAC__metadata_iterator_next", &p.iterator_next) &&
        load_symbol(library, "FLAC__metadata_iterator_get_block", &p.iterator_block) &&
        load_symbol(library, "FLAC__stream_decoder_new", &p.decoder_new) &&
        load_symbol(library, "FLAC__stream_decoder_delete", &p.decoder_delete) &&
        load_symbol(library, "FLAC__stream_decoder_init_stream", &p.decoder_init_stream) &&
        load_symbol(library, "FLAC__stream_decoder_process_single", &p.decoder_process_single) &&
        load_symbol(library, "FLAC__stream_decoder_process_until_end_of_metadata",
                    &p.decoder_process_metadata) &&
        load_symbol(library, "FLAC__stream_decoder_get_state", &p.decoder_state) &&
        load_symbol(library, "FLAC__stream_decoder_get_resolved_state_string",
                    &p.decoder_state_string)) {
      // Looked up outside the chain above because it is an array of strings, not a function, and
      // the library is accepted without it. The pointer is then null, so check it before indexing.
      p.chain_status_strings =
          static_cast<const char* const*>(dlsym(library, "FLAC__Metadata_ChainStatusString"));
      return &p;  // kept loaded for the rest of the process
    }
    // Reached only when a function was not found; the pointers already stored would dangle after
    // this, hence the null.
    dlclose(library);
    return nullptr;
  }();
  return loaded;
}

}  // namespace tool
#endif
