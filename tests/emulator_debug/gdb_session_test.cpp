// The GDB protocol against a fake target, byte strings in and out.
#include "emulator/debug/gdb_session.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fake_target.h"

namespace emulator::debug {
namespace {

std::string checksum(std::string_view payload) {
  unsigned sum = 0;
  for (char c : payload) sum += static_cast<uint8_t>(c);
  char digits[3];
  std::snprintf(digits, sizeof digits, "%02x", sum & 0xFF);
  return digits;
}

// Built by appending: GCC 12's -Wrestrict misfires on "literal" + std::string at -O3.
std::string frame(std::string_view payload) {
  std::string framed("$");
  framed += payload;
  framed += '#';
  framed += checksum(payload);
  return framed;
}

// What the session sends for one packet in ack mode.
std::string reply(std::string_view payload) {
  std::string acked("+");
  acked += frame(payload);
  return acked;
}

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() { session.connect(); }

  std::string exchange(std::string_view bytes) {
    session.receive(bytes);
    return session.takeOutput();
  }
  std::string ask(std::string_view payload) { return exchange(frame(payload)); }

  FakeTarget target;
  GdbSession session{target};
};

// Framing: what goes in on the wire, what comes back.
struct FramingCase {
  const char* name;
  std::string input;
  std::string output;
};

const std::string kOverlong = "m" + std::string(GdbSession::kPacketSize, '0');

const FramingCase kFramingCases[] = {
    {"GoodPacketIsAckedAndAnswered", frame("?"), reply("T05thread:1;")},
    {"WrongChecksumIsRefused", "$?#40", "-"},
    {"NonHexChecksumIsRefused", "$?#zz", "-"},
    {"ChecksumInCapitalsCounts", "$qC#B4", reply("QC1")},
    {"UnknownPacketGetsEmptyReply", frame("qTStatus"), reply("")},
    {"EmptyPacketGetsEmptyReply", frame(""), reply("")},
    {"OverlongPacketIsAckedAndRefused", frame(kOverlong), reply("E01")},
    {"OverlongWithBadChecksumIsRefused", "$" + kOverlong + "#00", "-"},
    {"NoiseBetweenPacketsIsIgnored", "\r\n+" + frame("qC"), reply("QC1")},
    {"NewStartAbandonsPartialPacket", "$qXf" + frame("qC"), reply("QC1")},
    {"NakResendsLastReply", frame("qC") + "-", reply("QC1") + frame("QC1")},
    {"InterruptWhileHaltedIsIgnored", "\x03", ""},
    {"NoAckModeStopsAcks", frame("QStartNoAckMode") + frame("qC") + "$qC#00" + "-",
     reply("OK") + frame("QC1")},
};

class Framing : public SessionTest, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(Framing, AnswersByTheRules) { EXPECT_EQ(exchange(GetParam().input), GetParam().output); }

INSTANTIATE_TEST_SUITE_P(Session, Framing, ::testing::ValuesIn(kFramingCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, BinaryWriteUndoesEscapes) {
  // '#', '$', '}' and '*' travel escaped; the escape itself counts in the checksum.
  EXPECT_EQ(ask("X20000010,5:}\x03}\x04}\x5d}\x0a\x03"), reply("OK"));
  EXPECT_EQ(std::vector<uint8_t>(target.ram.begin() + 0x10, target.ram.begin() + 0x15),
            (std::vector<uint8_t>{'#', '$', '}', '*', 0x03}));
  EXPECT_EQ(ask("X20000010,0:"), reply("OK"));
  EXPECT_EQ(ask("X20000010,2:}\x03"), reply("E01"));  // length and data disagree
}

TEST_F(SessionTest, RunLengthExpandsInsideData) {
  EXPECT_EQ(ask("M20000000,4:1*\"22"), reply("OK"));
  EXPECT_EQ(ask("m20000000,4"), reply("11111122"));
}

TEST_F(SessionTest, ScriptedSession) {
  target.registers[static_cast<int>(CoreRegister::kPc)] = 0x0800'00C0;
  target.registers[static_cast<int>(CoreRegister::kXpsr)] = 0x0100'0000;
  target.registers[static_cast<int>(CoreRegister::kMsp)] = 0x2000'9000;
  target.flash[0] = 0x34;
  target.flash[1] = 0x12;

  EXPECT_EQ(ask("qSupported:multiprocess+;swbreak+;hwbreak+;xmlRegisters=arm"),
            reply("PacketSize=4000;qXfer:features:read+;qXfer:memory-map:read+;QStartNoAckMode+"));
  EXPECT_EQ(ask("qAttached"), reply("1"));
  EXPECT_EQ(ask("qfThreadInfo"), reply("m1"));
  EXPECT_EQ(ask("qsThreadInfo"), reply("l"));
  EXPECT_EQ(ask("Hg0"), reply("OK"));
  EXPECT_EQ(ask("?"), reply("T05thread:1;"));

  // Registers: r0..r12 sp lr pc xpsr msp psp primask control, little endian.
  const std::string g = ask("g");
  ASSERT_EQ(g.size(), 1 + 1 + 21 * 8 + 3);
  const std::string regs = g.substr(2, 21 * 8);
  EXPECT_EQ(regs.substr(13 * 8, 8), "00900020");  // sp is msp here
  EXPECT_EQ(regs.substr(15 * 8, 8), "c0000008");
  EXPECT_EQ(regs.substr(16 * 8, 8), "00000001");
  EXPECT_EQ(ask("p10"), reply("00000001"));
  EXPECT_EQ(ask("p15"), reply("E01"));
  EXPECT_EQ(ask("P0=78563412"), reply("OK"));
  EXPECT_EQ(target.registers[0], 0x1234'5678u);
  EXPECT_EQ(ask("P0=785634"), reply("E01"));

  // G with a new sp and the old msp: sp must win.
  std::string changed = regs;
  changed.replace(13 * 8, 8, "f08f0020");
  EXPECT_EQ(ask("G" + changed), reply("OK"));
  EXPECT_EQ(ask("p11"), reply("f08f0020"));
  EXPECT_EQ(ask("G" + changed.substr(8)), reply("E01"));

  // Memory: flash reads, refuses writes; reads stop where memory ends.
  EXPECT_EQ(ask("m8000000,2"), reply("3412"));
  EXPECT_EQ(ask("M8000000,2:0000"), reply("E01"));
  EXPECT_EQ(ask("M200000fe,2:abcd"), reply("OK"));
  EXPECT_EQ(ask("m200000fe,4"), reply("abcd"));
  EXPECT_EQ(ask("m30000000,4"), reply("E01"));
  EXPECT_EQ(ask("mffffffff,2"), reply("E01"));

  // Breakpoints: Z0 and Z1 at one address share the target's breakpoint.
  EXPECT_EQ(ask("Z0,80000c1,2"), reply("OK"));
  EXPECT_EQ(ask("Z1,80000c0,2"), reply("OK"));
  EXPECT_EQ(ask("Z0,8000100,2;X1,0"), reply("OK"));
  EXPECT_EQ(target.breakpoints, (std::set<uint32_t>{0x0800'00C0, 0x0800'0100}));
  EXPECT_EQ(ask("z0,80000c0,2"), reply("OK"));
  EXPECT_EQ(target.breakpoints.count(0x0800'00C0), 1u);
  EXPECT_EQ(ask("z1,80000c0,2"), reply("OK"));
  EXPECT_EQ(target.breakpoints, std::set<uint32_t>{0x0800'0100});
  EXPECT_EQ(ask("Z5,8000100,2"), reply(""));

  // Watchpoints, one of each kind; continue; the stop names the address.
  EXPECT_EQ(ask("Z2,20000010,4"), reply("OK"));
  EXPECT_EQ(ask("Z3,20000020,1"), reply("OK"));
  EXPECT_EQ(ask("Z4,20000030,2"), reply("OK"));
  EXPECT_EQ(ask("Z2,20000040,0"), reply("E01"));
  EXPECT_EQ(target.watchpoints.size(), 3u);
  EXPECT_EQ(ask("c"), "+");
  EXPECT_TRUE(session.targetRunning());
  EXPECT_EQ(target.resumes, 1);
  session.targetStopped({kSignalTrap, WatchHit{WatchKind::kWrite, 0x2000'0012}});
  EXPECT_EQ(session.takeOutput(), frame("T05watch:20000012;thread:1;"));
  EXPECT_EQ(ask("vCont;c"), "+");
  session.targetStopped({kSignalTrap, WatchHit{WatchKind::kAccess, 0x2000'0031}});
  EXPECT_EQ(session.takeOutput(), frame("T05awatch:20000031;thread:1;"));
  EXPECT_EQ(ask("z3,20000020,1"), reply("OK"));
  EXPECT_EQ(target.watchpoints.size(), 2u);

  // Steps: s, vCont;s, a step that hits a read watchpoint, s at an address.
  EXPECT_EQ(ask("vCont?"), reply("vCont;c;C;s;S;t"));
  EXPECT_EQ(ask("s"), reply("T05thread:1;"));
  EXPECT_EQ(ask("vCont;s:1;c"), reply("T05thread:1;"));
  target.step_results.push_back({kSignalTrap, WatchHit{WatchKind::kRead, 0x2000'0020}});
  EXPECT_EQ(ask("vCont;S05:p1.1"), reply("T05rwatch:20000020;thread:1;"));
  EXPECT_EQ(ask("s8000200"), reply("T05thread:1;"));
  EXPECT_EQ(target.steps, 4);
  EXPECT_EQ(target.registers[static_cast<int>(CoreRegister::kPc)], 0x0800'0202u);

  // C with a signal and an address; the interrupt byte halts it.
  EXPECT_EQ(ask("C0b;8000300"), "+");
  EXPECT_EQ(target.registers[static_cast<int>(CoreRegister::kPc)], 0x0800'0300u);
  EXPECT_EQ(exchange("\x03"), "");
  EXPECT_EQ(target.halt_requests, 1);
  session.targetStopped({kSignalInterrupt, {}});
  EXPECT_EQ(session.takeOutput(), frame("T02thread:1;"));
  EXPECT_EQ(ask("?"), reply("T02thread:1;"));

  // Monitor commands: output in O packets, then OK.
  EXPECT_EQ(ask("qRcmd,74696d65"), reply("O" + std::string("626f6172642074696d6520312e3530303030302073") + "0a") +
                                       frame("OK"));
  const std::string unknown = ask("qRcmd,7a");
  EXPECT_NE(unknown.find("$O756e6b6e6f776e"), std::string::npos) << unknown;  // "unknown"
  EXPECT_TRUE(unknown.ends_with(frame("OK")));

  // Detach: OK, then the debugger's points go and the target runs.
  EXPECT_EQ(ask("D;1"), reply("OK"));
  EXPECT_TRUE(session.closeRequested());
  session.disconnect();
  EXPECT_TRUE(target.breakpoints.empty());
  EXPECT_TRUE(target.watchpoints.empty());
  EXPECT_TRUE(session.targetRunning());
  EXPECT_EQ(target.resumes, 4);
}

TEST_F(SessionTest, TargetDescriptionArrivesInChunks) {
  std::string xml;
  for (int offset = 0;; offset += 0x100) {
    char request[64];
    std::snprintf(request, sizeof request, "qXfer:features:read:target.xml:%x,100", offset);
    const std::string out = ask(request);
    ASSERT_TRUE(out.starts_with("+$m") || out.starts_with("+$l")) << out;
    xml += out.substr(3, out.size() - 6);
    if (out[2] == 'l') break;
  }
  EXPECT_EQ(xml, GdbSession::targetDescription());
  EXPECT_NE(xml.find("<feature name=\"org.gnu.gdb.arm.m-profile\">"), std::string::npos);
  EXPECT_NE(xml.find("name=\"xpsr\" bitsize=\"32\" regnum=\"16\""), std::string::npos);
  EXPECT_NE(xml.find("name=\"control\" bitsize=\"32\" regnum=\"20\""), std::string::npos);
  // m-system holds the four system registers and nothing else.
  const std::size_t system = xml.find("org.gnu.gdb.arm.m-system");
  ASSERT_NE(system, std::string::npos);
  int regs_in_system = 0;
  for (std::size_t at = xml.find("<reg ", system); at != std::string::npos; at = xml.find("<reg ", at + 1)) {
    ++regs_in_system;
  }
  EXPECT_EQ(regs_in_system, 4);
  EXPECT_EQ(ask("qXfer:features:read:other.xml:0,100"), reply("E00"));
  EXPECT_EQ(ask("qXfer:features:read:target.xml:ffff,100"), reply("l"));
  const std::string map = ask("qXfer:memory-map:read::0,1000");
  EXPECT_NE(map.find("<memory type=\"flash\" start=\"0x08000000\" length=\"0x20000\">"), std::string::npos);
  EXPECT_NE(map.find("<property name=\"blocksize\">0x800</property>"), std::string::npos);
  EXPECT_NE(map.find("<memory type=\"ram\" start=\"0x20000000\" length=\"0x9000\"/>"), std::string::npos);
}

// A client that drops while the target runs: the target runs on; the
// debugger's points stay until the next stop, which releases it silently.
TEST_F(SessionTest, DisconnectWhileRunningReleasesAtNextStop) {
  EXPECT_EQ(ask("Z0,8000100,2"), reply("OK"));
  EXPECT_EQ(ask("Z2,20000000,4"), reply("OK"));
  EXPECT_EQ(exchange(frame("c") + "$m2000"), "+");  // dropped in the middle of a packet
  session.disconnect();
  EXPECT_TRUE(session.targetRunning());
  EXPECT_EQ(target.breakpoints.size(), 1u);

  session.targetStopped({kSignalTrap, {}});
  EXPECT_TRUE(target.breakpoints.empty());
  EXPECT_TRUE(target.watchpoints.empty());
  EXPECT_TRUE(session.targetRunning());
  EXPECT_EQ(target.resumes, 2);
  EXPECT_EQ(session.takeOutput(), "");

  // The next client halts it and hears of the stop when it asks; what it
  // sends before the stop waits for it. Framing starts afresh.
  session.connect();
  EXPECT_EQ(target.halt_requests, 1);
  EXPECT_EQ(exchange(frame("qC") + frame("?")), "++");
  session.targetStopped({kSignalInterrupt, {}});
  EXPECT_EQ(session.takeOutput(), frame("QC1") + frame("T02thread:1;"));
}

TEST_F(SessionTest, LockupWithNoClientStaysHaltedForTheNext) {
  session.disconnect();
  EXPECT_TRUE(session.targetRunning());
  session.targetStopped({kSignalSegv, {}});
  EXPECT_FALSE(session.targetRunning());
  EXPECT_EQ(target.resumes, 1);
  session.connect();
  EXPECT_EQ(ask("?"), reply("T0bthread:1;"));
}

TEST(GdbSessionStart, RunsBeforeAnyClientWhenLetRun) {
  FakeTarget target;
  GdbSession session(target);
  EXPECT_FALSE(session.targetRunning());  // waits for the first client
  session.letRun();
  EXPECT_TRUE(session.targetRunning());
  EXPECT_EQ(target.resumes, 1);
  session.connect();
  EXPECT_EQ(target.halt_requests, 1);
}

TEST_F(SessionTest, DisconnectWhileHaltedResumes) {
  EXPECT_EQ(ask("Z1,8000100,2"), reply("OK"));
  session.disconnect();
  EXPECT_TRUE(target.breakpoints.empty());
  EXPECT_EQ(target.resumes, 1);
}

TEST_F(SessionTest, KillEndsTheRunWithoutResuming) {
  EXPECT_EQ(ask("Z0,8000100,2"), reply("OK"));
  EXPECT_EQ(ask("k"), "+");
  EXPECT_TRUE(target.killed);
  EXPECT_TRUE(session.closeRequested());
  session.disconnect();
  EXPECT_TRUE(target.breakpoints.empty());
  EXPECT_EQ(target.resumes, 0);
}

}  // namespace
}  // namespace emulator::debug
