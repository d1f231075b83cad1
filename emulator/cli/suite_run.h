// halyard-emu IMAGE --suite DIR: every *.scn in a folder, each on a board of
// its own, several at once.
#pragma once

#include <string>

#include "emulator/emulator.h"
#include "verdicts/shard.h"

namespace emulator {

struct SuiteOptions {
  std::string folder;
  std::string junit_path;  // empty: no JUnit file
  unsigned jobs = 0;       // boards running at once; 0: one per core
  models::Shard shard;     // which of the folder's scenarios this process runs
};

// Runs the scenarios in file-name order of their results: one summary line
// per scenario on standard output (name, passed or failed, board time, wall
// time; a miss or failure follows, indented), then "N passed, N failed".
// `board` holds every option but the scenario. Returns the exit status: 0
// when all passed, 3 when any failed, 2 when a scenario or the folder could
// not be used, 4 when the tool itself failed on one; 128 + the signal's
// number when SIGINT or SIGTERM stopped it (the boards running stop, those
// not started are reported as not run, the summary and JUnit file are
// written).
int runSuite(const EmulatorOptions& board, const SuiteOptions& suite);

}  // namespace emulator
