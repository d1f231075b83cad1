// The exit statuses of halyard-emu and halyard-host: one table for both, so
// a CI script reads either tool the same way. It lives with the models
// because that is the one library both tools link.
#pragma once

namespace models {

enum ExitStatus : int {
  // The run reached its end: --time, else the scenario's `end`, else the
  // default bound.
  kExitRunCompleted = 0,
  // The firmware stopped in a trap: HardFault_Handler, NMI_Handler,
  // Default_Handler (an interrupt without a handler), Error_Handler, a
  // lock-up of the core, (halyard-emu --guard) a violation of the memory
  // guard, or (halyard-host) masked interrupts or a return from main.
  kExitFirmwareTrapped = 1,
  // Bad usage or input: an unknown option, a bad value, a scenario or image
  // that cannot be used. Nothing ran, or (--set that never happened) the run
  // could not do what was asked.
  kExitBadInput = 2,
  // Reserved for scenarios that assert what the firmware does: an
  // expectation was not met.
  kExitExpectationMissed = 3,
  // The tool itself failed (an error that no input should cause).
  kExitInternalError = 4,
};

// The table as --help prints it.
inline constexpr const char* kExitStatusHelp =
    "Exit status:\n"
    "  0  the run reached its end (--time, else the scenario's end, else 10s)\n"
    "  1  the firmware stopped in a trap (HardFault, NMI, Default_Handler, Error_Handler, lock-up,\n"
    "     masked interrupts or a return from main), or --guard stopped it (a memory rule or a fault)\n"
    "  2  bad usage or input (options, scenario, image); also --set that never took effect\n"
    "  3  an expectation of the scenario was missed (reserved)\n"
    "  4  internal error of the tool\n";

}  // namespace models
