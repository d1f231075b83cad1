/*
 * Speaks the GDB remote serial protocol for a core with one thread, without any I/O of its own.
 * receive feeds bytes to a framing state machine; a packet with a good checksum is expanded and
 * goes to dispatch, which acts on the target and queues replies in output_ until takeOutput
 * collects them. While target_running_ is set, packets are held instead; targetStopped clears it,
 * sends the stop reply a continue still owes, and works through the held packets. connect and
 * disconnect frame each client's stay, and release removes its breakpoints and watchpoints before
 * the target runs on alone.
 */
#include "emulator/debug/gdb_session.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <vector>

namespace emulator::debug {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::string_view kOk = "OK";
constexpr std::string_view kError = "E01";
// GDB sends this byte bare, outside any packet, to interrupt a running target.
constexpr uint8_t kInterruptByte = 0x03;
// Run-length counts are sent as the count plus 29 (so a count of 3 is a space).
constexpr int kRunLengthBias = 29;

// Names in the order of CoreRegister, which is also our register numbering.
constexpr std::array<const char*, kCoreRegisterCount> kRegisterNames = {
    "r0", "r1", "r2",  "r3",  "r4", "r5", "r6",   "r7",  "r8",      "r9",     "r10",
    "r11", "r12", "sp", "lr", "pc", "xpsr", "msp", "psp", "primask", "control"};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A whole field of hex digits that fits in 32 bits.
bool parseHex(std::string_view text, uint32_t& value) {
  if (text.empty()) return false;
  // from_chars takes no "0x" prefix and no sign here, and reports nine significant digits as out
  // of range, so such fields are refused.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return error == std::errc{} && end == text.data() + text.size();
}

void appendHexByte(std::string& out, uint8_t byte) {
  out.push_back(kHexDigits[byte >> 4]);
  out.push_back(kHexDigits[byte & 0xF]);
}

std::string hexBytes(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t byte : bytes) appendHexByte(out, byte);
  return out;
}

