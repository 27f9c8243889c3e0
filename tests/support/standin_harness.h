// Driving the host stand-in from tests: counter snapshots, scoped fault
// controls and temporary files (support/addon.h loads the add-on into it).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zova/host_table.h"
#include "zova/standin_testing.h"

ZovaCounters standin_counters();

// What changed between two snapshots (live counts may go down: signed).
struct CounterDelta {
  int64_t files_live;
  int64_t file_close_calls;
  int64_t bad_closes;
  int64_t file_open_calls;
  int64_t file_open_url_calls;
  int64_t file_open_user_calls;
  int64_t create_stream_calls;
  int64_t streams_live;
  int64_t set_stream_calls;
};
CounterDelta counter_delta(const ZovaCounters& before, const ZovaCounters& after);

// Sets the faults of files opened while it lives; restores "no faults" after.
class ScopedFileFaults {
 public:
  explicit ScopedFileFaults(const ZovaFileFaults& faults) { zova_test_set_file_faults(&faults); }
  ~ScopedFileFaults() { zova_test_set_file_faults(nullptr); }
  ScopedFileFaults(const ScopedFileFaults&) = delete;
  ScopedFileFaults& operator=(const ScopedFileFaults&) = delete;
};

// Sets how URLs opened while it lives are downloaded; restores the default after.
class ScopedDownload {
 public:
  explicit ScopedDownload(const ZovaDownloadControl& control) { zova_test_set_download(&control); }
  ~ScopedDownload() { zova_test_set_download(nullptr); }
  ScopedDownload(const ScopedDownload&) = delete;
  ScopedDownload& operator=(const ScopedDownload&) = delete;
};

// Manual download control with `initial` bytes arrived at open.
ZovaDownloadControl manual_download(uint64_t initial);
// Thread download control with no delay, stall or failure.
ZovaDownloadControl thread_download();
inline constexpr ZovaFileFaults kNoFileFaults = {0, -1, UINT64_MAX};

// A file in the temporary directory holding `bytes`, removed again at destruction.
class TempFile {
 public:
  explicit TempFile(const std::vector<uint8_t>& bytes);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }
  std::string url() const { return "file://" + path_; }

 private:
  std::string path_;
};

// `count` bytes where byte i is a function of i, so a misplaced byte shows.
std::vector<uint8_t> pattern_bytes(size_t count);
