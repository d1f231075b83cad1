// Every register of the modelled blocks against the register facts file:
// address and reset value, read through the bus as the firmware would, and
// which bits software may write and which only the hardware changes.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "case_name.h"
#include "emulator/stm32g070.h"
#include "fake_board.h"
#include "register_facts.h"

namespace emulator {
namespace {

using testing::facts;
using testing::hex;

enum class Differs { kResetValue, kWritable, kReadOnly, kNotModelled };

// Where the model knowingly differs from the facts file, and why: the one
// list of such differences. Every other register and mask must match.
struct Difference {
  const char* reg;  // BLOCK.REGISTER, the file's names
  Differs what;
  uint32_t model;  // the model's value (unused for kNotModelled)
  const char* why;
};

constexpr Difference kDeliberate[] = {
    {"RCC.CR", Differs::kResetValue, 0x0000'0500,
     "RM0454: HSION and HSIRDY set after reset (HSI16 runs the core); the file's 0x63 sets no defined bit"},
    {"RCC.CR", Differs::kWritable, 0x010D'3B00, "HSIRDY, HSERDY and PLLRDY are flags only the oscillators set"},
    {"RCC.CR", Differs::kReadOnly, 0x0202'0400, "HSIRDY, HSERDY and PLLRDY: the SVD marks these flags read-write"},
    {"RCC.ICSCR", Differs::kResetValue, 0x0000'4000, "RM0454: HSITRIM resets to 64; HSICAL is a factory value (0 here)"},
    {"RCC.CFGR", Differs::kWritable, 0xFF00'7F07,
     "MCOPRE is a prescaler software selects (the SVD's read-only is a slip); MCO2SEL and MCO2PRE are larger G0 "
     "parts' only"},
    {"RCC.CFGR", Differs::kReadOnly, 0x0000'0038, "MCOPRE is read-write, see the row above"},
    {"RCC.PLLSYSCFGR", Differs::kWritable, 0xFF3F'7F73,
     "RM0454: PLLN is bits 14:8 (N up to 86); the SVD's 8-bit field takes in reserved bit 15"},
    {"RCC.IOPRSTR", Differs::kWritable, 0x0000'002F, "GPIOERST: this part has no port E"},
    {"RCC.IOPENR", Differs::kWritable, 0x0000'002F, "GPIOEEN: this part has no port E"},
    {"RCC.AHBRSTR", Differs::kWritable, 0x0000'1101, "DMA2RST: this part has no DMA2"},
    {"RCC.AHBENR", Differs::kWritable, 0x0000'1101, "DMA2EN: this part has no DMA2"},
    {"RCC.APBRSTR1", Differs::kWritable, 0x186E'4032,
     "TIM4, USART5, USART6, USB, SPI3 and I2C3 reset bits: larger G0 parts only"},
    {"RCC.APBENR1", Differs::kWritable, 0x186E'4C32,
     "TIM4, USART5, USART6, USB, SPI3 and I2C3 enable bits: larger G0 parts only"},
    {"RCC.AHBSMENR", Differs::kWritable, 0x0005'1303,
     "every bit that resets to 1 stays writable, so writing back a value read is no mistake (bits 16 and 18 have no "
     "field in the file); DMA2SMEN is bit 1 of that reset value"},
    {"RCC.APBSMENR1", Differs::kWritable, 0xFFFF'FFB7,
     "every bit that resets to 1 stays writable, so writing back a value read is no mistake"},
    {"RCC.CCIPR", Differs::kWritable, 0xC140'F00F, "USART3SEL: larger G0 parts only (USART3 has no kernel clock "
                                                   "choice here)"},
    {"RCC.CCIPR2", Differs::kWritable, 0, "I2S1SEL, I2S2SEL and USBSEL: larger G0 parts only"},
    {"PWR.CR1", Differs::kWritable, 0x0000'4738,
     "LPMS: Stop and Standby are not modelled, so a write there is reported rather than taken"},
    {"PWR.CR2", Differs::kWritable, 0, "USV is a USB part's"},
    {"FLASH.SR", Differs::kWritable, 0x0000'83FB, "BSY1 and CFGBSY are flags only the flash interface sets; BSY2 is "
                                                  "a dual-bank part's"},
    {"FLASH.SR", Differs::kReadOnly, 0x0005'0000, "BSY1 and CFGBSY: the SVD marks these flags read-write"},
    {"FLASH.CR", Differs::kWritable, 0xCB07'03FF,
     "PNB bits 12:10 select pages beyond this part's 128 KB; BKER and MER2 are dual-bank parts'"},
    {"FLASH.ACR", Differs::kReadOnly, 0x0000'0400,
     "bit 10 is set after reset (the file's 0x600) but has no field there: kept read-only, so that writing back a "
     "value read is no mistake"},
    {"FLASH.OPTR", Differs::kWritable, 0,
     "option bytes are loaded at reset and not programmable in the model: OPTR reads as loaded, writes are dropped"},
    {"FLASH.OPTR", Differs::kReadOnly, 0xFFFF'FFFF, "see the row above"},
    {"FLASH.WRP2AR", Differs::kNotModelled, 0, "second flash bank: larger parts only"},
    {"FLASH.WRP2BR", Differs::kNotModelled, 0, "second flash bank: larger parts only"},
    {"SYSCFG.CFGR1", Differs::kWritable, 0x00FF'07FB, "I2C3_FMP: larger G0 parts only"},
    {"SPI1.CR2", Differs::kResetValue, 0x0000'0700, "RM0454: DS resets to 0111, 8-bit frames"},
    {"SPI1.I2SCFGR", Differs::kWritable, 0x0000'1FBF,
     "bit 12 (ASTRTEN, asynchronous start) is writable as the model was written from RM0454; the SVD has no field "
     "there"},
    {"SPI1.I2SPR", Differs::kResetValue, 0x0000'0002, "RM0454: I2SDIV resets to 2"},
    {"SPI1.HWCFGR", Differs::kNotModelled, 0, "identification word, value unknown"},
    {"SPI1.VERR", Differs::kNotModelled, 0, "identification word, value unknown"},
    {"SPI1.IPIDR", Differs::kNotModelled, 0, "identification word, value unknown"},
    {"SPI1.SIDR", Differs::kNotModelled, 0, "identification word, value unknown"},
    {"GPIOA.IDR", Differs::kResetValue, 0x0000'2000,
     "not a stored value: PA13 (SWDIO) is pulled up after reset and reads high"},
};

void PrintTo(const Difference& row, std::ostream* out) { *out << row.reg; }

const Difference* deliberate(const std::string& reg, Differs what) {
  for (const Difference& row : kDeliberate) {
    if (row.reg == reg && row.what == what) return &row;
  }
  return nullptr;
}

// The model's value: the file's, unless the table says otherwise.
uint32_t expected(const std::string& reg, Differs what, uint32_t from_facts) {
  const Difference* row = deliberate(reg, what);
  return row != nullptr ? row->model : from_facts;
}

// The masks the file's fields give: bits of read-only fields, and bits of
// the others (read-write, write-only).
struct FieldMasks {
  uint32_t writable = 0;
  uint32_t read_only = 0;
};

FieldMasks fieldMasks(const nlohmann::json& reg) {
  FieldMasks masks;
  for (const auto& [name, field] : reg["fields"].items()) {
    const int width = field["bit_width"];
    const uint32_t bits = static_cast<uint32_t>(((uint64_t{1} << width) - 1) << field["bit_offset"].get<int>());
    (field["access"] == "read-only" ? masks.read_only : masks.writable) |= bits;
  }
  return masks;
}

class RegisterFacts : public ::testing::Test {
 protected:
  RegisterFacts() : chip(board, world, {}) { chip.reset(); }

  // Calls check(full name, facts entry, block, model row) for every register
  // of the modelled blocks that the model has; RCC first, as it comes out of
  // reset, then the others with their bus clocks on.
  template <class Check>
  void forEachRegister(Check check) {
    std::vector<RegisterBlock*> blocks{&chip.rcc()};
    for (Peripheral* peripheral : chip.all()) {
      if (peripheral != &chip.rcc()) blocks.push_back(&dynamic_cast<RegisterBlock&>(*peripheral));
    }
    for (RegisterBlock* block : blocks) {
      SCOPED_TRACE(block->name());
      ASSERT_TRUE(facts().at("peripherals").contains(block->name()));
      const nlohmann::json& json_block = facts().at("peripherals").at(block->name());
      EXPECT_EQ(hex(json_block["base_address"]), block->base());
      for (const auto& [reg_name, reg] : json_block["registers"].items()) {
        const std::string full = std::string(block->name()) + "." + reg_name;
        const uint32_t offset = hex(reg["offset"]);
        const RegisterInfo* row = nullptr;
        for (const RegisterInfo& info : block->registers()) {
          if (info.offset == offset) row = &info;
        }
        if (deliberate(full, Differs::kNotModelled) != nullptr) {
          EXPECT_EQ(row, nullptr) << full << " is modelled after all";
          continue;
        }
        ASSERT_NE(row, nullptr) << full << " at offset " << offset << " is missing";
        check(full, reg, *block, *row);
      }
      if (block == &chip.rcc()) {
        chip.rcc().write(0x34, 0x2F, 4);         // IOPENR: ports A-D, F
        chip.rcc().write(0x3C, 0x1022'0000, 4);  // APBENR1: PWR, I2C1, USART2
        chip.rcc().write(0x40, 0x0000'1001, 4);  // APBENR2: SPI1, SYSCFG
      }
    }
  }

  testing::FakeBoard board;
  models::BoardWorld world;
  Stm32g070Peripherals chip;
};

TEST_F(RegisterFacts, EveryResetValueMatchesTheFileOrADeliberateDifference) {
  forEachRegister([](const std::string& full, const nlohmann::json& reg, RegisterBlock& block,
                     const RegisterInfo& row) {
    const bool readable = reg["access"] != "write-only";
    EXPECT_EQ(readable ? block.read(row.offset, 4) : block.peek(row.offset),
              expected(full, Differs::kResetValue, hex(reg["reset_value"])))
        << full;
  });
}

TEST_F(RegisterFacts, EveryMaskMatchesTheFieldsOrADeliberateDifference) {
  forEachRegister([](const std::string& full, const nlohmann::json& reg, RegisterBlock&, const RegisterInfo& row) {
    const FieldMasks masks = fieldMasks(reg);
    if (reg["access"] == "read-only") {
      // A register software cannot write: all of it read-only in the model,
      // so that a write there is not taken for a write to reserved bits.
      EXPECT_EQ(row.writable, 0u) << full;
      EXPECT_EQ(row.read_only & masks.read_only, masks.read_only) << full;
      return;
    }
    EXPECT_EQ(row.writable, expected(full, Differs::kWritable, masks.writable)) << full;
    EXPECT_EQ(row.read_only, expected(full, Differs::kReadOnly, masks.read_only)) << full;
  });
}

// Each row names a register of the file and a value the file does not give:
// a row that no longer differs would hide the next change there.
class DeliberateDifference : public ::testing::TestWithParam<Difference> {};

TEST_P(DeliberateDifference, IsStillADifference) {
  const Difference& row = GetParam();
  const std::string name = row.reg;
  const std::string block = name.substr(0, name.find('.'));
  const std::string reg_name = name.substr(name.find('.') + 1);
  ASSERT_TRUE(facts()["peripherals"].contains(block)) << name;
  ASSERT_TRUE(facts()["peripherals"][block]["registers"].contains(reg_name)) << name;
  const nlohmann::json& reg = facts()["peripherals"][block]["registers"][reg_name];
  const FieldMasks masks = fieldMasks(reg);
  switch (row.what) {
    case Differs::kResetValue: EXPECT_NE(row.model, hex(reg["reset_value"])); break;
    case Differs::kWritable: EXPECT_NE(row.model, masks.writable); break;
    case Differs::kReadOnly: EXPECT_NE(row.model, masks.read_only); break;
    case Differs::kNotModelled: break;  // the register is in the file; forEachRegister checks the model lacks it
  }
  EXPECT_NE(std::string(row.why), "");
}

std::string differenceName(const ::testing::TestParamInfo<Difference>& info) {
  static constexpr const char* kWhat[] = {"ResetValue", "Writable", "ReadOnly", "NotModelled"};
  return halyard::testing::caseName(info.param.reg) + "_" + kWhat[static_cast<int>(info.param.what)];
}

INSTANTIATE_TEST_SUITE_P(Table, DeliberateDifference, ::testing::ValuesIn(kDeliberate), differenceName);

TEST(InterruptNumbers, ModelsRaiseTheLinesOfTheFactsFile) {
  EXPECT_EQ(facts()["interrupts"]["SPI1"], Spi::kIrq);
  EXPECT_EQ(facts()["interrupts"]["USART2"], Usart::kIrq);
  EXPECT_EQ(facts()["interrupts"]["I2C1"], I2c::kIrq);
  EXPECT_EQ(facts()["interrupts"]["RCC"], Rcc::kIrq);
}

}  // namespace
}  // namespace emulator
