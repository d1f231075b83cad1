// Unicorn 2.0.1 (Debian's libunicorn) behind the CPU engine interface: the
// independent reference our own interpreter is checked against.
//
// What Unicorn 2.0.1 does that this relies on or works around:
//  - a PC write or uc_emu_stop in a block hook keeps that block from running;
//  - but after such a stop the PC register may still hold the last address
//    written to it (an exception return, say) rather than the block's, when
//    blocks were chained since: runs resume at the hooked block's address;
//  - a handler's bx to EXC_RETURN arrives as interrupt 8 with the PC at the
//    EXC_RETURN value, SVC as interrupt 2 with the PC past the instruction;
//  - a PC write must carry bit 0 set, or the core leaves Thumb state;
//  - its register API writes CONTROL, MSP, PSP and PRIMASK as MSR does:
//    once CONTROL.nPRIV is set, nothing clears it again;
//  - an access to unmapped memory stops uc_emu_start with the PC at the
//    start of the block, not at the faulting instruction;
//  - every guest store to RAM takes the slow path: writable pages are
//    marked not-dirty for good, so each store runs the check for translated
//    code in its page (page_collection_lock allocates and frees a GTree per
//    store). That check is about 30 ns cheaper when the page has no page
//    descriptor, hence the spacer that keeps RAM's offsets out of the code's
//    descriptor table.
//  - UDF, the encodings it does not know, YIELD, WFE and any instruction
//    reached with EPSR.T clear end uc_emu_start with an error instead of
//    reaching the interrupt hook (reported here as the fault they are, the
//    PC at the instruction); WFI ends it with no error, the PC past it.
// Where it departs from ARMv6-M (listed once, in docs/emulator.md): no
// fault on unaligned accesses, SP keeps its bits [1:0], a BX to an even
// address faults within the branch, YIELD and WFE are undefined.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "emulator/cpu_engine.h"

struct uc_struct;

namespace emulator {

class UnicornEngine final : public CpuEngine {
 public:
  // The Unicorn library this engine loads, on first use.
  static constexpr const char* kLibrary = "libunicorn.so.2";

  // Throws std::runtime_error when `library` cannot be loaded.
  explicit UnicornEngine(EngineClient& client, const char* library = kLibrary);
  ~UnicornEngine() override;
  UnicornEngine(const UnicornEngine&) = delete;
  UnicornEngine& operator=(const UnicornEngine&) = delete;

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

 private:
  // Takes the blocks a single step runs: they are not the client's.
  struct NoBlocks final : EngineClient {
    void onBlock(uint32_t, uint32_t) override {}
    void onExceptionReturn() override {}
    void onSupervisorCall() override {}
    void onFault(CoreFault, uint32_t, uint32_t) override {}
    void onSleep(bool) override {}
    uint32_t ioRead(uint32_t, int) override { return 0; }
    void ioWrite(uint32_t, int, uint32_t) override {}
    void onExecute(uint32_t) override {}
    void onWatchedAccess(uint32_t, uint32_t, bool) override {}
  };
  struct IoWindow {
    UnicornEngine* engine;
    uint32_t base;
    uint32_t size;
  };
  // How uc_emu_start ended, once a fault in it has been reported.
  enum class Ending { kStopped, kFaulted, kFailed };
  Ending ending(int error, uint32_t start);
  bool inIoWindow(uint32_t address, size_t length) const;
  static void blockHook(uc_struct* uc, uint64_t address, uint32_t size, void* self);
  static void interruptHook(uc_struct* uc, uint32_t intno, void* self);
  static bool invalidAccessHook(uc_struct* uc, int type, uint64_t address, int size, int64_t value, void* self);
  static void executeHook(uc_struct* uc, uint64_t address, uint32_t size, void* self);
  static void memoryHook(uc_struct* uc, int type, uint64_t address, int size, int64_t value, void* self);
  static uint64_t ioRead(uc_struct* uc, uint64_t offset, unsigned size, void* window);
  static void ioWrite(uc_struct* uc, uint64_t offset, unsigned size, uint64_t value, void* window);
  void onInterrupt(uint32_t intno);
  uint32_t rawPc() const;

  struct Library;

  EngineClient& client_;
  std::unique_ptr<Library> api_;
  EngineClient* block_client_ = &client_;
  uc_struct* uc_ = nullptr;
  std::vector<std::unique_ptr<IoWindow>> io_windows_;
  std::map<uint32_t, size_t> execute_hooks_;  // address -> Unicorn hook handle
  std::map<std::tuple<uint32_t, uint32_t, bool, bool>, size_t> memory_hooks_;  // (address, length, r, w) -> handle
  bool in_memory_hook_ = false;
  bool stop_requested_ = false;
  bool pc_written_ = false;  // by the client, since the run or step began
  bool running_ = false;
  bool stepping_ = false;
  bool in_execute_hook_ = false;
  uint32_t execute_address_ = 0;
  bool spacer_done_ = false;
  bool bus_fault_ = false;
  uint32_t bus_fault_address_ = 0;
  uint32_t last_block_address_ = 0;
  std::optional<uint32_t> resume_pc_;  // where a run stopped in a block hook goes on
  std::string error_;
};

}  // namespace emulator
