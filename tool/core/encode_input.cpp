#include "core/encode_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/files.h"
#include "core/flac_api.h"
#include "core/input_chunks.h"
#include "core/metadata.h"
#include "core/sndfile_api.h"
#include "core/wav.h"

namespace tool {

#ifdef ZOVA_TOOL_SNDFILE

namespace {

constexpr uint32_t kMaxChannels = 8;

// The header of a piped input is kept as it passes, so that libsndfile may
// seek back inside it (its format probe reads the start twice, and it looks
// for chunks after the audio) and so that its chunks can be read for tags.
// Past this much it is let go, and a seek further ahead is not read to.
constexpr size_t kPipeHeadLimit = size_t{16} << 20;

// An input's bytes: a file read where asked, or a pipe read once in order.
class ByteInput {
 public:
  ~ByteInput() {
    if (owned_ && fd_ >= 0) ::close(fd_);
  }

  bool open(const std::string& path, std::string* error) {
    if (path == "-") {
      fd_ = 0;
    } else {
      fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      owned_ = true;
      if (fd_ < 0) {
        *error = std::string("cannot open: ") + std::strerror(errno);
        return false;
      }
    }
    struct stat st {};
    if (fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
      // Standard input redirected from a file is read as that file, from
      // where it stands.
      const off_t at = path == "-" ? lseek(fd_, 0, SEEK_CUR) : 0;
      if (at >= 0 && at <= st.st_size) {
        seekable_ = true;
        base_ = static_cast<uint64_t>(at);
        size_ = static_cast<uint64_t>(st.st_size) - base_;
      }
    }
    if (S_ISDIR(st.st_mode)) {
      *error = "is a folder";
      return false;
    }
    return true;
  }

  bool seekable() const { return seekable_; }
  int fd() const { return fd_; }
  // Where the input starts in the file (standard input read from a file).
  uint64_t base() const { return base_; }
  // The file's size, or for a pipe the bytes read so far.
  uint64_t size() const { return seekable_ ? size_ : head_base_ + head_.size(); }

