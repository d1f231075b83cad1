#include "unicorn_engine.h"

#include <unicorn/unicorn.h>

#include <cstdio>
#include <stdexcept>

#include "emulator/shared_library.h"

namespace emulator {
namespace {

constexpr uint32_t kUntilNever = 0xFFFF'FFFE;  // never reached: runs end by uc_emu_stop
constexpr uint64_t kPageDescriptorTablePages = 1024;
constexpr uint32_t kSpacerBase = 0x6000'0000;  // unmapped on the chip, and free again once RAM is mapped
constexpr uint32_t kThumbBit = 1u << 24;  // EPSR.T in xPSR
constexpr uint16_t kWfi = 0xBF30;

// Unicorn's register ids, in CoreRegister order.
constexpr int kUnicornRegister[kCoreRegisterCount] = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1,   UC_ARM_REG_R2,   UC_ARM_REG_R3,  UC_ARM_REG_R4,      UC_ARM_REG_R5,
    UC_ARM_REG_R6,  UC_ARM_REG_R7,   UC_ARM_REG_R8,   UC_ARM_REG_R9,  UC_ARM_REG_R10,     UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP,   UC_ARM_REG_LR,   UC_ARM_REG_PC,  UC_ARM_REG_XPSR,    UC_ARM_REG_MSP,
    UC_ARM_REG_PSP, UC_ARM_REG_PRIMASK, UC_ARM_REG_CONTROL,
};

int unicornId(CoreRegister reg) { return kUnicornRegister[static_cast<int>(reg)]; }

}  // namespace

// The part of Unicorn's C API this engine calls, resolved when an engine is
// made: a program that never asks for Unicorn never loads it (its dynamic
// relocations alone cost tens of milliseconds at start-up).
struct UnicornEngine::Library {
  explicit Library(const char* file) : library(file, "the unicorn engine") {
    library.resolve(open, "uc_open");
    library.resolve(close, "uc_close");
    library.resolve(ctl, "uc_ctl");
    library.resolve(emu_start, "uc_emu_start");
    library.resolve(emu_stop, "uc_emu_stop");
    library.resolve(hook_add, "uc_hook_add");
    library.resolve(hook_del, "uc_hook_del");
    library.resolve(mem_map, "uc_mem_map");
    library.resolve(mem_map_ptr, "uc_mem_map_ptr");
    library.resolve(mem_unmap, "uc_mem_unmap");
    library.resolve(mem_read, "uc_mem_read");
    library.resolve(mem_write, "uc_mem_write");
    library.resolve(mmio_map, "uc_mmio_map");
    library.resolve(reg_read, "uc_reg_read");
    library.resolve(reg_write, "uc_reg_write");
    library.resolve(reg_read_batch, "uc_reg_read_batch");
    library.resolve(reg_write_batch, "uc_reg_write_batch");
    library.resolve(strerror, "uc_strerror");
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  void check(uc_err error, const char* what) const {
    if (error != UC_ERR_OK) {
      throw std::runtime_error(std::string(what) + ": " + strerror(error));
    }
  }

  SharedLibrary library;
  decltype(&::uc_open) open = nullptr;
  decltype(&::uc_close) close = nullptr;
  decltype(&::uc_ctl) ctl = nullptr;
  decltype(&::uc_emu_start) emu_start = nullptr;
  decltype(&::uc_emu_stop) emu_stop = nullptr;
  decltype(&::uc_hook_add) hook_add = nullptr;
  decltype(&::uc_hook_del) hook_del = nullptr;
  decltype(&::uc_mem_map) mem_map = nullptr;
  decltype(&::uc_mem_map_ptr) mem_map_ptr = nullptr;
  decltype(&::uc_mem_unmap) mem_unmap = nullptr;
  decltype(&::uc_mem_read) mem_read = nullptr;
  decltype(&::uc_mem_write) mem_write = nullptr;
  decltype(&::uc_mmio_map) mmio_map = nullptr;
  decltype(&::uc_reg_read) reg_read = nullptr;
  decltype(&::uc_reg_write) reg_write = nullptr;
  decltype(&::uc_reg_read_batch) reg_read_batch = nullptr;
  decltype(&::uc_reg_write_batch) reg_write_batch = nullptr;
  decltype(&::uc_strerror) strerror = nullptr;
};

UnicornEngine::UnicornEngine(EngineClient& client, const char* library)
    : client_(client), api_(std::make_unique<Library>(library)) {
  api_->check(api_->open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_), "uc_open");
  try {
    api_->check(api_->ctl(uc_, UC_CTL_WRITE(UC_CTL_CPU_MODEL, 1), UC_CPU_ARM_CORTEX_M0), "cpu model");
    uc_hook hook;
    api_->check(api_->hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(&UnicornEngine::blockHook), this, 1, 0),
          "block hook");
    api_->check(api_->hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(&UnicornEngine::interruptHook), this, 1, 0),
          "interrupt hook");
    api_->check(api_->hook_add(uc_, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&UnicornEngine::invalidAccessHook),
                      this, 1, 0),
          "memory hook");
  } catch (...) {
    api_->close(uc_);
    throw;
  }
}

