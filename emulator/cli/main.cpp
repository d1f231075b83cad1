// halyard-emu IMAGE.elf [options]: runs the firmware image on the emulated
// board. Standard output carries exactly the bytes the console receives;
// reports and the closing summary go to standard error. The exit status
// follows the table in verdicts/exit_status.h.
#include <CLI/CLI.hpp>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board_expectations.h"
#include "emulator/coverage/coverage_recorder.h"
#include "live_run.h"
#include "emulator/emulator.h"
#include "emulator/trace/board_trace.h"
#include "models/duration.h"
#include "halyard_version.h"
#include "verdicts/exit_status.h"
#include "verdicts/junit_report.h"
#include "options.h"
#include "suite_run.h"

namespace {

using models::Picoseconds;

using models::toSeconds;

// Bad input, reported as "halyard-emu: <message>" with kExitBadInput.
struct BadInput {
  std::string message;
};

template <typename Value, typename Error>
Value valueOr(std::variant<Value, Error> parsed) {
  if (auto* error = std::get_if<Error>(&parsed)) {
    throw BadInput{std::move(error->message)};
  }
  return std::get<Value>(std::move(parsed));
}

std::string heapBreakText(const std::optional<uint32_t>& heap_break) {
  if (!heap_break) {
    return "unknown (the image has no symbol __sbrk_heap_end)";
  }
  char text[48];
  std::snprintf(text, sizeof text, "0x%08" PRIx32 "%s", *heap_break, *heap_break == 0 ? " (never used)" : "");
  return text;
}

int run(int argc, char** argv) {
  CLI::App app{"Runs the halyard firmware image on the emulated board"};
  app.footer(models::kExitStatusHelp);
  app.set_version_flag("--version", std::string("halyard-emu ") + halyardVersion());
  std::string image_path;
  std::string scenario_path = HALYARD_DEFAULT_SCENARIO;
  std::string time_text;
  std::string pend_text;
  std::vector<std::string> set_texts;
  bool no_crystal = false;
  bool usart_stuck = false;
  bool trace_spi = false;
  bool guard = false;
  std::string coverage_path;
  std::string engine_name = "interpreter";
  std::string host_log_path;
  emulator::LiveRunOptions live;
  bool fast = false;
  std::string vcd_path;
  std::string vcd_from_text;
  std::string vcd_to_text;
  bool vcd_internal = false;
  emulator::SuiteOptions suite;
  app.add_option("image", image_path, "firmware image (ELF)")->required();
  app.add_option("--scenario", scenario_path, "scenario file")->capture_default_str();
  app.add_option("--time", time_text,
                 "board time to run, e.g. 20s, 1500ms (the scenario's end then stops nothing; "
                 "default: the scenario's end, else 10s)");
  app.add_flag("--no-crystal", no_crystal, "the 8 MHz crystal never starts");
  app.add_flag("--usart-stuck", usart_stuck, "USART2 never finishes a character");
  app.add_option("--pend-irq", pend_text, "enable and pend device interrupt N (0..31) at board time T (N@T)");
  app.add_option("--set", set_texts, "write a 32-bit SYMBOL=VALUE (in RAM) when main is entered");
  app.add_flag("--trace-spi", trace_spi, "list every SPI1 byte on standard error at the end");
  app.add_flag("--guard", guard,
               "memory guard: stop at a store outside .data, .bss, the heap and the stack reserve, a stack "
               "below its reserve or in the heap, a load of RAM never written, code run from RAM or outside "
               "the image, or a fault (exit status 1); limits from the image's link symbols");
  app.add_option("--engine", engine_name, "CPU engine: interpreter (ours) or unicorn (the reference)")
      ->check(CLI::IsMember({"interpreter", "unicorn"}))
      ->capture_default_str();
  app.add_option("--coverage", coverage_path, "add the source lines and branches the image ran to this lcov tracefile");
  app.add_option("--host-log", host_log_path,
                 "write one line per I2C1 host transaction to this file (default: standard error)");
  auto* gdb_option =
      app.add_option("--gdb", live.gdb, "serve a GDB client on [HOST:]PORT (port 0: any free port)");
  app.add_flag("--gdb-wait", live.gdb_wait, "with --gdb: stay halted until the debugger lets the board run")
      ->needs(gdb_option);
  app.add_option("--console", live.console,
                 "the board's console on a new pseudo-terminal (pty, its path printed on standard error) "
                 "or on this terminal (stdio), both ways")
      ->check(CLI::IsMember({"pty", "stdio"}));
  app.add_option("--console-link", live.console_link, "with --console pty: a symbolic link to the pty at this path");
  app.add_option("--control", live.control,
                 "make a FIFO here: each line written to it is a scenario line without its time "
                 "(card enter blue 04 A3 1B 00), applied at once");
  app.add_flag("--realtime", live.realtime, "keep board time with wall time (implied by --console, --control and --gdb)");
  app.add_flag("--fast", fast, "with --console, --control or --gdb: run as fast as the host can");
  CLI::Option* vcd_option =
      app.add_option("--vcd", vcd_path, "write the board's wires to this value change dump (1 ns timescale)");
  app.add_option("--vcd-from", vcd_from_text, "start the dump at this board time (e.g. 1500ms)")->needs(vcd_option);
  app.add_option("--vcd-to", vcd_to_text, "end the dump at this board time")->needs(vcd_option);
  app.add_flag("--vcd-internal", vcd_internal, "add the device interrupt lines, in scope internal")
      ->needs(vcd_option);
  app.add_option("--junit", suite.junit_path, "write the expectations' results as JUnit XML to this file");
  auto* suite_option =
      app.add_option("--suite", suite.folder,
                     "run every *.scn in this folder, several boards at once, and print one line per scenario "
                     "(status 3 when any failed)");
  app.add_option("--jobs", suite.jobs, "with --suite: boards at once (default: one per core)")
      ->check(CLI::Range(1u, 1024u));
  std::string shard_text;
  app.add_option("--shard", shard_text,
                 "with --suite: run shard K of N (K/N, 1-based); without it the shard comes from the "
                 "environment of a Slurm array, a Kubernetes Indexed Job, Bazel or HALYARD_SHARD")
      ->needs(suite_option);
  suite_option->excludes(app.get_option("--scenario"))
      ->excludes(app.get_option("--gdb"))
      ->excludes(app.get_option("--console"))
      ->excludes(app.get_option("--control"))
      ->excludes(app.get_option("--realtime"))
      ->excludes(app.get_option("--host-log"))
      ->excludes(app.get_option("--coverage"))
      ->excludes(app.get_option("--trace-spi"));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? models::kExitRunCompleted : models::kExitBadInput;
  }

