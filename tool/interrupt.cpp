/*
 * Records a stop signal for the running work to poll, and once that work has wound up ends the
 * process by the same signal.
 */
#include "interrupt.h"

#include <signal.h>

#include <atomic>

namespace tool {

namespace {

std::atomic<int> caught{0};

void on_signal(int number) {
  caught.store(number);
}

}  // namespace

void interrupt_install() {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
}

bool interrupt_requested() {
  return caught.load(std::memory_order_relaxed) != 0;
}

void interrupt_finish() {
  const int number = caught.load();
  if (number == 0) return;
  // The default action must be back before raise, or on_signal would merely run again.
  signal(number, SIG_DFL);
  raise(number);
}

}  // namespace tool
