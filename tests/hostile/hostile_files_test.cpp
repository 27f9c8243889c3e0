// Files that are cheap to make and would be expensive to open: tables that
// claim millions of entries, one table entry per sample, frames of gigabytes,
// absurd frame lengths, atoms repeated tens of thousands of times. Creation
// either refuses with 41 or succeeds; either way the add-on holds at most a
// small multiple of the file plus one frame's work buffers, and the host calls
// it makes (its only way to spend time on the file) grow linearly with the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "exports/entry.h"
#include "hostile/hostile_support.h"
#include "support/addon.h"
#include "support/alloc_faults.h"
#include "support/atom_builder.h"
#include "support/caf_builder.h"

namespace {

// The application's file procedures over a byte buffer, counting every call.
class CountingSource {
 public:
  // Keeps a reference to the caller's bytes, so the buffer must outlive this object, and the
  // object must outlive the stream that was given its procedures. The table holds static
  // functions, which find their object again through the user pointer: the pointer passed along
  // with procs() must be this same object.
  explicit CountingSource(const Bytes& bytes) : bytes_(bytes) {
    procs_ = {&CountingSource::close, &CountingSource::length, &CountingSource::read,
              &CountingSource::seek};
  }
  const UserFileProcs* procs() const { return &procs_; }
  // Counts length, read and seek; close adds nothing. The test sets it back to zero between
  // creation and playback, while bytes_read runs on.
  uint64_t calls = 0;
  uint64_t bytes_read = 0;

 private:
  static CountingSource* self(void* user) { return static_cast<CountingSource*>(user); }
  // Nothing to release: the source lives on the test's stack and its bytes belong to the case.
  static void close(void*) {}
  static uint64_t length(void* user) {
    ++self(user)->calls;
    return self(user)->bytes_.size();
  }
  static uint32_t read(void* buffer, uint32_t count, void* user) {
    CountingSource* s = self(user);
    ++s->calls;
    // The position is clamped before the subtraction, so the unsigned difference cannot wrap. At
    // the end of the bytes left is 0 and the read returns 0.
    const uint64_t left = s->bytes_.size() - std::min<uint64_t>(s->position_, s->bytes_.size());
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(count, left));
    std::copy_n(s->bytes_.begin() + static_cast<ptrdiff_t>(s->position_), n,
                static_cast<uint8_t*>(buffer));
    s->position_ += n;
    s->bytes_read += n;
    return n;
  }
  static int32_t seek(uint64_t position, void* user) {
    CountingSource* s = self(user);
    ++s->calls;
    // A position equal to the size is accepted and the next read gives 0 bytes. Anything further
    // is refused with the position unchanged, which keeps the iterator that read() forms from
    // position_ within the buffer.
    if (position > s->bytes_.size()) return 0;
    s->position_ = position;
    return 1;
  }
  const Bytes& bytes_;
  uint64_t position_ = 0;
  UserFileProcs procs_{};
};

// mdat first, then the movie, its single chunk at the start of the media data.
Bytes m4a(const Bytes& media, const std::function<std::vector<Atom>(uint32_t)>& movie_children,
          const std::vector<Atom>& before = {}) {
  // The movie follows the media data, so its size cannot move the chunk: the offset is known
  // before movie_children runs. It is the length of ftyp and the atoms in `before`, plus 8 for the
  // header of mdat. With 800 bytes of `before`, the chunk starts 800 bytes later.
  std::vector<Atom> top = {ftyp()};
  top.insert(top.end(), before.begin(), before.end());
  uint32_t chunk = 0;
  for (const Atom& a : top) chunk += static_cast<uint32_t>(a.length());
  chunk += 8;
  top.push_back(leaf("mdat", media));
  top.push_back(box("moov", movie_children(chunk)));
  return serialize_all(top);
}

// `tables` go inside the single track; `more` become siblings of the track in moov, which is where
// user data and mvex belong.
std::vector<Atom> movie_with(std::vector<Atom> tables, std::vector<Atom> more = {}) {
  std::vector<Atom> children = {mvhd(), track(std::move(tables))};
  children.insert(children.end(), more.begin(), more.end());
  return children;
}

// The count field and the entries written are independent. Claiming 2^28 with 2 entries promises
// 2^31 bytes of table in an atom that has 16.
Atom stts_claiming(uint32_t count, uint32_t entries) {
  ByteWriter w;
  w.u32(0).u32(count);
  for (uint32_t i = 0; i < entries; ++i) w.u32(1).u32(4096);
  return leaf("stts", w);
}

