// halyard-emu IMAGE.elf [options]: runs the firmware image on the emulated
// board. Standard output carries exactly the bytes the console receives;
// reports and the closing summary go to standard error.
#include <CLI/CLI.hpp>

#include <cinttypes>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "emulator/coverage/coverage_recorder.h"
#include "emulator/emulator.h"

namespace {

using models::Picoseconds;

// "1500ms", "2.5s", "250us": the units of the scenario files.
Picoseconds parseDuration(const std::string& text) {
  size_t used = 0;
  const double number = std::stod(text, &used);
  const std::string unit = text.substr(used);
  double scale = 0;
  if (unit == "s") {
    scale = 1e12;
  } else if (unit == "ms") {
    scale = 1e9;
  } else if (unit == "us") {
    scale = 1e6;
  } else {
    throw std::invalid_argument("duration needs a unit of s, ms or us: " + text);
  }
  if (number < 0) {
    throw std::invalid_argument("negative duration: " + text);
  }
  return Picoseconds{static_cast<int64_t>(number * scale + 0.5)};
}

double seconds(Picoseconds time) { return static_cast<double>(time.count()) * 1e-12; }

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Runs the halyard firmware image on the emulated board"};
  std::string image_path;
  std::string scenario_path = HALYARD_DEFAULT_SCENARIO;
  std::string time_text;
  std::string pend_text;
  std::vector<std::string> set_texts;
  bool no_crystal = false;
  bool usart_stuck = false;
  bool trace_spi = false;
  std::string coverage_path;
  app.add_option("image", image_path, "firmware image (ELF)")->required();
  app.add_option("--scenario", scenario_path, "scenario file")->capture_default_str();
  app.add_option("--time", time_text, "board time to run, e.g. 10s (default: the scenario's end, else 10s)");
  app.add_flag("--no-crystal", no_crystal, "the 8 MHz crystal never starts");
  app.add_flag("--usart-stuck", usart_stuck, "USART2 never finishes a character");
  app.add_option("--pend-irq", pend_text, "enable and pend device interrupt N at board time T (N@T)");
  app.add_option("--set", set_texts, "write a 32-bit SYMBOL=VALUE when main is entered");
  app.add_flag("--trace-spi", trace_spi, "list every SPI1 byte on standard error at the end");
  app.add_option("--coverage", coverage_path, "add the source lines and branches the image ran to this lcov tracefile");
  CLI11_PARSE(app, argc, argv);

  try {
    emulator::EmulatorOptions options;
    options.image_path = image_path;
    auto scenario = models::loadScenario(scenario_path);
    if (const auto* error = std::get_if<models::ScenarioError>(&scenario)) {
      std::fprintf(stderr, "halyard-emu: %s:%d: %s\n", scenario_path.c_str(), error->line, error->message.c_str());
      return 2;
    }
    options.scenario = std::get<models::Scenario>(std::move(scenario));
    options.faults.no_crystal = no_crystal;
    options.faults.usart_tx_stuck = usart_stuck;
    if (!time_text.empty()) {
      options.run_for = parseDuration(time_text);
    }
    if (!pend_text.empty()) {
      const size_t at = pend_text.find('@');
      if (at == std::string::npos) {
        throw std::invalid_argument("--pend-irq wants N@TIME: " + pend_text);
      }
      options.pend_irq = std::pair{parseDuration(pend_text.substr(at + 1)), std::stoi(pend_text.substr(0, at))};
    }
    for (const std::string& text : set_texts) {
      const size_t equals = text.find('=');
      if (equals == std::string::npos) {
        throw std::invalid_argument("--set wants SYMBOL=VALUE: " + text);
      }
      options.symbol_values.emplace_back(text.substr(0, equals),
                                         static_cast<uint32_t>(std::stoul(text.substr(equals + 1), nullptr, 0)));
    }

    Picoseconds limit = emulator::Emulator::kDefaultRunTime;
    if (options.run_for) {
      limit = *options.run_for;
    } else if (const auto end = options.scenario.end()) {
      limit = *end;
    }
    emulator::Emulator board(std::move(options));
    board.peripherals().setSpiTraceRecording(trace_spi);
    board.machine().setReportSink([](const emulator::MachineReport& report) {
      std::fprintf(stderr, "halyard-emu: %s: %s (0x%08" PRIx32 ") at %.6f s\n", emulator::reportKindName(report.kind),
                   report.what.c_str(), report.address, seconds(report.at));
    });

    std::unique_ptr<emulator::CoverageRecorder> coverage;
    if (!coverage_path.empty()) {
      coverage = std::make_unique<emulator::CoverageRecorder>(emulator::LineTable::load(image_path));
      board.machine().onBlockRun([&coverage](uint32_t address, uint32_t size) { coverage->blockRun(address, size); });
    }

    // Console bytes go out as they arrive: the run pauses whenever the
    // console has received something new.
    size_t written = 0;
    const auto& bytes = board.console().bytes();
    emulator::StopReason stop = emulator::StopReason::kTimeLimit;
    do {
      stop = board.runUntil([&] { return bytes.size() > written; }, limit);
      for (; written < bytes.size(); ++written) {
        std::fputc(bytes[written].value, stdout);
      }
      std::fflush(stdout);
    } while (stop == emulator::StopReason::kStopCondition && !board.world().ended());

    if (coverage) {
      emulator::mergeIntoFile(coverage_path, coverage->tracefile());
    }
    if (trace_spi) {
      for (const auto& byte : board.peripherals().spiTrace()) {
        std::fprintf(stderr, "spi %.9f s mosi 0x%02x miso 0x%02x%s\n", seconds(byte.at), byte.mosi, byte.miso,
                     byte.selected ? "" : " (not selected)");
      }
    }
    const emulator::RunSummary summary = board.summary();
    const double board_seconds = seconds(summary.board_time);
    std::fprintf(stderr,
                 "board time: %.6f s\ninstructions: %" PRIu64 "\nwall time: %.3f s\nspeed: %.1f board s per wall s\n"
                 "function: %s\nPRIMASK: %d\nlowest SP: 0x%08" PRIx32 "\nheap break: 0x%08" PRIx32 "\n",
                 board_seconds, summary.instructions, summary.wall_seconds,
                 summary.wall_seconds > 0 ? board_seconds / summary.wall_seconds : 0.0, summary.function.c_str(),
                 summary.primask ? 1 : 0, summary.lowest_sp, summary.heap_break);
    if (stop == emulator::StopReason::kLockup) {
      std::fprintf(stderr, "halyard-emu: the core locked up\n");
      return 1;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "halyard-emu: %s\n", error.what());
    return 2;
  }
  return 0;
}
