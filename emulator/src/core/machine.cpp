#include "emulator/machine.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace emulator {
namespace {

using models::Picoseconds;

constexpr uint32_t kDeviceWindowBase = 0x4000'0000;
constexpr uint32_t kDeviceWindowSize = 0x0003'0000;  // APB and AHB blocks
constexpr uint32_t kIoPortWindowBase = 0x5000'0000;
constexpr uint32_t kIoPortWindowSize = 0x0000'2000;  // GPIOA..GPIOF
constexpr uint32_t kSystemWindowBase = 0xE000'E000;  // SysTick, NVIC, SCB
constexpr uint32_t kSystemWindowSize = 0x0000'1000;
constexpr uint32_t kPageSize = 0x400;
constexpr uint64_t kPageDescriptorTablePages = 1024;
constexpr uint32_t kSpacerBase = 0x6000'0000;  // unmapped on the chip, and free again once RAM is mapped
constexpr uint32_t kUntilNever = 0xFFFF'FFFE;  // never translated: runs end by uc_emu_stop
constexpr uint32_t kThumbBit = 1u << 24;
constexpr uint32_t kStackAlignBit = 1u << 9;
constexpr uint32_t kCpuId = 0x410C'C601;  // Cortex-M0+ r0p1
// The longest loop that still counts as waiting: HAL_Delay's loop is a few
// dozen cycles; anything this long is doing work.
constexpr uint64_t kMaxIdleLoopCycles = 1000;
// Comparing registers costs about what a few loop passes do: a loop is
// examined only when at least this many passes fit before its deadline.
constexpr uint64_t kMinSkippedPasses = 4;

// Device blocks of the STM32G070 (RM0454 memory map), so that an access to
// one nobody models is reported by name.
struct NamedBlock {
  const char* name;
  uint32_t base;
};
constexpr NamedBlock kDeviceBlocks[] = {
    {"TIM2", 0x40000000},  {"TIM3", 0x40000400},   {"TIM6", 0x40001000},   {"TIM7", 0x40001400},
    {"TIM14", 0x40002000}, {"RTC", 0x40002800},    {"WWDG", 0x40002C00},   {"IWDG", 0x40003000},
    {"SPI2", 0x40003800},  {"USART2", 0x40004400}, {"USART3", 0x40004800}, {"USART4", 0x40004C00},
    {"I2C1", 0x40005400},  {"I2C2", 0x40005800},   {"PWR", 0x40007000},    {"DAC", 0x40007400},
    {"HDMI_CEC", 0x40007800}, {"LPTIM1", 0x40007C00}, {"LPUART", 0x40008000}, {"LPTIM2", 0x40009400},
    {"UCPD1", 0x4000A000}, {"UCPD2", 0x4000A400},  {"TAMP", 0x4000B000},   {"SYSCFG", 0x40010000},
    {"COMP", 0x40010200},  {"ADC", 0x40012400},    {"TIM1", 0x40012C00},   {"SPI1", 0x40013000},
    {"USART1", 0x40013800}, {"TIM15", 0x40014000}, {"TIM16", 0x40014400},  {"TIM17", 0x40014800},
    {"DBG", 0x40015800},   {"DMA1", 0x40020000},   {"DMA2", 0x40020400},   {"DMAMUX", 0x40020800},
    {"RCC", 0x40021000},   {"EXTI", 0x40021800},   {"FLASH", 0x40022000},  {"CRC", 0x40023000},
    {"GPIOA", 0x50000000}, {"GPIOB", 0x50000400},  {"GPIOC", 0x50000800},  {"GPIOD", 0x50000C00},
    {"GPIOF", 0x50001400},
};

std::string hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

void check(uc_err error, const char* what) {
  if (error != UC_ERR_OK) {
    throw std::runtime_error(std::string(what) + ": " + uc_strerror(error));
  }
}

// Time of `ticks` periods of a clock of `hz`, without rounding drift.
Picoseconds ticksToTime(uint64_t ticks, uint32_t hz) {
  const __int128 ps = static_cast<__int128>(ticks) * 1'000'000'000'000 / hz;
  return Picoseconds{static_cast<int64_t>(ps)};
}

uint64_t timeToTicks(Picoseconds time, uint32_t hz) {
  if (time.count() <= 0) {
    return 0;
  }
  return static_cast<uint64_t>(static_cast<__int128>(time.count()) * hz / 1'000'000'000'000);
}

}  // namespace

// One memory-mapped I/O window: the device blocks or the core's system control space.
class Machine::MmioWindow {
 public:
  MmioWindow(Machine& machine, uint32_t base, uint32_t size, bool system)
      : machine_(machine),
        base_(base),
        size_(size),
        system_(system),
        pages_(size / kPageSize),
        page_owners_(size / kPageSize) {}

  uint32_t base() const { return base_; }
  uint32_t size() const { return size_; }
  bool covers(uint32_t address) const { return address >= base_ && address - base_ < size_; }
  void attach(Peripheral& peripheral) {
    for (uint32_t page = 0; page < pages_.size(); ++page) {
      const uint32_t start = base_ + page * kPageSize;
      if (peripheral.base() < start + kPageSize && peripheral.base() + peripheral.size() > start) {
        pages_[page].push_back(&peripheral);
        // A page one device fills is served without a search.
        const bool fills_page = peripheral.base() <= start && peripheral.base() + peripheral.size() >= start + kPageSize;
        page_owners_[page] = pages_[page].size() == 1 && fills_page ? PageOwner{&peripheral, peripheral.base()}
                                                                     : PageOwner{};
      }
    }
  }

