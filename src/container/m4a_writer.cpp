/*
 * Builds the MP4 atoms around a file's ALAC frames: the file type, the media header and the whole
 * movie index. One walk, movie(), serves the index twice: m4a_movie_size() runs it without a
 * buffer, so only the position advances, and m4a_write_movie() runs it over real memory. Both
 * passes must therefore advance by the same number of bytes for the same track. An atom is opened
 * with a size of 0 that is patched on closing, once its children are in. m4a_track_valid() comes
 * before either pass, and the helpers rely on it for nonzero divisors and at least one frame.
 */
#include "container/m4a_writer.h"

#include <cstring>

#include "container/writer_bytes.h"

namespace {

constexpr uint32_t kConfigSize = 24;
constexpr uint32_t kChannelLayoutSize = 24;
// Each letter counts from 1 for "a": 21, 14 and 4 give 21 << 10 | 14 << 5 | 4 = 0x55C4.
constexpr uint32_t kLanguageUndetermined = 0x55C4;  // "und", packed as three 5-bit letters
constexpr char kFreeFormMean[] = "com.apple.iTunes";

// MP4 atoms over the bytes.
struct Out : WriterBytes {
  // Opens an atom whose size is written when it closes.
  uint64_t open(FourCC c) {
    const uint64_t start = at;
    u32(0);
    code(c);
    return start;
  }
  // The version is the top byte and the flags the lower 24 bits, so 0x01000000 is version 1
  // without flags.
  uint64_t open_full(FourCC c, uint32_t version_and_flags) {
    const uint64_t start = open(c);
    u32(version_and_flags);
    return start;
  }
  // Every atom here has a 32-bit size: a longer one makes the walk fail.
  void close(uint64_t start) {
    // The size covers the header and everything written since open(), so a parent must be closed
    // after its last child.
    const uint64_t size = at - start;
    if (size > UINT32_MAX) overflow = true;
    // The counting pass has nothing to patch, and after an overflow `start` may lie outside the
    // buffer.
    if (out == nullptr || overflow) return;
    out[start] = static_cast<uint8_t>(size >> 24);
    out[start + 1] = static_cast<uint8_t>(size >> 16);
    out[start + 2] = static_cast<uint8_t>(size >> 8);
    out[start + 3] = static_cast<uint8_t>(size);
  }
};

// The first two columns are 16.16 fixed point and the last is 2.30, so 0x10000 and 0x40000000 both
// mean 1.0.
void unity_matrix(Out* o) {
  const uint32_t matrix[9] = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};
  for (uint32_t v : matrix) o->u32(v);
}

// With 10000 samples in 3 frames of 4096, the last holds 10000 - 8192 = 1808. A valid track keeps
// the result between 1 and frame_length.
uint32_t last_frame_samples(const M4aTrack& t) {
  return static_cast<uint32_t>(t.samples - (t.frame_count - 1) * uint64_t{t.frame_length});
}

uint32_t frame_size(const M4aTrack& t, uint64_t frame) {
  return t.frame_sizes != nullptr ? t.frame_sizes[frame] : t.max_frame_bytes;
}

// A track of one frame gives its size as the size of every frame: ffmpeg
// reads a one-entry table as an empty packet (its own files too). Longer
// tracks keep the table, since GStreamer's demuxer reads a constant size of
// ALAC as a size per PCM sample.
uint32_t common_frame_size(const M4aTrack& t) {
  // 0 tells readers that a table follows. A single frame without known sizes also gets the table,
  // so an index sized from the bound has room for either form.
  return t.frame_sizes != nullptr && t.frame_count == 1 ? t.frame_sizes[0] : 0;
}

// Rounds up: 10 frames at 4 per chunk make (10 + 3) / 4 = 3 chunks.
uint64_t chunk_count(const M4aTrack& t) {
  return (t.frame_count + t.frames_per_chunk - 1) / t.frames_per_chunk;
}

// Calls `each(offset)` for every chunk in order.
template <typename Each>
void for_each_chunk(const M4aTrack& t, Each each) {
  // Frames lie back to back, so offsets are a running sum: sizes 100, 120 and 90 from offset 1000,
  // two per chunk, give chunks at 1000 and 1220.
  uint64_t offset = t.first_frame_offset;
  for (uint64_t frame = 0; frame < t.frame_count; ++frame) {
    if (frame % t.frames_per_chunk == 0) each(offset);
    offset += frame_size(t, frame);
  }
}

