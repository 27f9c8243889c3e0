// The M4A output: frames into the "mdat", the index built by the container's
// writer (src/container/m4a_writer.h) from their sizes, the input's tags as
// iTunes items.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>

#include "container/m4a_writer.h"
#include "core/encoded_output.h"
#include "core/scratch_file.h"

namespace tool {

namespace {

// Room after the item list that taggers fill without moving the audio.
constexpr uint64_t kTagPadding = 4096;
// About a second of audio in a chunk: fewer chunk offsets than one a frame,
// and still a short way for a player's seek.
uint32_t frames_per_chunk(uint32_t rate, uint32_t frame_length) {
  const uint32_t per_second = rate / frame_length;
  return per_second < 1 ? 1 : per_second;
}

// The size of an index that comes right after the "ftyp", with the frames
// after it and a media header of `media_header` bytes: where the frames start
// decides whether their offsets need 64 bits, and that the index's size, so
// it is sought until it stands (0 when it does not).
uint64_t settle_movie_size(M4aTrack* track, uint32_t media_header) {
  uint64_t size = 0;
  for (int round = 0; round < 4; ++round) {
    track->first_frame_offset = kM4aFileTypeSize + size + media_header;
    const uint64_t next = m4a_movie_size(*track);
    if (next == size) return size;
    size = next;
  }
  return 0;
}

bool parse_number(const std::string& text, uint32_t limit, uint32_t* value) {
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, *value);
  return error == std::errc() && stop == end && *value <= limit;
}

// "N" or "N/TOTAL" as iTunes' number pair: 8 bytes for trkn, 6 for disk.
bool number_pair(const std::string& value, size_t size, std::string* payload) {
  const size_t slash = value.find('/');
  uint32_t number = 0, total = 0;
  if (!parse_number(value.substr(0, slash), 0xFFFF, &number)) return false;
  if (slash != std::string::npos && !parse_number(value.substr(slash + 1), 0xFFFF, &total))
    return false;
  payload->assign(size, '\0');
  (*payload)[2] = static_cast<char>(number >> 8);
  (*payload)[3] = static_cast<char>(number);
  (*payload)[4] = static_cast<char>(total >> 8);
  (*payload)[5] = static_cast<char>(total);
  return true;
}

// The payload and data class of one tag value; false for a value the item
// cannot hold (a track "three"), which is left out.
bool tag_payload(FourCC code, const std::string& value, std::string* payload, uint32_t* type) {
  *type = kM4aDataInteger;
  uint32_t number = 0;
  if (code == fourcc("trkn")) {
    *type = kM4aDataBinary;
    return number_pair(value, 8, payload);
  }
  if (code == fourcc("disk")) {
    *type = kM4aDataBinary;
    return number_pair(value, 6, payload);
  }
  if (code == fourcc("cpil")) {
    if (!parse_number(value, 1, &number)) return false;
    payload->assign(1, static_cast<char>(number));
    return true;
  }
  if (code == fourcc("tmpo")) {
    if (!parse_number(value, 0xFFFF, &number)) return false;
    payload->assign({static_cast<char>(number >> 8), static_cast<char>(number)});
    return true;
  }
  *type = kM4aDataText;
  *payload = value;
  return true;
}

// The items in the order their keys first appear, each with every value.
class ItemList {
 public:
  explicit ItemList(const EncodeMetadata& metadata) {
    for (const EncodeTag& tag : metadata.tags) {
      FourCC code = 0;
      if (!itunes_item_code(tag.key, &code)) continue;
      const bool free_form = code == fourcc("----");
      if (free_form && tag.name.empty()) continue;
      Entry value;
      if (!tag_payload(code, tag.value, &value.payload, &value.type)) continue;
      Group* group = find(code, free_form ? tag.name : "");
      // Only the first of several numbers counts for the number items.
      if (group->values.empty() || value.type == kM4aDataText) group->values.push_back(value);
    }
    for (const EncodePicture& picture : metadata.pictures) {
      const uint32_t type = picture.mime == "image/jpeg"  ? uint32_t{kM4aDataJpeg}
                            : picture.mime == "image/png" ? uint32_t{kM4aDataPng}
                                                          : 0u;
      if (type == 0 || picture.data.empty() || picture.data.size() > UINT32_MAX / 2) continue;
      find(fourcc("covr"), "")->pictures.push_back({type, &picture.data});
    }
    for (Group& group : groups_) {
      group.data.clear();
      for (const Entry& value : group.values)
        group.data.push_back(M4aData{value.type,
                                     reinterpret_cast<const uint8_t*>(value.payload.data()),
                                     static_cast<uint32_t>(value.payload.size())});
      for (const Picture& picture : group.pictures)
        group.data.push_back(M4aData{picture.type, picture.bytes->data(),
                                     static_cast<uint32_t>(picture.bytes->size())});
      items_.push_back(M4aItem{group.code, group.name.empty() ? nullptr : group.name.c_str(),
                               group.data.data(), static_cast<uint32_t>(group.data.size())});
    }
  }
  const M4aItem* items() const { return items_.data(); }
  uint32_t count() const { return static_cast<uint32_t>(items_.size()); }