  static uint64_t read(uc_engine*, uint64_t offset, unsigned size, void* self) {
    auto& window = *static_cast<MmioWindow*>(self);
    return window.access(static_cast<uint32_t>(offset), static_cast<int>(size), false, 0);
  }
  static void write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* self) {
    auto& window = *static_cast<MmioWindow*>(self);
    window.access(static_cast<uint32_t>(offset), static_cast<int>(size), true, static_cast<uint32_t>(value));
  }

 private:
  uint32_t access(uint32_t offset, int bytes, bool is_write, uint32_t value) {
    const uint32_t address = base_ + offset;
    // Devices see the time of the access; events due by now run first.
    const uint64_t epoch = machine_.epoch_;
    machine_.syncTime();
    if (system_) {
      machine_.noteDeviceAccess(true);
      if (is_write) {
        machine_.writeSystem(offset, value);
      } else {
        value = machine_.readSystem(offset);
      }
      machine_.refreshDeadline();
      return value;
    }
    const PageOwner& owner = page_owners_[offset / kPageSize];
    Peripheral* target = owner.device;
    uint32_t target_base = owner.base;
    if (target == nullptr) {
      for (Peripheral* peripheral : pages_[offset / kPageSize]) {
        if (address >= peripheral->base() && address - peripheral->base() < peripheral->size()) {
          target = peripheral;
          target_base = peripheral->base();
          break;
        }
      }
    }
    if (target == nullptr) {
      reportUnmodelled(address, is_write);
      return 0;
    }
    const uint32_t device_offset = address - target_base;
    if (is_write) {
      machine_.noteDeviceAccess(true);
      target->write(device_offset, value, bytes);
    } else {
      bool was_volatile = true;
      value = target->read(device_offset, bytes, was_volatile);
      machine_.noteDeviceAccess(was_volatile);
    }
    // A read that changed nothing, with no event run, leaves the deadline be.
    if (machine_.epoch_ != epoch) {
      machine_.refreshDeadline();
    }
    return value;
  }

  [[gnu::cold, gnu::noinline]] void reportUnmodelled(uint32_t address, bool is_write) {
    machine_.noteDeviceAccess(true);
    machine_.report("unmodelled", std::string(is_write ? "write to " : "read of ") + machine_.regionName(address),
                    address);
  }

  Machine& machine_;
  uint32_t base_;
  uint32_t size_;
  bool system_;
  // The device that fills a page, with its base: most accesses need no search.
  struct PageOwner {
    Peripheral* device = nullptr;
    uint32_t base = 0;
  };
  std::vector<std::vector<Peripheral*>> pages_;
  std::vector<PageOwner> page_owners_;
};

Machine::Machine(const ElfImage& image) : image_(image), flash_(kFlashSize, 0xFF), ram_(kRamSize, 0) {
  check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_), "uc_open");
  check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M0), "cpu model");

  for (const LoadSegment& segment : image.segments()) {
    const uint64_t end = uint64_t{segment.address} + segment.bytes.size();
    if (segment.address >= kFlashBase && end <= uint64_t{kFlashBase} + kFlashSize) {
      std::memcpy(flash_.data() + (segment.address - kFlashBase), segment.bytes.data(), segment.bytes.size());
    } else if (segment.address >= kRamBase && end <= uint64_t{kRamBase} + kRamSize) {
      std::memcpy(ram_.data() + (segment.address - kRamBase), segment.bytes.data(), segment.bytes.size());
    } else {
      throw std::runtime_error("image segment at " + hex(segment.address) + " lies outside flash and RAM");
    }
  }
  // Booting from main flash aliases it at address 0, where VTOR points after reset.
  check(uc_mem_map_ptr(uc_, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data()), "map flash alias");
  check(uc_mem_map_ptr(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data()), "map flash");
  // Unicorn 2.0.1 sends every store to writable memory through its
  // self-modifying-code check, which is far cheaper when the stored-to page
  // has no page descriptor. Descriptors come in tables of 1024 pages of
  // Unicorn's internal RAM offsets, allocated as code is translated, and
  // offsets are handed out in mapping order: a spacer mapped between flash
  // and RAM, and dropped again, keeps RAM out of the code's table.
  uint32_t page_size = 0;
  check(uc_ctl_get_page_size(uc_, &page_size), "page size");
  const uint64_t spacer_size = uint64_t{page_size} * kPageDescriptorTablePages;
  check(uc_mem_map(uc_, kSpacerBase, spacer_size, UC_PROT_NONE), "map RAM offset spacer");
  check(uc_mem_map_ptr(uc_, kRamBase, kRamSize, UC_PROT_ALL, ram_.data()), "map RAM");
  check(uc_mem_unmap(uc_, kSpacerBase, spacer_size), "unmap RAM offset spacer");

  windows_.push_back(std::make_unique<MmioWindow>(*this, kDeviceWindowBase, kDeviceWindowSize, false));
  windows_.push_back(std::make_unique<MmioWindow>(*this, kIoPortWindowBase, kIoPortWindowSize, false));
  windows_.push_back(std::make_unique<MmioWindow>(*this, kSystemWindowBase, kSystemWindowSize, true));
  for (auto& window : windows_) {
    check(uc_mmio_map(uc_, window->base(), window->size(), &MmioWindow::read, window.get(), &MmioWindow::write,
                      window.get()),
          "map I/O window");
  }
  for (const NamedBlock& block : kDeviceBlocks) {
    named_regions_.emplace_back(block.name, block.base, kPageSize);
  }

  uint32_t flash_used = 0;
  for (const LoadSegment& segment : image.segments()) {
    if (segment.address >= kFlashBase && segment.address - kFlashBase < kFlashSize) {
      flash_used = std::max(flash_used, segment.address - kFlashBase + static_cast<uint32_t>(segment.bytes.size()));
    }
  }
  flash_block_index_.assign(flash_used / 2 + 1, -1);
  uc_hook hook;
  check(uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Machine::blockHook), this, 1, 0),
        "block hook");
  check(uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(&Machine::interruptHook), this, 1, 0),
        "interrupt hook");
  check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&Machine::invalidAccessHook), this, 1,
                    0),
        "memory hook");
  reset();
}

Machine::~Machine() {
  if (uc_ != nullptr) {
    uc_close(uc_);
  }
}

void Machine::attach(Peripheral& peripheral) {
  for (auto& window : windows_) {
    if (window->covers(peripheral.base())) {
      window->attach(peripheral);
      return;
    }
  }
  throw std::runtime_error(std::string("peripheral ") + peripheral.name() + " at " + hex(peripheral.base()) +
                           " lies outside the device windows");
}

void Machine::nameRegion(std::string name, uint32_t base, uint32_t size) {
  named_regions_.emplace(named_regions_.begin(), std::move(name), base, size);
}

std::string Machine::regionName(uint32_t address) const {
  for (const auto& [name, base, size] : named_regions_) {
    if (address >= base && address - base < size) {
      char text[48];
      std::snprintf(text, sizeof text, "+0x%x", address - base);
      return name + text;
    }
  }
  if (address >= kSystemWindowBase && address - kSystemWindowBase < kSystemWindowSize) {
    return "SCS" + std::string("+") + hex(address - kSystemWindowBase);
  }
  return "reserved " + hex(address);
}

void Machine::setClockSource(ClockSource clocks) {
  clocks_ = std::move(clocks);
  refreshClock();
}

uint32_t Machine::sysclkHz() const { return clocks_.sysclk ? clocks_.sysclk() : 16'000'000; }
uint32_t Machine::hclkHz() const { return clocks_.hclk ? clocks_.hclk() : 16'000'000; }
uint32_t Machine::pclkHz() const { return clocks_.pclk ? clocks_.pclk() : 16'000'000; }

