// ALAC decoder: one context per stream, built from the track's codec data
// block, decoding one compressed frame at a time into interleaved PCM.
#pragma once

#include <cstdint>

#include "common/refusal.h"

struct AlacDecoder;
struct DecoderKernels;

// Byte offset of the 24-byte ALAC configuration inside the codec data block,
// and the smallest block that holds it.
inline constexpr uint32_t kCodecConfigOffset = 24;
inline constexpr uint32_t kCodecDataMinLength = 48;

// The largest frame length served. Real encoders write 4096 (older ones 352);
// the work buffers of a frame are about 24 bytes per sample and channel, so
// this keeps one stream's memory below a few tens of MiB whatever the file says.
inline constexpr uint32_t kMaxFrameLength = 1u << 18;
// The most values (over all channels) one frame may hold: a file claiming
// hundreds of channels would otherwise make its output buffer hundreds of MiB.
// Real files stay far below, at 4096 frames of up to 8 channels.
inline constexpr uint64_t kMaxFrameValues = uint64_t{2} * kMaxFrameLength;

// What a codec configuration says.
struct DecoderConfig {
  uint32_t frame_length;
  uint32_t sample_rate;
  uint8_t sample_size;
  uint8_t channels;
  uint8_t history_mult;
  uint8_t initial_history;
  uint8_t rice_limit;
};

// True with `config` filled when the decoder serves the configuration of
// `codec_data` (`length` bytes, configuration at kCodecConfigOffset); false,
// with the reason in `refusal` (may be null), when the block is too short, the
// frame length is 0 or above kMaxFrameLength, there is no channel, the sample
// rate is 0, the sample size is other than 16, 20, 24 or 32 or a frame holds
// more than kMaxFrameValues values.
[[nodiscard]] bool decoder_check_config(const uint8_t* codec_data, uint32_t length,
                                        DecoderConfig* config, Refusal* refusal);

// A new decoder configured from `codec_data`, or null when decoder_check_config
// refuses it or the work memory cannot be allocated. The work buffers start
// zeroed. The kernels are the fastest this processor runs, narrowed by
// cpu_mask_from_environment().
[[nodiscard]] AlacDecoder* decoder_create(const uint8_t* codec_data, uint32_t length);
// The same with the processor features narrowed by `cpu_mask` (kCpu* bits of
// decoder/cpu.h; 0 forces the portable kernels).
[[nodiscard]] AlacDecoder* decoder_create_masked(const uint8_t* codec_data, uint32_t length,
                                                 uint32_t cpu_mask);
// The same with the given kernels (tests put plain reference kernels in).
[[nodiscard]] AlacDecoder* decoder_create_with_kernels(const uint8_t* codec_data, uint32_t length,
                                                       const DecoderKernels& kernels);
void decoder_free(AlacDecoder* decoder);

void decoder_get_format(const AlacDecoder* decoder, int32_t* sample_size, int32_t* channels,
                        int32_t* sample_rate);
[[nodiscard]] uint32_t decoder_frame_length(const AlacDecoder* decoder);

// Decodes the compressed frame of `frame_bytes` bytes at `frame` into `output`
// (frame_length x channels interleaved values in the channel order of WAV
// files: int16_t for 16-bit audio, int32_t holding the sign-extended sample
// for 20-, 24- and 32-bit audio, a sample a crafted frame rebuilds past its
// bit depth keeping its low bits, as 16-bit output does; the buffer has
// frame_length x channels x 4 bytes) and returns the samples per channel written: 0 when the
// frame cannot be decoded, and then the output holds nothing to use (with one
// or two channels, or more than eight, nothing is written; with 3 to 8 the
// elements before the one that refused the frame may have written their
// channels). Reads nothing outside [frame, frame + frame_bytes).
[[nodiscard]] uint32_t decoder_decode_frame(AlacDecoder* decoder, const uint8_t* frame,
                                            uint32_t frame_bytes, void* output);
// Whether the frame last given to decoder_decode_frame was damaged: refused
// (0 samples), or decoded but not a frame an encoder writes. ALAC has no
// checksum, so a frame is judged by its own structure: its channel elements
// and any data or fill elements end in the end element, zero bits pad that
// to a byte and no byte follows, no bit lies past the frame's bytes and no
// rebuilt value lies outside the sample size (such a value is still output
// wrapped into it).
[[nodiscard]] bool decoder_frame_damaged(const AlacDecoder* decoder);
// The most bytes of a frame the decoder can ever read with this
// configuration: for one or two channels (or more than eight) one element,
// every value as wide as an escape plus a zero run's escape plus three low
// bytes, and the widest headers; all ones for three to eight channels, whose
// frames may hold any number of data and fill elements. The bytes of a
// sample after these are never looked at: a longer sample of one or two
// channels is damaged, as encoders write nothing but the end element after
// the channel element.
[[nodiscard]] uint32_t decoder_max_frame_bytes(const AlacDecoder* decoder);
// The bits all frames decoded so far stepped over, refused frames and any
// bits past a frame's end included: what decoding cost apart from writing the
// output, for tests that bound it.
[[nodiscard]] uint64_t decoder_bits_read(const AlacDecoder* decoder);
// Whether the output of the frame last given to decoder_decode_frame used
// values that earlier frames left in the decoder or in `output` (a channel
// the frame does not rebuild repeats its last values; a one-channel element
// of a two-channel stream leaves the other channel as it was) and that no
// frame decoded since the decoder's creation or its last
// decoder_forget_history() made. False for every frame an encoder writes;
// true for a damaged frame, whatever it used. This holds while `output` is
// the same buffer, zeroed at creation, for every frame, as a stream's is.
[[nodiscard]] bool decoder_frame_inherited(const AlacDecoder* decoder);
// From here on, values that frames decoded so far left count as unknown: a
// stream calls it when it seeks, so that a frame after the seek that uses
// them is known to depend on what was decoded before it.
void decoder_forget_history(AlacDecoder* decoder);
// The bytes of a frame header that states its sample count.
inline constexpr uint32_t kFrameHeaderBytes = 7;
// The samples per channel the frame that starts with `header` (`length` bytes)
// says it holds, read from its first element's header alone: frame_length
// unless it states fewer; 0 when the header cannot be read or states more.
[[nodiscard]] uint32_t decoder_frame_samples(const AlacDecoder* decoder, const uint8_t* header,
                                             uint32_t length);
