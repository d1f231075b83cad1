// Forced into every application source of the host build (-include), after
// -Dmain=halyard_firmware_main on the command line. It gives the firmware on
// the host what newlib-nano and the link map give it on the chip, without
// any conditional code in the application:
//  - printf and puts go to a model of newlib-nano's stdout (line-buffered,
//    1024-byte buffer from the firmware's own _sbrk, flushed into the
//    firmware's _write), not to the host's C library;
//  - the firmware's _exit and environ are renamed, since the host's C
//    library has symbols of those names;
//  - _end (first byte after .bss, where the heap starts) is renamed, since
//    the host linker defines _end itself; the backend's link options place
//    the renamed symbol, _estack and _Min_Stack_Size in the RAM arena that
//    the board maps at the chip's RAM address.
#pragma once

// The system headers come first, so their own declarations keep the names.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

extern "C" {
// The renamed main keeps C linkage, whatever its definition says.
int main(void);
int halyard_stdout_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int halyard_stdout_puts(const char* text);
}

#define printf halyard_stdout_printf
#define puts halyard_stdout_puts
#define _exit halyard_firmware_exit
#define environ halyard_firmware_environ
#define _end halyard_firmware_heap_start
