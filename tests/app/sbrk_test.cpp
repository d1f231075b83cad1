// The heap break. Its own executable: _sbrk keeps its break for the whole
// process, and the first call must see it unset.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

// The host link map places the firmware's _end (renamed in the host build,
// the host linker has its own _end) and the other two in the RAM arena.
extern "C" {
extern uint8_t halyard_firmware_heap_start;
extern uint8_t _estack;
extern uint8_t _Min_Stack_Size;
void *_sbrk(ptrdiff_t incr);
}

namespace {

void *const kRefused = reinterpret_cast<void *>(-1);

uintptr_t address(const void *p) { return reinterpret_cast<uintptr_t>(p); }

TEST(Sbrk, LimitIsTheStackReserveBelowEstack) {
  const uintptr_t start = address(&halyard_firmware_heap_start);
  const uintptr_t limit = address(&_estack) - address(&_Min_Stack_Size);
  ASSERT_EQ(address(&_Min_Stack_Size), 0x400u);
  ASSERT_GT(limit, start);
  const auto gap = static_cast<ptrdiff_t>(limit - start);

  // The first call starts the heap at _end.
  EXPECT_EQ(_sbrk(0), &halyard_firmware_heap_start);

  // One byte past the limit: refused, break unchanged.
  errno = 0;
  EXPECT_EQ(_sbrk(gap + 1), kRefused);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(address(_sbrk(0)), start);

  // Landing exactly on the limit is allowed.
  EXPECT_EQ(address(_sbrk(gap)), start);
  EXPECT_EQ(address(_sbrk(0)), limit);

  errno = 0;
  EXPECT_EQ(_sbrk(1), kRefused);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(address(_sbrk(0)), limit);

  // Give it all back, then a small request works again.
  EXPECT_EQ(address(_sbrk(-gap)), limit);
  EXPECT_EQ(address(_sbrk(0)), start);
  EXPECT_EQ(address(_sbrk(1024)), start);
  EXPECT_EQ(address(_sbrk(-1024)), start + 1024);
  EXPECT_EQ(address(_sbrk(0)), start);
}

}  // namespace
