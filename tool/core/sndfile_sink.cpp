/*
 * Encodes PCM into AIFF or W64 through libsndfile's function table. begin opens the library's file
 * on the output's own descriptor or, without one, on an unlinked scratch file, and gives encode to
 * file_ as its encoder. finish closes the library's file, copies a scratch file into the output
 * and only then finishes the output; abandon closes without copying. In a build without libsndfile
 * the second half is compiled instead, and begin fails with the reason.
 */
#include "core/sndfile_sink.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/files.h"

namespace tool {

#ifdef ZOVA_TOOL_SNDFILE

using Sndfile = SndfileApi;

// What begin sets up for encode, copy_out and the destructor. fd is owned here only when scratch
// is true; otherwise it belongs to the output. The vectors keep their capacity between encode
// calls, so blocks of similar size do not allocate anew.
struct SndfileSink::State {
  const Sndfile* sf = nullptr;
  SNDFILE* file = nullptr;
  PcmLayout layout;
  int fd = -1;
  bool scratch = false;
  std::vector<int32_t> ints;
  std::vector<short> shorts;
  std::vector<float> floats;
};

SndfileSink::SndfileSink(OutputType type) : type_(type) {}

// Also cleans up after a begin that failed halfway, when file is still null. The library's file
// goes before the scratch descriptor it writes through.
SndfileSink::~SndfileSink() {
  if (!state_) return;
  if (state_->file != nullptr) state_->sf->close(state_->file);
  if (state_->scratch && state_->fd >= 0) ::close(state_->fd);
}

bool SndfileSink::begin(const SinkFormat& format, std::string* error) {
  const OutputType type = type_;
  const PcmLayout& layout = format.layout;
  const Tags& tags = format.tags;
  const int direct_fd = file_.library_fd();
  const std::string scratch_folder = file_.scratch_folder();
  state_ = std::make_unique<State>();
  State& s = *state_;
  s.sf = sndfile_api();
  if (s.sf == nullptr) {
    *error = sndfile_missing();
    return false;
  }
  s.layout = layout;
  const int major = type == OutputType::aiff ? SF_FORMAT_AIFF : SF_FORMAT_W64;
  int minor = layout.encoding == PcmEncoding::s16   ? SF_FORMAT_PCM_16
              : layout.encoding == PcmEncoding::s24 ? SF_FORMAT_PCM_24
                                                    : SF_FORMAT_FLOAT;
  SF_INFO info{};
  info.samplerate = static_cast<int>(layout.rate);
  info.channels = static_cast<int>(layout.channels);
  info.format = major | minor;
  if (s.sf->format_check(&info) == 0) {
    *error = "libsndfile cannot write this format with " + std::to_string(layout.channels) +
             " channels at " + std::to_string(layout.rate) + " Hz";
    return false;
  }
  s.scratch = direct_fd < 0;
  if (s.scratch) {
    std::string name = scratch_folder + "/.zova-alac-scratch-XXXXXX";
    s.fd = mkstemp(name.data());
    if (s.fd < 0) {
      *error = "cannot create a scratch file in " + scratch_folder + ": " + std::strerror(errno);
      return false;
    }
    ::unlink(name.c_str());  // gone when closed, whatever happens
  } else {
    s.fd = direct_fd;
  }
  // SF_FALSE keeps the library's close from closing the descriptor: copy_out still reads the
  // scratch file through it, and a direct one stays the output's to close.
  s.file = s.sf->open_fd(s.fd, SFM_WRITE, &info, SF_FALSE);
  if (s.file == nullptr) {
    *error = std::string("libsndfile: ") + s.sf->strerror(nullptr);
    return false;
  }
  if (type == OutputType::aiff) {
    // What AIFF's own text chunks can hold.
    for (const auto& [name, value] : tags) {
      // Names match exactly, case included; a tag with another name gets 0 and is left out.
      const int field = name == "Title"       ? SF_STR_TITLE
                        : name == "Artist"    ? SF_STR_ARTIST
                        : name == "Copyright" ? SF_STR_COPYRIGHT
                        : name == "Comment"   ? SF_STR_COMMENT
                                              : 0;
      if (field != 0) s.sf->set_string(s.file, field, value.c_str());
    }
  }
  file_.set_encoder([this](const uint8_t* pcm, size_t bytes, std::string* why) {
    return encode(pcm, bytes, why);
  });
  return true;
}

bool SndfileSink::encode(const uint8_t* pcm, size_t bytes, std::string* error) {
  State& s = *state_;
  const size_t value_bytes = bytes_per_value(s.layout.encoding);
  // Single values, not frames: 12 bytes of stereo s24 are 4 values, or 2 frames.
  const size_t count = bytes / value_bytes;
  sf_count_t written = 0;
  if (s.layout.encoding == PcmEncoding::s24) {
    // Packed 24-bit values become the top three bytes of 32-bit ones.
    s.ints.resize(count);
    for (size_t i = 0; i < count; ++i) {
      const uint8_t* v = pcm + 3 * i;
      // Bytes 01 02 03 become 0x03020100. The third byte lands in the sign position, so FF FF FF
      // becomes -256 with no separate sign extension.
      s.ints[i] =
          static_cast<int32_t>(uint32_t{v[0]} << 8 | uint32_t{v[1]} << 16 | uint32_t{v[2]} << 24);
    }
    written = s.sf->write_int(s.file, s.ints.data(), static_cast<sf_count_t>(count));
  } else if (s.layout.encoding == PcmEncoding::s16) {
    // Little-endian bytes to the machine's own values.
    s.shorts.resize(count);
    for (size_t i = 0; i < count; ++i)
      s.shorts[i] = static_cast<short>(static_cast<uint16_t>(pcm[2 * i] | pcm[2 * i + 1] << 8));
    written = s.sf->write_short(s.file, s.shorts.data(), static_cast<sf_count_t>(count));
  } else {
    s.floats.resize(count);
    for (size_t i = 0; i < count; ++i) {
      const uint32_t bits = uint32_t{pcm[4 * i]} | uint32_t{pcm[4 * i + 1]} << 8 |
                            uint32_t{pcm[4 * i + 2]} << 16 | uint32_t{pcm[4 * i + 3]} << 24;
      // Takes over the bit pattern instead of converting the number: 00 00 80 3F gives 0x3F800000,
      // which is 1.0.
      std::memcpy(&s.floats[i], &bits, 4);
    }
    written = s.sf->write_float(s.file, s.floats.data(), static_cast<sf_count_t>(count));
  }
  if (written != static_cast<sf_count_t>(count)) {
    *error = std::string("libsndfile: ") + s.sf->strerror(s.file);
    return false;
  }
  return true;
}

void SndfileSink::abandon(uint64_t) {
  // libsndfile lets go of the descriptor before the output closes it.
  file_.set_encoder(nullptr);
  if (state_ && state_->file != nullptr) {
    state_->sf->close(state_->file);
    state_->file = nullptr;
  }
  drop_or_end();
}

bool SndfileSink::finish(uint64_t, std::string* error) {
  // Removed before copy_out, whose writes carry finished file bytes and not PCM to encode.
  file_.set_encoder(nullptr);
  std::string why;
  // An output that has already failed skips the copy, and its own error is reported before the one
  // in why.
  if (file_.failed() || !copy_out(&why)) {
    *error = file_.failed() ? file_.error() : why;
    if (!file_.is_stdout()) file_.discard();
    return false;
  }
  return file_.finish(error);
}

bool SndfileSink::copy_out(std::string* error) {
  OutputFile* output = &file_;
  State& s = *state_;
  const int closed = s.sf->close(s.file);
  // Cleared even when close reports an error, so that the destructor does not close the handle
  // twice.
  s.file = nullptr;
  if (closed != 0) {
    *error = std::string("libsndfile: ") + s.sf->error_number(closed);
    return false;
  }
  if (!s.scratch) return true;
  const off_t end = lseek(s.fd, 0, SEEK_END);
  if (end < 0) {
    *error = std::string("cannot read the scratch file: ") + std::strerror(errno);
    return false;
  }
  const uint64_t size = static_cast<uint64_t>(end);
  uint64_t at = 0;
  std::vector<uint8_t> chunk(1 << 20);
  // A scratch file of 2.5 MiB goes out as two chunks of 1 MiB and one of half a MiB; a failed
  // output ends the loop early and is reported below.
  while (at < size && !output->failed()) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - at));
    if (!read_exactly_at(s.fd, at, chunk.data(), n)) {
      *error = std::string("cannot read the scratch file: ") + std::strerror(errno);
      return false;
    }
    output->write(chunk.data(), n);
    at += n;
  }
  if (output->failed()) {
    *error = output->error();
    return false;
  }
  return true;
}

#else  // no libsndfile in this build

// Empty, but the header's unique_ptr needs a complete type where the destructor is defined.
struct SndfileSink::State {};

SndfileSink::SndfileSink(OutputType type) : type_(type) {}
SndfileSink::~SndfileSink() = default;

bool SndfileSink::begin(const SinkFormat&, std::string* error) {
  *error = sndfile_missing();
  return false;
}

bool SndfileSink::encode(const uint8_t*, size_t, std::string*) {
  return false;
}

bool SndfileSink::finish(uint64_t, std::string*) {
  return false;
}

bool SndfileSink::copy_out(std::string*) {
  return false;
}

void SndfileSink::abandon(uint64_t) {
  drop_or_end();
}

#endif

}  // namespace tool