  emulator::EmulatorOptions options;
  options.image_path = image_path;
  if (!time_text.empty()) {
    options.run_for = valueOr(models::parseDuration(time_text));
  }
  if (!pend_text.empty()) {
    options.pend_irq = valueOr(emulator::parsePendIrq(pend_text));
  }
  for (const std::string& text : set_texts) {
    options.symbol_values.push_back(valueOr(emulator::parseSymbolValue(text)));
  }
  options.faults.no_crystal = no_crystal;
  options.faults.usart_tx_stuck = usart_stuck;
  options.guard = guard;
  options.engine = engine_name == "unicorn" ? emulator::EngineKind::kUnicorn : emulator::EngineKind::kInterpreter;
  if (!suite.folder.empty()) {
    auto shard = models::resolveShard(shard_text, models::processEnvironment());
    if (const auto* error = std::get_if<models::ShardError>(&shard)) throw BadInput{error->message};
    suite.shard = std::get<models::Shard>(std::move(shard));
    return emulator::runSuite(options, suite);
  }
  auto scenario = models::loadScenario(scenario_path);
  if (const auto* error = std::get_if<models::ScenarioError>(&scenario)) {
    throw BadInput{models::describe(*error, scenario_path)};
  }
  options.scenario = std::get<models::Scenario>(std::move(scenario));
  std::vector<models::Expectation> expectations = options.scenario.expectations;
  const Picoseconds limit = models::runLength(options.scenario, options.run_for);
  if (!options.run_for && !options.scenario.end()) {
    std::fprintf(stderr, "halyard-emu: the scenario has no end and no --time was given: running %g s\n",
                 toSeconds(limit));
  }

