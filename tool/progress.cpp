/*
 * Draws a status line on standard error from a thread of its own and keeps it from mixing with the
 * lines other threads print. begin and end keep the list of jobs, render sums it up, and show_line
 * puts the result on the terminal. stderr_mutex guards the terminal and mutex_ the jobs; run lets
 * go of mutex_ before drawing, so the two are not held together.
 */
#include "progress.h"

#include <unistd.h>

#include <cstdio>

namespace tool {

namespace {

std::mutex stderr_mutex;
std::string shown_line;  // what is on the terminal now, guarded by stderr_mutex

// One write may take just part of the text, so it goes on from there. On an error the rest is
// dropped, as there is nowhere left to report it.
void write_stderr(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void show_line(const std::string& line) {
  const std::lock_guard<std::mutex> lock(stderr_mutex);
  if (line == shown_line) return;
  // Back to the first column, then \033[K clears what a longer line left behind it.
  write_stderr("\r" + line + "\033[K");
  shown_line = line;
  if (line.empty()) write_stderr("\r");
}

}  // namespace

void print_error_line(const std::string& line) {
  const std::lock_guard<std::mutex> lock(stderr_mutex);
  std::string text;
  if (!shown_line.empty()) text = "\r\033[K";
  text += line + "\n";
  write_stderr(text);
  // Forgetting the wiped line makes the next show_line draw again even if its text is the same.
  shown_line.clear();
}

// Standard output may be the same terminal, so the status line is wiped first. The flush happens
// under the lock, so that no new status line gets in before the text.
void print_output_line(const std::string& line) {
  const std::lock_guard<std::mutex> lock(stderr_mutex);
  if (!shown_line.empty()) write_stderr("\r\033[K");
  shown_line.clear();
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string format_clock(uint64_t frames, uint32_t rate, int decimals) {
  if (rate == 0) return "?";
  uint64_t scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;
  const uint64_t seconds = frames / rate;
  // The remainder is cut, not rounded: 66150 frames at 44100 Hz leave 22050, and 22050 * 1000 /
  // 44100 = 500 gives "0:01.500" with 3 decimals.
  const uint64_t part = frames % rate * scale / rate;
  char fraction[32] = "";
  if (decimals > 0)
    std::snprintf(fraction, sizeof fraction, ".%0*llu", decimals,
                  static_cast<unsigned long long>(part));
  char text[96];
  if (seconds >= 3600) {
    std::snprintf(
        text, sizeof text, "%llu:%02u:%02u%s", static_cast<unsigned long long>(seconds / 3600),
        static_cast<unsigned>(seconds / 60 % 60), static_cast<unsigned>(seconds % 60), fraction);
  } else {
    std::snprintf(text, sizeof text, "%u:%02u%s", static_cast<unsigned>(seconds / 60),
                  static_cast<unsigned>(seconds % 60), fraction);
  }
  return text;
}

Progress::Progress(bool enabled, size_t inputs)
    : enabled_(enabled), inputs_(inputs), started_(std::chrono::steady_clock::now()) {
  // Started in the body, when the members are built, because run uses them at once.
  if (enabled_) thread_ = std::thread([this] { run(); });
}

Progress::~Progress() {
  if (!enabled_) return;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex, so that the thread cannot miss it between its test and its sleep.
    stopping_ = true;
  }
  wake_.notify_all();
  // Must come before the wipe, or the thread could still draw a line that nothing would remove.
  thread_.join();
  show_line("");
}

// Returns null when progress is off, which end accepts. The pointer is kept while other jobs are
// added, so jobs_ must be a container that leaves its elements in place.
Progress::Job* Progress::begin(const std::string& name, uint32_t rate, uint64_t total_frames) {
  if (!enabled_) return nullptr;
  const std::lock_guard<std::mutex> lock(mutex_);
  Job& job = jobs_.emplace_back();
  job.name = name;
  job.rate = rate;
  job.total_frames = total_frames;
  if (!first_drawn_) wake_.notify_all();
  return &job;
}

void Progress::end(Job* job) {
  if (job == nullptr) return;
  const std::lock_guard<std::mutex> lock(mutex_);
  // The job stays in the list, since its frames still count towards the overall speed.
  job->active = false;
  ++finished_;
}

std::string Progress::render() {
  const std::lock_guard<std::mutex> lock(mutex_);
  const Job* only = nullptr;
  size_t active = 0;
  double done_seconds = 0;                   // all jobs, for the speed
  double active_done = 0, active_total = 0;  // running jobs, for the share
  for (const Job& job : jobs_) {
    // Without a rate there are no seconds to add, and the division would fail.
    if (job.rate == 0) continue;
    const double done = static_cast<double>(job.done_frames.load(std::memory_order_relaxed));
    done_seconds += done / job.rate;
    if (!job.active) continue;
    ++active;
    only = &job;
    active_done += done / job.rate;
    active_total += static_cast<double>(job.total_frames) / job.rate;
  }
  // An empty line makes show_line wipe the status.
  if (active == 0) return "";
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  char text[160];
  std::string line;
  if (inputs_ > 1) {
    std::snprintf(text, sizeof text, "[%zu/%zu] ", finished_, inputs_);
    line += text;
  }
  if (active == 1) {
    std::string name = only->name;
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    // 29 characters and three dots make 32.
    if (name.size() > 32) name = name.substr(0, 29) + "...";
    const uint64_t done = only->done_frames.load(std::memory_order_relaxed);
    const double percent =
        only->total_frames == 0 ? 100.0 : 100.0 * static_cast<double>(done) / only->total_frames;
    std::snprintf(text, sizeof text, "%s %3.0f%% %s / %s", name.c_str(), percent,
                  format_clock(done, only->rate, 1).c_str(),
                  format_clock(only->total_frames, only->rate, 1).c_str());
  } else {
    // Weighed by seconds, since rates may differ: 30 of 60 seconds and 0 of 240 give 30 / 300, or
    // 10%.
    const double percent = active_total <= 0 ? 100.0 : 100.0 * active_done / active_total;
    // Milliseconds serve as frames at a rate of 1000, so 90.5 seconds become 90500 and show as
    // 1:30.5.
    std::snprintf(text, sizeof text, "%zu files %3.0f%% %s / %s", active, percent,
                  format_clock(static_cast<uint64_t>(active_done * 1000), 1000, 1).c_str(),
                  format_clock(static_cast<uint64_t>(active_total * 1000), 1000, 1).c_str());
  }
  line += text;
  // Right after the start the quotient would say little. Later, 600 seconds of audio done in 5
  // give 120.0x.
  if (elapsed > 0.05) {
    std::snprintf(text, sizeof text, "  %.1fx real time", done_seconds / elapsed);
    line += text;
  }
  return line;
}

void Progress::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    // The first job ends the wait at once; after that the line is redrawn about every 250 ms.
    wake_.wait_for(lock, std::chrono::milliseconds(250),
                   [this] { return stopping_ || (!first_drawn_ && !jobs_.empty()); });
    if (stopping_) break;
    first_drawn_ = true;
    // render locks the same mutex, so holding it here would deadlock.
    lock.unlock();
    show_line(render());
    lock.lock();
  }
}

}  // namespace tool