void Machine::reset() {
  exceptions_.reset();
  active_stack_.clear();
  vtor_ = 0;
  scr_ = 0;
  systick_due_ = Picoseconds::max();
  syst_csr_ = 0;
  syst_rvr_ = 0;
  syst_value_at_base_ = 0;
  systick_base_ = now();
  locked_up_ = false;
  check_exceptions_ = true;
  masked_pending_ = false;
  taken_branch_target_ = kNoBranch;
  previous_lowered_sp_ = false;
  ++epoch_;

  const uint32_t initial_sp = readWord(kFlashBase);
  const uint32_t reset_vector = readWord(kFlashBase + 4);
  const uint32_t zero = 0;
  const uint32_t xpsr = kThumbBit;
  setReg(UC_ARM_REG_CONTROL, zero);
  setReg(UC_ARM_REG_PRIMASK, zero);
  setReg(UC_ARM_REG_MSP, initial_sp & ~3u);
  setReg(UC_ARM_REG_SP, initial_sp & ~3u);
  setReg(UC_ARM_REG_LR, 0xFFFF'FFFF);
  setReg(UC_ARM_REG_XPSR, xpsr);
  setPc(reset_vector);
  lowest_sp_ = std::min(lowest_sp_, initial_sp);
  if ((reset_vector & 1u) == 0) {
    report("fault", "reset vector without the Thumb bit", reset_vector);
  }
}

void Machine::onExecute(uint32_t address, std::function<void()> action) {
  if (!execute_actions_.contains(address)) {
    uc_hook hook;
    check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&Machine::executeHook), this, address,
                      address),
          "code hook");
  }
  execute_actions_.emplace(address, std::move(action));
}

void Machine::executeHook(uc_struct*, uint64_t address, uint32_t, void* self) {
  auto& machine = *static_cast<Machine*>(self);
  auto [first, last] = machine.execute_actions_.equal_range(static_cast<uint32_t>(address));
  for (auto it = first; it != last; ++it) {
    it->second();
  }
}

// ---------------------------------------------------------------- time

void Machine::syncTimeWithEvents() {
  const Picoseconds to = now();
  const uint64_t events = scheduler_.eventsRun();
  // SysTick reaches zero once a millisecond: kept apart from the devices'
  // events, in time order with them.
  while (systick_due_ <= to) {
    scheduler_.advanceTo(systick_due_);
    sysTickZero();
    ++epoch_;
  }
  scheduler_.advanceTo(to);
  if (scheduler_.eventsRun() != events) {
    ++epoch_;  // an event may have changed what the CPU reads
  }
}

void Machine::refreshDeadline() {
  const Picoseconds next = std::min(std::min(scheduler_.nextDeadline(), systick_due_), limit_);
  const Picoseconds from_base = next - time_base_;
  // Every device access lands here, mostly with the same next event: the
  // division is done again only when the distance or the clock changed.
  if (from_base == deadline_from_base_ && ps_per_cycle_ == deadline_ps_per_cycle_) {
    return;
  }
  deadline_from_base_ = from_base;
  deadline_ps_per_cycle_ = ps_per_cycle_;
  if (from_base.count() <= 0) {
    deadline_cycles_ = 0;
    return;
  }
  // Rounded up: the event is due once its time has been reached.
  deadline_cycles_ = static_cast<uint64_t>((from_base.count() + ps_per_cycle_ - 1) / ps_per_cycle_);
}

void Machine::refreshClock() {
  const uint32_t hz = hclkHz();
  if (hz == hclk_hz_ || hz == 0) {
    return;
  }
  sysTickRebase();
  time_base_ = now();
  cycles_since_base_ = 0;
  hclk_hz_ = hz;
  ps_per_cycle_ = (1'000'000'000'000 + hz / 2) / hz;
  wait_states_ = hz > 24'000'000;
  sysTickReschedule();
  refreshDeadline();
}

void Machine::noteDeviceAccess(bool changes_state) {
  if (changes_state) {
    ++epoch_;
  } else {
    ++polled_reads_;
  }
}

// ---------------------------------------------------------------- runs

StopReason Machine::runUntil(Picoseconds limit, const std::function<bool()>& stop) {
  if (locked_up_) {
    return StopReason::kLockup;
  }
  limit_ = limit;
  stop_ = stop ? &stop : nullptr;
  stop_requested_ = false;
  refreshClock();
  syncTime();
  if (stop_ != nullptr && (*stop_)()) {
    return StopReason::kStopCondition;
  }
  if (now() >= limit_) {
    return StopReason::kTimeLimit;
  }
  refreshDeadline();
  check_exceptions_ = true;
  ++epoch_;  // the world may have been changed between runs
  while (!stop_requested_) {
    const uint32_t start = pc();
    resume_pc_.reset();
    bus_fault_ = false;
    running_ = true;
    const uc_err error = uc_emu_start(uc_, start | 1u, kUntilNever, 0, 0);
    running_ = false;
    if (bus_fault_) {
      // The faulting block's start: Unicorn's PC may be older still.
      escalateToHardFault(last_block_address_, bus_fault_what_, bus_fault_address_);
      continue;
    }
    if (error != UC_ERR_OK) {
      report("fault", std::string("emulation stopped: ") + uc_strerror(error), pc());
      lockup("emulation error");
    }
    if (!stop_requested_) {
      report("fault", "emulation ended unexpectedly", pc());
      lockup("emulation ended");
    }
  }
  stop_ = nullptr;
  return stop_reason_;
}

void Machine::requestStop(StopReason reason, std::optional<uint32_t> resume_address) {
  // Inside a block hook Unicorn's PC may still hold the start of an earlier,
  // chained block: the hook's own address is where to go on.
  if (resume_address) {
    resume_pc_ = *resume_address;
  }
  stop_reason_ = reason;
  stop_requested_ = true;
  uc_emu_stop(uc_);
}

void Machine::lockup(const std::string& why) {
  if (!locked_up_) {
    report("fault", "core locked up: " + why, pc());
  }
  locked_up_ = true;
  requestStop(StopReason::kLockup);
}

Machine::BlockInfo& Machine::blockAt(uint32_t address, uint32_t size) {
  BlockInfo* block = knownFlashBlock(address, size);
  return block != nullptr ? *block : newBlockAt(address, size);
}

