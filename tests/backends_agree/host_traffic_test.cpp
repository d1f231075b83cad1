// One scenario of host traffic through both builds of the firmware: its main
// on the host backend and its image on the emulated chip. Both refuse the
// host with the same platform code, so the host must see the same thing:
// the same START times, addresses, ACK or NACK of every byte, bytes read and
// outcomes. Only the durations may differ, and only by SCL stretching: on
// the chip the I2C1 handler takes its cycles while SCL is held, on the host
// backend it takes no time.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "emulator/emulator.h"
#include "host_board.h"
#include "models/scenario.h"

namespace {

using models::I2cRecord;
using models::Picoseconds;

models::Scenario load(const std::string& path) {
  auto loaded = models::loadScenario(path);
  if (const auto* error = std::get_if<models::ScenarioError>(&loaded)) {
    throw std::runtime_error(path + ": " + error->message);
  }
  return std::get<models::Scenario>(std::move(loaded));
}

struct BoardRun {
  std::vector<I2cRecord> records;
  std::string console;
};

BoardRun onHostBackend(const std::string& path) {
  models::Scenario scenario = load(path);
  const Picoseconds length = models::runLength(scenario, std::nullopt);
  host::Board& board = host::Board::instance();
  board.reset(std::move(scenario));
  board.setTimeLimit(length);
  const host::RunResult result = host::runFirmware();
  EXPECT_TRUE(result.ended && !result.stopped) << "the host run stopped early";
  BoardRun run{board.busMaster().records(), {}};
  for (const auto& byte : board.world().console().bytes()) run.console += static_cast<char>(byte.value);
  return run;
}

BoardRun onEmulator(const std::string& path) {
  emulator::EmulatorOptions options;
  options.image_path = HALYARD_IMAGE;
  options.scenario = load(path);
  emulator::Emulator board(std::move(options));
  board.run();
  EXPECT_FALSE(board.trap().has_value()) << "the image stopped in " << board.trap()->handler;
  BoardRun run{board.busMaster().records(), {}};
  for (const auto& byte : board.console().bytes()) run.console += static_cast<char>(byte.value);
  return run;
}

TEST(HostTrafficAgrees, HostBackendAndEmulatorGiveTheSameRecords) {
  if (!std::filesystem::exists(HALYARD_IMAGE)) GTEST_SKIP() << "firmware image " << HALYARD_IMAGE << " not built";
  const std::string scenario = std::string(HALYARD_SCENARIOS) + "/host_traffic.scn";
  const BoardRun host = onHostBackend(scenario);
  const BoardRun chip = onEmulator(scenario);
  EXPECT_EQ(host.console, chip.console);
  ASSERT_EQ(host.records.size(), chip.records.size());
  ASSERT_GE(host.records.size(), 20u);
  bool stretched = false;
  for (std::size_t i = 0; i < host.records.size(); ++i) {
    const I2cRecord& h = host.records[i];
    const I2cRecord& c = chip.records[i];
    SCOPED_TRACE("host backend: " + describe(h) + "\nemulator:     " + describe(c));
    EXPECT_EQ(h.at, c.at);
    EXPECT_EQ(h.address.value, c.address.value);
    ASSERT_EQ(h.sent.size(), c.sent.size());
    for (std::size_t b = 0; b < h.sent.size(); ++b) {
      EXPECT_EQ(h.sent[b].value, c.sent[b].value) << "byte " << b;
      EXPECT_EQ(h.sent[b].acked, c.sent[b].acked) << "byte " << b;
      EXPECT_EQ(h.sent[b].address, c.sent[b].address) << "byte " << b;
    }
    EXPECT_EQ(h.read, c.read);
    EXPECT_EQ(h.outcome, c.outcome);
    EXPECT_EQ(h.longest_stretch, Picoseconds{0});
    // At most one stretch per byte, none longer than the longest.
    const auto bytes = static_cast<int64_t>(c.sent.size() + c.read.size());
    EXPECT_GE(c.duration, h.duration);
    EXPECT_LE(c.duration - h.duration, bytes * c.longest_stretch);
    stretched = stretched || c.longest_stretch > Picoseconds{0};
  }
  EXPECT_TRUE(stretched) << "the scenario's fast-mode transactions stretch SCL on the chip";
}

}  // namespace
