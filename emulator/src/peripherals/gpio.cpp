#include "emulator/peripherals/gpio.h"

#include <string>

namespace emulator {

namespace {

enum Index : std::size_t { kModer, kOtyper, kOspeedr, kPupdr, kIdr, kOdr, kBsrr, kLckr, kAfrl, kAfrh, kBrr };

// RM0454, GPIO registers. Port A comes out of reset with PA13/PA14 on the
// debug port (SWDIO pulled up, SWCLK pulled down, SWDIO fast); every other pin
// is analog.
constexpr RegisterInfo kPortA[] = {
    {0x00, "MODER", 0xEBFF'FFFF, 0xFFFF'FFFF, 0},
    {0x04, "OTYPER", 0, 0xFFFF, 0},
    {0x08, "OSPEEDR", 0x0C00'0000, 0xFFFF'FFFF, 0},
    {0x0C, "PUPDR", 0x2400'0000, 0xFFFF'FFFF, 0},
    {0x10, "IDR", 0, 0, 0xFFFF},
    {0x14, "ODR", 0, 0xFFFF, 0},
    {0x18, "BSRR", 0, 0xFFFF'FFFF, 0},
    {0x1C, "LCKR", 0, 0x1'FFFF, 0},
    {0x20, "AFRL", 0, 0xFFFF'FFFF, 0},
    {0x24, "AFRH", 0, 0xFFFF'FFFF, 0},
    {0x28, "BRR", 0, 0xFFFF, 0},
};
constexpr RegisterInfo kOtherPorts[] = {
    {0x00, "MODER", 0xFFFF'FFFF, 0xFFFF'FFFF, 0},
    {0x04, "OTYPER", 0, 0xFFFF, 0},
    {0x08, "OSPEEDR", 0, 0xFFFF'FFFF, 0},
    {0x0C, "PUPDR", 0, 0xFFFF'FFFF, 0},
    {0x10, "IDR", 0, 0, 0xFFFF},
    {0x14, "ODR", 0, 0xFFFF, 0},
    {0x18, "BSRR", 0, 0xFFFF'FFFF, 0},
    {0x1C, "LCKR", 0, 0x1'FFFF, 0},
    {0x20, "AFRL", 0, 0xFFFF'FFFF, 0},
    {0x24, "AFRH", 0, 0xFFFF'FFFF, 0},
    {0x28, "BRR", 0, 0xFFFF, 0},
};

constexpr const char* kNames[] = {"GPIOA", "GPIOB", "GPIOC", "GPIOD", "GPIOE", "GPIOF"};

uint32_t portIndex(char letter) { return static_cast<uint32_t>(letter - 'A'); }

}  // namespace

GpioPort::GpioPort(BoardContext& context, char letter)
    : RegisterBlock(context, kNames[portIndex(letter)], kBaseA + kStride * portIndex(letter), kStride,
                    letter == 'A' ? std::span<const RegisterInfo>(kPortA) : std::span<const RegisterInfo>(kOtherPorts)),
      letter_(letter) {}

PinMode GpioPort::mode(int pin) const { return static_cast<PinMode>((reg(kModer) >> (2 * pin)) & 0x3); }

bool GpioPort::openDrain(int pin) const { return ((reg(kOtyper) >> pin) & 1) != 0; }

bool GpioPort::drivesLow(int pin) const { return mode(pin) == PinMode::kOutput && ((reg(kOdr) >> pin) & 1) == 0; }

bool GpioPort::drivesHigh(int pin) const {
  return mode(pin) == PinMode::kOutput && !openDrain(pin) && ((reg(kOdr) >> pin) & 1) != 0;
}

bool GpioPort::level(int pin) const {
  if (drivesLow(pin)) return false;
  if (drivesHigh(pin)) return true;
  switch (outside_ ? outside_(pin) : LineDrive::kNone) {
    case LineDrive::kLow: return false;
    case LineDrive::kHigh: return true;
    case LineDrive::kNone: break;
  }
  return ((reg(kPupdr) >> (2 * pin)) & 0x3) == 0x1;  // pulled up; pulled down or floating reads low
}

uint32_t GpioPort::inputData() const {
  uint32_t idr = 0;
  for (int pin = 0; pin < 16; ++pin) {
    if (mode(pin) != PinMode::kAnalog && level(pin)) idr |= 1u << pin;
  }
  return idr;
}

uint32_t GpioPort::readRegister(std::size_t index, int bytes) {
  switch (index) {
    case kIdr: return inputData();
    case kBsrr:
    case kBrr: return 0;  // write-only
    default: return RegisterBlock::readRegister(index, bytes);
  }
}

void GpioPort::writeRegister(std::size_t index, uint32_t value, uint32_t lanes, int bytes) {
  switch (index) {
    case kBsrr: {
      // A pin with both its set and reset bit written is set (RM0454, GPIOx_BSRR).
      const uint32_t set = value & lanes & 0xFFFF;
      const uint32_t clear = ((value & lanes) >> 16) & ~set;
      reg(kOdr) = (reg(kOdr) | set) & ~clear;
      break;
    }
    case kBrr:
      reg(kOdr) &= ~(value & lanes & 0xFFFF);
      break;
    case kIdr:
      reportFirmware(std::string("write to read-only ") + name() + ".IDR", 0x10);
      return;
    case kLckr:
      reportGap("GPIO configuration lock", 0x1C);
      RegisterBlock::writeRegister(index, value, lanes, bytes);
      return;
    case kPupdr:
      RegisterBlock::writeRegister(index, value, lanes, bytes);
      for (int pin = 0; pin < 16; ++pin) {
        if (((reg(kPupdr) >> (2 * pin)) & 0x3) == 0x3) {
          reportFirmware(std::string(name()) + ".PUPDR pin " + std::to_string(pin) + ": 11 is reserved", 0x0C);
        }
      }
      break;
    default:
      RegisterBlock::writeRegister(index, value, lanes, bytes);
      break;
  }
  if (outputs_changed_) outputs_changed_();
}

}  // namespace emulator