Machine::BlockInfo& Machine::newBlockAt(uint32_t address, uint32_t size) {
  int32_t* slot = nullptr;
  if (address >= kFlashBase && (address - kFlashBase) / 2 < flash_block_index_.size()) {
    slot = &flash_block_index_[(address - kFlashBase) / 2];
  } else {
    code_in_ram_ = code_in_ram_ || (address >= kRamBase && address - kRamBase < kRamSize);
    auto [it, inserted] = other_blocks_.try_emplace((uint64_t{address} << 16) | (size & 0xFFFF), -1);
    slot = &it->second;
  }
  if (*slot >= 0 && blocks_[*slot].size == size) {
    return blocks_[*slot];
  }
  BlockInfo info;
  info.size = size;
  const std::vector<uint8_t> code = readBytes(address, size);
  info.timing = timeBlock(address, code);
  if (*slot >= 0) {
    blocks_[*slot] = info;
  } else {
    *slot = static_cast<int32_t>(blocks_.size());
    blocks_.push_back(info);
  }
  return blocks_[*slot];
}

void Machine::blockHook(uc_struct*, uint64_t address, uint32_t size, void* self) {
  static_cast<Machine*>(self)->onBlock(static_cast<uint32_t>(address), size);
}

void Machine::onBlock(uint32_t address, uint32_t size) {
  // The usual block: nothing to look at before it, a flash block known
  // already, not seen before in this epoch. It is counted without a call;
  // anything else takes the full path from the start.
  if (stop_requested_ || previous_lowered_sp_ || check_exceptions_) [[unlikely]] {
    return onBlockInFull(address, size);
  }
  const uint64_t taken = address == taken_branch_target_ ? (wait_states_ ? 2 : 1) : 0;
  if (cycles_since_base_ + taken >= deadline_cycles_) {
    return onBlockInFull(address, size);
  }
  BlockInfo* block = knownFlashBlock(address, size);
  if (block == nullptr || block->epoch == epoch_) {
    return onBlockInFull(address, size);
  }
  cycles_since_base_ += taken;
  total_cycles_ += taken;
  taken_branch_target_ = kNoBranch;
  last_block_address_ = address;
  countBlock(*block);
}

void Machine::onBlockInFull(uint32_t address, uint32_t size) {
  if (stop_requested_) {
    requestStop(stop_reason_, address);
    return;
  }
  if (address == taken_branch_target_) {
    cycles_since_base_ += wait_states_ ? 2 : 1;  // the branch was taken
    total_cycles_ += wait_states_ ? 2 : 1;
  }
  taken_branch_target_ = kNoBranch;
  if (previous_lowered_sp_) {
    lowest_sp_ = std::min(lowest_sp_, reg(UC_ARM_REG_SP));
    previous_lowered_sp_ = false;
  }
  // Before counting: a stop or an exception taken here keeps this block
  // from running now, and it is counted when it does run. An exception held
  // back by PRIMASK keeps check_exceptions_ set.
  if ((cycles_since_base_ >= deadline_cycles_ || check_exceptions_) && serviceDeadline(address)) {
    return;
  }
  const uint32_t previous_block_address = last_block_address_;
  last_block_address_ = address;
  BlockInfo& block = blockAt(address, size);
  // A block seen again in the same epoch closes a loop pass that changed
  // nothing; worth a look only if many passes would fit before the deadline.
  if (block.epoch == epoch_ && loop_skipping_) {
    const uint64_t period = total_cycles_ - block.cycles_at_visit;
    if (period <= kMaxIdleLoopCycles && deadline_cycles_ > cycles_since_base_ &&
        (deadline_cycles_ - cycles_since_base_) / kMinSkippedPasses >= period) {
      // A loop of this block alone that polled no device and reads none of
      // the registers it writes before writing them: the pass just run
      // already shows where every further one ends (the delay loop).
      const bool settled = previous_block_address == address && polled_reads_ == polled_reads_at_count_ &&
                           (block.timing.reads_before_writing & block.timing.writes) == 0;
      if (settled ? skipSettledLoop(block, address, period) : waitingAt(block, address)) {
        return;
      }
    }
  }
  countBlock(block);
}

bool Machine::skipSettledLoop(BlockInfo& block, uint32_t address, uint64_t period) {
  skipPasses(period, block.timing.instructions, false, true);
  watch_.block = -1;  // what the watch holds of this loop, if anything, is out of date
  // Landing on the deadline itself: full execution would serve it here.
  return cycles_since_base_ >= deadline_cycles_ && serviceDeadline(address);
}

uint64_t Machine::skipPasses(uint64_t period, uint64_t pass_instructions, bool polls_devices, bool one_block_pass) {
  // Whole passes, so that the loop is where full execution would have it
  // when the deadline comes, counted as run: how often the loop was skipped
  // leaves no trace in the board's timing. A device read sees the time at
  // the end of its block, and an event due by then runs before it: a pass
  // that polls a device and ends on the deadline would already see the
  // event, so it is run, not skipped.
  const uint64_t room = deadline_cycles_ - cycles_since_base_ - (polls_devices ? 1 : 0);
  uint64_t passes = room / period;
  // A pass of one block that reads no device, cut by the deadline, changes
  // nothing either: the deadline is served at its end, where it lands.
  if (!polls_devices && one_block_pass && room % period != 0) {
    ++passes;
  }
  const uint64_t skipped = passes * period;
  idle_skipped_ += Picoseconds{static_cast<int64_t>(skipped) * ps_per_cycle_};
  cycles_since_base_ += skipped;
  total_cycles_ += skipped;
  instructions_ += passes * pass_instructions;
  return skipped;
}

void Machine::countBlock(BlockInfo& block) {
  block.epoch = epoch_;
  block.cycles_at_visit = total_cycles_;
  polled_reads_at_count_ = polled_reads_;

  watch_.written |= block.timing.writes;
  ++watch_.blocks;
  cycles_since_base_ += block.timing.cycles;
  total_cycles_ += block.timing.cycles;
  instructions_ += block.timing.instructions;
  if (block.timing.stores) {
    ++epoch_;
  }
  previous_lowered_sp_ = block.timing.lowers_sp;
  if (block.timing.ends_in_conditional_branch) {
    taken_branch_target_ = block.timing.branch_target;
  }
}

uint32_t Machine::readRegisters(uint32_t mask, uint32_t (&values)[17]) const {
  // Bit i of a register mask (see BlockTiming::writes) is kRegisters[i].
  static constexpr int kRegisters[] = {
      UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4, UC_ARM_REG_R5,
      UC_ARM_REG_R6, UC_ARM_REG_R7, UC_ARM_REG_R8,  UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
      UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_XPSR, UC_ARM_REG_PRIMASK};
  static_assert(std::size(kRegisters) == std::size(LoopWatch{}.values));
  static_assert(kWritesAnything == (1u << std::size(kRegisters)) - 1);
  int ids[std::size(kRegisters)];
  void* pointers[std::size(kRegisters)];
  int count = 0;
  for (uint32_t rest = mask; rest != 0; rest &= rest - 1) {
    const int bit = std::countr_zero(rest);
    ids[count] = kRegisters[bit];
    pointers[count] = &values[bit];
    ++count;
  }
  if (count > 0) {
    uc_reg_read_batch(uc_, ids, pointers, count);
  }
  return mask;
}