// The second zero is the constant sample size; zero there means that a size for each sample
// follows. The entries that are written say 16 bytes each.
Atom stsz_claiming(uint32_t count, uint32_t entries) {
  ByteWriter w;
  w.u32(0).u32(0).u32(count);
  for (uint32_t i = 0; i < entries; ++i) w.u32(16);
  return leaf("stsz", w);
}

// `count` goes into the header whatever the number of entries. The code also picks the width: co64
// writes 8 bytes an entry, any other code the low 32 bits.
Atom chunk_offsets(const std::string& code, uint32_t count, const std::vector<uint64_t>& entries) {
  ByteWriter w;
  w.u32(0).u32(count);
  for (uint64_t e : entries) {
    if (code == "co64") {
      w.u64(e);
    } else {
      w.u32(static_cast<uint32_t>(e));
    }
  }
  return leaf(code, w);
}

// Each run is written as first chunk, samples per chunk and sample description 1. First chunks
// count from 1, and a run holds until the next one begins.
Atom sample_to_chunk(uint32_t count, const std::vector<std::pair<uint32_t, uint32_t>>& runs) {
  ByteWriter w;
  w.u32(0).u32(count);
  for (const auto& [first, samples] : runs) w.u32(first).u32(samples).u32(1);
  return leaf("stsc", w);
}

// A fragmented file: the movie's track has empty tables and its defaults in
// "mvex"; then the media data, then `fragments` movie fragments, each from
// `fragment(media_at)`.
Bytes fragmented(const std::function<Atom(uint32_t)>& fragment, int fragments,
                 uint32_t default_size = 16) {
  // With no samples in the track's own tables, the audio has to come from the fragments. The trex
  // defaults, 4096 frames and default_size bytes, fill in what a run leaves out.
  const Atom empty_track = track({stsd({alac_entry()}), stts({}), sample_to_chunk(0, {}),
                                  stsz_constant(0, 0), chunk_offsets("stco", 0, {})});
  const Atom mvex = box(
      "mvex", {leaf("trex", ByteWriter().u32(0).u32(0).u32(1).u32(4096).u32(default_size).u32(0))});
  std::vector<Atom> top = {ftyp(), box("moov", {mvhd(), empty_track, mvex})};
  // Here the movie precedes the media, so its length counts towards the offset. The 8 is the
  // header of mdat. Each fragment gets the same media_at, so they all describe the same 4096 bytes
  // and the file grows by fragment headers alone.
  uint32_t media_at = 8;
  for (const Atom& a : top) media_at += static_cast<uint32_t>(a.length());
  top.push_back(leaf("mdat", Bytes(4096, 0x5A)));
  for (int i = 0; i < fragments; ++i) top.push_back(fragment(media_at));
  return serialize_all(top);
}

// A fragment of the track with its data at `base`: one run of `count` samples
// with `per_sample` fields (0x100 durations, 0x200 sizes) of `entries` samples.
Atom fragment_of(uint64_t base, uint32_t run_flags, uint32_t count, uint32_t entries,
                 uint32_t size = 16) {
  // The run carries no data offset of its own, so its samples start at the base that tfhd gives
  // (flag 1). `count` is what the run claims and `entries` what it really lists; with neither
  // 0x100 nor 0x200 set, entries add no bytes.
  ByteWriter run;
  run.u32(run_flags).u32(count);
  for (uint32_t i = 0; i < entries; ++i) {
    if ((run_flags & 0x100) != 0) run.u32(4096);
    if ((run_flags & 0x200) != 0) run.u32(size);
  }
  return box(
      "moof",
      {leaf("mfhd", ByteWriter().u32(0).u32(1)),
       box("traf", {leaf("tfhd", ByteWriter().u32(1).u32(0).u64(base)), leaf("trun", run)})});
}

// Packets in the large CAF tables. A size of 1 takes one byte in the table and one in the data, so
// such a file is about 400 KB.
constexpr uint32_t kCafMany = 200000;

// One file and what the test expects of it. Two refused cases give a frame length of 0, which
// takes the frame buffers out of their bound: a refusal there has to come before any buffer of the
// claimed length.
struct Case {
  const char* name;
  Bytes file;
  uint32_t frame_length;  // of the file's configuration, for the memory bound
  bool plays;             // false: creation refuses it
  uint32_t channels = 2;
};

