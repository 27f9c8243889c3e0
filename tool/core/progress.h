// The progress line on a terminal, and the one place that writes to
// standard error, so that messages never tear the line apart.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace tool {

// Writes one line to standard error; clears the progress line first and lets
// it be drawn again afterwards.
void print_error_line(const std::string& line);
// The same for a line of results on standard output.
void print_output_line(const std::string& line);

// While one lives, the progress line (where there is one) says that `name`
// waits for the server, once the wait has lasted a second: during a
// stream's creation as well as while it plays.
class NetworkWait {
 public:
  explicit NetworkWait(const std::string& name);
  ~NetworkWait();
  NetworkWait(const NetworkWait&) = delete;
  NetworkWait& operator=(const NetworkWait&) = delete;

 private:
  uint64_t id_;
};

// The longest wait going on: its name and seconds; false when none has
// lasted `at_least` seconds.
bool longest_network_wait(double at_least, std::string* name, double* seconds);

class Progress {
 public:
  // With `enabled` false nothing is ever drawn.
  Progress(bool enabled, size_t inputs);
  ~Progress();  // stops drawing and clears the line
  // The same, earlier: nothing is drawn afterwards.
  void stop();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  struct Job {
    std::string name;
    uint32_t rate = 0;
    uint64_t total_frames = 0;
    std::atomic<uint64_t> done_frames{0};
    std::atomic<bool> active{true};
  };

  // The job stays valid as long as the Progress does.
  Job* begin(const std::string& name, uint32_t rate, uint64_t total_frames);
  static void advance(Job* job, uint64_t frames) {
    if (job != nullptr) job->done_frames.fetch_add(frames, std::memory_order_relaxed);
  }
  void end(Job* job);

  // The status text for the current state, at most `width` - 1 columns so
  // that the terminal never wraps it; empty when nothing is running.
  std::string render(size_t width);

  // The closing line: files, audio duration, time and speed, and `failed`
  // inputs counted apart (those refused at open among them), within `width`
  // - 1 columns.
  std::string summary(size_t failed, const char* verb, size_t width = SIZE_MAX);
  // Inputs the summary names apart from those run: outputs kept by
  // --skip-existing, and files under -r folders that hold no ALAC.
  void set_not_run(size_t skipped, size_t passed_over) {
    skipped_ = skipped;
    passed_over_ = passed_over;
  }
  // Writes the summary on the terminal (only when the line is enabled).
  void print_summary(size_t failed, const char* verb);

 private:
  void run();

  const bool enabled_;
  const size_t inputs_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  // The line is drawn as soon as the first input starts, then a few times a second.
  bool first_drawn_ = false;
  std::deque<Job> jobs_;
  size_t finished_ = 0;
  size_t skipped_ = 0;
  size_t passed_over_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::thread thread_;
  bool stopped_ = false;
};

// The progress line from its parts, within `width` - 1 columns (a line that
// fills the last column wraps on some terminals): the speed goes first, then
// the name is shortened (to 12 columns at the least, ending in "..."), then
// the rest is cut. Columns count UTF-8 sequences, which are never split.
std::string fit_progress_line(const std::string& prefix, std::string name, const std::string& stats,
                              std::string speed, size_t width);

// "1:02:03.4" or "3:07.250": a position given in PCM frames, with
// `decimals` digits of the second, truncated.
// The summary's parts at `width`: the counts and failures stay, the speed,
// then the time, then the audio's duration give way.
std::string fit_summary_line(const std::string& counts, const std::string& audio,
                             const std::string& time, const std::string& speed,
                             const std::string& failures, size_t width);
std::string format_clock(uint64_t frames, uint32_t rate, int decimals);

}  // namespace tool
