/*
 * Carries console bytes between the emulated side and the host, through a pseudo-terminal or
 * through standard input and output. transmit() only stores bytes in a ring; poll() does the
 * actual reading and writing without waiting for events, so it has to be called again and again.
 * One of openPty() and openStdio() comes first, and link() after it, because it points at the path
 * they record.
 */
#include "emulator/live/live_console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace emulator::live {
namespace {

std::string systemError(const std::string& what) { return "console: " + what + ": " + std::strerror(errno); }

}  // namespace

LiveConsole::LiveConsole(InputSink input) : input_(std::move(input)) {}

// The link goes only if it still points at path_, since another process may have replaced it.
// readlink() adds no terminating zero, hence the length n.
LiveConsole::~LiveConsole() {
  if (!link_.empty()) {
    std::array<char, 256> target{};
    const ssize_t n = ::readlink(link_.c_str(), target.data(), target.size() - 1);
    if (n > 0 && std::string(target.data(), static_cast<std::size_t>(n)) == path_) ::unlink(link_.c_str());
  }
  if (restore_stdin_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_stdin_);
  if (is_pty_ && in_fd_ >= 0) ::close(in_fd_);
}

bool LiveConsole::openPty(std::string& error) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master < 0) {
    error = systemError("posix_openpt");
    return false;
  }
  const char* name = nullptr;
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || (name = ::ptsname(master)) == nullptr) {
    error = systemError("pseudo-terminal");
    ::close(master);
    return false;
  }
  path_ = name;
  // The line settings belong to the terminal end; they outlast this open.
  // Closing it again also lets poll() tell when a terminal program has it
  // open (the master sees a hang-up while nobody has).
  const int terminal = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios mode{};
  if (terminal < 0 || ::tcgetattr(terminal, &mode) != 0) {
    error = systemError(path_);
    if (terminal >= 0) ::close(terminal);
    ::close(master);
    return false;
  }
  ::cfmakeraw(&mode);
  const bool raw = ::tcsetattr(terminal, TCSANOW, &mode) == 0;
  // The message is built before close(), which may overwrite errno.
  if (!raw) error = systemError(path_);
  ::close(terminal);
  if (!raw) {
    ::close(master);
    return false;
  }
  in_fd_ = out_fd_ = master;
  is_pty_ = true;
  return true;
}

bool LiveConsole::openStdio(std::string& error) {
  in_fd_ = STDIN_FILENO;
  out_fd_ = STDOUT_FILENO;
  path_ = "stdio";
  if (::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved_stdin_) == 0) {
    termios mode = saved_stdin_;
    ::cfmakeraw(&mode);
    // Raw mode turns off the signal keys; setting ISIG again lets Ctrl-C interrupt the emulator.
    mode.c_lflag |= ISIG;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &mode) != 0) {
      error = systemError("stdin");
      return false;
    }
    restore_stdin_ = true;
  }
  return true;
}

bool LiveConsole::link(const std::string& link, std::string& error) {
  struct stat existing {};
  if (::lstat(link.c_str(), &existing) == 0) {
    if (!S_ISLNK(existing.st_mode)) {
      error = "console: " + link + " exists and is not a link";
      return false;
    }
    ::unlink(link.c_str());
  }
  if (::symlink(path_.c_str(), link.c_str()) != 0) {
    error = systemError(link);
    return false;
  }
  link_ = link;
  return true;
}

// When the ring is full, the oldest byte gives way: with 4 slots, head_ 3 and size_ 4, head_
// becomes 0 and the new byte lands in slot 3.
void LiveConsole::transmit(uint8_t byte) {
  if (size_ == ring_.size()) {
    head_ = (head_ + 1) % ring_.size();
    --size_;
    ++dropped_;
  }
  ring_[(head_ + size_) % ring_.size()] = byte;
  ++size_;
}

bool LiveConsole::terminalAttached() {
  if (!is_pty_) return true;
  pollfd fd{in_fd_, POLLOUT, 0};
  return ::poll(&fd, 1, 0) >= 0 && (fd.revents & POLLHUP) == 0;
}

void LiveConsole::poll() {
  if (out_fd_ < 0) return;
  if (is_pty_) {
    pollfd fd{in_fd_, POLLIN | POLLOUT, 0};
    if (::poll(&fd, 1, 0) < 0 || (fd.revents & POLLHUP) != 0) return;  // no terminal program: keep all
    if (fd.revents & POLLIN) readInput();
    if (size_ > 0 && (fd.revents & POLLOUT) != 0) writeStored();
    return;
  }
  // poll() skips a negative descriptor and reports no events for it, so output continues after
  // readInput() sets in_fd_ to -1.
  std::array<pollfd, 2> fds{{{in_fd_, POLLIN, 0}, {out_fd_, POLLOUT, 0}}};
  if (::poll(fds.data(), fds.size(), 0) < 0) return;
  // A closed pipe can report POLLHUP without POLLIN; the read then returns 0, which retires the
  // input.
  if (fds[0].revents & (POLLIN | POLLHUP)) readInput();
  if (size_ > 0 && (fds[1].revents & POLLOUT) != 0) writeStored();
}

void LiveConsole::writeStored() {
  while (size_ > 0) {
    // One write stops at the end of the array: with 8 slots, head_ 6 and size_ 4, it offers 2
    // bytes, then 2 more from slot 0.
    const std::size_t chunk = std::min(size_, ring_.size() - head_);
    const ssize_t n = ::write(out_fd_, &ring_[head_], chunk);
    if (n <= 0) return;  // full (EAGAIN) or gone: the bytes stay stored
    head_ = (head_ + static_cast<std::size_t>(n)) % ring_.size();
    size_ -= static_cast<std::size_t>(n);
  }
}

void LiveConsole::readInput() {
  std::array<uint8_t, 1024> buffer;
  const ssize_t n = ::read(in_fd_, buffer.data(), buffer.size());
  // The span points into the local buffer, so it is valid only during the call.
  if (n > 0 && input_) input_(std::span(buffer.data(), static_cast<std::size_t>(n)));
  if (n == 0 && !is_pty_) in_fd_ = -1;  // standard input ended; the output goes on
}

}  // namespace emulator::live