// ffmpeg's -ss cut of a 16-bit stereo file with its one edit (version 0)
// rewritten: `count` claimed entries, the first of `duration` movie units
// (1000 a second) from `media_time` media units (44100 a second).
Bytes with_edit(uint32_t count, uint32_t duration, int32_t media_time) {
  // The search runs over a string made from the whole range, so zero bytes before the atom do not
  // stop it. Adding 8 skips the code and the version and flags, and lands on the entry count;
  // duration and media time follow at 4 and 8. The atom keeps its length, so a larger count is a
  // claim without entries behind it.
  Bytes file = fixture_bytes("edits/edit_ss.m4a");
  const std::string text(file.begin(), file.end());
  const size_t at = text.find("elst") + 8;
  const auto put = [&](size_t where, uint32_t v) {
    for (int b = 0; b < 4; ++b) file[at + where + b] = static_cast<uint8_t>(v >> (24 - 8 * b));
  };
  put(0, count);
  put(4, duration);
  put(8, static_cast<uint32_t>(media_time));
  return file;
}

// CAF files: tables of one-byte packets, tables and chunks claiming more
// than the file, many chunks and text pairs.
void add_caf_cases(std::vector<Case>* cases) {
  const Bytes config = alac_config(4096, 16, 2, 44100);
  // Puts a valid description and cookie in front, so that what a case gets wrong lies in the
  // chunks it passes.
  const auto file = [&](std::vector<CafChunk> rest) {
    std::vector<CafChunk> chunks = {caf_desc(44100), caf_cookie(config)};
    chunks.insert(chunks.end(), rest.begin(), rest.end());
    return caf_file(chunks);
  };
  const std::vector<uint32_t> ones(kCafMany, 1);
  cases->push_back({"CAF: 200000 one-byte packets",
                    file({caf_table(ones), caf_data(Bytes(kCafMany, 0x5A))}), 4096, true});
  {
    CafChunk data = caf_data(Bytes(kCafMany, 0x5A));
    // In CAF a data chunk of size -1 runs to the end of the file, so it has to be the last chunk
    // here.
    data.size_field = -1;
    cases->push_back({"CAF: 200000 packets in audio to the end of the file",
                      file({caf_table(ones), data}), 4096, true});
  }
  // Both real packets are present and only the count is false. Compare the next case, where the
  // claim is too large by a single packet: 200001 against 200000 bytes of table. Both are refused.
  cases->push_back({"CAF: a table claiming 2^40 packets",
                    file({caf_table({16, 16}, 0, 0, 0, int64_t{1} << 40), caf_data(Bytes(32))}),
                    4096, false});
  cases->push_back(
      {"CAF: a table claiming more packets than its bytes",
       file({caf_table(ones, 0, 0, 0, int64_t{kCafMany} + 1), caf_data(Bytes(kCafMany, 0x5A))}),
       4096, false});
  {
    CafChunk table = caf_table(ones);
    table.size_field = int64_t{1} << 50;
    cases->push_back({"CAF: a table chunk claiming 2^50 bytes", file({table, caf_data(Bytes(64))}),
                      4096, false});
  }
  // The sizes add up to nearly 2^41 bytes over 4096 bytes of audio, a sum that needs 64 bits. The
  // table itself is whole, so creation is expected to succeed and playback to end early.
  cases->push_back({"CAF: packets of 2^31 bytes",
                    file({caf_table(std::vector<uint32_t>(1000, 1u << 31)), caf_data(Bytes(4096))}),
                    4096, true});
  {
    std::vector<CafChunk> many = {caf_table({16, 16})};
    // A chunk is a 12-byte header and one byte of content. The 13 bytes allow 6.5 host calls a
    // chunk under the creation limit of half the file's size, so stepping over one has to stay
    // cheap.
    for (uint32_t i = 0; i < 20000; ++i) many.push_back({"zzzz", Bytes(1)});
    many.push_back(caf_data(Bytes(32, 0x5A)));
    cases->push_back({"CAF: 20000 unknown chunks", file(many), 4096, true});
  }
  {
    // A pair is four bytes in the file, two letters and two terminators. Four times the file
    // therefore leaves 16 bytes of memory a pair, beyond the fixed part of the bound.
    std::vector<std::pair<std::string, std::string>> pairs(30000, {"k", "v"});
    CafChunk info = caf_info(pairs);
    std::vector<CafChunk> chunks = {caf_table({16, 16}), caf_data(Bytes(32, 0x5A))};
    for (int i = 0; i < 3; ++i) chunks.push_back(info);
    cases->push_back({"CAF: 90000 text pairs in three chunks", file(chunks), 4096, true});
  }
  {
    // The false size is on the text, after a complete table and audio, so the file still has to
    // play; the same kind of claim on the packet table above is refused.
    CafChunk info = caf_info({{"title", std::string(1000, 't')}});
    info.size_field = int64_t{1} << 60;
    cases->push_back({"CAF: a text chunk claiming 2^60 bytes",
                      file({caf_table({16, 16}), caf_data(Bytes(32, 0x5A)), info}), 4096, true});
  }
  // Built with caf_file directly because the helper above fixes the rate at 44100.
  cases->push_back({"CAF: a rate of NaN",
                    caf_file({caf_desc(std::numeric_limits<double>::quiet_NaN()),
                              caf_cookie(config), caf_table({16}), caf_data(Bytes(16))}),
                    4096, false});
}

