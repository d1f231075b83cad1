/*
 * Judges a scenario's expectations while the board runs and turns the way the run ended into a
 * failure text. runChecked drives the loop: wantsStop ends a slice, update feeds the checker the
 * new console bytes and the current time, and finish closes the verdicts once. Two cursors into
 * the console bytes keep the frequent stop test apart from the feeding of the checker.
 */
#include "board_expectations.h"
#include "emulator/hex_text.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "verdicts/exit_status.h"
#include "verdicts/stop_signals.h"

namespace emulator {

namespace {

// Where the core is, by the image's function symbols; aliases (one handler
// under several names) share an address and so count as the same function.
models::ExpectationChecker::Location locate(Emulator& board, const std::string& function) {
  const uint32_t pc = board.pc();
  const Symbol* here = board.image().functionSymbolAt(pc);
  const auto wanted = board.symbolAddress(function);
  std::string description = "in " + board.functionAt(pc) + " (pc " + hexWord(pc) + ")";
  if (const auto& trap = board.trap()) {
    description += ", having stopped in " + trap->handler + " at " + models::formatBoardTime(trap->at);
  }
  // A function the image lacks, or a pc outside every function symbol, counts as not being there.
  return {here != nullptr && wanted && here->address == *wanted, description};
}

}  // namespace

BoardExpectations::BoardExpectations(Emulator& board, std::vector<models::Expectation> expectations,
                                     const std::string& scenario_path)
    : board_(board),
      checker_(expectations, [&board](const std::string& function, models::Picoseconds) {
        return locate(board, function);
      }) {
  for (const auto& expectation : expectations) {
    const auto* stopped = std::get_if<models::ExpectStopped>(&expectation.what);
    if (stopped != nullptr && !board.symbolAddress(stopped->function)) {
      throw InputError(scenario_path + ":" + std::to_string(expectation.line) + ": the image has no function '" +
                       stopped->function + "'" + (board.image().hasSymbols() ? "" : " (it has no symbol table)"));
    }
  }
  // The scheduled callbacks keep this object's address, so it must outlive any run that can reach
  // a deadline.
  for (const models::Picoseconds deadline : checker_.deadlines()) {
    board_.machine().scheduler().schedule(deadline, [this](models::Picoseconds) { wake_ = true; });
  }
}

bool BoardExpectations::wantsStop() {
  if (wake_ || checker_.missed()) return true;
  const auto& bytes = board_.console().bytes();
  // Scanning resumes where it left off, or at the read cursor if update has gone further: scanned
  // 5 and read 12 resume at 12. The index steps past a newline before returning, so one line end
  // stops the run once.
  for (console_scanned_ = std::max(console_scanned_, console_read_); console_scanned_ < bytes.size();) {
    if (bytes[console_scanned_++].value == '\n') return true;
  }
  return false;
}

void BoardExpectations::update() {
  const auto& bytes = board_.console().bytes();
  for (; console_read_ < bytes.size(); ++console_read_) {
    checker_.consoleByte(bytes[console_read_].value, bytes[console_read_].at);
  }
  // Time advances only after the bytes are in, so that output from before a deadline is known when
  // its window closes.
  checker_.advanceTo(board_.now());
  wake_ = false;
}

void BoardExpectations::finish(bool interrupted) {
  update();
  interrupted_by_ = interrupted ? models::stopSignal() : 0;
  checker_.finish(board_.now(), interrupted);
}

StopReason runChecked(Emulator& board, BoardExpectations& checks, models::Picoseconds limit,
                      const std::function<void()>& at_stop, const std::function<bool()>& also_stop) {
  StopReason stop = StopReason::kTimeLimit;
  do {
    stop = board.runUntil(
        [&] { return models::stopSignal() != 0 || checks.wantsStop() || (also_stop && also_stop()); }, limit);
    if (at_stop) at_stop();
    checks.update();
  } while (stop == StopReason::kStopCondition && !board.world().ended() && !checks.checker().missed() &&
           models::stopSignal() == 0);
  // A signal counts as an interruption only if nothing else ended the run; after a miss or the
  // scenario's end, the verdict stands as for a full run.
  checks.finish(stop == StopReason::kStopCondition && models::stopSignal() != 0 && !board.world().ended() &&
                !checks.checker().missed());
  return stop;
}

std::string runFailure(Emulator& board, StopReason stop, const BoardExpectations& expectations) {
  if (stop == StopReason::kLockup) {
    return "the core locked up at " + models::formatBoardTime(board.now());
  }
  // A trap is excused only when a met expectation names its handler; a lock-up, tested first,
  // never is.
  if (const auto& trap = board.trap(); trap && !expectations.checker().metStoppedIn(trap->handler)) {
    return "the firmware stopped in " + trap->handler + " at " + models::formatBoardTime(trap->at);
  }
  return {};
}

}  // namespace emulator
