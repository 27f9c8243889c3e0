/*
 * Turns the PCM written to the output file into FLAC. begin() collects the metadata blocks, sets
 * up the encoder and hooks encode() into file_, so that PCM passes through encode() to libFLAC,
 * which calls back to write, seek and tell. Those callbacks work on one descriptor, either the
 * output's own or an unlinked scratch file, and finish() copies the scratch file into the output.
 * The callbacks, encode() and finish() share one State, so begin() must have succeeded before the
 * latter two run. A build without libFLAC gets a version whose begin() refuses.
 */
#include "core/flac_sink.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#ifdef ZOVA_TOOL_FLAC
#endif

#include "core/files.h"
#include "core/flac_api.h"
#include "core/metadata.h"

namespace tool {

#ifdef ZOVA_TOOL_FLAC

namespace {

using Flac = FlacApi;

// A metadata block's body is at most 2^24 - 1 bytes.
constexpr uint64_t kBlockLimit = (uint64_t{1} << 24) - 1;
constexpr uint32_t kPaddingBytes = 8192;
// A seek point every 10 s, as flac places them.
constexpr uint32_t kSeekSpacingSeconds = 10;

}  // namespace

// What one encode holds from begin() on. libFLAC gets its address as callback data, so it must
// stay where it is while the encoder lives.
struct FlacSink::State {
  const Flac* lib = nullptr;
  FLAC__StreamEncoder* encoder = nullptr;
  std::vector<FLAC__StreamMetadata*> blocks;
  PcmLayout layout;
  int fd = -1;
  // True when fd is a scratch file this state opened and must close; otherwise fd belongs to the
  // output file.
  bool scratch = false;
  // Where the next callback write lands; seeking only changes this number.
  uint64_t position = 0;
  uint64_t end = 0;  // libFLAC seeks back to finish its blocks
  // Lets encode() and finish() report errno for a failed write, and libFLAC's own state for other
  // failures.
  bool write_failed = false;
  std::vector<FLAC__int32> samples;

