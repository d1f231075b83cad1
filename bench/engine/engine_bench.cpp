// Guest instructions per second of the two CPU engines on the same looping
// image (images/loop.c), with nothing around them but a block counter: the
// engines' own speed, without the machine's work per block. Runs alternate
// between the engines; the figures are medians. Build with the release preset.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "bench_cli.h"
#include "emulator/cpu_engine.h"
#include "emulator/cpu_timing.h"
#include "emulator/elf_image.h"
#include "emulator/machine.h"

namespace emulator {
namespace {

// Places the ELF image's segments in a flash-sized buffer, then runs it from its reset vector on
// both engines in turn and prints the median speeds and their ratio. Each measurement has its own
// engine, RAM and Counter. While the engine runs, it reports blocks to the Counter, which adds up
// their instructions and calls back to stop the engine. A failed run comes back as a negative
// speed and ends the benchmark with exit code 1.
constexpr uint64_t kInstructions = 200'000'000;
constexpr int kRuns = 5;

// Counts the instructions of every block (decoded once per address) and
// stops the engine once enough have run.
class Counter final : public EngineClient {
 public:
  explicit Counter(const std::vector<uint8_t>& flash) : flash_(flash), per_block_(flash.size() / 2, 0) {}
  CpuEngine* engine = nullptr;
  uint64_t instructions = 0;
  bool failed = false;

  void onBlock(uint32_t address, uint32_t size) override {
    // The limit is tested before the block is counted, so the total can pass kInstructions by part
    // of the last block. The test against kFlashBase must come before the unsigned subtraction,
    // which would otherwise wrap.
    if (instructions >= kInstructions || address < kFlashBase || address - kFlashBase >= flash_.size()) {
      // Stopping is the normal end once the limit is reached; before that, it means execution left
      // the flash.
      failed = failed || instructions < kInstructions;
      engine->stop();
      return;
    }
    uint32_t& count = per_block_[(address - kFlashBase) / 2];
    // Zero means not decoded yet. The cache is keyed by start address alone, so it relies on a
    // block keeping its size.
    if (count == 0) {
      count = timeBlock(address, std::span(flash_).subspan(address - kFlashBase, size)).instructions;
    }
    instructions += count;
  }
  // The image is expected to compute only, so any of these events ends the run as failed.
  void onExceptionReturn() override { fail(); }
  void onSupervisorCall() override { fail(); }
  void onFault(CoreFault, uint32_t, uint32_t) override { fail(); }
  void onSleep(bool) override { fail(); }
  uint32_t ioRead(uint32_t, int) override { return fail(), 0; }
  void ioWrite(uint32_t, int, uint32_t) override { fail(); }
  void onExecute(uint32_t) override {}
  void onWatchedAccess(uint32_t, uint32_t, bool) override {}

 private:
  void fail() {
    failed = true;
    engine->stop();
  }
  const std::vector<uint8_t>& flash_;
  // One entry per halfword, the alignment of Thumb instructions: flash offset 0x10 uses entry 8.
  std::vector<uint32_t> per_block_;
};

// Millions of guest instructions per second of one run, or a negative value if it failed.
double measure(EngineKind kind, const std::vector<uint8_t>& flash) {
  std::vector<uint8_t> flash_copy = flash;
  std::vector<uint8_t> ram(kRamSize, 0);
  Counter counter(flash_copy);
  std::unique_ptr<CpuEngine> engine = makeEngine(kind, counter);
  // Must be set before run(), because the callbacks stop the engine through this pointer.
  counter.engine = engine.get();
  engine->mapMemory(0, kFlashSize, flash_copy.data(), false);
  engine->mapMemory(kFlashBase, kFlashSize, flash_copy.data(), false);
  engine->mapMemory(kRamBase, kRamSize, ram.data(), true);
  // The first two words of a Cortex-M vector table are the initial stack pointer and the reset
  // handler's address.
  uint32_t vectors[2];
  std::memcpy(vectors, flash_copy.data(), sizeof vectors);
  // Bit 24 is the Thumb state bit, which Cortex-M code needs set.
  engine->setReg(CoreRegister::kXpsr, 1u << 24);
  engine->setReg(CoreRegister::kMsp, vectors[0]);
  engine->setReg(CoreRegister::kPc, vectors[1]);
  // Set-up stays outside the timed span, but the Counter's first decoding of each block is inside
  // it.
  const auto start = std::chrono::steady_clock::now();
  const bool ok = engine->run();
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  if (!ok || counter.failed) {
    std::fprintf(stderr, "%s: the run failed %s\n", engine->name(), engine->error().c_str());
    return -1;
  }
  return static_cast<double>(counter.instructions) / seconds.count() / 1e6;
}

// Sorts its own copy; the list must not be empty. With five runs it returns element 2.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int run() {
  const ElfImage image = ElfImage::load(ENGINE_BENCH_IMAGE);
  std::vector<uint8_t> flash(kFlashSize, 0xFF);
  for (const LoadSegment& segment : image.segments()) {
    // Segments that don't lie wholly in flash are skipped, which keeps the copy within the buffer.
    if (segment.address >= kFlashBase && segment.address - kFlashBase + segment.bytes.size() <= kFlashSize) {
      std::memcpy(flash.data() + (segment.address - kFlashBase), segment.bytes.data(), segment.bytes.size());
    }
  }
  std::vector<double> interpreter;
  std::vector<double> unicorn;
  for (int i = 0; i < kRuns; ++i) {
    interpreter.push_back(measure(EngineKind::kInterpreter, flash));
    unicorn.push_back(measure(EngineKind::kUnicorn, flash));
    if (interpreter.back() < 0 || unicorn.back() < 0) return 1;
  }
  const double ours = median(interpreter);
  const double theirs = median(unicorn);
  std::printf("guest instructions per run: %llu, runs per engine: %d (alternated), medians:\n",
              static_cast<unsigned long long>(kInstructions), kRuns);
  std::printf("  interpreter  %8.1f M instructions/s\n", ours);
  std::printf("  unicorn      %8.1f M instructions/s\n", theirs);
  std::printf("  interpreter / unicorn  %.2f\n", ours / theirs);
  return 0;
}

}  // namespace
}  // namespace emulator

int main(int argc, char** argv) {
  CLI::App app{"Guest instructions per second of the interpreter and of Unicorn on one looping image"};
  bench::addVersion(app, "engine_bench");
  if (const auto status = bench::parse(app, argc, argv)) return *status;
  return emulator::run();
}