// Builds the whole list anew at each call. Cases differ from a playable file in one respect where
// possible, so that a result points at its cause; the sample entry, times, sizes and offsets
// around it agree with each other.
std::vector<Case> hostile_cases() {
  constexpr uint32_t kMany = 100000;
  const Bytes media(4096, 0x5A);
  std::vector<Case> cases;

  cases.push_back({"stts claiming 2^28 entries",
                   m4a(media,
                       [&](uint32_t chunk) {
                         return movie_with({stsd({alac_entry()}), stts_claiming(1u << 28, 2),
                                            stsc(), stsz_constant(16, 2), stco({chunk})});
                       }),
                   4096, false});
  cases.push_back({"stsz claiming 2^30 entries",
                   m4a(media,
                       [&](uint32_t chunk) {
                         return movie_with({stsd({alac_entry()}), stts({{2, 4096}}), stsc(),
                                            stsz_claiming(1u << 30, 2), stco({chunk})});
                       }),
                   4096, false});
  // The first sample already cannot fit in the file, and creation refuses. Where a good sample
  // comes first, as in "frames of gigabytes", the stream opens.
  cases.push_back({"constant sample size of 4 GiB",
                   m4a(media,
                       [&](uint32_t chunk) {
                         return movie_with({stsd({alac_entry()}), stts({{1, 4096}}), stsc(),
                                            stsz_constant(0xFFFFFFFF, 1), stco({chunk})});
                       }),
                   4096, false});
  cases.push_back({"frame length 2^32-1",
                   m4a(media,
                       [&](uint32_t chunk) {
                         return movie_with(alac_tables({16, 16}, chunk, 0xFFFFFFFF));
                       }),
                   0, false});
  // With the next case this pins the limit from both sides: 262145 is refused and 262144 plays. At
  // the limit a stereo frame's share of the bound is 262144 * 32 bytes, 8 MiB.
  cases.push_back({"frame length just past the largest served",
                   m4a(media,
                       [&](uint32_t chunk) {
                         return movie_with(alac_tables({16, 16}, chunk, (1u << 18) + 1));
                       }),
                   0, false});
  cases.push_back({"frame length at the largest served",
                   m4a(media,
                       [&](uint32_t chunk) {
                         return movie_with(alac_tables({16, 16}, chunk, 1u << 18));
                       }),
                   1u << 18, true});
  // Each value is acceptable alone, but together they come to 262144 * (24 + 1020) bytes, about
  // 261 MiB for one frame, and the file is refused. With 2048 frames the same channels need about
  // 2 MiB and play.
  cases.push_back({"255 channels at the largest frame length",
                   m4a(media,
                       [&](uint32_t chunk) {
                         return movie_with({stsd({alac_entry(255, 16, 44100, 1u << 18)}),
                                            stts({{2, 1u << 18}}), stsc(), stsz_table({16, 16}),
                                            stco({chunk})});
                       }),
                   1u << 18, false, 255});
  cases.push_back({"255 channels at 2048 frames",
                   m4a(media,
                       [&](uint32_t chunk) {
                         return movie_with({stsd({alac_entry(255, 16, 44100, 2048)}),
                                            stts({{2, 2048}}), stsc(), stsz_table({16, 16}),
                                            stco({chunk})});
                       }),
                   2048, true, 255});
  // The first two sizes add up to exactly 2^32, so a 32-bit running offset would return to 0 and
  // put the third frame back at the start of the chunk. The first frame is good, so creation
  // succeeds.
  cases.push_back({"frames of gigabytes",
                   m4a(media,
                       [&](uint32_t chunk) {
                         return movie_with(alac_tables({16, 0xFFFFFFF0, 0x80000000, 16}, chunk));
                       }),
                   4096, true});

  {
    // One time-to-sample entry and one byte of media per sample.
    std::vector<std::pair<uint32_t, uint32_t>> entries(kMany, {1, 4096});
    cases.push_back({"one stts entry per sample",
                     m4a(Bytes(kMany, 0x11),
                         [&](uint32_t chunk) {
                           return movie_with({stsd({alac_entry()}), stts(entries), stsc(),
                                              stsz_constant(1, kMany), stco({chunk})});
                         }),
                     4096, true});
  }
  {
    // An empty atom is 8 bytes, and half the file's size allows 4 host calls for each. The atoms
    // also push the chunk offset up by 800000.
    std::vector<Atom> frees(kMany, leaf("free"));
    cases.push_back({"100000 free atoms before the media",
                     m4a(
                         media,
                         [&](uint32_t chunk) {
                           return movie_with(alac_tables({16, 16}, chunk));
                         },
                         frees),
                     4096, true});
  }
  {
    // The samples lie in the last mdat, after 100000 that hold nothing, so a reader that took the
    // first one for the media data would find no audio.
    std::vector<Atom> mdats(kMany, leaf("mdat"));
    cases.push_back({"100000 empty mdat atoms",
                     m4a(
                         media,
                         [&](uint32_t chunk) {
                           return movie_with(alac_tables({16, 16}, chunk));
                         },
                         mdats),
                     4096, true});
  }
  {
    // Ten thousand tracks, none of them ALAC but the last.
    cases.push_back({"10000 tracks",
                     m4a(media,
                         [&](uint32_t chunk) {
                           std::vector<Atom> children = {mvhd()};
                           for (int i = 0; i < 10000; ++i) {
                             children.push_back(
                                 track({stsd({sample_entry("mp4a", 2, 16, 44100, Bytes(28, 0))})}));
                           }
                           children.push_back(track(alac_tables({16, 16}, chunk)));
                           return children;
                         }),
                     4096, true});
  }
  {
    // Every table repeated: each one replaces the last.
    cases.push_back({"each sample table 5000 times",
                     m4a(media,
                         [&](uint32_t chunk) {
                           // The final set describes three samples, two of 4096 frames and one of
                           // 7. Memory kept for replaced tables would add up over 5000 rounds and
                           // show against the bound.
                           std::vector<Atom> tables;
                           for (int i = 0; i < 5000; ++i) {
                             tables.push_back(stsd({alac_entry()}));
                             tables.push_back(stts({{2, 4096}, {1, 7}}));
                             tables.push_back(stsz_table({16, 16, 16}));
                             tables.push_back(stco({chunk}));
                           }
                           return movie_with(tables);
                         }),
                     4096, true});
  }
  {
    std::vector<Atom> items;
    for (int i = 0; i < 30000; ++i) items.push_back(text_item("\xA9nam", "x"));
    std::vector<Atom> user_data;
    for (int i = 0; i < 3; ++i) user_data.push_back(udta_with_items(items));
    cases.push_back({"90000 tags in three user data atoms",
                     m4a(media,
                         [&](uint32_t chunk) {
                           return movie_with(alac_tables({16, 16}, chunk), user_data);
                         }),
                     4096, true});
  }
  {
    std::vector<Atom> metas;
    for (int i = 0; i < 20000; ++i) {
      // The literal is split because a hex escape takes as many hex digits as follow: "\xA9ART"
      // would read the A as part of the number. In "\xA9nam" the n ends the escape by itself.
      metas.push_back(meta({hdlr("mdir", ""), ilst({text_item("\xA9"
                                                              "ART",
                                                              "y")})}));
    }
    cases.push_back({"20000 meta atoms in one user data atom",
                     m4a(media,
                         [&](uint32_t chunk) {
                           return movie_with(alac_tables({16, 16}, chunk), {box("udta", metas)});
                         }),
                     4096, true});
  }
  // Two samples, one to a chunk, need just the two offsets that are present, and the file plays in
  // spite of the counts. The same claim in stts or stsz is refused above.
  cases.push_back({"stsc and stco claiming 2^28 entries",
                   m4a(media,
                       [&](uint32_t chunk) {
                         return movie_with({stsd({alac_entry()}), stts({{2, 4096}}),
                                            sample_to_chunk(1u << 28, {{1, 1}}),
                                            stsz_constant(16, 2),
                                            chunk_offsets("stco", 1u << 28, {chunk, chunk + 16})});
                       }),
                   4096, true});
  // The first sample is past the file's end: refused.
  cases.push_back({"co64 claiming 2^28 entries past the file",
                   m4a(media,
                       [&](uint32_t) {
                         // The offsets are fixed, so the chunk position goes unused. The second
                         // one is 2^64-1, where adding a 16-byte sample overflows 64 bits.
                         return movie_with(
                             {stsd({alac_entry()}), stts({{2, 4096}}), sample_to_chunk(1, {{1, 1}}),
                              stsz_constant(16, 2),
                              chunk_offsets("co64", 1u << 28, {uint64_t{1} << 40, ~uint64_t{0}})});
                       }),
                   4096, false});
  {
    // One sample per chunk, each chunk somewhere in the media data.
    std::vector<uint64_t> offsets;
    cases.push_back({"one chunk per sample, 100000 chunks",
                     m4a(Bytes(kMany, 0x11),
                         [&](uint32_t chunk) {
                           offsets.clear();
                           // 7919 shares no factor with 100000, so the offsets visit each media
                           // byte once in a scattered order: 0, 7919, 15838 and so on, with the
                           // 14th wrapping to 2947. The largest product, 99999 * 7919, still fits
                           // in 32 bits.
                           for (uint32_t i = 0; i < kMany; ++i)
                             offsets.push_back(chunk + (i * 7919) % kMany);
                           return movie_with({stsd({alac_entry()}), stts({{kMany, 4096}}),
                                              sample_to_chunk(1, {{1, 1}}), stsz_constant(1, kMany),
                                              chunk_offsets("stco", kMany, offsets)});
                         }),
                     4096, true});
  }
  {
    // 100000 chunks without samples between the first and the last.
    cases.push_back({"100000 empty chunks",
                     m4a(media,
                         [&](uint32_t chunk) {
                           std::vector<uint64_t> offsets(kMany, chunk);
                           // Chunk 1 holds the first sample, chunks 2 to 99999 none, and chunk
                           // 100000 the second. Finding the second sample means passing the empty
                           // run, which one stsc entry describes however long it is.
                           return movie_with({stsd({alac_entry()}), stts({{2, 4096}}),
                                              sample_to_chunk(3, {{1, 1}, {2, 0}, {kMany, 1}}),
                                              stsz_constant(16, 2),
                                              chunk_offsets("stco", kMany, offsets)});
                         }),
                     4096, true});
  }
  // A fragment is 76 bytes here, so the limits allow 38 host calls and 304 bytes of memory for
  // each one.
  cases.push_back(
      {"30000 fragments of one sample each",
       fragmented([](uint32_t media_at) { return fragment_of(media_at, 0x200, 1, 1); }, 30000),
       4096, true});
  // The run lists 4 sizes, 64 bytes of audio, and claims 2^30. The file opens, so the claim must
  // not decide how much is allocated or read.
  cases.push_back(
      {"a run claiming 2^30 samples with sizes of their own",
       fragmented([](uint32_t media_at) { return fragment_of(media_at, 0x200, 1u << 30, 4); }, 3),
       4096, true});
  // No fields per sample, so nothing in the atom's length contradicts the count: 2^28 samples of
  // 16 bytes are 4 GiB over 4096 bytes of media. Only the file's size shows the claim to be false.
  cases.push_back(
      {"a run of 2^28 samples of the default size",
       fragmented([](uint32_t media_at) { return fragment_of(media_at, 0, 1u << 28, 0); }, 3), 4096,
       true});
  // 1024 samples of 4 bytes fill the media exactly, so these runs are valid. The 200 of them make
  // 204800 samples out of roughly 18 KB of media and fragments, and the bound leaves under two
  // bytes a sample, too little for a table entry each.
  cases.push_back(
      {"runs of 4-byte samples filling the file",
       fragmented([](uint32_t media_at) { return fragment_of(media_at, 0, 1024, 0); }, 200, 4),
       4096, true});
  cases.push_back(
      {"a run whose samples reach past the file",
       fragmented([](uint32_t media_at) { return fragment_of(media_at, 0x300, 2, 2, 0x7FFFFFFF); },
                  3),
       4096, true});
  {
    std::vector<Atom> defaults(
        kMany, leaf("trex", ByteWriter().u32(0).u32(0).u32(1).u32(4096).u32(16).u32(0)));
    cases.push_back({"100000 track defaults",
                     m4a(media,
                         [&](uint32_t chunk) {
                           return movie_with(alac_tables({16, 16}, chunk), {box("mvex", defaults)});
                         }),
                     4096, true});
  }
  {
    // The smallest item that gives two pairs: a track number and its total
    // in a 6-byte payload, 30 bytes of file for two names and two values.
    // A frame length of 16 leaves the bound no room but the 64 KiB.
    std::vector<Atom> items(32000, item("trkn", {data_atom(ByteWriter().u16(0).u16(7).u16(9))}));
    // The frame's share is 16 * 32 = 512 bytes. Four times the file gives 120 bytes an item, or 30
    // for each of its two names and two values.
    cases.push_back(
        {"32000 track-number items",
         m4a(media,
             [&](uint32_t chunk) {
               return movie_with(alac_tables({16, 16}, chunk, 16), {udta_with_items(items)});
             }),
         16, true});
  }
  {
    // 3000 lists of 32 bytes in one meta atom, each holding an item whose
    // size, and whose data child's size, claim every byte to the end of the
    // file: read as told, each list would read the rest of the file as text.
    constexpr uint32_t kItemMark = 0x7EADBEEF;
    // The two marks stand in the size fields until the file is serialized, since the distance to
    // its end is unknown before that. They must not occur elsewhere in the file, because the scan
    // below replaces them wherever it finds them.
    constexpr uint32_t kDataMark = 0x7AFEF00D;
    Atom claiming = item("\xA9nam", {with_size(data_atom({}), kDataMark)});
    claiming.size_field = kItemMark;
    std::vector<Atom> children = {hdlr("mdir", "")};
    for (int i = 0; i < 3000; ++i) children.push_back(ilst({claiming}));
    const std::vector<Atom> user_data = {box("udta", {meta(children)})};
    Bytes file = m4a(media, [&](uint32_t chunk) {
      return movie_with(alac_tables({16, 16}, chunk), user_data);
    });
    for (size_t at = 0; at + 4 <= file.size(); ++at) {
      const uint32_t word = load_be32(file.data() + at);
      if (word != kItemMark && word != kDataMark) continue;
      // A size field is the first thing in its atom, so the distance from the field to the end of
      // the file is the size that reaches exactly that far. A mark at 60000 in a file of 100000
      // bytes becomes 40000.
      const auto rest = static_cast<uint32_t>(file.size() - at);
      for (int b = 0; b < 4; ++b) file[at + b] = static_cast<uint8_t>(rest >> (24 - 8 * b));
    }
    cases.push_back({"3000 item lists each claiming the rest of the file", file, 4096, true});
  }
  {
    // A key list of 60000 one-letter keys, each naming an item: the keys are
    // held while the lists are read, beside the tags they name.
    ByteWriter keys;
    keys.u32(0).u32(60000);
    std::vector<Atom> items;
    for (uint32_t i = 1; i <= 60000; ++i) {
      // A key entry's size counts itself: 4 bytes of size, 4 of "mdta" and one letter make 9.
      keys.u32(9).code("mdta").u8('k');
      // An item names its key by number, counted from 1, in place of a four-letter code. Number 1
      // is the bytes 0, 0, 0, 1, so the string is built from a range; as a C string it would end
      // at the first zero.
      const Bytes code = ByteWriter().u32(i);
      items.push_back(text_item(std::string(code.begin(), code.end()), "v"));
    }
    const std::vector<Atom> user_data = {
        box("udta", {meta({hdlr("mdta", ""), leaf("keys", keys), ilst(items)})})};
    cases.push_back({"60000 keys naming 60000 items",
                     m4a(media,
                         [&](uint32_t chunk) {
                           return movie_with(alac_tables({16, 16}, chunk, 16), user_data);
                         }),
                     16, true});
  }
  {
    // One key list of 300 KB before 3000 lists in the same meta atom: it is
    // read once, not once per list.
    ByteWriter keys;
    keys.u32(0).u32(1);
    keys.u32(8 + 300000).code("mdta").text(std::string(300000, 'k'));
    const Bytes code = ByteWriter().u32(1);
    std::vector<Atom> children = {hdlr("mdta", ""), leaf("keys", keys)};
    // Reading the keys again for each list would come to 900 MB, while the test allows twice the
    // file's size plus 64 KiB.
    for (int i = 0; i < 3000; ++i) {
      children.push_back(ilst({text_item(std::string(code.begin(), code.end()), "v")}));
    }
    const std::vector<Atom> user_data = {box("udta", {meta(children)})};
    cases.push_back({"a 300 KB key list before 3000 item lists",
                     m4a(media,
                         [&](uint32_t chunk) {
                           return movie_with(alac_tables({16, 16}, chunk, 16), user_data);
                         }),
                     16, true});
  }
  // Edit lists that select nothing inside the media are refused; any other
  // plays, whatever its count claims.
  cases.push_back({"an edit past the media", with_edit(1, 1250, 0x7FFFFFFF), 4096, false});
  // The media is 55432 units long, so the last start that selects anything is 55431. This case and
  // "an edit at the last media unit" hold that border from both sides.
  cases.push_back({"an edit just past the media", with_edit(1, 1250, 55432), 4096, false});
  cases.push_back({"only an empty edit", with_edit(1, 1250, -1), 4096, false});
  cases.push_back({"an edit of negative media time", with_edit(1, 1250, -5), 4096, false});
  cases.push_back({"an edit at the last media unit", with_edit(1, 1250, 55431), 4096, true});
  // The one real entry is sound: 1250 movie units are 55125 media units, and from 307 they end
  // exactly at 55432.
  cases.push_back(
      {"an edit list claiming 2^32-1 entries", with_edit(0xFFFFFFFF, 1250, 307), 4096, true});
  cases.push_back({"an edit of one movie unit", with_edit(1, 1, 0), 4096, true});
  cases.push_back({"an edit of no duration", with_edit(1, 0, 307), 4096, true});
  // Converted to media units this duration is about 1.9 * 10^11, which does not fit in 32 bits. It
  // reaches far past the media and still has to play.
  cases.push_back({"an edit of 2^32-1 movie units", with_edit(1, 0xFFFFFFFF, 307), 4096, true});
  add_caf_cases(&cases);
  return cases;
}

