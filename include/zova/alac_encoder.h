/* Apple Lossless (ALAC) frame encoder.
 *
 * One encoder turns PCM into ALAC frames of one stream's format: create it with
 * the format, take the configuration record (the "magic cookie" a container
 * stores with the track), then encode frame after frame. Frames carry no state
 * from one to the next, so any frame may be encoded by any encoder of the same
 * settings, in any order: threads each create their own encoder and the bytes
 * are the same. An encoder uses only its own work memory, allocated when it is
 * created, so one encoder serves one thread at a time.
 *
 * The library is a static archive (libzova_alac_encoder.a); it needs nothing
 * but the C and C++ runtimes. It compiles as C (C99 and later) and as C++
 * (C++11 and later). */
#ifndef ZOVA_ALAC_ENCODER_H
#define ZOVA_ALAC_ENCODER_H

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#else
#include <stddef.h>
#include <stdint.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Results of the calls: 0 is success, anything else names what was refused. */
enum {
  ZOVA_ALAC_ENC_OK = 0,
  ZOVA_ALAC_ENC_NULL_ARGUMENT = 1, /* a pointer that must be given is null */
  ZOVA_ALAC_ENC_CHANNELS = 2,      /* channels other than 1 to 8 */
  ZOVA_ALAC_ENC_SAMPLE_SIZE = 3,   /* a sample size other than 16, 20, 24 or 32 */
  ZOVA_ALAC_ENC_SAMPLE_RATE = 4,   /* a sample rate of 0 */
  ZOVA_ALAC_ENC_FRAME_LENGTH = 5,  /* 0, above ZOVA_ALAC_ENC_MAX_FRAME_LENGTH, or too many values */
  ZOVA_ALAC_ENC_EFFORT = 6,        /* an effort above ZOVA_ALAC_ENC_EFFORT_MAX */
  ZOVA_ALAC_ENC_MEMORY = 7,        /* the work memory could not be allocated */
  ZOVA_ALAC_ENC_FRAME_COUNT = 8,   /* 0 samples, or more than the frame length */
  ZOVA_ALAC_ENC_BUFFER = 9,        /* output smaller than zova_alac_encoder_max_frame_bytes */
  ZOVA_ALAC_ENC_SAMPLE_RANGE = 10, /* an input value outside the sample size */
  ZOVA_ALAC_ENC_INPUT_FORMAT = 11  /* 16-bit input for a source that is not 16-bit */
};

/* The longest frame, and the most values (samples x channels) in one frame:
 * what the decoders of this project serve. */
#define ZOVA_ALAC_ENC_MAX_FRAME_LENGTH 262144u
#define ZOVA_ALAC_ENC_MAX_FRAME_VALUES 524288u
#define ZOVA_ALAC_ENC_DEFAULT_FRAME_LENGTH 4096u
/* Effort 0 is the fastest, ZOVA_ALAC_ENC_EFFORT_MAX the smallest; the
 * default codes each channel once, with the predictor its analysis
 * estimates best, and the higher efforts count the candidates' bits. */
#define ZOVA_ALAC_ENC_EFFORT_DEFAULT 2u
#define ZOVA_ALAC_ENC_EFFORT_MAX 4u
/* The configuration record: 24 bytes, and a 24-byte channel layout atom
 * ("chan") after it for 3 to 8 channels. */
#define ZOVA_ALAC_ENC_CONFIG_MAX_BYTES 48u

typedef struct ZovaAlacEncoder ZovaAlacEncoder;

typedef struct ZovaAlacEncoderSettings {
  uint32_t channels;     /* 1 to 8 */
  uint32_t sample_size;  /* 16, 20, 24 or 32 bits */
  uint32_t sample_rate;  /* any but 0 */
  uint32_t frame_length; /* samples per channel in a frame; 0 means the default, 4096 */
  uint32_t effort;       /* 0 to ZOVA_ALAC_ENC_EFFORT_MAX */
} ZovaAlacEncoderSettings;

/* What the encoder chose for one element (a single channel or a pair) of a
 * frame, for tests and statistics. */
typedef struct ZovaAlacChannelChoice {
  uint8_t order;         /* prediction order, 0 to 30 */
  uint8_t quant_shift;   /* coefficient precision in bits */
  uint8_t rice_modifier; /* the channel's scale of the history multiplier, in quarters */
} ZovaAlacChannelChoice;

typedef struct ZovaAlacElementChoice {
  uint8_t channels;  /* 1 or 2 */
  uint8_t verbatim;  /* 1: the samples are stored as they are */
  uint8_t low_bytes; /* low bytes of each sample stored apart, 0 to 2 */
  uint8_t mix_shift; /* pairs: the de-correlation shift and weight (weight 0: none) */
  uint8_t mix_weight;
  ZovaAlacChannelChoice channel[2];
  uint32_t bits; /* the element's size */
} ZovaAlacElementChoice;

typedef struct ZovaAlacFrameStats {
  uint32_t element_count;
  ZovaAlacElementChoice element[5];
} ZovaAlacFrameStats;

/* Creates an encoder into *encoder (null on failure). It runs the fastest
 * kernels the processor offers; ZOVA_ALAC_CPU_MASK in the environment narrows
 * them (0 forces the portable ones, bit 2 allows the AVX2 kernels and bit 4
 * the AVX-512 ones), and every choice makes the same bytes. */
int zova_alac_encoder_create(const ZovaAlacEncoderSettings* settings, ZovaAlacEncoder** encoder);
void zova_alac_encoder_free(ZovaAlacEncoder* encoder);

/* The frame length the encoder was created with. */
uint32_t zova_alac_encoder_frame_length(const ZovaAlacEncoder* encoder);

/* The most bytes a frame of `samples` samples per channel can take: the
 * samples stored as they are, with the frame's headers. The bound of a full
 * frame holds for every shorter frame. */
uint32_t zova_alac_encoder_max_frame_bytes(const ZovaAlacEncoder* encoder, uint32_t samples);

/* Writes the configuration record into `out` (ZOVA_ALAC_ENC_CONFIG_MAX_BYTES
 * bytes suffice) and returns its size, 0 when `capacity` is too small.
 * `max_frame_bytes` and `average_bit_rate` are the stream's, for a writer
 * that knows them once every frame is made; 0 says unknown. */
uint32_t zova_alac_encoder_config(const ZovaAlacEncoder* encoder, uint32_t max_frame_bytes,
                                  uint32_t average_bit_rate, uint8_t* out, uint32_t capacity);

/* Encodes `samples` (1 to the frame length; only the last frame of a stream
 * may be shorter) interleaved samples per channel, in the channel order of
 * WAV files, into `out`, which must hold zova_alac_encoder_max_frame_bytes;
 * *written gets the frame's size. Values must lie within the sample size.
 * `stats` may be null. The s16 form takes 16-bit sources only. */
int zova_alac_encoder_encode_s32(ZovaAlacEncoder* encoder, const int32_t* pcm, uint32_t samples,
                                 uint8_t* out, uint32_t capacity, uint32_t* written,
                                 ZovaAlacFrameStats* stats);
int zova_alac_encoder_encode_s16(ZovaAlacEncoder* encoder, const int16_t* pcm, uint32_t samples,
                                 uint8_t* out, uint32_t capacity, uint32_t* written,
                                 ZovaAlacFrameStats* stats);

#ifdef __cplusplus
}
#endif

#endif
