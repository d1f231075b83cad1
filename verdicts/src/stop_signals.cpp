/*
 * Records a first SIGINT or SIGTERM in a flag to be polled, and turns signal numbers into an exit
 * status and message text.
 */
#include "verdicts/stop_signals.h"

#include <atomic>
#include <csignal>

#include "verdicts/expectations.h"

namespace models {

namespace {

// Lock-free, so that the handler may store to it.
std::atomic<int> stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void onStopSignal(int signal) {
  // A nonzero old value means a stop was already requested, so a second signal of either kind gets
  // its default action, ending the process.
  if (stop_signal.exchange(signal) != 0) {
    std::signal(signal, SIG_DFL);
    std::raise(signal);
  }
}

}  // namespace

void catchStopSignals() {
  std::signal(SIGINT, onStopSignal);
  std::signal(SIGTERM, onStopSignal);
}

// Zero until a caught signal arrives.
int stopSignal() { return stop_signal.load(std::memory_order_relaxed); }

std::string signalName(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    default: return "signal " + std::to_string(signal);
  }
}

// Shell convention: SIGINT, 2, gives 130.
int interruptedStatus(int signal) { return 128 + signal; }

std::string interruptedText(int signal, Picoseconds at) {
  return "interrupted by " + signalName(signal) + " at " + formatBoardTime(at);
}

}  // namespace models
