// Everything outside the microcontroller on the halyard board, driven by a
// scenario: the reader and its field, both key matrices, the console.
#pragma once

#include <any>
#include <cstddef>
#include <functional>
#include <variant>

#include "models/console.h"
#include "models/key_matrix.h"
#include "models/radio.h"
#include "models/reader_model.h"
#include "models/scenario.h"

namespace models {

class BoardWorld {
 public:
  explicit BoardWorld(Scenario scenario = {}, uint32_t seed = 1);

  // Applies every scenario event due at or before `now`.
  void advanceTo(Picoseconds now);
  // Time of the next event not yet applied, if any.
  std::optional<Picoseconds> nextEventTime() const;
  bool ended() const { return ended_; }
  // The bus master sits with the board's scheduler, not here: host events go
  // to this listener with their scenario time (dropped while none is set).
  using BusMasterAction = std::variant<BusMasterTransfer, BusMasterSpeed>;
  void setBusMasterListener(std::function<void(const BusMasterAction& action, Picoseconds at)> listener) {
    on_bus_master_ = std::move(listener);
  }

  RadioField& field() { return field_; }
  ReaderModel& reader() { return reader_; }
  KeyMatrix& keypad() { return keypad_; }    // 4 columns x 4 rows
  KeyMatrix& buttons() { return buttons_; }  // 3 columns x 4 rows
  ConsoleRecorder& console() { return console_; }
  // Level the board holds ROW4 at (it has no pull of its own).
  bool row4High() const { return row4_high_; }
  void setRow4High(bool high) { row4_high_ = high; }

  // Applies one event now, whatever its time (a live control channel's).
  void apply(const ScenarioEvent& event);

  // Snapshots (models/state.h): where the scenario stands, the field and
  // its cards, the reader, both matrices, the console and ROW4. The
  // scenario itself and the host listener are not state.
  std::any saveState() const;
  void restoreState(const std::any& state);

 private:

  Scenario scenario_;
  std::size_t next_event_ = 0;
  bool ended_ = false;
  RadioField field_;
  ReaderModel reader_;
  KeyMatrix keypad_{4, 4};
  KeyMatrix buttons_{3, 4};
  ConsoleRecorder console_;
  bool row4_high_ = true;
  std::function<void(const BusMasterAction&, Picoseconds)> on_bus_master_;
};

// Sends the scenario's host events to `host` at their own times: transfers
// are queued on it, a speed change applies to the transfers after it.
// `host` must outlive the world's use of it.
void connectBusMaster(BoardWorld& world, I2cBusMaster& host);

}  // namespace models
