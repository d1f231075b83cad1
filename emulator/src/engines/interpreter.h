// Our own ARMv6-M engine: an interpreter of the Thumb instruction set of the
// Cortex-M0+ (ARMv6-M Architecture Reference Manual, DDI 0419, chapter A6).
//
// Code in read-only memory (flash and its alias) is decoded once per
// halfword into a table, and the extent of the block starting at each
// address is cached beside it. Flash does not change while the core runs;
// writeMemory() into it (a debugger loading code) drops both caches of
// every read-only mapping of that memory. Code in writable memory is decoded
// each time it runs.
//
// Blocks end where Unicorn 2.0.1 ends its translated blocks, so that the
// machine's per-block cycle count and deadline checks fall at the same
// places with either engine: after every instruction that may write the PC
// (B, B<cond>, BL, BX, BLX, ADD/MOV to PC, POP with PC), after SVC, BKPT,
// UDF and every undefined encoding, WFI, WFE, YIELD, CPS, MSR and ISB (not
// after DMB, DSB, SEV or MRS), and before an instruction that would not lie
// wholly in the 1 KiB page the block started in. Unicorn also splits a
// straight run of a few hundred instructions where its code buffer fills;
// no such run exists in the firmware, and this engine does not copy that.
//
// Memory: mappings of 4 KiB granularity; one table of page indices covers
// the address space, so every access is one look-up, with plain memory
// read and written in place and device windows passed to the client.
#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "emulator/block_ledger.h"
#include "emulator/cpu_engine.h"

namespace emulator {

// A table that starts all zero, mapped as fresh anonymous memory: its pages
// stay untouched until used, so a table over all of flash or of the address
// space costs start-up only what a run reaches. (The allocator's calloc
// clears such a block by hand, page by page.)
template <typename T>
class ZeroedTable {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  ZeroedTable() = default;
  ~ZeroedTable() { release(); }
  ZeroedTable(const ZeroedTable&) = delete;
  ZeroedTable& operator=(const ZeroedTable&) = delete;

  // Any earlier contents are dropped.
  void allocate(std::size_t count) {
    release();
    void* pages = mmap(nullptr, count * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) {
      throw std::bad_alloc();
    }
    data_ = static_cast<T*>(pages);
    count_ = count;
  }
  void clear() {
    if (data_ != nullptr) {
      std::memset(static_cast<void*>(data_), 0, count_ * sizeof(T));
    }
  }
  bool empty() const { return data_ == nullptr; }
  T* data() const { return data_; }
  T& operator[](std::size_t index) const { return data_[index]; }

 private:
  void release() {
    if (data_ != nullptr) {
      munmap(data_, count_ * sizeof(T));
      data_ = nullptr;
    }
  }
  T* data_ = nullptr;
  std::size_t count_ = 0;
};

class Interpreter final : public CpuEngine {
 public:
  static constexpr uint32_t kMappingGranule = 0x1000;

  explicit Interpreter(EngineClient& client);

  const char* name() const override { return "interpreter"; }
  // Base and size must be multiples of kMappingGranule; a later mapping
  // replaces an earlier one where they overlap.
  void mapMemory(uint32_t base, uint32_t size, uint8_t* host, bool writable) override;
  void mapIo(uint32_t base, uint32_t size) override;

  bool run() override;
  void stop() override { stop_requested_ = true; }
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

  bool eventRegister() const override { return event_register_; }
  void setEventRegister(bool set) override { event_register_ = set; }

  // The decoded form of one instruction; public for the decoder's helpers.
  struct Instruction {
    uint8_t op;
    uint8_t d;  // destination or first register (Rd, Rt, Rdn)
    uint8_t n;  // base or first operand (Rn)
    uint8_t m;  // second operand (Rm)
    uint32_t imm;  // immediate, register list, branch offset or SYSm
  };

