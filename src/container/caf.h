// Apple's Core Audio Format: a "caff" header, then chunks with 64-bit sizes.
// The reader fills the same MovieInfo the movie parser does, so that the
// stream plays, seeks and trims either file the same way.
#pragma once

#include "common/byte_source.h"
#include "common/refusal.h"
#include "container/movie.h"

// Reads the file's first 8 bytes from the source's position: true when they
// are the header of a version 1 CAF file.
[[nodiscard]] bool caf_signature_read(const ByteSource* file);

// As movie_parse, for a CAF file read from position 0: true with `info` filled
// when its description is ALAC and its packets can be placed. A `streamed`
// file is read once from the start, so its packet table must come before its
// audio. The "info" chunk is handed to `lists` as a place whose text_pairs is
// set.
[[nodiscard]] bool caf_parse(const ByteSource* file, MovieInfo* info, bool streamed,
                             ItemListReader lists, Refusal* refusal);
