// The model of newlib-nano's stdout that the firmware's printf and puts use
// on the host: line buffering into _write, 1024-byte pieces, unbuffered
// without heap.
#include <gtest/gtest.h>

#include <string>

#include "firmware_stand_ins.h"

extern "C" {
int halyard_stdout_printf(const char* format, ...);
int halyard_stdout_puts(const char* text);
}

namespace {

class HostStdoutModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::Board::instance().reset();
    stand_in::reset();
  }
};

TEST_F(HostStdoutModelTest, LineGoesToWriteInOnePieceAtItsLineFeed) {
  halyard_stdout_printf("0x%x 0x%x", 4, 0xa3);
  EXPECT_TRUE(stand_in::writes.empty());
  halyard_stdout_printf(" 0x%x 0x%x\r\n", 0x1b, 0);
  halyard_stdout_puts("Hello, world!\r");
  EXPECT_EQ(stand_in::writes,
            (std::vector<std::string>{"0x4 0xa3 0x1b 0x0\r\n", "Hello, world!\r\n"}));
}

TEST_F(HostStdoutModelTest, LongLineArrivesCompleteInPiecesOfAtMost1024) {
  const std::string line(1500, 'x');
  halyard_stdout_puts(line.c_str());
  ASSERT_EQ(stand_in::writes.size(), 2u);
  EXPECT_EQ(stand_in::writes[0].size(), 1024u);
  EXPECT_EQ(stand_in::writes[0] + stand_in::writes[1], line + "\n");
}

TEST_F(HostStdoutModelTest, TakesItsBufferFromTheHeapOnce) {
  halyard_stdout_puts("a");
  halyard_stdout_puts("b");
  // sbrk(0), then 1024 bytes plus malloc's 4-byte chunk header.
  EXPECT_EQ(stand_in::heap_break, 0x20000400u + 1028u);
}

TEST_F(HostStdoutModelTest, WithoutHeapEveryCharacterIsWrittenAlone) {
  stand_in::heap_available = false;
  halyard_stdout_puts("ok\r");
  EXPECT_EQ(stand_in::writes, (std::vector<std::string>{"o", "k", "\r", "\n"}));
}

}  // namespace
