#include "core/interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tool {

namespace {

// Long enough for a read loop to notice and clean up after itself; short
// enough that the user sees the tool stop at once.
constexpr auto kGrace = std::chrono::milliseconds(300);

std::atomic<int> caught{0};

std::mutex mutex;
std::condition_variable changed;
bool finished = false;
std::vector<std::string> temporaries;

sigset_t handled_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

[[noreturn]] void die_of(int number) {
  signal(number, SIG_DFL);
  const sigset_t set = handled_signals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(number);
  _exit(128 + number);
}

// Waits for a signal, lets the work stop on its own, and when a call still
// runs after the grace period (a creation blocked on a download, a host call
// that takes long), removes the temporary outputs and ends the process.
void watch() {
  const sigset_t set = handled_signals();
  int number = 0;
  while (sigwait(&set, &number) != 0) {
  }
  caught.store(number);
  std::unique_lock<std::mutex> lock(mutex);
  if (changed.wait_for(lock, kGrace, [] { return finished; })) return;
  for (const std::string& path : temporaries) unlink(path.c_str());
  temporaries.clear();
  die_of(number);
}

}  // namespace

void interrupt_install() {
  const sigset_t set = handled_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(watch).detach();
}

bool interrupt_requested() {
  return caught.load(std::memory_order_relaxed) != 0;
}

void interrupt_finish() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    finished = true;
  }
  changed.notify_all();
  const int number = caught.load();
  if (number != 0) die_of(number);
}

void interrupt_track_file(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex);
  temporaries.push_back(path);
}

void interrupt_forget_file(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex);
  temporaries.erase(std::remove(temporaries.begin(), temporaries.end(), path), temporaries.end());
}

}  // namespace tool