// The times of mvhd and mdhd: creation and modification (0, unknown), the
// time scale and the duration; 64-bit in version 1.
void scale_and_duration(Out* o, const M4aTrack& t, bool wide) {
  // `wide` must match the version the caller put in the atom, since readers take the field widths
  // from it.
  if (wide) {
    o->u64(0);
    o->u64(0);
    o->u32(t.sample_rate);
    o->u64(t.samples);
  } else {
    o->u32(0);
    o->u32(0);
    o->u32(t.sample_rate);
    o->u32(static_cast<uint32_t>(t.samples));
  }
}

// mvhd, tkhd and mdhd: 32-bit times where the duration fits, else version 1.
void movie_header(Out* o, const M4aTrack& t) {
  // The time scale is the sample rate, so the duration is the sample count itself; at 48000 Hz it
  // outgrows 32 bits after almost 25 hours.
  const bool wide = t.samples > UINT32_MAX;
  const uint64_t start = o->open_full(fourcc("mvhd"), wide ? 0x01000000u : 0);
  scale_and_duration(o, t, wide);
  o->u32(0x10000);  // rate 1.0
  o->u16(0x100);    // volume 1.0
  o->zeros(10);
  unity_matrix(o);
  o->zeros(24);
  o->u32(2);  // the next track's id
  o->close(start);
}

void track_header(Out* o, const M4aTrack& t) {
  const bool wide = t.samples > UINT32_MAX;
  // Flags: enabled, in the movie.
  const uint64_t start = o->open_full(fourcc("tkhd"), (wide ? 0x01000000u : 0) | 3);
  if (wide) {
    o->u64(0);
    o->u64(0);
    // The track's id, which the next id of 2 in mvhd follows from.
    o->u32(1);
    o->u32(0);
    o->u64(t.samples);
  } else {
    o->u32(0);
    o->u32(0);
    o->u32(1);
    o->u32(0);
    o->u32(static_cast<uint32_t>(t.samples));
  }
  o->zeros(8);
  o->u16(0);      // layer
  o->u16(1);      // alternate group: the audio tracks
  o->u16(0x100);  // volume 1.0
  o->u16(0);
  unity_matrix(o);
  o->u32(0);  // width and height: none for sound
  o->u32(0);
  o->close(start);
}

void media_header(Out* o, const M4aTrack& t) {
  const bool wide = t.samples > UINT32_MAX;
  const uint64_t start = o->open_full(fourcc("mdhd"), wide ? 0x01000000u : 0);
  scale_and_duration(o, t, wide);
  o->u16(kLanguageUndetermined);
  o->u16(0);
  o->close(start);
}

void handler(Out* o, FourCC type, FourCC maker, const char* name) {
  const uint64_t start = o->open_full(fourcc("hdlr"), 0);
  o->u32(0);
  o->code(type);
  o->u32(maker);
  o->u32(0);
  o->u32(0);
  // The terminating zero is part of the field, so an empty name still takes one byte.
  o->bytes(name, std::strlen(name) + 1);
  o->close(start);
}

void sample_description(Out* o, const M4aTrack& t) {
  const uint64_t stsd = o->open_full(fourcc("stsd"), 0);
  o->u32(1);
  const uint64_t entry = o->open(fourcc("alac"));
  o->zeros(6);
  o->u16(1);  // data reference index
  o->u16(0);  // version
  o->u16(0);  // revision
  o->u32(0);  // vendor
  o->u16(t.channels);
  o->u16(t.sample_size);
  o->u16(0);  // compression id
  o->u16(0);  // packet size
  // 16.16 fixed point: a rate from 65536 Hz on has no place here, and then
  // the field is 0 (as ffmpeg writes it) and the configuration's rate counts.
  o->u32(t.sample_rate < 0x10000 ? t.sample_rate << 16 : 0);
  const uint64_t codec = o->open_full(fourcc("alac"), 0);
  o->bytes(t.config, kConfigSize);
  o->close(codec);
  // The layout is already a whole atom with its own header, so it is copied as it is, beside the
  // inner "alac" and not inside it.
  if (t.config_size > kConfigSize) o->bytes(t.config + kConfigSize, kChannelLayoutSize);
  o->close(entry);
  o->close(stsd);
}

