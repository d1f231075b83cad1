// Runs the firmware's main on the host board. In a file of its own so that
// the backend's tests, which have no firmware, do not need the symbol.
#include "host_board.h"

namespace host {

RunResult runFirmware() {
  RunResult result;
  try {
    halyard_firmware_main();
    result.returned = true;
  } catch (const RunEnded&) {
    result.ended = true;
  } catch (const FirmwareStopped& stopped) {
    result.stopped = stopped;
  }
  return result;
}

}  // namespace host
