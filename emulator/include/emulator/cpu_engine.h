// The CPU engine under the machine: something that runs ARMv6-M Thumb code
// and calls the machine back at the places where the core needs the rest of
// the chip. Two engines sit behind this interface: our own interpreter (the
// default) and Unicorn (the independent reference it is checked against).
//
// What the engine does: instructions, the register file, plain memory
// (flash, its alias at 0, RAM) and the detection of faults. What the machine
// does, the same for every engine: time, the NVIC and SCB, exception entry
// and return, and the device windows.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace emulator {

struct BlockLedger;

// Registers by their architectural names (ARMv6-M ARM, B1.4). kSp is the
// banked stack pointer in use (MSP or PSP, per CONTROL.SPSEL and the mode);
// kMsp and kPsp name the banked registers themselves. Bits [1:0] of every
// stack pointer read as zero.
enum class CoreRegister : uint8_t {
  kR0, kR1, kR2, kR3, kR4, kR5, kR6, kR7, kR8, kR9, kR10, kR11, kR12,
  kSp, kLr, kPc, kXpsr, kMsp, kPsp, kPrimask, kControl,
};
inline constexpr int kCoreRegisterCount = static_cast<int>(CoreRegister::kControl) + 1;
// "r0" ... "control", as a debugger names them.
const char* coreRegisterName(CoreRegister reg);

// Why an instruction did not complete. Nothing of the faulting instruction
// takes effect; the machine escalates to HardFault (or lockup).
enum class CoreFault : uint8_t {
  kUndefinedInstruction,  // UDF, or an encoding ARMv6-M does not have
  kInvalidState,          // execution with EPSR.T clear: BX/BLX/POP to an even address
  kUnalignedAccess,       // a word or halfword access not aligned to its size
  kBusError,              // nothing answers at the address, or a write to flash
  kBreakpoint,            // BKPT with no debugger attached
};
const char* coreFaultName(CoreFault fault);

// A range of plain memory watched for loads (`reads`), stores (`writes`) or both.
struct MemoryWatch {
  uint32_t address;
  uint32_t length;
  bool reads;
  bool writes;
  bool operator==(const MemoryWatch&) const = default;
  // An access of `bytes` from `at`, a store or a load, touches the range.
  bool touchedBy(uint32_t at, uint32_t bytes, bool is_write) const {
    return (is_write ? writes : reads) && at < uint64_t{address} + length && address < uint64_t{at} + bytes;
  }
};

// The machine, as the engine sees it. Every call comes from inside run().
class EngineClient {
 public:
  virtual ~EngineClient() = default;
  // Before the straight-line block of `size` bytes at `address` runs. The
  // client may stop the engine or write the PC (to enter an exception):
  // then the block does not run now. Blocks end after any instruction that
  // may write the PC and after SVC, BKPT, UDF, WFI, WFE, YIELD, CPS, MSR
  // and ISB (as Unicorn 2.0.1 ends its blocks: not after DMB or DSB), so a
  // block's instructions all run or none does (a fault, or a stop at a
  // watched access, aside).
  virtual void onBlock(uint32_t address, uint32_t size) = 0;
  // The client's count of time per block (block_ledger.h), or null. An
  // engine given one counts the usual block itself (countUsualBlock) and
  // calls onBlock for the others; its count is up to date at every call.
  virtual BlockLedger* ledger() { return nullptr; }
  // A BX or POP in handler mode loaded an EXC_RETURN value (0xFxxxxxxx)
  // into the PC; the PC register holds it.
  virtual void onExceptionReturn() = 0;
  // An SVC ran; the PC is past it.
  virtual void onSupervisorCall() = 0;
  // The instruction at `pc` faulted; `address` is the access that did, or `pc`.
  virtual void onFault(CoreFault fault, uint32_t pc, uint32_t address) = 0;
  // WFI or WFE ran (the PC is past it): the client decides how long the core sleeps.
  virtual void onSleep(bool wait_for_event) = 0;
  // The SEV at `pc` ran: the core pulses its event output (TXEV) as well as
  // setting its own event register. An engine that cannot tell does not call it.
  virtual void onSendEvent(uint32_t pc) { (void)pc; }
  // An access inside a window given to mapIo(); `bytes` is 1, 2 or 4 and
  // the address is aligned to it.
  virtual uint32_t ioRead(uint32_t address, int bytes) = 0;
  virtual void ioWrite(uint32_t address, int bytes, uint32_t value) = 0;
  // The instruction at an address given to watchExecution() is about to run.
  // The client may stop the engine here; the instruction then has not run.
  virtual void onExecute(uint32_t address) = 0;
  // An instruction accesses plain memory inside a range given to
  // watchMemory(): `bytes` from `address` (a multiple-register transfer may
  // come as one access or as one per word). A stop asked for here takes
  // effect once the instruction has completed.
  virtual void onWatchedAccess(uint32_t address, uint32_t bytes, bool is_write) = 0;
};

class CpuEngine {
 public:
  virtual ~CpuEngine() = default;
  virtual const char* name() const = 0;

  // The memory map, set before the first run. `host` stays owned by the
  // caller and must outlive the engine; the engine reads and writes it in place.
  virtual void mapMemory(uint32_t base, uint32_t size, uint8_t* host, bool writable) = 0;
  virtual void mapIo(uint32_t base, uint32_t size) = 0;

  // Runs from the PC until the client calls stop(). Returns false if the
  // engine itself failed (error() says why); a guest fault is not a failure.
  virtual bool run() = 0;
  virtual void stop() = 0;
  // Runs exactly one instruction, with no onBlock or onExecute call (faults
  // and exception returns are reported as in run()). For debuggers, which
  // step off a watched address, and tests.
  virtual bool step() = 0;
  virtual std::string error() const = 0;

  virtual uint32_t reg(CoreRegister reg) const = 0;
  virtual void setReg(CoreRegister reg, uint32_t value) = 0;
  // Several at once, in order: exception entry and return use these.
  virtual void readRegs(std::span<const CoreRegister> regs, std::span<uint32_t> values) const = 0;
  virtual void writeRegs(std::span<const CoreRegister> regs, std::span<const uint32_t> values) = 0;

  // Plain memory as the CPU sees it, without side effects; false where no
  // mapped memory is (device windows included).
  virtual bool readMemory(uint32_t address, std::span<uint8_t> bytes) const = 0;
  virtual bool writeMemory(uint32_t address, std::span<const uint8_t> bytes) = 0;

  // onExecute() for the instruction at `address`, until unwatched. Costs
  // nothing at other addresses.
  virtual void watchExecution(uint32_t address) = 0;
  virtual void unwatchExecution(uint32_t address) = 0;
  // onWatchedAccess() for loads (`reads`) and stores (`writes`) that touch
  // [address, address + length) of flash or RAM, until unwatched. Costs
  // nothing while no range is watched.
  virtual void watchMemory(uint32_t address, uint32_t length, bool reads, bool writes) = 0;
  virtual void unwatchMemory(uint32_t address, uint32_t length, bool reads, bool writes) = 0;

  // The event register of WFE and SEV (ARMv6-M, B1.5.18): SEV sets it, a
  // WFE that finds it set clears it and does not sleep. The machine sets it
  // at exception entry and return. An engine without one reads false.
  virtual bool eventRegister() const { return false; }
  virtual void setEventRegister(bool) {}
};

enum class EngineKind { kInterpreter, kUnicorn };
const char* engineKindName(EngineKind kind);
std::unique_ptr<CpuEngine> makeEngine(EngineKind kind, EngineClient& client);

}  // namespace emulator
