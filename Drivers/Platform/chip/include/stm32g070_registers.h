// The STM32G070's registers that the chip backend touches, and nothing more.
//
// Addresses and bit positions come from RM0454 (STM32G0x0 reference manual)
// and, for SysTick, NVIC and SCB, from the ARMv6-M architecture. Each mask
// carries the manual's mnemonic beside it so a line can be checked against
// the manual; tests/chip_registers checks every value here against the
// register facts in stm32g070-registers.json.
//
// The header is plain C++ (no target-only constructs), so host tests can
// include it. Only the accessor functions touch memory, and only when called.
#pragma once

#include <cstddef>
#include <cstdint>

namespace chip {

// A multi-bit field: `shift` is the position of its lowest bit.
struct Field {
  unsigned shift;
  unsigned width;

  constexpr uint32_t mask() const { return ((width >= 32 ? 0u : (1u << width)) - 1u) << shift; }
  constexpr uint32_t place(uint32_t value) const { return (value << shift) & mask(); }
  constexpr uint32_t read(uint32_t reg) const { return (reg & mask()) >> shift; }
  constexpr uint32_t replace(uint32_t reg, uint32_t value) const {
    return (reg & ~mask()) | place(value);
  }
};

constexpr uint32_t bit(unsigned position) { return 1u << position; }

// ---------------------------------------------------------------------------
// Memory map

inline constexpr std::uintptr_t kUsart2Base = 0x40004400;
inline constexpr std::uintptr_t kI2c1Base = 0x40005400;
inline constexpr std::uintptr_t kPwrBase = 0x40007000;
inline constexpr std::uintptr_t kSyscfgBase = 0x40010000;
inline constexpr std::uintptr_t kSpi1Base = 0x40013000;
inline constexpr std::uintptr_t kRccBase = 0x40021000;
inline constexpr std::uintptr_t kFlashBase = 0x40022000;  // flash interface registers
inline constexpr std::uintptr_t kGpioABase = 0x50000000;
inline constexpr std::uintptr_t kGpioBBase = 0x50000400;
inline constexpr std::uintptr_t kGpioCBase = 0x50000800;
inline constexpr std::uintptr_t kGpioDBase = 0x50000C00;
inline constexpr std::uintptr_t kGpioFBase = 0x50001400;
inline constexpr std::uintptr_t kSysTickBase = 0xE000E010;
inline constexpr std::uintptr_t kNvicBase = 0xE000E100;
inline constexpr std::uintptr_t kScbBase = 0xE000ED00;

// ---------------------------------------------------------------------------
// RCC (RM0454 section 5.4)

struct RccRegisters {
  uint32_t CR;           // 0x00
  uint32_t ICSCR;        // 0x04
  uint32_t CFGR;         // 0x08
  uint32_t unused_0c[10]; // 0x0C..0x30: PLL, interrupt and reset registers
  uint32_t IOPENR;       // 0x34
  uint32_t AHBENR;       // 0x38
  uint32_t APBENR1;      // 0x3C
  uint32_t APBENR2;      // 0x40
  uint32_t unused_44[4]; // 0x44..0x50: sleep-mode enables
  uint32_t CCIPR;        // 0x54
};
static_assert(offsetof(RccRegisters, CFGR) == 0x08);
static_assert(offsetof(RccRegisters, IOPENR) == 0x34);
static_assert(offsetof(RccRegisters, APBENR1) == 0x3C);
static_assert(offsetof(RccRegisters, APBENR2) == 0x40);
static_assert(offsetof(RccRegisters, CCIPR) == 0x54);

namespace rcc {
// CR. The manual gives 0x00000500 after reset: HSI16 on and ready.
inline constexpr uint32_t kHsiReady = bit(10);   // HSIRDY
inline constexpr Field kHsiDivider{11, 3};       // HSIDIV: HSI16 / 2^n
inline constexpr uint32_t kHseOn = bit(16);      // HSEON
inline constexpr uint32_t kHseReady = bit(17);   // HSERDY
inline constexpr uint32_t kHseBypass = bit(18);  // HSEBYP

// CFGR
inline constexpr Field kSysclkSwitch{0, 3};     // SW
inline constexpr Field kSysclkStatus{3, 3};     // SWS
inline constexpr Field kAhbPrescaler{8, 4};     // HPRE
inline constexpr Field kApbPrescaler{12, 3};    // PPRE
inline constexpr uint32_t kSysclkHsi = 0;       // SW/SWS values (PLL, LSI, LSE unused)
inline constexpr uint32_t kSysclkHse = 1;

// IOPENR
inline constexpr uint32_t kGpioAClock = bit(0);  // GPIOAEN
inline constexpr uint32_t kGpioBClock = bit(1);  // GPIOBEN
inline constexpr uint32_t kGpioCClock = bit(2);  // GPIOCEN
inline constexpr uint32_t kGpioDClock = bit(3);  // GPIODEN
inline constexpr uint32_t kGpioFClock = bit(5);  // GPIOFEN
// APBENR1
inline constexpr uint32_t kUsart2Clock = bit(17);  // USART2EN
inline constexpr uint32_t kI2c1Clock = bit(21);    // I2C1EN
inline constexpr uint32_t kPwrClock = bit(28);     // PWREN
// APBENR2
inline constexpr uint32_t kSyscfgClock = bit(0);   // SYSCFGEN
inline constexpr uint32_t kSpi1Clock = bit(12);    // SPI1EN

// CCIPR: kernel clock selections (0 PCLK, 1 SYSCLK, 2 HSI16, 3 LSE)
inline constexpr Field kUsart1Kernel{0, 2};  // USART1SEL
inline constexpr Field kUsart2Kernel{2, 2};  // USART2SEL
inline constexpr Field kI2c1Kernel{12, 2};   // I2C1SEL
}  // namespace rcc

// ---------------------------------------------------------------------------
// PWR (RM0454 section 4.4)

struct PwrRegisters {
  uint32_t CR1;          // 0x00
  uint32_t unused_04[4]; // 0x04..0x10
  uint32_t SR2;          // 0x14
};
static_assert(offsetof(PwrRegisters, SR2) == 0x14);

namespace pwr {
inline constexpr Field kVoltageRange{9, 2};          // CR1 VOS: 1 = range 1, 2 = range 2
inline constexpr uint32_t kVoltageChanging = bit(10);  // SR2 VOSF
}  // namespace pwr

// ---------------------------------------------------------------------------
// FLASH interface (RM0454 section 3.7)

struct FlashRegisters {
  uint32_t ACR;  // 0x00
};

namespace flash {
inline constexpr Field kLatency{0, 3};         // ACR LATENCY (wait states)
inline constexpr uint32_t kPrefetch = bit(8);  // ACR PRFTEN
}  // namespace flash

// ---------------------------------------------------------------------------
// SYSCFG (RM0454 section 8)

struct SyscfgRegisters {
  uint32_t CFGR1;  // 0x00
};

namespace syscfg {
inline constexpr uint32_t kUcpd1Strobe = bit(9);    // CFGR1 UCPD1_STROBE
inline constexpr uint32_t kUcpd2Strobe = bit(10);   // CFGR1 UCPD2_STROBE
}  // namespace syscfg

// ---------------------------------------------------------------------------
// GPIO (RM0454 section 6.4); the block layout is GPIO_TypeDef of platform.h.

namespace gpio {
inline constexpr unsigned kModeBitsPerPin = 2;     // MODER, OSPEEDR, PUPDR
inline constexpr unsigned kAlternateBitsPerPin = 4;  // AFRL/AFRH AFSELn
inline constexpr unsigned kPinsPerAlternateRegister = 8;
inline constexpr unsigned kResetShift = 16;        // BSRR BRn = bit 16 + n
}  // namespace gpio

// ---------------------------------------------------------------------------
// SPI1 (RM0454 section 32.7); layout SPI_TypeDef of platform.h.

namespace spi {
// CR1
inline constexpr uint32_t kClockPhase = bit(0);     // CPHA
inline constexpr uint32_t kClockPolarity = bit(1);  // CPOL
inline constexpr uint32_t kMaster = bit(2);         // MSTR
inline constexpr Field kBaudRate{3, 3};             // BR: fPCLK / 2^(n+1)
inline constexpr uint32_t kEnable = bit(6);         // SPE
inline constexpr uint32_t kLsbFirst = bit(7);       // LSBFIRST
inline constexpr uint32_t kInternalSelect = bit(8); // SSI
inline constexpr uint32_t kSoftwareSelect = bit(9); // SSM
inline constexpr uint32_t kReceiveOnly = bit(10);   // RXONLY
inline constexpr uint32_t kCrcEnable = bit(13);     // CRCEN
inline constexpr uint32_t kBidirectional = bit(15); // BIDIMODE
// CR2
inline constexpr uint32_t kSelectOutput = bit(2);   // SSOE
inline constexpr uint32_t kSelectPulse = bit(3);    // NSSP
inline constexpr uint32_t kTiMode = bit(4);         // FRF
inline constexpr Field kDataSize{8, 4};             // DS: n + 1 bits per frame
inline constexpr uint32_t kRxThreshold8Bit = bit(12);  // FRXTH: RXNE at one byte
// SR
inline constexpr uint32_t kRxNotEmpty = bit(0);     // RXNE
inline constexpr uint32_t kTxEmpty = bit(1);        // TXE
inline constexpr uint32_t kOverrun = bit(6);        // OVR
inline constexpr uint32_t kBusy = bit(7);           // BSY
inline constexpr Field kRxFifoLevel{9, 2};          // FRLVL
inline constexpr Field kTxFifoLevel{11, 2};         // FTLVL
}  // namespace spi

// ---------------------------------------------------------------------------
// USART2 (RM0454 section 33.8); layout USART_TypeDef of platform.h.

namespace usart {
// CR1
inline constexpr uint32_t kEnable = bit(0);           // UE
inline constexpr uint32_t kReceiverEnable = bit(2);   // RE
inline constexpr uint32_t kTransmitterEnable = bit(3);  // TE
inline constexpr uint32_t kParitySelect = bit(9);     // PS
inline constexpr uint32_t kParityControl = bit(10);   // PCE
inline constexpr uint32_t kWordLength0 = bit(12);     // M0
inline constexpr uint32_t kOversampling8 = bit(15);   // OVER8
inline constexpr uint32_t kWordLength1 = bit(28);     // M1
inline constexpr uint32_t kFifoEnable = bit(29);      // FIFOEN
// CR2
inline constexpr uint32_t kClockEnable = bit(11);     // CLKEN
inline constexpr Field kStopBits{12, 2};              // STOP
inline constexpr uint32_t kLinMode = bit(14);         // LINEN
// CR3
inline constexpr uint32_t kIrdaMode = bit(1);         // IREN
inline constexpr uint32_t kHalfDuplex = bit(3);       // HDSEL
inline constexpr uint32_t kSmartcardMode = bit(5);    // SCEN
inline constexpr uint32_t kRtsEnable = bit(8);        // RTSE
inline constexpr uint32_t kCtsEnable = bit(9);        // CTSE
inline constexpr uint32_t kOneBitSampling = bit(11);  // ONEBIT
inline constexpr Field kRxFifoThreshold{25, 3};       // RXFTCFG
inline constexpr Field kTxFifoThreshold{29, 3};       // TXFTCFG
// ISR
inline constexpr uint32_t kTransmitComplete = bit(6);   // TC
inline constexpr uint32_t kTxNotFull = bit(7);          // TXE (TXFNF with the FIFO on)
inline constexpr uint32_t kTransmitterAck = bit(21);    // TEACK
inline constexpr uint32_t kReceiverAck = bit(22);       // REACK
// PRESC
inline constexpr Field kPrescaler{0, 4};                // PRESCALER
}  // namespace usart

// ---------------------------------------------------------------------------
// I2C1 (RM0454 section 31.7); layout I2C_TypeDef of platform.h.

namespace i2c {
// CR1
inline constexpr uint32_t kEnable = bit(0);           // PE
inline constexpr uint32_t kTxInterrupt = bit(1);      // TXIE
inline constexpr uint32_t kRxInterrupt = bit(2);      // RXIE
inline constexpr uint32_t kAddressInterrupt = bit(3); // ADDRIE
inline constexpr uint32_t kNackInterrupt = bit(4);    // NACKIE
inline constexpr uint32_t kStopInterrupt = bit(5);    // STOPIE
inline constexpr uint32_t kErrorInterrupt = bit(7);   // ERRIE
inline constexpr Field kDigitalFilter{8, 4};          // DNF
inline constexpr uint32_t kAnalogFilterOff = bit(12); // ANFOFF
inline constexpr uint32_t kNoStretch = bit(17);       // NOSTRETCH
inline constexpr uint32_t kGeneralCall = bit(19);     // GCEN
inline constexpr uint32_t kAllInterrupts = 0xFEu;     // TXIE..ERRIE, bits 1-7
// CR2
inline constexpr uint32_t kNack = bit(15);            // NACK
// OAR1
inline constexpr Field kOwnAddress1{0, 10};           // OA1 (7-bit address in [7:1])
inline constexpr uint32_t kOwnAddress1TenBit = bit(10);  // OA1MODE
inline constexpr uint32_t kOwnAddress1Enable = bit(15);  // OA1EN
// OAR2
inline constexpr Field kOwnAddress2{1, 7};            // OA2
inline constexpr Field kOwnAddress2Mask{8, 3};        // OA2MSK
inline constexpr uint32_t kOwnAddress2Enable = bit(15);  // OA2EN
// TIMINGR: bits 27..24 are reserved
inline constexpr uint32_t kTimingMask = 0xF0FFFFFFu;
// ISR
inline constexpr uint32_t kTxEmpty = bit(0);          // TXE (software sets it to flush TXDR)
inline constexpr uint32_t kTxRequest = bit(1);        // TXIS
inline constexpr uint32_t kRxNotEmpty = bit(2);       // RXNE
inline constexpr uint32_t kAddressMatch = bit(3);     // ADDR
inline constexpr uint32_t kNackReceived = bit(4);     // NACKF
inline constexpr uint32_t kStopDetected = bit(5);     // STOPF
inline constexpr uint32_t kBusError = bit(8);         // BERR
inline constexpr uint32_t kArbitrationLost = bit(9);  // ARLO
inline constexpr uint32_t kOverrun = bit(10);         // OVR
inline constexpr uint32_t kMasterReads = bit(16);     // DIR: slave transmitter
// ICR
inline constexpr uint32_t kClearAddress = bit(3);     // ADDRCF
inline constexpr uint32_t kClearNack = bit(4);        // NACKCF
inline constexpr uint32_t kClearStop = bit(5);        // STOPCF
inline constexpr uint32_t kClearBusError = bit(8);    // BERRCF
inline constexpr uint32_t kClearArbitrationLost = bit(9);  // ARLOCF
inline constexpr uint32_t kClearOverrun = bit(10);    // OVRCF
}  // namespace i2c

// ---------------------------------------------------------------------------
// Cortex-M0+ core: SysTick, NVIC, SCB (ARMv6-M B3.3, B3.4, B3.2)

struct SysTickRegisters {
  uint32_t CSR;    // 0x00 SYST_CSR
  uint32_t RVR;    // 0x04 SYST_RVR
  uint32_t CVR;    // 0x08 SYST_CVR
  uint32_t CALIB;  // 0x0C SYST_CALIB
};
static_assert(offsetof(SysTickRegisters, CVR) == 0x08);

namespace systick {
inline constexpr uint32_t kEnable = bit(0);          // ENABLE
inline constexpr uint32_t kInterrupt = bit(1);       // TICKINT
inline constexpr uint32_t kProcessorClock = bit(2);  // CLKSOURCE
inline constexpr uint32_t kMaxReload = 0x00FFFFFFu;  // RELOAD is 24 bits
}  // namespace systick

struct NvicRegisters {
  uint32_t ISER;           // 0x000
  uint32_t unused_004[31];
  uint32_t ICER;           // 0x080
  uint32_t unused_084[31];
  uint32_t ISPR;           // 0x100
  uint32_t unused_104[31];
  uint32_t ICPR;           // 0x180
  uint32_t unused_184[95];
  uint32_t IPR[8];         // 0x300: one priority byte per interrupt, word access only
};
static_assert(offsetof(NvicRegisters, ICER) == 0x080);
static_assert(offsetof(NvicRegisters, ISPR) == 0x100);
static_assert(offsetof(NvicRegisters, ICPR) == 0x180);
static_assert(offsetof(NvicRegisters, IPR) == 0x300);

struct ScbRegisters {
  uint32_t CPUID;      // 0x00
  uint32_t ICSR;       // 0x04
  uint32_t VTOR;       // 0x08
  uint32_t AIRCR;      // 0x0C
  uint32_t SCR;        // 0x10
  uint32_t CCR;        // 0x14
  uint32_t unused_18;  // 0x18 (SHPR1 does not exist on ARMv6-M)
  uint32_t SHPR[2];    // 0x1C SHPR2 (SVCall), 0x20 SHPR3 (PendSV, SysTick)
};
static_assert(offsetof(ScbRegisters, SHPR) == 0x1C);

namespace nvic {
inline constexpr unsigned kPriorityBits = 2;  // implemented: bits [7:6] of each byte
inline constexpr unsigned kPriorityShift = 8 - kPriorityBits;
inline constexpr unsigned kFirstShprException = 8;  // SHPR2 holds exceptions 8..11
}  // namespace nvic

// ---------------------------------------------------------------------------
// Access. Each block is reached through one volatile reference.

inline volatile RccRegisters &rcc_block() { return *reinterpret_cast<volatile RccRegisters *>(kRccBase); }
inline volatile PwrRegisters &pwr_block() { return *reinterpret_cast<volatile PwrRegisters *>(kPwrBase); }
inline volatile FlashRegisters &flash_block() {
  return *reinterpret_cast<volatile FlashRegisters *>(kFlashBase);
}
inline volatile SyscfgRegisters &syscfg_block() {
  return *reinterpret_cast<volatile SyscfgRegisters *>(kSyscfgBase);
}
inline volatile SysTickRegisters &systick_block() {
  return *reinterpret_cast<volatile SysTickRegisters *>(kSysTickBase);
}
inline volatile NvicRegisters &nvic_block() { return *reinterpret_cast<volatile NvicRegisters *>(kNvicBase); }
inline volatile ScbRegisters &scb_block() { return *reinterpret_cast<volatile ScbRegisters *>(kScbBase); }

}  // namespace chip
