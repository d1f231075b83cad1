// Judges a scenario's expectations (its `expect` lines, models/scenario.h)
// against what the board did. Both tools feed it the same way: every console
// byte and every host transaction record as they come, and the board time
// whenever it has moved past a window's end; the checker itself never looks
// at a board. Events must arrive in board-time order.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "models/console.h"
#include "models/i2c_bus.h"
#include "models/scenario.h"

namespace models {

enum class Verdict : uint8_t { kPending, kMet, kMissed };

struct ExpectationResult {
  Expectation expectation;
  Verdict verdict = Verdict::kPending;
  Picoseconds decided_at{0};  // board time of the verdict
  std::string report;         // on a miss: what came instead; pending: why not judged
};

class ExpectationChecker {
 public:
  // Where the core is at board time `at` (a time the checker has been
  // advanced to), with `function` in mind. Asked once per `stopped in`
  // window, at its end.
  struct Location {
    bool in_function;
    std::string description;  // for a miss: "in main (pc 0x08000a12)"
  };
  using Locate = std::function<Location(const std::string& function, Picoseconds at)>;

  ExpectationChecker(std::vector<Expectation> expectations, Locate locate);

  void consoleByte(uint8_t value, Picoseconds at);
  void busMasterRecord(const I2cRecord& record);
  // Judges every window that has closed by `now`.
  void advanceTo(Picoseconds now);
  // The run ended at `now`: windows closed by then are judged; the others
  // stay pending with the reason in their report (the run was too short to
  // tell, or a miss ended it first). A host expectation without `within`
  // closes here. An `interrupted` run (a signal stopped it) judges no
  // window it did not see close: every pending one says so.
  void finish(Picoseconds now, bool interrupted = false);

  // The board times at which windows close, for a tool to stop and call
  // advanceTo() there.
  std::vector<Picoseconds> deadlines() const;
  bool empty() const { return results_.empty(); }
  bool missed() const { return first_miss_.has_value(); }
  // The earliest miss by board time, if any.
  const ExpectationResult* firstMiss() const;
  // Whether a `stopped in <function>` window was met.
  bool metStoppedIn(const std::string& function) const;
  // One per expectation, in the scenario file's order.
  const std::vector<ExpectationResult>& results() const { return results_; }

 private:
  void consoleLine(const ConsoleLine& line);
  void decide(ExpectationResult& result, Verdict verdict, Picoseconds at, std::string report = {});
  void closeWindow(ExpectationResult& result, Picoseconds end);
  std::string linesIn(Picoseconds from, Picoseconds to) const;

  // Adds to `open_now` the entries of `by_start` whose window has opened by `at`.
  void open(const std::vector<std::size_t>& by_start, std::size_t& opened, std::vector<std::size_t>& open_now,
            Picoseconds at);

  std::vector<ExpectationResult> results_;
  // Indices into results_, so that each call looks only at the windows it
  // can touch: those with an end by it (then in the file's order), and
  // console and host expectations by their start, with those open now.
  std::vector<std::size_t> by_end_;
  std::size_t closed_ = 0;  // by_end_[0, closed_) are judged
  std::vector<std::size_t> lines_by_start_, lines_open_;
  std::size_t lines_opened_ = 0;
  std::vector<std::size_t> host_by_start_, host_open_;
  std::size_t host_opened_ = 0;
  Locate locate_;
  std::string partial_line_;
  std::vector<ConsoleLine> lines_;  // every complete console line so far
  std::optional<I2cRecord> last_record_;
  std::optional<std::size_t> first_miss_;
};

// The board time of a report: "1.600000 s".
std::string formatBoardTime(Picoseconds at);

// The miss as a tool prints it, e.g.
//   default.scn:7: expectation missed at 1.800000 s: 1200ms expect line "0x4 0xa3 0x1b 0x0" within 600ms
//     no console line in its window; the last one: "Hello, world!" at 0.010427 s
std::string describeMiss(const std::string& scenario_path, const ExpectationResult& result);

// What a finished run's expectations leave to say: its first miss, or else
// a note for each window still pending ("note: PATH:LINE: report").
std::vector<std::string> expectationNotes(const ExpectationChecker& checker, const std::string& scenario_path);

// How a scripted run ends (verdicts/exit_status.h): 1 when the firmware
// stopped in a way no `stopped in` asked for (`run_failure` says how, empty
// if it did not; the cause of any miss after it), else 3 for a missed
// expectation, else 0. `detail` says why, empty when the run passed. A run
// that a signal stopped (`stop_signal`, verdicts/stop_signals.h) ends with
// 128 + its number whatever else it saw; `run_failure` then says so.
struct RunJudgement {
  int exit_status;
  std::string detail;
};
RunJudgement judgeRun(const std::string& run_failure, const ExpectationChecker& checker,
                      const std::string& scenario_path, int stop_signal = 0);

}  // namespace models
