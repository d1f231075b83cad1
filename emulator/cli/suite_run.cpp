/*
 * Plays a folder's scenarios on several threads and reports them in file order from the calling
 * thread. Workers draw indexes from a shared atomic counter, play each file on its own board
 * through playOne and store the result in that index's slot under the mutex. The calling thread
 * waits for the slots in order and hands each to the summary. A scenario that cannot be loaded or
 * run still yields a result, and so does one not started because of a stop signal, so the wait for
 * its slot ends.
 */
#include "suite_run.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "board_expectations.h"
#include "verdicts/exit_status.h"
#include "verdicts/junit_report.h"
#include "verdicts/stop_signals.h"

namespace emulator {

namespace {

struct ScenarioRun {
  models::ScenarioReport report;
  int exit_status = models::kExitRunCompleted;
  std::string detail;  // printed under the summary line
};

ScenarioRun playOne(const EmulatorOptions& base, const std::filesystem::path& file) {
  ScenarioRun run;
  run.report.name = file.filename().string();
  run.report.path = file.string();
  const auto wall_start = std::chrono::steady_clock::now();
  const auto wall = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  };
  // Checked before loading, so after a signal the remaining files drain quickly while each still
  // fills the slot runSuite waits for.
  if (const int signal = models::stopSignal()) {
    run.report.error = "not run: the suite was interrupted by " + models::signalName(signal);
    run.exit_status = models::interruptedStatus(signal);
    run.detail = run.report.error;
    return run;
  }
  auto loaded = models::loadScenario(file.string());
  if (const auto* error = std::get_if<models::ScenarioError>(&loaded)) {
    run.report.error = models::describe(*error, run.report.path);
    run.exit_status = models::kExitBadInput;
    run.detail = run.report.error;
    return run;
  }
  // An exception escaping a worker's thread function would terminate the process and lose the
  // other scenarios' results, so failures here become part of this result.
  try {
    EmulatorOptions options = base;
    options.scenario = std::get<models::Scenario>(std::move(loaded));
    // Copied, and the run length computed, while options still holds the scenario: building the
    // board moves options away.
    std::vector<models::Expectation> expectations = options.scenario.expectations;
    const models::Picoseconds limit = models::runLength(options.scenario, options.run_for);
    Emulator board(std::move(options));
    BoardExpectations checks(board, std::move(expectations), run.report.path);
    // Set before the run starts, or bus records made during it would not reach the checks.
    board.busMaster().setRecordListener([&checks](const models::I2cRecord& record) { checks.busMasterRecord(record); });
    const StopReason stop = runChecked(board, checks, limit);
    // An interruption takes precedence over the stop reason, so a run cut by a signal is reported
    // as interrupted.
    run.report.run_failure = checks.interruptedBy() != 0
                                 ? models::interruptedText(checks.interruptedBy(), board.now())
                                 : runFailure(board, stop, checks);
    const models::RunJudgement judged =
        models::judgeRun(run.report.run_failure, checks.checker(), run.report.path, checks.interruptedBy());
    run.exit_status = judged.exit_status;
    run.detail = judged.detail;
    run.report.results = checks.checker().results();
    run.report.board_time = board.now();
  } catch (const InputError& error) {
    run.report.error = error.what();
    run.exit_status = models::kExitBadInput;
    run.detail = run.report.error;
  } catch (const std::exception& error) {
    run.report.error = std::string("internal error: ") + error.what();
    run.exit_status = models::kExitInternalError;
    run.detail = run.report.error;
  }
  // Reached after a caught exception too; the time includes loading the scenario.
  run.report.wall_seconds = wall();
  return run;
}

}  // namespace

int runSuite(const EmulatorOptions& board, const SuiteOptions& suite) {
  auto listed = models::suiteFiles(suite.folder);
  if (const auto* why = std::get_if<std::string>(&listed)) {
    std::fprintf(stderr, "halyard-emu: --suite: %s\n", why->c_str());
    return models::kExitBadInput;
  }
  const auto& all_files = std::get<std::vector<std::filesystem::path>>(listed);
  const std::vector<std::filesystem::path> files = models::shardItems(all_files, suite.shard);
  models::reportShard(suite.shard, files.size(), all_files.size(), "halyard-emu");

  const auto wall_start = std::chrono::steady_clock::now();
  // Sized before the workers start and not resized, so slots stay put; an empty one means not
  // finished yet.
  std::vector<std::optional<ScenarioRun>> runs(files.size());
  std::mutex mutex;
  std::condition_variable finished;
  std::atomic<std::size_t> next{0};
  std::size_t done = 0;  // under the mutex
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // Eight cores and three files give three workers; an empty shard still gives one, which finds
  // nothing to do.
  const unsigned jobs = std::min<std::size_t>(suite.jobs != 0 ? suite.jobs : cores, std::max<std::size_t>(1, files.size()));
  // Declared after the state the workers capture by reference: a jthread joins on destruction, so
  // that state outlives them even if an exception leaves this function.
  std::vector<std::jthread> workers;
  for (unsigned i = 0; i < jobs; ++i) {
    workers.emplace_back([&] {
      for (std::size_t index; (index = next++) < files.size();) {
        ScenarioRun run = playOne(board, files[index]);
        // Taken only after playOne returns, so boards run in parallel and the lock covers just the
        // hand-over.
        const std::lock_guard lock(mutex);
        runs[index] = std::move(run);
        ++done;
        finished.notify_one();
      }
    });
  }

  // Lines come out in file-name order as soon as everything before them is
  // done; on a terminal, a count of the finished scenarios shows meanwhile.
  const bool progress = isatty(STDERR_FILENO) == 1;
  models::SuiteSummary summary(all_files);
  for (std::size_t index = 0; index < files.size(); ++index) {
    std::unique_lock lock(mutex);
    // Any finished scenario wakes this wait, not just the one at index, so the slot is checked
    // again and the count redrawn.
    while (!runs[index].has_value()) {
      if (progress) std::fprintf(stderr, "\rsuite: %zu of %zu scenarios done", done, files.size());
      finished.wait(lock);
    }
    // Read without the lock below: a filled slot is not written again.
    const ScenarioRun& run = *runs[index];
    lock.unlock();
    if (progress) std::fputs("\r\033[K", stderr);  // the summary's line takes its place
    summary.add(run.report, run.exit_status, run.detail);
  }
  // Joins the workers; every slot is filled by now, so they only have to find the counter past the
  // end.
  workers.clear();
  std::fprintf(stderr, "suite: %zu scenarios on %u boards at once, wall %.3f s\n", files.size(), jobs,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count());
  const int status = summary.finish(models::shardJunitPath(suite.junit_path, suite.shard), "halyard-emu");
  // Checked after the summary is finished; a signal replaces its status even if every scenario had
  // already completed.
  if (const int signal = models::stopSignal()) {
    std::fprintf(stderr, "halyard-emu: --suite: interrupted by %s; what the suite collected is written\n",
                 models::signalName(signal).c_str());
    return models::interruptedStatus(signal);
  }
  return status;
}

}  // namespace emulator
