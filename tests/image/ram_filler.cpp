// Static data that a test-only image adds to the program, to find where the
// link map's RAM reservation stops a build. Kept by --undefined, as nothing
// refers to it.
#include <cstdint>

extern "C" {
uint8_t halyard_ram_filler[HALYARD_FILLER_BYTES];
}
