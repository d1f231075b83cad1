// SIGINT and SIGTERM as a request to stop a run cleanly: the first one sets a
// flag that the run loops poll, so the run ends after the instruction (or
// host step) in progress, and the tool writes what it collected, marked as
// interrupted, with the status 128 + the signal's number (130, 143), as a
// shell reports a process the signal ended. A second signal ends the
// process at once, as if no handler were installed.
#pragma once

#include <string>

#include "models/sim_time.h"

namespace models {

// Installs the handlers; call once, before the run.
void catchStopSignals();
// The signal that asked the run to stop, 0 while none has.
int stopSignal();
// "SIGINT", "SIGTERM".
std::string signalName(int signal);
// 128 + the signal's number.
int interruptedStatus(int signal);
// How an interrupted run ended, for the reports: "interrupted by SIGINT at 0.123456 s".
std::string interruptedText(int signal, Picoseconds at);

}  // namespace models
