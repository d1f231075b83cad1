/*
 * Runs Cortex-M0 code in Unicorn and turns its hooks and return codes into EngineClient callbacks.
 * run() calls start() again and again until a stop is requested, while step() calls it once for a
 * single instruction. Hooks call the client from inside uc_emu_start; bad accesses and invalid
 * instructions are reported by start() after it returns. A callback may write the PC or call
 * stop(), and pc_written_, stop_requested_ and resume_pc_ carry that decision from the hook to the
 * next start.
 */
#include "unicorn_reference.h"

#include <unicorn/unicorn.h>

#include <cstdio>
#include <stdexcept>

namespace emulator {
namespace {

// Indexed by the numeric value of CoreRegister, so the order here must match that enum.
constexpr int kUnicornRegisters[kCoreRegisterCount] = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,   UC_ARM_REG_R3,  UC_ARM_REG_R4,      UC_ARM_REG_R5,
    UC_ARM_REG_R6,  UC_ARM_REG_R7,  UC_ARM_REG_R8,   UC_ARM_REG_R9,  UC_ARM_REG_R10,     UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP,  UC_ARM_REG_LR,   UC_ARM_REG_PC,  UC_ARM_REG_XPSR,    UC_ARM_REG_MSP,
    UC_ARM_REG_PSP, UC_ARM_REG_PRIMASK, UC_ARM_REG_CONTROL};

// QEMU's ARM exception numbers, as the interrupt hook gets them.
constexpr uint32_t kExceptionSupervisorCall = 2;
constexpr uint32_t kExceptionBreakpoint = 7;
constexpr uint32_t kExceptionExit = 8;
constexpr uint32_t kNever = 0xFFFF'FFFE;  // an address no run reaches: runs end by uc_emu_stop
constexpr uint16_t kWfi = 0xBF30;

void check(uc_err error, const char* what) {
  if (error != UC_ERR_OK) {
    throw std::runtime_error(std::string(what) + ": " + uc_strerror(error));
  }
}

}  // namespace

// Unicorn keeps a raw pointer to this as callback data and passes offsets from the window's start.
// With base 0x40000000, offset 0x14 reaches the client as address 0x40000014.
struct UnicornReference::Window {
  UnicornReference* engine;
  uint32_t base;
  uint32_t size;
  static uint64_t read(uc_engine*, uint64_t offset, unsigned size, void* self) {
    auto& window = *static_cast<Window*>(self);
    return window.engine->client_.ioRead(window.base + static_cast<uint32_t>(offset), static_cast<int>(size));
  }
  static void write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* self) {
    auto& window = *static_cast<Window*>(self);
    window.engine->client_.ioWrite(window.base + static_cast<uint32_t>(offset), static_cast<int>(size),
                                   static_cast<uint32_t>(value));
  }
};

UnicornReference::UnicornReference(EngineClient& client) : client_(client) {
  check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_), "uc_open");
  check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M0), "cpu model");
  uc_hook hook;
  // A begin (1) above the end (0) makes a hook cover all addresses. The handle can be overwritten
  // because these hooks stay until uc_close.
  check(uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(&blockHook), this, 1, 0), "block hook");
  check(uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(&interruptHook), this, 1, 0), "interrupt hook");
  check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&invalidHook), this, 1, 0),
        "memory hook");
}

UnicornReference::~UnicornReference() { uc_close(uc_); }

// Unicorn works directly on the host buffer, so it must outlive the engine, and base and size must
// be multiples of 4 KB. A guest store to a region that is not writable ends in invalidHook like an
// unmapped one.
void UnicornReference::mapMemory(uint32_t base, uint32_t size, uint8_t* host, bool writable) {
  check(uc_mem_map_ptr(uc_, base, size, writable ? UC_PROT_ALL : UC_PROT_READ | UC_PROT_EXEC, host), "map memory");
}

void UnicornReference::mapIo(uint32_t base, uint32_t size) {
  // Held by unique_ptr so that the address given to Unicorn stays valid when the vector grows.
  windows_.push_back(std::make_unique<Window>(Window{this, base, size}));
  check(uc_mmio_map(uc_, base, size, &Window::read, windows_.back().get(), &Window::write, windows_.back().get()),
        "map I/O");
}

void UnicornReference::stopInHook(uint32_t resume) {
  if (!pc_written_) {
    resume_pc_ = resume;  // Unicorn's PC may still be that of an earlier, chained block
  }
  uc_emu_stop(uc_);
}

void UnicornReference::blockHook(uc_struct*, uint64_t address, uint32_t size, void* self) {
  auto& engine = *static_cast<UnicornReference*>(self);
  // A step gives no block callback.
  if (engine.stepping_) {
    return;
  }
  engine.pc_written_ = false;
  // With a stop already pending, the block is not reported now: the next run starts at its address
  // and reports it then.
  if (!engine.stop_requested_) {
    engine.client_.onBlock(static_cast<uint32_t>(address), size);
  }
  if (engine.stop_requested_) {
    engine.stopInHook(static_cast<uint32_t>(address));
  }
}

