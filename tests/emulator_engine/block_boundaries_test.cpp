// The machine charges cycles and checks deadlines per block, so both engines
// must cut the firmware's code into the same blocks. Where a block ends
// depends only on the code and on where the block starts, so every halfword
// of the image's flash is tried as a start on both engines: each announces
// the block there (onBlock), and is stopped before running it.
//
// Unicorn 2.0.1's Cortex-M0 runs some Thumb-2 encodings ARMv6-M does not
// have (32-bit loads and stores among them), where the interpreter ends the
// block at the undefined instruction. No instruction of the image is one:
// such bytes are found only by starting in the middle of a BL, which no
// execution does. Those starts are told apart and counted, not compared.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>

#include "emulator/cpu_engine.h"
#include "emulator/elf_image.h"
#include "emulator/machine.h"

namespace emulator {
namespace {

// Notes the first block announced and stops there.
class FirstBlock final : public EngineClient {
 public:
  CpuEngine* engine = nullptr;
  uint32_t address = 0;
  uint32_t size = 0;
  bool other_event = false;

  void onBlock(uint32_t block_address, uint32_t block_size) override {
    address = block_address;
    size = block_size;
    engine->stop();
  }
  void onExceptionReturn() override { unexpected(); }
  void onSupervisorCall() override { unexpected(); }
  void onFault(CoreFault kind, uint32_t, uint32_t) override {
    fault = kind;
    engine->stop();
  }
  std::optional<CoreFault> fault;
  void onSleep(bool) override { unexpected(); }
  uint32_t ioRead(uint32_t, int) override { return unexpected(), 0; }
  void ioWrite(uint32_t, int, uint32_t) override { unexpected(); }
  void onExecute(uint32_t) override { unexpected(); }
  void onWatchedAccess(uint32_t, uint32_t, bool) override {}

 private:
  void unexpected() {
    other_event = true;
    engine->stop();
  }
};

struct Board {
  explicit Board(EngineKind kind, std::vector<uint8_t>& flash, std::vector<uint8_t>& ram)
      : engine(makeEngine(kind, client)) {
    client.engine = engine.get();
    engine->mapMemory(0, kFlashSize, flash.data(), false);
    engine->mapMemory(kFlashBase, kFlashSize, flash.data(), false);
    engine->mapMemory(kRamBase, kRamSize, ram.data(), true);
    engine->setReg(CoreRegister::kXpsr, 1u << 24);
  }
  // The block starting at `address`, as (address << 32 | size), or 0 if none was announced.
  uint64_t blockAt(uint32_t address) {
    client.address = 0;
    client.size = 0;
    engine->setReg(CoreRegister::kPc, address);
    if (!engine->run() || client.other_event) {
      return 0;
    }
    return uint64_t{client.address} << 32 | client.size;
  }
  // Whether the block of `size` bytes at `address` ends in an instruction
  // the engine takes as undefined.
  bool endsUndefined(uint32_t address, uint32_t size, const std::vector<uint8_t>& flash) {
    uint32_t last = address;
    for (uint32_t at = address; at < address + size;) {
      last = at;
      const uint32_t first = flash[at - kFlashBase] | flash[at - kFlashBase + 1] << 8;
      at += (first >> 11) >= 0x1D ? 4 : 2;
    }
    client.fault.reset();
    engine->setReg(CoreRegister::kPc, last);
    return engine->step() && client.fault == CoreFault::kUndefinedInstruction;
  }
  FirstBlock client;
  std::unique_ptr<CpuEngine> engine;
};

TEST(BlockBoundaries, EveryStartInTheFirmwareEndsWhereUnicornEndsIt) {
  if (!std::filesystem::exists(HALYARD_IMAGE)) {
    GTEST_SKIP() << "no firmware image at " << HALYARD_IMAGE << " (build the target preset)";
  }
  const ElfImage image = ElfImage::load(HALYARD_IMAGE);
  std::vector<uint8_t> flash(kFlashSize, 0xFF);
  std::vector<uint8_t> ram(kRamSize, 0);
  uint32_t flash_end = kFlashBase;
  for (const LoadSegment& segment : image.segments()) {
    if (segment.address >= kFlashBase && segment.address - kFlashBase < kFlashSize) {
      std::copy(segment.bytes.begin(), segment.bytes.end(), flash.begin() + (segment.address - kFlashBase));
      flash_end = std::max(flash_end, segment.address + static_cast<uint32_t>(segment.bytes.size()));
    }
  }
  ASSERT_GT(flash_end, kFlashBase + 0x1000) << "the image has hardly any code";

  Board unicorn(EngineKind::kUnicorn, flash, ram);
  Board interpreter(EngineKind::kInterpreter, flash, ram);
  int differences = 0;
  int thumb2_starts = 0;
  std::ostringstream first;
  for (uint32_t address = kFlashBase; address < flash_end; address += 2) {
    const uint64_t expected = unicorn.blockAt(address);
    ASSERT_NE(expected, 0u) << "Unicorn announced no block at 0x" << std::hex << address;
    const uint64_t actual = interpreter.blockAt(address);
    if (actual == expected) {
      continue;
    }
    const auto actual_size = static_cast<uint32_t>(actual & 0xFFFF);
    if (actual_size < (expected & 0xFFFF) && interpreter.endsUndefined(address, actual_size, flash)) {
      ++thumb2_starts;
    } else if (++differences <= 10) {
      first << std::hex << "\n  0x" << address << " (" << image.functionAt(address) << "): Unicorn " << std::dec
            << (expected & 0xFFFF) << " bytes, interpreter " << actual_size;
    }
  }
  EXPECT_EQ(differences, 0) << "blocks that differ, the first ones:" << first.str();
  RecordProperty("starts_tried", static_cast<int>((flash_end - kFlashBase) / 2));
  RecordProperty("thumb2_starts", thumb2_starts);
}

}  // namespace
}  // namespace emulator