  // The encoder goes first, since libFLAC keeps pointers to the blocks and calls back into this
  // state; the blocks and the descriptor must outlast it.
  ~State() {
    if (encoder != nullptr) lib->encoder_delete(encoder);
    for (FLAC__StreamMetadata* block : blocks) lib->object_delete(block);
    if (scratch && fd >= 0) ::close(fd);
  }
};

namespace {

// Writes at the state's own position with pwrite, so the descriptor's file offset plays no part.
// Short writes continue where they stopped, an interrupted one is repeated, and a write of zero
// bytes counts as a failure so that the loop cannot spin.
FLAC__StreamEncoderWriteStatus write_to_fd(const FLAC__StreamEncoder*, const FLAC__byte data[],
                                           size_t bytes, uint32_t, uint32_t, void* user) {
  auto* s = static_cast<FlacSink::State*>(user);
  for (size_t done = 0; done < bytes;) {
    const ssize_t n = pwrite(s->fd, data + done, bytes - done, static_cast<off_t>(s->position));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      s->write_failed = true;
      return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
    }
    done += static_cast<size_t>(n);
    s->position += static_cast<uint64_t>(n);
  }
  // Only ever grows: after 1,000,000 bytes, a seek back to rewrite a header block lowers position
  // but leaves end at 1,000,000, the length finish() has to copy.
  if (s->position > s->end) s->end = s->position;
  return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

FLAC__StreamEncoderSeekStatus seek_in_fd(const FLAC__StreamEncoder*, FLAC__uint64 at, void* user) {
  static_cast<FlacSink::State*>(user)->position = at;
  return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
}

FLAC__StreamEncoderTellStatus tell_in_fd(const FLAC__StreamEncoder*, FLAC__uint64* at, void* user) {
  *at = static_cast<FlacSink::State*>(user)->position;
  return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

// The blocks after STREAMINFO: seek table, comments, pictures, padding.
bool make_blocks(const Flac& lib, const SinkFormat& format, FlacSink::State* s) {
  Metadata metadata;
  // When the input's metadata cannot be read, the tags passed in with the format are used.
  if (!read_metadata(format.input, &metadata)) metadata.tags = format.tags;
  // In PCM frames: at 44100 Hz a point every 441,000, so three minutes (7,938,000 frames) get 18
  // points. Without a length known ahead there is nothing to spread points over, and the table is
  // left out.
  const uint32_t spacing = format.layout.rate * kSeekSpacingSeconds;
  if (format.frames > 0 && spacing > 0) {
    FLAC__StreamMetadata* table = lib.object_new(FLAC__METADATA_TYPE_SEEKTABLE);
    // Stored in the state as soon as it is made, so that a failure further down still frees it.
    s->blocks.push_back(table);
    if (table == nullptr || !lib.seek_points(table, spacing, format.frames) ||
        !lib.seek_sort(table, true))
      return false;
  }
  FLAC__StreamMetadata* comments = lib.object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT);
  s->blocks.push_back(comments);
  if (comments == nullptr) return false;
  // libFLAC's comment calls turn down values that are not UTF-8, and the tag
  // block keeps a file's bytes as they are (Latin-1 from old taggers), so the
  // entries are put in place here, in memory libFLAC frees as its own.
  std::vector<std::string> fields;
  FLAC__StreamMetadata_VorbisComment& vc = comments->data.vorbis_comment;
  // The size of the block's body: four bytes for the vendor string's length, four for the number
  // of comments, and the vendor string. A field adds four length bytes and its text, so
  // "TITLE=Abc" adds 13.
  uint64_t total = 8 + vc.vendor_string.length;
  for (const auto& [name, value] : metadata.tags) {
    std::string field = vorbis_name(name) + "=" + value;
    // Drops only the field that does not fit; a shorter one after it may still go in.
    if (total + 4 + field.size() > kBlockLimit) continue;
    total += 4 + field.size();
    fields.push_back(std::move(field));
  }
  if (!lib.resize_comments(comments, static_cast<uint32_t>(fields.size()))) return false;
  for (size_t i = 0; i < fields.size(); ++i) {
    // From malloc, because libFLAC releases entries with free. The extra byte holds a terminating
    // zero that the entry's length leaves out.
    auto* entry = static_cast<FLAC__byte*>(malloc(fields[i].size() + 1));
    if (entry == nullptr) return false;
    std::memcpy(entry, fields[i].c_str(), fields[i].size() + 1);
    free(vc.comments[i].entry);  // the empty entry resizing made
    vc.comments[i] = FLAC__StreamMetadata_VorbisComment_Entry{
        static_cast<FLAC__uint32>(fields[i].size()), entry};
  }
  // Set by hand because the entries were not added through libFLAC's calls, which would have
  // updated it.
  comments->length = static_cast<uint32_t>(total);
  // Cleared only once a picture is in place, so if the first is skipped, the next one becomes the
  // front cover.
  bool front = true;
  for (const Picture& picture : metadata.pictures) {
    std::vector<uint8_t> bytes;
    // A PICTURE body has eight 32-bit fields, 32 bytes, besides its texts and data; the
    // description stays empty. A picture that is too large or cannot be read is left out without
    // failing the encode.
    if (32 + picture.mime.size() + picture.size > kBlockLimit ||
        !read_picture(format.input, picture, &bytes))
      continue;
    FLAC__StreamMetadata* block = lib.object_new(FLAC__METADATA_TYPE_PICTURE);
    s->blocks.push_back(block);
    if (block == nullptr) return false;
    // A copy, as libFLAC's call takes a non-const pointer. The true arguments below make libFLAC
    // copy both the type and the data, which go away at the end of this turn.
    std::string mime = picture.mime;
    if (!lib.picture_mime(block, mime.data(), true) ||
        !lib.picture_data(block, bytes.data(), static_cast<FLAC__uint32>(bytes.size()), true))
      return false;
    FLAC__StreamMetadata_Picture& p = block->data.picture;
    p.type = front ? FLAC__STREAM_METADATA_PICTURE_TYPE_FRONT_COVER
                   : FLAC__STREAM_METADATA_PICTURE_TYPE_OTHER;
    p.width = picture.width;
    p.height = picture.height;
    p.depth = picture.depth;
    p.colors = picture.colors;
    front = false;
  }
  FLAC__StreamMetadata* padding = lib.object_new(FLAC__METADATA_TYPE_PADDING);
  s->blocks.push_back(padding);
  if (padding == nullptr) return false;
  padding->length = kPaddingBytes;
  return true;
}

}  // namespace

std::string flac_missing() {
  if (flac_api() != nullptr) return "";
  return "libFLAC (" ZOVA_TOOL_FLAC_SONAME
         ") cannot be loaded, so this zova-alac cannot write FLAC";
}

// Defined here and not in the header because unique_ptr needs the complete State to destroy it.
FlacSink::FlacSink() = default;
FlacSink::~FlacSink() = default;

// On failure the state stays as far as it got, and abandon() or the destructor releases it.
bool FlacSink::begin(const SinkFormat& format, std::string* error) {
  state_ = std::make_unique<State>();
  State& s = *state_;
  s.lib = flac_api();
  if (s.lib == nullptr) {
    *error = flac_missing();
    return false;
  }
  const Flac& lib = *s.lib;
  s.layout = format.layout;
  if (format.layout.encoding == PcmEncoding::f32) {
    *error = "FLAC holds integers only; use --format s16 or s24 (or the source's)";
    return false;
  }
  // A negative descriptor means the output cannot serve libFLAC's seeks, which calls for a scratch
  // file.
  s.fd = file_.library_fd();
  s.scratch = s.fd < 0;
  if (s.scratch) {
    // mkstemp writes the chosen name over the X's, so this must be a modifiable string.
    std::string name = file_.scratch_folder() + "/.zova-alac-scratch-XXXXXX";
    s.fd = mkstemp(name.data());
    if (s.fd < 0) {
      *error =
          "cannot create a scratch file in " + file_.scratch_folder() + ": " + std::strerror(errno);
      return false;
    }
    ::unlink(name.c_str());  // gone when closed, whatever happens
  }
  s.encoder = lib.encoder_new();
  if (s.encoder == nullptr || !make_blocks(lib, format, &s)) {
    *error = "libFLAC: out of memory";
    return false;
  }
  // Floating point was refused above, so anything other than s16 is 24 bits here.
  const uint32_t bits = format.layout.encoding == PcmEncoding::s16 ? 16 : 24;
  // libFLAC accepts settings only before init_stream, so that call comes last in the chain. An
  // estimate of 0 frames means the length is unknown.
  if (!lib.set_channels(s.encoder, format.layout.channels) ||
      !lib.set_bits_per_sample(s.encoder, bits) ||
      !lib.set_sample_rate(s.encoder, format.layout.rate) ||
      !lib.set_compression_level(s.encoder, 5) ||
      !lib.set_total_samples_estimate(s.encoder, format.frames) ||
      !lib.set_metadata(s.encoder, s.blocks.data(), static_cast<uint32_t>(s.blocks.size())) ||
      lib.init_stream(s.encoder, &write_to_fd, &seek_in_fd, &tell_in_fd, nullptr, &s) !=
          FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
    *error = std::string("libFLAC cannot write ") + std::to_string(format.layout.channels) +
             " channels of " + std::to_string(bits) + " bits at " +
             std::to_string(format.layout.rate) + " Hz: " + lib.state_string(s.encoder);
    return false;
  }
  // The hook captures this, so finish() and abandon() both remove it before doing anything else.
  file_.set_encoder([this](const uint8_t* pcm, size_t bytes, std::string* why) {
    return encode(pcm, bytes, why);
  });
  return true;
}

// Expects whole PCM frames of packed s16 or s24 values; samples is kept between calls to reuse its
// memory.
bool FlacSink::encode(const uint8_t* pcm, size_t bytes, std::string* error) {
  State& s = *state_;
  const bool wide = s.layout.encoding == PcmEncoding::s24;
  const size_t value_bytes = wide ? 3 : 2;
  const size_t count = bytes / value_bytes;
  s.samples.resize(count);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* v = pcm + value_bytes * i;
    // Little-endian values into the top of 32 bits, then back down, signed.
    const uint32_t top = wide ? (uint32_t{v[0]} << 8 | uint32_t{v[1]} << 16 | uint32_t{v[2]} << 24)
                              : (uint32_t{v[0]} << 16 | uint32_t{v[1]} << 24);
    // For s24 the bytes FE FF FF make 0xFFFFFE00, and shifting right by 8 gives -2. For s16 the
    // bytes 00 80 make 0x80000000, and shifting by 16 gives -32768.
    s.samples[i] = static_cast<int32_t>(top) >> (wide ? 8 : 16);
  }
  // libFLAC counts frames, not values: 16,384 bytes of s16 stereo are 8,192 values and 4,096
  // frames.
  if (!s.lib->process_interleaved(s.encoder, s.samples.data(),
                                  static_cast<uint32_t>(count / s.layout.channels))) {
    *error = s.write_failed ? std::string("cannot write the FLAC output: ") + std::strerror(errno)
                            : std::string("libFLAC: ") + s.lib->state_string(s.encoder);
    return false;
  }
  return true;
}