void UnicornReference::interruptHook(uc_struct*, uint32_t intno, void* self) {
  auto& engine = *static_cast<UnicornReference*>(self);
  engine.pc_written_ = false;
  // Read before the callbacks, since the client may move the PC while it handles the exception.
  const uint32_t pc = engine.reg(CoreRegister::kPc);
  switch (intno) {
    case kExceptionExit:
      engine.client_.onExceptionReturn();
      break;
    case kExceptionSupervisorCall:
      engine.client_.onSupervisorCall();
      break;
    case kExceptionBreakpoint:
      engine.faulted_ = true;
      engine.client_.onFault(CoreFault::kBreakpoint, pc, pc);
      break;
    default:
      engine.faulted_ = true;
      engine.client_.onFault(CoreFault::kUndefinedInstruction, pc, pc);
      break;
  }
  // A step ends here too, once the exception has been dealt with. The PC is read again because the
  // callback may have changed it.
  if (engine.stop_requested_ || engine.stepping_) {
    engine.stopInHook(engine.reg(CoreRegister::kPc));
  }
}

bool UnicornReference::invalidHook(uc_struct*, int, uint64_t address, int, int64_t, void* self) {
  // Only noted here; start() reports the fault once Unicorn has unwound. Returning false makes
  // Unicorn give up the access and end the run.
  static_cast<UnicornReference*>(self)->bad_access_ = static_cast<uint32_t>(address);
  return false;
}

void UnicornReference::codeHook(uc_struct*, uint64_t address, uint32_t, void* self) {
  auto& engine = *static_cast<UnicornReference*>(self);
  // Lets a step execute a watched instruction without reporting it, so a client stopped at a watch
  // can move past it.
  if (engine.stepping_) {
    return;
  }
  engine.pc_written_ = false;
  engine.client_.onExecute(static_cast<uint32_t>(address));
  if (engine.stop_requested_) {
    engine.stopInHook(static_cast<uint32_t>(address));
  }
}

bool UnicornReference::start(uint64_t count) {
  // Must come before the reset below, because reg() answers with resume_pc_ after a stop in a
  // hook.
  const uint32_t pc = reg(CoreRegister::kPc);
  resume_pc_.reset();
  bad_access_.reset();
  faulted_ = false;
  running_ = true;
  const uc_err error = uc_emu_start(uc_, pc | 1u, kNever, 0, count);
  running_ = false;
  // From here on the flag records a PC write made by the callbacks below.
  pc_written_ = false;
  // Tested first, as the error code of a bad access would otherwise fall through to the engine
  // failure branch.
  if (bad_access_) {
    // Unicorn leaves the PC at the start of the faulting block (of the instruction, when stepping).
    faulted_ = true;
    client_.onFault(CoreFault::kBusError, reg(CoreRegister::kPc), *bad_access_);
  } else if (error == UC_ERR_INSN_INVALID || error == UC_ERR_EXCEPTION) {
    // An undefined instruction, or one reached with EPSR.T clear.
    faulted_ = true;
    const bool thumb = (reg(CoreRegister::kXpsr) & (1u << 24)) != 0;
    client_.onFault(thumb ? CoreFault::kUndefinedInstruction : CoreFault::kInvalidState, reg(CoreRegister::kPc),
                    reg(CoreRegister::kPc));
  } else if (error != UC_ERR_OK) {
    error_ = uc_strerror(error);
    return false;
  } else if (count == 0 && !stop_requested_) {
    client_.onSleep(false);  // WFI halts the core and ends the run
  }
  // Without a new PC or a stop, run() would start at the same faulting code forever.
  if (count == 0 && faulted_ && !stop_requested_ && !pc_written_) {
    error_ = "a fault was neither handled nor stopped at";
    return false;
  }
  return true;
}

bool UnicornReference::run() {
  stop_requested_ = false;
  error_.clear();
  // A handled fault or a return from onSleep leads to another start from the current PC.
  while (!stop_requested_) {
    if (!start(0)) {
      return false;
    }
  }
  return true;
}

void UnicornReference::stop() {
  // The flag ends the loop in run() and makes the hooks save a resume address. Both run() and
  // step() clear it on entry, so a stop requested before them has no effect.
  stop_requested_ = true;
  if (running_) {
    uc_emu_stop(uc_);
  }
}

bool UnicornReference::step() {
  stop_requested_ = false;
  error_.clear();
  uint8_t code[2] = {};
  // Fetched before the step moves the PC. If the read is refused, the zeros do not match WFI.
  readMemory(reg(CoreRegister::kPc), code);
  stepping_ = true;
  const bool ok = start(1);
  stepping_ = false;
  // Little-endian halfword: bytes 0x30, 0xBF give 0x30 | 0xBF00 = 0xBF30.
  if (ok && !faulted_ && (code[0] | code[1] << 8) == kWfi) {
    client_.onSleep(false);
  }
  return ok;
}

