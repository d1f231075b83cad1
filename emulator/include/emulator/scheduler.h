// Virtual time of one emulated board: events owned by devices, ordered by
// time; the CPU runs up to the next deadline and idle time is skipped.
#pragma once

#include <cstdint>
#include <functional>
#include <queue>
#include <unordered_set>
#include <vector>

#include "models/sim_time.h"

namespace emulator {

using models::Picoseconds;

class Scheduler {
 public:
  using Callback = std::function<void(Picoseconds late)>;
  using EventId = uint64_t;

  Picoseconds now() const { return now_; }
  // Runs `callback` once virtual time reaches `at`; `late` is how far past
  // `at` it actually ran (the CPU finishes its block first).
  EventId schedule(Picoseconds at, Callback callback);
  EventId scheduleIn(Picoseconds delay, Callback callback) { return schedule(now_ + delay, std::move(callback)); }
  // Cancelling an event that already ran, or twice, does nothing.
  void cancel(EventId id);
  // Earliest pending event, or Picoseconds::max() if none.
  Picoseconds nextDeadline() const;
  // Moves time forward to `to` (never backwards) and runs every due event.
  void advanceTo(Picoseconds to);

 private:
  struct Event {
    Picoseconds at;
    EventId id;
    Callback callback;
  };
  struct Later {
    bool operator()(const Event& a, const Event& b) const {
      return a.at != b.at ? a.at > b.at : a.id > b.id;
    }
  };
  void dropCancelled() const;

  Picoseconds now_{0};
  EventId next_id_ = 1;
  mutable std::priority_queue<Event, std::vector<Event>, Later> queue_;
  std::unordered_set<EventId> live_;  // queued and not cancelled
};

}  // namespace emulator