bool Machine::waitingAt(BlockInfo& block, uint32_t address) {
  const auto index = static_cast<int32_t>(&block - blocks_.data());
  if (watch_.block != index || watch_.visit_cycles != block.cycles_at_visit) {
    // One loop is watched at a time: another block of it, seen again
    // within a loop's length in the same epoch, leaves the watch alone.
    if (watch_.block >= 0 && watch_.epoch == epoch_ && total_cycles_ - watch_.visit_cycles <= kMaxIdleLoopCycles) {
      return false;
    }
    // The values of what this block writes, at this visit: for a loop of
    // one block, all the next visit needs to compare.
    watch_.block = index;
    watch_.epoch = epoch_;
    watch_.visit_cycles = total_cycles_;
    watch_.visit_instructions = instructions_;
    watch_.visit_polled_reads = polled_reads_;
    watch_.written = 0;
    watch_.blocks = 0;
    watch_.captured = readRegisters(block.timing.writes, watch_.values);
    return false;
  }
  // One pass since the watched visit, in the same epoch: it stored nothing
  // and changed no device. The registers it did not write are as they were;
  // those it wrote are read now and compared with their values then.
  const uint32_t written = watch_.written;
  uint32_t values[std::size(LoopWatch{}.values)];
  readRegisters(written, values);
  bool same = (written & ~watch_.captured) == 0;
  for (uint32_t rest = written; rest != 0; rest &= rest - 1) {
    const int bit = std::countr_zero(rest);
    same = same && values[bit] == watch_.values[bit];
    watch_.values[bit] = values[bit];
  }
  watch_.captured |= written;
  watch_.written = 0;
  const uint32_t blocks_in_pass = watch_.blocks;
  watch_.blocks = 0;
  watch_.visit_cycles = total_cycles_;
  const uint64_t pass_instructions = instructions_ - watch_.visit_instructions;
  const bool polls_devices = polled_reads_ != watch_.visit_polled_reads;
  watch_.visit_instructions = instructions_;
  watch_.visit_polled_reads = polled_reads_;
  if (!same) {
    return false;
  }
  // A full pass changed nothing and stored nothing: until an event, every
  // pass is the same.
  const uint64_t period = total_cycles_ - block.cycles_at_visit;
  if (period == 0 || deadline_cycles_ <= cycles_since_base_) {
    return false;
  }
  const uint64_t skipped = skipPasses(period, pass_instructions, polls_devices, blocks_in_pass == 1);
  if (skipped == 0) {
    return false;
  }
  watch_.visit_cycles += skipped;  // the registers are still those of this visit
  watch_.visit_instructions = instructions_;
  // Landing on the deadline itself: full execution would serve it here.
  return cycles_since_base_ >= deadline_cycles_ && serviceDeadline(address);
}

bool Machine::serviceDeadline(uint32_t resume_address) {
  syncTime();
  if (stop_ != nullptr && (*stop_)()) {
    requestStop(StopReason::kStopCondition, resume_address);
    return true;
  }
  if (now() >= limit_) {
    requestStop(StopReason::kTimeLimit, resume_address);
    return true;
  }
  refreshDeadline();
  // Cleared only now: what the events above made pending is decided below.
  check_exceptions_ = false;
  return takePendingException(resume_address);
}

int Machine::nextException() {
  // PRIMASK only ever holds exceptions back: it is read only when one is
  // pending that could otherwise be taken.
  const int unmasked = exceptions_.takeable(false);
  if (unmasked == 0) {
    masked_pending_ = false;
    return 0;
  }
  const bool masked = primask();
  const int next = masked ? exceptions_.takeable(true) : unmasked;
  masked_pending_ = next == 0 && masked;
  // Held back by PRIMASK: looked at again at every block, until taken.
  check_exceptions_ = check_exceptions_ || masked_pending_;
  return next;
}

bool Machine::takePendingException(uint32_t resume_address) {
  const int exception = nextException();
  if (exception == 0) {
    return false;
  }
  enterException(exception, resume_address, kExceptionEntryCycles);
  return true;
}

// ---------------------------------------------------------------- exceptions

void Machine::enterException(int exception, uint32_t return_address, uint32_t cost) {
  // One call for everything stacking needs: this runs at every tick.
  static constexpr int kStacked[] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,   UC_ARM_REG_R3,     UC_ARM_REG_R12,
                                     UC_ARM_REG_LR, UC_ARM_REG_SP, UC_ARM_REG_XPSR, UC_ARM_REG_CONTROL};
  uint32_t values[std::size(kStacked)];
  void* pointers[std::size(kStacked)];
  for (size_t i = 0; i < std::size(kStacked); ++i) {
    pointers[i] = &values[i];
  }
  uc_reg_read_batch(uc_, const_cast<int*>(kStacked), pointers, static_cast<int>(std::size(kStacked)));
  const uint32_t sp = values[6];
  const uint32_t xpsr = values[7];
  const uint32_t control = values[8];
  const bool from_thread = (xpsr & 0x3F) == 0;
  const bool on_process_stack = from_thread && (control & 2u) != 0;

  // ARMv6-M PushStack: the frame is always 8-byte aligned, and bit 9 of the
  // stacked xPSR records the word of padding.
  const bool realigned = (sp & 4u) != 0;
  const uint32_t frame = (sp - 32) & ~7u;
  const uint32_t words[8] = {values[0], values[1], values[2], values[3], values[4], values[5], return_address & ~1u,
                             (xpsr & ~kStackAlignBit) | (realigned ? kStackAlignBit : 0u)};
  if (!writeFrame(frame, words)) {
    report("fault", "exception frame outside RAM", frame);
    lockup("stacking failed");
    return;
  }
  lowest_sp_ = std::min(lowest_sp_, frame);

  const uint32_t vector = readWord(vtor_ + 4 * static_cast<uint32_t>(exception));
  exceptions_.activate(exception);
  active_stack_.push_back(static_cast<uint32_t>(exception));
  ++exceptions_taken_;
  ++epoch_;
  cycles_since_base_ += cost;
  total_cycles_ += cost;
  taken_branch_target_ = kNoBranch;
  previous_lowered_sp_ = false;

  const uint32_t exc_return = !from_thread ? 0xFFFF'FFF1 : on_process_stack ? 0xFFFF'FFFD : 0xFFFF'FFF9;
  const uint32_t handler_xpsr = (xpsr & 0xF000'0000) | kThumbBit | static_cast<uint32_t>(exception);
  if (on_process_stack) {
    setReg(UC_ARM_REG_PSP, frame);
    setReg(UC_ARM_REG_CONTROL, control & ~2u);
    setReg(UC_ARM_REG_SP, reg(UC_ARM_REG_MSP));
    setReg(UC_ARM_REG_LR, exc_return);
    setReg(UC_ARM_REG_XPSR, handler_xpsr);
  }
  bool locks_up = false;
  if ((vector & 1u) == 0) {
    report("fault", "vector " + std::to_string(exception) + " without the Thumb bit", vector);
    locks_up = exception == kHardFault || exception == kNmi;
  }
  if (!on_process_stack) {
    // One call for the whole entry, the PC included: this runs at every tick.
    static constexpr int kEntry[] = {UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_XPSR, UC_ARM_REG_PC};
    const uint32_t entry[] = {frame, exc_return, handler_xpsr, vector | 1u};
    const void* entry_pointers[] = {&entry[0], &entry[1], &entry[2], &entry[3]};
    uc_reg_write_batch(uc_, const_cast<int*>(kEntry), const_cast<void* const*>(entry_pointers), locks_up ? 3 : 4);
  }
  if (locks_up) {
    lockup("bad HardFault or NMI vector");
    return;
  }
  if (on_process_stack) {
    setPc(vector);
  } else {
    resume_pc_.reset();
  }
}