// Deletes the encoder before the output is dropped, as its callbacks refer to the output's
// descriptor. The state may be missing when begin() was never called.
void FlacSink::abandon(uint64_t) {
  file_.set_encoder(nullptr);
  if (state_ && state_->encoder != nullptr) {
    state_->lib->encoder_delete(state_->encoder);
    state_->encoder = nullptr;
  }
  drop_or_end();
}

bool FlacSink::finish(uint64_t, std::string* error) {
  // The hook must go first: the bytes copied below are finished FLAC and must not be encoded
  // again.
  file_.set_encoder(nullptr);
  State& s = *state_;
  std::string why;
  bool ok = !file_.failed();
  // Writes the last frames, then seeks back to complete STREAMINFO and the seek table. Only after
  // this are the scratch file's contents and s.end final.
  if (ok && !s.lib->finish(s.encoder)) {
    ok = false;
    why = s.write_failed ? std::string("cannot write the FLAC output: ") + std::strerror(errno)
                         : std::string("libFLAC: ") + s.lib->state_string(s.encoder);
  }
  // The scratch file into the output, whole.
  std::vector<uint8_t> chunk(1 << 20);
  for (uint64_t at = 0; ok && s.scratch && at < s.end && !file_.failed();) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), s.end - at));
    if (!read_exactly_at(s.fd, at, chunk.data(), n)) {
      ok = false;
      why = std::string("cannot read the scratch file: ") + std::strerror(errno);
    }
    file_.write(chunk.data(), n);
    at += n;
  }
  // The output file's own error takes precedence over the one noted here. Standard output cannot
  // be taken back, so only a real file is discarded.
  if (!ok || file_.failed()) {
    *error = file_.failed() ? file_.error() : why;
    if (!file_.is_stdout()) file_.discard();
    return false;
  }
  return file_.finish(error);
}

#else  // no libFLAC in this build

// Empty, but needed so that the unique_ptr member has a complete type to destroy.
struct FlacSink::State {};

std::string flac_missing() {
  return "this zova-alac was built without libFLAC, so it cannot write FLAC";
}

FlacSink::FlacSink() = default;
FlacSink::~FlacSink() = default;

bool FlacSink::begin(const SinkFormat&, std::string* error) {
  *error = flac_missing();
  return false;
}

bool FlacSink::encode(const uint8_t*, size_t, std::string*) {
  return false;
}

bool FlacSink::finish(uint64_t, std::string*) {
  return false;
}

void FlacSink::abandon(uint64_t) {
  drop_or_end();
}

#endif

}  // namespace tool
