/* Why the ALAC add-on refuses a file. The add-on answers every file it will
 * not play with the host's one format error (41); an application that wants
 * to tell its user more runs the same checks the add-on's stream creation
 * makes, on the file's bytes and without a host, through this library
 * (libzova_alac_probe.a), and gets the reason as data. */
#ifndef ZOVA_ALAC_PROBE_H
#define ZOVA_ALAC_PROBE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The reasons, numbered for good: a new one takes a new number. */
typedef enum ZovaAlacRefusal {
  ZOVA_ALAC_PLAYABLE = 0,             /* the add-on plays the file */
  ZOVA_ALAC_NOT_MP4 = 1,              /* no file type atom at the start */
  ZOVA_ALAC_UNREADABLE = 2,           /* the bytes end, or fail, before the index does */
  ZOVA_ALAC_NO_MOVIE = 3,             /* no movie atom ("moov") */
  ZOVA_ALAC_DAMAGED_MOVIE = 4,        /* an atom of the index claims more than it holds */
  ZOVA_ALAC_NO_ALAC_TRACK = 5,        /* no track with ALAC audio (see `formats`) */
  ZOVA_ALAC_SAMPLE_ENTRY_COUNT = 6,   /* the ALAC track describes other than one entry (`value`) */
  ZOVA_ALAC_BAD_CONFIGURATION = 7,    /* the ALAC configuration is missing or damaged */
  ZOVA_ALAC_BIT_DEPTH = 8,            /* a sample size other than 16, 20, 24 or 32 (`value`) */
  ZOVA_ALAC_FRAME_LENGTH = 9,         /* frames longer than the add-on serves (`value`) */
  ZOVA_ALAC_NO_MEDIA_DATA = 10,       /* the samples cannot be found in the file */
  ZOVA_ALAC_TABLE_TOO_LARGE = 11,     /* a sample table claims more than the file holds */
  ZOVA_ALAC_INDEX_AFTER_AUDIO = 12,   /* a download whose index follows the audio */
  ZOVA_ALAC_FRAGMENTED_DOWNLOAD = 13, /* a fragmented file read as a download */
  ZOVA_ALAC_DOWNLOAD_OFFSET = 14,     /* a download whose audio starts past 4 GiB */
  ZOVA_ALAC_EDITS_OUTSIDE_MEDIA = 15, /* the edit list selects nothing inside the audio */
  ZOVA_ALAC_OUT_OF_MEMORY = 16,       /* not the file's fault */
  ZOVA_ALAC_SAMPLE_RATE = 17,         /* a CAF rate that is no whole number in 32 bits */
  ZOVA_ALAC_TABLE_AFTER_AUDIO = 18    /* a CAF download whose packet table follows the audio */
} ZovaAlacRefusal;

typedef struct ZovaAlacProbe {
  int32_t reason; /* a ZovaAlacRefusal */
  uint32_t value; /* the entry count, bit depth or frame length the reason is about, else 0 */
  /* For ZOVA_ALAC_NO_ALAC_TRACK: the sample entry codes of the first tracks
   * met, such as "mp4a", each ended by a 0 byte. */
  uint32_t format_count;
  char formats[4][5];
} ZovaAlacProbe;

/* Judges `size` bytes at `data` (a whole file) as the add-on would: as a
 * download, which the host reads once from the start, when `download` is
 * not 0. Returns `result->reason`. */
int32_t zova_alac_probe_memory(const void* data, uint64_t size, int32_t download,
                               ZovaAlacProbe* result);
/* The same for the file at `path`, read where the checks look; -1 (and
 * `result` untouched) when the file cannot be opened. */
int32_t zova_alac_probe_file(const char* path, int32_t download, ZovaAlacProbe* result);
/* A few words for a reason, never null: "unknown reason" for a number this
 * library does not know. */
const char* zova_alac_refusal_text(int32_t reason);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZOVA_ALAC_PROBE_H */
