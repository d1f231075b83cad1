// The interpreter in lockstep with Unicorn 2.0.1 on seeded random
// instructions of every ARMv6-M encoding class: before each instruction both
// engines get the same random registers and flags (and addresses that make
// the access valid where the class needs one), one instruction runs on each,
// and the registers, the flags, RAM and the events reported must be equal.
//
// Where Unicorn 2.0.1 departs from the architecture, the departure is its
// own case below, and the test checks that the interpreter does what
// ARMv6-M says and that Unicorn still does what is listed:
//
//  departure                      ARMv6-M (the interpreter)          Unicorn 2.0.1 (Cortex-M0 model)
//  UnalignedAccess                LDR/STR(H)/LDRSH/LDM/STM/PUSH/POP   performs the access: QEMU's M0 model
//                                 at an unaligned address: fault      has no alignment check
//                                 (UsageFault/HardFault)
//  Thumb2Encodings                CBZ/CBNZ, IT, B.W, LDR(H).W and the executes them: QEMU decodes the
//                                 other Thumb-2 32-bit encodings are  Thumb-2 tables for M0, short of
//                                 UNDEFINED                           the checks ARMv6-M needs
//  Setend                         SETEND is UNDEFINED on ARMv6-M      runs it as a NOP
//  YieldAndWfe                    YIELD is a hint (NOP); WFE sleeps    undefined instruction: the run ends
//                                 unless the event register is set    with UC_ERR_EXCEPTION (EXCP_YIELD)
//  QFlag                          APSR has no Q flag (bit 27)         MSR APSR writes it, MRS reads it
//  StackPointerLowBits            SP bits [1:0] read as zero: MOV/ADD keeps them (QEMU masks them only in
//                                 to SP drop them                     exception return)
//  BranchToEvenAddress            BX/BLX/POP to an even address       reports the fault within the
//                                 completes with EPSR.T clear; the    branch's own step
//                                 next instruction faults (INVSTATE)
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <vector>

#include "emulator/cpu_engine.h"

