// The board's recorded history, for running it backwards in a debugger.
//
// While the board runs, History keeps whole-board snapshots (checkpoints),
// dense for the recent past and thinned with age, within a memory bound,
// and a log of every input that reached the board from outside (typed
// console bytes, control-channel lines, debugger writes), each with the
// position it was applied at. The scenario's own events need no log: they
// are part of the board's state and come again on their own.
//
// Any earlier point is reached again by putting back the nearest checkpoint
// before it and running forward, with the logged inputs applied where they
// were. This is exact because the machine is deterministic and, with exact
// stops (Machine::setExactStops, which History turns on), a stop anywhere,
// even inside a block, changes nothing the run does afterwards: a position
// reached by replay is the very state the recorded run went through, the
// same instruction count, registers, RAM and devices.
//
// A position is (instructions retired, exceptions entered, board time),
// ordered in that order: every step of the core raises one of the first
// two, and a core asleep moves only the third.
//
// Costs: a move to position P re-runs from the checkpoint before P, so it
// takes at most the gap between checkpoints there divided by the replay
// speed. Recent checkpoints are `spacing` apart, and at least 20 ms of wall
// time (a board run flat out is not slowed by its snapshots; a move back
// then re-runs about that long); older ones one eighth of their age apart,
// so a move a board hour back re-runs at most 7.5 board minutes. A smaller spacing makes recent moves quicker and costs a
// snapshot (RAM, devices, the console so far) every `spacing`; the memory
// bound drops the oldest checkpoints, and with them the start of the
// history, when they would not fit.
#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "emulator/emulator.h"

namespace emulator {

struct HistoryOptions {
  models::Picoseconds spacing = 250 * models::kMillisecond;
  std::size_t memory_bound = std::size_t{256} << 20;
};

struct HistoryPosition {
  uint64_t instructions = 0;
  uint64_t exceptions = 0;
  models::Picoseconds at{0};
  auto operator<=>(const HistoryPosition&) const = default;
};

enum class InputSource : uint8_t { kConsole, kControl, kDebugger };
const char* inputSourceName(InputSource source);

// An input from outside, as applied at `at`; `apply` does it again.
struct RecordedInput {
  HistoryPosition at;
  InputSource source;
  std::string what;
  std::function<void(Emulator&)> apply;
  // Debugger writes to RAM: which bytes (for the last writer of a byte).
  uint32_t address = 0;
  uint32_t length = 0;
};

// What a search stops at.
struct HistoryPoints {
  std::vector<uint32_t> breakpoints;
  std::vector<MemoryWatch> watches;
};

struct HistoryHit {
  HistoryPosition at;
  // A watchpoint's access (the data address, clipped to the watched range);
  // none for a breakpoint.
  std::optional<uint32_t> data_address;
  bool is_write = false;
};

enum class WriterSource : uint8_t { kCpu, kDebugger };

// The last store to one byte before the current position.
struct ByteWriter {
  uint32_t address = 0;
  bool found = false;  // false: no store to it since the start of the history
  WriterSource source = WriterSource::kCpu;
  uint32_t pc = 0;  // of the storing instruction (CPU stores)
  HistoryPosition at;  // just after the store
};

class History {
 public:
  // Starts recording at the board's present state; turns on the machine's
  // exact stops.
  explicit History(Emulator& board, HistoryOptions options = {});
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // ---- the live run
  // After each slice the live run ran: a checkpoint when one is due.
  void checkpointIfDue();
  // An input the live run has just applied at the present position. In the
  // past, the recorded future is dropped first: the run goes another way.
  void record(RecordedInput input);
  // Inputs from outside are taken only at the recorded end (in the past,
  // the recorded ones are replayed instead).
  bool inPast() const { return position() < end_; }

  HistoryPosition position() const;
  HistoryPosition begin() const { return checkpoints_.front().at; }
  HistoryPosition end() const { return end_; }

  // ---- moves: each leaves the board at a state the recorded run went through
  // One instruction back (or out of an exception entry); false, without a
  // move, at the start of the history.
  bool stepBack();
  // One instruction forward (Machine::stepExact), with the inputs recorded
  // there; at the recorded end this extends the history.
  bool stepForward();
  // To the first state at or after `target`, within [begin, end].
  void goTo(HistoryPosition target);
  // To the first state at or after board time `at`, within [begin, end].
  void goToTime(models::Picoseconds at);
  // The latest hit of `points` before the present position; none (the board
  // then stands at the start of the history) if there is none.
  std::optional<HistoryHit> searchBack(const HistoryPoints& points);
  // The first hit after the present position up to the recorded end; none
  // (the board then stands at the end) if there is none.
  std::optional<HistoryHit> searchForward(const HistoryPoints& points);
  // The last store before the present position to each byte of
  // [address, address + length), found by re-running the recorded run
  // (stores by exception entry's stacking are not seen: the core, not an
  // instruction, makes them).
  std::vector<ByteWriter> lastWriters(uint32_t address, uint32_t length);

  struct Usage {
    std::size_t checkpoints = 0;
    std::size_t bytes = 0;
    std::size_t inputs = 0;
  };
  Usage usage() const;
  const HistoryOptions& options() const { return options_; }

 private:
  struct Checkpoint {
    HistoryPosition at;
    Emulator::Snapshot snapshot;
    std::size_t bytes = 0;
    uint64_t inputs = 0;  // inputs logged before it, all applied in it
    std::size_t console_bytes = 0;
  };
  class Quiet;

  void addCheckpoint();
  void thin();
  // Puts back the last checkpoint at (or, `strictly`, before) `target`;
  // false if there is none.
  bool restoreBefore(const HistoryPosition& target, bool strictly);
  void restoreCheckpoint(std::size_t index);
  // Runs forward to `target` (from a state at or before it), applying the
  // logged inputs on the way; `last_before` gets the last position passed
  // before the target with other counts of instructions and exceptions (a
  // block's start and the block counted are one step).
  void reach(const HistoryPosition& target, HistoryPosition* last_before = nullptr);
  void advance(const HistoryPosition& target, HistoryPosition* last_before);
  // Moves to `target`: from here when no checkpoint lies between, else from
  // the checkpoint before it.
  void moveTo(const HistoryPosition& target);
  // Runs checkpoint `index` to `until` with `points` probed, collecting hits.
  std::vector<HistoryHit> scan(std::size_t index, const HistoryPosition& until, const HistoryPoints& points);
  std::size_t lastCheckpointAtOrBefore(const HistoryPosition& at) const;
  const RecordedInput& input(uint64_t index) const { return inputs_[static_cast<std::size_t>(index - input_base_)]; }
  uint64_t inputCount() const { return input_base_ + inputs_.size(); }

  Emulator& board_;
  Machine& machine_;
  HistoryOptions options_;
  std::vector<Checkpoint> checkpoints_;
  std::size_t bytes_ = 0;
  std::deque<RecordedInput> inputs_;
  uint64_t input_base_ = 0;  // inputs dropped with the oldest checkpoints
  uint64_t next_input_ = 0;  // the first input the present state has not had
  HistoryPosition end_;
  std::chrono::steady_clock::time_point last_checkpoint_wall_;
};

}  // namespace emulator