  emulator::Emulator board(std::move(options));
  emulator::BoardExpectations checks(board, std::move(expectations), scenario_path);
  if (!board.image().hasSymbols()) {
    std::fprintf(stderr, "halyard-emu: %s has no symbol table: functions show as addresses\n", image_path.c_str());
  }
  board.peripherals().setSpiTraceRecording(trace_spi);
  board.machine().setReportSink([](const emulator::MachineReport& report) {
    std::fprintf(stderr, "halyard-emu: %s: %s (0x%08" PRIx32 ") at %.6f s\n", emulator::reportKindName(report.kind),
                 report.what.c_str(), report.address, toSeconds(report.at));
  });

  std::unique_ptr<std::FILE, int (*)(std::FILE*)> host_log(nullptr, std::fclose);
  if (!host_log_path.empty()) {
    host_log.reset(std::fopen(host_log_path.c_str(), "w"));
    if (!host_log) {
      throw BadInput{"cannot write the host log '" + host_log_path + "'"};
    }
  }
  board.busMaster().setRecordListener(
      [log = host_log ? host_log.get() : stderr, &checks](const models::I2cRecord& record) {
        std::fprintf(log, "%s\n", models::hostLogLine(record).c_str());
        checks.busMasterRecord(record);
      });

  std::ofstream vcd_file;
  std::unique_ptr<emulator::VcdWriter> vcd;
  std::unique_ptr<emulator::BoardTrace> board_trace;
  if (!vcd_path.empty()) {
    emulator::VcdWindow window;
    if (!vcd_from_text.empty()) window.from = valueOr(models::parseDuration(vcd_from_text));
    if (!vcd_to_text.empty()) window.to = valueOr(models::parseDuration(vcd_to_text));
    if (window.to && *window.to < window.from) throw BadInput{"--vcd-to is before --vcd-from"};
    vcd_file.open(vcd_path, std::ios::binary);
    if (!vcd_file) throw BadInput{"cannot write the trace '" + vcd_path + "'"};
    vcd = std::make_unique<emulator::VcdWriter>(vcd_file, window);
    board_trace = std::make_unique<emulator::BoardTrace>(board, *vcd, vcd_internal);
  }

  std::unique_ptr<emulator::CoverageRecorder> coverage;
  if (!coverage_path.empty()) {
    coverage = std::make_unique<emulator::CoverageRecorder>(emulator::LineTable::load(image_path));
    board.machine().onBlockRun([&coverage](uint32_t address, uint32_t size) { coverage->blockRun(address, size); });
  }

  // Console lines go out as they end: the run pauses whenever the console
  // has received a line end, and at its own end for the rest.
  size_t written = 0;
  size_t scanned = 0;
  const auto& bytes = board.console().bytes();
  const auto console_has_news = [&] {
    for (; scanned < bytes.size(); ++scanned) {
      if (bytes[scanned].value == '\n') {
        ++scanned;
        return true;
      }
    }
    return false;
  };
  const auto write_console = [&] {
    for (; written < bytes.size(); ++written) {
      std::fputc(bytes[written].value, stdout);
    }
    scanned = written;
    std::fflush(stdout);
  };
  emulator::StopReason stop = emulator::StopReason::kTimeLimit;
  const bool checked = live.gdb.empty() && live.console.empty() && live.control.empty() && !live.realtime;
  if (!checked && !checks.checker().empty()) {
    std::fprintf(stderr, "halyard-emu: the scenario's expectations are checked in scripted runs only\n");
  }
  if (checked) {
    stop = emulator::runChecked(board, checks, limit, console_has_news, write_console);
  } else {
    live.realtime = !fast;
    stop = emulator::runLive(board, live, limit);
  }

