// Heap break for the C library's malloc.
#include <cerrno>
#include <cstddef>
#include <cstdint>

extern "C" {
// Provided by the link map: end of .bss (8-byte aligned), top of RAM, and
// the stack reserve, whose value is the symbol's address.
extern uint8_t _end;
extern uint8_t _estack;
extern uint8_t _Min_Stack_Size;

void *_sbrk(ptrdiff_t incr);
}

// Current break; null until the first call.
static uint8_t *__sbrk_heap_end = nullptr;

// Grows (or shrinks) the heap by incr bytes and returns the old break, or
// (void *)-1 with errno = ENOMEM if the new break would pass the stack
// reserve below _estack. The live stack pointer is not consulted.
void *_sbrk(ptrdiff_t incr) {
  // Address arithmetic in uintptr_t: plain unsigned numbers, right on a
  // 64-bit host as on the chip.
  const uintptr_t stack_limit = reinterpret_cast<uintptr_t>(&_estack) -
                                reinterpret_cast<uintptr_t>(&_Min_Stack_Size);
  const uintptr_t max_heap = stack_limit;

  if (__sbrk_heap_end == nullptr) {
    __sbrk_heap_end = &_end;
  }

  const uintptr_t prev_heap_end = reinterpret_cast<uintptr_t>(__sbrk_heap_end);
  const uintptr_t new_heap_end = prev_heap_end + static_cast<uintptr_t>(incr);
  if (new_heap_end > max_heap) {
    errno = ENOMEM;
    return reinterpret_cast<void *>(-1);
  }

  __sbrk_heap_end = reinterpret_cast<uint8_t *>(new_heap_end);
  return reinterpret_cast<void *>(prev_heap_end);
}