UnicornEngine::~UnicornEngine() { api_->close(uc_); }

void UnicornEngine::mapMemory(uint32_t base, uint32_t size, uint8_t* host, bool writable) {
  if (writable && !spacer_done_) {
    // Unicorn 2.0.1 sends every store to writable memory through its
    // self-modifying-code check, which is far cheaper when the stored-to
    // page has no page descriptor. Descriptors come in tables of 1024 pages
    // of Unicorn's internal RAM offsets, allocated as code is translated,
    // and offsets are handed out in mapping order: a spacer mapped before
    // the first writable memory, and dropped again, keeps it out of the
    // code's table.
    uint32_t page_size = 0;
    api_->check(api_->ctl(uc_, UC_CTL_READ(UC_CTL_UC_PAGE_SIZE, 1), &page_size), "page size");
    const uint64_t spacer_size = uint64_t{page_size} * kPageDescriptorTablePages;
    api_->check(api_->mem_map(uc_, kSpacerBase, spacer_size, UC_PROT_NONE), "map RAM offset spacer");
    api_->check(api_->mem_map_ptr(uc_, base, size, UC_PROT_ALL, host), "map RAM");
    api_->check(api_->mem_unmap(uc_, kSpacerBase, spacer_size), "unmap RAM offset spacer");
    spacer_done_ = true;
    return;
  }
  api_->check(api_->mem_map_ptr(uc_, base, size, writable ? UC_PROT_ALL : UC_PROT_READ | UC_PROT_EXEC, host), "map memory");
}

void UnicornEngine::mapIo(uint32_t base, uint32_t size) {
  io_windows_.push_back(std::make_unique<IoWindow>(IoWindow{this, base, size}));
  IoWindow* window = io_windows_.back().get();
  api_->check(api_->mmio_map(uc_, base, size, &UnicornEngine::ioRead, window, &UnicornEngine::ioWrite, window), "map I/O");
}

uint64_t UnicornEngine::ioRead(uc_struct*, uint64_t offset, unsigned size, void* window) {
  const auto& io = *static_cast<IoWindow*>(window);
  return io.engine->client_.ioRead(io.base + static_cast<uint32_t>(offset), static_cast<int>(size));
}

void UnicornEngine::ioWrite(uc_struct*, uint64_t offset, unsigned size, uint64_t value, void* window) {
  const auto& io = *static_cast<IoWindow*>(window);
  io.engine->client_.ioWrite(io.base + static_cast<uint32_t>(offset), static_cast<int>(size),
                             static_cast<uint32_t>(value));
}

bool UnicornEngine::run() {
  stop_requested_ = false;
  while (!stop_requested_) {
    const uint32_t start = reg(CoreRegister::kPc);
    resume_pc_.reset();
    bus_fault_ = false;
    pc_written_ = false;
    running_ = true;
    const uc_err error = api_->emu_start(uc_, start | 1u, kUntilNever, 0, 0);
    running_ = false;
    switch (ending(error, start)) {
      case Ending::kFailed:
        return false;
      case Ending::kFaulted:
        if (!stop_requested_ && !pc_written_) {
          // Running on would fault again at once.
          error_ = "a fault was neither handled nor stopped at";
          return false;
        }
        break;
      case Ending::kStopped:
        if (!stop_requested_) {
          client_.onSleep(false);  // WFI: Unicorn ends the run with the PC past it
        }
        break;
    }
  }
  return true;
}

UnicornEngine::Ending UnicornEngine::ending(int error, uint32_t start) {
  if (bus_fault_) {
    // Unicorn leaves the PC at the start of the faulting block (of the
    // instruction, when stepping), not at the faulting instruction: the
    // block is what can be reported.
    client_.onFault(CoreFault::kBusError, stepping_ ? start : last_block_address_,
                    bus_fault_address_);
    return Ending::kFaulted;
  }
  if (error == UC_ERR_INSN_INVALID || error == UC_ERR_EXCEPTION) {
    // UDF and the encodings Unicorn does not know end the run rather than
    // reach the interrupt hook, and so does any instruction reached with
    // EPSR.T clear (after a BX or BLX to an even address): the PC is at it.
    const uint32_t pc = rawPc();
    const bool thumb = (reg(CoreRegister::kXpsr) & kThumbBit) != 0;
    client_.onFault(thumb ? CoreFault::kUndefinedInstruction : CoreFault::kInvalidState, pc, pc);
    return Ending::kFaulted;
  }
  if (error != UC_ERR_OK) {
    error_ = std::string("emulation stopped: ") + api_->strerror(static_cast<uc_err>(error));
    return Ending::kFailed;
  }
  return Ending::kStopped;
}