 private:
  enum class Kind : uint8_t { kNone, kRom, kRam, kIo };
  // A whole cache line: the look-up at every access indexes by a shift.
  struct alignas(64) Mapping {
    uint32_t base = 0;
    uint32_t size = 0;
    uint8_t* host = nullptr;
    Kind kind = Kind::kNone;
    // Read-only memory only, allocated at its first instruction fetch.
    ZeroedTable<Instruction> decoded;  // all zero: undecoded
    ZeroedTable<uint16_t> block_sizes;  // 0: not known yet
  };
  // What an instruction did to the block it is in. Going on, the value is
  // the instruction's size in halfwords: each case knows it, so the loop
  // need not look it up again.
  enum class Flow : uint8_t { kLeave = 0, kNext = 1, kNext32 = 2 };

  static constexpr int kMaxMappings = 64;
  static constexpr uint32_t kPageShift = 12;
  static constexpr uint32_t kBlockPage = 0x400;  // Unicorn's page: blocks stay within one

  const Mapping& mappingAt(uint32_t address) const { return mappings_[page_index_[address >> kPageShift]]; }
  Mapping& mappingAt(uint32_t address) { return mappings_[page_index_[address >> kPageShift]]; }
  void addMapping(uint32_t base, uint32_t size, uint8_t* host, Kind kind);

  // Instruction fetch: false (and `address` of the failed fetch) where no memory is.
  bool fetch(uint32_t pc, Instruction& instruction, uint32_t& fault_address) const;
  const Instruction* cachedInstruction(Mapping& mapping, uint32_t pc);
  uint32_t blockSize(uint32_t pc);
  uint32_t scanBlock(uint32_t pc);
  void dropDecodedCode(const uint8_t* host_begin, const uint8_t* host_end);

  // Runs the block of `size` bytes at `pc` (already announced to the client).
  void runBlock(uint32_t pc, uint32_t size);
  // The block at `pc` if it is decoded flash, scanned already: its first
  // instruction, its size in `size`. Null for any other.
  const Instruction* decodedBlockAt(uint32_t pc, uint32_t& size) const {
    const Mapping& mapping = mappingAt(pc);
    if (mapping.kind != Kind::kRom || !thumb_ || mapping.block_sizes.empty()) {
      return nullptr;
    }
    const uint32_t index = (pc - mapping.base) >> 1;
    size = mapping.block_sizes[index];
    return size != 0 ? mapping.decoded.data() + index : nullptr;
  }
  // Tells the client the block is about to run: false if the client
  // stopped the engine or wrote the PC, and the block is not to run now.
  bool blockMayRun(uint32_t pc, uint32_t size) {
    pc_written_ = false;
    client_.onBlock(pc, size);
    return !stop_requested_ && !pc_written_;
  }
  // The usual block, counted by the client's ledger in place of onBlock:
  // true if it may run with no more ado.
  // `index` as BlockLedger::countUsualBlock takes it.
  bool blockCounted(uint32_t pc, uint32_t size, int32_t& index) {
    return ledger_ != nullptr && ledger_->countUsualBlock(pc, size, index, &r_[13]);
  }
  // The same for the watched instruction at `pc`.
  bool watchedMayRun(uint32_t pc) {
    pc_ = pc;
    pc_written_ = false;
    client_.onExecute(pc);
    return !stop_requested_ && !pc_written_;
  }
  // The same for a block of decoded flash, `instruction` being its first;
  // goes on with the blocks after it while they are decoded flash too.
  void runDecodedBlock(const Instruction* instruction, uint32_t pc, uint32_t size);
  // Runs one instruction at `pc`. pc_ is brought up to date only where the
  // client can see it: before a callback, at a fault, and by branches.
  Flow execute(const Instruction& in, uint32_t pc);
  // The parts of execute(), one per Thumb decode table.
  [[gnu::always_inline]] inline Flow shiftAddSubtractMoveCompare(const Instruction& in, uint8_t op);
  [[gnu::always_inline]] inline Flow dataProcessing(const Instruction& in, uint8_t op);
  [[gnu::always_inline]] inline Flow specialDataAndBranchExchange(const Instruction& in, uint32_t pc, uint8_t op);
  [[gnu::always_inline]] inline Flow loadStore(const Instruction& in, uint32_t pc, uint8_t op);
  [[gnu::always_inline]] inline Flow relativeAddress(const Instruction& in, uint32_t pc, uint8_t op);
  [[gnu::always_inline]] inline Flow miscellaneous(const Instruction& in, uint32_t pc, uint8_t op);
  [[gnu::always_inline]] inline Flow conditionalBranchAndSupervisorCall(const Instruction& in, uint32_t pc, uint8_t op);
  [[gnu::always_inline]] inline Flow unconditionalBranchAndWide(const Instruction& in, uint32_t pc, uint8_t op);
  [[gnu::noinline]] Flow executeWatched(uint32_t pc);
  [[gnu::noinline]] Flow executeUndecoded(uint32_t pc);
  Flow fault(CoreFault fault, uint32_t pc, uint32_t address);
  // Before running at pc_: a fetch that fails or EPSR.T clear is a fault.
  bool checkFetch(uint32_t pc);
  bool faultLeftUnhandled(uint32_t pc);

