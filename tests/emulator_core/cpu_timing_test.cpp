#include "emulator/cpu_timing.h"

#include <gtest/gtest.h>

#include <vector>

namespace emulator {
namespace {

struct TimingCase {
  const char* name;
  std::vector<uint8_t> code;  // little-endian halfwords
  uint32_t cycles;
  uint32_t length;
};

class InstructionCycles : public ::testing::TestWithParam<TimingCase> {};

TEST_P(InstructionCycles, MatchTheCortexM0PlusTable) {
  const TimingCase& c = GetParam();
  const InstructionTiming timing = timeInstruction(c.code);
  EXPECT_EQ(timing.cycles, c.cycles) << c.name;
  EXPECT_EQ(timing.length, c.length) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, InstructionCycles,
    ::testing::Values(TimingCase{"movs r0, #1", {0x01, 0x20}, 1, 2}, TimingCase{"muls r0, r1", {0x48, 0x43}, 1, 2},
                      TimingCase{"ldr r0, [r1]", {0x08, 0x68}, 2, 2}, TimingCase{"str r0, [r1, r2]", {0x88, 0x50}, 2, 2},
                      TimingCase{"ldr r0, [pc, #4]", {0x01, 0x48}, 2, 2},
                      TimingCase{"push {r4-r7, lr}", {0xF0, 0xB5}, 6, 2},
                      TimingCase{"pop {r4, pc}", {0x10, 0xBD}, 5, 2}, TimingCase{"pop {r4, r5}", {0x30, 0xBC}, 3, 2},
                      TimingCase{"ldmia r0!, {r1-r3}", {0x0E, 0xC8}, 4, 2}, TimingCase{"bx lr", {0x70, 0x47}, 2, 2},
                      TimingCase{"mov pc, r0", {0x87, 0x46}, 2, 2}, TimingCase{"mov r8, r0", {0x80, 0x46}, 1, 2},
                      TimingCase{"b .", {0xFE, 0xE7}, 2, 2}, TimingCase{"bne . (not taken)", {0xFE, 0xD1}, 1, 2},
                      TimingCase{"bl", {0x00, 0xF0, 0x00, 0xF8}, 3, 4},
                      TimingCase{"dsb", {0xBF, 0xF3, 0x4F, 0x8F}, 3, 4}, TimingCase{"cpsid i", {0x72, 0xB6}, 1, 2}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(BlockTiming, SumsInstructionsAndFlagsStoresStackAndTheFinalBranch) {
  // push {r4, lr}; str r0, [r1]; adds r0, #1; cmp r0, #5; bne back to start
  const std::vector<uint8_t> code{0x10, 0xB5, 0x08, 0x60, 0x01, 0x30, 0x05, 0x28, 0xF9, 0xD1};
  const BlockTiming timing = timeBlock(0x0800'0100, code);
  EXPECT_EQ(timing.instructions, 5u);
  EXPECT_EQ(timing.cycles, 3u + 2u + 1u + 1u + 1u);
  EXPECT_TRUE(timing.stores);
  EXPECT_TRUE(timing.lowers_sp);
  EXPECT_TRUE(timing.ends_in_conditional_branch);
  EXPECT_EQ(timing.branch_target, 0x0800'0100u + 8 + 4 - 14);

  // ldr r0, [r1]; cmp r0, r2; beq: a wait loop stores nothing.
  const BlockTiming wait = timeBlock(0x0800'0200, std::vector<uint8_t>{0x08, 0x68, 0x90, 0x42, 0xFC, 0xD0});
  EXPECT_FALSE(wait.stores);
  EXPECT_EQ(wait.cycles, 4u);
}

}  // namespace
}  // namespace emulator
