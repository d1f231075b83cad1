// Every address, offset, bit and interrupt number that the chip backend and
// platform.h define, checked against the register facts (from ST's SVD and
// the ARMv6-M architecture).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "platform.h"
#include "stm32g070_registers.h"

namespace {

using nlohmann::json;

// The lambda runs on the first call and its result is kept, so the file is read once and the
// references handed out by the helpers below stay valid for the whole program. If the file cannot
// be opened, the test that asked first gets the failure message, and the empty object makes later
// lookups throw, which GoogleTest reports as failures too.
const json &facts() {
  static const json loaded = [] {
    std::ifstream file(HALYARD_REGISTER_FACTS);
    if (!file) {
      ADD_FAILURE() << "cannot open " << HALYARD_REGISTER_FACTS;
      return json::object();
    }
    // Malformed JSON throws here. The static then stays uninitialised, so the next call tries to
    // load the file again.
    return json::parse(file);
  }();
  return loaded;
}

// Addresses and offsets are stored as strings in the facts. Base 16 accepts them with or without a
// 0x prefix, so "0x1C" and "1C" both give 28. A value that is not a string, or has no leading hex
// digits, throws.
uint64_t hex(const json &value) { return std::stoull(value.get<std::string>(), nullptr, 16); }

// Lookups use at() because it throws on a missing key, while operator[] on a const json object
// requires that the key exists. A misspelt block name therefore fails its test with an exception.
const json &block(const std::string &name) { return facts().at("peripherals").at(name); }

// Goes through block(), so a missing block, a missing register list and a missing register all end
// in an exception, never in a default value that a comparison could match by chance.
const json &reg(const std::string &block_name, const std::string &reg_name) {
  return block(block_name).at("registers").at(reg_name);
}

// Builds a field's mask in place from its width and offset. A field 3 bits wide at bit 11 gives (1
// << 3) - 1 = 7, shifted to 0x3800. The arithmetic is done in 64 bits so that a field 32 bits wide
// works as well: 0x1'0000'0000 - 1 is 0xFFFFFFFF. Bits above 31 would be lost in the final cast,
// so width and offset together must not exceed 32.
uint32_t field_mask(const std::string &block_name, const std::string &reg_name, const std::string &field) {
  const json &f = reg(block_name, reg_name).at("fields").at(field);
  // Unlike the addresses, width and offset are plain JSON numbers and convert implicitly; a string
  // here would throw.
  const unsigned width = f.at("bit_width");
  const unsigned offset = f.at("bit_offset");
  return static_cast<uint32_t>(((width == 32 ? 0x1'0000'0000ull : (1ull << width)) - 1u) << offset);
}

// --- base addresses -------------------------------------------------------

struct BaseCase {
  // Serves as the key in the facts and as the test's name, so it may hold only letters, digits and
  // underscores.
  const char *block;
  // An integer wide enough for a pointer, because the table mixes address constants with the
  // platform's instance pointers.
  std::uintptr_t ours;
};

// Adds nothing to the base class. A separate fixture type for each kind of case is what binds its
// parameter type to its tests.
class BaseAddress : public ::testing::TestWithParam<BaseCase> {};

// One overload for each case type. byCase is generic and finds the right one by argument-dependent
// lookup when it is instantiated, which is why the overloads further down work although they are
// declared after it.
std::string nameOf(const BaseCase &c) { return c.block; }

// Each case is named by the facts it looks up (block, register, field).
constexpr auto byCase = [](const auto &info) { return nameOf(info.param); };

TEST_P(BaseAddress, MatchesFacts) {
  EXPECT_EQ(GetParam().ours, hex(block(GetParam().block).at("base_address"))) << GetParam().block;
}

// A register's address is its block's base plus its offset, so this table and the RegisterOffset
// tables only prove an address together. When a block is added, it needs an entry here as well as
// its offsets there.
INSTANTIATE_TEST_SUITE_P(
    Chip, BaseAddress,
    ::testing::Values(BaseCase{"RCC", chip::kRccBase}, BaseCase{"PWR", chip::kPwrBase},
                      BaseCase{"FLASH", chip::kFlashBase}, BaseCase{"SYSCFG", chip::kSyscfgBase},
                      BaseCase{"SysTick", chip::kSysTickBase}, BaseCase{"NVIC", chip::kNvicBase},
                      BaseCase{"SCB", chip::kScbBase},
                      // platform_instances.h: the handles' Instance pointers
                      BaseCase{"GPIOA", reinterpret_cast<std::uintptr_t>(GPIOA)},
                      BaseCase{"GPIOB", reinterpret_cast<std::uintptr_t>(GPIOB)},
                      BaseCase{"GPIOC", reinterpret_cast<std::uintptr_t>(GPIOC)},
                      BaseCase{"GPIOD", reinterpret_cast<std::uintptr_t>(GPIOD)},
                      BaseCase{"GPIOF", reinterpret_cast<std::uintptr_t>(GPIOF)},
                      BaseCase{"SPI1", reinterpret_cast<std::uintptr_t>(SPI1)},
                      BaseCase{"USART2", reinterpret_cast<std::uintptr_t>(USART2)},
                      BaseCase{"I2C1", reinterpret_cast<std::uintptr_t>(I2C1)}),
    byCase);

// --- register offsets -----------------------------------------------------

struct OffsetCase {
  const char *block;
  // The name as the facts spell it, which need not match our member: an array member such as IPR
  // is looked up as IPR0 or IPR7.
  const char *reg;
  std::size_t ours;
};

class RegisterOffset : public ::testing::TestWithParam<OffsetCase> {};

// The block is part of the name because registers of different blocks share names: RCC_CR1 would
// not say enough if SPI1_CR1 and USART2_CR1 were both called CR1, and GoogleTest rejects duplicate
// names within an instantiation.
std::string nameOf(const OffsetCase &c) { return std::string(c.block) + "_" + c.reg; }

// The offsets come from the struct layouts, so a reserved gap of the wrong size shows up in the
// listed registers behind it, not in the gap itself. A register that no table lists is not
// checked.
TEST_P(RegisterOffset, MatchesFacts) {
  const OffsetCase &c = GetParam();
  EXPECT_EQ(c.ours, hex(reg(c.block, c.reg).at("offset"))) << c.block << "." << c.reg;
}

// Array members are checked at chosen elements. IPR0 fixes the start of the priority registers,
// and IPR7, 7 * 4 = 28 bytes further, fixes the word size and position of the last one. SHPR
// begins with SHPR2, since ARMv6-M has no SHPR1, so element 0 is SHPR2 and element 1 is SHPR3.
INSTANTIATE_TEST_SUITE_P(
    BackendBlocks, RegisterOffset,
    ::testing::Values(OffsetCase{"RCC", "CR", offsetof(chip::RccRegisters, CR)},
                      OffsetCase{"RCC", "CFGR", offsetof(chip::RccRegisters, CFGR)},
                      OffsetCase{"RCC", "IOPENR", offsetof(chip::RccRegisters, IOPENR)},
                      OffsetCase{"RCC", "APBENR1", offsetof(chip::RccRegisters, APBENR1)},
                      OffsetCase{"RCC", "APBENR2", offsetof(chip::RccRegisters, APBENR2)},
                      OffsetCase{"RCC", "CCIPR", offsetof(chip::RccRegisters, CCIPR)},
                      OffsetCase{"PWR", "CR1", offsetof(chip::PwrRegisters, CR1)},
                      OffsetCase{"PWR", "SR2", offsetof(chip::PwrRegisters, SR2)},
                      OffsetCase{"FLASH", "ACR", offsetof(chip::FlashRegisters, ACR)},
                      OffsetCase{"SYSCFG", "CFGR1", offsetof(chip::SyscfgRegisters, CFGR1)},
                      OffsetCase{"SysTick", "CSR", offsetof(chip::SysTickRegisters, CSR)},
                      OffsetCase{"SysTick", "RVR", offsetof(chip::SysTickRegisters, RVR)},
                      OffsetCase{"SysTick", "CVR", offsetof(chip::SysTickRegisters, CVR)},
                      OffsetCase{"NVIC", "ISER", offsetof(chip::NvicRegisters, ISER)},
                      OffsetCase{"NVIC", "ICER", offsetof(chip::NvicRegisters, ICER)},
                      OffsetCase{"NVIC", "IPR0", offsetof(chip::NvicRegisters, IPR)},
                      OffsetCase{"NVIC", "IPR7", offsetof(chip::NvicRegisters, IPR) + 7 * sizeof(uint32_t)},
                      OffsetCase{"SCB", "SHPR2", offsetof(chip::ScbRegisters, SHPR)},
                      OffsetCase{"SCB", "SHPR3", offsetof(chip::ScbRegisters, SHPR) + sizeof(uint32_t)}),
    byCase);

// The ports share GPIO_TypeDef, so checking the layout against GPIOA covers the others. AFR is an
// array of two words: AFRL for pins 0 to 7, then AFRH for pins 8 to 15 four bytes later.
INSTANTIATE_TEST_SUITE_P(
    PlatformStructs, RegisterOffset,
    ::testing::Values(
        OffsetCase{"GPIOA", "MODER", offsetof(GPIO_TypeDef, MODER)},
        OffsetCase{"GPIOA", "OTYPER", offsetof(GPIO_TypeDef, OTYPER)},
        OffsetCase{"GPIOA", "OSPEEDR", offsetof(GPIO_TypeDef, OSPEEDR)},
        OffsetCase{"GPIOA", "PUPDR", offsetof(GPIO_TypeDef, PUPDR)},
        OffsetCase{"GPIOA", "IDR", offsetof(GPIO_TypeDef, IDR)},
        OffsetCase{"GPIOA", "ODR", offsetof(GPIO_TypeDef, ODR)},
        OffsetCase{"GPIOA", "BSRR", offsetof(GPIO_TypeDef, BSRR)},
        OffsetCase{"GPIOA", "LCKR", offsetof(GPIO_TypeDef, LCKR)},
        OffsetCase{"GPIOA", "AFRL", offsetof(GPIO_TypeDef, AFR)},
        OffsetCase{"GPIOA", "AFRH", offsetof(GPIO_TypeDef, AFR) + sizeof(uint32_t)},
        OffsetCase{"GPIOA", "BRR", offsetof(GPIO_TypeDef, BRR)},
        OffsetCase{"SPI1", "CR1", offsetof(SPI_TypeDef, CR1)}, OffsetCase{"SPI1", "CR2", offsetof(SPI_TypeDef, CR2)},
        OffsetCase{"SPI1", "SR", offsetof(SPI_TypeDef, SR)}, OffsetCase{"SPI1", "DR", offsetof(SPI_TypeDef, DR)},
        OffsetCase{"SPI1", "CRCPR", offsetof(SPI_TypeDef, CRCPR)},
        OffsetCase{"SPI1", "I2SPR", offsetof(SPI_TypeDef, I2SPR)},
        OffsetCase{"USART2", "CR1", offsetof(USART_TypeDef, CR1)},
        OffsetCase{"USART2", "CR2", offsetof(USART_TypeDef, CR2)},
        OffsetCase{"USART2", "CR3", offsetof(USART_TypeDef, CR3)},
        OffsetCase{"USART2", "BRR", offsetof(USART_TypeDef, BRR)},
        OffsetCase{"USART2", "RQR", offsetof(USART_TypeDef, RQR)},
        OffsetCase{"USART2", "ISR", offsetof(USART_TypeDef, ISR)},
        OffsetCase{"USART2", "ICR", offsetof(USART_TypeDef, ICR)},
        OffsetCase{"USART2", "RDR", offsetof(USART_TypeDef, RDR)},
        OffsetCase{"USART2", "TDR", offsetof(USART_TypeDef, TDR)},
        OffsetCase{"USART2", "PRESC", offsetof(USART_TypeDef, PRESC)},
        OffsetCase{"I2C1", "CR1", offsetof(I2C_TypeDef, CR1)}, OffsetCase{"I2C1", "CR2", offsetof(I2C_TypeDef, CR2)},
        OffsetCase{"I2C1", "OAR1", offsetof(I2C_TypeDef, OAR1)},
        OffsetCase{"I2C1", "OAR2", offsetof(I2C_TypeDef, OAR2)},
        OffsetCase{"I2C1", "TIMINGR", offsetof(I2C_TypeDef, TIMINGR)},
        OffsetCase{"I2C1", "ISR", offsetof(I2C_TypeDef, ISR)}, OffsetCase{"I2C1", "ICR", offsetof(I2C_TypeDef, ICR)},
        OffsetCase{"I2C1", "RXDR", offsetof(I2C_TypeDef, RXDR)},
        OffsetCase{"I2C1", "TXDR", offsetof(I2C_TypeDef, TXDR)}),
    byCase);

// --- bits and fields ------------------------------------------------------

struct BitsCase {
  // Block, register and field are the three keys that field_mask follows through the facts, and
  // joined by underscores they name the test.
  const char *block;
  const char *reg;
  const char *field;
  uint32_t ours;  // the mask our definition covers
};

// Takes whole masks, so a single bit and a field several bits wide go through the same comparison.
class FieldMask : public ::testing::TestWithParam<BitsCase> {};

// The same field may appear in several instantiations, as RCC_CR_HSEON does. The instantiation's
// prefix keeps those test names apart, so uniqueness is only needed within one table.
std::string nameOf(const BitsCase &c) { return std::string(c.block) + "_" + c.reg + "_" + c.field; }

// Compares for equality, so a mask that is too wide or too narrow fails just like one in the wrong
// place.
TEST_P(FieldMask, MatchesFacts) {
  const BitsCase &c = GetParam();
  EXPECT_EQ(c.ours, field_mask(c.block, c.reg, c.field)) << c.block << "." << c.reg << "." << c.field;
}

namespace rcc = chip::rcc;
namespace spi = chip::spi;
namespace usart = chip::usart;
namespace i2c = chip::i2c;

// Single-bit constants are masks already and are passed as they stand. Wider fields are described
// by an object, and its mask() gives the bits it covers. Passing a field's value or its shift
// instead would not match the facts.
INSTANTIATE_TEST_SUITE_P(
    RccPwrFlashSyscfg, FieldMask,
    ::testing::Values(
        BitsCase{"RCC", "CR", "HSIRDY", rcc::kHsiReady}, BitsCase{"RCC", "CR", "HSIDIV", rcc::kHsiDivider.mask()},
        BitsCase{"RCC", "CR", "HSEON", rcc::kHseOn}, BitsCase{"RCC", "CR", "HSERDY", rcc::kHseReady},
        BitsCase{"RCC", "CR", "HSEBYP", rcc::kHseBypass}, BitsCase{"RCC", "CFGR", "SW", rcc::kSysclkSwitch.mask()},
        BitsCase{"RCC", "CFGR", "SWS", rcc::kSysclkStatus.mask()},
        BitsCase{"RCC", "CFGR", "HPRE", rcc::kAhbPrescaler.mask()},
        BitsCase{"RCC", "CFGR", "PPRE", rcc::kApbPrescaler.mask()},
        BitsCase{"RCC", "IOPENR", "GPIOAEN", rcc::kGpioAClock}, BitsCase{"RCC", "IOPENR", "GPIOBEN", rcc::kGpioBClock},
        BitsCase{"RCC", "IOPENR", "GPIOCEN", rcc::kGpioCClock}, BitsCase{"RCC", "IOPENR", "GPIODEN", rcc::kGpioDClock},
        BitsCase{"RCC", "IOPENR", "GPIOFEN", rcc::kGpioFClock},
        BitsCase{"RCC", "APBENR1", "USART2EN", rcc::kUsart2Clock},
        BitsCase{"RCC", "APBENR1", "I2C1EN", rcc::kI2c1Clock}, BitsCase{"RCC", "APBENR1", "PWREN", rcc::kPwrClock},
        BitsCase{"RCC", "APBENR2", "SYSCFGEN", rcc::kSyscfgClock},
        BitsCase{"RCC", "APBENR2", "SPI1EN", rcc::kSpi1Clock},
        BitsCase{"RCC", "CCIPR", "USART1SEL", rcc::kUsart1Kernel.mask()},
        BitsCase{"RCC", "CCIPR", "USART2SEL", rcc::kUsart2Kernel.mask()},
        BitsCase{"RCC", "CCIPR", "I2C1SEL", rcc::kI2c1Kernel.mask()},
        BitsCase{"PWR", "CR1", "VOS", chip::pwr::kVoltageRange.mask()},
        BitsCase{"PWR", "SR2", "VOSF", chip::pwr::kVoltageChanging},
        BitsCase{"FLASH", "ACR", "LATENCY", chip::flash::kLatency.mask()},
        BitsCase{"FLASH", "ACR", "PRFTEN", chip::flash::kPrefetch},
        BitsCase{"SYSCFG", "CFGR1", "UCPD1_STROBE", chip::syscfg::kUcpd1Strobe},
        BitsCase{"SYSCFG", "CFGR1", "UCPD2_STROBE", chip::syscfg::kUcpd2Strobe}),
    byCase);

// The per-pin entries use pins other than the first of their register, because a wrong
// bits-per-pin constant would vanish when multiplied by 0. With two bits per pin, MODER1 is 0x3 <<
// 2 = 0xC and PUPDR15 is 0x3 << 30. AFRH starts at pin 8, so pin 9 has index 1 there and its four
// bits give 0xF0. In BSRR the reset half starts at bit 16, which puts BR3 at bit 19.
INSTANTIATE_TEST_SUITE_P(
    GpioSpi, FieldMask,
    ::testing::Values(
        BitsCase{"GPIOB", "MODER", "MODER1", chip::Field{1 * chip::gpio::kModeBitsPerPin, 2}.mask()},
        BitsCase{"GPIOB", "PUPDR", "PUPDR15", chip::Field{15 * chip::gpio::kModeBitsPerPin, 2}.mask()},
        BitsCase{"GPIOB", "AFRH", "AFSEL9", chip::Field{1 * chip::gpio::kAlternateBitsPerPin, 4}.mask()},
        BitsCase{"GPIOB", "BSRR", "BR3", 1u << (chip::gpio::kResetShift + 3)},
        BitsCase{"SPI1", "CR1", "CPHA", spi::kClockPhase}, BitsCase{"SPI1", "CR1", "CPOL", spi::kClockPolarity},
        BitsCase{"SPI1", "CR1", "MSTR", spi::kMaster}, BitsCase{"SPI1", "CR1", "BR", spi::kBaudRate.mask()},
        BitsCase{"SPI1", "CR1", "SPE", spi::kEnable}, BitsCase{"SPI1", "CR1", "LSBFIRST", spi::kLsbFirst},
        BitsCase{"SPI1", "CR1", "SSI", spi::kInternalSelect}, BitsCase{"SPI1", "CR1", "SSM", spi::kSoftwareSelect},
        BitsCase{"SPI1", "CR1", "RXONLY", spi::kReceiveOnly}, BitsCase{"SPI1", "CR1", "CRCEN", spi::kCrcEnable},
        BitsCase{"SPI1", "CR1", "BIDIMODE", spi::kBidirectional},
        BitsCase{"SPI1", "CR2", "SSOE", spi::kSelectOutput}, BitsCase{"SPI1", "CR2", "NSSP", spi::kSelectPulse},
        BitsCase{"SPI1", "CR2", "FRF", spi::kTiMode}, BitsCase{"SPI1", "CR2", "DS", spi::kDataSize.mask()},
        BitsCase{"SPI1", "CR2", "FRXTH", spi::kRxThreshold8Bit}, BitsCase{"SPI1", "SR", "RXNE", spi::kRxNotEmpty},
        BitsCase{"SPI1", "SR", "TXE", spi::kTxEmpty}, BitsCase{"SPI1", "SR", "OVR", spi::kOverrun},
        BitsCase{"SPI1", "SR", "BSY", spi::kBusy}, BitsCase{"SPI1", "SR", "FRLVL", spi::kRxFifoLevel.mask()},
        BitsCase{"SPI1", "SR", "FTLVL", spi::kTxFifoLevel.mask()}),
    byCase);

// The facts' spelling is the lookup key even where our constant has another name, as kTxNotFull
// has for TXE. The I2C flags are listed twice, once as status bits in ISR and once as the bits in
// ICR that clear them, because the two sets of constants are defined separately and could drift
// apart.
INSTANTIATE_TEST_SUITE_P(
    UsartI2c, FieldMask,
    ::testing::Values(
        BitsCase{"USART2", "CR1", "UE", usart::kEnable}, BitsCase{"USART2", "CR1", "RE", usart::kReceiverEnable},
        BitsCase{"USART2", "CR1", "TE", usart::kTransmitterEnable}, BitsCase{"USART2", "CR1", "PS", usart::kParitySelect},
        BitsCase{"USART2", "CR1", "PCE", usart::kParityControl}, BitsCase{"USART2", "CR1", "M0", usart::kWordLength0},
        BitsCase{"USART2", "CR1", "OVER8", usart::kOversampling8}, BitsCase{"USART2", "CR1", "M1", usart::kWordLength1},
        BitsCase{"USART2", "CR1", "FIFOEN", usart::kFifoEnable},
        BitsCase{"USART2", "CR2", "CLKEN", usart::kClockEnable},
        BitsCase{"USART2", "CR2", "STOP", usart::kStopBits.mask()}, BitsCase{"USART2", "CR2", "LINEN", usart::kLinMode},
        BitsCase{"USART2", "CR3", "IREN", usart::kIrdaMode}, BitsCase{"USART2", "CR3", "HDSEL", usart::kHalfDuplex},
        BitsCase{"USART2", "CR3", "SCEN", usart::kSmartcardMode}, BitsCase{"USART2", "CR3", "RTSE", usart::kRtsEnable},
        BitsCase{"USART2", "CR3", "CTSE", usart::kCtsEnable}, BitsCase{"USART2", "CR3", "ONEBIT", usart::kOneBitSampling},
        BitsCase{"USART2", "CR3", "RXFTCFG", usart::kRxFifoThreshold.mask()},
        BitsCase{"USART2", "CR3", "TXFTCFG", usart::kTxFifoThreshold.mask()},
        BitsCase{"USART2", "ISR", "TC", usart::kTransmitComplete}, BitsCase{"USART2", "ISR", "TXE", usart::kTxNotFull},
        BitsCase{"USART2", "ISR", "TEACK", usart::kTransmitterAck},
        BitsCase{"USART2", "ISR", "REACK", usart::kReceiverAck},
        BitsCase{"I2C1", "CR1", "PE", i2c::kEnable}, BitsCase{"I2C1", "CR1", "RXIE", i2c::kRxInterrupt},
        BitsCase{"I2C1", "CR1", "ADDRIE", i2c::kAddressInterrupt}, BitsCase{"I2C1", "CR1", "NACKIE", i2c::kNackInterrupt},
        BitsCase{"I2C1", "CR1", "STOPIE", i2c::kStopInterrupt}, BitsCase{"I2C1", "CR1", "ERRIE", i2c::kErrorInterrupt},
        BitsCase{"I2C1", "CR1", "DNF", i2c::kDigitalFilter.mask()},
        BitsCase{"I2C1", "CR1", "ANFOFF", i2c::kAnalogFilterOff}, BitsCase{"I2C1", "CR1", "NOSTRETCH", i2c::kNoStretch},
        BitsCase{"I2C1", "CR1", "GCEN", i2c::kGeneralCall}, BitsCase{"I2C1", "CR2", "NACK", i2c::kNack},
        BitsCase{"I2C1", "OAR1", "OA1MODE", i2c::kOwnAddress1TenBit},
        BitsCase{"I2C1", "OAR1", "OA1EN", i2c::kOwnAddress1Enable}, BitsCase{"I2C1", "OAR2", "OA2", i2c::kOwnAddress2.mask()},
        BitsCase{"I2C1", "OAR2", "OA2MSK", i2c::kOwnAddress2Mask.mask()},
        BitsCase{"I2C1", "OAR2", "OA2EN", i2c::kOwnAddress2Enable},
        BitsCase{"I2C1", "ISR", "RXNE", i2c::kRxNotEmpty}, BitsCase{"I2C1", "ISR", "ADDR", i2c::kAddressMatch},
        BitsCase{"I2C1", "ISR", "NACKF", i2c::kNackReceived}, BitsCase{"I2C1", "ISR", "STOPF", i2c::kStopDetected},
        BitsCase{"I2C1", "ISR", "BERR", i2c::kBusError}, BitsCase{"I2C1", "ISR", "ARLO", i2c::kArbitrationLost},
        BitsCase{"I2C1", "ISR", "OVR", i2c::kOverrun}, BitsCase{"I2C1", "ICR", "ADDRCF", i2c::kClearAddress},
        BitsCase{"I2C1", "ICR", "NACKCF", i2c::kClearNack}, BitsCase{"I2C1", "ICR", "STOPCF", i2c::kClearStop},
        BitsCase{"I2C1", "ICR", "BERRCF", i2c::kClearBusError},
        BitsCase{"I2C1", "ICR", "ARLOCF", i2c::kClearArbitrationLost},
        BitsCase{"I2C1", "ICR", "OVRCF", i2c::kClearOverrun}),
    byCase);

// platform.h values that are register bits as they stand.
INSTANTIATE_TEST_SUITE_P(
    PlatformValues, FieldMask,
    ::testing::Values(BitsCase{"RCC", "CR", "HSEON", RCC_HSE_ON},
                      BitsCase{"SYSCFG", "CFGR1", "UCPD1_STROBE", SYSCFG_UCPD1_STROBE},
                      BitsCase{"SYSCFG", "CFGR1", "UCPD2_STROBE", SYSCFG_UCPD2_STROBE},
                      BitsCase{"SPI1", "CR1", "SSM", SPI_NSS_SOFT}, BitsCase{"SPI1", "CR2", "NSSP", SPI_NSS_PULSE_ENABLE},
                      BitsCase{"USART2", "CR1", "TE", UART_MODE_TX}, BitsCase{"USART2", "CR1", "RE", UART_MODE_RX},
                      BitsCase{"USART2", "CR1", "FIFOEN", UART_FIFOMODE_ENABLE},
                      BitsCase{"I2C1", "CR1", "ANFOFF", I2C_ANALOGFILTER_DISABLE},
                      BitsCase{"I2C1", "ISR", "BERR", I2C_FLAG_BERR}, BitsCase{"I2C1", "ISR", "ARLO", I2C_FLAG_ARLO},
                      BitsCase{"I2C1", "ISR", "OVR", I2C_FLAG_OVR}),
    byCase);

// The SCB entries spell out the byte positions instead of using a chip constant. An exception's
// priority byte is its number modulo 4: 11 and 15 fall in byte 3, at bit 24, and 14 falls in byte
// 2, at bit 16. The entry for RELOAD works because the largest reload value has all bits of the
// field set, so it equals the field's mask.
INSTANTIATE_TEST_SUITE_P(
    Core, FieldMask,
    ::testing::Values(BitsCase{"SysTick", "CSR", "ENABLE", chip::systick::kEnable},
                      BitsCase{"SysTick", "CSR", "TICKINT", chip::systick::kInterrupt},
                      BitsCase{"SysTick", "CSR", "CLKSOURCE", chip::systick::kProcessorClock},
                      BitsCase{"SysTick", "RVR", "RELOAD", chip::systick::kMaxReload},
                      BitsCase{"SCB", "SHPR2", "PRI_11", 0xFFu << 24}, BitsCase{"SCB", "SHPR3", "PRI_14", 0xFFu << 16},
                      BitsCase{"SCB", "SHPR3", "PRI_15", 0xFFu << 24}),
    byCase);

// Masks that combine fields, and field values that platform.h gives already
// placed in their register.
TEST(FieldValues, PlacedConstantsMatchFacts) {
  // Bypass feeds an external clock in through the HSE input, and the oscillator still has to be
  // switched on for it, so the constant carries both bits.
  EXPECT_EQ(RCC_HSE_BYPASS, field_mask("RCC", "CR", "HSEON") | field_mask("RCC", "CR", "HSEBYP"));
  // With software slave select the SPI takes its select level from SSI. A master that sees it low
  // reports a mode fault and drops out of master mode, so SSI has to be set together with MSTR.
  EXPECT_EQ(SPI_MODE_MASTER, field_mask("SPI1", "CR1", "MSTR") | field_mask("SPI1", "CR1", "SSI"));
  // DS = 0111 selects 8-bit frames; BR = 010 divides by 8.
  const unsigned ds_shift = reg("SPI1", "CR2").at("fields").at("DS").at("bit_offset");
  // Only the position comes from the facts; the value 0x7 is written out here. With DS at bit 8
  // the result is 0x700. field_mask would not do, since it gives the field with all its bits set,
  // 0xF00.
  EXPECT_EQ(SPI_DATASIZE_8BIT, 0x7u << ds_shift);
  const unsigned br_shift = reg("SPI1", "CR1").at("fields").at("BR").at("bit_offset");
  EXPECT_EQ(SPI_BAUDRATEPRESCALER_8, 0x2u << br_shift);
  // BR = n divides by 2 to the power n + 1, so 001 gives 4 where 010 gives 8.
  EXPECT_EQ(SPI_BAUDRATEPRESCALER_4, 0x1u << br_shift);
  // VOS = 01 is range 1, 10 is range 2.
  const unsigned vos_shift = reg("PWR", "CR1").at("fields").at("VOS").at("bit_offset");
  // With VOS at bit 9 the two ranges are 0x200 and 0x400. Each sets one bit of the field, so
  // switching between them has to clear the old value first; or-ing the new one in would leave 11.
  EXPECT_EQ(PWR_REGULATOR_VOLTAGE_SCALE1, 0x1u << vos_shift);
  EXPECT_EQ(PWR_REGULATOR_VOLTAGE_SCALE2, 0x2u << vos_shift);
  // The I2C interrupt enables TXIE..ERRIE are bits 1-7 of CR1.
  uint32_t enables = 0;
  // Collects the enables by name, so the test fails if our mask misses one of them or covers a bit
  // that is not an interrupt enable. Bits 1 to 7 together are 0xFE, which leaves out PE at bit 0.
  for (const char *name : {"TXIE", "RXIE", "ADDRIE", "NACKIE", "STOPIE", "TCIE", "ERRIE"}) {
    enables |= field_mask("I2C1", "CR1", name);
  }
  EXPECT_EQ(i2c::kAllInterrupts, enables);
  // Reserved TIMINGR bits 27..24 sit between SCLDEL and PRESC.
  EXPECT_EQ(i2c::kTimingMask, field_mask("I2C1", "TIMINGR", "SCLL") | field_mask("I2C1", "TIMINGR", "SCLH") |
                                  field_mask("I2C1", "TIMINGR", "SDADEL") | field_mask("I2C1", "TIMINGR", "SCLDEL") |
                                  field_mask("I2C1", "TIMINGR", "PRESC"));
}

// The priority bits the backend writes are the ones the core implements.
TEST(FieldValues, PriorityBitsAreTheImplementedOnes) {
  // The outer mask cuts the shifted value back to one byte. With a shift of 6, 0xFF << 6 is
  // 0x3FC0, and 0xC0 remains: the top two bits of the byte.
  const uint32_t level_mask = (0xFFu << chip::nvic::kPriorityShift) & 0xFFu;
  // Multiplying by 0x01010101 copies the byte into all four positions, one for each interrupt in
  // an IPR word: 0xC0 becomes 0xC0C0C0C0. No carry arises, because the factor is at most 0xFF.
  EXPECT_EQ(level_mask * 0x01010101u, hex(reg("NVIC", "IPR5").at("implemented_mask")));
  // In SHPR3 only the upper two bytes, PRI_15 and PRI_14, belong to exceptions on this core, so
  // 0xC0 gives 0xC0C00000 and the lower half has to be zero.
  EXPECT_EQ(level_mask << 24 | level_mask << 16, hex(reg("SCB", "SHPR3").at("implemented_mask")));
  // The number of priority bits is defined once for the chip backend and once for the platform
  // header, and both have to change together.
  EXPECT_EQ(chip::nvic::kPriorityBits, __NVIC_PRIO_BITS);
}

// --- interrupt numbers ----------------------------------------------------

struct IrqCase {
  const char *svd_name;  // the SVD's name where it differs from the IRQn name
  IRQn_Type ours;
};

class InterruptNumber : public ::testing::TestWithParam<IrqCase> {};

std::string nameOf(const IrqCase &c) { return c.svd_name; }

TEST_P(InterruptNumber, MatchesFacts) {
  // The enumerator is cast to int so that both sides compare, and print on failure, as plain
  // numbers.
  EXPECT_EQ(static_cast<int>(GetParam().ours), facts().at("interrupts").at(GetParam().svd_name).get<int>())
      << GetParam().svd_name;
}

// Several keys differ from our enumerators because one vector serves several peripherals and the
// facts list them all: USART3_4_IRQn is found under USART3_USART4_LPUART1. SysTick is a core
// exception with a negative number and is covered by the test below instead.
INSTANTIATE_TEST_SUITE_P(
    Device, InterruptNumber,
    ::testing::Values(
        IrqCase{"WWDG", WWDG_IRQn}, IrqCase{"RTC_STAMP", RTC_TAMP_IRQn}, IrqCase{"FLASH", FLASH_IRQn},
        IrqCase{"RCC", RCC_IRQn}, IrqCase{"EXTI0_1", EXTI0_1_IRQn}, IrqCase{"EXTI2_3", EXTI2_3_IRQn},
        IrqCase{"EXTI4_15", EXTI4_15_IRQn}, IrqCase{"DMA1_Channel1", DMA1_Channel1_IRQn},
        IrqCase{"DMA1_Channel2_3", DMA1_Channel2_3_IRQn},
        IrqCase{"DMA1_Channel4_5_6_7_DMAMUX_DMA2_Channel1_2_3_4_5", DMA1_Ch4_7_DMAMUX1_OVR_IRQn},
        IrqCase{"ADC", ADC1_IRQn}, IrqCase{"TIM1_BRK_UP_TRG_COMP", TIM1_BRK_UP_TRG_COM_IRQn},
        IrqCase{"TIM1_CC", TIM1_CC_IRQn}, IrqCase{"TIM3", TIM3_IRQn}, IrqCase{"TIM6_DAC_LPTIM1", TIM6_IRQn},
        IrqCase{"TIM7_LPTIM2", TIM7_IRQn}, IrqCase{"TIM14", TIM14_IRQn}, IrqCase{"TIM15", TIM15_IRQn},
        IrqCase{"TIM16", TIM16_IRQn}, IrqCase{"TIM17", TIM17_IRQn}, IrqCase{"I2C1", I2C1_IRQn},
        IrqCase{"I2C2", I2C2_IRQn}, IrqCase{"SPI1", SPI1_IRQn}, IrqCase{"SPI2", SPI2_IRQn},
        IrqCase{"USART1", USART1_IRQn}, IrqCase{"USART2", USART2_IRQn},
        IrqCase{"USART3_USART4_LPUART1", USART3_4_IRQn}),
    byCase);

// The SysTick priority lands in SHPR3 PRI_15: exception 15 = SysTick_IRQn + 16.
TEST(InterruptNumbers, SysTickPriorityByteIsShpr3Pri15) {
  // SysTick_IRQn is -1, as device interrupts count from 0 and the core's exceptions lie below
  // them, so this gives 15.
  const int exception = SysTick_IRQn + 16;
  const json &pri = reg("SCB", "SHPR3").at("fields").at("PRI_" + std::to_string(exception));
  // Each SHPR word holds four exceptions. The array starts at SHPR2, whose first exception is 8,
  // so exception 15 gives (15 - 8) / 4 = 1, the second word, which must be SHPR3.
  const unsigned index = (exception - chip::nvic::kFirstShprException) / 4;
  EXPECT_EQ(offsetof(chip::ScbRegisters, SHPR) + index * sizeof(uint32_t), hex(reg("SCB", "SHPR3").at("offset")));
  // The lowest two bits of the exception number select the byte: 15 & 3 is 3, and 3 * 8 puts the
  // priority at bit 24.
  EXPECT_EQ((exception & 3) * 8, pri.at("bit_offset").get<unsigned>());
}

}  // namespace
