// The board's console on a terminal while the emulator runs: on a
// pseudo-terminal a terminal program attaches to (`--console pty`), or on
// the emulator's own terminal (`--console stdio`).
//
// Board to terminal: transmit() only stores the byte; poll() writes what is
// stored once a terminal program has the pseudo-terminal open, so nothing
// the board sends before then is lost, up to kBufferBytes. Past that the
// oldest bytes go (counted by dropped()): a late terminal sees the latest
// 64 KiB. Terminal to board: poll() hands what was typed to the input sink.
//
// Both sides are raw (cfmakeraw): no echo, no line editing, no CR/LF
// translation, no flow control, so every byte value passes unchanged. On
// stdio the terminal keeps its signal keys, so Ctrl-C still ends the emulator.
//
// No threads: the run loop calls poll() every few board milliseconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <termios.h>

namespace emulator::live {

class LiveConsole {
 public:
  static constexpr std::size_t kBufferBytes = 64 * 1024;
  using InputSink = std::function<void(std::span<const uint8_t>)>;

  explicit LiveConsole(InputSink input);
  ~LiveConsole();  // restores the terminal, removes the link
  LiveConsole(const LiveConsole&) = delete;
  LiveConsole& operator=(const LiveConsole&) = delete;

  // A new pseudo-terminal, in raw mode; path() names the end a terminal
  // program opens (/dev/pts/N). False with `error` set if it cannot.
  bool openPty(std::string& error);
  // Standard input and output; the input is put in raw mode if it is a terminal.
  bool openStdio(std::string& error);
  // A symbolic link at `link` to path(), so scripts find the pty at a fixed
  // name. Replaces an earlier link there, never a file. Removed on destruction.
  bool link(const std::string& link, std::string& error);
  // The pseudo-terminal's path, or "stdio".
  const std::string& path() const { return path_; }

  // A byte the board sent.
  void transmit(uint8_t byte);
  // Writes what is stored, as far as the terminal takes it, and hands
  // what was typed to the input sink. Never blocks on the pty.
  void poll();

  // Whether a terminal program has the pseudo-terminal open (always on stdio).
  bool terminalAttached();
  std::size_t pending() const { return size_; }
  uint64_t dropped() const { return dropped_; }

 private:
  void writeStored();
  void readInput();

  InputSink input_;
  int in_fd_ = -1;
  int out_fd_ = -1;
  bool is_pty_ = false;
  std::string path_;
  std::string link_;
  bool restore_stdin_ = false;
  termios saved_stdin_{};

  // Ring of the bytes not yet written.
  std::vector<uint8_t> ring_ = std::vector<uint8_t>(kBufferBytes);
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace emulator::live