// An empty text is valid and gives no bytes. After a failure the vector may hold the part decoded
// so far, so callers must drop it.
bool decodeHex(std::string_view hex, std::vector<uint8_t>& bytes) {
  if (hex.size() % 2 != 0) return false;
  bytes.clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = hexValue(hex[i]);
    const int low = hexValue(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return true;
}

// A register value in the target's byte order.
void appendRegister(std::string& out, uint32_t value) {
  // Lowest byte first: 0x08000123 becomes "23010008". parseRegister does the reverse.
  for (int i = 0; i < 4; ++i) appendHexByte(out, static_cast<uint8_t>(value >> (8 * i)));
}

bool parseRegister(std::string_view hex, uint32_t& value) {
  std::vector<uint8_t> bytes;
  if (hex.size() != 8 || !decodeHex(hex, bytes)) return false;
  // The top byte is cast before the shift because 0x80 << 24 does not fit a signed int.
  value = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  return true;
}

// "ADDR,LENGTH" followed by `terminator` (or the end); the rest after it.
bool parseAddressLength(std::string_view args, char terminator, uint32_t& address, uint32_t& length,
                        std::string_view& rest) {
  const std::size_t comma = args.find(',');
  if (comma == std::string_view::npos) return false;
  std::size_t end = args.find(terminator, comma + 1);
  // Taken before end is moved to the end of the text, which would hide that no terminator was
  // found. Callers that expect nothing after the length pass '\0', so that the length runs to the
  // end.
  rest = end == std::string_view::npos ? std::string_view{} : args.substr(end + 1);
  if (end == std::string_view::npos) end = args.size();
  if (!parseHex(args.substr(0, comma), address) || !parseHex(args.substr(comma + 1, end - comma - 1), length)) {
    return false;
  }
  // Added in 64 bits so that the sum cannot wrap: 0xfffffffc with length 4 just reaches the top of
  // the address space and passes, length 5 is refused.
  return uint64_t{address} + length <= uint64_t{1} << 32;
}

// Binary data as the protocol carries it: $, #, } and * escaped.
std::string escapeBinary(std::string_view data) {
  std::string out;
  for (char c : data) {
    if (c == '$' || c == '#' || c == '}' || c == '*') {
      out.push_back('}');
      // The receiver flips the same bit back: '#' (0x23) travels as '}' and 0x03.
      out.push_back(static_cast<char>(c ^ 0x20));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<uint8_t> unescapeBinary(std::string_view data) {
  std::vector<uint8_t> out;
  for (std::size_t i = 0; i < data.size(); ++i) {
    // A '}' with nothing after it is kept as an ordinary byte.
    if (data[i] == '}' && i + 1 < data.size()) {
      out.push_back(static_cast<uint8_t>(data[++i] ^ 0x20));
    } else {
      out.push_back(static_cast<uint8_t>(data[i]));
    }
  }
  return out;
}

// "x*n" stands for x repeated n - 29 more times. Empty if the expansion
// would pass `limit`.
std::optional<std::string> expandRunLength(std::string_view raw, std::size_t limit) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '*' && !out.empty() && i + 1 < raw.size()) {
      // "0* " becomes "0000": the space is 32, and 32 - 29 gives three more zeros. Data is not
      // mistaken for a run, because a literal '*' arrives escaped as '}' and 0x0a, and unescaping
      // comes later.
      const int count = static_cast<uint8_t>(raw[++i]) - kRunLengthBias;
      if (count > 0) out.append(static_cast<std::size_t>(count), out.back());
    } else {
      out.push_back(raw[i]);
    }
    // Checked after each step, so the text passes the limit by at most one run, 226 characters,
    // before it is given up.
    if (out.size() > limit) return std::nullopt;
  }
  return out;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

GdbSession::GdbSession(DebugTarget& target) : target_(target) {}

std::string GdbSession::targetDescription() {
  std::string xml =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
      "<target version=\"1.0\">\n"
      "  <architecture>arm</architecture>\n"
      "  <feature name=\"org.gnu.gdb.arm.m-profile\">\n";
  char line[160];
  for (int n = 0; n < kCoreRegisterCount; ++n) {
    const auto reg = static_cast<CoreRegister>(n);
    // Closes the first feature and opens the second, so the registers from kMsp on must stay
    // together at the end of CoreRegister.
    if (reg == CoreRegister::kMsp) xml += "  </feature>\n  <feature name=\"org.gnu.gdb.arm.m-system\">\n";
    const char* type = reg == CoreRegister::kSp || reg == CoreRegister::kMsp || reg == CoreRegister::kPsp ? "data_ptr"
                       : reg == CoreRegister::kPc                                                          ? "code_ptr"
                       : reg <= CoreRegister::kR12                                                         ? "uint32"
                                                                                                           : "int";
    const char* group = reg >= CoreRegister::kMsp ? "system" : "general";
    std::snprintf(line, sizeof line, "    <reg name=\"%s\" bitsize=\"32\" regnum=\"%d\" type=\"%s\" group=\"%s\"/>\n",
                  kRegisterNames[static_cast<std::size_t>(n)], n, type, group);
    xml += line;
  }
  xml += "  </feature>\n</target>\n";
  return xml;
}

std::string GdbSession::memoryMap() {
  // Flash is read-only to the debugger (writeMemory refuses it); named
  // flash, GDB never writes BKPT into it but sets breakpoints there with Z1,
  // which cost the target no more than Z0 does. The device windows are
  // listed as ram so their registers can be examined; outside the map GDB
  // refuses accesses itself.
  return "<?xml version=\"1.0\"?>\n"
         "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
         "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n"
         "<memory-map>\n"
         "  <memory type=\"flash\" start=\"0x08000000\" length=\"0x20000\">\n"
         "    <property name=\"blocksize\">0x800</property>\n"
         "  </memory>\n"
         "  <memory type=\"ram\" start=\"0x20000000\" length=\"0x9000\"/>\n"
         "  <memory type=\"ram\" start=\"0x40000000\" length=\"0x30000\"/>\n"
         "  <memory type=\"ram\" start=\"0x50000000\" length=\"0x2000\"/>\n"
         "  <memory type=\"ram\" start=\"0xe000e000\" length=\"0x1000\"/>\n"
         "</memory-map>\n";
}

// Starts a client with clean framing and no old replies. target_running_ is left alone, since it
// describes the target: if that is running it is asked to halt, and packets that arrive before the
// stop are held.
void GdbSession::connect() {
  connected_ = true;
  close_requested_ = false;
  killed_ = false;
  ack_mode_ = true;
  framing_ = Framing::kIdle;
  raw_.clear();
  output_.clear();
  last_packet_.clear();
  held_.clear();
  // The halt requested below owes no reply. GDB asks for the state with '?', and a stop reply it
  // did not ask for would be taken as the answer to some other packet.
  stop_reply_owed_ = false;
  if (target_running_) target_.requestHalt();
}

void GdbSession::disconnect() {
  if (!connected_) return;
  connected_ = false;
  close_requested_ = false;
  stop_reply_owed_ = false;
  held_.clear();
  output_.clear();
  if (killed_) return;
  // A halted target is released at once. A running one keeps its points until its next stop, when
  // targetStopped finds no client and releases it. After a kill neither happens.
  if (!target_running_) release();
}

void GdbSession::removePoints() {
  // One address can be listed under both breakpoint types while the target holds a single
  // breakpoint there, so the addresses are made unique and each is removed once.
  std::set<uint32_t> addresses;
  for (const auto& bp : breakpoints_) addresses.insert(bp.second);
  for (uint32_t address : addresses) target_.removeBreakpoint(address);
  breakpoints_.clear();
  for (const auto& [address, length, kind] : watchpoints_) target_.removeWatchpoint(address, length, kind);
  watchpoints_.clear();
}

// Starts a halted target when no debugger is connected; with a client present, that client decides
// when it runs.
void GdbSession::letRun() {
  if (!connected_ && !target_running_) release();
}

// The points go first, or the target would stop on one with nobody there to resume it.
void GdbSession::release() {
  removePoints();
  resumeTarget();
}

std::string GdbSession::takeOutput() { return std::exchange(output_, {}); }

void GdbSession::receive(std::string_view bytes) {
  for (char c : bytes) receiveByte(static_cast<uint8_t>(c));
}

void GdbSession::receiveByte(uint8_t byte) {
  switch (framing_) {
    case Framing::kIdle:
      if (byte == '$') {
        framing_ = Framing::kData;
        raw_.clear();
        overlong_ = false;
        sum_ = 0;
      } else if (byte == '-' && ack_mode_ && !last_packet_.empty()) {
        // A '-' asks for the last packet again. The framed copy is sent without running its
        // command a second time, so a step is not taken twice.
        output_ += last_packet_;
      } else if (byte == kInterruptByte && target_running_) {
        // Acted on at once rather than held, because held packets wait for the very stop this asks
        // for.
        target_.requestHalt();
      }
      return;  // '+' and line noise between packets mean nothing to us
    case Framing::kData:
      if (byte == '#') {
        framing_ = Framing::kChecksumHigh;
        checksum_digits_ok_ = true;
        received_sum_ = 0;
      } else if (byte == '$') {
        // A packet cut short by a new one: the earlier one is lost, and the
        // client retransmits it when no ack comes.
        raw_.clear();
        overlong_ = false;
        sum_ = 0;
      } else {
        // The checksum covers the bytes as sent, with escapes and run lengths still in them. Bytes
        // past the size limit are summed too, so an overlong packet is acknowledged and answered
        // with an error instead of being sent again and again.
        sum_ = static_cast<uint8_t>(sum_ + byte);
        if (raw_.size() < kPacketSize) {
          raw_.push_back(static_cast<char>(byte));
        } else {
          overlong_ = true;
        }
      }
      return;
    case Framing::kChecksumHigh:
    case Framing::kChecksumLow: {
      const int digit = hexValue(static_cast<char>(byte));
      checksum_digits_ok_ = checksum_digits_ok_ && digit >= 0;
      // The digits '3' and 'a' give 0x3a. A character that is no digit adds 0xf here, but the flag
      // above already makes packetComplete reject the packet.
      received_sum_ = static_cast<uint8_t>(received_sum_ << 4 | (digit & 0xF));
      if (framing_ == Framing::kChecksumHigh) {
        framing_ = Framing::kChecksumLow;
      } else {
        framing_ = Framing::kIdle;
        packetComplete();
      }
      return;
    }
  }
}

// A bad checksum drops the packet, with '-' to ask for it again while acks are in use. A good one
// is acknowledged before anything else is queued, since GDB expects '+' ahead of the reply.
void GdbSession::packetComplete() {
  if (!checksum_digits_ok_ || received_sum_ != sum_) {
    if (ack_mode_) output_.push_back('-');
    return;
  }
  if (ack_mode_) output_.push_back('+');
  std::optional<std::string> packet = overlong_ ? std::nullopt : expandRunLength(raw_, kPacketSize);
  if (!packet) {
    sendPacket(kError);
    return;
  }
  if (target_running_) {
    // Held packets are run by targetStopped in the order they came. The limit keeps a client from
    // growing the queue without end; packets beyond it are dropped.
    if (held_.size() < kMaxHeldPackets) held_.push_back(std::move(*packet));
    return;
  }
  dispatch(*packet);
}

// Frames a payload and keeps a copy for retransmission. "OK" sums to 0x9a and goes out as
// "$OK#9a"; an empty payload becomes "$#00", which tells GDB that a request is not supported.
// Binary content must already be escaped.
void GdbSession::sendPacket(std::string_view payload) {
  uint8_t sum = 0;
  for (char c : payload) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
  last_packet_.clear();
  last_packet_.push_back('$');
  last_packet_.append(payload);
  last_packet_.push_back('#');
  appendHexByte(last_packet_, sum);
  output_ += last_packet_;
}

// Signal 5 gives "T05thread:1;", and a write watchpoint hit at 0x20000010 puts "watch:20000010;"
// before the thread. The names are picked by the value of WatchKind and must follow its order.
void GdbSession::sendStopReply(const StopEvent& event) {
  std::string reply;
  reply.push_back('T');
  appendHexByte(reply, static_cast<uint8_t>(event.signal));
  if (event.watch) {
    static constexpr const char* kWatchNames[] = {"watch", "rwatch", "awatch"};
    char field[32];
    std::snprintf(field, sizeof field, "%s:%08x;", kWatchNames[static_cast<int>(event.watch->kind)],
                  static_cast<unsigned>(event.watch->address));
    reply += field;
  }
  if (event.history_begin) {
    // Tells GDB that reverse execution has reached the start of the recorded history.
    reply += "replaylog:begin;";
  }
  reply += "thread:1;";
  sendPacket(reply);
}

void GdbSession::resumeTarget() {
  // Set before the call: if the target reported a stop from within resume, setting it afterwards
  // would mark a stopped target as running.
  target_running_ = true;
  target_.resume();
}

void GdbSession::targetStopped(const StopEvent& event) {
  target_running_ = false;
  last_stop_ = event;
  if (!connected_) {
    // A breakpoint left behind or a late halt request: run on. A core that
    // cannot go on (locked up) waits for the next client to look at it.
    if (event.signal == kSignalTrap || event.signal == kSignalInterrupt) release();
    return;
  }
  // Set only by a continue, and cleared as it is read, so each continue gets one stop reply and a
  // halt requested by connect gets none.
  if (std::exchange(stop_reply_owed_, false)) sendStopReply(event);
  // A held continue sets target_running_ again and ends the loop; the packets behind it wait for
  // the next stop.
  while (!held_.empty() && !target_running_) {
    const std::string packet = std::move(held_.front());
    held_.pop_front();
    dispatch(packet);
  }
}

// Runs one unpacked packet. Both callers make sure the target is stopped, which the register and
// memory commands rely on. Unknown commands get the empty reply, so GDB can fall back to others.
void GdbSession::dispatch(const std::string& packet) {
  const std::string_view text = packet;
  const std::string_view args = text.empty() ? text : text.substr(1);
  const char command = text.empty() ? '\0' : text[0];
  switch (command) {
    case '?':
      sendStopReply(last_stop_);
      return;
    case 'g':
      sendPacket(readRegisters());
      return;
    case 'G':
      sendPacket(writeRegisters(args));
      return;
    case 'p':
      sendPacket(readRegister(args));
      return;
    case 'P':
      sendPacket(writeRegister(args));
      return;
    case 'm':
      sendPacket(readMemory(args));
      return;
    case 'M':
      sendPacket(writeMemoryHex(args));
      return;
    case 'X':
      sendPacket(writeMemoryBinary(args));
      return;
    case 'c':
    case 's':
      execute(command, args);
      return;
    case 'C':
    case 'S': {
      // The signal means nothing to a bare-metal core; an address may follow it.
      const std::size_t semicolon = args.find(';');
      // Turns 'C' into 'c' and 'S' into 's': "C05;8000100" drops the signal and continues from
      // 0x08000100.
      execute(static_cast<char>(command - 'A' + 'a'),
              semicolon == std::string_view::npos ? std::string_view{} : args.substr(semicolon + 1));
      return;
    }
    case 'Z':
    case 'z':
      sendPacket(point(command == 'Z', args));
      return;
    case 'b':
      if (!target_.canReverse() || (text != "bs" && text != "bc")) {
        sendPacket("");
        return;
      }
      // Reverse execution returns with its stop event, so the reply goes out at once and
      // target_running_ stays clear.
      last_stop_ = text == "bs" ? target_.reverseStep() : target_.reverseContinue();
      sendStopReply(last_stop_);
      return;
    case 'v':
      if (text == "vCont?") {
        // GDB uses vCont only when c, C, s and S are all listed, so the signal forms are offered
        // although their signal is ignored.
        sendPacket("vCont;c;C;s;S;t");
      } else if (startsWith(text, "vCont;")) {
        vCont(text.substr(6));
      } else {
        sendPacket("");
      }
      return;
    case 'q':
    case 'Q':
      if (text == "QStartNoAckMode") {
        sendPacket(kOk);
        ack_mode_ = false;
        return;
      }
      sendPacket(query(text));
      return;
    case 'H':
    case 'T':
      sendPacket(kOk);  // the one thread is always selected and alive
      return;
    case 'D':
      sendPacket(kOk);
      // Only asks for the close. The transport sends the OK first, and the disconnect that follows
      // removes the points and resumes the target.
      close_requested_ = true;
      return;
    case 'k':
      // Makes disconnect leave the target alone instead of resuming it. Since disconnect then
      // returns before release, the points have to be removed here. GDB expects no reply to this
      // packet.
      killed_ = true;
      removePoints();
      target_.kill();
      close_requested_ = true;
      return;
    default:
      sendPacket("");
      return;
  }
}

// Steps or continues, from a new pc if an address is given; a malformed address changes nothing. A
// step finishes inside the call and is answered at once, while a continue is answered by
// targetStopped.
void GdbSession::execute(char action, std::string_view address) {
  if (!address.empty()) {
    uint32_t pc = 0;
    if (!parseHex(address, pc)) {
      sendPacket(kError);
      return;
    }
    target_.writeRegister(CoreRegister::kPc, pc);
  }
  if (action == 's') {
    last_stop_ = target_.step();
    sendStopReply(last_stop_);
  } else {
    // Must be set before the target is resumed, so that a stop arriving at once still finds its
    // reply owed.
    stop_reply_owed_ = true;
    resumeTarget();
  }
}

void GdbSession::vCont(std::string_view args) {
  // One thread: the first action applies to it, whatever thread it names.
  const std::string_view action = args.substr(0, args.find_first_of(";:"));
  if (action == "c" || action == "s") {
    execute(action[0], {});
  } else if (action.size() == 3 && (action[0] == 'C' || action[0] == 'S')) {
    execute(static_cast<char>(action[0] - 'A' + 'a'), {});
  } else if (action == "t") {
    sendStopReply(StopEvent{kSignalNone, {}});  // already stopped: all-stop
  } else {
    sendPacket(kError);
  }
}

std::string GdbSession::readRegisters() {
  std::string out;
  for (int n = 0; n < kCoreRegisterCount; ++n) appendRegister(out, target_.readRegister(static_cast<CoreRegister>(n)));
  return out;
}

std::string GdbSession::writeRegisters(std::string_view hex) {
  std::array<uint32_t, kCoreRegisterCount> values{};
  if (hex.size() != values.size() * 8) return std::string(kError);
  // Every value is parsed before any is written, so a malformed packet leaves the registers as
  // they were.
  for (std::size_t n = 0; n < values.size(); ++n) {
    if (!parseRegister(hex.substr(n * 8, 8), values[n])) return std::string(kError);
  }
  // sp aliases msp or psp: writing only what changed from before the
  // packet keeps a new sp from being overwritten by the old msp after it.
  std::array<uint32_t, kCoreRegisterCount> before{};
  for (std::size_t n = 0; n < values.size(); ++n) before[n] = target_.readRegister(static_cast<CoreRegister>(n));
  for (std::size_t n = 0; n < values.size(); ++n) {
    // With msp in use, moving sp from 0x20001000 to 0x20000f00 leaves the packet's msp at
    // 0x20001000. That equals the value read before, so it is skipped and the new sp stands.
    if (values[n] != before[n]) target_.writeRegister(static_cast<CoreRegister>(n), values[n]);
  }
  return std::string(kOk);
}

std::string GdbSession::readRegister(std::string_view args) {
  uint32_t n = 0;
  // The number is hexadecimal: "f" is register 15, pc. The range check must come before the cast
  // to CoreRegister.
  if (!parseHex(args, n) || n >= kCoreRegisterCount) return std::string(kError);
  std::string out;
  appendRegister(out, target_.readRegister(static_cast<CoreRegister>(n)));
  return out;
}

std::string GdbSession::writeRegister(std::string_view args) {
  const std::size_t equals = args.find('=');
  uint32_t n = 0;
  uint32_t value = 0;
  if (equals == std::string_view::npos || !parseHex(args.substr(0, equals), n) || n >= kCoreRegisterCount ||
      !parseRegister(args.substr(equals + 1), value)) {
    return std::string(kError);
  }
  target_.writeRegister(static_cast<CoreRegister>(n), value);
  return std::string(kOk);
}

std::string GdbSession::readMemory(std::string_view args) {
  uint32_t address = 0;
  uint32_t length = 0;
  std::string_view rest;
  if (!parseAddressLength(args, '\0', address, length, rest)) return std::string(kError);
  // Each byte takes two digits, so half the packet size is the most that fits. A shorter reply
  // than asked for is allowed, and GDB requests the rest.
  std::vector<uint8_t> bytes(std::min<std::size_t>(length, kPacketSize / 2));
  const std::size_t read = target_.readMemory(address, bytes);
  // Memory that is readable only in part returns the bytes up to the gap; it is an error only when
  // none could be read. A length of zero gives an empty reply.
  if (read == 0 && !bytes.empty()) return std::string(kError);
  return hexBytes(std::span(bytes).first(std::min(read, bytes.size())));
}

std::string GdbSession::writeMemoryHex(std::string_view args) {
  uint32_t address = 0;
  uint32_t length = 0;
  std::string_view hex;
  std::vector<uint8_t> bytes;
  // The digits must decode to exactly the stated length, which is checked before the target is
  // touched.
  if (!parseAddressLength(args, ':', address, length, hex) || !decodeHex(hex, bytes) || bytes.size() != length) {
    return std::string(kError);
  }
  return std::string(target_.writeMemory(address, bytes) ? kOk : kError);
}

std::string GdbSession::writeMemoryBinary(std::string_view args) {
  uint32_t address = 0;
  uint32_t length = 0;
  std::string_view data;
  // The first colon ends the header; any later one belongs to the data.
  const std::size_t colon = args.find(':');
  if (colon == std::string_view::npos || !parseAddressLength(args.substr(0, colon), '\0', address, length, data)) {
    return std::string(kError);
  }
  const std::vector<uint8_t> bytes = unescapeBinary(args.substr(colon + 1));
  // The length counts bytes after unescaping: '}' followed by 0x03 is a single byte.
  if (bytes.size() != length) return std::string(kError);
  if (length == 0) return std::string(kOk);  // GDB's probe for X
  return std::string(target_.writeMemory(address, bytes) ? kOk : kError);
}

std::string GdbSession::point(bool insert, std::string_view args) {
  // TYPE,ADDR,KIND (a breakpoint's kind is its size; a watchpoint's, its
  // length), maybe followed by conditions we do not evaluate.
  const std::size_t semicolon = args.find(';');
  if (semicolon != std::string_view::npos) args = args.substr(0, semicolon);
  const std::size_t comma = args.find(',');
  uint32_t type = 0;
  uint32_t address = 0;
  uint32_t length = 0;
  std::string_view rest;
  if (comma == std::string_view::npos || !parseHex(args.substr(0, comma), type)) return std::string(kError);
  // The empty reply marks a type as unsupported, whereas E01 would mean that a supported request
  // failed.
  if (type > 4) return "";
  if (!parseAddressLength(args.substr(comma + 1), '\0', address, length, rest)) return std::string(kError);

  if (type <= 1) {
    // Drops the Thumb bit, so that 0x08000101 and 0x08000100 name the same breakpoint.
    address &= ~uint32_t{1};
    // Types 0 and 1 are recorded apart but share one breakpoint in the target. With both set at an
    // address, the target is called for the first insertion only, and the breakpoint goes when the
    // second of them is removed.
    const auto key = std::pair{static_cast<int>(type), address};
    const auto at_address = [&] {
      return std::ranges::any_of(breakpoints_, [&](const auto& bp) { return bp.second == address; });
    };
    if (insert) {
      // Inserting a point twice, or removing one that is not there, succeeds without a call to the
      // target, so a repeated packet does no harm.
      if (breakpoints_.contains(key)) return std::string(kOk);
      if (!at_address() && !target_.addBreakpoint(address)) return std::string(kError);
      breakpoints_.insert(key);
    } else if (breakpoints_.erase(key) != 0 && !at_address()) {
      target_.removeBreakpoint(address);
    }
    return std::string(kOk);
  }

  if (length == 0) return std::string(kError);
  static constexpr WatchKind kKinds[] = {WatchKind::kWrite, WatchKind::kRead, WatchKind::kAccess};
  // Types 2, 3 and 4 select write, read and access. The checks above leave no other value, so the
  // index stays within the table.
  const auto key = std::tuple{address, length, kKinds[type - 2]};
  if (insert) {
    if (watchpoints_.contains(key)) return std::string(kOk);
    if (!target_.addWatchpoint(address, length, kKinds[type - 2])) return std::string(kError);
    // Recorded only once the target has accepted it, so a refused watchpoint is never removed from
    // the target later.
    watchpoints_.insert(key);
  } else if (watchpoints_.erase(key) != 0) {
    target_.removeWatchpoint(address, length, kKinds[type - 2]);
  }
  return std::string(kOk);
}

std::string GdbSession::query(std::string_view packet) {
  if (startsWith(packet, "qSupported")) {
    char reply[160];
    // PacketSize is given in hex and is the limit receiveByte applies, so GDB keeps its packets
    // within it. The reverse commands are offered only if the target can carry them out.
    std::snprintf(reply, sizeof reply, "PacketSize=%zx;qXfer:features:read+;qXfer:memory-map:read+;QStartNoAckMode+%s",
                  kPacketSize, target_.canReverse() ? ";ReverseStep+;ReverseContinue+" : "");
    return reply;
  }
  if (startsWith(packet, "qXfer:")) return transfer(packet.substr(6));
  if (startsWith(packet, "qRcmd,")) return monitor(packet.substr(6));
  if (packet == "qAttached") return "1";  // GDB detaches, not kills, when it quits
  if (packet == "qfThreadInfo") return "m1";
  if (packet == "qsThreadInfo") return "l";
  if (packet == "qC") return "QC1";
  return "";
}

std::string GdbSession::transfer(std::string_view args) {
  // OBJECT:read:ANNEX:OFFSET,LENGTH
  std::string document;
  // The numbers cut off below, 25 and 17, are the lengths of the matched prefixes and must change
  // with them. The general "features:read:" test has to come after this one, or it would refuse
  // target.xml as well.
  if (startsWith(args, "features:read:target.xml:")) {
    document = targetDescription();
    args = args.substr(25);
  } else if (startsWith(args, "memory-map:read::")) {
    document = memoryMap();
    args = args.substr(17);
  } else if (startsWith(args, "features:read:")) {
    return "E00";  // an annex we do not have
  } else {
    return "";
  }
  uint32_t offset = 0;
  uint32_t length = 0;
  std::string_view rest;
  if (!parseAddressLength(args, '\0', offset, length, rest)) return std::string(kError);
  // "l" marks the last piece and "m" says that more follows. Reading 250 bytes in steps of 100
  // gives "m" at offsets 0 and 100 and "l" with 50 bytes at 200; an offset at or past the end
  // gives a bare "l".
  if (offset >= document.size()) return "l";
  // Escaping can double every byte, so half the packet size always fits.
  length = std::min<uint32_t>(length, kPacketSize / 2);  // room for escapes
  const std::string_view chunk = std::string_view(document).substr(offset, length);
  const bool last = offset + chunk.size() >= document.size();
  // Built by appending: GCC 12's -Wrestrict misfires on "literal" + std::string at -O3.
  std::string reply(last ? "l" : "m");
  reply += escapeBinary(chunk);
  return reply;
}

// Runs a command typed after "monitor" in GDB. Both the command and its output travel as hex
// digits. A command the target does not know still ends in OK, with the message as its output.
std::string GdbSession::monitor(std::string_view hex) {
  std::vector<uint8_t> bytes;
  if (!decodeHex(hex, bytes)) return std::string(kError);
  const std::string command(bytes.begin(), bytes.end());
  const std::optional<std::string> output = target_.monitor(command);
  const std::string text = output ? *output : "unknown monitor command: " + command + "\n";
  // Console output goes in O packets; the final OK ends the command.
  constexpr std::size_t kChunk = kPacketSize / 2 - 1;
  // Each piece becomes 'O' and two digits a byte, at most kPacketSize - 1 characters for an even
  // kPacketSize. Empty output sends no O packet at all.
  for (std::size_t at = 0; at < text.size(); at += kChunk) {
    const std::string_view part = std::string_view(text).substr(at, kChunk);
    std::string packet("O");
    packet += hexBytes(std::span(reinterpret_cast<const uint8_t*>(part.data()), part.size()));
    sendPacket(packet);
  }
  // Returned rather than sent here: dispatch sends it after this method ends, so it follows the O
  // packets.
  return std::string(kOk);
}

}  // namespace emulator::debug
