// The C runtime's system-call hooks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "case_name.h"
#include "firmware_harness.h"

extern "C" {
int _read(int file, char *ptr, int len);
int _write(int file, char *ptr, int len);
int _close(int file);
int _fstat(int file, struct stat *st);
int _isatty(int file);
int _lseek(int file, int ptr, int dir);
}

namespace app_test {
namespace {

class SyscallTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    // The wrapper ends SetUp when start-up fails; without it the fatal failure would only leave
    // bootFirmware.
    ASSERT_NO_FATAL_FAILURE(bootFirmware());
    // Drops the start-up greeting, so that the console holds only what the test itself writes.
    host::Board::instance().world().console().clear();
  }
};

TEST_P(SyscallTest, SameAnswersForEveryDescriptor) {
  const int fd = GetParam();
  EXPECT_EQ(_isatty(fd), 1);
  EXPECT_EQ(_close(fd), -1);
  EXPECT_EQ(_lseek(fd, 1234, SEEK_END), 0);

  struct stat st;
  // A known non-zero pattern makes untouched fields recognisable: they must still equal the copy
  // taken before the call.
  std::memset(&st, 0x5A, sizeof(st));
  struct stat pattern = st;
  EXPECT_EQ(_fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFCHR));
  EXPECT_EQ(st.st_size, pattern.st_size) << "other fields left alone";
  EXPECT_EQ(st.st_ino, pattern.st_ino);

  char input[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(_read(fd, input, sizeof(input)), 0) << "no input device: end of file";
  EXPECT_EQ(std::string(input, 4), "abcd");

  char text[] = "ok\r\n";
  EXPECT_EQ(_write(fd, text, 4), 4);
  EXPECT_EQ(consoleText(), "ok\r\n") << "every descriptor is the console";
}

// The names go through numberName because a test name may not contain the minus sign of -1.
INSTANTIATE_TEST_SUITE_P(Descriptors, SyscallTest, ::testing::Values(0, 1, 2, 3, 99, -1, INT_MAX),
                         [](const auto& info) { return "Fd" + halyard::testing::numberName(info.param); });

class WriteLength : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(bootFirmware());
    host::Board::instance().world().console().clear();
  }
};

TEST_P(WriteLength, NonPositiveLengthSendsNothing) {
  // An empty console alone would not tell a skipped transmit from one of zero length, so the
  // board's call log is compared too.
  const std::size_t calls_before = host::Board::instance().calls().size();
  char text[] = "never";
  // The length comes back as it was given, also when it is negative.
  EXPECT_EQ(_write(1, text, GetParam()), GetParam());
  EXPECT_EQ(consoleText(), "");
  EXPECT_EQ(host::Board::instance().calls().size(), calls_before) << "no transmit attempted";
}

INSTANTIATE_TEST_SUITE_P(Lengths, WriteLength, ::testing::Values(0, -1, INT_MIN),
                         [](const auto& info) { return "Length" + halyard::testing::numberName(info.param); });

TEST(Syscalls, WriteSendsBytesAbove0x7FUnchanged) {
  ASSERT_NO_FATAL_FAILURE(bootFirmware());
  host::Board::instance().world().console().clear();
  // The leading zero byte shows that the length ends the write and not a terminator. The last two
  // bytes are negative where char is signed, so they would show a sign extension on the way to the
  // console.
  char bytes[] = {'\x00', '\x7f', '\x80', '\xff'};
  EXPECT_EQ(_write(1, bytes, 4), 4);
  const auto& received = host::Board::instance().world().console().bytes();
  ASSERT_EQ(received.size(), 4u);
  EXPECT_EQ(received[0].value, 0x00);
  EXPECT_EQ(received[1].value, 0x7F);
  EXPECT_EQ(received[2].value, 0x80);
  EXPECT_EQ(received[3].value, 0xFF);
}

}  // namespace
}  // namespace app_test
