// The Cortex-M0+ core of the STM32G070CB on Unicorn: memory map, NVIC, SCB,
// SysTick, exception entry and return, and virtual time.
//
// Unicorn runs the instructions only. Everything the core does around them
// happens in hooks inside one uc_emu_start call per run:
//  - a block hook counts each translated block's cycles (decoded once per
//    block address), stops at the next scheduler deadline before counting a
//    block, runs the due events, and enters a pending exception there;
//  - the interrupt hook handles exception return (a handler's bx to
//    EXC_RETURN arrives as interrupt 8), SVC (interrupt 2) and faults;
//  - memory-mapped I/O callbacks serve the core peripherals and the device
//    blocks, and report accesses nobody models.
// When the CPU only waits, time jumps ahead by whole passes of the loop to
// the last one before the next deadline. A pass waits when it stored
// nothing, changed no device (device reads that change nothing and whose
// value moves only at events, such as a status register, are allowed), ran
// no event or exception, and left the registers it wrote (decoded per block)
// as they were at its start; then every pass to the next event is the same.
//
// What Unicorn 2.0.1 (Debian) does that this relies on or works around:
//  - a PC write or uc_emu_stop in a block hook keeps that block from running;
//  - but after such a stop the PC register may still hold the last address
//    written to it (an exception return, say) rather than the block's, when
//    blocks were chained since: runs resume at the hooked block's address;
//  - a handler's bx to EXC_RETURN arrives as interrupt 8 with the PC at the
//    EXC_RETURN value, SVC as interrupt 2 with the PC past the instruction;
//  - a PC write must carry bit 0 set, or the core leaves Thumb state;
//  - an access to unmapped memory stops uc_emu_start with the PC at the
//    start of the block, not at the faulting instruction;
//  - every guest store to RAM takes the slow path: writable pages are
//    marked not-dirty for good, so each store runs the check for translated
//    code in its page (page_collection_lock allocates and frees a GTree per
//    store). That check is about 30 ns cheaper when the page has no page
//    descriptor, hence the spacer that keeps RAM's offsets out of the code's
//    descriptor table; still about 50 ns a store against 3 ns a load, and no
//    hook of ours is involved (none watches memory).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "emulator/cpu_timing.h"
#include "emulator/elf_image.h"
#include "emulator/peripheral.h"
#include "emulator/scheduler.h"

struct uc_struct;

namespace emulator {

inline constexpr uint32_t kFlashBase = 0x0800'0000;
inline constexpr uint32_t kFlashSize = 128 * 1024;
inline constexpr uint32_t kRamBase = 0x2000'0000;
inline constexpr uint32_t kRamSize = 36 * 1024;

// Exception numbers of the core (device interrupt n is 16 + n).
inline constexpr int kNmi = 2;
inline constexpr int kHardFault = 3;
inline constexpr int kSvCall = 11;
inline constexpr int kPendSv = 14;
inline constexpr int kSysTick = 15;
inline constexpr int kFirstDeviceIrq = 16;
inline constexpr int kDeviceIrqCount = 32;

// Priority bookkeeping of the NVIC and SCB (two priority bits, as on the
// Cortex-M0+): pending and active state, and which exception, if any, may
// be taken now. No Unicorn in here, so the rules can be tested on their own.
class ExceptionState {
 public:
  void reset();
  void setPending(int exception, bool pending);
  bool pending(int exception) const;
  // The level of device interrupt line `irq`; true if that made it pending.
  bool setLineLevel(int irq, bool high);
  uint32_t lineLevels() const { return line_levels_; }
  void setEnabled(int irq, bool enabled);  // device interrupts only
  bool enabled(int irq) const;
  // The 8-bit priority field as written; only the top two bits count.
  void setPriorityField(int exception, uint8_t field);
  uint8_t priorityField(int exception) const;
  int priority(int exception) const;  // -2 NMI, -1 HardFault, 0..3 otherwise

  void activate(int exception);  // taken: pending cleared, active set
  void deactivate(int exception);
  bool active(int exception) const;
  // Current execution priority (4 = thread mode with nothing active).
  int executionPriority(bool primask) const;
  // The pending, enabled exception of highest priority that preempts the
  // current execution priority, or 0.
  int takeable(bool primask) const;
  // Any pending and enabled exception at all (taken or not).
  bool anyPending() const;
  uint32_t pendingDeviceMask() const { return pending_irqs_; }
  uint32_t enabledDeviceMask() const { return enabled_irqs_; }
  uint32_t activeDeviceMask() const;
  // The number of the exception of highest priority that is pending
  // (ICSR.VECTPENDING), or 0.
  int highestPending() const;

