#include "emulator/scheduler.h"

#include <algorithm>

namespace emulator {

Scheduler::EventId Scheduler::schedule(Picoseconds at, Callback callback) {
  const EventId id = next_id_++;
  queue_.push(Event{std::max(at, now_), id, std::move(callback)});
  live_.insert(id);
  return id;
}

void Scheduler::cancel(EventId id) {
  // Removed from the queue lazily, when it reaches the top.
  live_.erase(id);
}

void Scheduler::dropCancelled() const {
  while (!queue_.empty() && !live_.contains(queue_.top().id)) {
    queue_.pop();
  }
}

Picoseconds Scheduler::nextDeadline() const {
  dropCancelled();
  return queue_.empty() ? Picoseconds::max() : queue_.top().at;
}

void Scheduler::advanceTo(Picoseconds to) {
  for (;;) {
    dropCancelled();
    if (queue_.empty() || queue_.top().at > to) {
      break;
    }
    // Moved out before popping: the callback may schedule new events.
    Event event = std::move(const_cast<Event&>(queue_.top()));
    queue_.pop();
    live_.erase(event.id);
    // The callback sees the time it was due, so periodic events keep their
    // phase; `late` says how far the CPU had run past it.
    now_ = std::max(now_, event.at);
    event.callback(to - now_);
  }
  now_ = std::max(now_, to);
}

}  // namespace emulator
