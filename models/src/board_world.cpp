#include "models/board_world.h"

#include <array>
#include <type_traits>

namespace models {

BoardWorld::BoardWorld(Scenario scenario, uint32_t seed) : scenario_(std::move(scenario)), reader_(field_, seed) {}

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
  std::visit(
      [this, at = scheduled.at](const auto& event) {
        using Event = std::decay_t<decltype(event)>;
        if constexpr (std::is_same_v<Event, CardEnters>) {
          field_.addCard(event.name, CardIdentity{event.uid}, event.fault);
        } else if constexpr (std::is_same_v<Event, CardLeaves>) {
          field_.removeCard(event.name);
          if (field_.cardCount() == 0) {
            reader_.fieldEmptied(at);
          }
        } else if constexpr (std::is_same_v<Event, KeyChange>) {
          KeyMatrix& matrix = event.matrix == Matrix::kKeypad ? keypad_ : buttons_;
          matrix.setPressed(event.column, event.row, event.pressed);
        } else if constexpr (std::is_same_v<Event, ReaderHealth>) {
          reader_.setFault(event.fault);
        } else if constexpr (std::is_same_v<Event, ReaderReset>) {
          reader_.powerGlitch(at);
        } else if constexpr (std::is_same_v<Event, Row4Level>) {
          row4_high_ = event.high;
        } else if constexpr (std::is_same_v<Event, EndOfRun>) {
          ended_ = true;
        } else if constexpr (std::is_same_v<Event, BusMasterTransfer> || std::is_same_v<Event, BusMasterSpeed>) {
          if (on_bus_master_) {
            on_bus_master_(event, at);
          }
        }
      },
      scheduled.action);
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
    if (const auto* transfer = std::get_if<BusMasterTransfer>(&action)) {
      host.submit(transfer->transaction, at);
    } else {
      I2cMasterSettings settings = host.settings();
      settings.scl_hz = std::get<BusMasterSpeed>(action).scl_hz;
      host.setSettings(settings);
    }
  });
}

}  // namespace models