 private:
  static void setBit(uint64_t& mask, int bit, bool value) {
    mask = value ? mask | uint64_t{1} << bit : mask & ~(uint64_t{1} << bit);
  }
  uint32_t enabled_irqs_ = 0;
  uint32_t pending_irqs_ = 0;
  uint32_t line_levels_ = 0;
  uint64_t pending_core_mask_ = 0;  // by exception number, below 16
  uint64_t active_ = 0;             // by exception number
  uint8_t priority_field_[kFirstDeviceIrq + kDeviceIrqCount] = {};
};

struct MachineReport {
  std::string kind;  // "unmodelled", "fault", "firmware", ...
  std::string what;
  uint32_t address;
  models::Picoseconds at;
};

enum class StopReason { kTimeLimit, kStopCondition, kLockup };

class Machine final : public BoardContext {
 public:
  explicit Machine(const ElfImage& image);
  ~Machine() override;
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Device blocks, attached before the first run. They are reached through
  // memory-mapped I/O; addresses in the device windows that none of them
  // covers read as zero and are reported once.
  void attach(Peripheral& peripheral);
  // Names of device blocks that are not modelled, for reports.
  void nameRegion(std::string name, uint32_t base, uint32_t size);
  struct ClockSource {
    std::function<uint32_t()> sysclk, hclk, pclk;
  };
  void setClockSource(ClockSource clocks);

  // Core reset: SP and PC from the vector table at the start of flash,
  // NVIC, SCB and SysTick at their reset values. Does not reset devices.
  void reset();

  // Runs until board time `limit`, until `stop` returns true (checked
  // whenever due events have run), or until the core locks up (a fault at
  // HardFault priority, or an error of the engine). Can be called again to
  // continue; a locked-up core stays stopped.
  StopReason runUntil(models::Picoseconds limit, const std::function<bool()>& stop = {});

  // Calls `action` whenever the CPU is about to execute `address` (the
  // block or instruction there). Costs nothing elsewhere.
  void onExecute(uint32_t address, std::function<void()> action);

  // BoardContext
  Scheduler& scheduler() override { return scheduler_; }
  void setIrqLevel(int irq, bool high) override;
  // Pends a core exception (kNmi, kPendSv, kSysTick, ...) or 16 + a device irq.
  void pendException(int exception);
  // Sets the NVIC enable bit of device interrupt `irq`, as the firmware would.
  void enableIrq(int irq);
  uint32_t sysclkHz() const override;
  uint32_t hclkHz() const override;
  uint32_t pclkHz() const override;
  void clockChanged() override { refreshClock(); }
  void report(const std::string& kind, const std::string& what, uint32_t address) override;

  // Observation and test access.
  models::Picoseconds now() const {
    return time_base_ + models::Picoseconds{static_cast<int64_t>(cycles_since_base_) * ps_per_cycle_};
  }
  // Instructions the board executed, skipped passes of wait loops included.
  uint64_t instructions() const { return instructions_; }
  uint64_t cycles() const { return total_cycles_; }
  models::Picoseconds idleSkipped() const { return idle_skipped_; }
  // Skipping wait loops to their next event is on by default; with it off
  // every pass runs (tests compare the two).
  void setLoopSkipping(bool on) { loop_skipping_ = on; }
  uint64_t exceptionsTaken() const { return exceptions_taken_; }
  // Distinct blocks the engine translated so far (each costs a translation once).
  std::size_t translatedBlocks() const { return blocks_.size(); }
  uint32_t reg(int unicorn_register) const;
  void setReg(int unicorn_register, uint32_t value);
  void setPc(uint32_t address);
  uint32_t pc() const;
  bool primask() const;
  int currentException() const;  // IPSR
  uint32_t lowestSp() const { return lowest_sp_; }
  uint32_t readWord(uint32_t address) const;
  void writeWord(uint32_t address, uint32_t value);
  std::vector<uint8_t> readBytes(uint32_t address, uint32_t length) const;
  const std::vector<uint8_t>& ram() const;
  // "NAME+0xoffset" of the device block at `address`, or "reserved 0x...".
  std::string regionName(uint32_t address) const;
  bool lockedUp() const { return locked_up_; }
  const ExceptionState& exceptions() const { return exceptions_; }
  const std::vector<MachineReport>& reports() const { return reports_; }
  // Reports also go to this sink as they happen (for example stderr).
  void setReportSink(std::function<void(const MachineReport&)> sink) { report_sink_ = std::move(sink); }
  std::string functionAt(uint32_t address) const { return image_.functionAt(address); }
  const ElfImage& image() const { return image_; }