void sample_tables(Out* o, const M4aTrack& t) {
  const uint64_t stbl = o->open(fourcc("stbl"));
  sample_description(o, t);

  const uint32_t last = last_frame_samples(t);
  const bool short_last = last != t.frame_length;
  uint64_t start = o->open_full(fourcc("stts"), 0);
  // Equal durations share one entry: 3 frames of 4096 holding 10000 samples give (2, 4096) and (1,
  // 1808). A lone short frame leaves no full ones, and only the second entry is written.
  const uint64_t full = short_last ? t.frame_count - 1 : t.frame_count;
  o->u32((full > 0 ? 1 : 0) + (short_last ? 1 : 0));
  if (full > 0) {
    o->u32(static_cast<uint32_t>(full));
    o->u32(t.frame_length);
  }
  if (short_last) {
    o->u32(1);
    o->u32(last);
  }
  o->close(start);

  const uint64_t chunks = chunk_count(t);
  const auto rest = static_cast<uint32_t>(t.frame_count % t.frames_per_chunk);
  start = o->open_full(fourcc("stsc"), 0);
  // An entry holds from its first chunk until the next entry's: 10 frames at 4 per chunk give (1,
  // 4, 1) and (3, 2, 1). When everything fits in one chunk, the first entry carries the frame
  // count itself and no second is needed.
  const bool short_chunk = rest != 0 && chunks > 1;
  o->u32(short_chunk ? 2 : 1);
  o->u32(1);
  o->u32(chunks == 1 ? static_cast<uint32_t>(t.frame_count) : t.frames_per_chunk);
  o->u32(1);
  if (short_chunk) {
    o->u32(static_cast<uint32_t>(chunks));
    o->u32(rest);
    o->u32(1);
  }
  o->close(start);

  const uint32_t common = common_frame_size(t);
  start = o->open_full(fourcc("stsz"), 0);
  o->u32(common);
  o->u32(static_cast<uint32_t>(t.frame_count));
  // Counting needs no loop over the frames, but must add exactly what the loop below writes, 4
  // bytes a frame.
  if (common == 0 && o->out == nullptr) {
    o->at += 4 * t.frame_count;
  } else if (common == 0) {
    for (uint64_t i = 0; i < t.frame_count; ++i) o->u32(frame_size(t, i));
  }
  o->close(start);

  // The choice changes the index's size by 4 bytes a chunk, so sizes or a first offset that differ
  // between counting and writing can change the total.
  const bool large = m4a_needs_large_offsets(t);
  start = o->open_full(large ? fourcc("co64") : fourcc("stco"), 0);
  o->u32(static_cast<uint32_t>(chunks));
  if (o->out == nullptr) {
    o->at += (large ? 8 : 4) * chunks;
  } else if (large) {
    for_each_chunk(t, [o](uint64_t offset) { o->u64(offset); });
  } else {
    for_each_chunk(t, [o](uint64_t offset) { o->u32(static_cast<uint32_t>(offset)); });
  }
  o->close(start);
  o->close(stbl);
}

void track(Out* o, const M4aTrack& t) {
  const uint64_t trak = o->open(fourcc("trak"));
  track_header(o, t);
  const uint64_t mdia = o->open(fourcc("mdia"));
  media_header(o, t);
  handler(o, fourcc("soun"), 0, "SoundHandler");
  const uint64_t minf = o->open(fourcc("minf"));
  const uint64_t smhd = o->open_full(fourcc("smhd"), 0);
  o->u32(0);  // balance and reserved
  o->close(smhd);
  const uint64_t dinf = o->open(fourcc("dinf"));
  const uint64_t dref = o->open_full(fourcc("dref"), 0);
  // One entry, the one that data reference index 1 in the sample description points to.
  o->u32(1);
  const uint64_t url = o->open_full(fourcc("url "), 1);  // flag 1: the media is in this file
  o->close(url);
  o->close(dref);
  o->close(dinf);
  sample_tables(o, t);
  o->close(minf);
  o->close(mdia);
  o->close(trak);
}

void data_child(Out* o, const M4aData& d) {
  const uint64_t start = o->open(fourcc("data"));
  o->u32(d.data_class);
  o->u32(0);  // locale
  o->bytes(d.bytes, d.size);
  o->close(start);
}

void item(Out* o, const M4aItem& i) {
  const uint64_t start = o->open(i.code);
  if (i.code == fourcc("----")) {
    const uint64_t mean = o->open_full(fourcc("mean"), 0);
    // Neither string keeps its terminating zero, as the atom's size ends it. The mean and the name
    // come before the values they label.
    o->bytes(kFreeFormMean, sizeof kFreeFormMean - 1);
    o->close(mean);
    const uint64_t name = o->open_full(fourcc("name"), 0);
    o->bytes(i.name, std::strlen(i.name));
    o->close(name);
  }
  for (uint32_t d = 0; d < i.data_count; ++d) data_child(o, i.data[d]);
  o->close(start);
}

void user_data(Out* o, const M4aTrack& t) {
  const uint64_t udta = o->open(fourcc("udta"));
  const uint64_t meta = o->open_full(fourcc("meta"), 0);
  handler(o, fourcc("mdir"), fourcc("appl"), "");
  const uint64_t ilst = o->open(fourcc("ilst"));
  for (uint32_t i = 0; i < t.item_count; ++i) item(o, t.items[i]);
  o->close(ilst);
  // `padding` counts the header too: 1024 gives 8 bytes of header and 1016 zeros. The atom lies
  // inside "meta", so the sizes of all its parents include it.
  if (t.padding >= kM4aFreeHeaderSize) {
    uint8_t header[kM4aFreeHeaderSize];
    m4a_free_header(t.padding, header);
    o->bytes(header, sizeof header);
    o->zeros(t.padding - kM4aFreeHeaderSize);
  }
  o->close(meta);
  o->close(udta);
}