// What one stream may hold beyond the file's own size: its decoder's work
// buffers and output buffer for one frame, and a little for the records.
size_t frame_work_bytes(uint32_t frame_length, uint32_t channels) {
  // Six 4-byte words for each frame of the packet, whatever the channel count, and 4 bytes a
  // channel for the output. Stereo at 4096 frames gives 4096 * 32 = 131072 bytes.
  return size_t{frame_length} * (6 * 4 + 4 * channels);
}

TEST(HostileFiles, RefusedOrStreamOutputWithinMemoryAndWorkLinearInTheFile) {
  bind_linked_addon();
  const std::vector<Case> all = hostile_cases();
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    for (uint32_t flags : {0u, uint32_t{zova::kStreamFloat}}) {
      CountingSource source(c.file);
      // Taken before the stream exists; the peak is reset right after, so both peak checks below
      // measure this stream alone. The reset is not repeated before playback, so the later check
      // covers creation too.
      const size_t base = addon_live_bytes();
      addon_peak_reset();
      const uint64_t requested = addon_requested_bytes();
      // The last argument comes back to the procedures as their user pointer, so it has to be the
      // source that owns the table.
      const HostStream stream = ZOVA_ALAC_StreamCreateFileUser(0, flags, source.procs(), &source);
      const size_t bound = 4 * c.file.size() + frame_work_bytes(c.frame_length, c.channels) + 65536;
      EXPECT_LE(addon_peak_bytes() - base, bound) << "while creating";
      // Printed for passing cases too, since the expectations show their numbers only when they
      // fail.
      printf("%s: file %zu peak %zu (%.2fx) read %llu\n", c.name, c.file.size(),
             addon_peak_bytes() - base, double(addon_peak_bytes() - base) / c.file.size(),
             (unsigned long long)source.bytes_read);
      // The peak cannot show memory that is taken and given back over and over; the running total
      // of requests can. Twice the bound leaves room for buffers that grow in steps.
      EXPECT_LE(addon_requested_bytes() - requested, 2 * uint64_t{bound}) << "while creating";
      EXPECT_LE(source.calls, c.file.size() / 2 + 1000) << "while creating";
      EXPECT_LE(source.bytes_read, 2 * uint64_t{c.file.size()} + 65536) << "while creating";
      EXPECT_EQ(stream != 0, c.plays);
      if (stream == 0) {
        EXPECT_EQ(zova_error(), zova::kErrorFileFormat);
        // A refusal has no handle to free, so whatever creation took must already be back.
        EXPECT_EQ(addon_live_bytes(), base);
        continue;
      }
      // Playback gets its own allowance of calls, apart from those creation used.
      source.calls = 0;
      const StreamOutput played = read_to_end(stream, {65536});
      EXPECT_TRUE(played.ended);
      const uint64_t length = zova_stream_length(stream, 0);
      // The targets move backwards, so each seek goes against the direction just played and leaves
      // a longer tail: 1/8, 4/8 and 7/8 of the stream. With the first pass that is about two and a
      // half playings under one limit on calls. Dividing before multiplying keeps the product
      // within the length. A refused seek is allowed and skips the read.
      for (uint64_t eighth : {7u, 4u, 1u}) {
        if (zova_stream_seek(stream, length / 8 * eighth, 0) != ~uint64_t{0}) {
          EXPECT_TRUE(read_to_end(stream, {65536}).ended);
        }
      }
      EXPECT_LE(source.calls, 4 * (c.file.size() + 1000)) << "while playing and seeking";
      EXPECT_LE(addon_peak_bytes() - base, bound) << "while playing";
      zova_stream_free(stream);
      EXPECT_EQ(addon_live_bytes(), base);
    }
  }
}

}  // namespace

// Outside the unnamed namespace, so other test sources can link to it. The cases are a temporary
// that lives as long as the loop, which is why their bytes can be moved out instead of copied.
// Whether a file is expected to play is not passed on.
std::vector<HostileFile> hostile_files() {
  std::vector<HostileFile> files;
  for (Case& c : hostile_cases()) {
    files.push_back({c.name, std::move(c.file), c.frame_length, c.channels});
  }
  return files;
}
