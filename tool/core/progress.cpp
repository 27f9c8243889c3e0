/*
 * Keeps one live status line on stderr and prints whole lines without mixing them with it. When
 * enabled, a thread redraws the line from the jobs that begin adds and end closes, until stop
 * joins it and clears the line. NetworkWait objects register pending waits, and a long one takes
 * the line over. Jobs, waits and the terminal each have their own mutex, and no function here
 * holds two of them at once.
 */
#include "core/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>

namespace tool {

namespace {

// Held across both the write and the update of shown_line, so that the record and the screen
// agree.
std::mutex stderr_mutex;
std::string shown_line;  // what is on the terminal now, guarded by stderr_mutex

// Repeats after a partial write; an error ends it, so a closed stderr cannot keep it looping.
void write_stderr(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Returns to column 0, overwrites, then erases to the end of the line, which removes the rest of a
// longer previous text. An empty line clears it.
void show_line(const std::string& line) {
  const std::lock_guard<std::mutex> lock(stderr_mutex);
  if (line == shown_line) return;
  write_stderr("\r" + line + "\033[K");
  shown_line = line;
  if (line.empty()) write_stderr("\r");
}

// Columns of a terminal line: every byte but UTF-8 continuation bytes.
size_t columns(const std::string& text) {
  size_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// The first `limit` columns of `text`, never splitting a UTF-8 sequence.
std::string first_columns(const std::string& text, size_t limit) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // The count moves only at the first byte of a character, so the cut falls just before one.
    // With a limit of 2, "aéb" returns its first three bytes, "aé".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && n++ == limit)
      return text.substr(0, i);
  }
  return text;
}

// The terminal's width now, so that a resize applies from the next drawing.
size_t terminal_width() {
  struct winsize size {};
  // The call fails when stderr is not a terminal, and some terminals report 0 columns; both get
  // 80.
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace

namespace {

struct Wait {
  std::string name;
  std::chrono::steady_clock::time_point since;
};
std::mutex waits_mutex;
std::map<uint64_t, Wait> waits;  // by id, the oldest first
// Ids only rise, which is what makes the first entry of the map the longest wait.
uint64_t next_wait_id = 0;

}  // namespace

// Registers a wait for as long as the object lives. The clock is read under the lock, so ids and
// start times have the same order.
NetworkWait::NetworkWait(const std::string& name) {
  const std::lock_guard<std::mutex> lock(waits_mutex);
  id_ = next_wait_id++;
  waits.emplace(id_, Wait{name, std::chrono::steady_clock::now()});
}

NetworkWait::~NetworkWait() {
  const std::lock_guard<std::mutex> lock(waits_mutex);
  waits.erase(id_);
}

// Checking the oldest wait is enough: if it is too short, so are the others. The results are set
// even when a wait is too short, but left alone when there is none.
bool longest_network_wait(double at_least, std::string* name, double* seconds) {
  const std::lock_guard<std::mutex> lock(waits_mutex);
  if (waits.empty()) return false;
  const Wait& oldest = waits.begin()->second;
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - oldest.since).count();
  *name = oldest.name;
  return *seconds >= at_least;
}

void print_error_line(const std::string& line) {
  const std::lock_guard<std::mutex> lock(stderr_mutex);
  std::string text;
  if (!shown_line.empty()) text = "\r\033[K";
  text += line + "\n";
  write_stderr(text);
  // Forgetting the line makes the next show_line draw it again, even with the same text.
  shown_line.clear();
}

void print_output_line(const std::string& line) {
  const std::lock_guard<std::mutex> lock(stderr_mutex);
  // stdout may be the same terminal, so the status line is erased before the text is printed.
  if (!shown_line.empty()) write_stderr("\r\033[K");
  shown_line.clear();
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushed under the lock, so that the text is out before the status line can be drawn again.
  std::fflush(stdout);
}

// Writes m:ss, or h:mm:ss from one hour, cutting and not rounding. At rate 48000 with one decimal,
// 3000000 frames are 62 s and 24000 frames over, which gives "1:02.5".
std::string format_clock(uint64_t frames, uint32_t rate, int decimals) {
  if (rate == 0) return "?";
  uint64_t scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;
  const uint64_t seconds = frames / rate;
  // Multiplied before dividing, as the remainder over the rate alone would always be 0.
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
  // When disabled there is no thread, begin returns null and end accepts it, so callers need no
  // checks of their own.
  if (enabled_) thread_ = std::thread([this] { run(); });
}

Progress::~Progress() {
  stop();
}

// May be called early and again by the destructor; the second call does nothing.
void Progress::stop() {
  if (!enabled_ || stopped_) return;
  stopped_ = true;
  {
    // Set under the lock, or the thread could test the flag, miss the notification and sleep out
    // its interval.
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  // Only after the join, since a running thread could draw the line again.
  show_line("");
}

// The caller keeps the pointer while other jobs begin, so jobs_ must be a container whose growth
// leaves its elements in place.
Progress::Job* Progress::begin(const std::string& name, uint32_t rate, uint64_t total_frames) {
  if (!enabled_) return nullptr;
  const std::lock_guard<std::mutex> lock(mutex_);
  Job& job = jobs_.emplace_back();
  job.name = name;
  job.rate = rate;
  job.total_frames = total_frames;
  // Only the first drawing is hurried; later jobs wait for the next regular one.
  if (!first_drawn_) wake_.notify_all();
  return &job;
}

void Progress::end(Job* job) {
  if (job == nullptr) return;
  const std::lock_guard<std::mutex> lock(mutex_);
  // The job stays in jobs_, because the speed and the summary still count its frames.
  job->active = false;
  ++finished_;
}

std::string fit_progress_line(const std::string& prefix, std::string name, const std::string& stats,
                              std::string speed, size_t width) {
  // One column is left free: a line that fills the last column makes some
  // terminals wrap, and the next redraw would leave the wrapped part behind.
  // What gives way, in order: the speed, the name (down to 12 columns, with
  // "..."), then whatever does not fit.
  const size_t room = width > 1 ? width - 1 : 0;
  const size_t fixed = columns(prefix) + columns(stats);
  if (fixed + columns(name) + columns(speed) > room) speed.clear();
  if (fixed + columns(name) > room && columns(name) > 12) {
    // Comparing before subtracting keeps the unsigned difference from wrapping. With room 40, 26
    // fixed columns and a 30-column name, keep is 14: 11 columns and "...". If the minimum of 12
    // is too much, the last cut shortens the line.
    const size_t keep = room > fixed + 12 ? room - fixed : 12;
    name = first_columns(name, keep - 3) + "...";
  }
  return first_columns(prefix + name + stats + speed, room);
}

// A network wait of a second or more replaces the job display. Otherwise one running job shows its
// name and position, and several show their sums.
std::string Progress::render(size_t width) {
  std::string waiting;
  double waited = 0;
  if (longest_network_wait(1.0, &waiting, &waited)) {
    char text[64];
    std::snprintf(text, sizeof text, ": waiting for the server, %.0f s", waited);
    const size_t slash = waiting.rfind('/');
    if (slash != std::string::npos) waiting = waiting.substr(slash + 1);
    return fit_progress_line("", waiting, text, "", width);
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  const Job* only = nullptr;
  size_t active = 0;
  double done_seconds = 0;                   // all jobs, for the speed
  double active_done = 0, active_total = 0;  // running jobs, for the share
  for (const Job& job : jobs_) {
    // A job with rate 0 has no duration and would divide by zero below.
    if (job.rate == 0) continue;
    const double done = static_cast<double>(job.done_frames.load(std::memory_order_relaxed));
    done_seconds += done / job.rate;
    if (!job.active) continue;
    ++active;
    only = &job;
    // Summed in seconds, not frames, so that jobs of different rates weigh by their playing time.
    active_done += done / job.rate;
    active_total += static_cast<double>(job.total_frames) / job.rate;
  }
  // Between inputs (say, while standard input is read) only the count shows.
  if (active == 0) {
    // Between inputs (say, while standard input is read) only the count shows.
    if (inputs_ < 2 || jobs_.empty()) return "";
    char count[64];
    std::snprintf(count, sizeof count, "[%zu/%zu]", finished_, inputs_);
    return first_columns(count, width > 1 ? width - 1 : 0);
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  char text[160];
  std::string prefix, name, stats, speed;
  if (inputs_ > 1) {
    std::snprintf(text, sizeof text, "[%zu/%zu] ", finished_, inputs_);
    prefix = text;
  }
  if (active == 1) {
    name = only->name;
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    const uint64_t done = only->done_frames.load(std::memory_order_relaxed);
    // An empty job counts as complete, which also avoids dividing by zero.
    const double percent =
        only->total_frames == 0 ? 100.0 : 100.0 * static_cast<double>(done) / only->total_frames;
    std::snprintf(text, sizeof text, " %3.0f%% %s / %s", percent,
                  format_clock(done, only->rate, 1).c_str(),
                  format_clock(only->total_frames, only->rate, 1).c_str());
    stats = text;
  } else {
    const double percent = active_total <= 0 ? 100.0 : 100.0 * active_done / active_total;
    // Milliseconds passed as frames at rate 1000 let format_clock serve sums over mixed rates:
    // 90.25 s becomes 90250 and prints "1:30.2".
    std::snprintf(text, sizeof text, "%zu files %3.0f%% %s / %s", active, percent,
                  format_clock(static_cast<uint64_t>(active_done * 1000), 1000, 1).c_str(),
                  format_clock(static_cast<uint64_t>(active_total * 1000), 1000, 1).c_str());
    stats = text;
  }
  // In the first moments the quotient would mean little, so no speed is shown.
  if (elapsed > 0.05) {
    std::snprintf(text, sizeof text, "  %.1fx real time", done_seconds / elapsed);
    speed = text;
  }
  return fit_progress_line(prefix, name, stats, speed, width);
}

std::string fit_summary_line(const std::string& counts, const std::string& audio,
                             const std::string& time, const std::string& speed,
                             const std::string& failures, size_t width) {
  // The counts stay; what gives way, in order: the speed, the time, the
  // duration of audio.
  const size_t room = width > 1 ? width - 1 : 0;
  // From longest to shortest; the first that fits is used. The failures are in each, so they go
  // only if the shortest must be cut.
  const std::string parts[] = {counts + audio + time + speed + failures,
                               counts + audio + time + failures, counts + audio + failures,
                               counts + failures};
  for (const std::string& line : parts)
    if (columns(line) <= room) return line;
  return first_columns(parts[3], room);
}

// With 5 inputs, one refused at open and one failing midway, 4 jobs began and 2 failed: min(4, 5 -
// 2) reports 3 done.
std::string Progress::summary(size_t failed, const char* verb, size_t width) {
  const std::lock_guard<std::mutex> lock(mutex_);
  double seconds = 0;
  size_t files = 0;
  for (const Job& job : jobs_) {
    if (job.rate == 0) continue;
    // Counts the frames really done, so the finished part of a failed file adds to the audio and
    // the speed.
    seconds += static_cast<double>(job.done_frames.load(std::memory_order_relaxed)) / job.rate;
    ++files;
  }
  // An input refused at open never began a job: it is among the failed, not
  // among the files begun, so it is taken from the inputs, once.
  const size_t done = std::min(files, inputs_ >= failed ? inputs_ - failed : 0);
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  char text[200];
  std::snprintf(text, sizeof text, "%s %zu file%s", verb, done, done == 1 ? "" : "s");
  const std::string counts = text;
  const std::string audio =
      ", " + format_clock(static_cast<uint64_t>(seconds * 1000), 1000, 1) + " of audio";
  std::snprintf(text, sizeof text, " in %.1f s", elapsed);
  const std::string time = text;
  std::snprintf(text, sizeof text, " (%.0fx real time)", elapsed > 0 ? seconds / elapsed : 0.0);
  const std::string speed = text;
  std::string failures;
  if (skipped_ > 0) failures += ", " + std::to_string(skipped_) + " skipped";
  if (passed_over_ > 0) failures += ", " + std::to_string(passed_over_) + " passed over";
  if (failed > 0) failures += ", " + std::to_string(failed) + " failed";
  return fit_summary_line(counts, audio, time, speed, failures, width);
}

// Belongs after stop: a thread still running could draw the status line again below the summary.
void Progress::print_summary(size_t failed, const char* verb) {
  if (!enabled_) return;
  print_error_line(summary(failed, verb, terminal_width()));
}

// Draws at once when the first job appears, then every 250 ms; a stop cuts the wait short.
void Progress::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, std::chrono::milliseconds(250),
                   [this] { return stopping_ || (!first_drawn_ && !jobs_.empty()); });
    if (stopping_) break;
    first_drawn_ = true;
    // render takes mutex_ itself, so holding it here would deadlock; it also leaves jobs free to
    // begin and end during a slow terminal write.
    lock.unlock();
    show_line(render(terminal_width()));
    lock.lock();
  }
}

}  // namespace tool