void UnicornEngine::stop() {
  stop_requested_ = true;
  if (running_) {
    // Asked from a hook: the block or instruction hooked has not run, and
    // the PC register may still hold an older address. Asked from a memory
    // access, the instruction completes and the PC is Unicorn's own.
    if (!in_memory_hook_) {
      resume_pc_ = in_execute_hook_ ? execute_address_ : last_block_address_;
    }
    api_->emu_stop(uc_);
  }
}

bool UnicornEngine::step() {
  // A count-limited start flushes Unicorn's translated code when runs go
  // back to unlimited ones: fine for a debugger, too slow for a run.
  const uint32_t start = reg(CoreRegister::kPc);
  uint8_t code[2] = {};
  const bool sleeps = readMemory(start & ~1u, code) && (code[0] | code[1] << 8) == kWfi;
  resume_pc_.reset();
  bus_fault_ = false;
  stop_requested_ = false;
  pc_written_ = false;
  NoBlocks no_blocks;
  block_client_ = &no_blocks;
  stepping_ = true;
  running_ = true;
  const uc_err error = api_->emu_start(uc_, start | 1u, kUntilNever, 0, 1);
  running_ = false;
  block_client_ = &client_;
  const Ending end = ending(error, start);
  stepping_ = false;
  if (end == Ending::kStopped && sleeps) {
    client_.onSleep(false);
  }
  return end != Ending::kFailed;
}

void UnicornEngine::blockHook(uc_struct*, uint64_t address, uint32_t size, void* self) {
  // Every block passes here: the bookkeeping for a stop is left to stop().
  auto& engine = *static_cast<UnicornEngine*>(self);
  engine.last_block_address_ = static_cast<uint32_t>(address);
  engine.block_client_->onBlock(static_cast<uint32_t>(address), size);
}

void UnicornEngine::interruptHook(uc_struct*, uint32_t intno, void* self) {
  static_cast<UnicornEngine*>(self)->onInterrupt(intno);
}

void UnicornEngine::onInterrupt(uint32_t intno) {
  // Unicorn's ARM exception numbers (QEMU's EXCP_*).
  constexpr uint32_t kUndefined = 1;
  constexpr uint32_t kSupervisorCall = 2;
  constexpr uint32_t kBreakpoint = 7;
  constexpr uint32_t kExceptionExit = 8;
  switch (intno) {
    case kExceptionExit:
      client_.onExceptionReturn();
      break;
    case kSupervisorCall:
      client_.onSupervisorCall();
      break;
    case kBreakpoint:
      client_.onFault(CoreFault::kBreakpoint, rawPc(), rawPc());
      break;
    case kUndefined:
    default:
      client_.onFault(CoreFault::kUndefinedInstruction, rawPc(), rawPc());
      break;
  }
  if (stepping_) {
    // The step is this instruction: Unicorn's count does not end it here
    // (after an exception return it would run on at the EXC_RETURN value).
    api_->emu_stop(uc_);
  }
}

bool UnicornEngine::invalidAccessHook(uc_struct*, int, uint64_t address, int, int64_t, void* self) {
  auto& engine = *static_cast<UnicornEngine*>(self);
  // uc_emu_start returns; run() reports the fault.
  engine.bus_fault_ = true;
  engine.bus_fault_address_ = static_cast<uint32_t>(address);
  return false;
}

void UnicornEngine::watchExecution(uint32_t address) {
  if (execute_hooks_.contains(address)) {
    return;
  }
  uc_hook hook;
  api_->check(api_->hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&UnicornEngine::executeHook), this, address,
                    address),
        "code hook");
  execute_hooks_.emplace(address, hook);
}

void UnicornEngine::unwatchExecution(uint32_t address) {
  const auto it = execute_hooks_.find(address);
  if (it != execute_hooks_.end()) {
    api_->hook_del(uc_, it->second);
    execute_hooks_.erase(it);
  }
}

void UnicornEngine::executeHook(uc_struct*, uint64_t address, uint32_t, void* self) {
  auto& engine = *static_cast<UnicornEngine*>(self);
  engine.in_execute_hook_ = true;
  engine.execute_address_ = static_cast<uint32_t>(address);
  engine.client_.onExecute(static_cast<uint32_t>(address));
  engine.in_execute_hook_ = false;
}

