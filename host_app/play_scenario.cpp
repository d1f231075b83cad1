/*
 * Plays one scenario against the firmware running natively in this process and turns what happened
 * into an exit status and a report. The scenario is loaded and refused early if it cannot be
 * checked, then moved into the single host board. While the firmware runs, the board's listeners
 * feed console bytes and bus records to the expectation checker, which can end the run at a miss.
 * Afterwards the way the run ended decides how the checker is finished, and only then are results
 * and verdict read.
 */
#include "host_suite.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "host_board.h"
#include "verdicts/exit_status.h"
#include "models/i2c_bus.h"
#include "verdicts/expectations.h"
#include "models/scenario.h"
#include "verdicts/stop_signals.h"

namespace host_app {

namespace {

using models::Picoseconds;

// Picoseconds divided by 1e9 are milliseconds: 1,500,000,000 ps prints as "1.500000 ms". Six
// decimals resolve one nanosecond; finer digits are rounded.
std::string formatTime(Picoseconds at) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f ms", static_cast<double>(at.count()) / 1e9);
  return text;
}

// The function halyard-host can tell the firmware is in: it runs main
// natively, and the only trace Error_Handler leaves is masked interrupts.
constexpr const char* kStoppedFunction = "Error_Handler";

// Expectations halyard-host cannot check, as "<path>:<line>: <why>".
std::optional<std::string> uncheckable(const models::Scenario& scenario, const std::string& path) {
  // Returns at the first one found, so a scenario with several is refused with one message.
  // Expectations of other kinds pass.
  for (const auto& expectation : scenario.expectations) {
    const std::string where = path + ":" + std::to_string(expectation.line) + ": ";
    const auto* stopped = std::get_if<models::ExpectStopped>(&expectation.what);
    if (stopped != nullptr && stopped->function != kStoppedFunction) {
      return where + "halyard-host runs main natively and sees no functions: of 'expect stopped in' it checks " +
             kStoppedFunction + " only (as masked interrupts)";
    }
  }
  return std::nullopt;
}

}  // namespace