 private:
  struct BlockInfo {
    BlockTiming timing;
    uint32_t size = 0;
    // Idle detection: state at the previous visit.
    uint64_t epoch = ~uint64_t{0};
    uint64_t cycles_at_visit = 0;
  };
  // The one loop watched for idling (see waitingAt): the block that heads
  // it, the epoch, total_cycles_, instructions_ and polled_reads_ of its last
  // visit, the registers blocks wrote since (BlockTiming::writes), and the
  // values at that visit of the registers in `captured`.
  struct LoopWatch {
    int32_t block = -1;
    uint64_t epoch = 0;
    uint64_t visit_cycles = 0;
    uint64_t visit_instructions = 0;
    uint64_t visit_polled_reads = 0;
    uint32_t written = 0;
    uint32_t blocks = 0;  // blocks run since that visit
    uint32_t captured = 0;
    uint32_t values[17] = {};
  };
  class MmioWindow;

  static void blockHook(uc_struct* uc, uint64_t address, uint32_t size, void* self);
  static void interruptHook(uc_struct* uc, uint32_t intno, void* self);
  static bool invalidAccessHook(uc_struct* uc, int type, uint64_t address, int size, int64_t value, void* self);
  static void executeHook(uc_struct* uc, uint64_t address, uint32_t size, void* self);

  void onBlock(uint32_t address, uint32_t size);
  [[gnu::noinline]] void onBlockInFull(uint32_t address, uint32_t size);
  void countBlock(BlockInfo& block);
  void onInterrupt(uint32_t intno);
  // Nearly every block is a flash block seen before: one table look-up.
  BlockInfo* knownFlashBlock(uint32_t address, uint32_t size) {
    const uint32_t slot = (address - kFlashBase) / 2;
    if (address >= kFlashBase && slot < flash_block_index_.size()) {
      const int32_t index = flash_block_index_[slot];
      if (index >= 0 && blocks_[static_cast<std::size_t>(index)].size == size) {
        return &blocks_[static_cast<std::size_t>(index)];
      }
    }
    return nullptr;
  }
  BlockInfo& blockAt(uint32_t address, uint32_t size);
  BlockInfo& newBlockAt(uint32_t address, uint32_t size);
  bool serviceDeadline(uint32_t resume_address);
  bool waitingAt(BlockInfo& block, uint32_t address);
  bool skipSettledLoop(BlockInfo& block, uint32_t address, uint64_t period);
  // Skips the passes of a waiting loop (`period` cycles each) that fit before
  // the deadline and counts them as run; returns the cycles skipped.
  uint64_t skipPasses(uint64_t period, uint64_t pass_instructions, bool polls_devices, bool one_block_pass);
  void requestStop(StopReason reason, std::optional<uint32_t> resume_address = std::nullopt);
  // Brings the devices to the CPU's time: runs the events due by now.
  void syncTime() {
    const models::Picoseconds to = now();
    if (to < systick_due_ && to < scheduler_.earliest()) {
      scheduler_.advanceTo(to);  // nearly every device access: nothing due yet
      return;
    }
    syncTimeWithEvents();
  }
  void syncTimeWithEvents();
  void refreshDeadline();
  void refreshClock();
  void enterException(int exception, uint32_t return_address, uint32_t cost);
  void returnFromException();
  bool takePendingException(uint32_t resume_address);
  // The exception to enter now, or 0; notes one held back by PRIMASK.
  int nextException();
  // Reads the registers of a BlockTiming::writes mask into values[bit]; returns the mask.
  uint32_t readRegisters(uint32_t mask, uint32_t (&values)[17]) const;
  void escalateToHardFault(uint32_t return_address, const std::string& why,
                           std::optional<uint32_t> address = std::nullopt);
  void lockup(const std::string& why);
  // A device access: reads that change nothing leave wait loops skippable.
  void noteDeviceAccess(bool changes_state);
  bool writeFrame(uint32_t frame, const uint32_t (&words)[8]);
  bool readFrame(uint32_t frame, uint32_t (&words)[8]) const;