  // onWatchedAccess for an access of `bytes` at `address` inside a watched
  // range; a stop asked for there ends the block after this instruction.
  void noteWatchedAccess(uint32_t pc, uint32_t address, uint32_t bytes, bool is_write);

  template <int kBytes>
  bool load(uint32_t pc, uint32_t address, uint32_t& value);
  template <int kBytes>
  bool store(uint32_t pc, uint32_t address, uint32_t value);
  // Checks every word of a multiple-register transfer before any of it happens.
  bool checkWords(uint32_t pc, uint32_t address, int count, bool is_write);
  uint32_t loadWordChecked(uint32_t pc, uint32_t address);
  void storeWordChecked(uint32_t pc, uint32_t address, uint32_t value);

  Flow branchWithInterworking(uint32_t pc, uint32_t target);

  bool usesProcessStack() const { return ipsr_ == 0 && (control_ & 2u) != 0; }
  bool privileged() const { return ipsr_ != 0 || (control_ & 1u) == 0; }
  // Sets IPSR and CONTROL together, switching the banked SP as the mode says.
  void setModeState(uint32_t ipsr, uint32_t control);
  uint32_t xpsr() const;
  uint32_t apsr() const;
  void setApsr(uint32_t value);
  void setNz(uint32_t result) {
    n_ = (result >> 31) != 0;
    z_ = result == 0;
  }
  uint32_t addWithCarry(uint32_t x, uint32_t y, bool carry_in);
  uint32_t addFlags(uint32_t x, uint32_t y);
  uint32_t subtractFlags(uint32_t x, uint32_t y);
  uint32_t readSpecial(uint32_t sysm) const;
  void writeSpecial(uint32_t sysm, uint32_t value);

  EngineClient& client_;
  BlockLedger* ledger_ = nullptr;  // the client's, fetched at each run()
  ZeroedTable<uint8_t> page_index_;  // per 4 KiB page: index into mappings_, 0 for none
  Mapping mappings_[kMaxMappings];
  int mapping_count_ = 1;  // index 0 is "nothing mapped"
  std::unordered_set<uint32_t> watched_;
  std::vector<MemoryWatch> memory_watches_;
  bool watching_memory_ = false;  // memory_watches_ is not empty: one test per access
  uint32_t block_end_ = 0;  // of the block running; 0 ends it after the instruction

  // Core state. r_[13] is the SP in use; other_sp_ the banked one not in use.
  uint32_t r_[16] = {};
  uint32_t pc_ = 0;
  uint32_t other_sp_ = 0;
  bool n_ = false, z_ = false, c_ = false, v_ = false;
  bool thumb_ = true;  // EPSR.T
  uint32_t ipsr_ = 0;
  uint32_t primask_ = 0;
  uint32_t control_ = 0;  // nPRIV (bit 0) and SPSEL (bit 1)
  bool event_register_ = false;

  bool stop_requested_ = false;
  bool pc_written_ = false;  // by the client, through the register API
  bool faulted_ = false;     // onFault was called since the last check
  std::string error_;
};

}  // namespace emulator