void Machine::returnFromException() {
  // This runs at every tick: one call for what it reads, one for what it
  // writes. The PC holds the EXC_RETURN value the handler branched to.
  static constexpr int kRead[] = {UC_ARM_REG_PC, UC_ARM_REG_XPSR, UC_ARM_REG_MSP, UC_ARM_REG_PSP};
  uint32_t read_values[4];
  void* read_pointers[] = {&read_values[0], &read_values[1], &read_values[2], &read_values[3]};
  uc_reg_read_batch(uc_, const_cast<int*>(kRead), read_pointers, 4);
  const uint32_t exc_return = read_values[0] | 1u;
  const bool to_thread = (exc_return & 0xF) == 0x9 || (exc_return & 0xF) == 0xD;
  const bool to_process_stack = (exc_return & 0xF) == 0xD;
  const int returning = static_cast<int>(read_values[1] & 0x3F);
  if (returning == 0 || !exceptions_.active(returning) || !((exc_return & 0xF) == 0x1 || to_thread)) {
    escalateToHardFault(exc_return, "invalid exception return " + hex(exc_return));
    return;
  }
  exceptions_.deactivate(returning);
  if (!active_stack_.empty()) {
    active_stack_.pop_back();
  }
  const uint32_t frame = to_process_stack ? read_values[3] : read_values[2];
  uint32_t words[8];
  if (!readFrame(frame, words)) {
    report("fault", "exception frame outside RAM", frame);
    lockup("unstacking failed");
    return;
  }
  const uint32_t stacked_xpsr = words[7];
  const uint32_t sp = frame + 32 + ((stacked_xpsr & kStackAlignBit) != 0 ? 4 : 0);
  const uint32_t xpsr = (stacked_xpsr & ~kStackAlignBit) | kThumbBit;
  if (to_process_stack) {
    static constexpr int kUnstacked[] = {UC_ARM_REG_R0, UC_ARM_REG_R1,  UC_ARM_REG_R2,
                                         UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR};
    const void* unstacked[] = {&words[0], &words[1], &words[2], &words[3], &words[4], &words[5]};
    uc_reg_write_batch(uc_, const_cast<int*>(kUnstacked), const_cast<void* const*>(unstacked), 6);
    setReg(UC_ARM_REG_PSP, sp);
    setReg(UC_ARM_REG_CONTROL, reg(UC_ARM_REG_CONTROL) | 2u);
    setReg(UC_ARM_REG_SP, sp);
    setReg(UC_ARM_REG_XPSR, xpsr);
  }
  ++epoch_;
  taken_branch_target_ = kNoBranch;
  previous_lowered_sp_ = false;

  // Tail-chaining: a pending exception that may run now is entered without
  // the pop and push (the frame just restored is the one it would push).
  // Which one is known before the registers are written: the return changes
  // neither PRIMASK nor what is active or pending.
  const int next = nextException();
  const uint32_t return_pc = words[6] | 1u;  // bit 0 of a PC write is the Thumb state
  if (!to_process_stack) {
    // Handler mode runs on the main stack: SP is MSP until the new xPSR
    // takes the core back to thread mode on that same stack. The PC goes
    // in the same call unless an exception follows at once.
    static constexpr int kRestored[] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,  UC_ARM_REG_R12,
                                        UC_ARM_REG_LR, UC_ARM_REG_SP, UC_ARM_REG_XPSR, UC_ARM_REG_PC};
    const void* restored[] = {&words[0], &words[1], &words[2], &words[3], &words[4],
                              &words[5], &sp,       &xpsr,     &return_pc};
    const int count = next != 0 ? 8 : 9;
    uc_reg_write_batch(uc_, const_cast<int*>(kRestored), const_cast<void* const*>(restored), count);
  }
  if (next != 0) {
    enterException(next, words[6], kTailChainCycles);
    return;
  }
  cycles_since_base_ += kExceptionReturnCycles;
  total_cycles_ += kExceptionReturnCycles;
  if (to_process_stack) {
    setPc(words[6]);
  } else {
    resume_pc_.reset();
  }
}

void Machine::escalateToHardFault(uint32_t return_address, const std::string& why,
                                  std::optional<uint32_t> address) {
  const int current = currentException();
  report("fault", why + " in " + functionAt(return_address), address.value_or(return_address));
  if (current == kHardFault || current == kNmi) {
    lockup(why + " at priority of HardFault or NMI");
    return;
  }
  enterException(kHardFault, return_address, kExceptionEntryCycles);
}

void Machine::interruptHook(uc_struct*, uint32_t intno, void* self) {
  static_cast<Machine*>(self)->onInterrupt(intno);
}

void Machine::onInterrupt(uint32_t intno) {
  // Unicorn's ARM exception numbers (QEMU's EXCP_*).
  constexpr uint32_t kUndefined = 1;
  constexpr uint32_t kSupervisorCall = 2;
  constexpr uint32_t kExceptionExit = 8;
  if (intno == kExceptionExit) {
    returnFromException();
    return;
  }
  const uint32_t address = pc();
  switch (intno) {
    case kSupervisorCall: {
      // The PC is already past the SVC instruction: that is the return address.
      const bool masked = primask();
      if (exceptions_.priority(kSvCall) < exceptions_.executionPriority(masked)) {
        enterException(kSvCall, address, kExceptionEntryCycles);
      } else {
        escalateToHardFault(address - 2, "SVC at or above its priority");
      }
      return;
    }
    case kUndefined:
      escalateToHardFault(address, "undefined instruction");
      return;
    default:
      escalateToHardFault(address, "processor exception " + std::to_string(intno));
      return;
  }
}

