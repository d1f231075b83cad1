// The interpreter on small hostile routines (images/hostile.S): every fault
// rule of the core, sleep, SVC and exception return, each reported with the
// right kind, PC and address, and a faulting instruction leaves no trace.
// What the machine then does (HardFault, lockup) is tested with the machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "emulator/cpu_engine.h"
#include "emulator/elf_image.h"
#include "emulator/machine.h"

namespace emulator {
namespace {

// Runs short assembly routines on the interpreter and checks that the first event each one causes
// is the expected one. The fixture copies an ELF image into a flash buffer, maps flash and RAM
// into a new engine, and start() sets the registers for one row of the case table. run() or step()
// then drives the engine, whose callbacks reach a recorder that keeps the first event and stops
// the run. One suite runs every row to its event, a second steps the fault rows to compare state
// around the faulting instruction, and the last tests pick rows by name for closer checks. start()
// must come before each run, since the recorder holds its event until then.
enum class Event { kFault, kSleep, kWaitForEvent, kSupervisorCall, kExceptionReturn };

struct Recorded {
  Event event;
  CoreFault fault{};
  uint32_t pc = 0;       // the fault's PC, or the PC register at the event
  uint32_t address = 0;  // the fault's address
};

// Stops the engine at the first event and keeps it.
class Recorder final : public EngineClient {
 public:
  CpuEngine* engine = nullptr;
  // Empty until an event arrives, so a test can tell a run that stopped on a watch from one that
  // reached an event.
  std::optional<Recorded> recorded;

  void onBlock(uint32_t, uint32_t) override {}
  void onExceptionReturn() override { note({Event::kExceptionReturn, {}, pc()}); }
  void onSupervisorCall() override { note({Event::kSupervisorCall, {}, pc()}); }
  void onFault(CoreFault fault, uint32_t pc, uint32_t address) override {
    note({Event::kFault, fault, pc, address});
  }
  void onSleep(bool wait_for_event) override {
    note({wait_for_event ? Event::kWaitForEvent : Event::kSleep, {}, pc()});
  }
  uint32_t ioRead(uint32_t, int) override { return 0; }
  void ioWrite(uint32_t, int, uint32_t) override {}
  // A watch hit goes to its own list and not through note(), so it leaves recorded empty.
  void onExecute(uint32_t address) override {
    executed.push_back(address);
    engine->stop();
  }
  void onWatchedAccess(uint32_t address, uint32_t, bool is_write) override {
    accesses.emplace_back(address, is_write);
    engine->stop();
  }
  std::vector<uint32_t> executed;
  std::vector<std::pair<uint32_t, bool>> accesses;

