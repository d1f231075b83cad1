#include "emulator/cpu_timing.h"

#include <gtest/gtest.h>

#include <vector>

#include "case_name.h"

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
    [](const auto& info) { return halyard::testing::caseName(info.param.name); });

// Wait loops are skipped only when the registers a pass writes come back
// to the same values: a written register left out of the mask would let a
// loop that is making progress be taken for one that is waiting.
struct MaskCase {
  const char* name;
  std::vector<uint8_t> code;
  uint32_t mask;  // registers written, or read, as BlockTiming::writes
};
using WritesCase = MaskCase;
using ReadsCase = MaskCase;

constexpr uint32_t r(int n) { return 1u << n; }

class RegistersWritten : public ::testing::TestWithParam<MaskCase> {};

TEST_P(RegistersWritten, CoverEveryDestination) {
  const MaskCase& c = GetParam();
  EXPECT_EQ(timeInstruction(c.code).writes, c.mask) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RegistersWritten,
    ::testing::Values(
        WritesCase{"lsls r1, r2, #3", {0xD1, 0x00}, r(1) | kWritesFlags},
        WritesCase{"adds r3, r4, r5", {0x63, 0x19}, r(3) | kWritesFlags},
        WritesCase{"movs r6, #1", {0x01, 0x26}, r(6) | kWritesFlags},
        WritesCase{"cmp r2, #0", {0x00, 0x2A}, kWritesFlags},
        WritesCase{"subs r7, #1", {0x01, 0x3F}, r(7) | kWritesFlags},
        WritesCase{"ands r0, r1", {0x08, 0x40}, r(0) | kWritesFlags},
        WritesCase{"tst r0, r1", {0x08, 0x42}, kWritesFlags},
        WritesCase{"muls r2, r3", {0x5A, 0x43}, r(2) | kWritesFlags},
        WritesCase{"add r8, r1", {0x88, 0x44}, r(8)},
        WritesCase{"mov sp, r0", {0x85, 0x46}, kWritesSp},
        WritesCase{"cmp r8, r1", {0x88, 0x45}, kWritesFlags},
        WritesCase{"bx lr", {0x70, 0x47}, 0},
        WritesCase{"blx r3", {0x98, 0x47}, kWritesLr},
        WritesCase{"ldr r5, [pc, #8]", {0x02, 0x4D}, r(5)},
        WritesCase{"str r0, [r1, r2]", {0x88, 0x50}, 0},
        WritesCase{"ldrb r4, [r1, r2]", {0x8C, 0x5C}, r(4)},
        WritesCase{"ldr r0, [r1, #4]", {0x48, 0x68}, r(0)},
        WritesCase{"strb r0, [r1]", {0x08, 0x70}, 0},
        WritesCase{"ldrh r3, [r2, #2]", {0x53, 0x88}, r(3)},
        WritesCase{"ldr r2, [sp, #8]", {0x02, 0x9A}, r(2)},
        WritesCase{"add r1, sp, #4", {0x01, 0xA9}, r(1)},
        WritesCase{"sub sp, #8", {0x82, 0xB0}, kWritesSp},
        WritesCase{"uxtb r1, r2", {0xD1, 0xB2}, r(1)},
        WritesCase{"rev r0, r1", {0x08, 0xBA}, r(0)},
        WritesCase{"push {r4, lr}", {0x10, 0xB5}, kWritesSp},
        WritesCase{"pop {r4, r5, pc}", {0x30, 0xBD}, r(4) | r(5) | kWritesSp},
        WritesCase{"cpsid i", {0x72, 0xB6}, kWritesPrimask},
        WritesCase{"nop", {0x00, 0xBF}, 0},
        WritesCase{"stmia r0!, {r1, r2}", {0x06, 0xC0}, r(0)},
        WritesCase{"ldmia r3!, {r0, r1}", {0x03, 0xCB}, r(0) | r(1) | r(3)},
        WritesCase{"bne .", {0xFE, 0xD1}, 0},
        WritesCase{"bl", {0x00, 0xF0, 0x00, 0xF8}, kWritesLr},
        WritesCase{"mrs r2, primask", {0xEF, 0xF3, 0x10, 0x82}, r(2)},
        WritesCase{"msr primask, r0", {0x80, 0xF3, 0x10, 0x88}, kWritesPrimask},
        WritesCase{"msr msp, r0", {0x80, 0xF3, 0x08, 0x88}, kWritesAnything},
        WritesCase{"dsb", {0xBF, 0xF3, 0x4F, 0x8F}, 0},
        WritesCase{"cbz (not ARMv6-M)", {0x00, 0xB1}, kWritesAnything}),
    [](const auto& info) { return halyard::testing::caseName(info.param.name); });

// A loop of one block is skipped after a single pass when the block reads
// none of the registers it writes before writing them: a read left out of
// the mask would let a counting loop be taken for one that has settled.
class RegistersRead : public ::testing::TestWithParam<MaskCase> {};

