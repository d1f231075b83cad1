/*
 * Plays a scenario into the models around the chip: cards in the field, the reader, two key
 * matrices, a row level and the I2C bus master. The run asks nextEventTime when something is due
 * and calls advanceTo, which applies the due events in order. Bus master events go out through a
 * listener, which connectBusMaster ties to an I2cBusMaster. The whole can be saved and put back as
 * one value.
 */
#include "models/board_world.h"

#include <array>

#include "models/match.h"

namespace models {

BoardWorld::BoardWorld(Scenario scenario, uint32_t seed) : scenario_(std::move(scenario)), reader_(field_, seed) {}

// Events at exactly `now` are included. Each is applied with its own scheduled time, even if `now`
// is already later.
void BoardWorld::advanceTo(Picoseconds now) {
  while (next_event_ < scenario_.events.size() && scenario_.events[next_event_].at <= now) {
    apply(scenario_.events[next_event_]);
    ++next_event_;
  }
}

std::optional<Picoseconds> BoardWorld::nextEventTime() const {
  if (next_event_ < scenario_.events.size()) {
    return scenario_.events[next_event_].at;
  }
  return std::nullopt;
}

void BoardWorld::apply(const ScenarioEvent& scheduled) {
  const Picoseconds at = scheduled.at;
  const auto to_bus_master = [this, at](const BoardWorld::BusMasterAction& action) {
    // With no listener set, bus master events are dropped.
    if (on_bus_master_) {
      on_bus_master_(action, at);
    }
  };
  match(
      scheduled.action,
      [&](const CardEnters& event) { field_.addCard(event.name, CardIdentity{event.uid}, event.fault); },
      [&](const CardLeaves& event) {
        field_.removeCard(event.name);
        // The reader is told only when the last card has gone; with two cards in the field, the
        // first to leave causes no call.
        if (field_.cardCount() == 0) {
          reader_.fieldEmptied(at);
        }
      },
      [&](const KeyChange& event) {
        KeyMatrix& matrix = event.matrix == Matrix::kKeypad ? keypad_ : buttons_;
        matrix.setPressed(event.column, event.row, event.pressed);
      },
      [&](const ReaderHealth& event) { reader_.setFault(event.fault); },
      [&](const ReaderReset&) { reader_.powerGlitch(at); },
      [&](const Row4Level& event) { row4_high_ = event.high; },
      [&](const EndOfRun&) { ended_ = true; },
      [&](const BusMasterTransfer& event) { to_bus_master(event); },
      [&](const BusMasterSpeed& event) { to_bus_master(event); });
}

namespace {

struct WorldState {
  std::size_t next_event;
  bool ended;
  bool row4_high;
  std::array<std::any, 5> parts;  // field, reader, keypad, buttons, console
};

}  // namespace

std::any BoardWorld::saveState() const {
  return WorldState{next_event_,
                    ended_,
                    row4_high_,
                    {field_.saveState(), reader_.saveState(), keypad_.saveState(), buttons_.saveState(),
                     console_.saveState()}};
}

// Putting next_event_ back makes later events play again. The scenario is not in the state, so the
// state must come from a run of the same one. The order of parts must match saveState.
void BoardWorld::restoreState(const std::any& state) {
  const auto& saved = std::any_cast<const WorldState&>(state);
  next_event_ = saved.next_event;
  ended_ = saved.ended;
  row4_high_ = saved.row4_high;
  field_.restoreState(saved.parts[0]);
  reader_.restoreState(saved.parts[1]);
  keypad_.restoreState(saved.parts[2]);
  buttons_.restoreState(saved.parts[3]);
  console_.restoreState(saved.parts[4]);
}

void connectBusMaster(BoardWorld& world, I2cBusMaster& host) {
  world.setBusMasterListener([&host](const BoardWorld::BusMasterAction& action, Picoseconds at) {
    match(
        action, [&](const BusMasterTransfer& transfer) { host.submit(transfer.transaction, at); },
        [&](const BusMasterSpeed& speed) {
          // Change a copy of the current settings, so that all but the speed stay as they were.
          I2cMasterSettings settings = host.settings();
          settings.scl_hz = speed.scl_hz;
          host.setSettings(settings);
        });
  });
}

}  // namespace models