 private:
  // The register is taken as it stands, bit 0 included: an exception return by BX is expected to
  // show 0xFFFF'FFF9, not 0xFFFF'FFF8.
  uint32_t pc() const { return engine->reg(CoreRegister::kPc); }
  // The first event wins; a later one is dropped but still stops the engine. Only start() makes
  // room for a new one.
  void note(Recorded event) {
    if (!recorded) recorded = event;
    engine->stop();
  }
};

// A symbol's address plus an offset, or (no symbol) an absolute address.
struct Where {
  const char* symbol;
  uint32_t offset;
};
constexpr Where at(const char* symbol, uint32_t offset = 0) { return {symbol, offset}; }
// With no symbol, the offset field carries the whole address, and resolve() returns it unchanged.
constexpr Where absolute(uint32_t address) { return {nullptr, address}; }

// For events other than faults, neither the fault nor the address is compared, so those rows hold
// {} and absolute(0) there.
struct HostileCase {
  const char* name;
  const char* routine;  // where the run starts; nullptr: at the NMI vector, as exception entry would
  uint32_t ipsr;        // 0: thread mode
  Event event;
  CoreFault fault;
  Where pc;
  Where address;
};

// The "_at" label marks the faulting instruction in fault rows, but the place just past the
// instruction in the WFI row, because the PC has moved on by then. Where a branch leads to a bad
// place, the expected PC is the target and not the branch. The routine exception_return_bx appears
// twice: with IPSR 3 its value 0xFFFF'FFF9 is an exception return, while in thread mode it is an
// ordinary branch target, so bit 0 is dropped and the fetch faults at 0xFFFF'FFF8.
const HostileCase kCases[] = {
    {"Udf", "udf16", 0, Event::kFault, CoreFault::kUndefinedInstruction, at("udf16_at"), at("udf16_at")},
    {"UdfWide", "udf32", 0, Event::kFault, CoreFault::kUndefinedInstruction, at("udf32_at"), at("udf32_at")},
    {"Thumb2Load", "thumb2_load", 0, Event::kFault, CoreFault::kUndefinedInstruction, at("thumb2_load_at"),
     at("thumb2_load_at")},
    {"Cbz", "cbz_instruction", 0, Event::kFault, CoreFault::kUndefinedInstruction, at("cbz_instruction_at"),
     at("cbz_instruction_at")},
    {"It", "it_instruction", 0, Event::kFault, CoreFault::kUndefinedInstruction, at("it_instruction_at"),
     at("it_instruction_at")},
    {"BxToEvenAddress", "bx_even", 0, Event::kFault, CoreFault::kInvalidState, at("arm_state_handler"),
     at("arm_state_handler")},
    {"BlxToEvenAddress", "blx_even", 0, Event::kFault, CoreFault::kInvalidState, at("arm_state_handler"),
     at("arm_state_handler")},
    {"PopToEvenAddress", "pop_even", 0, Event::kFault, CoreFault::kInvalidState, at("arm_state_handler"),
     at("arm_state_handler")},
    {"VectorWithoutThumbBit", nullptr, 2, Event::kFault, CoreFault::kInvalidState, at("arm_state_handler"),
     at("arm_state_handler")},
    {"LdrUnaligned", "ldr_unaligned", 0, Event::kFault, CoreFault::kUnalignedAccess, at("ldr_unaligned_at"),
     at("scratch", 2)},
    {"LdrhUnaligned", "ldrh_unaligned", 0, Event::kFault, CoreFault::kUnalignedAccess, at("ldrh_unaligned_at"),
     at("scratch", 1)},
    {"LdrshUnaligned", "ldrsh_unaligned", 0, Event::kFault, CoreFault::kUnalignedAccess, at("ldrsh_unaligned_at"),
     at("scratch", 3)},
    {"StrUnaligned", "str_unaligned", 0, Event::kFault, CoreFault::kUnalignedAccess, at("str_unaligned_at"),
     at("scratch", 5)},
    {"StrhUnaligned", "strh_unaligned", 0, Event::kFault, CoreFault::kUnalignedAccess, at("strh_unaligned_at"),
     at("scratch", 3)},
    {"LdmUnaligned", "ldm_unaligned", 0, Event::kFault, CoreFault::kUnalignedAccess, at("ldm_unaligned_at"),
     at("scratch", 2)},
    {"ReadUnmapped", "read_unmapped", 0, Event::kFault, CoreFault::kBusError, at("read_unmapped_at"),
     absolute(0x6000'0000)},
    {"WriteFlash", "write_flash", 0, Event::kFault, CoreFault::kBusError, at("write_flash_at"),
     absolute(kFlashBase)},
    {"WriteFlashAlias", "write_flash_alias", 0, Event::kFault, CoreFault::kBusError, at("write_flash_alias_at"),
     absolute(0x10)},
    {"FetchUnmapped", "fetch_unmapped", 0, Event::kFault, CoreFault::kBusError, absolute(0x6000'0000),
     absolute(0x6000'0000)},
    {"PushBelowRam", "push_below_ram", 0, Event::kFault, CoreFault::kBusError, at("push_below_ram_at"),
     absolute(kRamBase - 8)},
    {"LdmPastRam", "ldm_past_ram", 0, Event::kFault, CoreFault::kBusError, at("ldm_past_ram_at"),
     absolute(kRamBase + kRamSize)},
    {"Breakpoint", "breakpoint", 0, Event::kFault, CoreFault::kBreakpoint, at("breakpoint_at"), at("breakpoint_at")},
    {"SpLowBitsReadZero", "sp_low_bits", 0, Event::kFault, CoreFault::kBreakpoint, at("sp_low_bits_at"),
     at("sp_low_bits_at")},
    {"Wfi", "wfi_sleeps", 0, Event::kSleep, {}, at("wfi_sleeps_at"), absolute(0)},
    {"WfeAfterSevSleepsOnlyOnce", "wfe_after_sev", 0, Event::kWaitForEvent, {}, at("wfe_after_sev_at"), absolute(0)},
    {"Svc", "svc_call", 0, Event::kSupervisorCall, {}, at("svc_call_at"), absolute(0)},
    {"ExceptionReturnByBx", "exception_return_bx", 3, Event::kExceptionReturn, {}, absolute(0xFFFF'FFF9),
     absolute(0)},
    {"ExceptionReturnByPop", "exception_return_pop", 3, Event::kExceptionReturn, {}, absolute(0xFFFF'FFF1),
     absolute(0)},
    {"ExcReturnValueInThreadMode", "exception_return_bx", 0, Event::kFault, CoreFault::kBusError,
     absolute(0xFFFF'FFF8), absolute(0xFFFF'FFF8)},
};

// The PC is not listed because ChangesNothing checks it by itself. MSP and PSP are here beside SP
// so that a change to the stack pointer not in use shows too; xPSR covers the flags, the Thumb bit
// and the exception number.
constexpr std::array kCompared = {CoreRegister::kR0,  CoreRegister::kR1,  CoreRegister::kR2, CoreRegister::kR3,
                                  CoreRegister::kR4,  CoreRegister::kR5,  CoreRegister::kR6, CoreRegister::kR7,
                                  CoreRegister::kR12, CoreRegister::kSp,  CoreRegister::kLr, CoreRegister::kXpsr,
                                  CoreRegister::kMsp, CoreRegister::kPsp, CoreRegister::kPrimask};

class Hostile : public testing::TestWithParam<HostileCase> {
 protected:
  // Flash starts as 0xFF, so whatever the image's segments do not cover reads as erased flash.
  Hostile() : image_(ElfImage::load(HOSTILE_IMAGE)), flash_(kFlashSize, 0xFF), ram_(kRamSize, 0) {
    for (const LoadSegment& segment : image_.segments()) {
      // The subtraction turns a segment's address into an index into flash_, so the image must
      // place every segment wholly inside the flash range.
      std::copy(segment.bytes.begin(), segment.bytes.end(), flash_.begin() + (segment.address - kFlashBase));
    }
    engine_ = makeEngine(EngineKind::kInterpreter, recorder_);
    // Engine and recorder refer to each other. The engine has to be made first, and this pointer
    // must be set before anything runs, because the callbacks stop the engine through it.
    recorder_.engine = engine_.get();
    // One buffer is mapped at two addresses, so code and vectors read the same through 0 and
    // through kFlashBase. Neither mapping is writable, which the WriteFlash and WriteFlashAlias
    // rows depend on.
    engine_->mapMemory(0, kFlashSize, flash_.data(), false);
    engine_->mapMemory(kFlashBase, kFlashSize, flash_.data(), false);
    engine_->mapMemory(kRamBase, kRamSize, ram_.data(), true);
  }

  uint32_t resolve(Where where) const {
    if (where.symbol == nullptr) return where.offset;
    const std::optional<uint32_t> address = image_.symbolAddress(where.symbol);
    // EXPECT and not ASSERT, since a fatal assertion cannot return from a function with a result.
    // A missing symbol fails the test, which then goes on with the bare offset.
    EXPECT_TRUE(address) << "no symbol " << where.symbol;
    return address.value_or(0) + where.offset;
  }

  // The state a run starts from: as the machine leaves it, or as exception
  // entry does for a vector (EPSR.T from bit 0 of the vector).
  void start(const HostileCase& test) {
    // Some tests call start() twice on one fixture, so what the first run stored must not reach
    // the second.
    std::fill(ram_.begin(), ram_.end(), 0);
    // The cast relies on R0 to R12 having the values 0 to 12 in CoreRegister.
    for (int i = 0; i <= 12; ++i) engine_->setReg(static_cast<CoreRegister>(i), 0);
    engine_->setReg(CoreRegister::kControl, 0);
    // One past the end of RAM: a push lowers SP before it stores, so the first word lands in the
    // last four bytes.
    engine_->setReg(CoreRegister::kMsp, kRamBase + kRamSize);
    engine_->setReg(CoreRegister::kPrimask, 0);
    uint32_t start = 0;
    if (test.routine == nullptr) {
      // The NMI is exception 2 and a vector is 4 bytes, so its vector is the little-endian word at
      // offset 8.
      start = flash_[8] | flash_[9] << 8 | flash_[10] << 16 | flash_[11] << 24;  // NMI
    } else {
      // Bit 0 is set so that the line below turns on the Thumb bit; with it clear, the first
      // instruction would already fault as an invalid state.
      start = resolve(at(test.routine)) | 1u;
    }
    // Bit 24 is EPSR.T and the low bits are the exception number: an odd start with IPSR 3 gives
    // 0x0100'0003. An even vector leaves T clear, which is what VectorWithoutThumbBit tests.
    engine_->setReg(CoreRegister::kXpsr, (start & 1u) << 24 | test.ipsr);
    engine_->setReg(CoreRegister::kPc, start);
    // An event left set would let a WFE fall through instead of sleeping.
    engine_->setEventRegister(false);
    // Without this, a second run would be judged by the first run's event. The executed and
    // accesses lists are not cleared here; a test that runs twice clears them itself.
    recorder_.recorded.reset();
  }

  ElfImage image_;
  std::vector<uint8_t> flash_;
  std::vector<uint8_t> ram_;
  Recorder recorder_;
  // Declared last and so destroyed first, while the recorder and the memory buffers it was given
  // still exist.
  std::unique_ptr<CpuEngine> engine_;
};

TEST_P(Hostile, ReportsTheEventWhereTheChipWould) {
  const HostileCase& test = GetParam();
  start(test);
  ASSERT_TRUE(engine_->run()) << engine_->error();
  ASSERT_TRUE(recorder_.recorded);
  const Recorded& got = *recorder_.recorded;
  EXPECT_EQ(got.event, test.event);
  EXPECT_EQ(got.pc, resolve(test.pc)) << std::hex << "pc 0x" << got.pc;
  if (test.event == Event::kFault) {
    EXPECT_EQ(got.fault, test.fault) << coreFaultName(got.fault);
    EXPECT_EQ(got.address, resolve(test.address)) << std::hex << "address 0x" << got.address;
    EXPECT_EQ(engine_->reg(CoreRegister::kPc), resolve(test.pc)) << "the PC stays at the faulting instruction";
  }
}

using HostileFault = Hostile;

TEST_P(HostileFault, ChangesNothing) {
  const HostileCase& test = GetParam();
  start(test);
  // Step to the instruction that faults, then compare around it.
  const uint32_t faulting = resolve(test.pc);
  // A branch to a bad address completes as a step of its own: for BxToEvenAddress the loop steps
  // over the BX, the PC becomes arm_state_handler, and the fault comes only with the next step.
  // The limit of 20 keeps a routine that never gets there from looping forever.
  for (int i = 0; i < 20 && engine_->reg(CoreRegister::kPc) != faulting && !recorder_.recorded; ++i) {
    ASSERT_TRUE(engine_->step());
  }
  ASSERT_FALSE(recorder_.recorded) << "an event before the faulting instruction";
  ASSERT_EQ(engine_->reg(CoreRegister::kPc), faulting);
  std::array<uint32_t, kCompared.size()> before{};
  engine_->readRegs(kCompared, before);
  // RAM is copied whole, so a store made by a multi-word instruction before it faulted would show
  // wherever it landed.
  const std::vector<uint8_t> ram_before = ram_;
  // step() returns true here although the instruction faults: a fault is reported to the client
  // and is not a failure of the engine.
  ASSERT_TRUE(engine_->step());
  ASSERT_TRUE(recorder_.recorded);
  EXPECT_EQ(recorder_.recorded->fault, test.fault);
  std::array<uint32_t, kCompared.size()> after{};
  engine_->readRegs(kCompared, after);
  // An LDM that faults after reading some of its words must still leave its destination registers
  // and its base as they were.
  for (size_t i = 0; i < kCompared.size(); ++i) {
    EXPECT_EQ(after[i], before[i]) << coreRegisterName(kCompared[i]);
  }
  EXPECT_EQ(engine_->reg(CoreRegister::kPc), faulting);
  EXPECT_TRUE(ram_ == ram_before) << "RAM changed";
}

// Only fault rows can promise unchanged state; sleeps, SVC and exception returns move the PC as
// part of their work.
std::vector<HostileCase> faultCases() {
  std::vector<HostileCase> faults;
  std::copy_if(std::begin(kCases), std::end(kCases), std::back_inserter(faults),
               [](const HostileCase& test) { return test.event == Event::kFault; });
  return faults;
}

// The name becomes part of the test's name, so GoogleTest needs it to be unique within the table
// and free of spaces and punctuation.
std::string caseName(const testing::TestParamInfo<HostileCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Routines, Hostile, testing::ValuesIn(kCases), caseName);
INSTANTIATE_TEST_SUITE_P(Routines, HostileFault, testing::ValuesIn(faultCases()), caseName);

// Cases that need a look at more than the event.
class HostileDetails : public Hostile {
 protected:
  // TEST_F tests have no parameter, so they fetch a row by name instead of calling GetParam(). A
  // misspelled name throws, which fails the test. The reference points into kCases and stays
  // valid.
  const HostileCase& named(const char* name) {
    for (const HostileCase& test : kCases) {
      if (std::string_view(test.name) == name) return test;
    }
    throw std::invalid_argument(name);
  }
};

TEST_F(HostileDetails, StackPointerWritesDropTheLowBits) {
  start(named("SpLowBitsReadZero"));
  ASSERT_TRUE(engine_->run());
  const uint32_t scratch = resolve(at("scratch"));
  EXPECT_EQ(engine_->reg(CoreRegister::kSp), scratch + 28);
  EXPECT_EQ(engine_->reg(CoreRegister::kR2), scratch + 28);  // as MOV r2, sp read it
  // Memory is indexed by address less kRamBase; this is the lowest byte of the word pushed at
  // scratch + 28.
  EXPECT_EQ(ram_[scratch + 28 - kRamBase], 7);
  // The rule holds for writes from outside as well: 0x107 ends in binary 111, and clearing the two
  // lowest bits gives 0x104. MSP follows because CONTROL is 0, which makes SP the main stack
  // pointer.
  engine_->setReg(CoreRegister::kSp, 0x2000'0107);
  EXPECT_EQ(engine_->reg(CoreRegister::kSp), 0x2000'0104u);
  EXPECT_EQ(engine_->reg(CoreRegister::kMsp), 0x2000'0104u);
}

TEST_F(HostileDetails, BranchToAnEvenAddressClearsTheThumbBitAndBlxStillLinks) {
  start(named("BlxToEvenAddress"));
  ASSERT_TRUE(engine_->run());
  EXPECT_EQ(engine_->reg(CoreRegister::kXpsr) & (1u << 24), 0u);
  // BLX is a 16-bit instruction at blx_even + 2, so the return address is blx_even + 4. Its bit 0
  // is set even though the target is even, so a return through LR resumes in Thumb state.
  EXPECT_EQ(engine_->reg(CoreRegister::kLr), (resolve(at("blx_even")) + 4) | 1u);
}

TEST_F(HostileDetails, SleepsLeaveThePcPastTheInstruction) {
  start(named("Wfi"));
  ASSERT_TRUE(engine_->run());
  EXPECT_EQ(engine_->reg(CoreRegister::kPc), resolve(at("wfi_sleeps_at")));
  EXPECT_FALSE(engine_->eventRegister());
}

TEST_F(HostileDetails, AWatchedInstructionStopsBeforeItRuns) {
  const uint32_t udf = resolve(at("udf16_at"));
  // start() does not touch watches, so this one stays in force until unwatchExecution().
  engine_->watchExecution(udf);
  start(named("Udf"));
  ASSERT_TRUE(engine_->run());
  EXPECT_EQ(recorder_.executed, std::vector<uint32_t>{udf});
  EXPECT_FALSE(recorder_.recorded) << "the UDF ran";
  EXPECT_EQ(engine_->reg(CoreRegister::kPc), udf);
  EXPECT_EQ(engine_->reg(CoreRegister::kR0), 1u) << "the instruction before it ran";
  // Stepping leaves the watched address; unwatched, it runs as before.
  ASSERT_TRUE(engine_->step());
  EXPECT_TRUE(recorder_.recorded);
  engine_->unwatchExecution(udf);
  start(named("Udf"));
  recorder_.executed.clear();
  ASSERT_TRUE(engine_->run());
  EXPECT_TRUE(recorder_.executed.empty());
  EXPECT_TRUE(recorder_.recorded);
}

TEST_F(HostileDetails, AWatchedStoreStopsOnceItHasCompleted) {
  const uint32_t scratch = resolve(at("scratch"));
  // The last two arguments choose reads and writes; only writes are watched here.
  engine_->watchMemory(scratch + 28, 4, false, true);
  start(named("SpLowBitsReadZero"));
  ASSERT_TRUE(engine_->run());
  ASSERT_EQ(recorder_.accesses.size(), 1u);
  EXPECT_EQ(recorder_.accesses[0], std::make_pair(scratch + 28, true));
  EXPECT_EQ(ram_[scratch + 28 - kRamBase], 7) << "the PUSH completed";
  EXPECT_EQ(engine_->reg(CoreRegister::kSp), scratch + 28);
  // The BKPT is at sp_low_bits_at, so with the PC 2 bytes short of it, one halfword of code has
  // still to run after the PUSH.
  EXPECT_EQ(engine_->reg(CoreRegister::kPc), resolve(at("sp_low_bits_at")) - 2) << "stopped after the PUSH";
  EXPECT_FALSE(recorder_.recorded) << "ran on to the BKPT";
  // The same routine is run again to show that, with the watch removed by the same arguments, the
  // store is no longer reported.
  engine_->unwatchMemory(scratch + 28, 4, false, true);
  recorder_.accesses.clear();
  start(named("SpLowBitsReadZero"));
  ASSERT_TRUE(engine_->run());
  EXPECT_TRUE(recorder_.accesses.empty());
}

}  // namespace
}  // namespace emulator
