// host_link_report [IMAGE.elf]: boots the image, lets a host run a set of
// transactions on I2C1 at 100 kHz and at 400 kHz, and prints each record
// with the longest SCL hold of each rate against that rate's byte time.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "emulator/emulator.h"

namespace {

using models::I2cTransaction;
using models::kMillisecond;
using models::Picoseconds;

constexpr Picoseconds kFirstAt = 200 * kMillisecond;  // the set-up is done, the first poll not begun

double microseconds(Picoseconds time) { return static_cast<double>(time.count()) * 1e-6; }

std::vector<I2cTransaction> transactions() {
  return {I2cTransaction::writeTo(0x7E, {0x01, 0x02}), I2cTransaction::readFrom(0x7E, 4),
          I2cTransaction::writeThenRead(0x7E, {0x10}, 2), I2cTransaction::writeTo(0x3F, {0x01}),
          I2cTransaction::generalCall({0x06})};
}

}  // namespace

int main(int argc, char** argv) {
  emulator::EmulatorOptions options;
  options.image_path = argc > 1 ? argv[1] : HALYARD_IMAGE;
  for (const uint32_t hz : {100'000u, 400'000u}) {
    emulator::Emulator board(options);
    auto& host = board.i2cHost();
    host.setSettings({hz, 25 * kMillisecond});
    Picoseconds at = kFirstAt;
    const auto list = transactions();
    for (const auto& transaction : list) {
      host.submit(transaction, at);
      at += kMillisecond;
    }
    board.runUntil([&] { return host.records().size() == list.size(); }, at + 100 * kMillisecond);
    std::printf("host at %u kHz (one byte: %.1f us)\n", hz / 1000, microseconds(9 * host.bitTime()));
    Picoseconds longest{0};
    for (const auto& record : host.records()) {
      std::printf("  %s\n", models::describe(record).c_str());
      longest = std::max(longest, record.longest_stretch);
    }
    std::printf("  longest SCL hold: %.1f us\n", microseconds(longest));
  }
  return 0;
}
