// A scenario's expectations checked on the emulated board as it runs, and
// the exit status a finished run earns (verdicts/exit_status.h).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "emulator/emulator.h"
#include "verdicts/expectations.h"

namespace emulator {

class BoardExpectations {
 public:
  // Wakes the run at the end of every window. Throws InputError when a
  // `stopped in` names a function the image does not have.
  BoardExpectations(Emulator& board, std::vector<models::Expectation> expectations,
                    const std::string& scenario_path);
  BoardExpectations(const BoardExpectations&) = delete;
  BoardExpectations& operator=(const BoardExpectations&) = delete;

  // For the run's stop condition: a window has closed, one was missed, or a
  // console line has ended (a line can decide a window, and a miss ends the
  // run when it happens, whoever runs the board).
  bool wantsStop();
  // Hands over the console bytes that came since the last call and judges
  // the windows closed by now. Call whenever the run stops.
  void update();
  // The run is over: the windows closed by now are judged, the others stay
  // pending (ExpectationChecker::finish).
  void finish(bool interrupted);
  // The stop signal that interrupted the run before its end, 0 if none did.
  int interruptedBy() const { return interrupted_by_; }
  // To be called with every record of the board's I2C host.
  void busMasterRecord(const models::I2cRecord& record) { checker_.busMasterRecord(record); }

  const models::ExpectationChecker& checker() const { return checker_; }

 private:
  Emulator& board_;
  models::ExpectationChecker checker_;
  std::size_t console_read_ = 0;
  std::size_t console_scanned_ = 0;  // bytes looked at for a line end since the last update
  bool wake_ = false;
  int interrupted_by_ = 0;
};

// A scripted run: the board runs to `limit` with the expectations checked,
// and ends early when one is missed, the scenario ends or a stop signal
// came (verdicts/stop_signals.h). It stops at every console line end;
// `at_stop` runs at every stop, before the checks; `also_stop` adds stops of
// the caller's own (a recording's checkpoints).
StopReason runChecked(Emulator& board, BoardExpectations& checks, models::Picoseconds limit,
                      const std::function<void()>& at_stop = {}, const std::function<bool()>& also_stop = {});

// How the firmware stopped when no met `stopped in` asked it to: a lock-up or
// a trap, with its board time; empty if it did not (models::judgeRun).
std::string runFailure(Emulator& board, StopReason stop, const BoardExpectations& expectations);

}  // namespace emulator
