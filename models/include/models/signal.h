// One wire of the board as observers see it: a pin, a bus line or an
// interrupt line (Signal), or a number inside the chip such as the active
// exception (NumberSignal). Whoever drives it calls set(); any number of
// listeners are told each change with its board time (a trace writer, a
// test's recorder).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "models/sim_time.h"

namespace models {

template <class Level>
class BasicSignal {
 public:
  using Listener = std::function<void(Level level, Picoseconds at)>;
  using ListenerId = std::size_t;

  explicit BasicSignal(Level level = Level{}) : level_(level) {}
  Level level() const { return level_; }
  // Setting the level it already has tells nobody: drivers may call this
  // at every update.
  void set(Level level, Picoseconds at) {
    if (level != level_) {
      level_ = level;
      notify(at);
    }
  }
  // Puts the level back as a snapshot had it, telling nobody: the board's
  // time goes back with it, so it is no change a listener could follow.
  void restore(bool level) { level_ = level; }
  ListenerId listen(Listener listener) {
    listeners_.emplace_back(next_id_, std::move(listener));
    return next_id_++;
  }
  // Drivers that must compute a change (the edges of a bus frame) do so only
  // when someone listens.
  bool observed() const { return !listeners_.empty(); }
  void unlisten(ListenerId id) {
    std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
  }

 private:
  void notify(Picoseconds at) const {
    for (const auto& [id, listener] : listeners_) {
      listener(level_, at);
    }
  }
  Level level_;
  ListenerId next_id_ = 0;
  std::vector<std::pair<ListenerId, Listener>> listeners_;
};

using Signal = BasicSignal<bool>;
using NumberSignal = BasicSignal<uint32_t>;

}  // namespace models