  if (vcd) {
    vcd->finish(board.now());
    if (vcd->lateChanges() > 0) {
      std::fprintf(stderr, "halyard-emu: %zu trace changes came later than the trace's reorder window\n",
                   vcd->lateChanges());
    }
    if (!vcd_file) throw BadInput{"writing the trace '" + vcd_path + "' failed"};
  }
  if (coverage) {
    emulator::mergeIntoFile(coverage_path, coverage->tracefile());
  }
  if (trace_spi) {
    for (const auto& byte : board.peripherals().spiTrace()) {
      std::fprintf(stderr, "spi %.9f s mosi 0x%02x miso 0x%02x%s\n", toSeconds(byte.at), byte.mosi, byte.miso,
                   byte.selected ? "" : " (not selected)");
    }
  }
  const emulator::RunSummary summary = board.summary();
  const double board_seconds = toSeconds(summary.board_time);
  std::fprintf(stderr,
               "board time: %.6f s\ninstructions: %" PRIu64 "\nwall time: %.3f s\nspeed: %.1f board s per wall s\n"
               "function: %s\nPRIMASK: %d\nlowest SP: 0x%08" PRIx32 "\nheap break: %s\n",
               board_seconds, summary.instructions, summary.wall_seconds,
               summary.wall_seconds > 0 ? board_seconds / summary.wall_seconds : 0.0, summary.function.c_str(),
               summary.primask ? 1 : 0, summary.lowest_sp, heapBreakText(summary.heap_break).c_str());
  if (const std::string note = board.machine().reportsNotKeptNote(); !note.empty()) {
    std::fprintf(stderr, "halyard-emu: %s\n", note.c_str());
  }
  for (const emulator::GuardViolation& violation : board.machine().guardViolations()) {
    if (violation.stops) {
      std::fprintf(stderr, "halyard-emu: the memory guard stopped the run at %.6f s: %s\n", toSeconds(violation.at),
                   emulator::describe(violation).c_str());
      return models::kExitFirmwareTrapped;
    }
  }
  if (stop == emulator::StopReason::kLockup) {
    std::fprintf(stderr, "halyard-emu: the core locked up\n");
  }
  if (const auto& trap = board.trap()) {
    std::fprintf(stderr, "halyard-emu: the firmware stopped in %s at %.6f s%s\n", trap->handler.c_str(),
                 toSeconds(trap->at), checks.checker().metStoppedIn(trap->handler) ? ", as the scenario expects" : "");
  }
  const std::string run_failure = emulator::runFailure(board, stop, checks);
  const models::RunJudgement judged = models::judgeRun(run_failure, checks.checker(), scenario_path);
  // A live run judges no windows: it has nothing pending to note.
  if (checked || checks.checker().missed()) {
    for (const std::string& note : models::expectationNotes(checks.checker(), scenario_path)) {
      std::fprintf(stderr, "halyard-emu: %s\n", note.c_str());
    }
  }
  if (!suite.junit_path.empty()) {
    models::ScenarioReport report;
    report.name = std::filesystem::path(scenario_path).filename().string();
    report.path = scenario_path;
    report.results = checks.checker().results();
    report.run_failure = run_failure;
    report.board_time = summary.board_time;
    report.wall_seconds = summary.wall_seconds;
    if (!models::writeJunitFile(suite.junit_path, {report})) {
      throw BadInput{"cannot write the JUnit file '" + suite.junit_path + "'"};
    }
  }
  if (judged.exit_status != models::kExitRunCompleted) {
    return judged.exit_status;
  }
  if (!board.symbolValuesWritten()) {
    char text[96];
    std::snprintf(text, sizeof text, "--set: main was not entered in the run's %g s; nothing was written",
                  toSeconds(limit));
    throw BadInput{text};
  }
  return models::kExitRunCompleted;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const BadInput& error) {
    std::fprintf(stderr, "halyard-emu: %s\n", error.message.c_str());
  } catch (const emulator::InputError& error) {
    std::fprintf(stderr, "halyard-emu: %s\n", error.what());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "halyard-emu: internal error: %s\n", error.what());
    return models::kExitInternalError;
  }
  return models::kExitBadInput;
}