 private:
  struct Entry {
    std::string payload;
    uint32_t type = kM4aDataText;
  };
  struct Picture {
    uint32_t type;
    const std::vector<uint8_t>* bytes;
  };
  struct Group {
    FourCC code;
    std::string name;
    std::vector<Entry> values;
    std::vector<Picture> pictures;
    std::vector<M4aData> data;
  };
  Group* find(FourCC code, const std::string& name) {
    for (Group& group : groups_)
      if (group.code == code && group.name == name) return &group;
    groups_.push_back(Group{code, name, {}, {}, {}});
    return &groups_.back();
  }
  std::deque<Group> groups_;
  std::vector<M4aItem> items_;
};

class M4aOutput : public EncodedOutput {
 public:
  explicit M4aOutput(bool index_last) : index_last_(index_last) {}

  bool begin(const EncodedStream& stream, std::string* error) override;
  bool write_frame(const uint8_t* bytes, uint32_t size, uint32_t samples,
                   std::string* error) override;
  bool finish(const std::vector<uint8_t>& config, std::string* error) override;

 private:
  enum class Mode {
    reserved,  // ftyp, a moov's room, mdat: the moov written into its room at the end
    trailing,  // ftyp, mdat, then the moov
    scratch,   // the frames into a scratch file, the whole file at the end
  };
  M4aTrack track(const std::vector<uint8_t>& config) const;
  bool movie_bytes(const M4aTrack& track, uint64_t padding, std::vector<uint8_t>* bytes,
                   std::string* error) const;

