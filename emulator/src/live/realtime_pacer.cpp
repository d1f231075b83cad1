/*
 * Holds emulated board time to wall time by sleeping until each board instant is due, counted from
 * a pair of anchors.
 */
#include "emulator/live/realtime_pacer.h"

#include <algorithm>
#include <thread>

namespace emulator::live {

RealTimePacer::RealTimePacer()
    : RealTimePacer([] { return std::chrono::steady_clock::now().time_since_epoch(); },
                    [](std::chrono::nanoseconds duration) { std::this_thread::sleep_for(duration); }) {}

RealTimePacer::RealTimePacer(Clock clock, Sleeper sleep) : clock_(std::move(clock)), sleep_(std::move(sleep)) {}

void RealTimePacer::restart() { anchored_ = false; }

std::chrono::nanoseconds RealTimePacer::pace(models::Picoseconds board) {
  if (!anchored_) {
    anchored_ = true;
    wall_anchor_ = clock_();
    board_anchor_ = board;
    drift_ = {};
    return drift_;
  }
  const auto due = wall_anchor_ + std::chrono::duration_cast<std::chrono::nanoseconds>(board - board_anchor_);
  auto now = clock_();
  // With anchors at wall 10 ms and board 0, board 5 ms is due at 15 ms; at 12 ms it sleeps 3 ms.
  if (now < due) {
    sleep_(due - now);
    now = clock_();
  }
  drift_ = now - due;
  max_drift_ = std::max(max_drift_, drift_);
  // Too far behind, the anchors move here and the lag is added to slipped_, so later calls do not
  // race to catch up.
  if (drift_ > kMaxLag) {
    slipped_ += drift_;
    wall_anchor_ = now;
    board_anchor_ = board;
  }
  return drift_;
}

}  // namespace emulator::live
