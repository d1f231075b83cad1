// The exit statuses of halyard-emu and halyard-host: one table for both, so
// a CI script reads either tool the same way.
#pragma once

namespace models {

enum ExitStatus : int {
  // The run reached its end: --time, else the scenario's `end`, else the
  // default bound.
  kExitRunCompleted = 0,
  // The firmware stopped in a trap: HardFault_Handler, NMI_Handler,
  // Default_Handler (an interrupt without a handler), Error_Handler, a
  // lock-up of the core, (halyard-emu --guard) a violation of the memory
  // guard, or (halyard-host) masked interrupts or a return from main. A trap
  // that the scenario expects (expect stopped in) is not.
  kExitFirmwareTrapped = 1,
  // Bad usage or input: an unknown option, a bad value, a scenario or image
  // that cannot be used, an output naming another output's or an input's
  // file. Nothing ran, or (--set that never happened) the run could not do
  // what was asked. Also an output that could not be written (opened,
  // written, flushed or closed: a full disk, /dev/full), whatever the run's
  // own verdict: what it says would be lost.
  kExitBadInput = 2,
  // An expectation of the scenario (its `expect` lines) was missed, and the
  // firmware did not stop in a trap before the run ended (a miss ends it).
  // In a suite: any scenario failed.
  kExitExpectationMissed = 3,
  // The tool itself failed (an error that no input should cause).
  kExitInternalError = 4,
  // 128 + the signal's number: SIGINT (130) or SIGTERM (143) stopped the run
  // (verdicts/stop_signals.h). It ended after the instruction in progress, and
  // what it collected (summary, JUnit, coverage, trace) was written, marked
  // as interrupted. Not an enumerator: the value is the signal's.
};

// A suite's status, folding in one scenario's: the tool failing outranks
// unusable input, which outranks a failed scenario (a trap or a miss, 3).
inline int foldSuiteStatus(int suite, int scenario) {
  const auto rank = [](int status) {
    return status == kExitInternalError ? 3 : status == kExitBadInput ? 2 : status != kExitRunCompleted ? 1 : 0;
  };
  const int as_suite = scenario == kExitFirmwareTrapped ? kExitExpectationMissed : scenario;
  return rank(as_suite) > rank(suite) ? as_suite : suite;
}

// The table as --help prints it.
inline constexpr const char* kExitStatusHelp =
    "Exit status:\n"
    "  0  the run reached its end (--time, else the scenario's end, else 10s)\n"
    "  1  the firmware stopped in a trap (HardFault, NMI, Default_Handler, Error_Handler, lock-up,\n"
    "     masked interrupts or a return from main) that the scenario does not expect, or --guard\n"
    "     stopped it (a memory rule or a fault)\n"
    "  2  bad usage or input (options, scenario, image, an output onto another output or an input);\n"
    "     also --set that never took effect, or an output that could not be written\n"
    "  3  an expectation of the scenario was missed (a miss ends the run); with --suite: a scenario failed\n"
    "  4  internal error of the tool\n"
    "  130, 143  SIGINT or SIGTERM stopped the run; what it collected was written, marked interrupted\n";

}  // namespace models
