// halyard-host: runs the firmware's main on the host board under a scenario
// and prints exactly what the serial console received on stdout (or, with
// --suite, a folder of scenarios and one line for each).
// Diagnostics go to stderr. The exit status follows the table in
// verdicts/exit_status.h (shared with halyard-emu).
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "host_suite.h"
#include "models/default_scenario.h"
#include "models/duration.h"
#include "halyard_version.h"
#include "verdicts/exit_status.h"
#include "verdicts/junit_report.h"
#include "models/output_files.h"
#include "verdicts/stop_signals.h"

namespace {

using models::Picoseconds;

}  // namespace

// Options are parsed and checked first, and a bad one returns kExitBadInput before any scenario is
// played. Then control goes one of two ways: --suite hands the folder to runSuite, otherwise
// playScenario runs the one scenario in this process. That run's status is what main returns,
// unless an output could not be written.
int main(int argc, char** argv) {
  CLI::App app{"Runs the halyard firmware on the host board under a scenario."};
  app.footer(models::kExitStatusHelp);
  app.set_version_flag("--version", std::string("halyard-host ") + halyardVersion());
  // Set before the option is registered, because capture_default_str takes the text --help shows
  // from the variable's value at that moment.
  std::string scenario_path = models::defaultScenarioPath();
  std::string time_text;
  bool no_crystal = false;
  bool trace = false;
  std::string junit_path;
  std::string settings_host_log;
  app.add_option("--scenario", scenario_path, "Scenario file")->capture_default_str();
  app.add_option("--time", time_text,
                 "Board time to run, e.g. 20s, 1500ms (the scenario's end then stops nothing; "
                 "default: the scenario's end, else 10s)");
  app.add_flag("--no-crystal", no_crystal, "The 8 MHz crystal does not start");
  app.add_flag("--trace", trace, "Print SPI frames and pin writes to stderr");
  app.add_option("--junit", junit_path, "Write the expectations' results as JUnit XML to this file");
  std::string suite_folder;
  unsigned jobs = 0;
  // get_option throws for a name not yet registered, so --scenario and --trace must be added above
  // this, and --suite above --host-log.
  app.add_option("--suite", suite_folder,
                 "Run every *.scn in this folder, each in a process of its own, several at once, and print one "
                 "line per scenario (status 3 when any failed)")
      ->excludes(app.get_option("--scenario"))
      ->excludes(app.get_option("--trace"));
  // Left out, jobs stays 0, which runSuite takes as one per core. The range applies to typed
  // values only, so an explicit 0 is refused.
  app.add_option("--jobs", jobs, "With --suite: processes at once (default: one per core)")->check(CLI::Range(1u, 1024u));
  std::string shard_text;
  app.add_option("--shard", shard_text,
                 "With --suite: run shard K of N (K/N, 1-based); without it the shard comes from the "
                 "environment of a Slurm array, a Kubernetes Indexed Job, Bazel or HALYARD_SHARD");
  app.add_option("--host-log", settings_host_log,
                 "Write one line per I2C1 host transaction to this file (default: stderr)")
      ->excludes(app.get_option("--suite"));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // --help and --version also arrive here as exceptions; app.exit prints their text and returns
    // 0. CLI11's own nonzero codes are folded into kExitBadInput, so that they cannot be mistaken
    // for a trap or a missed expectation.
    return app.exit(error) == 0 ? models::kExitRunCompleted : models::kExitBadInput;
  }

  // An output that would overwrite another output or an input is refused
  // before anything is written.
  const std::vector<models::NamedFile> outputs = {{"--junit", junit_path}, {"--host-log", settings_host_log}};
  // With --suite the default scenario path is still filled in but not played, so it is not named
  // as an input.
  const std::vector<models::NamedFile> inputs = {{"the scenario", suite_folder.empty() ? scenario_path : ""}};
  if (const auto clash = models::outputClash(outputs, inputs)) {
    std::cerr << "halyard-host: " << *clash << '\n';
    return models::kExitBadInput;
  }
  // Set up ahead of both kinds of run: playScenario's stop request polls stopSignal() while the
  // firmware runs.
  models::catchStopSignals();

  host_app::RunSettings settings;
  settings.no_crystal = no_crystal;
  settings.trace = trace;
  settings.host_log_path = settings_host_log;
  if (!time_text.empty()) {
    // The text must carry a unit: "1500ms" gives 1,500,000,000,000 ps, while "1e3ms" is refused.
    // Without --time, settings.time stays empty and the scenario decides the length.
    auto parsed = models::parseDuration(time_text);
    if (const auto* error = std::get_if<models::DurationError>(&parsed)) {
      std::cerr << "halyard-host: --time: " << error->message << '\n';
      return models::kExitBadInput;
    }
    settings.time = std::get<Picoseconds>(parsed);
  }

  if (!shard_text.empty() && suite_folder.empty()) {
    std::cerr << "halyard-host: --shard requires --suite\n";
    return models::kExitBadInput;
  }
  int status = models::kExitRunCompleted;
  if (!suite_folder.empty()) {
    // The environment is consulted only on this path, so shard variables set by a job scheduler do
    // not affect a single run.
    auto shard = models::resolveShard(shard_text, models::processEnvironment());
    if (const auto* error = std::get_if<models::ShardError>(&shard)) {
      std::cerr << "halyard-host: " << error->message << '\n';
      return models::kExitBadInput;
    }
    status = host_app::runSuite(suite_folder, settings, jobs, junit_path, std::get<models::Shard>(shard));
  } else {
    const host_app::Outcome outcome = host_app::playScenario(scenario_path, settings);
    status = outcome.exit_status;
    // A suite gets junit_path passed in; a single run's report is written here, also when the run
    // failed. Failing to write it replaces the run's own status.
    if (!junit_path.empty() && !models::writeJunitFile(junit_path, {outcome.report})) {
      std::cerr << "halyard-host: cannot write the JUnit file '" << junit_path << "'\n";
      status = models::kExitBadInput;
    }
  }
  // The console's bytes are an output like the others: lost ones are an error.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::cerr << "halyard-host: writing standard output failed\n";
    // This replaces the run's verdict, even a 1 or a 3. ferror is asked as well as fflush because
    // a write that failed during the run leaves its mark on the stream, though the last flush may
    // succeed.
    return models::kExitBadInput;
  }
  return status;
}
