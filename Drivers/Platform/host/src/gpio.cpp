// GPIO on the host: the port registers hold the set-up and output levels;
// input levels resolve from the pins' own drive, the devices outside the chip
// and the pulls as models/board_lines.h says. RFID_CS and RFID_RST are wired
// to the reader.
#include <cstdio>
#include <string>

#include "board_state.h"

namespace host {

namespace {

using models::BoardPin;
using models::kRfidCs;
using models::kRfidRst;

// Ports reached by portLetter, resetGpioRegisters and refreshInputs. A port left out here would
// not be recognised by address, reset or given fresh input data.
constexpr char kPorts[] = {'A', 'B', 'C', 'D', 'F'};

// These values are written as they are into a pin's two-bit MODER field.
constexpr uint32_t kModeOutput = 1;
constexpr uint32_t kModeAlternate = 2;
constexpr uint32_t kModeAnalog = 3;

Board::State& board() {
  return Board::instance().state();
}

}  // namespace

// An unknown letter does not fail but lands on port F, so callers pass a letter from kPorts.
GPIO_TypeDef& gpioPort(char port) {
  switch (port) {
    case 'A': return registers::gpio_a;
    case 'B': return registers::gpio_b;
    case 'C': return registers::gpio_c;
    case 'D': return registers::gpio_d;
    default: return registers::gpio_f;
  }
}

// Finds the letter by comparing addresses. A null pointer or a block that is not one of the ports
// gives 0, on which the HAL functions below do nothing.
char portLetter(const GPIO_TypeDef* port) {
  for (char letter : kPorts) {
    if (&gpioPort(letter) == port) {
      return letter;
    }
  }
  return 0;
}

void resetGpioRegisters() {
  namespace reset = models::stm32g070::reset;
  for (char letter : kPorts) {
    GPIO_TypeDef& gpio = gpioPort(letter);
    gpio.MODER = reset::kGpioModer;
    gpio.OTYPER = 0;
    gpio.OSPEEDR = 0;
    gpio.PUPDR = 0;
    gpio.IDR = 0;
    gpio.ODR = 0;
    gpio.BSRR = 0;
    gpio.LCKR = 0;
    gpio.AFR[0] = 0;
    gpio.AFR[1] = 0;
    gpio.BRR = 0;
  }
  // Port A has reset values of its own, so these writes must follow the loop, which would
  // otherwise overwrite them.
  registers::gpio_a.MODER = reset::kGpioAModer;
  registers::gpio_a.OSPEEDR = reset::kGpioAOspeedr;
  registers::gpio_a.PUPDR = reset::kGpioAPupdr;
}

models::PinConfig Board::State::pinConfig(char port, int pin) const {
  const GPIO_TypeDef& gpio = gpioPort(port);
  return models::pinConfig(gpio.MODER, gpio.OTYPER, gpio.ODR, gpio.PUPDR, pin);
}

// The callback lets the model ask whether the chip itself pulls a given line low. It answers from
// that line's set-up and output level, not from inputLevel, so the question does not loop back
// here.
models::LineDrive Board::State::outsideDrive(char port, int pin) const {
  return models::outsideDrive(*world, BoardPin{port, pin}, [this](BoardPin line) {
    return models::chipDrive(pinConfig(line.port, line.pin)) == models::LineDrive::kLow;
  });
}

bool Board::State::inputLevel(char port, int pin) const {
  return models::inputDataBit(pinConfig(port, pin), outsideDrive(port, pin));
}

// Rebuilds IDR from nothing for each port: with only pins 0 and 3 high it becomes 0x0009. IDR is a
// snapshot, so it must be refreshed before it is read.
void Board::State::refreshInputs() {
  for (char letter : kPorts) {
    GPIO_TypeDef& gpio = gpioPort(letter);
    uint32_t idr = 0;
    for (int pin = 0; pin < 16; ++pin) {
      if (inputLevel(letter, pin)) {
        idr |= 1u << pin;
      }
    }
    gpio.IDR = idr;
  }
}

// Runs after each pin set-up or write and acts only when a line's level differs from the
// remembered one, so repeating a level neither splits a frame nor selects the reader again.
void Board::State::updateReaderLines() {
  const bool cs_low = models::readerSelected(pinConfig(kRfidCs.port, kRfidCs.pin));
  if (cs_low != cs_selected) {
    cs_selected = cs_low;
    // Either edge of chip select closes the frame in progress. Only frames sent with the chip
    // selected are traced.
    if (open_frame) {
      open_frame->end = now;
      spi_frames.push_back(*open_frame);
      if (trace != nullptr && open_frame->chip_selected) {
        std::string text = "spi";
        char hex[8];
        text += " mosi";
        for (uint8_t b : open_frame->mosi) {
          std::snprintf(hex, sizeof hex, " %02x", b);
          text += hex;
        }
        text += " | miso";
        for (uint8_t b : open_frame->miso) {
          std::snprintf(hex, sizeof hex, " %02x", b);
          text += hex;
        }
        traceLine(text);
      }
      open_frame.reset();
    }
    // The falling edge opens an empty frame; the SPI transfer code then appends its bytes to it.
    if (cs_low) {
      open_frame = SpiFrame{now, now, {}, {}, true};
    }
    spiDevice().select(cs_low, now);
  }
  // The local name hides the member, hence the this-> below.
  const bool rst_high = models::readerPowered(pinConfig(kRfidRst.port, kRfidRst.pin));
  if (rst_high != this->rst_high) {
    this->rst_high = rst_high;
    world->reader().setResetLine(rst_high, now);
  }
}

}  // namespace host