bool Machine::invalidAccessHook(uc_struct*, int type, uint64_t address, int, int64_t, void* self) {
  auto& machine = *static_cast<Machine*>(self);
  const char* what = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT ? "fetch from "
                     : type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT ? "write to "
                                                                                   : "read of ";
  machine.bus_fault_ = true;
  machine.bus_fault_what_ = what + machine.regionName(static_cast<uint32_t>(address));
  machine.bus_fault_address_ = static_cast<uint32_t>(address);
  // uc_emu_start returns and the run enters HardFault. Unicorn leaves the PC
  // at the start of the block, not at the faulting instruction, so the
  // stacked return address is that of the block.
  return false;
}

// ---------------------------------------------------------------- access

uint32_t Machine::reg(int unicorn_register) const {
  uint32_t value = 0;
  uc_reg_read(uc_, unicorn_register, &value);
  return value;
}

void Machine::setReg(int unicorn_register, uint32_t value) { uc_reg_write(uc_, unicorn_register, &value); }

uint32_t Machine::pc() const {
  if (!running_ && resume_pc_) {
    return *resume_pc_;
  }
  return reg(UC_ARM_REG_PC);
}

// Unicorn takes bit 0 of a PC write as the Thumb state, the only state an
// M-profile core has.
void Machine::setPc(uint32_t address) {
  resume_pc_.reset();
  setReg(UC_ARM_REG_PC, address | 1u);
}
bool Machine::primask() const { return (reg(UC_ARM_REG_PRIMASK) & 1u) != 0; }
int Machine::currentException() const { return static_cast<int>(reg(UC_ARM_REG_XPSR) & 0x3F); }

// Exception frames go straight to the host memory behind the RAM: through
// uc_mem_write every frame would pay for Unicorn's check for translated code
// in the page. Code running from RAM keeps that check.
bool Machine::writeFrame(uint32_t frame, const uint32_t (&words)[8]) {
  const bool in_ram = frame >= kRamBase && frame - kRamBase + uint64_t{sizeof words} <= kRamSize;
  if (in_ram && !code_in_ram_) {
    std::memcpy(ram_.data() + (frame - kRamBase), words, sizeof words);
    return true;
  }
  return uc_mem_write(uc_, frame, words, sizeof words) == UC_ERR_OK;
}

bool Machine::readFrame(uint32_t frame, uint32_t (&words)[8]) const {
  if (frame >= kRamBase && frame - kRamBase + uint64_t{sizeof words} <= kRamSize) {
    std::memcpy(words, ram_.data() + (frame - kRamBase), sizeof words);
    return true;
  }
  return uc_mem_read(uc_, frame, words, sizeof words) == UC_ERR_OK;
}

std::vector<uint8_t> Machine::readBytes(uint32_t address, uint32_t length) const {
  std::vector<uint8_t> bytes(length);
  if (address >= kFlashBase && address - kFlashBase + uint64_t{length} <= kFlashSize) {
    std::memcpy(bytes.data(), flash_.data() + (address - kFlashBase), length);
  } else if (address >= kRamBase && address - kRamBase + uint64_t{length} <= kRamSize) {
    std::memcpy(bytes.data(), ram_.data() + (address - kRamBase), length);
  } else if (address + uint64_t{length} <= kFlashSize) {
    std::memcpy(bytes.data(), flash_.data() + address, length);
  } else if (uc_mem_read(uc_, address, bytes.data(), length) != UC_ERR_OK) {
    std::fill(bytes.begin(), bytes.end(), 0);
  }
  return bytes;
}

uint32_t Machine::readWord(uint32_t address) const {
  // The vector fetch at every exception entry: flash, its alias and RAM are
  // read in place, without the vector readBytes allocates.
  const uint8_t* bytes = nullptr;
  if (address >= kFlashBase && address - kFlashBase + uint64_t{4} <= kFlashSize) {
    bytes = flash_.data() + (address - kFlashBase);
  } else if (address >= kRamBase && address - kRamBase + uint64_t{4} <= kRamSize) {
    bytes = ram_.data() + (address - kRamBase);
  } else if (address + uint64_t{4} <= kFlashSize) {
    bytes = flash_.data() + address;
  }
  if (bytes == nullptr) {
    const std::vector<uint8_t> copy = readBytes(address, 4);
    return static_cast<uint32_t>(copy[0] | copy[1] << 8 | copy[2] << 16 | copy[3] << 24);
  }
  return static_cast<uint32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16 | bytes[3] << 24);
}

void Machine::writeWord(uint32_t address, uint32_t value) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  check(uc_mem_write(uc_, address, bytes, 4), "write word");
  ++epoch_;
}

const std::vector<uint8_t>& Machine::ram() const { return ram_; }

void Machine::setIrqLevel(int irq, bool high) {
  if (irq < 0 || irq >= kDeviceIrqCount) [[unlikely]] {
    report("model", "interrupt number out of range", static_cast<uint32_t>(irq));
    return;
  }
  if (exceptions_.setLineLevel(irq, high)) {
    check_exceptions_ = true;
  }
}

void Machine::enableIrq(int irq) {
  exceptions_.setEnabled(irq, true);
  check_exceptions_ = true;
}

void Machine::pendException(int exception) {
  exceptions_.setPending(exception, true);
  check_exceptions_ = true;
}

void Machine::report(const std::string& kind, const std::string& what, uint32_t address) {
  if (!reported_.emplace(kind, address).second) {
    return;
  }
  reports_.push_back(MachineReport{kind, what, address, now()});
  if (report_sink_) {
    report_sink_(reports_.back());
  }
}

// ---------------------------------------------------------------- system control space

