#include "emulator/history.h"

#include <algorithm>
#include <bit>
#include <chrono>

#include "models/console.h"

namespace emulator {

namespace {

using models::Picoseconds;

// Runs towards a target stop this far short of it in board time, or this
// many instructions short, and go the rest one instruction at a time. A
// run overshoots its limit by at most a block (512 instructions in a 1 KiB
// page) or a skipped loop pass (1000 cycles), so these never pass the target.
constexpr Picoseconds kTimeMargin = 2 * models::kMillisecond;
constexpr uint64_t kStepWindow = 2048;
// The shortest cycle of the part (64 MHz): a run of this many cycles' time
// retires at most as many instructions.
constexpr Picoseconds kShortestCycle{15'625};
// Checkpoints are taken no more often than this in wall time.
constexpr std::chrono::milliseconds kWallGap{20};
// Older checkpoints lie at least this fraction of their age apart.
constexpr int64_t kAgeDivisor = 8;
// What a snapshot holds besides RAM, the console, the SPI trace (when it
// is recorded) and the block table: the devices, the world and the
// scheduler's queue (an estimate).
constexpr std::size_t kSnapshotOverhead = 16 * 1024;

// The console's whole chunks are shared between snapshots
// (models::ConsoleRecorder): each holds its tail, and the chunks printed
// since the one before.
std::size_t snapshotBytes(const Emulator::Snapshot& snapshot, Emulator& board, std::size_t console_before) {
  const std::size_t console = board.console().bytes().size();
  const std::size_t chunk = models::ConsoleRecorder::kChunk;
  const std::size_t console_held = console % chunk + (console / chunk - std::min(console / chunk, console_before / chunk)) * chunk;
  return sizeof snapshot + snapshot.machine.ram.size() +
         snapshot.machine.block_visits.size() * sizeof(snapshot.machine.block_visits[0]) +
         console_held * sizeof(models::TimedByte) + board.peripherals().spiTrace().size() * sizeof(SpiByte) +
         kSnapshotOverhead;
}

}  // namespace

const char* inputSourceName(InputSource source) {
  switch (source) {
    case InputSource::kConsole:
      return "console";
    case InputSource::kControl:
      return "control";
    case InputSource::kDebugger:
      return "debugger";
  }
  return "?";
}

// While the history replays, the debugger's breakpoints and watchpoints
// stop nothing.
class History::Quiet {
 public:
  explicit Quiet(Machine& machine) : machine_(machine) { machine_.setDebugStops(false); }
  ~Quiet() { machine_.setDebugStops(true); }
  Quiet(const Quiet&) = delete;
  Quiet& operator=(const Quiet&) = delete;