namespace emulator {
namespace {

constexpr uint32_t kRam = 0x2000'0000;
constexpr uint32_t kRamBytes = 0x2000;
constexpr uint32_t kCode = kRam + 0x800;      // instructions go in this 1 KiB
constexpr uint32_t kData = kRam + 0x1000;     // loads and stores, 2 KiB
constexpr uint32_t kStack = kRam + 0x1800;    // SP and PSP start near here
// Read-only zeros around the RAM, where every branch lands: Unicorn, stepped,
// fetches the next instruction before it stops, and would report a fetch
// from nowhere in the branch's step.
constexpr uint32_t kLandingBelow = 0x1F00'0000;
constexpr uint32_t kLandingAbove = kRam + kRamBytes;
constexpr uint32_t kLandingEnd = 0x2100'0000;
constexpr uint16_t kNop = 0xBF00;
constexpr int kCasesPerClass = 1500;

enum class EventKind { kFault, kSleep, kWaitForEvent, kSupervisorCall, kExceptionReturn };
struct Event {
  EventKind kind;
  CoreFault fault{};
  uint32_t pc = 0;
  uint32_t address = 0;
  bool operator==(const Event&) const = default;
};

class Recorder final : public EngineClient {
 public:
  CpuEngine* engine = nullptr;
  std::vector<Event> events;
  void onBlock(uint32_t, uint32_t) override {}
  void onExceptionReturn() override { events.push_back({EventKind::kExceptionReturn}); }
  void onSupervisorCall() override { events.push_back({EventKind::kSupervisorCall}); }
  void onFault(CoreFault fault, uint32_t pc, uint32_t address) override {
    events.push_back({EventKind::kFault, fault, pc, address});
  }
  void onSleep(bool wfe) override { events.push_back({wfe ? EventKind::kWaitForEvent : EventKind::kSleep}); }
  uint32_t ioRead(uint32_t, int) override { return 0; }
  void ioWrite(uint32_t, int, uint32_t) override {}
  void onExecute(uint32_t) override {}
  void onWatchedAccess(uint32_t, uint32_t, bool) override {}
};

// One engine with its own RAM.
struct Side {
  Side(bool unicorn, std::vector<uint8_t>& landing) : ram(kRamBytes, 0) {
    engine = makeEngine(unicorn ? EngineKind::kUnicorn : EngineKind::kInterpreter, recorder);
    recorder.engine = engine.get();
    engine->mapMemory(kLandingBelow, kRam - kLandingBelow, landing.data(), false);
    engine->mapMemory(kRam, kRamBytes, ram.data(), true);
    engine->mapMemory(kLandingAbove, kLandingEnd - kLandingAbove, landing.data(), false);
  }
  Recorder recorder;
  std::vector<uint8_t> ram;
  std::unique_ptr<CpuEngine> engine;
};

// What one case sets before its instruction.
struct Case {
  uint32_t r[13];
  uint32_t lr, msp, psp, xpsr, primask, pc;
  // SPSEL only: Unicorn's register API cannot clear nPRIV once set
  // (see unicorn_engine.h), so every case runs privileged.
  uint32_t control = 0;
  uint16_t code[2];
  int halfwords = 1;
  // A word of RAM to set, for POP {pc} (address 0: none).
  uint32_t poke_address = 0;
  uint32_t poke_value = 0;
};

class Random {
 public:
  explicit Random(uint32_t seed) : engine_(seed) {}
  uint32_t below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(engine_); }
  uint32_t word() { return static_cast<uint32_t>(engine_()); }
  bool chance(int percent) { return below(100) < static_cast<uint32_t>(percent); }
  // Values where flags and shifts have their edges.
  uint32_t interesting() {
    static constexpr uint32_t kEdges[] = {0,          1,          2,          31,         32,         33,
                                          255,        256,        0x7FFF'FFFF, 0x8000'0000, 0xFFFF'FFFF, 0xFFFF'FFFE,
                                          0x8000'0001, 0x0000'FFFF, 0x0000'8000, 0x0000'0080, 0x1'00 + 32};
    switch (below(3)) {
      case 0: return kEdges[below(std::size(kEdges))];
      case 1: return below(300);
      default: return word();
    }
  }
  uint32_t low() { return below(8); }
  uint32_t alignedData(uint32_t span = 0x400) { return kData + 4 * below(span / 4); }

 private:
  std::mt19937 engine_;
};

using Generator = std::function<void(Random&, Case&)>;

void wide(Case& c, uint32_t first, uint32_t second) {
  c.code[0] = static_cast<uint16_t>(first);
  c.code[1] = static_cast<uint16_t>(second);
  c.halfwords = 2;
}
void narrow(Case& c, uint32_t op) { c.code[0] = static_cast<uint16_t>(op); }

uint32_t codeAddress(Random& random, bool thumb = true) {
  return (kCode + 2 * random.below(0x200)) | (thumb ? 1u : 0u);
}

// A register list for LDM/STM/PUSH/POP: not empty.
uint32_t registerList(Random& random) {
  uint32_t list = 0;
  while (list == 0) list = random.below(256);
  return list;
}

struct ClassCase {
  const char* name;
  Generator generate;
};

const ClassCase kClasses[] = {
    {"ShiftImmediate", [](Random& g, Case& c) { narrow(c, g.below(3) << 11 | g.below(32) << 6 | g.low() << 3 | g.low()); }},
    {"AddSubtractRegister", [](Random& g, Case& c) { narrow(c, 0x1800 | g.below(2) << 9 | g.low() << 6 | g.low() << 3 | g.low()); }},
    {"AddSubtractImmediate3", [](Random& g, Case& c) { narrow(c, 0x1C00 | g.below(2) << 9 | g.low() << 6 | g.low() << 3 | g.low()); }},
    {"MoveCompareAddSubtractImmediate8", [](Random& g, Case& c) { narrow(c, 0x2000 | g.below(4) << 11 | g.low() << 8 | g.below(256)); }},
    {"DataProcessing", [](Random& g, Case& c) { narrow(c, 0x4000 | g.below(16) << 6 | g.low() << 3 | g.low()); }},
    {"ShiftByRegisterEdges", [](Random& g, Case& c) {
       // LSLS, LSRS, ASRS, RORS by amounts at and past the word's width.
       static constexpr uint32_t kOps[] = {0x2, 0x3, 0x4, 0x7};
       static constexpr uint32_t kAmounts[] = {0, 1, 31, 32, 33, 64, 255, 256, 257, 0xFFFF'FF20};
       const uint32_t m = g.low();
       c.r[m] = kAmounts[g.below(std::size(kAmounts))];
       narrow(c, 0x4000 | kOps[g.below(4)] << 6 | m << 3 | g.low());
     }},
    {"AddWithCarryEdges", [](Random& g, Case& c) {
       // ADCS, SBCS with the carry in either way around the overflow edges.
       static constexpr uint32_t kValues[] = {0, 1, 0x7FFF'FFFF, 0x8000'0000, 0xFFFF'FFFF, 0xFFFF'FFFE, 0x8000'0001};
       const uint32_t d = g.low();
       const uint32_t m = g.low();
       c.r[d] = kValues[g.below(std::size(kValues))];
       c.r[m] = kValues[g.below(std::size(kValues))];
       narrow(c, 0x4000 | (g.chance(50) ? 0x5u : 0x6u) << 6 | m << 3 | d);
     }},
    {"AddHighRegisters", [](Random& g, Case& c) {
       const uint32_t d = g.below(15);
       uint32_t m = g.below(16);
       if (d == 13) {  // SP's low bits: a listed departure
         if (m == 15) m = 13;
         (m == 14 ? c.lr : c.r[m == 13 ? 0 : m]) &= ~3u;
       }
       narrow(c, 0x4400 | (d & 8) << 4 | m << 3 | (d & 7));
     }},
    {"CompareHighRegisters", [](Random& g, Case& c) {
       uint32_t n = 0, m = 0;
       while (n < 8 && m < 8) { n = g.below(15); m = g.below(15); }
       narrow(c, 0x4500 | (n & 8) << 4 | m << 3 | (n & 7));
     }},
    {"MoveHighRegisters", [](Random& g, Case& c) {
       const uint32_t d = g.below(15);
       uint32_t m = g.below(16);
       if (d == 13) {  // SP's low bits: a listed departure
         if (m == 15) m = 13;
         (m == 14 ? c.lr : c.r[m == 13 ? 0 : m]) &= ~3u;
       }
       narrow(c, 0x4600 | (d & 8) << 4 | m << 3 | (d & 7));
     }},
    {"AddOrMoveToPc", [](Random& g, Case& c) {
       const uint32_t m = g.below(13);
       if (g.chance(50)) {
         c.r[m] = codeAddress(g, g.chance(50));
         narrow(c, 0x4687 | m << 3);  // MOV pc, Rm
       } else {
         c.r[m] = 2 * g.below(64);
         narrow(c, 0x4487 | m << 3);  // ADD pc, Rm
       }
     }},
    {"BranchAndExchange", [](Random& g, Case& c) {
       const uint32_t m = g.below(13);
       c.r[m] = codeAddress(g);  // an even one is a listed departure
       narrow(c, 0x4700 | g.below(2) << 7 | m << 3);
     }},
    {"LoadLiteral", [](Random& g, Case& c) { narrow(c, 0x4800 | g.low() << 8 | g.below(256)); }},
    {"LoadStoreRegisterOffset", [](Random& g, Case& c) {
       const uint32_t n = g.low();
       uint32_t m = g.low();
       while (m == n) m = g.low();
       c.r[n] = g.alignedData();
       c.r[m] = 4 * g.below(16);
       narrow(c, 0x5000 | g.below(8) << 9 | m << 6 | n << 3 | g.low());
     }},
    {"LoadStoreImmediateOffset", [](Random& g, Case& c) {
       const uint32_t n = g.low();
       c.r[n] = g.alignedData();
       narrow(c, (0x6000 + 0x800 * g.below(6)) | g.below(32) << 6 | n << 3 | g.low());
     }},
    {"LoadStoreSpRelative", [](Random& g, Case& c) { narrow(c, 0x9000 | g.below(2) << 11 | g.low() << 8 | g.below(256)); }},
    {"AddressFromPcOrSp", [](Random& g, Case& c) { narrow(c, 0xA000 | g.below(2) << 11 | g.low() << 8 | g.below(256)); }},
    {"AdjustSp", [](Random& g, Case& c) { narrow(c, 0xB000 | g.below(2) << 7 | g.below(128)); }},
    {"Extend", [](Random& g, Case& c) { narrow(c, 0xB200 | g.below(4) << 6 | g.low() << 3 | g.low()); }},
    {"Reverse", [](Random& g, Case& c) {
       static constexpr uint32_t kOps[] = {0, 1, 3};
       narrow(c, 0xBA00 | kOps[g.below(3)] << 6 | g.low() << 3 | g.low());
     }},
    {"Push", [](Random& g, Case& c) { narrow(c, 0xB400 | g.below(2) << 8 | registerList(g)); }},
    {"Pop", [](Random& g, Case& c) {
       const uint32_t list = registerList(g);
       const bool pc = g.chance(50);
       if (pc) {
         c.poke_address = c.msp + 4 * static_cast<uint32_t>(std::popcount(list));
         c.poke_value = codeAddress(g);
       }
       narrow(c, 0xBC00 | (pc ? 0x100u : 0u) | list);
     }},
    {"StoreMultiple", [](Random& g, Case& c) {
       const uint32_t n = g.low();
       uint32_t list = registerList(g);
       list &= ~((1u << n) - 1);  // a base in the list must be its lowest register
       if (list == 0) list = 1u << n;
       c.r[n] = g.alignedData();
       narrow(c, 0xC000 | n << 8 | list);
     }},
    {"LoadMultiple", [](Random& g, Case& c) {
       const uint32_t n = g.low();
       c.r[n] = g.alignedData();
       narrow(c, 0xC800 | n << 8 | registerList(g));
     }},
    {"ConditionalBranch", [](Random& g, Case& c) { narrow(c, 0xD000 | g.below(14) << 8 | g.below(256)); }},
    {"Branch", [](Random& g, Case& c) { narrow(c, 0xE000 | g.below(2048)); }},
    {"BranchWithLink", [](Random& g, Case& c) {
       const uint32_t offset = g.word();
       wide(c, 0xF000 | (offset & 0x7FF), 0xD000 | (offset >> 11 & 0x2FFF));
     }},
    {"SupervisorCall", [](Random& g, Case& c) { narrow(c, 0xDF00 | g.below(256)); }},
    {"Breakpoint", [](Random& g, Case& c) { narrow(c, 0xBE00 | g.below(256)); }},
    {"Undefined", [](Random& g, Case& c) {
       if (g.chance(50)) {
         narrow(c, 0xDE00 | g.below(256));
       } else {
         wide(c, 0xF7F0 | g.below(16), 0xA000 | g.below(0x1000));
       }
     }},
    {"ChangeProcessorState", [](Random& g, Case& c) {
       c.control = g.below(2) << 1;
       narrow(c, g.chance(50) ? 0xB662 : 0xB672);
     }},
    {"Hints", [](Random& g, Case& c) {
       static constexpr uint32_t kHints[] = {0xBF00, 0xBF40, 0xBF30, 0xBF50, 0xBF70, 0xBFF0};
       narrow(c, kHints[g.below(std::size(kHints))]);
     }},
    {"Barriers", [](Random& g, Case& c) { wide(c, 0xF3BF, (0x8F40 + 0x10 * g.below(3)) | g.below(16)); }},
    {"MoveFromSpecialRegister", [](Random& g, Case& c) {
       static constexpr uint32_t kSysm[] = {0, 1, 2, 3, 5, 6, 7, 8, 9, 16, 20};
       c.control = g.below(2) << 1;
       wide(c, 0xF3EF, 0x8000 | g.below(13) << 8 | kSysm[g.below(std::size(kSysm))]);
     }},
    {"MoveToSpecialRegister", [](Random& g, Case& c) {
       static constexpr uint32_t kSysm[] = {0, 1, 2, 3, 5, 6, 7, 8, 9, 16, 20};
       const uint32_t n = g.below(13);
       const uint32_t sysm = kSysm[g.below(std::size(kSysm))];
       c.control = g.below(2) << 1;
       if (sysm == 20) c.r[n] &= 2u;  // privileged: see the note on the register API
       if (sysm < 4) c.r[n] &= ~(1u << 27);     // no Q flag: a listed departure
       if (sysm == 8 || sysm == 9) c.r[n] = kStack + 4 * g.below(64);
       wide(c, 0xF380 | n, 0x8800 | sysm);
     }},
    {"ExceptionReturn", [](Random& g, Case& c) {
       static constexpr uint32_t kReturns[] = {0xFFFF'FFF1, 0xFFFF'FFF9, 0xFFFF'FFFD};
       c.xpsr = (c.xpsr & ~0x3Fu) | (2 + g.below(46));
       const uint32_t value = kReturns[g.below(3)];
       if (g.chance(50)) {
         const uint32_t m = g.below(13);
         c.r[m] = value;
         narrow(c, 0x4700 | m << 3);
       } else {
         c.poke_address = c.msp;
         c.poke_value = value;
         narrow(c, 0xBD00);
       }
     }},
};

// What one engine did with a case.
struct Outcome {
  std::vector<Event> events;
  std::array<uint32_t, kCoreRegisterCount> regs{};
  uint32_t reg(CoreRegister reg) const { return regs[static_cast<size_t>(reg)]; }
  bool thumb() const { return (reg(CoreRegister::kXpsr) & (1u << 24)) != 0; }
};

// Departures: each generator makes a case where Unicorn 2.0.1 is known to
// differ from ARMv6-M, and `check` says how (see the table at the top).
struct DepartureCase {
  const char* name;
  Generator generate;
  std::function<bool(const Outcome& ours, const Outcome& unicorn)> check;
};

bool onlyFault(const std::vector<Event>& events, CoreFault fault) {
  return events.size() == 1 && events[0].kind == EventKind::kFault && events[0].fault == fault;
}

const DepartureCase kDepartures[] = {
    {"UnalignedAccess",
     [](Random& g, Case& c) {
       const uint32_t n = g.low();
       uint32_t t = g.low();
       while (t == n) t = g.low();
       static constexpr uint32_t kOps[] = {0x6000, 0x6800, 0x8000, 0x8800, 0xC000, 0xC800};  // STR/LDR(H), STM/LDM
       const uint32_t op = kOps[g.below(std::size(kOps))];
       if (op >= 0xC000) {
         c.r[n] = g.alignedData() + 2;
         narrow(c, op | n << 8 | (1u << t));
       } else {
         c.r[n] = g.alignedData() + (op >= 0x8000 ? 1 + 2 * g.below(2) : 1 + g.below(3));
         narrow(c, op | n << 3 | t);
       }
     },
     [](const Outcome& ours, const Outcome& unicorn) {
       return onlyFault(ours.events, CoreFault::kUnalignedAccess) && unicorn.events.empty();
     }},
    {"Thumb2Encodings",
     [](Random& g, Case& c) {
       switch (g.below(4)) {
         case 0: narrow(c, 0xB100 | g.below(2) << 11 | g.below(2) << 9 | g.below(32) << 3 | g.low()); break;  // CBZ/CBNZ
         case 1: narrow(c, 0xBF00 | g.below(14) << 4 | 8); break;                                                // IT
         case 2: wide(c, 0xF000, 0xB800); break;                                                                 // B.W
         default:
           c.r[6] = g.alignedData();
           wide(c, 0xF8B6, 0x0000 | g.low() << 12 | 2 * g.below(64));  // LDRH.W Rt, [r6, #imm12]
           break;
       }
     },
     [](const Outcome& ours, const Outcome& unicorn) {
       return onlyFault(ours.events, CoreFault::kUndefinedInstruction) && unicorn.events.empty();
     }},
    {"Setend",
     [](Random& g, Case& c) { narrow(c, 0xB650 | g.below(2) << 3); },
     [](const Outcome& ours, const Outcome& unicorn) {
       return onlyFault(ours.events, CoreFault::kUndefinedInstruction) && unicorn.events.empty();
     }},
    {"YieldAndWfe",
     [](Random& g, Case& c) { narrow(c, g.chance(50) ? 0xBF10 : 0xBF20); },
     [](const Outcome& ours, const Outcome& unicorn) {
       const bool hint = ours.events.empty() ||
                         (ours.events.size() == 1 && ours.events[0].kind == EventKind::kWaitForEvent);
       return hint && onlyFault(unicorn.events, CoreFault::kUndefinedInstruction);
     }},
    {"QFlag",
     [](Random& g, Case& c) {
       const uint32_t n = g.below(13);
       c.r[n] |= 1u << 27;
       wide(c, 0xF380 | n, 0x8800 | g.below(4));  // MSR APSR (or an xPSR view)
     },
     [](const Outcome& ours, const Outcome& unicorn) {
       return (ours.reg(CoreRegister::kXpsr) & (1u << 27)) == 0 && (unicorn.reg(CoreRegister::kXpsr) & (1u << 27)) != 0;
     }},
    {"StackPointerLowBits",
     [](Random& g, Case& c) {
       const uint32_t m = g.below(13);
       c.r[m] = kStack + 1 + g.below(3);
       narrow(c, 0x4685 | m << 3);  // MOV sp, Rm
     },
     [](const Outcome& ours, const Outcome& unicorn) {
       return (ours.reg(CoreRegister::kSp) & 3u) == 0 && (unicorn.reg(CoreRegister::kSp) & 3u) != 0;
     }},
    {"BranchToEvenAddress",
     [](Random& g, Case& c) {
       const uint32_t m = g.below(13);
       c.r[m] = codeAddress(g, false);
       narrow(c, 0x4700 | g.below(2) << 7 | m << 3);  // BX or BLX to it
     },
     // ARMv6-M: the branch completes with EPSR.T clear and the next
     // instruction faults. Unicorn: the fault comes within the branch's step.
     [](const Outcome& ours, const Outcome& unicorn) {
       return ours.events.empty() && !ours.thumb() && onlyFault(unicorn.events, CoreFault::kInvalidState) &&
              unicorn.events[0].pc == ours.reg(CoreRegister::kPc);
     }},
};

constexpr std::array kCompared = {
    CoreRegister::kR0,  CoreRegister::kR1,  CoreRegister::kR2,  CoreRegister::kR3,      CoreRegister::kR4,
    CoreRegister::kR5,  CoreRegister::kR6,  CoreRegister::kR7,  CoreRegister::kR8,      CoreRegister::kR9,
    CoreRegister::kR10, CoreRegister::kR11, CoreRegister::kR12, CoreRegister::kSp,      CoreRegister::kLr,
    CoreRegister::kPc,  CoreRegister::kXpsr, CoreRegister::kMsp, CoreRegister::kPsp,    CoreRegister::kPrimask,
    CoreRegister::kControl};

class Lockstep {
 public:
  explicit Lockstep(uint32_t seed)
      : random_(seed), landing_(kRam - kLandingBelow, 0), ours_(false, landing_), unicorn_(true, landing_) {
    for (uint32_t i = 0; i < kRamBytes; ++i) {
      ours_.ram[i] = unicorn_.ram[i] = static_cast<uint8_t>(random_.word());
    }
  }

  Case randomCase() {
    Case c{};
    for (uint32_t& reg : c.r) reg = random_.interesting();
    c.lr = random_.word();
    c.msp = kStack + 4 * random_.below(256);
    c.psp = kStack + 4 * random_.below(256);
    c.xpsr = random_.below(16) << 28 | 1u << 24;
    c.primask = random_.below(2);
    c.pc = kCode + 2 * random_.below(0x200);
    return c;
  }
  Random& random() { return random_; }

  // Runs the case on both engines; "" if they agree, else what differs.
  std::string run(const Case& c, Outcome* our_outcome = nullptr, Outcome* unicorn_outcome = nullptr) {
    for (Side* side : {&ours_, &unicorn_}) {
      load(*side, c);
      side->recorder.events.clear();
      if (!side->engine->step()) return std::string(side->engine->name()) + " failed: " + side->engine->error();
    }
    if (our_outcome) *our_outcome = outcome(ours_);
    if (unicorn_outcome) *unicorn_outcome = outcome(unicorn_);
    std::ostringstream differences;
    if (ours_.recorder.events != unicorn_.recorder.events) {
      differences << " events (" << describe(ours_.recorder.events) << " | " << describe(unicorn_.recorder.events)
                  << ")";
    }
    for (CoreRegister reg : kCompared) {
      uint32_t mine = ours_.engine->reg(reg);
      uint32_t theirs = unicorn_.engine->reg(reg);
      if (reg == CoreRegister::kPc && !ours_.recorder.events.empty() &&
          ours_.recorder.events[0].kind == EventKind::kExceptionReturn) {
        mine |= 1u;  // the EXC_RETURN value; Unicorn's PC drops its bit 0
        theirs |= 1u;
      }
      if (mine != theirs) {
        differences << std::hex << " " << coreRegisterName(reg) << " 0x" << mine << " != 0x" << theirs;
      }
    }
    if (ours_.ram != unicorn_.ram) {
      for (uint32_t i = 0; i < kRamBytes; ++i) {
        if (ours_.ram[i] != unicorn_.ram[i]) {
          differences << std::hex << " RAM at 0x" << kRam + i;
          unicorn_.ram = ours_.ram;  // differ once, not in every later case
          break;
        }
      }
    }
    return differences.str();
  }

  static Outcome outcome(const Side& side) {
    Outcome result;
    result.events = side.recorder.events;
    for (int i = 0; i < kCoreRegisterCount; ++i) result.regs[i] = side.engine->reg(static_cast<CoreRegister>(i));
    return result;
  }

  static std::string describe(const std::vector<Event>& events) {
    std::ostringstream text;
    for (const Event& event : events) {
      static constexpr const char* kKinds[] = {"fault", "sleep", "wfe", "svc", "exception return"};
      text << kKinds[static_cast<int>(event.kind)];
      if (event.kind == EventKind::kFault) {
        text << " " << coreFaultName(event.fault) << std::hex << " pc 0x" << event.pc << " at 0x" << event.address;
      }
      text << ";";
    }
    return text.str();
  }

 private:
  void load(Side& side, const Case& c) {
    CpuEngine& engine = *side.engine;
    engine.setReg(CoreRegister::kControl, c.control);
    engine.setReg(CoreRegister::kXpsr, c.xpsr);
    engine.setReg(CoreRegister::kMsp, c.msp);
    engine.setReg(CoreRegister::kPsp, c.psp);
    for (int i = 0; i < 13; ++i) engine.setReg(static_cast<CoreRegister>(i), c.r[i]);
    engine.setReg(CoreRegister::kLr, c.lr);
    engine.setReg(CoreRegister::kPrimask, c.primask);
    // A NOP after the instruction: IT (on Unicorn) reaches into it.
    const uint16_t halfwords[3] = {c.code[0], c.halfwords == 2 ? c.code[1] : kNop, kNop};
    uint8_t code[6];
    std::memcpy(code, halfwords, sizeof code);
    engine.writeMemory(c.pc, std::span<const uint8_t>(code, 2 * static_cast<size_t>(c.halfwords) + 2));
    if (c.poke_address != 0) {
      uint8_t word[4];
      std::memcpy(word, &c.poke_value, 4);
      engine.writeMemory(c.poke_address, word);
    }
    engine.setReg(CoreRegister::kPc, c.pc);
  }

  Random random_;
  std::vector<uint8_t> landing_;
  Side ours_;
  Side unicorn_;
};

std::string hexCode(const Case& c) {
  std::ostringstream text;
  text << std::hex << c.code[0];
  if (c.halfwords == 2) text << " " << c.code[1];
  return text.str();
}

class LockstepClass : public testing::TestWithParam<ClassCase> {};

TEST_P(LockstepClass, MatchesUnicorn) {
  const ClassCase& klass = GetParam();
  Lockstep lockstep(std::hash<std::string_view>{}(klass.name) & 0xFFFF'FFFF);
  for (int i = 0; i < kCasesPerClass; ++i) {
    Case c = lockstep.randomCase();
    klass.generate(lockstep.random(), c);
    const std::string differences = lockstep.run(c);
    ASSERT_EQ(differences, "") << "case " << i << ": " << hexCode(c) << std::hex << " at 0x" << c.pc;
  }
}

INSTANTIATE_TEST_SUITE_P(EncodingClasses, LockstepClass, testing::ValuesIn(kClasses),
                         [](const testing::TestParamInfo<ClassCase>& info) { return info.param.name; });

class UnicornDeparture : public testing::TestWithParam<DepartureCase> {};

TEST_P(UnicornDeparture, IsTheListedOne) {
  const DepartureCase& departure = GetParam();
  Lockstep lockstep(std::hash<std::string_view>{}(departure.name) & 0xFFFF'FFFF);
  for (int i = 0; i < kCasesPerClass / 4; ++i) {
    Case c = lockstep.randomCase();
    departure.generate(lockstep.random(), c);
    Outcome ours, unicorn;
    lockstep.run(c, &ours, &unicorn);
    ASSERT_TRUE(departure.check(ours, unicorn))
        << "case " << i << ": " << hexCode(c) << ": interpreter " << Lockstep::describe(ours.events) << " Unicorn "
        << Lockstep::describe(unicorn.events) << std::hex << " control 0x" << ours.reg(CoreRegister::kControl)
        << " | 0x" << unicorn.reg(CoreRegister::kControl) << "; xpsr 0x" << ours.reg(CoreRegister::kXpsr) << " | 0x"
        << unicorn.reg(CoreRegister::kXpsr) << "; sp 0x" << ours.reg(CoreRegister::kSp) << " | 0x"
        << unicorn.reg(CoreRegister::kSp)
        << Lockstep::describe(unicorn.events);
  }
}

INSTANTIATE_TEST_SUITE_P(Listed, UnicornDeparture, testing::ValuesIn(kDepartures),
                         [](const testing::TestParamInfo<DepartureCase>& info) { return info.param.name; });

}  // namespace
}  // namespace emulator