void movie(Out* o, const M4aTrack& t) {
  const uint64_t moov = o->open(fourcc("moov"));
  movie_header(o, t);
  track(o, t);
  user_data(o, t);
  o->close(moov);
}

}  // namespace

void m4a_file_type(uint8_t out[kM4aFileTypeSize]) {
  Out o{{out, kM4aFileTypeSize, 0, false}};
  const uint64_t start = o.open(fourcc("ftyp"));
  o.code(fourcc("M4A "));
  o.u32(0x200);
  o.code(fourcc("M4A "));
  o.code(fourcc("mp42"));
  o.code(fourcc("isom"));
  o.close(start);
}

uint32_t m4a_media_header(uint64_t payload, bool large, uint8_t out[kM4aMediaHeaderMax]) {
  // The 8 header bytes count in the size, so the largest payload for the short form is 4294967287.
  // Beyond it a size of 1 announces the 64-bit size after the code, and the header grows to 16
  // bytes.
  large = large || payload > UINT32_MAX - 8;
  Out o{{out, kM4aMediaHeaderMax, 0, false}};
  o.u32(large ? 1 : static_cast<uint32_t>(payload + 8));
  o.code(fourcc("mdat"));
  if (large) o.u64(payload + 16);
  return static_cast<uint32_t>(o.at);
}

// Only the header is written; the other size - 8 bytes are the caller's to fill. `size` must fit
// in 32 bits.
void m4a_free_header(uint64_t size, uint8_t out[kM4aFreeHeaderSize]) {
  Out o{{out, kM4aFreeHeaderSize, 0, false}};
  o.u32(static_cast<uint32_t>(size));
  o.code(fourcc("free"));
}

bool m4a_track_valid(const M4aTrack& t) {
  if (t.channels < 1 || t.channels > 8 || t.sample_rate == 0 || t.frame_length == 0) return false;
  if (t.sample_size != 16 && t.sample_size != 20 && t.sample_size != 24 && t.sample_size != 32)
    return false;
  if (t.config == nullptr || (t.config_size != kConfigSize && t.config_size != 48)) return false;
  if ((t.config_size == 48) != (t.channels > 2)) return false;
  // The tables store the frame count in 32 bits, and a count of 0 would wrap the subtraction
  // below.
  if (t.frame_count == 0 || t.frame_count > UINT32_MAX || t.frames_per_chunk == 0) return false;
  // Both factors are below 2^32, so the product cannot overflow. For 3 frames of 4096, `samples`
  // must be from 8193 to 12288.
  const uint64_t before_last = (t.frame_count - 1) * uint64_t{t.frame_length};
  if (t.samples <= before_last || t.samples - before_last > t.frame_length) return false;
  if (t.padding > UINT32_MAX || (t.padding != 0 && t.padding < kM4aFreeHeaderSize)) return false;
  for (uint32_t i = 0; i < t.item_count; ++i) {
    const M4aItem& item = t.items[i];
    if (item.code == fourcc("----") && item.name == nullptr) return false;
    if (item.data_count > 0 && item.data == nullptr) return false;
  }
  return t.frame_sizes != nullptr || t.max_frame_bytes > 0;
}

// Offsets never fall from one chunk to the next, so the last start decides. Only starts are
// stored: a last chunk that begins below 4 GiB and runs past it still fits "stco".
// frames_per_chunk must not be 0 here.
bool m4a_needs_large_offsets(const M4aTrack& t) {
  uint64_t last = 0;
  for_each_chunk(t, [&last](uint64_t offset) { last = offset; });
  return last > UINT32_MAX;
}

uint64_t m4a_movie_size(const M4aTrack& t) {
  if (!m4a_track_valid(t)) return 0;
  Out o{{nullptr, 0, 0, false}};
  movie(&o, t);
  // An atom too long for its 32-bit size also gives 0, so a caller cannot tell it from an invalid
  // track.
  return o.overflow ? 0 : o.at;
}

bool m4a_write_movie(const M4aTrack& t, uint8_t* out, uint64_t capacity) {
  if (!m4a_track_valid(t) || out == nullptr) return false;
  Out o{{out, capacity, 0, false}};
  movie(&o, t);
  // On false, `out` may already hold part of the index and must not be used.
  return !o.overflow;
}