void UnicornEngine::watchMemory(uint32_t address, uint32_t length, bool reads, bool writes) {
  const auto key = std::tuple{address, length, reads, writes};
  if (length == 0 || memory_hooks_.contains(key)) {
    return;
  }
  const int types = (reads ? UC_HOOK_MEM_READ : 0) | (writes ? UC_HOOK_MEM_WRITE : 0);
  uc_hook hook;
  api_->check(api_->hook_add(uc_, &hook, types, reinterpret_cast<void*>(&UnicornEngine::memoryHook), this, address,
                    uint64_t{address} + length - 1),
        "memory watch hook");
  memory_hooks_.emplace(key, hook);
}

void UnicornEngine::unwatchMemory(uint32_t address, uint32_t length, bool reads, bool writes) {
  const auto it = memory_hooks_.find(std::tuple{address, length, reads, writes});
  if (it != memory_hooks_.end()) {
    api_->hook_del(uc_, it->second);
    memory_hooks_.erase(it);
  }
}

void UnicornEngine::memoryHook(uc_struct*, int type, uint64_t address, int size, int64_t, void* self) {
  auto& engine = *static_cast<UnicornEngine*>(self);
  engine.in_memory_hook_ = true;
  engine.client_.onWatchedAccess(static_cast<uint32_t>(address), static_cast<uint32_t>(size), type == UC_MEM_WRITE);
  engine.in_memory_hook_ = false;
}

uint32_t UnicornEngine::rawPc() const {
  uint32_t value = 0;
  api_->reg_read(uc_, UC_ARM_REG_PC, &value);
  return value;
}

uint32_t UnicornEngine::reg(CoreRegister reg) const {
  if (reg == CoreRegister::kPc && !running_ && resume_pc_) {
    return *resume_pc_;
  }
  uint32_t value = 0;
  api_->reg_read(uc_, unicornId(reg), &value);
  return value;
}

void UnicornEngine::setReg(CoreRegister reg, uint32_t value) {
  if (reg == CoreRegister::kPc) {
    // Bit 0 of a PC write is the Thumb state, the only state an M-profile core has.
    resume_pc_.reset();
    pc_written_ = true;
    value |= 1u;
  }
  api_->reg_write(uc_, unicornId(reg), &value);
}

void UnicornEngine::readRegs(std::span<const CoreRegister> regs, std::span<uint32_t> values) const {
  const size_t count = std::min(regs.size(), size_t{kCoreRegisterCount});
  int ids[kCoreRegisterCount];
  void* pointers[kCoreRegisterCount];
  for (size_t i = 0; i < count; ++i) {
    ids[i] = unicornId(regs[i]);
    pointers[i] = &values[i];
  }
  api_->reg_read_batch(uc_, ids, pointers, static_cast<int>(count));
  if (!running_ && resume_pc_) {
    for (size_t i = 0; i < count; ++i) {
      values[i] = regs[i] == CoreRegister::kPc ? *resume_pc_ : values[i];
    }
  }
}

void UnicornEngine::writeRegs(std::span<const CoreRegister> regs, std::span<const uint32_t> values) {
  const size_t count = std::min(regs.size(), size_t{kCoreRegisterCount});
  int ids[kCoreRegisterCount];
  const void* pointers[kCoreRegisterCount];
  uint32_t thumb_pc = 0;
  for (size_t i = 0; i < count; ++i) {
    ids[i] = unicornId(regs[i]);
    pointers[i] = &values[i];
    if (regs[i] == CoreRegister::kPc) {
      thumb_pc = values[i] | 1u;  // see setReg
      pointers[i] = &thumb_pc;
      resume_pc_.reset();
      pc_written_ = true;
    }
  }
  api_->reg_write_batch(uc_, ids, const_cast<void* const*>(pointers), static_cast<int>(count));
}

bool UnicornEngine::inIoWindow(uint32_t address, size_t length) const {
  for (const auto& window : io_windows_) {
    if (address < uint64_t{window->base} + window->size && window->base < uint64_t{address} + length) {
      return true;
    }
  }
  return false;
}

bool UnicornEngine::readMemory(uint32_t address, std::span<uint8_t> bytes) const {
  // Unicorn would read a device window through the client, side effects and all.
  return !inIoWindow(address, bytes.size()) && api_->mem_read(uc_, address, bytes.data(), bytes.size()) == UC_ERR_OK;
}

bool UnicornEngine::writeMemory(uint32_t address, std::span<const uint8_t> bytes) {
  if (inIoWindow(address, bytes.size()) || api_->mem_write(uc_, address, bytes.data(), bytes.size()) != UC_ERR_OK) {
    return false;
  }
  // Code translated from these bytes before is stale now (a debugger's or a
  // test's new instructions); where nothing was translated this is cheap.
  api_->ctl(uc_, UC_CTL_WRITE(UC_CTL_TB_REMOVE_CACHE, 2), uint64_t{address}, uint64_t{address} + bytes.size());
  return true;
}

}  // namespace emulator
