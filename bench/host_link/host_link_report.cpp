// host_link_report [IMAGE.elf]: boots the image, lets a host run a set of
// transactions on I2C1 at 100 kHz and at 400 kHz, and prints each record
// with the cycles the core spent in the I2C1 interrupt for it (exception
// entry to return, both included), and the longest SCL hold of each rate
// against that rate's byte time.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_cli.h"
#include "emulator/emulator.h"

namespace {

using models::I2cTransaction;
using models::kMillisecond;
using models::Picoseconds;

constexpr Picoseconds kFirstAt = 200 * kMillisecond;  // the set-up is done, the first poll not begun
constexpr Picoseconds kSpacing = kMillisecond;
constexpr int kI2c1Exception = 16 + 23;

struct HandlerRun {
  Picoseconds at;
  uint64_t cycles;
};

double microseconds(Picoseconds time) { return static_cast<double>(time.count()) * 1e-6; }

std::vector<I2cTransaction> transactions() {
  return {I2cTransaction::writeTo(0x7E, {0x01, 0x02}), I2cTransaction::readFrom(0x7E, 4),
          I2cTransaction::writeThenRead(0x7E, {0x10}, 2), I2cTransaction::writeTo(0x3F, {0x01}),
          I2cTransaction::generalCall({0x06})};
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"What a host on I2C1 sees of the firmware image, at 100 and 400 kHz"};
  bench::addVersion(app, "host_link_report");
  emulator::EmulatorOptions options;
  options.image_path = HALYARD_IMAGE;
  app.add_option("image", options.image_path, "firmware image (ELF)")->capture_default_str();
  if (const auto status = bench::parse(app, argc, argv)) return *status;
  for (const uint32_t hz : {100'000u, 400'000u}) {
    emulator::Emulator board(options);
    std::vector<HandlerRun> runs;
    uint64_t entry_cycles = 0;
    Picoseconds entry_time{0};
    board.machine().onException([&](int exception, bool entered) {
      if (exception != kI2c1Exception) return;
      if (entered) {
        entry_cycles = board.machine().cycles();
        entry_time = board.now();
      } else {
        runs.push_back({entry_time, board.machine().cycles() - entry_cycles});
      }
    });
    auto& host = board.busMaster();
    host.setSettings({hz, 25 * kMillisecond});
    Picoseconds at = kFirstAt;
    const auto list = transactions();
    for (const auto& transaction : list) {
      host.submit(transaction, at);
      at += kSpacing;
    }
    board.runUntil([&] { return host.records().size() == list.size(); }, at + 100 * kMillisecond);
    board.runUntil({}, board.now() + kMillisecond);  // the handler of the last STOP
    std::printf("host at %u kHz (one byte: %.1f us; core at %u Hz)\n", hz / 1000, microseconds(9 * host.bitTime()),
                board.peripherals().hclkHz());
    Picoseconds longest{0};
    uint64_t most_cycles = 0;
    for (const auto& record : host.records()) {
      // Each transaction has its millisecond to itself, STOP handler included.
      uint64_t cycles = 0;
      int entries = 0;
      for (const HandlerRun& run : runs) {
        if (run.at >= record.at && run.at < record.at + kSpacing) {
          cycles += run.cycles;
          ++entries;
        }
      }
      std::printf("  %s; I2C1 interrupt: %d entries, %llu cycles\n", models::describe(record).c_str(), entries,
                  static_cast<unsigned long long>(cycles));
      longest = std::max(longest, record.longest_stretch);
      most_cycles = std::max(most_cycles, cycles);
    }
    std::printf("  longest SCL hold: %.1f us; most I2C1 interrupt cycles for one transaction: %llu\n",
                microseconds(longest), static_cast<unsigned long long>(most_cycles));
  }
  return 0;
}