  // Reads at the file offset `at`: anywhere in a file; in a pipe, inside the
  // head kept.
  size_t read_at(uint64_t at, uint8_t* to, size_t count) {
    if (seekable_) {
      size_t done = 0;
      while (done < count) {
        const ssize_t n =
            pread(fd_, to + done, count - done, static_cast<off_t>(base_ + at + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      return done;
    }
    if (at < head_base_ || at - head_base_ >= head_.size()) return 0;
    const size_t from = static_cast<size_t>(at - head_base_);
    const size_t held = std::min(count, head_.size() - from);
    std::memcpy(to, head_.data() + from, held);
    return held;
  }

  // libsndfile's view: a position it reads and seeks from.
  sf_count_t vio_read(void* to, sf_count_t count) {
    if (count <= 0) return 0;
    auto* out = static_cast<uint8_t*>(to);
    const auto n = static_cast<size_t>(count);
    size_t done = read_at(position_, out, n);
    position_ += done;
    if (seekable_) return static_cast<sf_count_t>(done);
    if (!keeping_ && position_ >= head_base_ + head_.size() && !head_.empty()) {
      head_base_ += head_.size();
      head_.clear();
      head_.shrink_to_fit();
    }
    // Ahead of the pipe only after a seek past what it will deliver: none.
    if (position_ != consumed_) return static_cast<sf_count_t>(done);
    while (done < n) {
      const ssize_t got = ::read(fd_, out + done, n - done);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      const auto size = static_cast<size_t>(got);
      if (keeping_ && head_.size() + size <= kPipeHeadLimit)
        head_.insert(head_.end(), out + done, out + done + size);
      else
        keeping_ = false;
      done += size;
      position_ += size;
      consumed_ += size;
    }
    return static_cast<sf_count_t>(done);
  }

  sf_count_t vio_seek(sf_count_t offset, int whence) {
    int64_t target = offset;
    if (whence == SEEK_CUR) target += static_cast<int64_t>(position_);
    if (whence == SEEK_END) {
      if (!seekable_) return -1;
      target += static_cast<int64_t>(size_);
    }
    if (target < 0) return -1;
    const auto to = static_cast<uint64_t>(target);
    if (!seekable_ && to != consumed_) {
      const bool in_head = to >= head_base_ && to - head_base_ <= head_.size();
      if (to < consumed_ && !in_head) return -1;
      // Forward in a pipe: read up to the place while it is near. A place far
      // ahead (past a data size of all ones, where libsndfile looks for
      // chunks after the audio) is not read to: reads there find nothing.
      if (to > consumed_ && to - consumed_ <= kPipeHeadLimit && keeping_) {
        position_ = consumed_;
        uint8_t skip[4096];
        while (to > consumed_) {
          const auto step =
              static_cast<sf_count_t>(std::min<uint64_t>(sizeof skip, to - consumed_));
          if (vio_read(skip, step) <= 0) break;
        }
      }
    }
    position_ = to;
    return static_cast<sf_count_t>(position_);
  }

  sf_count_t vio_length() const {
    // A pipe's length is unknown; libsndfile then trusts the header's sizes.
    return seekable_ ? static_cast<sf_count_t>(size_) : SF_COUNT_MAX;
  }
  sf_count_t vio_tell() const { return static_cast<sf_count_t>(position_); }

  // Once the header has been read, the head is kept only for the bytes not
  // yet handed on, and no seek goes back any more.
  void let_go_of_head() {
    if (seekable_) return;
    keeping_ = false;
    const uint64_t drop =
        std::min<uint64_t>(position_ - std::min(position_, head_base_), head_.size());
    head_.erase(head_.begin(), head_.begin() + static_cast<ptrdiff_t>(drop));
    head_base_ += drop;
  }

 private:
  int fd_ = -1;
  bool owned_ = false;
  bool seekable_ = false;
  uint64_t base_ = 0;
  uint64_t size_ = 0;
  uint64_t position_ = 0;
  // Pipes only: what was read from the descriptor, and the bytes of it kept
  // from `head_base_` on (all of them while `keeping_`).
  uint64_t consumed_ = 0;
  uint64_t head_base_ = 0;
  std::vector<uint8_t> head_;
  bool keeping_ = true;
};

sf_count_t vio_length(void* user) {
  return static_cast<ByteInput*>(user)->vio_length();
}
sf_count_t vio_seek(sf_count_t offset, int whence, void* user) {
  return static_cast<ByteInput*>(user)->vio_seek(offset, whence);
}
sf_count_t vio_read(void* to, sf_count_t count, void* user) {
  return static_cast<ByteInput*>(user)->vio_read(to, count);
}
sf_count_t vio_write(const void*, sf_count_t, void*) {
  return 0;
}
sf_count_t vio_tell(void* user) {
  return static_cast<ByteInput*>(user)->vio_tell();
}

std::string hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", v);
  return text;
}

// Whether ALAC can lay out `channels` channels in WAV order with speaker
// mask `mask`: its own layout of the count, or that layout with the side
// pair standing in for the back pair (ffmpeg's 5.1 is FL FR FC LFE SL SR).
bool mask_fits(uint32_t channels, uint32_t mask) {
  if (mask == 0) return true;
  const uint32_t usual = wav_channel_mask(channels);
  if (mask == usual) return true;
  constexpr uint32_t kBack = 0x30, kSide = 0x600;
  if ((usual & kBack) == kBack && (mask & (kBack | kSide)) == kSide)
    return (mask & ~kSide) == (usual & ~kBack);
  // One channel is mono wherever its speaker stands.
  return channels == 1 && (mask & (mask - 1)) == 0;
}

// Keeps a picture that is JPEG or PNG by its own bytes, whatever its MIME type
// says; says why any other is left out.
void add_picture(uint32_t type, const std::string& mime, const std::string& description,
                 const uint8_t* data, size_t size, EncodeMetadata* metadata) {
  const bool jpeg = size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
  const bool png = size >= 8 && std::memcmp(data, "\x89PNG\r\n\x1a\n", 8) == 0;
  if (!jpeg && !png) {
    metadata->warnings.push_back("a picture (type " + std::to_string(type) + ", " +
                                 (mime.empty() ? std::string("no MIME type") : mime) +
                                 ") is neither JPEG nor PNG: left out");
    return;
  }
  metadata->pictures.push_back(EncodePicture{type, jpeg ? "image/jpeg" : "image/png",
                                             text_as_utf8(description),
                                             std::vector<uint8_t>(data, data + size)});
}

#ifdef ZOVA_TOOL_FLAC

struct FlacHandle {
  ByteInput* io;
  uint64_t position;
};

size_t flac_read(void* to, size_t size, size_t count, FLAC__IOHandle handle) {
  auto* h = static_cast<FlacHandle*>(handle);
  if (size == 0 || count > SIZE_MAX / size) return 0;
  const size_t got = h->io->read_at(h->position, static_cast<uint8_t*>(to), size * count);
  h->position += got;
  return got / size;
}

int flac_seek(FLAC__IOHandle handle, FLAC__int64 offset, int whence) {
  auto* h = static_cast<FlacHandle*>(handle);
  const int64_t from = whence == SEEK_SET   ? 0
                       : whence == SEEK_CUR ? static_cast<int64_t>(h->position)
                                            : static_cast<int64_t>(h->io->size());
  if (offset < -from || offset > INT64_MAX - from) return -1;
  h->position = static_cast<uint64_t>(from + offset);
  return 0;
}

FLAC__int64 flac_tell(FLAC__IOHandle handle) {
  return static_cast<FLAC__int64>(static_cast<FlacHandle*>(handle)->position);
}

int flac_eof(FLAC__IOHandle handle) {
  auto* h = static_cast<FlacHandle*>(handle);
  return h->position >= h->io->size() ? 1 : 0;
}

// The comments, pictures and sample size of a FLAC input, through libFLAC's
// metadata interface.
bool read_flac_metadata(ByteInput* io, std::vector<std::pair<std::string, std::string>>* comments,
                        EncodeMetadata* metadata, uint32_t* bits, std::string* error) {
  const FlacApi* lib = flac_api();
  if (lib == nullptr) {
    metadata->warnings.push_back("tags not read: libFLAC (" ZOVA_TOOL_FLAC_SONAME
                                 ") cannot be loaded");
    return true;
  }
  FLAC__Metadata_Chain* chain = lib->chain_new();
  FLAC__Metadata_Iterator* it = lib->iterator_new();
  FlacHandle handle{io, 0};
  FLAC__IOCallbacks callbacks{&flac_read, nullptr, &flac_seek, &flac_tell, &flac_eof, nullptr};
  bool ok = chain != nullptr && it != nullptr;
  if (ok && !lib->chain_read_with_callbacks(chain, &handle, callbacks)) {
    const auto status = static_cast<unsigned>(lib->chain_status(chain));
    *error = "the FLAC metadata is damaged (libFLAC: " +
             (lib->chain_status_strings != nullptr ? std::string(lib->chain_status_strings[status])
                                                   : "status " + std::to_string(status)) +
             ")";
    ok = false;
  } else if (!ok) {
    *error = "out of memory";
  }
  if (ok) {
    lib->iterator_init(it, chain);
    do {
      const FLAC__StreamMetadata* block = lib->iterator_block(it);
      if (block == nullptr) break;
      if (block->type == FLAC__METADATA_TYPE_STREAMINFO) {
        *bits = block->data.stream_info.bits_per_sample;
      } else if (block->type == FLAC__METADATA_TYPE_VORBIS_COMMENT) {
        const FLAC__StreamMetadata_VorbisComment& vc = block->data.vorbis_comment;
        for (uint32_t i = 0; i < vc.num_comments; ++i) {
          const std::string entry(reinterpret_cast<const char*>(vc.comments[i].entry),
                                  vc.comments[i].length);
          const size_t eq = entry.find('=');
          if (eq == std::string::npos || eq == 0) continue;
          comments->emplace_back(entry.substr(0, eq), text_as_utf8(entry.substr(eq + 1)));
        }
      } else if (block->type == FLAC__METADATA_TYPE_PICTURE) {
        const FLAC__StreamMetadata_Picture& p = block->data.picture;
        add_picture(static_cast<uint32_t>(p.type), p.mime_type != nullptr ? p.mime_type : "",
                    p.description != nullptr ? reinterpret_cast<const char*>(p.description) : "",
                    p.data, p.data_length, metadata);
      }
    } while (lib->iterator_next(it));
  }
  if (it != nullptr) lib->iterator_delete(it);
  if (chain != nullptr) lib->chain_delete(chain);
  return ok;
}

#else

bool read_flac_metadata(ByteInput*, std::vector<std::pair<std::string, std::string>>*,
                        EncodeMetadata* metadata, uint32_t*, std::string*) {
  metadata->warnings.push_back("tags not read: this zova-alac was built without libFLAC");
  return true;
}

#endif

// The Vorbis name of a WAV INFO field or an AIFF text chunk; a field the
// tables do not know keeps its code.
std::string text_chunk_name(const std::string& code) {
  constexpr struct {
    const char* code;
    const char* name;
  } kAiff[] = {{"NAME", "TITLE"}, {"AUTH", "ARTIST"}, {"(c) ", "COPYRIGHT"}, {"ANNO", "COMMENT"}};
  for (const auto& entry : kAiff)
    if (code == entry.code) return entry.name;
  // ffmpeg writes the track number as IPRT.
  if (code == "IPRT") return vorbis_name("Track");
  if (const char* tag = wav_info_tag(code); tag != nullptr) return vorbis_name(tag);
  return code;
}

// Empty, or why the audio stopped before the frame count its header gives:
// a cut file must not become a shorter one without a word.
std::string ended_early(const EncodeFormat& format, uint64_t frames_read) {
  if (!format.frames || frames_read >= *format.frames) return "";
  return "the input ends after " + std::to_string(frames_read) + " of the " +
         std::to_string(*format.frames) + " frames its header gives";
}

class SndfileInput : public EncodeInput {
 public:
  SndfileInput(const SndfileApi* sf, std::unique_ptr<ByteInput> io) : sf_(sf), io_(std::move(io)) {}
  ~SndfileInput() override {
    if (file_ != nullptr) sf_->close(file_);
  }

  // Opens libsndfile's reader on the input and settles the format.
  bool open(const RawSettings& raw, std::string* error);

  const EncodeFormat& format() const override { return format_; }
  const EncodeMetadata& metadata() const override { return metadata_; }
  const std::string& error() const override { return error_; }
  const DirectPcm* direct() const override { return direct_ ? &*direct_ : nullptr; }
  // After a failed open: whether libsndfile turned down a FLAC file, and the
  // input for another reader.
  bool flac_refused() const { return flac_refused_; }
  bool unrepresentable() const { return unrepresentable_; }
  std::unique_ptr<ByteInput> take_input() { return std::move(io_); }

  size_t read(int32_t* interleaved, size_t frames) override {
    if (file_ == nullptr || frames == 0 || !error_.empty()) return 0;
    static_assert(sizeof(int) == sizeof(int32_t));
    const sf_count_t got =
        sf_->readf_int(file_, reinterpret_cast<int*>(interleaved), static_cast<sf_count_t>(frames));
    if (got <= 0) {
      if (sf_->error(file_) != 0)
        error_ = std::string("libsndfile: ") + sf_->strerror(file_);
      else
        error_ = ended_early(format_, done_);
      return 0;
    }
    const size_t values = static_cast<size_t>(got) * format_.channels;
    // libsndfile hands each value in the top bits of 32; the low bits a
    // narrower sample size leaves must be zero, or the header lied.
    // A local shift: the stores could alias the member, which would keep the
    // loop from running on vectors.
    const uint32_t shift = shift_;
    const uint32_t low = shift == 0 ? 0 : (uint32_t{1} << shift) - 1;
    uint32_t stray = 0;
    for (size_t i = 0; i < values; ++i) {
      stray |= static_cast<uint32_t>(interleaved[i]) & low;
      interleaved[i] >>= shift;
    }
    if (stray != 0) {
      error_ = "a sample uses bits below the " + std::to_string(format_.bits) +
               " valid bits its header gives";
      return 0;
    }
    done_ += static_cast<uint64_t>(got);
    return static_cast<size_t>(got);
  }

 private:
  void find_direct(const ChunkFacts* facts, int subtype);

  const SndfileApi* sf_;
  std::unique_ptr<ByteInput> io_;
  SF_VIRTUAL_IO vio_{&vio_length, &vio_seek, &vio_read, &vio_write, &vio_tell};
  SNDFILE* file_ = nullptr;
  EncodeFormat format_;
  EncodeMetadata metadata_;
  uint32_t shift_ = 0;
  uint64_t done_ = 0;  // frames handed out
  bool flac_refused_ = false;
  bool unrepresentable_ = false;
  std::string error_;
  std::optional<DirectPcm> direct_;
};

// The samples can be read where they lie when libsndfile reads them as plain
// PCM from the place the header gives: its position after opening is the
// start of the data, and its frame count what the bytes there hold whole.
// Anything else it reads (FLAC, odd block sizes) stays with it.
void SndfileInput::find_direct(const ChunkFacts* facts, int subtype) {
  const uint32_t width = subtype == SF_FORMAT_PCM_S8 || subtype == SF_FORMAT_PCM_U8 ? 1
                         : subtype == SF_FORMAT_PCM_16                              ? 2
                         : subtype == SF_FORMAT_PCM_24                              ? 3
                         : subtype == SF_FORMAT_PCM_32                              ? 4
                                                                                    : 0;
  if (!io_->seekable() || !format_.frames || width == 0) return;
  const uint64_t frame_bytes = uint64_t{format_.channels} * width;
  uint64_t offset = 0;
  uint64_t size = io_->size();
  if (facts != nullptr) {
    if (!facts->has_format || !facts->has_data || facts->channels != format_.channels ||
        facts->stored_bits != 8 * width || facts->block_align != frame_bytes ||
        facts->data_offset > size)
      return;
    offset = facts->data_offset;
    size = std::min(facts->data_size, size - offset);
  }
  if (static_cast<uint64_t>(io_->vio_tell()) != offset || size / frame_bytes != *format_.frames)
    return;
  constexpr bool kLittle = std::endian::native == std::endian::little;
  const bool swap = sf_->command(file_, SFC_RAW_DATA_NEEDS_ENDSWAP, nullptr, 0) == SF_TRUE;
  StoredPcm layout;
  layout.offset = io_->base() + offset;
  layout.frames = *format_.frames;
  layout.channels = format_.channels;
  layout.width = width;
  layout.bits = format_.bits;
  layout.big_endian = kLittle == swap;
  layout.unsigned8 = subtype == SF_FORMAT_PCM_U8;
  direct_.emplace(io_->fd(), layout);
}

bool SndfileInput::open(const RawSettings& raw, std::string* error) {
  SF_INFO info{};
  const bool is_raw = raw.rate != 0;
  if (is_raw) {
    if (raw.channels < 1 || raw.channels > kMaxChannels) {
      *error = "raw input needs 1 to 8 channels, not " + std::to_string(raw.channels);
      return false;
    }
    const int subtype = raw.bits == 8                      ? SF_FORMAT_PCM_S8
                        : raw.bits == 16                   ? SF_FORMAT_PCM_16
                        : raw.bits == 20 || raw.bits == 24 ? SF_FORMAT_PCM_24
                        : raw.bits == 32                   ? SF_FORMAT_PCM_32
                                                           : 0;
    if (subtype == 0) {
      *error = "raw input needs 8, 16, 20, 24 or 32 bits, not " + std::to_string(raw.bits);
      return false;
    }
    info.samplerate = static_cast<int>(std::min<uint32_t>(raw.rate, INT32_MAX));
    info.channels = static_cast<int>(raw.channels);
    info.format = SF_FORMAT_RAW | subtype | SF_ENDIAN_LITTLE;
  }
  file_ = sf_->open_virtual(&vio_, SFM_READ, &info, io_.get());
  if (file_ == nullptr) {
    const std::string why = std::string(" (libsndfile: ") + sf_->strerror(nullptr) + ")";
    uint8_t head[4] = {};
    const size_t got = io_->read_at(0, head, sizeof head);
    const char* kind = got < 4                             ? nullptr
                       : std::memcmp(head, "fLaC", 4) == 0 ? "FLAC"
                       : std::memcmp(head, "RIFF", 4) == 0 ? "WAV"
                       : std::memcmp(head, "RF64", 4) == 0 ? "RF64"
                       : std::memcmp(head, "FORM", 4) == 0 ? "AIFF"
                       : std::memcmp(head, "riff", 4) == 0 ? "W64"
                                                           : nullptr;
    flac_refused_ = !is_raw && kind != nullptr && std::string(kind) == "FLAC";
    *error = is_raw            ? "libsndfile cannot read this raw input" + why
             : kind != nullptr ? std::string("a damaged or unreadable ") + kind + " file" + why
                               : "not a FLAC, WAV, AIFF, W64 or RF64 file" + why;
    return false;
  }
  const int major = info.format & SF_FORMAT_TYPEMASK;
  const int subtype = info.format & SF_FORMAT_SUBMASK;
  if (!is_raw && major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX && major != SF_FORMAT_AIFF &&
      major != SF_FORMAT_W64 && major != SF_FORMAT_RF64 && major != SF_FORMAT_FLAC) {
    *error = "not a FLAC, WAV, AIFF, W64 or RF64 file";
    return false;
  }
  uint32_t bits = 0;
  switch (subtype) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
      // ALAC has no 8-bit form: 8-bit values become 16-bit ones, times 256.
      bits = 16;
      break;
    case SF_FORMAT_PCM_16:
      bits = 16;
      break;
    case SF_FORMAT_PCM_24:
      bits = is_raw && raw.bits == 20 ? 20 : 24;
      break;
    case SF_FORMAT_PCM_32:
      bits = 32;
      break;
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
      *error =
          "floating-point samples: ALAC is lossless for integers only (convert to 16- or 24-bit "
          "PCM first)";
      unrepresentable_ = true;
      return false;
    default:
      *error = "not PCM (compressed samples), which ALAC would not keep exactly";
      unrepresentable_ = true;
      return false;
  }
  if (info.channels < 1 || info.channels > static_cast<int>(kMaxChannels)) {
    *error = std::to_string(info.channels) + " channels: ALAC holds 1 to 8";
    unrepresentable_ = true;
    return false;
  }
  if (info.samplerate <= 0) {
    *error = "a sample rate of " + std::to_string(info.samplerate) + " Hz";
    unrepresentable_ = true;
    return false;
  }
  format_.channels = static_cast<uint32_t>(info.channels);
  format_.rate = static_cast<uint32_t>(info.samplerate);
  if (io_->seekable() && info.frames >= 0 && info.frames != SF_COUNT_MAX)
    format_.frames = static_cast<uint64_t>(info.frames);
  std::vector<std::pair<std::string, std::string>> comments;
  ChunkFacts facts;
  bool have_facts = false;
  if (major == SF_FORMAT_FLAC) {
    uint32_t flac_bits = 0;
    if (!read_flac_metadata(io_.get(), &comments, &metadata_, &flac_bits, error)) return false;
    if (flac_bits == 20 && bits == 24) bits = 20;
  } else if (!is_raw) {
    ByteInput* io = io_.get();
    const ChunkReader reader = [io](uint64_t at, uint8_t* to, size_t count) {
      return io->read_at(at, to, count);
    };
    have_facts = read_chunk_facts(reader, io->size(), &facts);
    if (have_facts) {
      format_.channel_mask = facts.channel_mask;
      if (facts.valid_bits == 20 && bits == 24) bits = 20;
      for (const auto& [code, text] : facts.texts)
        comments.emplace_back(text_chunk_name(code), text);
      if (io->seekable() && facts.has_data && facts.data_offset <= io->size() &&
          facts.data_size > io->size() - facts.data_offset)
        metadata_.warnings.push_back("the data chunk claims " + std::to_string(facts.data_size) +
                                     " bytes where the file holds " +
                                     std::to_string(io->size() - facts.data_offset) +
                                     ": reading those");
    }
  }
  if (!mask_fits(format_.channels, format_.channel_mask)) {
    *error = std::to_string(format_.channels) + " channels with speaker mask " +
             hex(format_.channel_mask) + ", which ALAC cannot lay out (it takes " +
             hex(wav_channel_mask(format_.channels)) + ")";
    unrepresentable_ = true;
    return false;
  }
  format_.bits = bits;
  shift_ = 32 - bits;
  metadata_.tags = itunes_tags(comments);
  if (is_raw || (have_facts && major != SF_FORMAT_FLAC))
    find_direct(is_raw ? nullptr : &facts, subtype);
  io_->let_go_of_head();
  return true;
}

#ifdef ZOVA_TOOL_FLAC

// FLAC that libsndfile cannot read (20 or 32 bits a sample), decoded by
// libFLAC's stream decoder, which hands each value right-justified.
class FlacDecodeInput : public EncodeInput {
 public:
  FlacDecodeInput(const FlacApi* lib, std::unique_ptr<ByteInput> io)
      : lib_(lib), io_(std::move(io)) {}
  ~FlacDecodeInput() override {
    if (decoder_ != nullptr) lib_->decoder_delete(decoder_);
  }

