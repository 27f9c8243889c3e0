// What a hostile file may cost, as one table: for every hostile file and every
// way a host hands the add-on its bytes (memory, a local file, the
// application's procedures with and without a known length, a download whose
// size is known, one whose size stays unknown, an http server that sends no
// Content-Length), creation plus playback plus one seek reads, calls, holds
// and decodes at most a bound written as a function of the file's size.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "decoder/decoder.h"
#include "exports/entry.h"
#include "hostile/hostile_support.h"
#include "stream/stream.h"
#include "support/addon.h"
#include "support/alloc_faults.h"
#include "support/atom_builder.h"
#include "support/bit_writer.h"
#include "support/fixtures.h"
#include "support/standin_harness.h"

namespace {

// ftyp, then the movie, then the media data with its one chunk: the layout a
// download can play. `tables` gets the chunk's file offset.
Bytes faststart(const Bytes& media, const std::function<std::vector<Atom>(uint32_t)>& tables,
                const std::vector<Atom>& user_data = {}) {
  const auto movie = [&](uint32_t chunk) {
    std::vector<Atom> children = {mvhd(), track(tables(chunk))};
    children.insert(children.end(), user_data.begin(), user_data.end());
    return box("moov", children);
  };
  const Atom type = ftyp();
  const auto chunk = static_cast<uint32_t>(type.length() + movie(0).length() + 8);
  return serialize_all({type, movie(chunk), leaf("mdat", media)});
}

Bytes repeated(const std::vector<uint8_t>& frame, size_t count) {
  Bytes out;
  for (size_t i = 0; i < count; ++i) out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

// The frame header up to the verbatim bit: element, 16 unused bits, no count
// of its own (the configuration's frame length counts), no low bytes.
BitWriter frame_header(uint32_t element, bool verbatim) {
  BitWriter w;
  w.bits(element, 3).bits(0, 4).bits(0, 12).bits(0, 1).bits(0, 2).bits(verbatim ? 1 : 0, 1);
  return w;
}

std::vector<HostileFile> issue_files() {
  constexpr uint32_t kLongest = 1u << 18;
  std::vector<HostileFile> files;
  {
    // Three bytes that claim 2 x 2^18 verbatim 24-bit values.
    const Bytes frame = frame_header(1, true).bytes();
    files.push_back({"1000 three-byte verbatim frames claiming 2^18 stereo 24-bit samples",
                     faststart(repeated(frame, 1000),
                               [&](uint32_t chunk) {
                                 return std::vector<Atom>{
                                     stsd({alac_entry(2, 24, 44100, kLongest)}),
                                     stts({{1000, kLongest}}), stsc(), stsz_constant(3, 1000),
                                     stco({chunk})};
                               }),
                     kLongest, 2});
  }
  {
    // Nine bytes: shift, weight and both channels' headers, no residuals.
    BitWriter w = frame_header(1, false);
    w.bits(0, 8).bits(0, 8);
    for (int c = 0; c < 2; ++c) w.bits(0, 4).bits(0, 4).bits(4, 3).bits(0, 5);
    const Bytes frame = w.bytes();
    files.push_back({"300 nine-byte compressed frames of headers only",
                     faststart(repeated(frame, 300),
                               [&](uint32_t chunk) {
                                 return std::vector<Atom>{
                                     stsd({alac_entry(2, 24, 44100, kLongest)}),
                                     stts({{300, kLongest}}), stsc(), stsz_constant(9, 300),
                                     stco({chunk})};
                               }),
                     kLongest, 2});
  }
  const Bytes media(64, 0x5A);
  files.push_back({"constant sample size of 1 for 2^32-1 samples",
                   faststart(media,
                             [&](uint32_t chunk) {
                               return std::vector<Atom>{
                                   stsd({alac_entry()}), stts({{0xFFFFFFFF, 1}}), stsc(),
                                   stsz_constant(1, 0xFFFFFFFF), stco({chunk})};
                             }),
                   4096, 2});
  {
    // An item and its data child that both claim 2 GiB.
    Atom claiming = item("\xA9nam", {with_size(data_atom({'x'}), 0x80000000)});
    claiming.size_field = 0x80000010;
    files.push_back({"a tag text claiming 2 GiB",
                     faststart(media,
                               [&](uint32_t chunk) {
                                 return alac_tables({16, 16}, chunk);
                               },
                               {udta_with_items({claiming})}),
                     4096, 2});
  }
  {
    // Tables and texts inside atoms that all claim 2 GiB: only a source that
    // cannot tell its size lets them be read at all.
    const auto claiming_movie = [&](std::vector<Atom> children) {
      Atom movie = box("moov", std::move(children));
      movie.size_field = 0x7FFFFF00;
      return serialize_all({ftyp(), movie, leaf("mdat", media)});
    };
    Atom table = leaf("stsz", ByteWriter().u32(0).u32(0).u32(1u << 28).u32(16).u32(16));
    table.size_field = 0x7FFFF000;
    Atom trak = track({stsd({alac_entry()}), stts({{2, 4096}}), stsc(), stco({0}), table});
    trak.size_field = 0x7FFFFE00;
    Atom& mdia = trak.children[1];
    mdia.size_field = 0x7FFFFC00;
    mdia.children[2].size_field = 0x7FFFFA00;              // minf
    mdia.children[2].children[1].size_field = 0x7FFFF800;  // stbl
    files.push_back({"a sample size table of 2^28 entries in atoms claiming 2 GiB",
                     claiming_movie({mvhd(), trak}), 4096, 2});

    Atom text = item("\xA9nam", {with_size(data_atom({'x'}), 0x7FFF0000)});
    text.size_field = 0x7FFF1000;
    Atom user_data = udta_with_items({text});
    user_data.size_field = 0x7FFFF000;
    user_data.children[0].size_field = 0x7FFFE000;              // meta
    user_data.children[0].children[1].size_field = 0x7FFFD000;  // ilst
    files.push_back({"a tag text in atoms claiming 2 GiB",
                     claiming_movie({mvhd(), track(alac_tables({16, 16}, 0)), user_data}), 4096,
                     2});
  }
  files.push_back({"a frame of 4 GiB",
                   faststart(media,
                             [&](uint32_t chunk) {
                               return alac_tables({16, 0xFFFFFFF0, 16}, chunk);
                             }),
                   4096, 2});
  return files;
}

std::vector<HostileFile> all_files() {
  std::vector<HostileFile> files = issue_files();
  for (HostileFile& f : hostile_files()) files.push_back(std::move(f));
  files.push_back(
      {"fuzz regression: frame_size_4g",
       read_file_bytes(std::string(ZOVA_SOURCE_DIR) + "/fuzz/regression/stream/frame_size_4g"),
       4096, 2});
  return files;
}

double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Cost {
  uint64_t read_bytes = 0;
  uint64_t calls = 0;
  size_t peak = 0;
  uint64_t decode_bits = 0;
  uint64_t output_values = 0;
  double seconds = 0;
  bool created = false;
};

uint64_t decoder_work(HostStream stream) {
  const auto* record = static_cast<const AlacStream*>(zova_test_stream_user(stream));
  return record == nullptr ? 0 : decoder_bits_read(record->decoder);
}

// Plays what has arrived, lets the download end, plays the rest: everything
// the stream delivers until its end bit.
uint64_t play(OpenedSource* opened, HostStream stream, uint32_t value_bytes) {
  uint64_t bytes = read_to_end(stream, {65536}).bytes.size();
  opened->end_download();
  bytes += read_to_end(stream, {65536}).bytes.size();
  return bytes / value_bytes;
}

Cost measure(const HostileFile& file, SourceKind kind) {
  Cost cost;
  const size_t base = addon_live_bytes();
  addon_peak_reset();
  ZovaCounters before{};
  zova_counters(&before);
  const double start = thread_seconds();
  const auto opened = open_stream(kind, file.bytes, 0, linked_creators());
  const HostStream stream = opened->stream;
  cost.created = stream != 0;
  if (stream != 0) {
    cost.output_values = play(opened.get(), stream, 2);
    const uint64_t length = zova_stream_length(stream, 0);
    if (length != ~uint64_t{0} && zova_stream_seek(stream, length / 2, 0) != ~uint64_t{0}) {
      cost.output_values += read_to_end(stream, {65536}).bytes.size() / 2;
    }
    cost.decode_bits = decoder_work(stream);
  }
  cost.seconds = thread_seconds() - start;
  ZovaCounters after{};
  zova_counters(&after);
  cost.peak = addon_peak_bytes() - base;
  cost.read_bytes = after.file_read_bytes - before.file_read_bytes;
  cost.calls = after.file_calls - before.file_calls;
  if (stream != 0) zova_stream_free(stream);
  EXPECT_EQ(addon_live_bytes(), base) << "memory kept after the stream was freed";
  return cost;
}

TEST(WorkBounds, EveryHostileFileCostsAtMostABoundOfItsSizeFromEverySource) {
  bind_linked_addon();
  const bool http = zova_download_has_http() != 0;
  std::vector<SourceKind> sources = {SourceKind::memory,      SourceKind::local,
                                     SourceKind::user,        SourceKind::user_unknown,
                                     SourceKind::url_arrived, SourceKind::url_arrived_unknown_size};
  if (http) sources.push_back(SourceKind::http_no_length);
  std::printf("%-72s %-28s %9s %10s %9s %10s %11s %8s\n", "file", "source", "bytes", "read",
              "calls", "peak", "decode bits", "cpu ms");
  for (const HostileFile& file : all_files()) {
    SCOPED_TRACE(file.name);
    const uint64_t n = file.bytes.size();
    for (const SourceKind kind : sources) {
      SCOPED_TRACE(source_name(kind));
      const Cost cost = measure(file, kind);
      std::printf("%-72s %-28s %9llu %10llu %9llu %10llu %11llu %8.1f\n", file.name.c_str(),
                  source_name(kind), static_cast<unsigned long long>(n),
                  static_cast<unsigned long long>(cost.read_bytes),
                  static_cast<unsigned long long>(cost.calls),
                  static_cast<unsigned long long>(cost.peak),
                  static_cast<unsigned long long>(cost.decode_bits), cost.seconds * 1e3);
      std::fflush(stdout);
      // The movie and the tags are read once, every frame once, and once more
      // from the seek on.
      EXPECT_LE(cost.read_bytes, 3 * n + 65536) << "bytes read";
      // A few calls per sample, and a sample takes at least one byte of a
      // table or of the media.
      EXPECT_LE(cost.calls, 8 * n + 2000) << "host calls";
      EXPECT_LE(cost.peak, 4 * n + size_t{file.frame_length} * (24 + 4 * file.channels) + 65536)
          << "peak allocation";
      // Every bit of every frame at most twice (playback, then from the seek),
      // plus the few header bits a frame of nothing steps past its end.
      EXPECT_LE(cost.decode_bits, 16 * n + 65536) << "decode work";
    }
  }
}

}  // namespace
