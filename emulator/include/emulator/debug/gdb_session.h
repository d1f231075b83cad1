// The GDB remote serial protocol for one DebugTarget, as bytes in and
// bytes out: no sockets and no threads, so tests can feed it byte strings.
// GdbServer moves the bytes between it and a TCP client.
//
// What it speaks (an all-stop target with one thread, numbered 1):
//  - framing $data#xx with acks + and -, a retransmission on -, and
//    QStartNoAckMode; packets with a bad checksum are answered with - (and
//    dropped without a word once acks are off); run-length encoded data
//    ("x*n") is expanded; binary data (X) has its }-escapes undone;
//  - packets longer than kPacketSize are acknowledged by their checksum and
//    answered E01; unknown packets get the empty reply;
//  - ?, g/G, p/P, m/M/X, c/C/s/S (with an optional address), vCont? and
//    vCont (its first action; one thread), Z0-Z4/z0-z4, D, k, H, T,
//    bs/bc (reverse step and continue, with ReverseStep+ and
//    ReverseContinue+ in qSupported, when the target records history),
//    qSupported, qXfer:features:read (target.xml), qXfer:memory-map:read,
//    qAttached, qfThreadInfo/qsThreadInfo, qC, qRcmd;
//  - the interrupt byte 0x03 outside a packet while the target runs.
//
// Register numbers are those of CoreRegister (r0-r12, sp, lr, pc = 0-15,
// xpsr 16, msp 17, psp 18, primask 19, control 20), as the target
// description names them, in the target's byte order (little endian).
//
// While the target runs, whole packets are acknowledged and held back (up
// to kMaxHeldPackets) until it stops; only 0x03 acts at once.
//
// Disconnecting (D, or the connection dropping): the breakpoints and
// watchpoints the debugger set are removed and the target runs on. If it
// is running at that moment, it keeps running; it is released at its next
// stop (a breakpoint the debugger left behind, say), without anybody to
// report to; but a stop for any other signal (a lockup) keeps it halted for
// the next client. A client that connects to a running target halts it;
// the stop is reported when the client asks with '?'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "emulator/debug/debug_target.h"

namespace emulator::debug {

class GdbSession {
 public:
  // The largest packet (its data between $ and #) we accept: qSupported
  // advertises it, and m replies are kept within it.
  static constexpr std::size_t kPacketSize = 0x4000;
  static constexpr std::size_t kMaxHeldPackets = 16;

  explicit GdbSession(DebugTarget& target);

  // A client connected: framing and acks start afresh. A running target is
  // asked to halt.
  void connect();
  // The client is gone (after D or k, or the connection dropped).
  void disconnect();
  // With no client: the target runs until one connects (the target starts
  // halted, waiting for the first).
  void letRun();
  bool connected() const { return connected_; }

  // Bytes from the client; replies accumulate for takeOutput().
  void receive(std::string_view bytes);
  // The bytes due to the client, handed over once.
  std::string takeOutput();
  // After D or k: the transport sends the output, then closes the connection.
  bool closeRequested() const { return close_requested_; }

  // The owner of the run loop: the running target stopped. Sends the stop
  // reply a c/s/vCont/? is waiting for, then the packets held back.
  void targetStopped(const StopEvent& event);
  // Whether the target runs (resumed by the debugger or released at a
  // disconnect), so the owner runs the machine.
  bool targetRunning() const { return target_running_; }

  // Built once; public for tests and for documentation tools.
  static std::string targetDescription();
  static std::string memoryMap();

 private:
  enum class Framing { kIdle, kData, kChecksumHigh, kChecksumLow };

  void receiveByte(uint8_t byte);
  void packetComplete();
  void dispatch(const std::string& packet);
  void sendPacket(std::string_view payload);
  void sendStopReply(const StopEvent& event);
  void resumeTarget();
  void removePoints();
  // No debugger any more: its points go and the target runs on.
  void release();

  std::string readRegisters();
  std::string writeRegisters(std::string_view hex);
  std::string readRegister(std::string_view args);
  std::string writeRegister(std::string_view args);
  std::string readMemory(std::string_view args);
  std::string writeMemoryHex(std::string_view args);
  std::string writeMemoryBinary(std::string_view args);
  std::string point(bool insert, std::string_view args);
  std::string query(std::string_view packet);
  std::string transfer(std::string_view args);
  std::string monitor(std::string_view hex);
  // Steps (and replies) or resumes (the reply is owed until the stop).
  void execute(char action, std::string_view address);
  void vCont(std::string_view args);

  DebugTarget& target_;
  bool connected_ = false;
  bool target_running_ = false;
  bool stop_reply_owed_ = false;
  bool close_requested_ = false;
  bool killed_ = false;
  bool ack_mode_ = true;
  StopEvent last_stop_{kSignalTrap, {}};

  Framing framing_ = Framing::kIdle;
  std::string raw_;
  bool overlong_ = false;
  uint8_t sum_ = 0;
  uint8_t received_sum_ = 0;
  bool checksum_digits_ok_ = true;

  std::string output_;
  std::string last_packet_;  // sent again on a -
  std::deque<std::string> held_;

  // Set by the debugger, removed when it goes. Z0 and Z1 at one address
  // share one target breakpoint.
  std::set<std::pair<int, uint32_t>> breakpoints_;
  std::set<std::tuple<uint32_t, uint32_t, WatchKind>> watchpoints_;
};

}  // namespace emulator::debug
