// A GdbSession on a TCP socket: one client at a time (a second one is
// accepted and closed at once), no threads. The owner of the machine's run
// loop drives it:
//
//   while (!done) {
//     if (!server.targetRunning()) { server.poll(100); continue; }  // halted: serve the debugger
//     run the machine, calling server.poll(0) every kPollInterval of board time;
//     when it stops for a breakpoint, a watchpoint or a halt request:
//       server.targetStopped(event);
//   }
//
// poll(0) is one poll(2) system call when nothing arrived (about 2 us on
// our machines), so one call per kPollInterval costs well under 1% of the
// run even at 50 times real time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "emulator/debug/debug_target.h"
#include "emulator/debug/gdb_session.h"
#include "models/sim_time.h"

namespace emulator::debug {

class GdbServer {
 public:
  // How often, in board time, the run loop should call poll(0): often
  // enough that Ctrl-C in GDB feels immediate at any emulation speed.
  static constexpr models::Picoseconds kPollInterval = 10 * models::kMillisecond;

  explicit GdbServer(DebugTarget& target);
  ~GdbServer();
  GdbServer(const GdbServer&) = delete;
  GdbServer& operator=(const GdbServer&) = delete;

  // Listens on "PORT" (on 127.0.0.1) or "HOST:PORT" (a name or an address;
  // "0.0.0.0:PORT" for every interface). Port 0 takes a free port. False
  // with `error` set if it cannot.
  bool listen(std::string_view where, std::string& error);
  uint16_t port() const { return port_; }

  // Accepts or refuses a connection, reads what the client sent (an
  // interrupt byte asks a running target to halt) and sends what is due.
  // Waits up to `timeout_ms` for something to happen (0: not at all,
  // negative: until something does).
  void poll(int timeout_ms);
  // The running target stopped: the stop reply goes out.
  void targetStopped(const StopEvent& event);
  bool targetRunning() const { return session_.targetRunning(); }
  // Runs the board before any debugger connects (it starts halted, waiting).
  void letRun() { session_.letRun(); }
  bool clientConnected() const { return client_fd_ >= 0; }

  GdbSession& session() { return session_; }

 private:
  void accept();
  void readClient();
  void flush();
  void closeClient();

  GdbSession session_;
  int listen_fd_ = -1;
  int client_fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace emulator::debug