  bool unrepresentable() const { return unrepresentable_; }

  bool open(std::string* error) {
    decoder_ = lib_->decoder_new();
    if (decoder_ == nullptr || io_->vio_seek(0, SEEK_SET) != 0) {
      *error = decoder_ == nullptr ? "out of memory" : "cannot read the FLAC input again";
      return false;
    }
    if (lib_->decoder_init_stream(decoder_, &on_read, &on_seek, &on_tell, &on_length, &on_eof,
                                  &on_write, &on_metadata, &on_error,
                                  this) != FLAC__STREAM_DECODER_INIT_STATUS_OK ||
        !lib_->decoder_process_metadata(decoder_) || info_.channels == 0) {
      *error = std::string("a damaged or unreadable FLAC file (libFLAC: ") +
               lib_->decoder_state_string(decoder_) + ")";
      return false;
    }
    const uint32_t bits = info_.bits_per_sample;
    format_.channels = info_.channels;
    format_.rate = info_.sample_rate;
    // Sizes libsndfile reads were refused by it for a reason of their own,
    // which stands.
    if (bits != 20 && bits != 32) return false;
    format_.bits = bits;
    if (format_.channels > kMaxChannels || format_.rate == 0) {
      *error = std::to_string(format_.channels) + " channels at " + std::to_string(format_.rate) +
               " Hz: ALAC holds 1 to 8 channels at a rate above 0";
      unrepresentable_ = true;
      return false;
    }
    const uint64_t total = info_.total_samples;
    if (io_->seekable() && total != 0) format_.frames = total;
    std::vector<std::pair<std::string, std::string>> comments;
    uint32_t ignored = 0;
    if (!read_flac_metadata(io_.get(), &comments, &metadata_, &ignored, error)) return false;
    metadata_.tags = itunes_tags(comments);
    io_->let_go_of_head();
    return true;
  }

