/*
 * Models SYSCFG as plain storage for its two configuration registers, plus interrupt line status
 * registers that hold no real status. Reading one of the latter reports a model gap and then
 * returns the stored zero through the base class. Those reads are also marked volatile.
 */
#include "emulator/peripherals/syscfg.h"

namespace emulator {

namespace {

// Row index of ITLINE0 in kRegisters, after CFGR1 and CFGR2. A row inserted before it requires a
// new value here, since both methods below separate the two groups by this index alone.
constexpr std::size_t kFirstItLine = 2;

// RM0454, SYSCFG registers. MEM_MODE of CFGR1 reads 00 (boot from main flash).
// The ITLINE registers mirror the sources of each interrupt line.
constexpr RegisterInfo kRegisters[] = {
    {0x00, "CFGR1", 0, 0x00FF'07FB, 0},
    {0x18, "CFGR2", 0, 0x0000'010B, 0},
    {0x80, "ITLINE0", 0, 0, 0xFFFF'FFFF},
    {0x88, "ITLINE2", 0, 0, 0xFFFF'FFFF},
    {0x8C, "ITLINE3", 0, 0, 0xFFFF'FFFF},
    {0x90, "ITLINE4", 0, 0, 0xFFFF'FFFF},
    {0x94, "ITLINE5", 0, 0, 0xFFFF'FFFF},
    {0x98, "ITLINE6", 0, 0, 0xFFFF'FFFF},
    {0x9C, "ITLINE7", 0, 0, 0xFFFF'FFFF},
    {0xA0, "ITLINE8", 0, 0, 0xFFFF'FFFF},
    {0xA4, "ITLINE9", 0, 0, 0xFFFF'FFFF},
    {0xA8, "ITLINE10", 0, 0, 0xFFFF'FFFF},
    {0xAC, "ITLINE11", 0, 0, 0xFFFF'FFFF},
    {0xB0, "ITLINE12", 0, 0, 0xFFFF'FFFF},
    {0xB4, "ITLINE13", 0, 0, 0xFFFF'FFFF},
    {0xB8, "ITLINE14", 0, 0, 0xFFFF'FFFF},
    {0xC0, "ITLINE16", 0, 0, 0xFFFF'FFFF},
    {0xC4, "ITLINE17", 0, 0, 0xFFFF'FFFF},
    {0xC8, "ITLINE18", 0, 0, 0xFFFF'FFFF},
    {0xCC, "ITLINE19", 0, 0, 0xFFFF'FFFF},
    {0xD0, "ITLINE20", 0, 0, 0xFFFF'FFFF},
    {0xD4, "ITLINE21", 0, 0, 0xFFFF'FFFF},
    {0xD8, "ITLINE22", 0, 0, 0xFFFF'FFFF},
    {0xDC, "ITLINE23", 0, 0, 0xFFFF'FFFF},
    {0xE0, "ITLINE24", 0, 0, 0xFFFF'FFFF},
    {0xE4, "ITLINE25", 0, 0, 0xFFFF'FFFF},
    {0xE8, "ITLINE26", 0, 0, 0xFFFF'FFFF},
    {0xEC, "ITLINE27", 0, 0, 0xFFFF'FFFF},
    {0xF0, "ITLINE28", 0, 0, 0xFFFF'FFFF},
    {0xF4, "ITLINE29", 0, 0, 0xFFFF'FFFF},
};

}  // namespace

Syscfg::Syscfg(BoardContext& context) : RegisterBlock(context, "SYSCFG", kBase, 0x400, kRegisters) {}

uint32_t Syscfg::readRegister(std::size_t index, int bytes) {
  // The value stays 0 because these rows reset to 0 and have no writable bits.
  if (index >= kFirstItLine) reportGap("SYSCFG interrupt line status (ITLINE) reads 0", kRegisters[index].offset);
  return RegisterBlock::readRegister(index, bytes);
}

// Reading such a register has an effect, the report, so callers must not treat it as a repeatable
// plain read.
bool Syscfg::volatileRegister(std::size_t index) const { return index >= kFirstItLine; }  // reported

}  // namespace emulator
