/*
 * Gives the engine-neutral enums their text for messages and creates the CPU engine a caller picks
 * at run time. Callers hold the result as a CpuEngine, so the choice between the concrete classes
 * is made only in makeEngine().
 */
#include <stdexcept>

#include "emulator/cpu_engine.h"
#include "interpreter.h"
#include "unicorn_engine.h"

namespace emulator {

const char* coreRegisterName(CoreRegister reg) {
  // Indexed by the enumerator's value, so the order must follow CoreRegister. A register counted
  // there but not named here would read as a null pointer.
  static constexpr const char* kNames[kCoreRegisterCount] = {
      "r0", "r1", "r2",  "r3", "r4",   "r5",  "r6",  "r7",      "r8",     "r9", "r10",
      "r11", "r12", "sp", "lr", "pc", "xpsr", "msp", "psp", "primask", "control"};
  return kNames[static_cast<int>(reg)];
}

const char* coreFaultName(CoreFault fault) {
  switch (fault) {
    case CoreFault::kUndefinedInstruction:
      return "undefined instruction";
    case CoreFault::kInvalidState:
      return "invalid state (Thumb bit clear)";
    case CoreFault::kUnalignedAccess:
      return "unaligned access";
    case CoreFault::kBusError:
      return "bus error";
    case CoreFault::kBreakpoint:
      return "breakpoint";
  }
  // Only a value outside the listed enumerators gets here.
  return "fault";
}

const char* engineKindName(EngineKind kind) { return kind == EngineKind::kUnicorn ? "unicorn" : "interpreter"; }

std::unique_ptr<CpuEngine> makeEngine(EngineKind kind, EngineClient& client) {
  switch (kind) {
    case EngineKind::kUnicorn:
      return std::make_unique<UnicornEngine>(client);
    case EngineKind::kInterpreter:
      return std::make_unique<Interpreter>(client);
  }
  throw std::invalid_argument(std::string("no such CPU engine: ") + engineKindName(kind));
}

}  // namespace emulator