  const bool index_last_;
  Mode mode_ = Mode::trailing;
  EncodedStream stream_;
  std::unique_ptr<ItemList> items_;
  std::vector<uint32_t> sizes_;
  uint64_t samples_ = 0;
  uint64_t payload_ = 0;  // frame bytes written
  uint64_t movie_at_ = 0;
  uint64_t movie_room_ = 0;
  uint64_t media_at_ = 0;  // where the mdat header lies
  uint32_t media_header_ = 8;
  uint64_t reserved_frames_ = 0;
  ScratchFile scratch_;
};

M4aTrack M4aOutput::track(const std::vector<uint8_t>& config) const {
  M4aTrack t{};
  t.sample_rate = stream_.rate;
  t.channels = stream_.channels;
  t.sample_size = stream_.bits;
  t.frame_length = stream_.frame_length;
  t.config = config.data();
  t.config_size = static_cast<uint32_t>(config.size());
  t.samples = samples_;
  t.frame_count = sizes_.size();
  t.frame_sizes = sizes_.data();
  t.max_frame_bytes = stream_.max_frame_bytes;
  t.frames_per_chunk = frames_per_chunk(stream_.rate, stream_.frame_length);
  t.items = items_->items();
  t.item_count = items_->count();
  return t;
}

bool M4aOutput::movie_bytes(const M4aTrack& t, uint64_t padding, std::vector<uint8_t>* bytes,
                            std::string* error) const {
  M4aTrack with = t;
  with.padding = padding;
  const uint64_t size = m4a_movie_size(with);
  if (size == 0 || size > (uint64_t{1} << 31)) {
    *error = "the index of this file would pass the 4 GiB an atom can hold";
    return false;
  }
  bytes->assign(static_cast<size_t>(size), 0);
  if (!m4a_write_movie(with, bytes->data(), bytes->size())) {
    *error = "cannot build the file's index";
    return false;
  }
  return true;
}

bool M4aOutput::begin(const EncodedStream& stream, std::string* error) {
  stream_ = stream;
  static const EncodeMetadata kNone;
  items_ = std::make_unique<ItemList>(stream.metadata != nullptr ? *stream.metadata : kNone);
  const bool seekable = file_.seekable();
  if (!seekable || (!index_last_ && !stream.frames)) {
    mode_ = Mode::scratch;
    return scratch_.open(file_, error);
  }
  uint8_t head[kM4aFileTypeSize];
  m4a_file_type(head);
  file_.write(head, sizeof head);
  const uint64_t frames = stream.frames.value_or(0);
  reserved_frames_ = (frames + stream.frame_length - 1) / stream.frame_length;
  // A 64-bit size when the frames could pass 4 GiB, or may, when their count
  // is not known.
  const bool large =
      !stream.frames || reserved_frames_ * stream.max_frame_bytes > UINT32_MAX - 16 - kTagPadding;
  if (index_last_) {
    mode_ = Mode::trailing;
  } else {
    mode_ = Mode::reserved;
    // The largest index the frames can need: every frame at the bound, so
    // that the real one, written last, fits its room.
    uint8_t cookie[48] = {};
    const std::vector<uint8_t> config(cookie, cookie + (stream.channels > 2 ? 48 : 24));
    M4aTrack bound = track(config);
    bound.samples = frames;
    bound.frame_count = reserved_frames_;
    bound.frame_sizes = nullptr;
    bound.padding = kTagPadding;
    if (frames == 0) {
      *error = "the input holds no audio";
      return false;
    }
    movie_room_ = settle_movie_size(&bound, large ? 16 : 8);
    if (movie_room_ == 0 || movie_room_ > (uint64_t{1} << 31)) {
      *error = "the index of this file would pass the 4 GiB an atom can hold";
      return false;
    }
    movie_at_ = kM4aFileTypeSize;
    std::vector<uint8_t> zeros(64 * 1024, 0);
    for (uint64_t left = movie_room_; left > 0;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
      file_.write(zeros.data(), n);
      left -= n;
    }
  }
  media_at_ = file_.written();
  uint8_t media[kM4aMediaHeaderMax];
  media_header_ = m4a_media_header(0, large, media);
  file_.write(media, media_header_);
  if (file_.failed()) {
    *error = file_.error();
    return false;
  }
  return true;
}

bool M4aOutput::write_frame(const uint8_t* bytes, uint32_t size, uint32_t samples,
                            std::string* error) {
  if (sizes_.size() == UINT32_MAX) {
    *error = "more frames than an M4A track can index";
    return false;
  }
  if (mode_ == Mode::reserved && sizes_.size() == reserved_frames_) {
    *error = "the input holds more audio than its header says";
    return false;
  }
  sizes_.push_back(size);
  samples_ += samples;
  payload_ += size;
  if (mode_ == Mode::scratch) return scratch_.write(bytes, size, error);
  if (!file_.write(bytes, size)) {
    *error = file_.error();
    return false;
  }
  return true;
}

bool M4aOutput::finish(const std::vector<uint8_t>& config, std::string* error) {
  if (sizes_.empty()) {
    *error = "the input holds no audio";
    return false;
  }
  M4aTrack t = track(config);
  std::vector<uint8_t> movie;
  uint8_t media[kM4aMediaHeaderMax];
  if (mode_ == Mode::scratch) {
    if (!scratch_.flush(error)) return false;
    uint8_t head[kM4aFileTypeSize];
    m4a_file_type(head);
    file_.write(head, sizeof head);
    const uint32_t media_size = m4a_media_header(payload_, false, media);
    if (index_last_) {
      t.first_frame_offset = kM4aFileTypeSize + media_size;
      if (!movie_bytes(t, kTagPadding, &movie, error)) return false;
      file_.write(media, media_size);
      if (!scratch_.copy_to(&file_, error)) return false;
      file_.write(movie.data(), movie.size());
    } else {
      t.padding = kTagPadding;
      const uint64_t size = settle_movie_size(&t, media_size);
      if (size == 0 || !movie_bytes(t, kTagPadding, &movie, error) || movie.size() != size) {
        if (error->empty()) *error = "cannot build the file's index";
        return false;
      }
      file_.write(movie.data(), movie.size());
      file_.write(media, media_size);
      if (!scratch_.copy_to(&file_, error)) return false;
    }
  } else {
    t.first_frame_offset = media_at_ + media_header_;
    const bool large = media_header_ == 16;
    if (m4a_media_header(payload_, large, media) != media_header_) {
      *error = "the audio outgrew its header";
      return false;
    }
    if (mode_ == Mode::trailing) {
      if (!movie_bytes(t, kTagPadding, &movie, error)) return false;
      file_.write(movie.data(), movie.size());
    } else {
      // The room left by an index smaller than its bound goes to the padding.
      const uint64_t bare = m4a_movie_size(t);
      if (bare == 0 || bare > movie_room_) {
        *error = "cannot build the file's index";
        return false;
      }
      if (!movie_bytes(t, movie_room_ - bare, &movie, error)) return false;
      if (movie.size() != movie_room_) {
        *error = "the file's index does not fit its room";
        return false;
      }
      file_.write_at(movie_at_, movie.data(), movie.size());
    }
    file_.write_at(media_at_, media, media_header_);
  }
  if (file_.failed()) {
    *error = file_.error();
    return false;
  }
  return file_.finish(error);
}

}  // namespace

std::unique_ptr<EncodedOutput> make_m4a_output(bool index_last) {
  return std::make_unique<M4aOutput>(index_last);
}

}  // namespace tool