 private:
  Machine& machine_;
};

History::History(Emulator& board, HistoryOptions options)
    : board_(board), machine_(board.machine()), options_(options) {
  machine_.setExactStops(true);
  end_ = position();
  addCheckpoint();
}

HistoryPosition History::position() const {
  return {machine_.instructionsRetired(), machine_.exceptionsTaken(), machine_.now()};
}

History::Usage History::usage() const { return {checkpoints_.size(), bytes_, inputs_.size()}; }

void History::addCheckpoint() {
  last_checkpoint_wall_ = std::chrono::steady_clock::now();
  Checkpoint checkpoint{position(), board_.snapshot(), 0, inputCount()};
  const std::size_t console_before = checkpoints_.empty() ? 0 : checkpoints_.back().console_bytes;
  checkpoint.bytes = snapshotBytes(checkpoint.snapshot, board_, console_before);
  checkpoint.console_bytes = board_.console().bytes().size();
  bytes_ += checkpoint.bytes;
  checkpoints_.push_back(std::move(checkpoint));
  thin();
}

void History::thin() {
  // Newest first: a checkpoint stays if the next newer one kept is at least
  // the gap its age allows away. The oldest and the newest always stay.
  const Picoseconds newest = checkpoints_.back().at.at;
  Picoseconds newer = newest;
  for (std::size_t i = checkpoints_.size() - 1; i-- > 1;) {
    const Picoseconds at = checkpoints_[i].at.at;
    const Picoseconds allowed = std::max(options_.spacing, (newest - at) / kAgeDivisor);
    if (newer - at < allowed) {
      bytes_ -= checkpoints_[i].bytes;
      checkpoints_.erase(checkpoints_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      newer = at;
    }
  }
  // Over the bound the history starts later.
  while (bytes_ > options_.memory_bound && checkpoints_.size() > 1) {
    bytes_ -= checkpoints_.front().bytes;
    checkpoints_.erase(checkpoints_.begin());
  }
  while (input_base_ < checkpoints_.front().inputs) {
    inputs_.pop_front();
    ++input_base_;
  }
}

void History::checkpointIfDue() {
  if (inPast()) {
    return;
  }
  end_ = position();
  // Due by board time, and by wall time: a board running many times faster
  // than real time is checkpointed no more than every kWallGap, which then
  // bounds what a move back re-runs instead (at about the speed it ran).
  if (end_.at - checkpoints_.back().at.at >= options_.spacing &&
      std::chrono::steady_clock::now() - last_checkpoint_wall_ >= kWallGap) {
    addCheckpoint();
  }
}

void History::record(RecordedInput input) {
  const HistoryPosition here = position();
  if (here < end_) {
    // The run goes another way from here: what was recorded after it goes.
    while (checkpoints_.size() > 1 && checkpoints_.back().at > here) {
      bytes_ -= checkpoints_.back().bytes;
      checkpoints_.pop_back();
    }
    while (!inputs_.empty() && next_input_ < inputCount()) {
      inputs_.pop_back();
    }
    end_ = here;
  }
  input.at = here;
  inputs_.push_back(std::move(input));
  next_input_ = inputCount();
}

std::size_t History::lastCheckpointAtOrBefore(const HistoryPosition& at) const {
  std::size_t index = 0;
  for (std::size_t i = 0; i < checkpoints_.size() && checkpoints_[i].at <= at; ++i) {
    index = i;
  }
  return index;
}

void History::restoreCheckpoint(std::size_t index) {
  board_.restore(checkpoints_[index].snapshot);
  next_input_ = checkpoints_[index].inputs;
}

bool History::restoreBefore(const HistoryPosition& target, bool strictly) {
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < checkpoints_.size(); ++i) {
    if (strictly ? checkpoints_[i].at < target : checkpoints_[i].at <= target) found = i;
  }
  if (!found) return false;
  restoreCheckpoint(*found);
  return true;
}

void History::advance(const HistoryPosition& target, HistoryPosition* last_before) {
  const auto never = [] { return false; };
  const auto note = [&](const HistoryPosition& at) {
    if (last_before != nullptr && at < target &&
        (at.instructions != target.instructions || at.exceptions != target.exceptions)) {
      *last_before = at;
    }
  };
  for (;;) {
    const HistoryPosition here = position();
    note(here);
    if (here >= target) return;
    Picoseconds limit{0};
    if (target.at - here.at > kTimeMargin) {
      limit = target.at - kTimeMargin;
    } else if (target.instructions > here.instructions + kStepWindow) {
      limit = here.at + kShortestCycle * static_cast<int64_t>(target.instructions - here.instructions - kStepWindow);
    } else {
      break;
    }
    board_.runUntil(never, limit);
    if (position() == here) break;  // locked up, or the world's end
  }
  for (;;) {
    const HistoryPosition here = position();
    note(here);
    if (here >= target) return;
    // Before a block's first instruction there are two states: at the
    // block start, and with the block counted (later in board time), where
    // a run stops for a breakpoint on that instruction.
    const bool start_block =
        here.instructions == target.instructions && here.exceptions == target.exceptions && here.at < target.at;
    if (!machine_.stepExact(start_block) || position() == here) return;
  }
}

void History::reach(const HistoryPosition& target, HistoryPosition* last_before) {
  while (next_input_ < inputCount() && input(next_input_).at <= target) {
    const RecordedInput& next = input(next_input_);
    advance(next.at, last_before);
    next.apply(board_);
    ++next_input_;
  }
  advance(target, last_before);
}

void History::moveTo(const HistoryPosition& target) {
  const HistoryPosition here = position();
  const std::size_t index = lastCheckpointAtOrBefore(target);
  if (here > target || checkpoints_[index].at > here) {
    restoreCheckpoint(index);
  }
  reach(target);
}

void History::goTo(HistoryPosition target) {
  const Quiet quiet(machine_);
  target = std::clamp(target, begin(), end_);
  moveTo(target);
}

void History::goToTime(Picoseconds at) {
  const Quiet quiet(machine_);
  if (at >= end_.at) {
    moveTo(end_);
    return;
  }
  std::size_t index = 0;
  for (std::size_t i = 0; i < checkpoints_.size() && checkpoints_[i].at.at <= at; ++i) index = i;
  const HistoryPosition here = position();
  if (here.at > at || checkpoints_[index].at > here) restoreCheckpoint(index);
  while (next_input_ < inputCount() && input(next_input_).at.at <= at) {
    const RecordedInput& next = input(next_input_);
    advance(next.at, nullptr);
    next.apply(board_);
    ++next_input_;
  }
  board_.runUntil([] { return false; }, at);
}

bool History::stepBack() {
  const Quiet quiet(machine_);
  const HistoryPosition here = position();
  if (!restoreBefore(here, true)) return false;
  HistoryPosition previous = position();
  reach(here, &previous);
  restoreBefore(previous, false);
  reach(previous);
  return true;
}

bool History::stepForward() {
  const bool live = !inPast();
  const bool stepped = machine_.stepExact();
  if (live) {
    end_ = position();
    return stepped;
  }
  const HistoryPosition here = position();
  while (next_input_ < inputCount() && input(next_input_).at <= here) {
    input(next_input_).apply(board_);
    ++next_input_;
  }
  return stepped;
}

std::vector<HistoryHit> History::scan(std::size_t index, const HistoryPosition& until, const HistoryPoints& points) {
  std::vector<HistoryHit> hits;
  const auto at = [&](uint32_t pc, uint64_t after) {
    return HistoryPosition{machine_.instructions() - machine_.instructionsLeftInBlock(pc) + after,
                           machine_.exceptionsTaken(), machine_.now()};
  };
  machine_.setProbes(
      [&](uint32_t address) {
        if (std::ranges::find(points.breakpoints, address) != points.breakpoints.end()) {
          hits.push_back({at(address, 0), std::nullopt, false});
        }
      },
      [&](uint32_t address, uint32_t bytes, bool is_write) {
        for (const MemoryWatch& watch : points.watches) {
          if (watch.touchedBy(address, bytes, is_write)) {
            const HistoryPosition after = at(machine_.pc(), 1);
            if (hits.empty() || hits.back().at != after) {
              hits.push_back({after, std::max(address, watch.address), is_write});
            }
            return;
          }
        }
      });
  for (const uint32_t address : points.breakpoints) machine_.probeExecution(address);
  for (const MemoryWatch& watch : points.watches) machine_.probeMemory(watch);
  // Every pass of a wait loop runs, so that each hit in it is seen; a pass
  // skipped stores nothing, so for write watchpoints alone skipping stays on.
  const bool every_pass = !points.breakpoints.empty() ||
                          std::ranges::any_of(points.watches, [](const MemoryWatch& watch) { return watch.reads; });
  machine_.setLoopSkipping(!every_pass);
  restoreCheckpoint(index);
  reach(until);
  machine_.setLoopSkipping(true);
  for (const uint32_t address : points.breakpoints) machine_.unprobeExecution(address);
  for (const MemoryWatch& watch : points.watches) machine_.unprobeMemory(watch);
  machine_.setProbes({}, {});
  return hits;
}

std::optional<HistoryHit> History::searchBack(const HistoryPoints& points) {
  const Quiet quiet(machine_);
  HistoryPosition until = position();
  for (std::size_t i = checkpoints_.size(); i-- > 0;) {
    if (checkpoints_[i].at >= until) continue;
    const std::vector<HistoryHit> hits = scan(i, until, points);
    const auto last = std::find_if(hits.rbegin(), hits.rend(), [&](const HistoryHit& hit) { return hit.at < until; });
    if (last != hits.rend()) {
      const HistoryHit hit = *last;
      restoreCheckpoint(i);
      reach(hit.at);
      return hit;
    }
    until = checkpoints_[i].at;
  }
  restoreCheckpoint(0);
  return std::nullopt;
}

std::optional<HistoryHit> History::searchForward(const HistoryPoints& points) {
  const Quiet quiet(machine_);
  const HistoryPosition from = position();
  for (std::size_t i = lastCheckpointAtOrBefore(from); i < checkpoints_.size(); ++i) {
    const HistoryPosition until = i + 1 < checkpoints_.size() ? checkpoints_[i + 1].at : end_;
    const std::vector<HistoryHit> hits = scan(i, until, points);
    const auto first = std::find_if(hits.begin(), hits.end(), [&](const HistoryHit& hit) { return hit.at > from; });
    if (first != hits.end()) {
      const HistoryHit hit = *first;
      restoreCheckpoint(i);
      reach(hit.at);
      return hit;
    }
  }
  // The recorded end itself, if it stands before a breakpoint (the scans
  // end there before the instruction runs).
  moveTo(end_);
  if (end_ > from && std::ranges::find(points.breakpoints, machine_.pc()) != points.breakpoints.end()) {
    return HistoryHit{end_, std::nullopt, false};
  }
  return std::nullopt;
}

std::vector<ByteWriter> History::lastWriters(uint32_t address, uint32_t length) {
  const Quiet quiet(machine_);
  const HistoryPosition here = position();
  std::vector<ByteWriter> writers(length);
  for (uint32_t i = 0; i < length; ++i) writers[i].address = address + i;
  std::size_t missing = length;
  const MemoryWatch range{address, length, false, true};
  HistoryPosition until = here;
  for (std::size_t index = checkpoints_.size(); index-- > 0 && missing > 0;) {
    if (checkpoints_[index].at >= until && index > 0) continue;
    // The stores of this stretch, in order; a later one wins.
    std::vector<ByteWriter> stretch(length);
    machine_.setProbes({}, [&](uint32_t at, uint32_t bytes, bool is_write) {
      if (!is_write) return;
      const uint32_t pc = machine_.pc();
      const HistoryPosition after{machine_.instructions() - machine_.instructionsLeftInBlock(pc) + 1,
                                  machine_.exceptionsTaken(), machine_.now()};
      for (uint32_t byte = std::max(at, address); byte < at + bytes && byte - address < length; ++byte) {
        stretch[byte - address] = {byte, true, WriterSource::kCpu, pc, after};
      }
    });
    machine_.probeMemory(range);
    restoreCheckpoint(index);
    const uint64_t first_input = next_input_;
    reach(until);
    machine_.unprobeMemory(range);
    machine_.setProbes({}, {});
    for (uint64_t n = first_input; n < next_input_; ++n) {
      const RecordedInput& written = input(n);
      if (written.source != InputSource::kDebugger || written.length == 0) continue;
      for (uint32_t byte = std::max(written.address, address);
           byte < written.address + written.length && byte - address < length; ++byte) {
        ByteWriter& slot = stretch[byte - address];
        if (!slot.found || slot.at <= written.at) slot = {byte, true, WriterSource::kDebugger, 0, written.at};
      }
    }
    for (uint32_t i = 0; i < length; ++i) {
      if (!writers[i].found && stretch[i].found) {
        writers[i] = stretch[i];
        --missing;
      }
    }
    until = checkpoints_[index].at;
  }
  moveTo(here);
  return writers;
}

}  // namespace emulator
