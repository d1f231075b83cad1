// Every register of the modelled blocks against the register facts file:
// address and reset value, read through the bus as the firmware would.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "emulator/stm32g070.h"
#include "fake_board.h"

namespace emulator {
namespace {

uint32_t hex(const nlohmann::json& value) { return static_cast<uint32_t>(std::stoul(value.get<std::string>(), nullptr, 16)); }

// Where the model deliberately differs from the facts file, and why.
const std::map<std::string, uint32_t> kDeliberate = {
    // RM0454: HSION and HSIRDY set after reset (HSI16 runs the core); the
    // file's 0x63 sets no defined bit.
    {"RCC.CR", 0x0000'0500},
    // RM0454: HSITRIM resets to 64; HSICAL is a factory value (0 here).
    {"RCC.ICSCR", 0x0000'4000},
    // RM0454: DS resets to 0111, 8-bit frames.
    {"SPI1.CR2", 0x0000'0700},
    // RM0454: I2SDIV resets to 2.
    {"SPI1.I2SPR", 0x0000'0002},
    // Not a stored value: PA13 (SWDIO) is pulled up after reset and reads high.
    {"GPIOA.IDR", 0x0000'2000},
};

// Registers in the facts file that the model leaves out.
const std::set<std::string> kAbsent = {
    "FLASH.WRP2AR", "FLASH.WRP2BR",                              // second flash bank: larger parts only
    "SPI1.HWCFGR", "SPI1.VERR", "SPI1.IPIDR", "SPI1.SIDR",       // identification words, values unknown
};

TEST(ResetValues, EveryRegisterMatchesTheFactsFileOrADocumentedReason) {
  std::ifstream file(HALYARD_REGISTERS_JSON);
  ASSERT_TRUE(file) << "cannot open " << HALYARD_REGISTERS_JSON;
  const nlohmann::json facts = nlohmann::json::parse(file);

  testing::FakeBoard board;
  models::BoardWorld world;
  Stm32g070Peripherals chip(board, world, {});
  chip.reset();

  // RCC first, then switch every bus clock on so the other blocks answer.
  auto check_block = [&](RegisterBlock& block) {
    ASSERT_TRUE(facts.at("peripherals").contains(block.name())) << block.name();
    const nlohmann::json& json_block = facts.at("peripherals").at(block.name());
    EXPECT_EQ(hex(json_block["base_address"]), block.base()) << block.name();
    std::set<uint32_t> modelled;
    for (const RegisterInfo& info : block.registers()) modelled.insert(info.offset);
    for (const auto& [reg_name, reg] : json_block["registers"].items()) {
      const std::string full = std::string(block.name()) + "." + reg_name;
      const uint32_t offset = hex(reg["offset"]);
      if (kAbsent.contains(full)) {
        EXPECT_FALSE(modelled.contains(offset)) << full << " is modelled after all";
        continue;
      }
      ASSERT_TRUE(modelled.contains(offset)) << full << " at offset " << offset << " is missing";
      const uint32_t expected = kDeliberate.contains(full) ? kDeliberate.at(full) : hex(reg["reset_value"]);
      const bool readable = reg["access"] != "write-only";
      EXPECT_EQ(readable ? block.read(offset, 4) : block.peek(offset), expected) << full;
    }
  };
  check_block(chip.rcc());
  chip.rcc().write(0x34, 0x2F, 4);         // IOPENR: ports A-D, F
  chip.rcc().write(0x3C, 0x1022'0000, 4);  // APBENR1: PWR, I2C1, USART2
  chip.rcc().write(0x40, 0x0000'1001, 4);  // APBENR2: SPI1, SYSCFG
  for (Peripheral* peripheral : chip.all()) {
    if (peripheral == &chip.rcc()) continue;
    SCOPED_TRACE(peripheral->name());
    check_block(dynamic_cast<RegisterBlock&>(*peripheral));
  }
}

TEST(ResetValues, InterruptNumbersAndUnmodelledBlocksMatchTheFactsFile) {
  std::ifstream file(HALYARD_REGISTERS_JSON);
  ASSERT_TRUE(file);
  const nlohmann::json facts = nlohmann::json::parse(file);
  EXPECT_EQ(facts["interrupts"]["SPI1"], Spi::kIrq);
  EXPECT_EQ(facts["interrupts"]["USART2"], Usart::kIrq);
  EXPECT_EQ(facts["interrupts"]["I2C1"], I2c::kIrq);
  EXPECT_EQ(facts["interrupts"]["RCC"], Rcc::kIrq);
  for (const UnmodelledBlock& block : unmodelledBlocks()) {
    SCOPED_TRACE(block.name);
    ASSERT_TRUE(facts["svd_base_addresses"].contains(block.name));
    EXPECT_EQ(hex(facts["svd_base_addresses"][block.name]), block.base);
    if (facts["interrupts"].contains(block.name)) {
      EXPECT_EQ(facts["interrupts"][block.name], block.irq);
    }
    ASSERT_EQ(unmodelledBlockAt(block.base + 0x10)->name, std::string(block.name));
  }
  EXPECT_FALSE(unmodelledBlockAt(Spi::kBase).has_value());
}

}  // namespace
}  // namespace emulator