TEST_P(RegistersRead, CoverEverySourceAndKeptFlags) {
  const MaskCase& c = GetParam();
  EXPECT_EQ(timeInstruction(c.code).reads, c.mask) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RegistersRead,
    ::testing::Values(
        ReadsCase{"lsls r1, r2, #3 (keeps V)", {0xD1, 0x00}, r(2) | kWritesFlags},
        ReadsCase{"adds r3, r4, r5", {0x63, 0x19}, r(4) | r(5)},
        ReadsCase{"subs r0, r1, #1", {0x48, 0x1E}, r(1)},
        ReadsCase{"movs r6, #1 (keeps C, V)", {0x01, 0x26}, kWritesFlags},
        ReadsCase{"cmp r2, #0", {0x00, 0x2A}, r(2)},
        ReadsCase{"subs r7, #1", {0x01, 0x3F}, r(7)},
        ReadsCase{"ands r0, r1", {0x08, 0x40}, r(0) | r(1) | kWritesFlags},
        ReadsCase{"adcs r0, r1", {0x48, 0x41}, r(0) | r(1) | kWritesFlags},
        ReadsCase{"rsbs r0, r1", {0x48, 0x42}, r(1)},
        ReadsCase{"cmp r0, r1", {0x88, 0x42}, r(0) | r(1)},
        ReadsCase{"mvns r0, r1", {0xC8, 0x43}, r(1) | kWritesFlags},
        ReadsCase{"add r8, r1", {0x88, 0x44}, r(8) | r(1)},
        ReadsCase{"mov r0, sp", {0x68, 0x46}, kWritesSp},
        ReadsCase{"bx lr", {0x70, 0x47}, kWritesLr},
        ReadsCase{"ldr r5, [pc, #8]", {0x02, 0x4D}, 0},
        ReadsCase{"str r0, [r1, r2]", {0x88, 0x50}, r(0) | r(1) | r(2)},
        ReadsCase{"ldrb r4, [r1, r2]", {0x8C, 0x5C}, r(1) | r(2)},
        ReadsCase{"strb r0, [r1]", {0x08, 0x70}, r(0) | r(1)},
        ReadsCase{"ldr r2, [sp, #8]", {0x02, 0x9A}, kWritesSp},
        ReadsCase{"str r2, [sp, #8]", {0x02, 0x92}, kWritesSp | r(2)},
        ReadsCase{"adr r1, label", {0x01, 0xA1}, 0},
        ReadsCase{"push {r4, lr}", {0x10, 0xB5}, kWritesSp | r(4) | kWritesLr},
        ReadsCase{"pop {r4, pc}", {0x10, 0xBD}, kWritesSp},
        ReadsCase{"uxtb r1, r2", {0xD1, 0xB2}, r(2)},
        ReadsCase{"stmia r0!, {r1, r2}", {0x06, 0xC0}, r(0) | r(1) | r(2)},
        ReadsCase{"ldmia r3!, {r0, r1}", {0x03, 0xCB}, r(3)},
        ReadsCase{"bne .", {0xFE, 0xD1}, kWritesFlags},
        ReadsCase{"cpsid i", {0x72, 0xB6}, 0},
        ReadsCase{"bl", {0x00, 0xF0, 0x00, 0xF8}, 0},
        ReadsCase{"mrs r2, primask", {0xEF, 0xF3, 0x10, 0x82}, kWritesPrimask},
        ReadsCase{"msr primask, r0", {0x80, 0xF3, 0x10, 0x88}, r(0)},
        ReadsCase{"svc #0", {0x00, 0xDF}, kReadsAnything},
        ReadsCase{"cbz (not ARMv6-M)", {0x00, 0xB1}, kReadsAnything}),
    [](const auto& info) { return halyard::testing::caseName(info.param.name); });

TEST(BlockTiming, ReadsBeforeWritingTellASettledLoopFromOneMakingProgress) {
  // The delay loop: ldr r3, [sp, #8]; ldr r3, [r3]; subs r3, r3, r1; cmp r2, r3; bhi.
  // r3 and the flags are written before they are read.
  const BlockTiming delay =
      timeBlock(0x0800'0300, std::vector<uint8_t>{0x02, 0x9B, 0x1B, 0x68, 0x5B, 0x1A, 0x9A, 0x42, 0xFA, 0xD8});
  EXPECT_EQ(delay.reads_before_writing, kWritesSp | r(1) | r(2));
  EXPECT_EQ(delay.writes, r(3) | kWritesFlags);

  // A counting loop: adds r0, #1; cmp r0, r1; bne. r0 feeds its own next value.
  const BlockTiming count = timeBlock(0x0800'0400, std::vector<uint8_t>{0x01, 0x30, 0x88, 0x42, 0xFC, 0xD1});
  EXPECT_NE(count.reads_before_writing & count.writes, 0u);

  // movs r0, #0; tst r0, r0; beq: MOVS keeps C and V from before the pass, so the
  // flags count as read before written (a cautious answer: the compare decides).
  const BlockTiming kept = timeBlock(0x0800'0500, std::vector<uint8_t>{0x00, 0x20, 0x00, 0x42, 0xFC, 0xD0});
  EXPECT_NE(kept.reads_before_writing & kept.writes & kWritesFlags, 0u);
}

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
  EXPECT_EQ(wait.writes, r(0) | kWritesFlags);
}

}  // namespace
}  // namespace emulator