  // Core peripheral registers (SysTick, NVIC, SCB) at 0xE000E000.
  uint32_t readSystem(uint32_t offset);
  void writeSystem(uint32_t offset, uint32_t value);
  uint32_t sysTickClockHz() const;
  uint32_t sysTickValue();
  void sysTickReschedule();
  void sysTickZero();
  void sysTickRebase();

  const ElfImage& image_;
  std::vector<uint8_t> flash_;  // host memory behind the flash and its alias at 0
  std::vector<uint8_t> ram_;
  uc_struct* uc_ = nullptr;
  Scheduler scheduler_;
  ExceptionState exceptions_;
  ClockSource clocks_;
  std::vector<std::unique_ptr<MmioWindow>> windows_;
  std::vector<Peripheral*> peripherals_;
  std::vector<std::tuple<std::string, uint32_t, uint32_t>> named_regions_;
  std::set<std::pair<std::string, uint32_t>> reported_;
  std::vector<MachineReport> reports_;
  std::function<void(const MachineReport&)> report_sink_;
  std::multimap<uint32_t, std::function<void()>> execute_actions_;

  // Translated blocks in flash by halfword index; others in a map.
  // Covers the flash the image occupies, so that the look-up stays in cache.
  std::vector<int32_t> flash_block_index_;
  std::vector<BlockInfo> blocks_;
  LoopWatch watch_;
  bool loop_skipping_ = true;
  std::unordered_map<uint64_t, int32_t> other_blocks_;

  // Virtual time: now = time_base_ + cycles_since_base_ * ps_per_cycle_.
  models::Picoseconds time_base_{0};
  uint64_t cycles_since_base_ = 0;
  int64_t ps_per_cycle_ = 62'500;
  uint32_t hclk_hz_ = 16'000'000;
  uint64_t deadline_cycles_ = 0;  // relative to the base; written by refreshDeadline alone
  // What refreshDeadline computed deadline_cycles_ from.
  models::Picoseconds deadline_from_base_ = models::Picoseconds::min();
  int64_t deadline_ps_per_cycle_ = 0;
  models::Picoseconds limit_{0};
  const std::function<bool()>* stop_ = nullptr;
  bool stop_requested_ = false;
  bool check_exceptions_ = false;
  bool masked_pending_ = false;
  StopReason stop_reason_ = StopReason::kTimeLimit;
  bool locked_up_ = false;
  bool wait_states_ = false;
  bool bus_fault_ = false;
  uint32_t last_block_address_ = 0;
  bool code_in_ram_ = false;  // a block was translated from RAM
  bool running_ = false;                // inside uc_emu_start
  std::optional<uint32_t> resume_pc_;  // where a run stopped in a block hook goes on
  std::string bus_fault_what_;
  uint32_t bus_fault_address_ = 0;

  uint64_t total_cycles_ = 0;
  uint64_t instructions_ = 0;
  uint64_t exceptions_taken_ = 0;
  models::Picoseconds idle_skipped_{0};
  // Bumped by stores, device writes, volatile device reads, events and
  // exceptions: a loop pass in one epoch is repeated exactly until the next.
  uint64_t epoch_ = 0;
  uint64_t polled_reads_ = 0;  // device reads that changed nothing
  uint64_t polled_reads_at_count_ = 0;  // when the last block was counted
  uint32_t lowest_sp_ = 0xFFFF'FFFF;
  bool previous_lowered_sp_ = false;
  // Where the previous block's conditional branch goes if taken (kNoBranch
  // when it did not end in one): a block starting there pays the branch.
  static constexpr uint32_t kNoBranch = 1;  // blocks start at even addresses
  uint32_t taken_branch_target_ = kNoBranch;
  std::vector<uint32_t> active_stack_;  // exceptions in the order taken

  // SCB and SysTick registers.
  uint32_t vtor_ = 0;
  uint32_t scr_ = 0;
  uint32_t syst_csr_ = 0;
  uint32_t syst_rvr_ = 0;
  uint32_t syst_value_at_base_ = 0;  // counter value at systick_base_
  models::Picoseconds systick_base_{0};
  models::Picoseconds systick_due_ = models::Picoseconds::max();  // next zero, if counting
  uint32_t systick_clock_hz_ = 0;
};

}  // namespace emulator
