// The CAF output: the packet table before the audio, so that the file
// streams. Where the input tells its length and the output can go back, the
// head is reserved ahead from the packet count at the bound of a frame, and
// written over its room at the end, a "free" chunk taking what the real table
// leaves; otherwise the frames go through a scratch file.
#include <charconv>
#include <cstring>

#include "container/caf_writer.h"
#include "core/encoded_output.h"
#include "core/scratch_file.h"
#include "tags/text_pairs.h"

namespace tool {

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// "N" or "N/TOTAL" as the add-on names the two, each left out when 0.
void number_pairs(const std::string& value, const char* number, const char* total, Pairs* out) {
  const size_t slash = value.find('/');
  const std::string parts[2] = {value.substr(0, slash),
                                slash == std::string::npos ? "" : value.substr(slash + 1)};
  const char* names[2] = {number, total};
  for (int i = 0; i < 2; ++i) {
    uint32_t n = 0;
    const char* end = parts[i].data() + parts[i].size();
    const auto [stop, error] = std::from_chars(parts[i].data(), end, n);
    if (error == std::errc() && stop == end && n != 0)
      out->emplace_back(text_pair_key(names[i]), std::to_string(n));
  }
}

// The text pairs of the tags: each under the CAF key of the add-on's name for
// it, so that the reader gives back the names an M4A file of the same tags
// gives.
Pairs text_pairs(const EncodeMetadata& metadata) {
  Pairs pairs;
  for (const EncodeTag& tag : metadata.tags) {
    const std::string name = tag_name_of(tag);
    if (name.empty() || tag.value.empty()) continue;
    if (tag.key == "trkn") {
      number_pairs(tag.value, "Track", "TotalTracks", &pairs);
    } else if (tag.key == "disk") {
      number_pairs(tag.value, "Disc", "TotalDiscs", &pairs);
    } else {
      pairs.emplace_back(text_pair_key(name.c_str()), tag.value);
    }
  }
  return pairs;
}

class CafOutput : public EncodedOutput {
 public:
  bool begin(const EncodedStream& stream, std::string* error) override;
  bool write_frame(const uint8_t* bytes, uint32_t size, uint32_t samples,
                   std::string* error) override;
  bool finish(const std::vector<uint8_t>& config, std::string* error) override;

 private:
  CafStream caf(const std::vector<uint8_t>& config) const;

  EncodedStream stream_;
  Pairs pairs_;
  std::vector<CafTextPair> pair_view_;
  std::vector<uint32_t> sizes_;
  uint64_t samples_ = 0;
  uint64_t room_ = 0;  // the head reserved ahead; 0 when the frames go to the scratch file
  uint64_t reserved_packets_ = 0;
  ScratchFile scratch_;
};

CafStream CafOutput::caf(const std::vector<uint8_t>& config) const {
  CafStream s{};
  s.sample_rate = stream_.rate;
  s.channels = stream_.channels;
  s.sample_size = stream_.bits;
  s.frame_length = stream_.frame_length;
  s.config = config.data();
  s.config_size = static_cast<uint32_t>(config.size());
  s.samples = samples_;
  s.packet_count = sizes_.size();
  s.packet_sizes = sizes_.data();
  s.max_packet_bytes = stream_.max_frame_bytes;
  s.pairs = pair_view_.data();
  s.pair_count = static_cast<uint32_t>(pair_view_.size());
  return s;
}

bool CafOutput::begin(const EncodedStream& stream, std::string* error) {
  stream_ = stream;
  if (stream.metadata != nullptr) pairs_ = text_pairs(*stream.metadata);
  for (const auto& [key, value] : pairs_) pair_view_.push_back({key.c_str(), value.c_str()});
  if (!file_.seekable() || !stream.frames) return scratch_.open(file_, error);
  if (*stream.frames == 0) {
    *error = "the input holds no audio";
    return false;
  }
  reserved_packets_ = (*stream.frames + stream.frame_length - 1) / stream.frame_length;
  // The bound's configuration has the real one's size: only its bytes wait
  // for the frames.
  const std::vector<uint8_t> config(stream.channels > 2 ? 48 : 24, 0);
  CafStream bound = caf(config);
  bound.samples = *stream.frames;
  bound.packet_count = reserved_packets_;
  room_ = caf_head_room(bound);
  if (room_ == 0) {
    *error = "more frames than a CAF packet table can count";
    return false;
  }
  const std::vector<uint8_t> zeros(static_cast<size_t>(room_), 0);
  if (!file_.write(zeros.data(), zeros.size())) {
    *error = file_.error();
    return false;
  }
  return true;
}

bool CafOutput::write_frame(const uint8_t* bytes, uint32_t size, uint32_t samples,
                            std::string* error) {
  if (room_ != 0 && sizes_.size() == reserved_packets_) {
    *error = "the input holds more audio than its header says";
    return false;
  }
  sizes_.push_back(size);
  samples_ += samples;
  if (room_ == 0) return scratch_.write(bytes, size, error);
  if (!file_.write(bytes, size)) {
    *error = file_.error();
    return false;
  }
  return true;
}

bool CafOutput::finish(const std::vector<uint8_t>& config, std::string* error) {
  if (sizes_.empty()) {
    *error = "the input holds no audio";
    return false;
  }
  CafStream s = caf(config);
  s.room = room_;
  std::vector<uint8_t> head(static_cast<size_t>(caf_head_size(s)));
  if (head.empty() || !caf_write_head(s, head.data(), head.size())) {
    *error = "cannot build the file's packet table";
    return false;
  }
  if (room_ != 0) {
    file_.write_at(0, head.data(), head.size());
  } else {
    file_.write(head.data(), head.size());
    if (!scratch_.copy_to(&file_, error)) return false;
  }
  if (file_.failed()) {
    *error = file_.error();
    return false;
  }
  return file_.finish(error);
}

}  // namespace

std::unique_ptr<EncodedOutput> make_caf_output() {
  return std::make_unique<CafOutput>();
}

}  // namespace tool
