// Whether the add-on would play a file, and if not why, decided from the
// file's bytes alone: every check stream creation makes before it asks the
// host for anything, so that a refusal here is the refusal a host sees as
// error 41, and a file passed here is refused by nothing but the host.
//
// For a caller outside the add-on (the tool explaining error 41): link the
// archives of the common, decoder, container, tags and stream layers (of the
// stream's only this file's object is needed, and it calls nothing of the
// host), wrap the file in a ByteSource (over pread or memory; its size
// callback should tell the file's size, as the host's does for a local file)
// and call stream_probe with `streamed` false (true: judge it as a download
// the host reads once from the start, at a 32-bit offset).
#pragma once

#include "common/byte_source.h"
#include "common/refusal.h"
#include "container/movie.h"

// Reads the file from position 0 and returns why it is refused, reason kNone
// when it plays. When it plays `info` holds the movie (the caller frees it
// with movie_info_clear) and the source stands at the first sample; when it
// does not, `info` is cleared. Every item list met is handed to `lists`
// (ItemListReader{nullptr, nullptr} passes them over), also for a file that is
// refused after its movie was read.
[[nodiscard]] Refusal stream_probe(const ByteSource* file, bool streamed, MovieInfo* info,
                                   ItemListReader lists);
