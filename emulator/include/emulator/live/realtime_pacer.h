// Keeps board time in step with wall time, for a live console or a
// debugger session: the board runs ahead in slices, and after each one the
// pacer sleeps until the wall clock has caught up with it.
//
// Sleeping to the absolute wall time that matches the board time (not for
// the slice's length) keeps sleep overshoot from adding up. When the host
// cannot keep up and the board falls more than kMaxLag behind, the pacer
// gives that time up (slipped()) instead of racing to catch up later.
#pragma once

#include <chrono>
#include <functional>

#include "models/sim_time.h"

namespace emulator::live {

class RealTimePacer {
 public:
  using Clock = std::function<std::chrono::nanoseconds()>;  // a monotonic wall clock
  using Sleeper = std::function<void(std::chrono::nanoseconds)>;
  static constexpr std::chrono::nanoseconds kMaxLag = std::chrono::milliseconds(200);

  // The steady clock and the thread's sleep.
  RealTimePacer();
  RealTimePacer(Clock clock, Sleeper sleep);

  // The board has reached `board`. The first call (or the first after
  // restart()) only notes where board and wall time stand; later calls
  // sleep while the board is ahead. Returns drift().
  std::chrono::nanoseconds pace(models::Picoseconds board);
  // The board stood still (halted by the debugger): the next pace()
  // anchors afresh, so the pause is not caught up on.
  void restart();

  // Wall time since the anchor minus board time since it, at the last
  // pace(): above zero the board is behind (or the sleep overshot).
  std::chrono::nanoseconds drift() const { return drift_; }
  std::chrono::nanoseconds maxDrift() const { return max_drift_; }
  // Wall time given up because the board was more than kMaxLag behind.
  std::chrono::nanoseconds slipped() const { return slipped_; }

 private:
  Clock clock_;
  Sleeper sleep_;
  bool anchored_ = false;
  std::chrono::nanoseconds wall_anchor_{0};
  models::Picoseconds board_anchor_{0};
  std::chrono::nanoseconds drift_{0};
  std::chrono::nanoseconds max_drift_{0};
  std::chrono::nanoseconds slipped_{0};
};

}  // namespace emulator::live
