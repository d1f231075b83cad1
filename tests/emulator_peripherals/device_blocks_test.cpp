// The chip's table of device blocks: each row against the register facts
// file (base, interrupt line, RCC enable and reset bits), and what the table
// drives: the clock gates, the resets through RCC, and the report for an
// address where this part has no block.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
#include <string>

#include "emulator/stm32g070.h"
#include "fake_board.h"
#include "register_facts.h"

namespace emulator {

// Failure messages name the row (gtest finds this by the row's namespace).
void PrintTo(const DeviceBlock& block, std::ostream* out) { *out << block.name; }

namespace {

using testing::facts;
using testing::hex;

// Blocks the file (from the SVD of the whole G0 family) describes that this
// part does not have (the file's caveats).
const std::set<std::string> kNotOnThisPart = {"TIM2",   "LPTIM1", "LPTIM2",   "UCPD1", "UCPD2",
                                              "DAC",    "COMP",   "HDMI_CEC", "LPUART", "DMA2"};

// The file's name of a block's interrupt line where it is not the block's.
const std::map<std::string, std::string> kLineNames = {
    {"RTC", "RTC_STAMP"},
    {"TAMP", "RTC_STAMP"},
    {"TIM1", "TIM1_BRK_UP_TRG_COMP"},
    {"TIM6", "TIM6_DAC_LPTIM1"},
    {"TIM7", "TIM7_LPTIM2"},
    {"USART3", "USART3_USART4_LPUART1"},
    {"USART4", "USART3_USART4_LPUART1"},
    {"DMA1", "DMA1_Channel1"},
    {"DMAMUX", "DMA1_Channel4_5_6_7_DMAMUX_DMA2_Channel1_2_3_4_5"},
    {"EXTI", "EXTI0_1"},
};

// The file's RCC field of a block's enable or reset bit where it is not the
// block's name with EN or RST.
const std::map<std::string, std::string> kRccFieldNames = {
    {"RTC.EN", "RTCAPBEN"}, {"TAMP.EN", "RTCAPBEN"}, {"DMAMUX.EN", "DMA1EN"}, {"DMAMUX.RST", "DMA1RST"}};

const char* enableRegister(RccBus bus) {
  static constexpr const char* kNames[] = {"IOPENR", "AHBENR", "APBENR1", "APBENR2"};
  return kNames[static_cast<int>(bus)];
}

const char* resetRegister(RccBus bus) {
  static constexpr const char* kNames[] = {"IOPRSTR", "AHBRSTR", "APBRSTR1", "APBRSTR2"};
  return kNames[static_cast<int>(bus)];
}

uint32_t rccOffset(const char* reg) { return hex(facts()["peripherals"]["RCC"]["registers"][reg]["offset"]); }

// The name of the RCC field at `bit` of `reg`, or "".
std::string rccField(const char* reg, int bit) {
  for (const auto& [name, field] : facts()["peripherals"]["RCC"]["registers"][reg]["fields"].items()) {
    if (field["bit_offset"] == bit && field["bit_width"] == 1) return name;
  }
  return "";
}

class ChipFixture {
 protected:
  ChipFixture() : chip(board, world, {}) { chip.reset(); }
  testing::FakeBoard board;
  models::BoardWorld world;
  Stm32g070Peripherals chip;
};

class DeviceBlockRow : public ChipFixture, public ::testing::TestWithParam<DeviceBlock> {};

TEST_P(DeviceBlockRow, MatchesTheFactsFile) {
  const DeviceBlock& row = GetParam();
  ASSERT_TRUE(facts()["svd_base_addresses"].contains(row.name));
  EXPECT_EQ(hex(facts()["svd_base_addresses"][row.name]), row.base);
  EXPECT_EQ(row.size, 0x400u);
  const std::string line = kLineNames.contains(row.name) ? kLineNames.at(row.name) : row.name;
  if (row.irq >= 0) {
    ASSERT_TRUE(facts()["interrupts"].contains(line)) << line;
    EXPECT_EQ(facts()["interrupts"][line], row.irq);
  } else {
    EXPECT_FALSE(facts()["interrupts"].contains(line)) << "the file gives " << row.name << " a line";
  }
  auto field_name = [&](const char* suffix) {
    const std::string key = std::string(row.name) + "." + suffix;
    return kRccFieldNames.contains(key) ? kRccFieldNames.at(key) : std::string(row.name) + suffix;
  };
  if (row.enable) {
    EXPECT_EQ(rccField(enableRegister(row.enable->bus), row.enable->bit), field_name("EN"));
  }
  if (row.reset) {
    EXPECT_EQ(rccField(resetRegister(row.reset->bus), row.reset->bit), field_name("RST"));
  }
}

// With its enable bit clear a modelled block reports every access and
// answers 0; with the bit set it answers. Setting its reset bit brings the
// block back to its reset values. A block without a model is left to the
// machine (nothing attached), and its reset is reported as a model gap.
TEST_P(DeviceBlockRow, ClockGateAndResetActOnItsModel) {
  const DeviceBlock& row = GetParam();
  Peripheral* device = chip.deviceAt(row.base);
  ASSERT_EQ(device, chip.model(row.name));
  if (device == nullptr) {
    ASSERT_EQ(row.model, nullptr);
    if (row.reset) {
      chip.rcc().write(rccOffset(resetRegister(row.reset->bus)), 1u << row.reset->bit, 4);
      ASSERT_EQ(board.reports.size(), 1u);
      EXPECT_EQ(board.reports[0].kind, ReportKind::kModelGap);
    }
    return;
  }
  auto& model = dynamic_cast<RegisterBlock&>(*device);
  EXPECT_EQ(std::string(model.name()), row.name);
  if (row.enable) {
    const uint32_t offset = rccOffset(enableRegister(row.enable->bus));
    chip.rcc().write(offset, chip.rcc().read(offset, 4) & ~(1u << row.enable->bit), 4);
    board.reports.clear();
    EXPECT_EQ(model.read(0, 4), 0u);
    EXPECT_TRUE(board.reported(ReportKind::kFirmwareMistake)) << "read with the clock off";
    chip.rcc().write(offset, 1u << row.enable->bit, 4);
  }
  // A bit software may set that is clear after reset, in the first register that has one.
  const RegisterInfo* probe = nullptr;
  for (const RegisterInfo& info : model.registers()) {
    if ((info.writable & ~info.reset_value) != 0) {
      probe = &info;
      break;
    }
  }
  ASSERT_NE(probe, nullptr);
  const uint32_t bit = (probe->writable & ~probe->reset_value) & -(probe->writable & ~probe->reset_value);
  board.reports.clear();
  model.write(probe->offset, probe->reset_value | bit, 4);
  EXPECT_TRUE(board.reports.empty()) << board.reports.front().what;
  ASSERT_EQ(model.peek(probe->offset), probe->reset_value | bit) << probe->name;
  if (row.reset) {
    chip.rcc().write(rccOffset(resetRegister(row.reset->bus)), 1u << row.reset->bit, 4);
    EXPECT_EQ(model.peek(probe->offset), probe->reset_value) << probe->name << " after the RCC reset";
    EXPECT_FALSE(board.reported(ReportKind::kModelGap));
  }
}

INSTANTIATE_TEST_SUITE_P(Stm32g070, DeviceBlockRow, ::testing::ValuesIn(stm32g070Blocks()),
                         [](const auto& info) { return std::string(info.param.name); });

// Every block of the file is a row of the table or a block this part lacks.
TEST(DeviceBlocks, TheTableAndTheMissingBlocksCoverTheFile) {
  std::set<std::string> rows;
  for (const DeviceBlock& row : stm32g070Blocks()) rows.insert(row.name);
  for (const auto& [name, base] : facts()["svd_base_addresses"].items()) {
    EXPECT_NE(rows.contains(name), kNotOnThisPart.contains(name)) << name;
  }
}

// The table's enable and reset bits are exactly the bits the RCC model
// lets software write in those registers.
TEST(DeviceBlocks, RccEnableAndResetRegistersHoldTheTablesBitsOnly) {
  testing::FakeBoard board;
  Rcc rcc(board, true);
  for (const RccBus bus : {RccBus::kIoPort, RccBus::kAhb, RccBus::kApb1, RccBus::kApb2}) {
    uint32_t enables = 0;
    uint32_t resets = 0;
    for (const DeviceBlock& row : stm32g070Blocks()) {
      if (row.enable && row.enable->bus == bus) enables |= 1u << row.enable->bit;
      if (row.reset && row.reset->bus == bus) resets |= 1u << row.reset->bit;
    }
    for (const RegisterInfo& info : rcc.registers()) {
      if (info.name == std::string(enableRegister(bus))) {
        EXPECT_EQ(info.writable, enables) << info.name;
      }
      if (info.name == std::string(resetRegister(bus))) {
        EXPECT_EQ(info.writable, resets) << info.name;
      }
    }
  }
}

class MissingBlock : public ChipFixture, public ::testing::TestWithParam<std::string> {};

// An access where this part has no block is the firmware's mistake, never a
// gap of the model. COMP's registers would sit in SYSCFG's window: SYSCFG
// reports them as an offset without a register.
TEST_P(MissingBlock, AccessIsReportedAsTheFirmwaresMistake) {
  const uint32_t base = hex(facts()["svd_base_addresses"][GetParam()]);
  for (const uint32_t offset : {0x34u, 0x3Cu, 0x40u}) chip.rcc().write(offset, 0xFFFF'FFFF, 4);  // every clock on
  board.reports.clear();
  Peripheral* device = chip.deviceAt(base);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->read(base - device->base(), 4), 0u);
  device->write(base - device->base(), 0x1, 4);
  ASSERT_EQ(board.reports.size(), 2u);
  for (const auto& report : board.reports) {
    EXPECT_EQ(report.kind, ReportKind::kFirmwareMistake);
    EXPECT_EQ(report.address, base);
    const std::string why = stm32g070BlockAt(base) == nullptr ? "no such block on this part" : "no register";
    EXPECT_NE(report.what.find(why), std::string::npos) << report.what;
  }
}

INSTANTIATE_TEST_SUITE_P(SvdOnly, MissingBlock, ::testing::ValuesIn(kNotOnThisPart),
                         [](const auto& info) { return info.param; });

TEST(DeviceBlocks, EveryAddressOfTheDeviceBusesIsABlockOrReported) {
  testing::FakeBoard board;
  models::BoardWorld world;
  Stm32g070Peripherals chip(board, world, {});
  for (uint32_t address = 0x4000'0000; address < 0x4003'0000; address += 0x400) {
    if (stm32g070BlockAt(address) == nullptr) {
      EXPECT_NE(chip.deviceAt(address), nullptr) << std::hex << address;
    }
  }
  EXPECT_NE(chip.deviceAt(0x5000'1000), nullptr) << "GPIOE is a larger part's";
  EXPECT_EQ(chip.deviceAt(0x4000'0400), nullptr) << "TIM3 is this part's, without a model";
}

}  // namespace
}  // namespace emulator

namespace emulator {
namespace {

// A block with one register that keeps a record of its events.
class EventfulBlock : public RegisterBlock {
 public:
  static constexpr RegisterInfo kTable[] = {{0x00, "DR", 0, 0xFF, 0}};
  explicit EventfulBlock(BoardContext& context) : RegisterBlock(context, "EVENTFUL", 0x4000'0000, 0x400, kTable) {}
  void tick(Picoseconds at) { ran.push_back({'c', at}); }
  void scheduleAll(Picoseconds base) {
    at(base + 1 * models::kMicrosecond, [this](Picoseconds when) { ran.push_back({'a', when}); });
    after(2 * models::kMicrosecond, [this](Picoseconds when) { ran.push_back({'f', when}); });
    atCall<EventfulBlock, &EventfulBlock::tick>(base + 3 * models::kMicrosecond);
    fromOutside(base + 4 * models::kMicrosecond, [this](Picoseconds when) { ran.push_back({'o', when}); });
  }
  std::vector<std::pair<char, Picoseconds>> ran;
};

// The block's own events run at their times and a reset cancels those still
// pending; what the world sends it arrives across a reset.
TEST(RegisterBlockEvents, ResetCancelsTheBlocksOwnEventsButNotTheWorlds) {
  testing::FakeBoard board;
  EventfulBlock block(board);
  block.scheduleAll(Picoseconds{0});
  board.advanceTo(10 * models::kMicrosecond);
  const std::vector<std::pair<char, Picoseconds>> all = {{'a', 1 * models::kMicrosecond},
                                                         {'f', 2 * models::kMicrosecond},
                                                         {'c', 3 * models::kMicrosecond},
                                                         {'o', 4 * models::kMicrosecond}};
  EXPECT_EQ(block.ran, all);

  block.ran.clear();
  block.scheduleAll(board.now());
  block.reset();
  board.advanceTo(20 * models::kMicrosecond);
  const std::vector<std::pair<char, Picoseconds>> outside = {{'o', 14 * models::kMicrosecond}};
  EXPECT_EQ(block.ran, outside);
}

}  // namespace
}  // namespace emulator
