// The benchmark set's images (bench/images) run inside the machine on both
// engines: our interpreter counts the usual block itself (the machine's
// ledger), Unicorn calls the machine for every block. Busy loops that store
// nothing, loops that store every pass, and SysTick at 10 kHz end with the
// same instructions, cycles, registers and RAM on both.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator/machine.h"
#include "models/sim_time.h"

namespace emulator {
namespace {

struct Outcome {
  uint64_t instructions = 0;
  uint64_t cycles = 0;
  uint64_t exceptions = 0;
  std::vector<uint32_t> registers;
  std::vector<uint8_t> ram;
};

Outcome runFor(const ElfImage& image, EngineKind kind, models::Picoseconds until) {
  Machine machine(image, kind);
  machine.reset();
  machine.runUntil(until);
  Outcome outcome{machine.instructions(), machine.cycles(), machine.exceptionsTaken(), {}, machine.ram()};
  for (int i = 0; i < kCoreRegisterCount; ++i) {
    outcome.registers.push_back(machine.reg(static_cast<CoreRegister>(i)));
  }
  return outcome;
}

class BusyImages : public testing::TestWithParam<const char*> {};

TEST_P(BusyImages, EndTheSameOnBothEngines) {
  const ElfImage image = ElfImage::load(std::string(BENCH_IMAGE_DIR) + "/" + GetParam() + ".elf");
  // An odd length, so that the run ends inside a pass of each loop.
  const models::Picoseconds until = 20 * models::kMillisecond + 12'345 * models::kNanosecond;
  const Outcome ours = runFor(image, EngineKind::kInterpreter, until);
  const Outcome unicorn = runFor(image, EngineKind::kUnicorn, until);
  EXPECT_GT(ours.instructions, 100'000u);
  EXPECT_EQ(ours.instructions, unicorn.instructions);
  EXPECT_EQ(ours.cycles, unicorn.cycles);
  EXPECT_EQ(ours.exceptions, unicorn.exceptions);
  EXPECT_EQ(ours.registers, unicorn.registers);
  EXPECT_TRUE(ours.ram == unicorn.ram);
}

INSTANTIATE_TEST_SUITE_P(Set, BusyImages, testing::Values("counter", "crc", "memmix", "sort", "systick"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace emulator
