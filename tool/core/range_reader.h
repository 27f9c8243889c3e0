// An http:// file read by byte ranges, as the add-on's user procedures: so
// a file whose index follows its audio, which a sequential download cannot
// use, plays from a server that accepts ranges, each seek a new request.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zova/host_table.h"

namespace tool {

struct KeptBytes;

class RangeReader {
 public:
  // Ahead of each read that misses, this much more is fetched: a few
  // seconds of CD audio, so that playing in order costs few requests.
  static constexpr uint32_t kReadAhead = 1 << 20;
  // Requests allowed before the audio's rate is known (the probe, the
  // index, a seek), and then per second of audio the reads have reached.
  static constexpr uint64_t kBaseRequests = 16;
  static constexpr uint64_t kRequestsPerAudioSecond = 4;
  // What keep() holds at most.
  static constexpr uint64_t kKeepLimit = uint64_t{8} << 20;

  RangeReader() = default;
  ~RangeReader();
  RangeReader(const RangeReader&) = delete;
  RangeReader& operator=(const RangeReader&) = delete;

  enum class Probe { ranges, no_ranges, failed };
  // Asks the server for the first read-ahead: `ranges` when it answers 206
  // with the file's size; `failed` with `why` set to the whole reason.
  Probe open(const std::string& url, std::string* why);

  static const UserFileProcs procs;

  // The file's bytes per second of audio, once the stream knows its length.
  void set_bytes_per_second(double bytes) { bytes_per_second_ = bytes; }
  // What went wrong with the last failed read, "" when none did.
  const std::string& failure() const { return failure_; }
  uint64_t requests() const { return requests_; }
  // From now on each range fetched, and the one held now, is also copied
  // into `into` (null: no more), up to a bound past which `into` is emptied.
  void keep(KeptBytes* into);
  uint64_t fetched() const { return fetched_; }

 private:
  bool fetch(uint64_t from, uint64_t count);
  void copy_to_keep();
  uint32_t read(void* buffer, uint32_t length);
  static RangeReader* self(void* user) { return static_cast<RangeReader*>(user); }

  std::string url_;
  void* easy_ = nullptr;
  uint64_t size_ = 0;
  uint64_t position_ = 0;
  uint64_t buffer_start_ = 0;
  std::vector<uint8_t> buffer_;
  uint64_t requests_ = 0;
  uint64_t fetched_ = 0;
  uint64_t furthest_ = 0;  // the furthest byte a read reached
  double bytes_per_second_ = 0;
  std::string failure_;
  KeptBytes* keep_ = nullptr;
  uint64_t kept_bytes_ = 0;

  struct Transfer;
  friend struct Transfer;
};

}  // namespace tool
