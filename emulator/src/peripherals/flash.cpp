#include "emulator/peripherals/flash.h"

#include <string>

#include "models/stm32g070_reset_values.h"

namespace emulator {

namespace {

enum Index : std::size_t { kAcr, kKeyr, kOptkeyr, kSr, kCr };

// RM0454, FLASH registers. ACR resets with ICEN and DBG_SWEN (bit 10) set,
// no wait state, prefetch off; DBG_SWEN stays as reset (the register facts
// give it no field) and writing it back is no mistake. OPTR and the WRP
// registers come from option bytes.
constexpr RegisterInfo kRegisters[] = {
    {0x00, "ACR", models::stm32g070::reset::kFlashAcr, 0x0001'0B07, 0x0000'0400},
    {0x08, "KEYR", 0, 0xFFFF'FFFF, 0},
    {0x0C, "OPTKEYR", 0, 0xFFFF'FFFF, 0},
    {0x10, "SR", 0, 0x0000'83FB, 0x0005'0000},
    {0x14, "CR", 0xC000'0000, 0xCB07'03FF, 0},
    {0x18, "ECCR", 0, 0xC100'0000, 0x0010'3FFF},
    {0x20, "OPTR", 0xF000'0000, 0, 0xFFFF'FFFF},
    {0x2C, "WRP1AR", 0xF000'0000, 0, 0xFFFF'FFFF},
    {0x30, "WRP1BR", 0xF000'0000, 0, 0xFFFF'FFFF},
};

constexpr uint32_t kLatencyMask = 0x7;
constexpr uint32_t kPrften = 1u << 8;
constexpr uint32_t kIcen = 1u << 9;
constexpr uint32_t kIcrst = 1u << 11;

}  // namespace

FlashInterface::FlashInterface(BoardContext& context) : RegisterBlock(context, "FLASH", kBase, 0x400, kRegisters) {}

uint32_t FlashInterface::latency() const { return reg(kAcr) & kLatencyMask; }
bool FlashInterface::prefetch() const { return (reg(kAcr) & kPrften) != 0; }
bool FlashInterface::instructionCache() const { return (reg(kAcr) & kIcen) != 0; }

void FlashInterface::writeRegister(std::size_t index, uint32_t value, uint32_t lanes, int bytes) {
  switch (index) {
    case kAcr:
      store(index, value, lanes);
      if (latency() > 2) reportFirmware("FLASH.ACR LATENCY = " + std::to_string(latency()) + " is reserved", 0x00);
      if ((reg(kAcr) & kIcrst) != 0 && instructionCache()) {
        reportFirmware("FLASH.ACR ICRST set while the instruction cache is on", 0x00);
      }
      break;
    case kKeyr:
    case kOptkeyr:
      reportGap("flash unlock sequence", kRegisters[index].offset);
      break;
    case kCr:
      RegisterBlock::writeRegister(index, value, lanes, bytes);
      reportGap("flash programming and option bytes", kRegisters[index].offset);
      break;
    case kSr:
      reg(kSr) &= ~(value & lanes & kRegisters[kSr].writable);
      break;
    default:
      RegisterBlock::writeRegister(index, value, lanes, bytes);
      break;
  }
}

}  // namespace emulator
