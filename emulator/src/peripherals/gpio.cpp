/*
 * Models a GPIO port whose pin levels are worked out on demand from the registers and the outside
 * drivers rather than stored. Register writes change the configuration or ODR, then call
 * outputs_changed_ so that a listener can look again. config() gathers a pin's settings,
 * besidesPort() finds what else drives the line, and the level, floating and IDR queries combine
 * the two.
 */
#include "emulator/peripherals/gpio.h"

#include <string>

#include "models/stm32g070_reset_values.h"

namespace emulator {

namespace {

// The order must match the rows of both tables below, since these values serve as row indexes.
enum Index : std::size_t { kModer, kOtyper, kOspeedr, kPupdr, kIdr, kOdr, kBsrr, kLckr, kAfrl, kAfrh, kBrr };

namespace reset = models::stm32g070::reset;

// RM0454, GPIO registers. Port A comes out of reset with PA13/PA14 on the
// debug port; every other pin is analog.
constexpr RegisterInfo kPortA[] = {
    {0x00, "MODER", reset::kGpioAModer, 0xFFFF'FFFF, 0},
    {0x04, "OTYPER", 0, 0xFFFF, 0},
    {0x08, "OSPEEDR", reset::kGpioAOspeedr, 0xFFFF'FFFF, 0},
    {0x0C, "PUPDR", reset::kGpioAPupdr, 0xFFFF'FFFF, 0},
    {0x10, "IDR", 0, 0, 0xFFFF},
    {0x14, "ODR", 0, 0xFFFF, 0},
    {0x18, "BSRR", 0, 0xFFFF'FFFF, 0},
    {0x1C, "LCKR", 0, 0x1'FFFF, 0},
    {0x20, "AFRL", 0, 0xFFFF'FFFF, 0},
    {0x24, "AFRH", 0, 0xFFFF'FFFF, 0},
    {0x28, "BRR", 0, 0xFFFF, 0},
};
constexpr RegisterInfo kOtherPorts[] = {
    {0x00, "MODER", reset::kGpioModer, 0xFFFF'FFFF, 0},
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

// There is no range check: the letter must be 'A' to 'F', the entries of kNames. 'C' gives 2, so
// that port sits at kBaseA + 2 * kStride.
uint32_t portIndex(char letter) { return static_cast<uint32_t>(letter - 'A'); }

}  // namespace

GpioPort::GpioPort(BoardContext& context, char letter)
    : RegisterBlock(context, kNames[portIndex(letter)], kBaseA + kStride * portIndex(letter), kStride,
                    letter == 'A' ? std::span<const RegisterInfo>(kPortA) : std::span<const RegisterInfo>(kOtherPorts)),
      letter_(letter) {}

models::PinConfig GpioPort::config(int pin) const {
  return models::pinConfig(reg(kModer), reg(kOtyper), reg(kOdr), reg(kPupdr), pin);
}

PinMode GpioPort::mode(int pin) const { return config(pin).mode; }

bool GpioPort::openDrain(int pin) const { return config(pin).open_drain; }

bool GpioPort::drivesLow(int pin) const { return models::chipDrive(config(pin)) == LineDrive::kLow; }

bool GpioPort::drivesHigh(int pin) const { return models::chipDrive(config(pin)) == LineDrive::kHigh; }

// Four bits a pin, eight pins a register: pin 9 reads AFRH at shift 4 * (9 % 8) = 4, bits 7:4.
uint32_t GpioPort::alternateFunction(int pin) const {
  return (reg(pin < 8 ? kAfrl : kAfrh) >> (4 * (pin % 8))) & 0xFu;
}

// A driven alternate-function output takes precedence; when the peripheral drives nothing, the
// outside driver decides.
LineDrive GpioPort::besidesPort(int pin, const models::PinConfig& config) const {
  if (config.mode == PinMode::kAlternate && alternate_output_) {
    const LineDrive driven = alternate_output_(pin, alternateFunction(pin));
    if (driven != LineDrive::kNone) return driven;
  }
  return outside(pin);
}

bool GpioPort::level(int pin) const {
  const models::PinConfig pin_config = config(pin);
  return models::lineLevel(pin_config, besidesPort(pin, pin_config));
}

// These are the registers that config() and alternateFunction() read. What a peripheral or an
// outside driver puts on a pin is not included.
std::array<uint32_t, 6> GpioPort::driveRegisters() const {
  return {reg(kModer), reg(kOtyper), reg(kOdr), reg(kPupdr), reg(kAfrl), reg(kAfrh)};
}

bool GpioPort::floating(int pin) const { return lineState(pin).floating; }

GpioPort::LineState GpioPort::lineState(int pin) const {
  const models::PinConfig pin_config = config(pin);
  const LineDrive outside = besidesPort(pin, pin_config);
  return {models::lineLevel(pin_config, outside), models::lineFloating(pin_config, outside)};
}

// Built afresh for each read, so the stored IDR value plays no part.
uint32_t GpioPort::inputData() const {
  uint32_t idr = 0;
  for (int pin = 0; pin < 16; ++pin) {
    const models::PinConfig pin_config = config(pin);
    if (models::inputDataBit(pin_config, besidesPort(pin, pin_config))) idr |= 1u << pin;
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
      // Writing 0x0001'0001 gives set = 1 and clear = 1 & ~1 = 0, so pin 0 ends high in ODR.
      const uint32_t clear = ((value & lanes) >> 16) & ~set;
      reg(kOdr) = (reg(kOdr) | set) & ~clear;
      break;
    }
    case kBrr:
      reg(kOdr) &= ~(value & lanes & 0xFFFF);
      break;
    case kIdr:
      reportFirmware(std::string("write to read-only ") + name() + ".IDR", 0x10);
      // Returning here skips the notification below, as no output has changed.
      return;
    case kLckr:
      reportGap("GPIO configuration lock", 0x1C);
      RegisterBlock::writeRegister(index, value, lanes, bytes);
      return;
    case kPupdr:
      RegisterBlock::writeRegister(index, value, lanes, bytes);
      for (int pin = 0; pin < 16; ++pin) {
        // The whole register is checked after the store, so a pin left at 11 is found again on a
        // later PUPDR write to other pins. Pin 3 is bits 7:6.
        if (((reg(kPupdr) >> (2 * pin)) & 0x3) == 0x3) {
          reportFirmware(std::string(name()) + ".PUPDR pin " + std::to_string(pin) + ": 11 is reserved", 0x0C);
        }
      }
      break;
    default:
      RegisterBlock::writeRegister(index, value, lanes, bytes);
      break;
  }
  // Called once the registers hold their new values, since a listener that reads levels must see
  // them.
  if (outputs_changed_) outputs_changed_();
}

}  // namespace emulator