// The listeners set below refer to locals of this call, while the board is a process-wide instance
// that keeps them. They are valid only until this function returns.
Outcome playScenario(const std::string& scenario_path, const RunSettings& settings) {
  Outcome outcome;
  outcome.report.name = std::filesystem::path(scenario_path).filename().string();
  outcome.report.path = scenario_path;
  const auto fail = [&](int status, std::string why) {
    std::cerr << "halyard-host: " << why << '\n';
    outcome.exit_status = status;
    // Copied here and moved on the next line; the other order would leave the report's error
    // empty.
    outcome.report.error = why;
    outcome.detail = std::move(why);
    return outcome;
  };
  auto loaded = models::loadScenario(scenario_path);
  if (const auto* error = std::get_if<models::ScenarioError>(&loaded)) {
    return fail(models::kExitBadInput, models::describe(*error, scenario_path));
  }
  models::Scenario scenario = std::get<models::Scenario>(std::move(loaded));
  if (auto why = uncheckable(scenario, scenario_path)) {
    return fail(models::kExitBadInput, std::move(*why));
  }
  // Worked out while the scenario still has its end. With --time that end is then dropped, so that
  // an earlier one does not cut the run short.
  const Picoseconds length = models::runLength(scenario, settings.time);
  if (settings.time) {
    scenario.dropEnd();
  } else if (!scenario.end()) {
    std::cerr << "halyard-host: the scenario has no end and no --time was given: running "
              << formatTime(length) << '\n';
  }

  // Error_Handler masks interrupts, and the host board stops the firmware
  // there (FirmwareStopped): from then on nothing changes.
  std::optional<Picoseconds> stopped_at;
  models::ExpectationChecker checks(scenario.expectations, [&](const std::string&, Picoseconds at) {
    // stopped_at is captured by reference and read when the checker asks. With a stop at 5 ms, a
    // question about 3 ms answers "running" and one about 10 ms answers "in". The function name
    // can be ignored, since uncheckable() let only kStoppedFunction through.
    const bool in = stopped_at && *stopped_at <= at;
    return models::ExpectationChecker::Location{
        in, in ? "in " + std::string(kStoppedFunction) + " since " + models::formatBoardTime(*stopped_at)
               : "running, interrupts not masked"};
  });
  host::Board& board = host::Board::instance();
  board.reset(std::move(scenario));
  board.setCrystalPresent(!settings.no_crystal);
  board.setTimeLimit(length);
  board.setStopRequest([] { return models::stopSignal() != 0; });
  // Whole lines reach a pipe as they are printed, not when a buffer fills.
  board.setConsoleListener([&checks, echo = settings.echo_console](uint8_t value, Picoseconds at) {
    if (echo) {
      std::fputc(value, stdout);
      if (value == '\n') {
        std::fflush(stdout);
      }
    }
    // Windows closed since the last byte are judged here or at the end of
    // the run: the verdict and its board time are the same.
    checks.consoleByte(value, at);
    // The byte is handed over before time is advanced, so that the checker already has it when it
    // judges what is due at this moment.
    checks.advanceTo(at);
    if (checks.missed()) {
      // The firmware's main is an ordinary call on this stack, so an exception is what gets out of
      // it from inside a listener. After a miss the remaining board time is not played.
      throw host::RunEnded{at};
    }
  });
  if (settings.trace) {
    board.setTraceStream(&std::cerr);
  }
  // The deleter closes the log if the function leaves early. The normal path releases it at the
  // end instead, to see what fclose returns.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> host_log(nullptr, std::fclose);
  if (!settings.host_log_path.empty()) {
    host_log.reset(std::fopen(settings.host_log_path.c_str(), "w"));
    if (!host_log) {
      return fail(models::kExitBadInput, "cannot write the host log '" + settings.host_log_path + "'");
    }
  }
  // The line halyard-emu writes.
  board.busMaster().setRecordListener(
      [&checks, log = host_log ? host_log.get() : stderr](const models::I2cRecord& record) {
        std::fprintf(log, "%s\n", models::hostLogLine(record).c_str());
        checks.busMasterRecord(record);
      });

  const auto wall_start = std::chrono::steady_clock::now();
  const host::RunResult result = host::runFirmware();
  // The listener flushes at line ends only; this pushes out an unfinished last line, such as a
  // prompt.
  std::fflush(stdout);
  std::string run_failure;
  // A signal counts only if it cut the run short. With a length of 10 s, a SIGINT that ends the
  // run at 4 s is reported as an interruption; one that arrives once the board has reached 10 s
  // gives 0. A run ended by a miss keeps that verdict.
  const int interrupted_by = result.ended && !checks.missed() && board.now() < length ? models::stopSignal() : 0;
  if (interrupted_by != 0) {
    checks.finish(board.now(), true);
    run_failure = models::interruptedText(interrupted_by, board.now());
    std::cerr << "halyard-host: " << run_failure << "; what the run collected is written\n";
  } else if (result.stopped) {
    // Must be set before finish(), because the checker's location callback reads it to judge
    // 'expect stopped in'.
    stopped_at = result.stopped->at;
    // A stopped board stays as it is to the end of the run.
    checks.finish(std::max(length, board.now()));
    const bool expected = checks.metStoppedIn(kStoppedFunction);
    std::cerr << "halyard-host: the firmware stopped: " << result.stopped->reason << " at "
              << formatTime(result.stopped->at) << (expected ? ", as the scenario expects" : "") << '\n';
    // An expected stop leaves run_failure empty, so judgeRun does not see it as a failure.
    if (!expected) run_failure = "the firmware stopped: " + result.stopped->reason;
  } else {
    checks.finish(board.now());
  }
  if (result.returned) {
    std::cerr << "halyard-host: the firmware stopped: main returned at " << formatTime(board.now()) << '\n';
    // Tested apart from the chain above, so a return from main replaces whatever failure text was
    // set there.
    run_failure = "main returned";
  }
  for (const std::string& note : models::expectationNotes(checks, scenario_path)) {
    std::cerr << "halyard-host: " << note << '\n';
  }
  // Read after finish(), which every branch above has called; before it, expectations still open
  // would have no final result.
  outcome.report.results = checks.results();
  outcome.report.run_failure = run_failure;
  outcome.report.board_time = board.now();
  outcome.report.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  const models::RunJudgement judged = models::judgeRun(run_failure, checks, scenario_path, interrupted_by);
  outcome.exit_status = judged.exit_status;
  outcome.detail = judged.detail;
  // A log that lost lines is an error whatever the run's verdict.
  if (host_log) {
    // Read before closing, as the stream is gone afterwards. release() gives up ownership so that
    // the deleter does not close it a second time, and fclose can itself fail when it writes out
    // the last buffered lines.
    const bool failed = std::ferror(host_log.get()) != 0;
    if (std::fclose(host_log.release()) != 0 || failed) {
      const std::string why = "writing the host log '" + settings.host_log_path + "' failed";
      std::cerr << "halyard-host: " << why << '\n';
      outcome.exit_status = models::kExitBadInput;
      outcome.detail = why;
    }
  }
  return outcome;
}

}  // namespace host_app