  const EncodeFormat& format() const override { return format_; }
  const EncodeMetadata& metadata() const override { return metadata_; }
  const std::string& error() const override { return error_; }

  size_t read(int32_t* interleaved, size_t frames) override {
    const size_t channels = format_.channels;
    size_t done = 0;
    while (done < frames && error_.empty()) {
      if (taken_ == pending_.size()) {
        pending_.clear();
        taken_ = 0;
        if (ended_ || !lib_->decoder_process_single(decoder_)) {
          if (!ended_ && error_.empty())
            error_ = std::string("libFLAC: ") + lib_->decoder_state_string(decoder_);
          break;
        }
        if (lib_->decoder_state(decoder_) == FLAC__STREAM_DECODER_END_OF_STREAM) ended_ = true;
        continue;
      }
      const size_t n = std::min((pending_.size() - taken_) / channels, frames - done);
      std::memcpy(interleaved + done * channels, pending_.data() + taken_,
                  n * channels * sizeof(int32_t));
      taken_ += n * channels;
      done += n;
    }
    done_ += done;
    if (done == 0 && error_.empty()) error_ = ended_early(format_, done_);
    return error_.empty() ? done : 0;
  }

 private:
  static FlacDecodeInput* self(void* client) { return static_cast<FlacDecodeInput*>(client); }

