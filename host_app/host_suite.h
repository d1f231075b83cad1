// halyard-host's runs: one scenario on this process's board, or a folder of
// them, each in a process of its own (the host board and the firmware's
// globals exist once per process).
#pragma once

#include <optional>
#include <string>

#include "verdicts/junit_report.h"
#include "verdicts/shard.h"
#include "models/sim_time.h"

namespace host_app {

struct RunSettings {
  std::optional<models::Picoseconds> time;  // --time
  bool no_crystal = false;
  bool trace = false;
  bool echo_console = true;  // the console's bytes on standard output
  std::string host_log_path;  // the host's transaction records; empty: standard error
};

struct Outcome {
  int exit_status = 0;
  models::ScenarioReport report;
  std::string detail;  // why it failed, for a suite's summary
};

// Plays the scenario at `path`; diagnostics go to standard error. Call it
// once per process.
Outcome playScenario(const std::string& path, const RunSettings& settings);

// Every *.scn in `folder`, up to `jobs` child processes at once (0: one per
// core); the same summary and exit status as halyard-emu --suite. At SIGINT
// or SIGTERM the children still running are sent SIGTERM (each ends its run
// as a single run does, reporting what it collected), those not
// started are reported as not run, and the summary and JUnit file are written.
// Runs this shard's part of the folder (verdicts/shard.h); the lines' name
// column is as wide as for the whole folder, so shards' lines merge into the
// whole folder's.
int runSuite(const std::string& folder, const RunSettings& settings, unsigned jobs, const std::string& junit_path,
             const models::Shard& shard);

}  // namespace host_app
