// GDB itself against the server and the fake target: that it takes our
// target description and memory map, and that a short session behaves.
// Skipped where gdb-multiarch is not installed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator/debug/gdb_server.h"
#include "fake_target.h"

namespace emulator::debug {
namespace {

constexpr uint32_t kBreakAt = 0x0800'0040;

// Runs `argv` with its output into a pipe; the server is polled from here
// while it runs, as the emulator's loop would.
class GdbProcess {
 public:
  explicit GdbProcess(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::dup2(fds[1], STDERR_FILENO);
      std::vector<char*> args;
      for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out_fd_ = fds[0];
  }
  ~GdbProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
  }
  GdbProcess(const GdbProcess&) = delete;
  GdbProcess& operator=(const GdbProcess&) = delete;

  // Collects output; false once the process has ended and said everything.
  bool collect() {
    pollfd fd{out_fd_, POLLIN, 0};
    if (::poll(&fd, 1, 0) > 0) {
      char buffer[4096];
      const ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
      if (n > 0) {
        output_.append(buffer, static_cast<std::size_t>(n));
        return true;
      }
      if (n == 0 && pid_ > 0) {
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
      }
    }
    return pid_ > 0;
  }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string output_;
};

TEST(GdbClient, SessionWithGdb) {
  if (std::string(HALYARD_GDB).empty()) GTEST_SKIP() << "gdb-multiarch not found";
  FakeTarget target;
  std::fill(target.flash.begin(), target.flash.end(), 0);  // lsls r0, r0, #0 throughout
  target.flash[0] = 0x34;
  target.flash[1] = 0x12;
  target.registers[static_cast<int>(CoreRegister::kPc)] = FakeTarget::kFlashBase;
  target.registers[static_cast<int>(CoreRegister::kXpsr)] = 0x0100'0000;
  target.registers[static_cast<int>(CoreRegister::kMsp)] = FakeTarget::kRamBase + 0x80;
  target.registers[static_cast<int>(CoreRegister::kPrimask)] = 1;

  GdbServer server(target);
  std::string error;
  ASSERT_TRUE(server.listen("0", error)) << error;

  char breakpoint[32];
  std::snprintf(breakpoint, sizeof breakpoint, "break *0x%x", kBreakAt);
  GdbProcess gdb({HALYARD_GDB, "-nx", "--batch",
                  "-ex", "target remote 127.0.0.1:" + std::to_string(server.port()),
                  "-ex", "info registers pc sp xpsr msp psp primask control",
                  "-ex", "x/2xb 0x08000000",
                  "-ex", "set {unsigned int}0x20000010 = 0xcafe",
                  "-ex", "x/1xw 0x20000010",
                  "-ex", "set {unsigned int}0x08000010 = 1",
                  "-ex", breakpoint,
                  "-ex", "continue",
                  "-ex", "stepi",
                  "-ex", "info registers pc",
                  "-ex", "monitor time",
                  "-ex", "watch *(unsigned int*)0x20000020",
                  "-ex", "continue",
                  "-ex", "info mem",
                  "-ex", "detach"});

  // The fake "runs" straight-line code: its first instruction stores to a
  // watched word, if any; otherwise it stops at the next breakpoint.
  for (int rounds = 0; gdb.collect() && rounds < 2000; ++rounds) {
    server.poll(10);
    if (!server.targetRunning() || !server.clientConnected()) continue;
    if (!target.watchpoints.empty()) {
      const uint32_t address = std::get<0>(*target.watchpoints.begin());
      ++target.ram[address - FakeTarget::kRamBase];
      target.registers[static_cast<int>(CoreRegister::kPc)] += 2;
      server.targetStopped({kSignalTrap, WatchHit{WatchKind::kWrite, address}});
      continue;
    }
    uint32_t& pc = target.registers[static_cast<int>(CoreRegister::kPc)];
    if (const auto next = target.breakpoints.upper_bound(pc); next != target.breakpoints.end()) {
      pc = *next;
      server.targetStopped({kSignalTrap, {}});
    }
  }
  const std::string& out = gdb.output();
  const auto shows = [&](const std::string& text) { return out.find(text) != std::string::npos; };
  EXPECT_TRUE(shows("pc             0x8000000")) << out;
  EXPECT_TRUE(shows("sp             0x20000080")) << out;
  EXPECT_TRUE(shows("msp            0x20000080")) << out;
  EXPECT_TRUE(shows("primask        0x1")) << out;
  EXPECT_TRUE(shows("control        0x0")) << out;
  EXPECT_TRUE(shows("0x8000000:\t0x34\t0x12")) << out;
  EXPECT_TRUE(shows("0x20000010:\t0x0000cafe")) << out;
  EXPECT_EQ(target.ram[0x10], 0xFE);
  EXPECT_TRUE(shows("Writing to flash memory forbidden")) << out;
  // In flash GDB takes hardware breakpoints (Z1): any number here, as Z0.
  EXPECT_TRUE(shows("Breakpoint 1, 0x08000040")) << out;
  EXPECT_TRUE(shows("pc             0x8000042")) << out;
  EXPECT_TRUE(shows("board time 1.500000 s")) << out;
  EXPECT_TRUE(shows("Old value = 0\nNew value = 1")) << out;
  EXPECT_TRUE(shows("flash blocksize 0x800")) << out;
  EXPECT_TRUE(shows("(Remote target) detached")) << out;
  EXPECT_TRUE(target.breakpoints.empty());
  EXPECT_TRUE(target.watchpoints.empty());
  EXPECT_TRUE(target.running);  // detached: it runs on
}

}  // namespace
}  // namespace emulator::debug
