// Virtual time of one emulated board: events ordered by time; the CPU runs
// up to the next deadline and idle time is skipped. Devices do not schedule
// here directly: a device block schedules through RegisterBlock (at, after,
// atCall for its own events, which a reset cancels; fromOutside for what the
// world sends it), so that every event a device has is owned the one way.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <queue>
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
  // Whether the event is still to run.
  bool pending(EventId id) const {
    const auto index = static_cast<uint32_t>(id & 0xFFFF'FFFF);
    return index < slots_.size() && slots_[index].live && slots_[index].generation == static_cast<uint32_t>(id >> 32);
  }

  // Snapshots: a scheduler is copied whole, time and queue and the
  // callbacks in it. The callbacks point at the devices that scheduled them,
  // so a copy is only put back into the scheduler it came from; the ids
  // their owners kept name the same events again.
  Scheduler() = default;
  Scheduler(const Scheduler&) = default;
  Scheduler& operator=(const Scheduler&) = default;

  // Earliest pending event, or Picoseconds::max() if none.
  Picoseconds nextDeadline() const {
    dropCancelled();
    return queue_.empty() ? Picoseconds::max() : queue_.top().at;
  }
  // Events run so far: a change of it tells that device state may have moved.
  uint64_t eventsRun() const { return events_run_; }
  // No event is due before this (a cancelled one may still hold it down).
  Picoseconds earliest() const { return earliest_; }
  // Moves time forward to `to` (never backwards) and runs every due event.
  // Called at every device access: the usual case, nothing due, stays inline.
  void advanceTo(Picoseconds to) {
    if (to < earliest_) {
      now_ = std::max(now_, to);
      return;
    }
    runDue(to);
  }

 private:
  // Events live in reusable slots, so scheduling and cancelling allocate
  // nothing once the slots exist; an id names a slot and its generation.
  struct Slot {
    Callback callback;
    uint32_t generation = 0;
    bool live = false;
  };
  struct Entry {
    Picoseconds at;
    uint64_t sequence;  // ties run in the order scheduled
    uint32_t slot;
    uint32_t generation;
  };
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const {
      return a.at != b.at ? a.at > b.at : a.sequence > b.sequence;
    }
  };
  bool isLive(const Entry& entry) const {
    const Slot& slot = slots_[entry.slot];
    return slot.live && slot.generation == entry.generation;
  }
  // Cancelled entries are only found at the top; the check for one is inline.
  void dropCancelled() const {
    if (!queue_.empty() && !isLive(queue_.top())) {
      dropCancelledSlow();
    }
  }
  void dropCancelledSlow() const;
  void runDue(Picoseconds to);

  void refreshEarliest() { earliest_ = queue_.empty() ? Picoseconds::max() : queue_.top().at; }

  Picoseconds now_{0};
  Picoseconds earliest_ = Picoseconds::max();
  uint64_t next_sequence_ = 0;
  uint64_t events_run_ = 0;
  std::vector<Slot> slots_;
  std::vector<uint32_t> free_slots_;
  mutable std::priority_queue<Entry, std::vector<Entry>, Later> queue_;
};

}  // namespace emulator