  static FLAC__StreamDecoderReadStatus on_read(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                               size_t* bytes, void* client) {
    const sf_count_t got = self(client)->io_->vio_read(buffer, static_cast<sf_count_t>(*bytes));
    *bytes = got > 0 ? static_cast<size_t>(got) : 0;
    return *bytes == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM
                       : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
  }
  static FLAC__StreamDecoderSeekStatus on_seek(const FLAC__StreamDecoder*, FLAC__uint64 at,
                                               void* client) {
    ByteInput* io = self(client)->io_.get();
    if (!io->seekable()) return FLAC__STREAM_DECODER_SEEK_STATUS_UNSUPPORTED;
    return io->vio_seek(static_cast<sf_count_t>(at), SEEK_SET) < 0
               ? FLAC__STREAM_DECODER_SEEK_STATUS_ERROR
               : FLAC__STREAM_DECODER_SEEK_STATUS_OK;
  }
  static FLAC__StreamDecoderTellStatus on_tell(const FLAC__StreamDecoder*, FLAC__uint64* at,
                                               void* client) {
    *at = static_cast<FLAC__uint64>(self(client)->io_->vio_tell());
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
  }
  static FLAC__StreamDecoderLengthStatus on_length(const FLAC__StreamDecoder*, FLAC__uint64* length,
                                                   void* client) {
    ByteInput* io = self(client)->io_.get();
    if (!io->seekable()) return FLAC__STREAM_DECODER_LENGTH_STATUS_UNSUPPORTED;
    *length = io->size();
    return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
  }
  static FLAC__bool on_eof(const FLAC__StreamDecoder*, void* client) {
    ByteInput* io = self(client)->io_.get();
    return io->seekable() && static_cast<uint64_t>(io->vio_tell()) >= io->size();
  }
  static FLAC__StreamDecoderWriteStatus on_write(const FLAC__StreamDecoder*,
                                                 const FLAC__Frame* frame,
                                                 const FLAC__int32* const buffer[], void* client) {
    FlacDecodeInput* in = self(client);
    const uint32_t channels = frame->header.channels;
    if (channels != in->format_.channels || frame->header.bits_per_sample != in->format_.bits) {
      in->error_ = "the FLAC stream changes its channels or sample size mid-stream";
      return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    const uint32_t length = frame->header.blocksize;
    in->pending_.resize(in->pending_.size() + size_t{length} * channels);
    int32_t* out = in->pending_.data() + in->pending_.size() - size_t{length} * channels;
    for (uint32_t i = 0; i < length; ++i)
      for (uint32_t c = 0; c < channels; ++c) *out++ = buffer[c][i];
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  }
  static void on_metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* block,
                          void* client) {
    if (block->type == FLAC__METADATA_TYPE_STREAMINFO)
      self(client)->info_ = block->data.stream_info;
  }
  static void on_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status,
                       void* client) {
    // A lost sync or a bad frame would leave a gap: never a file with one.
    FlacDecodeInput* in = self(client);
    if (in->error_.empty())
      in->error_ = "the FLAC audio is damaged (libFLAC error " +
                   std::to_string(static_cast<int>(status)) + ")";
  }

