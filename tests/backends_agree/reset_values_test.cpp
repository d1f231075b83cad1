// After a power-on reset the host backend and the emulator hold the same
// value in every register both of them model. The host keeps the GPIO ports,
// SPI1, USART2 and I2C1 as register blocks, FLASH_ACR and SYSCFG_CFGR1 as
// words, and RCC/PWR as clock state; the emulator keeps register tables.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "emulator/stm32g070.h"
#include "fake_board.h"
#include "firmware_stand_ins.h"

namespace {

struct HostBlock {
  const char* emulator_name;
  const volatile void* registers;
  std::size_t size;
};

// The host's register blocks, as they stand in the firmware's address space.
const HostBlock kHostBlocks[] = {
    {"GPIOA", GPIOA, sizeof(GPIO_TypeDef)}, {"GPIOB", GPIOB, sizeof(GPIO_TypeDef)},
    {"GPIOC", GPIOC, sizeof(GPIO_TypeDef)}, {"GPIOD", GPIOD, sizeof(GPIO_TypeDef)},
    {"GPIOF", GPIOF, sizeof(GPIO_TypeDef)}, {"SPI1", SPI1, sizeof(SPI_TypeDef)},
    {"USART2", USART2, sizeof(USART_TypeDef)}, {"I2C1", I2C1, sizeof(I2C_TypeDef)},
};

class ResetValuesAgree : public ::testing::Test {
 protected:
  void SetUp() override {
    stand_in::reset();
    host.reset();
    chip.reset();
    // Every bus clock on, so the emulator's blocks answer reads.
    chip.rcc().write(0x34, 0x2F, 4);         // IOPENR: ports A-D, F
    chip.rcc().write(0x3C, 0x1022'0000, 4);  // APBENR1: PWR, I2C1, USART2
    chip.rcc().write(0x40, 0x0000'1001, 4);  // APBENR2: SPI1, SYSCFG
  }

  emulator::RegisterBlock& emulatorBlock(const std::string& name) {
    for (emulator::Peripheral* peripheral : chip.all()) {
      if (name == peripheral->name()) return dynamic_cast<emulator::RegisterBlock&>(*peripheral);
    }
    throw std::out_of_range("no emulator block " + name);
  }

  host::Board& host = host::Board::instance();
  emulator::testing::FakeBoard board;
  models::BoardWorld world;
  emulator::Stm32g070Peripherals chip{board, world, {}};
};

TEST_F(ResetValuesAgree, EveryRegisterOfTheBlocksBothKeep) {
  int compared = 0;
  for (const HostBlock& block : kHostBlocks) {
    emulator::RegisterBlock& emulated = emulatorBlock(block.emulator_name);
    const auto* host_words = static_cast<const volatile uint32_t*>(block.registers);
    for (const emulator::RegisterInfo& info : emulated.registers()) {
      if (info.offset >= block.size) continue;  // a register the host does not keep
      // Read as the firmware would: IDR shows the pins' levels, ISR the flags.
      EXPECT_EQ(host_words[info.offset / 4], emulated.read(info.offset, 4))
          << block.emulator_name << "." << info.name;
      ++compared;
    }
  }
  EXPECT_EQ(compared, 5 * 11 + 9 + 12 + 11);  // every register of the host's blocks
}

TEST_F(ResetValuesAgree, FlashSyscfgAndTheClockTree) {
  EXPECT_EQ(host.flashAcr(), chip.flash().read(0x00, 4)) << "FLASH.ACR";
  EXPECT_EQ(host.syscfgCfgr1(), chip.syscfg().read(0x00, 4)) << "SYSCFG.CFGR1";
  // RCC_CR (HSI16 on, HSIDIV 1), CFGR (no dividers) and PWR_CR1 become the
  // host's clock state: the same clocks after reset.
  EXPECT_EQ(host.hclkHz(), chip.hclkHz());
  EXPECT_EQ(HAL_RCC_GetSysClockFreq(), chip.sysclkHz());
  EXPECT_EQ(HAL_RCC_GetPCLK1Freq(), chip.pclkHz());
}

}  // namespace