uint32_t UnicornReference::reg(CoreRegister reg) const {
  // While running, hooks need Unicorn's live PC; the saved address counts only between runs.
  if (reg == CoreRegister::kPc && !running_ && resume_pc_) {
    return *resume_pc_;
  }
  uint32_t value = 0;
  uc_reg_read(uc_, kUnicornRegisters[static_cast<int>(reg)], &value);
  return value;
}

void UnicornReference::setReg(CoreRegister reg, uint32_t value) {
  if (reg == CoreRegister::kPc) {
    // An explicit write overrides the address saved by an earlier stop.
    resume_pc_.reset();
    pc_written_ = true;
    value |= 1u;  // Unicorn takes bit 0 of a PC write as the Thumb state
  }
  uc_reg_write(uc_, kUnicornRegisters[static_cast<int>(reg)], &value);
}

void UnicornReference::readRegs(std::span<const CoreRegister> regs, std::span<uint32_t> values) const {
  for (size_t i = 0; i < regs.size() && i < values.size(); ++i) {
    values[i] = reg(regs[i]);
  }
}

void UnicornReference::writeRegs(std::span<const CoreRegister> regs, std::span<const uint32_t> values) {
  // The order given is kept, which matters for CONTROL and SP: CONTROL selects whether SP means
  // MSP or PSP. The shorter span sets the count.
  for (size_t i = 0; i < regs.size() && i < values.size(); ++i) {
    setReg(regs[i], values[i]);
  }
}

bool UnicornReference::readMemory(uint32_t address, std::span<uint8_t> bytes) const {
  for (const auto& window : windows_) {
    // Any overlap with an I/O window is refused, so that a debug read does not call ioRead on a
    // device. For a window at 0x40000000, four bytes at 0x3FFFFFFE end at 0x40000002 and are
    // refused.
    if (address < window->base + window->size && window->base < address + bytes.size()) {
      return false;
    }
  }
  return uc_mem_read(uc_, address, bytes.data(), bytes.size()) == UC_ERR_OK;
}

bool UnicornReference::writeMemory(uint32_t address, std::span<const uint8_t> bytes) {
  for (const auto& window : windows_) {
    if (address < window->base + window->size && window->base < address + bytes.size()) {
      return false;
    }
  }
  if (uc_mem_write(uc_, address, bytes.data(), bytes.size()) != UC_ERR_OK) {
    return false;
  }
  // Drops blocks already translated from these bytes; otherwise the old instructions could still
  // run.
  uc_ctl_remove_cache(uc_, address, address + bytes.size());
  return true;
}

void UnicornReference::watchExecution(uint32_t address) {
  uc_hook hook;
  // Equal begin and end limit the hook to one address. Watching an address twice adds two hooks,
  // and each unwatch removes one.
  check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&codeHook), this, address, address),
        "code hook");
  watches_.emplace_back(address, hook);
}

void UnicornReference::unwatchExecution(uint32_t address) {
  for (auto it = watches_.begin(); it != watches_.end(); ++it) {
    if (it->first == address) {
      uc_hook_del(uc_, it->second);
      watches_.erase(it);
      return;
    }
  }
}

}  // namespace emulator

namespace emulator {

// Unlike the block and code hooks, this one also reports during a step.
void UnicornReference::accessHook(uc_struct*, int type, uint64_t address, int size, int64_t, void* self) {
  auto& engine = *static_cast<UnicornReference*>(self);
  engine.client_.onWatchedAccess(static_cast<uint32_t>(address), static_cast<uint32_t>(size), type == UC_MEM_WRITE);
}

void UnicornReference::watchMemory(uint32_t address, uint32_t length, bool reads, bool writes) {
  const int types = (reads ? UC_HOOK_MEM_READ : 0) | (writes ? UC_HOOK_MEM_WRITE : 0);
  uc_hook hook = 0;
  check(uc_hook_add(uc_, &hook, types, reinterpret_cast<void*>(&accessHook), this, address,
                    uint64_t{address} + length - 1),
        "memory watch");
  memory_watches_.push_back({address, length, reads, writes, hook});
}

void UnicornReference::unwatchMemory(uint32_t address, uint32_t length, bool reads, bool writes) {
  for (auto it = memory_watches_.begin(); it != memory_watches_.end(); ++it) {
    // Range and access kinds must all match the original call; otherwise nothing is removed.
    if (it->address == address && it->length == length && it->reads == reads && it->writes == writes) {
      uc_hook_del(uc_, it->hook);
      memory_watches_.erase(it);
      return;
    }
  }
}

}  // namespace emulator