uint32_t Machine::readSystem(uint32_t offset) {
  switch (offset) {
    case 0x010: {
      const uint32_t value = syst_csr_;
      syst_csr_ &= ~(1u << 16);  // COUNTFLAG clears on read
      return value;
    }
    case 0x014:
      return syst_rvr_;
    case 0x018:
      return sysTickValue();
    case 0x01C:
      return 1u << 30;  // CALIB: no exact 10 ms value
    case 0x100:
      return exceptions_.enabledDeviceMask();
    case 0x180:
      return exceptions_.enabledDeviceMask();
    case 0x200:
    case 0x280:
      return exceptions_.pendingDeviceMask();
    case 0xD00:
      return kCpuId;
    case 0xD04: {
      const int active = currentException();
      const int pending = exceptions_.highestPending();
      uint32_t icsr = static_cast<uint32_t>(active) | static_cast<uint32_t>(pending) << 12;
      icsr |= exceptions_.pendingDeviceMask() != 0 ? 1u << 22 : 0u;
      icsr |= exceptions_.pending(kNmi) ? 1u << 31 : 0u;
      icsr |= exceptions_.pending(kPendSv) ? 1u << 28 : 0u;
      icsr |= exceptions_.pending(kSysTick) ? 1u << 26 : 0u;
      return icsr;
    }
    case 0xD08:
      return vtor_;
    case 0xD0C:
      return 0xFA05'0000;
    case 0xD10:
      return scr_;
    case 0xD14:
      return 0x208;  // CCR: STKALIGN and UNALIGN_TRP, fixed on this core
    case 0xD1C:
      return static_cast<uint32_t>(exceptions_.priorityField(kSvCall)) << 24;
    case 0xD20:
      return static_cast<uint32_t>(exceptions_.priorityField(kPendSv)) << 16 |
             static_cast<uint32_t>(exceptions_.priorityField(kSysTick)) << 24;
    default:
      break;
  }
  if (offset >= 0x400 && offset < 0x420) {
    const int first = kFirstDeviceIrq + static_cast<int>(offset - 0x400);
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      value |= static_cast<uint32_t>(exceptions_.priorityField(first + i)) << (8 * i);
    }
    return value;
  }
  report("unmodelled", "read of " + regionName(kSystemWindowBase + offset), kSystemWindowBase + offset);
  return 0;
}

void Machine::writeSystem(uint32_t offset, uint32_t value) {
  check_exceptions_ = true;
  switch (offset) {
    case 0x010: {
      const bool was_enabled = (syst_csr_ & 1u) != 0;
      sysTickRebase();
      syst_csr_ = (syst_csr_ & (1u << 16)) | (value & 0x7u);
      sysTickReschedule();
      (void)was_enabled;
      return;
    }
    case 0x014:
      sysTickRebase();
      syst_rvr_ = value & 0x00FF'FFFF;
      sysTickReschedule();
      return;
    case 0x018:
      // Any write clears the counter and COUNTFLAG; it reloads on the next clock.
      sysTickRebase();
      syst_value_at_base_ = 0;
      syst_csr_ &= ~(1u << 16);
      sysTickReschedule();
      return;
    case 0x100:
    case 0x180:
      for (int irq = 0; irq < kDeviceIrqCount; ++irq) {
        if ((value >> irq) & 1u) {
          exceptions_.setEnabled(irq, offset == 0x100);
        }
      }
      return;
    case 0x200:
    case 0x280:
      for (int irq = 0; irq < kDeviceIrqCount; ++irq) {
        if ((value >> irq) & 1u) {
          exceptions_.setPending(kFirstDeviceIrq + irq, offset == 0x200);
        }
      }
      return;
    case 0xD04:
      if (value & (1u << 31)) exceptions_.setPending(kNmi, true);
      if (value & (1u << 28)) exceptions_.setPending(kPendSv, true);
      if (value & (1u << 27)) exceptions_.setPending(kPendSv, false);
      if (value & (1u << 26)) exceptions_.setPending(kSysTick, true);
      if (value & (1u << 25)) exceptions_.setPending(kSysTick, false);
      return;
    case 0xD08:
      vtor_ = value & 0xFFFF'FF80;
      return;
    case 0xD0C:
      if ((value >> 16) != 0x05FA) {
        report("firmware", "AIRCR written without its key", kSystemWindowBase + offset);
      } else if (value & (1u << 2)) {
        report("firmware", "system reset requested (core reset only)", kSystemWindowBase + offset);
        reset();
      }
      return;
    case 0xD10:
      scr_ = value & 0x16;
      return;
    case 0xD1C:
      exceptions_.setPriorityField(kSvCall, static_cast<uint8_t>(value >> 24));
      return;
    case 0xD20:
      exceptions_.setPriorityField(kPendSv, static_cast<uint8_t>(value >> 16));
      exceptions_.setPriorityField(kSysTick, static_cast<uint8_t>(value >> 24));
      return;
    default:
      break;
  }
  if (offset >= 0x400 && offset < 0x420) {
    const int first = kFirstDeviceIrq + static_cast<int>(offset - 0x400);
    for (int i = 0; i < 4; ++i) {
      exceptions_.setPriorityField(first + i, static_cast<uint8_t>(value >> (8 * i)));
    }
    return;
  }
  report("unmodelled", "write to " + regionName(kSystemWindowBase + offset), kSystemWindowBase + offset);
}

// SysTick counts down at its clock; its counter is derived from the time
// since the last rebase rather than stepped, and only the moments it
// reaches zero are events.
uint32_t Machine::sysTickClockHz() const {
  const uint32_t hz = hclk_hz_;
  return (syst_csr_ & 4u) != 0 ? hz : hz / 8;  // CLKSOURCE: processor clock or HCLK/8
}

uint32_t Machine::sysTickValue() {
  if ((syst_csr_ & 1u) == 0 || systick_clock_hz_ == 0) {
    return syst_value_at_base_;
  }
  const uint64_t ticks = timeToTicks(now() - systick_base_, systick_clock_hz_);
  if (ticks <= syst_value_at_base_) {
    return static_cast<uint32_t>(syst_value_at_base_ - ticks);
  }
  if (syst_rvr_ == 0) {
    return 0;
  }
  return syst_rvr_ - static_cast<uint32_t>((ticks - syst_value_at_base_ - 1) % (uint64_t{syst_rvr_} + 1));
}

void Machine::sysTickRebase() {
  syst_value_at_base_ = sysTickValue();
  systick_base_ = now();
}

void Machine::sysTickReschedule() {
  systick_due_ = Picoseconds::max();
  systick_clock_hz_ = sysTickClockHz();
  if ((syst_csr_ & 1u) == 0 || systick_clock_hz_ == 0) {
    return;
  }
  // From zero the counter first reloads, then counts the reload value down.
  uint64_t ticks = syst_value_at_base_;
  if (ticks == 0) {
    if (syst_rvr_ == 0) {
      return;  // a zero reload stops the counter at its next wrap
    }
    ticks = uint64_t{syst_rvr_} + 1;
  }
  systick_due_ = std::max(systick_base_ + ticksToTime(ticks, systick_clock_hz_), scheduler_.now());
  refreshDeadline();
}

void Machine::sysTickZero() {
  const Picoseconds at = systick_due_;
  syst_csr_ |= 1u << 16;  // COUNTFLAG
  if ((syst_csr_ & 2u) != 0) {
    exceptions_.setPending(kSysTick, true);
    check_exceptions_ = true;
  }
  systick_base_ = at;
  syst_value_at_base_ = 0;
  sysTickReschedule();
}

}  // namespace emulator
