// What run() reports to the machine, the same on both engines: the faults
// that end a block (UDF, a branch to an even address, BKPT) and sleep. The
// lockstep test steps; the machine runs, and Unicorn ends uc_emu_start on
// most of these rather than calling a hook, so the run's own reports are
// checked here. Also: Unicorn is loaded when asked for, and says so when it
// cannot be.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "emulator/cpu_engine.h"
#include "unicorn_engine.h"

namespace emulator {
namespace {

constexpr uint32_t kCode = 0x0800'0000;
constexpr uint32_t kRam = 0x2000'0000;
constexpr uint32_t kSize = 0x1000;

struct Report {
  enum Kind { kFault, kSleep, kOther } kind;
  CoreFault fault{};
  uint32_t pc = 0;
  bool operator==(const Report&) const = default;
};

// Stops at the first report.
class FirstReport final : public EngineClient {
 public:
  CpuEngine* engine = nullptr;
  std::vector<Report> reports;
  void onBlock(uint32_t, uint32_t) override {}
  void onExceptionReturn() override { other(); }
  void onSupervisorCall() override { other(); }
  void onFault(CoreFault fault, uint32_t pc, uint32_t) override {
    reports.push_back({Report::kFault, fault, pc});
    engine->stop();
  }
  void onSleep(bool) override {
    reports.push_back({Report::kSleep, {}, engine->reg(CoreRegister::kPc) & ~1u});
    engine->stop();
  }
  uint32_t ioRead(uint32_t, int) override { return other(), 0; }
  void ioWrite(uint32_t, int, uint32_t) override { other(); }
  void onExecute(uint32_t) override { other(); }
  void onWatchedAccess(uint32_t, uint32_t, bool) override { other(); }

 private:
  void other() {
    reports.push_back({Report::kOther});
    engine->stop();
  }
};

struct RunCase {
  const char* name;
  std::vector<uint16_t> code;  // at kCode
  Report expected;             // pc relative to kCode
};

const RunCase kRunCases[] = {
    {"Udf", {0x2001, 0xDE00}, {Report::kFault, CoreFault::kUndefinedInstruction, 2}},
    {"UdfWide", {0x2001, 0xF7F0, 0xA000}, {Report::kFault, CoreFault::kUndefinedInstruction, 2}},
    // ADR r0, +4 (an even address); BX r0: the instruction there faults.
    {"BranchToEvenAddress", {0xA001, 0x4700, 0xBF00, 0xBF00, 0xBF00}, {Report::kFault, CoreFault::kInvalidState, 8}},
    {"Breakpoint", {0x2001, 0xBE00}, {Report::kFault, CoreFault::kBreakpoint, 2}},
    // MRS r1, PRIMASK; DMB; DSB: 32-bit instructions that do not end the
    // block, so the one after each must be found two halfwords on.
    {"BreakpointAfterWideInstructions",
     {0xF3EF, 0x8110, 0xF3BF, 0x8F5F, 0xF3BF, 0x8F4F, 0xBE00},
     {Report::kFault, CoreFault::kBreakpoint, 12}},
    // The PC is past the WFI when the client hears of it.
    {"Wfi", {0x2001, 0xBF30, 0xBF00}, {Report::kSleep, {}, 4}},
};

class EngineRun : public testing::TestWithParam<std::tuple<EngineKind, RunCase>> {};

TEST_P(EngineRun, ReportsWhatEndsTheBlock) {
  const auto& [kind, run_case] = GetParam();
  std::vector<uint8_t> code(kSize, 0);
  std::vector<uint8_t> ram(kSize, 0);
  std::memcpy(code.data(), run_case.code.data(), 2 * run_case.code.size());
  FirstReport client;
  const std::unique_ptr<CpuEngine> engine = makeEngine(kind, client);
  client.engine = engine.get();
  engine->mapMemory(kCode, kSize, code.data(), false);
  engine->mapMemory(kRam, kSize, ram.data(), true);
  engine->setReg(CoreRegister::kXpsr, 1u << 24);
  engine->setReg(CoreRegister::kSp, kRam + kSize);
  engine->setReg(CoreRegister::kPc, kCode);
  ASSERT_TRUE(engine->run()) << engine->error();
  Report expected = run_case.expected;
  expected.pc += kCode;
  ASSERT_EQ(client.reports.size(), 1u);
  EXPECT_EQ(client.reports[0].kind, expected.kind);
  EXPECT_EQ(client.reports[0].fault, expected.fault);
  EXPECT_EQ(client.reports[0].pc, expected.pc) << std::hex << client.reports[0].pc;
}

INSTANTIATE_TEST_SUITE_P(Engines, EngineRun,
                         testing::Combine(testing::Values(EngineKind::kInterpreter, EngineKind::kUnicorn),
                                          testing::ValuesIn(kRunCases)),
                         [](const auto& info) {
                           return std::string(engineKindName(std::get<0>(info.param))) + "_" +
                                  std::get<1>(info.param).name;
                         });

TEST(UnicornLibrary, OneThatCannotBeLoadedIsNamed) {
  FirstReport client;
  try {
    UnicornEngine engine(client, "libunicorn-absent.so.0");
    FAIL() << "an engine was made without its library";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("libunicorn-absent.so.0"), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace emulator
