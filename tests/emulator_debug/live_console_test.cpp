// The console on a real pseudo-terminal; the test plays the terminal program.
#include "emulator/live/live_console.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace emulator::live {
namespace {

// Every byte value, in an order that shows a dropped or repeated byte.
std::vector<uint8_t> pattern(std::size_t size, std::size_t from = 0) {
  std::vector<uint8_t> bytes(size);
  // The modulus 251 is prime and so shares no factor with power-of-two buffer sizes: a lost
  // 4096-byte chunk shifts the sequence by 4096 % 251 = 80 and shows up, where a period of 256
  // would hide it.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((from + i) % 251);
  return bytes;
}

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(console.openPty(error)) << error;
    ASSERT_TRUE(console.path().starts_with("/dev/")) << console.path();
  }
  void TearDown() override {
    if (terminal_ >= 0) ::close(terminal_);
  }
  // A terminal program opens the pty.
  void attach() {
    // O_NOCTTY keeps the pty from becoming the test's controlling terminal. O_NONBLOCK matters
    // because one thread plays both ends: a write blocked on a full pty would never get to the
    // poll that drains it.
    terminal_ = ::open(console.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(terminal_, 0);
  }
  // Reads what the board sent until `size` bytes came, polling the console
  // as the run loop would; stops early if nothing moves.
  std::vector<uint8_t> readTerminal(std::size_t size) {
    std::vector<uint8_t> got;
    // Only rounds in a row without data count, so a slow transfer may go on, while a stalled one
    // ends after 100 waits of up to 10 ms, about a second, and returns what came.
    for (int idle = 0; got.size() < size && idle < 100;) {
      console.poll();
      uint8_t buffer[4096];
      pollfd fd{terminal_, POLLIN, 0};
      const ssize_t n = ::poll(&fd, 1, 10) > 0 ? ::read(terminal_, buffer, sizeof buffer) : 0;
      if (n > 0) {
        got.insert(got.end(), buffer, buffer + n);
        idle = 0;
      } else {
        ++idle;
      }
    }
    return got;
  }

  // Declared before the console, whose callback appends here: members are destroyed in reverse
  // order, so the vector outlives the callback.
  std::vector<uint8_t> typed;
  LiveConsole console{
      [this](std::span<const uint8_t> bytes) { typed.insert(typed.end(), bytes.begin(), bytes.end()); }};
  int terminal_ = -1;
};

TEST_F(ConsoleTest, GreetingWaitsForTheTerminalAndLineIsRaw) {
  const std::string greeting = "halyard ready\r\n";
  for (char c : greeting) console.transmit(static_cast<uint8_t>(c));
  EXPECT_FALSE(console.terminalAttached());
  console.poll();
  // Polling with no terminal open must neither send nor discard: all 15 bytes are still queued.
  EXPECT_EQ(console.pending(), greeting.size());

  attach();
  EXPECT_TRUE(console.terminalAttached());
  const std::vector<uint8_t> got = readTerminal(greeting.size());
  EXPECT_EQ(std::string(got.begin(), got.end()), greeting);
  EXPECT_EQ(console.pending(), 0u);

  termios mode{};
  ASSERT_EQ(::tcgetattr(terminal_, &mode), 0);
  // Echo would send the board's own output back to it as typed input, and canonical mode would
  // hold keys until a line ends.
  EXPECT_EQ(mode.c_lflag & (ECHO | ICANON | ISIG), 0u);
  EXPECT_EQ(mode.c_iflag & (ICRNL | IXON), 0u);
  EXPECT_EQ(mode.c_oflag & OPOST, 0u);
}

TEST_F(ConsoleTest, FloodBeforeAttachKeepsTheLatestBytes) {
  constexpr std::size_t kExtra = 1000;
  // The oldest 1000 bytes are the ones given up, so what arrives later starts at pattern offset
  // 1000, with the value 1000 % 251 = 247.
  for (uint8_t byte : pattern(LiveConsole::kBufferBytes + kExtra)) console.transmit(byte);
  EXPECT_EQ(console.pending(), LiveConsole::kBufferBytes);
  EXPECT_EQ(console.dropped(), kExtra);

  attach();
  EXPECT_EQ(readTerminal(LiveConsole::kBufferBytes), pattern(LiveConsole::kBufferBytes, kExtra));
}

TEST_F(ConsoleTest, TypedFloodReachesTheBoardUnchanged) {
  attach();
  const std::vector<uint8_t> sent = pattern(48 * 1024);
  std::size_t written = 0;
  for (int idle = 0; typed.size() < sent.size() && idle < 100;) {
    if (written < sent.size()) {
      // A write may be short or fail while the pty is full; `written` advances only by what was
      // accepted, and the rest is tried again after the console has polled.
      const ssize_t n = ::write(terminal_, sent.data() + written, std::min<std::size_t>(4096, sent.size() - written));
      if (n > 0) written += static_cast<std::size_t>(n);
    }
    const std::size_t before = typed.size();
    console.poll();
    if (typed.size() == before) {
      ++idle;
      ::usleep(1000);
    } else {
      idle = 0;
    }
  }
  EXPECT_EQ(typed, sent);
}

TEST_F(ConsoleTest, LinkNamesThePtyAndGoesWithIt) {
  char link[] = "/tmp/halyard-console-XXXXXX";
  // mkstemp leaves a regular file under a unique name: first the obstacle that link() must refuse,
  // then, once unlinked, a free name for the links.
  const int placeholder = ::mkstemp(link);
  ASSERT_GE(placeholder, 0);
  ::close(placeholder);
  std::string error;
  EXPECT_FALSE(console.link(link, error));  // a file is never replaced
  ::unlink(link);
  {
    // The scope destroys this console after the fixture's console has taken over its link, which
    // is the case checked below it.
    LiveConsole other{{}};
    ASSERT_TRUE(other.openPty(error)) << error;
    ASSERT_TRUE(other.link(link, error)) << error;
    ASSERT_TRUE(console.link(link, error)) << error;  // an old link is
    char target[256] = {};
    // readlink adds no terminator; the zeroed array and the size less one provide it.
    ASSERT_GT(::readlink(link, target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), console.path());
  }
  // access follows the link, so this also needs the pty it names to exist still.
  EXPECT_EQ(::access(link, F_OK), 0);  // the other console's link was replaced: not its to remove
  {
    LiveConsole last{{}};
    ASSERT_TRUE(last.openPty(error)) << error;
    ASSERT_TRUE(last.link(link, error)) << error;
  }
  EXPECT_NE(::access(link, F_OK), 0);
}

}  // namespace
}  // namespace emulator::live
