// Unicorn 2.0.1 behind CpuEngine, as the reference the interpreter is
// checked and measured against. It does what the engine tests and the
// benchmark need of it; the machine's own Unicorn engine is a separate piece.
//
// How Unicorn's events become the interface's:
//  - its block hook is onBlock; a PC write or stop() there keeps the block
//    from running (Unicorn's own rule);
//  - interrupt 8 (a handler's branch to EXC_RETURN) is onExceptionReturn,
//    interrupt 2 onSupervisorCall, interrupt 7 (BKPT) a kBreakpoint fault;
//  - uc_emu_start ending in UC_ERR_INSN_INVALID (an undefined instruction,
//    which Unicorn does not pass to the interrupt hook, or any instruction
//    with EPSR.T clear) is a kUndefinedInstruction or kInvalidState fault at
//    the PC; an access nobody maps is a kBusError fault;
//  - WFI ends uc_emu_start with the PC past it: onSleep(false).
// Unicorn's register API writes CONTROL, MSP, PSP and PRIMASK as MSR does:
// once CONTROL.nPRIV is set, nothing can clear it again, so the tests run
// the core privileged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/cpu_engine.h"

struct uc_struct;

namespace emulator {

class UnicornReference final : public CpuEngine {
 public:
  explicit UnicornReference(EngineClient& client);
  ~UnicornReference() override;
  UnicornReference(const UnicornReference&) = delete;
  UnicornReference& operator=(const UnicornReference&) = delete;

  const char* name() const override { return "unicorn"; }
  void mapMemory(uint32_t base, uint32_t size, uint8_t* host, bool writable) override;
  void mapIo(uint32_t base, uint32_t size) override;
  bool run() override;
  void stop() override;
  bool step() override;
  std::string error() const override { return error_; }
  uint32_t reg(CoreRegister reg) const override;
  void setReg(CoreRegister reg, uint32_t value) override;
  void readRegs(std::span<const CoreRegister> regs, std::span<uint32_t> values) const override;
  void writeRegs(std::span<const CoreRegister> regs, std::span<const uint32_t> values) override;
  bool readMemory(uint32_t address, std::span<uint8_t> bytes) const override;
  bool writeMemory(uint32_t address, std::span<const uint8_t> bytes) override;
  void watchExecution(uint32_t address) override;
  void unwatchExecution(uint32_t address) override;
  void watchMemory(uint32_t address, uint32_t length, bool reads, bool writes) override;
  void unwatchMemory(uint32_t address, uint32_t length, bool reads, bool writes) override;

  struct Window;

 private:
  static void blockHook(uc_struct* uc, uint64_t address, uint32_t size, void* self);
  static void interruptHook(uc_struct* uc, uint32_t intno, void* self);
  static bool invalidHook(uc_struct* uc, int type, uint64_t address, int size, int64_t value, void* self);
  static void codeHook(uc_struct* uc, uint64_t address, uint32_t size, void* self);
  static void accessHook(uc_struct* uc, int type, uint64_t address, int size, int64_t value, void* self);
  // Runs from the PC, for at most `count` instructions (0: no limit).
  bool start(uint64_t count);
  void stopInHook(uint32_t resume);

  EngineClient& client_;
  uc_struct* uc_ = nullptr;
  std::vector<std::unique_ptr<Window>> windows_;
  std::vector<std::pair<uint32_t, size_t>> watches_;  // address, hook handle
  struct MemoryWatch {
    uint32_t address, length;
    bool reads, writes;
    size_t hook;
  };
  std::vector<MemoryWatch> memory_watches_;
  bool stop_requested_ = false;
  bool pc_written_ = false;
  bool running_ = false;
  bool stepping_ = false;
  bool faulted_ = false;
  std::optional<uint32_t> resume_pc_;
  std::optional<uint32_t> bad_access_;
  std::string error_;
};

}  // namespace emulator
