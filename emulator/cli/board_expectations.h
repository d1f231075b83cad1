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

  // For the run's stop condition: a window has closed, or one was missed.
  bool wantsStop() const { return wake_ || checker_.missed(); }
  // Hands over the console bytes that came since the last call and judges
  // the windows closed by now. Call whenever the run stops.
  void update();
  // The run is over: every window still open is missed.
  void finish();
  // To be called with every record of the board's I2C host.
  void busMasterRecord(const models::I2cRecord& record) { checker_.busMasterRecord(record); }

  const models::ExpectationChecker& checker() const { return checker_; }

 private:
  Emulator& board_;
  models::ExpectationChecker checker_;
  std::size_t console_read_ = 0;
  bool wake_ = false;
};

// A scripted run: the board runs to `limit` with the expectations checked,
// and ends early when one is missed or the scenario ends. `also_stop` adds
// a stop of the caller's; `at_stop` runs at every stop, before the checks.
StopReason runChecked(Emulator& board, BoardExpectations& checks, models::Picoseconds limit,
                      const std::function<bool()>& also_stop = {}, const std::function<void()>& at_stop = {});

// How the firmware stopped when no met `stopped in` asked it to: a lock-up or
// a trap, with its board time; empty if it did not (models::judgeRun).
std::string runFailure(Emulator& board, StopReason stop, const BoardExpectations& expectations);

}  // namespace emulator
