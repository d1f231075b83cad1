// The engines behind CpuEngine, by kind, and the names a debugger and the
// reports use.
#include "emulator/cpu_engine.h"
#include "interpreter.h"

namespace emulator {

const char* coreRegisterName(CoreRegister reg) {
  static constexpr const char* kNames[kCoreRegisterCount] = {
      "r0", "r1", "r2",  "r3", "r4", "r5",   "r6",  "r7",      "r8",     "r9", "r10",
      "r11", "r12", "sp", "lr", "pc", "xpsr", "msp", "psp", "primask", "control"};
  const auto index = static_cast<int>(reg);
  return index < kCoreRegisterCount ? kNames[index] : "?";
}

const char* coreFaultName(CoreFault fault) {
  switch (fault) {
    case CoreFault::kUndefinedInstruction: return "undefined instruction";
    case CoreFault::kInvalidState: return "invalid state";
    case CoreFault::kUnalignedAccess: return "unaligned access";
    case CoreFault::kBusError: return "bus error";
    case CoreFault::kBreakpoint: return "breakpoint";
  }
  return "?";
}

const char* engineKindName(EngineKind kind) {
  return kind == EngineKind::kInterpreter ? "interpreter" : "unicorn";
}

std::unique_ptr<CpuEngine> makeEngine(EngineKind kind, EngineClient& client) {
  if (kind == EngineKind::kInterpreter) {
    return std::make_unique<Interpreter>(client);
  }
  return nullptr;  // the Unicorn engine is not in this library yet
}

}  // namespace emulator