using host::board;

extern "C" void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_Init) {
  auto& s = board();
  const char port = host::portLetter(GPIOx);
  if (port == 0 || GPIO_Init == nullptr) {
    return;
  }
  // The low two bits are the pin mode and bit 4 means open drain: 0x11 is an open-drain output.
  const uint32_t mode = GPIO_Init->Mode & 3u;
  const bool open_drain = (GPIO_Init->Mode & 0x10u) != 0;
  for (int pin = 0; pin < 16; ++pin) {
    if ((GPIO_Init->Pin & (1u << pin)) == 0) {
      continue;
    }
    // Two bits per pin: pin 5 gives a shift of 10 and the mask 0xC00.
    const uint32_t two_bits = 3u << (2 * pin);
    if (mode == host::kModeOutput || mode == host::kModeAlternate) {
      GPIOx->OSPEEDR = (GPIOx->OSPEEDR & ~two_bits) | ((GPIO_Init->Speed & 3u) << (2 * pin));
      GPIOx->OTYPER = (GPIOx->OTYPER & ~(1u << pin)) | ((open_drain ? 1u : 0u) << pin);
    }
    if (mode != host::kModeAnalog) {
      GPIOx->PUPDR = (GPIOx->PUPDR & ~two_bits) | ((GPIO_Init->Pull & 3u) << (2 * pin));
    }
    if (mode == host::kModeAlternate) {
      // Four bits per pin, eight pins per register: pin 10 uses AFR[1] at shift 8.
      const int shift = 4 * (pin % 8);
      GPIOx->AFR[pin / 8] =
          (GPIOx->AFR[pin / 8] & ~(0xFu << shift)) | ((GPIO_Init->Alternate & 0xFu) << shift);
    }
    // The mode goes last: an output starts at the level written before.
    GPIOx->MODER = (GPIOx->MODER & ~two_bits) | (mode << (2 * pin));
  }
  // One record per call, holding the whole pin mask. The reader lines are checked afterwards
  // because a new mode alone can change what the chip drives.
  s.pin_setups.push_back({s.now, port, static_cast<uint16_t>(GPIO_Init->Pin), GPIO_Init->Mode,
                          GPIO_Init->Pull, GPIO_Init->Speed, GPIO_Init->Alternate});
  s.updateReaderLines();
}

extern "C" void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState) {
  auto& s = board();
  const char port = host::portLetter(GPIOx);
  if (port == 0) {
    return;
  }
  // ODR is updated here by hand as well, since pinConfig takes the output level from ODR and not
  // from BSRR or BRR.
  if (PinState != GPIO_PIN_RESET) {
    GPIOx->BSRR = GPIO_Pin;
    GPIOx->ODR = GPIOx->ODR | GPIO_Pin;
  } else {
    GPIOx->BRR = GPIO_Pin;
    GPIOx->ODR = GPIOx->ODR & ~static_cast<uint32_t>(GPIO_Pin);
  }
  s.pin_writes.push_back({s.now, port, GPIO_Pin, PinState != GPIO_PIN_RESET});
  if (s.trace != nullptr) {
    char text[64];
    const int level = PinState != GPIO_PIN_RESET ? 1 : 0;
    // True for exactly one bit: 0x0010 & 0x000F is 0, so pin 4 is named, while 0x0011 is shown as
    // a mask. Zero is kept out because __builtin_ctz(0) is undefined.
    if (GPIO_Pin != 0 && (GPIO_Pin & (GPIO_Pin - 1)) == 0) {
      std::snprintf(text, sizeof text, "pin P%c%d <- %d", port, __builtin_ctz(GPIO_Pin), level);
    } else {
      std::snprintf(text, sizeof text, "pins P%c mask 0x%04x <- %d", port, GPIO_Pin, level);
    }
    s.traceLine(text);
  }
  s.updateReaderLines();
}

// With several pins in the mask, one high pin is enough for GPIO_PIN_SET. An unknown port reads as
// GPIO_PIN_RESET.
extern "C" GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
  auto& s = board();
  const char port = host::portLetter(GPIOx);
  if (port == 0) {
    return GPIO_PIN_RESET;
  }
  s.refreshInputs();
  return (GPIOx->IDR & GPIO_Pin) != 0 ? GPIO_PIN_SET : GPIO_PIN_RESET;
}