  const FlacApi* lib_;
  std::unique_ptr<ByteInput> io_;
  bool unrepresentable_ = false;
  FLAC__StreamDecoder* decoder_ = nullptr;
  FLAC__StreamMetadata_StreamInfo info_{};
  EncodeFormat format_;
  EncodeMetadata metadata_;
  std::vector<int32_t> pending_;  // the values of the frame decoded last
  size_t taken_ = 0;
  uint64_t done_ = 0;  // frames handed out
  bool ended_ = false;
  std::string error_;
};

#endif

}  // namespace

std::unique_ptr<EncodeInput> open_encode_input(const std::string& path, const RawSettings& raw,
                                               std::string* error, bool* unrepresentable) {
  bool ignored = false;
  if (unrepresentable == nullptr) unrepresentable = &ignored;
  *unrepresentable = false;
  const SndfileApi* sf = sndfile_api();
  if (sf == nullptr) {
    *error = "libsndfile (" ZOVA_TOOL_SNDFILE_SONAME
             ") cannot be loaded, and encode reads its inputs through it";
    return nullptr;
  }
  auto io = std::make_unique<ByteInput>();
  if (!io->open(path, error)) return nullptr;
  auto input = std::make_unique<SndfileInput>(sf, std::move(io));
  if (input->open(raw, error)) return input;
  *unrepresentable = input->unrepresentable();
#ifdef ZOVA_TOOL_FLAC
  if (const FlacApi* lib = flac_api(); input->flac_refused() && lib != nullptr) {
    auto flac = std::make_unique<FlacDecodeInput>(lib, input->take_input());
    std::string why;
    if (flac->open(&why)) return flac;
    if (!why.empty()) *error = why;
    *unrepresentable = flac->unrepresentable();
  }
#endif
  return nullptr;
}

#else  // no libsndfile in this build

std::unique_ptr<EncodeInput> open_encode_input(const std::string&, const RawSettings&,
                                               std::string* error, bool* unrepresentable) {
  if (unrepresentable != nullptr) *unrepresentable = false;
  *error = "this zova-alac was built without libsndfile, through which encode reads its inputs";
  return nullptr;
}

#endif

}  // namespace tool
