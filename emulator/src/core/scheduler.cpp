#include "emulator/scheduler.h"

#include <algorithm>

namespace emulator {

Scheduler::EventId Scheduler::schedule(Picoseconds at, Callback callback) {
  uint32_t index;
  if (free_slots_.empty()) {
    index = static_cast<uint32_t>(slots_.size());
    slots_.emplace_back();
  } else {
    index = free_slots_.back();
    free_slots_.pop_back();
  }
  Slot& slot = slots_[index];
  slot.callback = std::move(callback);
  slot.live = true;
  const Picoseconds due = std::max(at, now_);
  queue_.push(Entry{due, next_sequence_++, index, slot.generation});
  earliest_ = std::min(earliest_, due);
  return (EventId{slot.generation} << 32) | index;
}

void Scheduler::cancel(EventId id) {
  const auto index = static_cast<uint32_t>(id & 0xFFFF'FFFF);
  if (index >= slots_.size()) {
    return;
  }
  Slot& slot = slots_[index];
  if (slot.live && slot.generation == static_cast<uint32_t>(id >> 32)) {
    // The queue entry is dropped when it reaches the top; the slot is free
    // for reuse only then, under a new generation.
    slot.live = false;
    slot.callback = nullptr;
  }
}

void Scheduler::dropCancelledSlow() const {
  auto& self = const_cast<Scheduler&>(*this);
  while (!queue_.empty() && !isLive(queue_.top())) {
    const uint32_t index = queue_.top().slot;
    queue_.pop();
    ++self.slots_[index].generation;
    self.free_slots_.push_back(index);
  }
  self.refreshEarliest();
}

void Scheduler::runDue(Picoseconds to) {
  for (;;) {
    dropCancelled();
    if (queue_.empty() || queue_.top().at > to) {
      break;
    }
    const Entry entry = queue_.top();
    queue_.pop();
    refreshEarliest();
    Slot& slot = slots_[entry.slot];
    Callback callback = std::move(slot.callback);
    slot.live = false;
    ++slot.generation;
    free_slots_.push_back(entry.slot);
    // The callback sees the time it was due, so periodic events keep their
    // phase; `late` says how far the CPU had run past it.
    now_ = std::max(now_, entry.at);
    ++events_run_;
    callback(to - now_);
  }
  now_ = std::max(now_, to);
}

}  // namespace emulator
