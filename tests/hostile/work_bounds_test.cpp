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
#include "support/loopback_http.h"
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

// The application's procedures over a byte buffer; `known` false makes the
// length procedure answer that it cannot tell.
struct UserBytes {
  const Bytes* bytes;
  bool known;
  uint64_t position = 0;
  static void close(void*) {}
  static uint64_t length(void* user) {
    auto* s = static_cast<UserBytes*>(user);
    return s->known ? s->bytes->size() : 0;
  }
  static uint32_t read(void* buffer, uint32_t count, void* user) {
    auto* s = static_cast<UserBytes*>(user);
    const uint64_t left = s->bytes->size() - std::min<uint64_t>(s->position, s->bytes->size());
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(count, left));
    std::copy_n(s->bytes->begin() + static_cast<ptrdiff_t>(s->position), n,
                static_cast<uint8_t*>(buffer));
    s->position += n;
    return n;
  }
  static int32_t seek(uint64_t position, void* user) {
    auto* s = static_cast<UserBytes*>(user);
    if (position > s->bytes->size()) return 0;
    s->position = position;
    return 1;
  }
};
const UserFileProcs kUserProcs = {&UserBytes::close, &UserBytes::length, &UserBytes::read,
                                  &UserBytes::seek};

enum class Source { memory, local, user, user_unknown, download, download_unknown, http_no_length };

const char* source_name(Source s) {
  switch (s) {
    case Source::memory:
      return "memory";
    case Source::local:
      return "local file";
    case Source::user:
      return "user procs";
    case Source::user_unknown:
      return "user procs, unknown length";
    case Source::download:
      return "download";
    case Source::download_unknown:
      return "download, unknown size";
    case Source::http_no_length:
      return "http, no Content-Length";
  }
  return "";
}

// One opened source; keeps what the stream reads alive while it plays.
class Opened {
 public:
  Opened(Source kind, const Bytes& bytes) : kind_(kind), bytes_(bytes), temp_(bytes) {}

  HostStream create(uint32_t flags) {
    switch (kind_) {
      case Source::memory:
        return ZOVA_ALAC_StreamCreateFile(1, bytes_.data(), 0, bytes_.size(), flags);
      case Source::local:
        return ZOVA_ALAC_StreamCreateFile(0, temp_.path().c_str(), 0, 0, flags);
      case Source::user:
      case Source::user_unknown:
        user_ = UserBytes{&bytes_, kind_ == Source::user};
        return ZOVA_ALAC_StreamCreateFileUser(0, flags, &kUserProcs, &user_);
      case Source::download:
      case Source::download_unknown: {
        // Everything has arrived at open, but the download has not ended: a
        // size the server did not send stays unknown.
        ZovaDownloadControl control = manual_download(bytes_.size());
        control.unknown_size = kind_ == Source::download_unknown ? 1 : 0;
        const ScopedDownload scoped(control);
        return ZOVA_ALAC_StreamCreateURL(temp_.url().c_str(), 0, flags, nullptr, nullptr);
      }
      case Source::http_no_length: {
        // The size is unknown until the server closes the connection; how
        // much of creation comes before that is up to timing (the manual
        // download of unknown size is the exact case), the bounds hold either way.
        server_ = std::make_unique<LoopbackServer>(bytes_);
        return ZOVA_ALAC_StreamCreateURL(server_->url("/nolength").c_str(), 0, flags, nullptr,
                                         nullptr);
      }
    }
    return 0;
  }

  // Lets a download end once playback has taken what arrived.
  void end_download(HostStream stream) {
    HostFile file = zova_stream_file(stream);
    if (kind_ == Source::download || kind_ == Source::download_unknown) {
      zova_download_finish(file);
    } else if (kind_ == Source::http_no_length) {
      zova_download_wait(file, UINT64_MAX);
    }
  }

 private:
  Source kind_;
  const Bytes& bytes_;
  TempFile temp_;
  UserBytes user_{};
  std::unique_ptr<LoopbackServer> server_;
};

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
uint64_t play(Opened* opened, HostStream stream, uint32_t value_bytes) {
  uint64_t bytes = read_to_end(stream, {65536}).bytes.size();
  opened->end_download(stream);
  bytes += read_to_end(stream, {65536}).bytes.size();
  return bytes / value_bytes;
}

Cost measure(const HostileFile& file, Source kind) {
  Cost cost;
  Opened opened(kind, file.bytes);
  const size_t base = addon_live_bytes();
  addon_peak_reset();
  ZovaCounters before{};
  zova_counters(&before);
  const double start = thread_seconds();
  const HostStream stream = opened.create(0);
  cost.created = stream != 0;
  if (stream != 0) {
    cost.output_values = play(&opened, stream, 2);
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
  std::vector<Source> sources = {Source::memory,       Source::local,    Source::user,
                                 Source::user_unknown, Source::download, Source::download_unknown};
  if (http) sources.push_back(Source::http_no_length);
  std::printf("%-72s %-28s %9s %10s %9s %10s %11s %8s\n", "file", "source", "bytes", "read",
              "calls", "peak", "decode bits", "cpu ms");
  for (const HostileFile& file : all_files()) {
    SCOPED_TRACE(file.name);
    const uint64_t n = file.bytes.size();
    for (const Source kind : sources) {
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
