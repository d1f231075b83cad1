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
#include <variant>
#include <vector>

#include "board_expectations.h"
#include "emulator/coverage/coverage_recorder.h"
#include "emulator/coverage/line_table.h"
#include "emulator/history.h"
#include "live_run.h"
#include "emulator/emulator.h"
#include "emulator/trace/board_trace.h"
#include "models/default_scenario.h"
#include "models/duration.h"
#include "halyard_version.h"
#include "verdicts/exit_status.h"
#include "verdicts/junit_report.h"
#include "models/output_files.h"
#include "verdicts/stop_signals.h"
#include "options.h"
#include "suite_run.h"

namespace {

using models::Picoseconds;

using models::toSeconds;

// Bad input, reported as "halyard-emu: <message>" with kExitBadInput.
struct BadInput {
  // Carries the text without the program's name in front, which main() adds when it prints the
  // error. The type has no std::exception base, so main() needs a handler of its own for it.
  std::string message;
};

// Unwraps the result of a parser that returns either a value or an error with a `message` member,
// with the error as the second alternative. On an error it throws BadInput, so callers can use the
// result at once and main() does the reporting.
template <typename Value, typename Error>
Value valueOr(std::variant<Value, Error> parsed) {
  if (auto* error = std::get_if<Error>(&parsed)) {
    throw BadInput{std::move(error->message)};
  }
  return std::get<Value>(std::move(parsed));
}

// An unset break means the symbol is absent from the image, while a break of 0 means the symbol is
// there but the heap was not used, so 0 prints as "0x00000000 (never used)". That longest form
// takes 23 characters and a terminator, well within the 48 bytes.
std::string heapBreakText(const std::optional<uint32_t>& heap_break) {
  if (!heap_break) {
    return "unknown (the image has no symbol __sbrk_heap_end)";
  }
  char text[48];
  std::snprintf(text, sizeof text, "0x%08" PRIx32 "%s", *heap_break, *heap_break == 0 ? " (never used)" : "");
  return text;
}

// Everything the command line says, as given; the values are parsed when
// the board is made (boardOptions) and its outputs attached (RunOutputs).
struct CommandLine {
  std::string image_path;
  // Holds the default path even when `--scenario` was not given, so a non-empty value here does
  // not show that the user named a scenario.
  std::string scenario_path = models::defaultScenarioPath();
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
  // `live.realtime` records here just that `--realtime` was given, which is enough to make the run
  // a live one. Whether the run is really paced is decided in play() from `fast`.
  emulator::LiveRunOptions live;
  bool fast = false;
  std::string vcd_path;
  std::string vcd_from_text;
  std::string vcd_to_text;
  bool vcd_internal = false;
  emulator::SuiteOptions suite;
  std::string shard_text;
  bool record = false;
  bool no_record = false;
  std::string history_spacing_text;
  // Kept in MiB, as typed. parseCommandLine() sets it from the default bound in bytes before
  // parsing and converts it back afterwards.
  std::size_t history_mib = 0;

  // A scripted run checks the scenario's expectations; a live one cannot.
  bool checked() const {
    // Recording and `--fast` are not asked about: `--record` alone leaves the run scripted, and so
    // does `--fast` alone, whereas `--realtime` alone makes it live.
    return live.gdb.empty() && live.console.empty() && live.control.empty() && !live.realtime;
  }
};

// The command line, or the exit status when there is nothing to run (--help,
// or an option CLI11 refused, reported already).
std::variant<CommandLine, int> parseCommandLine(int argc, char** argv) {
  CLI::App app{"Runs the halyard firmware image on the emulated board"};
  app.footer(models::kExitStatusHelp);
  app.set_version_flag("--version", std::string("halyard-emu ") + halyardVersion());
  // The options below are bound to the fields of this local object, so it has to outlive
  // app.parse(). It moves into the returned variant after the last use of those bindings.
  CommandLine cli;
  emulator::LiveRunOptions& live = cli.live;
  app.add_option("image", cli.image_path, "firmware image (ELF)")->required();
  app.add_option("--scenario", cli.scenario_path, "scenario file")->capture_default_str();
  app.add_option("--time", cli.time_text,
                 "board time to run, e.g. 20s, 1500ms (the scenario's end then stops nothing; "
                 "default: the scenario's end, else 10s)");
  app.add_flag("--no-crystal", cli.no_crystal, "the 8 MHz crystal never starts");
  app.add_flag("--usart-stuck", cli.usart_stuck, "USART2 never finishes a character");
  app.add_option("--pend-irq", cli.pend_text, "enable and pend device interrupt N (0..31) at board time T (N@T)");
  app.add_option("--set", cli.set_texts, "write a 32-bit SYMBOL=VALUE (in RAM) when main is entered");
  app.add_flag("--trace-spi", cli.trace_spi, "list every SPI1 byte on standard error at the end");
  app.add_flag("--guard", cli.guard,
               "memory guard: stop at a store outside .data, .bss, the heap and the stack reserve, a stack "
               "below its reserve or in the heap, a load of RAM never written, code run from RAM or outside "
               "the image, or a fault (exit status 1); limits from the image's link symbols");
  app.add_option("--engine", cli.engine_name, "CPU engine: interpreter (ours) or unicorn (the reference)")
      ->check(CLI::IsMember({"interpreter", "unicorn"}))
      ->capture_default_str();
  app.add_option("--coverage", cli.coverage_path,
                 "add the source lines and branches the image ran to this lcov tracefile");
  app.add_option("--host-log", cli.host_log_path,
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
  app.add_flag("--fast", cli.fast, "with --console, --control or --gdb: run as fast as the host can");
  // Has to come before the option is added, because capture_default_str() takes the number shown
  // in the help from the variable at that moment.
  cli.history_mib = live.history.memory_bound >> 20;
  auto* record_option = app.add_flag(
      "--record", cli.record,
      "record the board's history (snapshots and inputs) for reverse execution in the debugger (implied by --gdb)");
  app.add_flag("--no-record", cli.no_record, "with --gdb: record no history (no reverse execution)")
      ->excludes(record_option);
  app.add_option("--history-spacing", cli.history_spacing_text,
                 "board time between recent history snapshots (default 250ms; older ones thin out with age)");
  app.add_option("--history-memory", cli.history_mib, "memory the history may take, in MiB (the oldest goes first)")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 20));
  CLI::Option* vcd_option =
      app.add_option("--vcd", cli.vcd_path, "write the board's wires to this value change dump (1 ns timescale)");
  app.add_option("--vcd-from", cli.vcd_from_text, "start the dump at this board time (e.g. 1500ms)")
      ->needs(vcd_option);
  app.add_option("--vcd-to", cli.vcd_to_text, "end the dump at this board time")->needs(vcd_option);
  app.add_flag("--vcd-internal", cli.vcd_internal, "add the device interrupt lines, in scope internal")
      ->needs(vcd_option);
  app.add_option("--junit", cli.suite.junit_path, "write the expectations' results as JUnit XML to this file");
  auto* suite_option =
      app.add_option("--suite", cli.suite.folder,
                     "run every *.scn in this folder, several boards at once, and print one line per scenario "
                     "(status 3 when any failed)");
  app.add_option("--jobs", cli.suite.jobs, "with --suite: boards at once (default: one per core)")
      ->check(CLI::Range(1u, 1024u));
  app.add_option("--shard", cli.shard_text,
                 "with --suite: run shard K of N (K/N, 1-based); without it the shard comes from the "
                 "environment of a Slurm array, a Kubernetes Indexed Job, Bazel or HALYARD_SHARD")
      ->needs(suite_option);
  // An exclusion counts options that were really given, so the default scenario path does not
  // conflict with `--suite`. The options named here belong to a run of one board. `--junit` is
  // left out of the list because a suite writes a report too.
  suite_option->excludes(app.get_option("--scenario"))
      ->excludes(app.get_option("--gdb"))
      ->excludes(app.get_option("--console"))
      ->excludes(app.get_option("--control"))
      ->excludes(app.get_option("--realtime"))
      ->excludes(app.get_option("--host-log"))
      ->excludes(app.get_option("--coverage"))
      ->excludes(vcd_option)
      ->excludes(app.get_option("--trace-spi"));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // CLI11 throws for `--help` and `--version` as well as for mistakes. app.exit() prints the
    // right text for either and returns 0 for the first kind. Its other codes are CLI11's own
    // numbers, so they are all mapped to this program's bad-input status.
    return app.exit(error) == 0 ? models::kExitRunCompleted : models::kExitBadInput;
  }
  // A debugger turns recording on unless `--no-record` is given: `--gdb 3333` records, `--gdb 3333
  // --no-record` does not. `--record` together with `--no-record` never gets here, since the two
  // options exclude each other.
  live.record = cli.record || (!live.gdb.empty() && !cli.no_record);
  // Back from MiB to bytes: 64 becomes 67108864. The range check on the option has already limited
  // the number to 1 to 1048576, so with a 64-bit size the shift cannot overflow.
  live.history.memory_bound = cli.history_mib << 20;
  if (!cli.history_spacing_text.empty()) {
    live.history.spacing = valueOr(models::parseDuration(cli.history_spacing_text));
    // play() sets the next checkpoint to the present board time plus this spacing. With a spacing
    // of 0 a checkpoint would be due again the moment one was taken, and a recording run would
    // have a reason to pause at every point.
    if (live.history.spacing <= Picoseconds{0}) throw BadInput{"--history-spacing must be longer than 0"};
  }
  return cli;
}

// An output that would overwrite another output or an input is refused
// before anything is written.
void refuseClashingFiles(const CommandLine& cli) {
  // In a suite the scenario path is still the default one, a file the suite was not asked to run.
  // It is blanked in the inputs below so that it cannot cause a clash.
  const bool suite = !cli.suite.folder.empty();
  // A file the run writes has to be added to this list, or it can silently replace the image or
  // another output. RunOutputs empties its files on opening them, so this check has to come before
  // it.
  const std::vector<models::NamedFile> outputs = {
      {"--vcd", cli.vcd_path},           {"--junit", cli.suite.junit_path},
      {"--coverage", cli.coverage_path}, {"--host-log", cli.host_log_path},
      {"--console-link", cli.live.console_link}};
  const std::vector<models::NamedFile> inputs = {{"the image", cli.image_path},
                                                 {"the scenario", suite ? "" : cli.scenario_path},
                                                 {"the control FIFO", cli.live.control}};
  if (const auto clash = models::outputClash(outputs, inputs)) {
    throw BadInput{*clash};
  }
}

// The board's options from the command line, without the scenario.
emulator::EmulatorOptions boardOptions(const CommandLine& cli) {
  // `scenario` is left untouched here. For a single run, run() loads the scenario and fills it in
  // before the board is made.
  emulator::EmulatorOptions options;
  options.image_path = cli.image_path;
  // Without `--time`, `run_for` stays unset rather than becoming 0. run() relies on that
  // difference when it works out the length of the run and decides whether to mention that a
  // default was used.
  if (!cli.time_text.empty()) {
    options.run_for = valueOr(models::parseDuration(cli.time_text));
  }
  if (!cli.pend_text.empty()) {
    options.pend_irq = valueOr(emulator::parsePendIrq(cli.pend_text));
  }
  // The values keep the order of the command line, and the first text that does not parse ends the
  // loop with BadInput.
  for (const std::string& text : cli.set_texts) {
    options.symbol_values.push_back(valueOr(emulator::parseSymbolValue(text)));
  }
  options.faults.no_crystal = cli.no_crystal;
  options.faults.usart_tx_stuck = cli.usart_stuck;
  options.guard = cli.guard;
  // The option's IsMember check has let through just two names, so whatever is not "unicorn" is
  // "interpreter" here. A new engine needs both that list and this choice extended.
  options.engine =
      cli.engine_name == "unicorn" ? emulator::EngineKind::kUnicorn : emulator::EngineKind::kInterpreter;
  return options;
}

// What the run writes besides the console, attached to the board before it
// runs and finished after: the host log, the wires' dump and the coverage.
class RunOutputs {
 public:
  // Hooks the outputs into the board, so it has to run before play(). `cli` is kept by reference
  // and `checks` is captured by the listener, so both must outlive their use here. If a later step
  // throws, the host log opened earlier is closed by its deleter.
  RunOutputs(emulator::Emulator& board, emulator::BoardExpectations& checks, const CommandLine& cli)
      : cli_(cli), host_log_(nullptr, std::fclose) {
    if (!cli.host_log_path.empty()) {
      host_log_.reset(std::fopen(cli.host_log_path.c_str(), "w"));
      if (!host_log_) {
        throw BadInput{"cannot write the host log '" + cli.host_log_path + "'"};
      }
    }
    // One listener serves both the log and the expectations, so it is installed even when no log
    // file was named and then writes to standard error. It holds the bare FILE pointer, which
    // finish() closes, so the board must not run again after finish().
    board.busMaster().setRecordListener(
        [log = host_log_ ? host_log_.get() : stderr, &checks](const models::I2cRecord& record) {
          std::fprintf(log, "%s\n", models::hostLogLine(record).c_str());
          checks.busMasterRecord(record);
        });

    if (!cli.vcd_path.empty()) {
      emulator::VcdWindow& window = vcd_window_;
      if (!cli.vcd_from_text.empty()) window.from = valueOr(models::parseDuration(cli.vcd_from_text));
      if (!cli.vcd_to_text.empty()) window.to = valueOr(models::parseDuration(cli.vcd_to_text));
      // Equal times are accepted. `--vcd-from 2s --vcd-to 1500ms` is refused, and this happens
      // before the file is opened, so an existing dump is not emptied by a mistaken window.
      if (window.to && *window.to < window.from) throw BadInput{"--vcd-to is before --vcd-from"};
      vcd_file_.open(cli.vcd_path, std::ios::binary);
      if (!vcd_file_) throw BadInput{"cannot write the trace '" + cli.vcd_path + "'"};
      vcd_ = std::make_unique<emulator::VcdWriter>(vcd_file_, window);
      board_trace_ = std::make_unique<emulator::BoardTrace>(board, *vcd_, cli.vcd_internal);
    }

    if (!cli.coverage_path.empty()) {
      coverage_target_.emplace(cli.coverage_path);
      coverage_ = std::make_unique<emulator::CoverageRecorder>(emulator::LineTable::load(cli.image_path));
      // The callback keeps `this`, so the object must stay at its address while the board runs.
      // Deleting the copy operations below also leaves the class without moves.
      board.machine().onBlockRun([this](uint32_t address, uint32_t size) { coverage_->blockRun(address, size); });
    }
  }
  RunOutputs(const RunOutputs&) = delete;
  RunOutputs& operator=(const RunOutputs&) = delete;

  // Writes what the run collected, once it is over (also when a signal cut
  // it short), and closes the files. Returns why an output was lost, if one
  // was: a write, flush or close that failed (a full disk, /dev/full).
  std::optional<std::string> finish(models::Picoseconds end) {
    // Holds the first failure. When the host log and the trace both fail, the message names the
    // host log, but the trace is still finished and closed.
    std::optional<std::string> lost;
    if (host_log_) {
      // The error flag has to be read before fclose(), which ends the stream's life. fclose() can
      // fail by itself while writing out buffered lines, so both results count. release() gives up
      // ownership first, so that the deleter does not close the file a second time.
      const bool failed = std::ferror(host_log_.get()) != 0;
      if (std::fclose(host_log_.release()) != 0 || failed) {
        lost = "writing the host log '" + cli_.host_log_path + "' failed";
      }
    }
    if (vcd_) {
      // Ends the dump at the board time where the run stopped, which may be well before the limit.
      // It has to come before the file is closed below.
      vcd_->finish(end);
      // The start of the window can be checked against the real end only now: `--vcd-from 5s` is a
      // valid request, but a run that stopped at 2 s never reached it. This is a notice and does
      // not count as a lost output.
      if (vcd_window_.from > end) {
        std::fprintf(stderr,
                     "halyard-emu: --vcd-from %s is after the run's end at %.6f s: the trace holds the wires' last "
                     "levels and no change\n",
                     cli_.vcd_from_text.c_str(), toSeconds(end));
      }
      if (vcd_->lateChanges() > 0) {
        std::fprintf(stderr, "halyard-emu: %zu trace changes came later than the trace's reorder window\n",
                     vcd_->lateChanges());
      }
      // A failed write earlier in the run leaves the stream in a failed state, and close() sets
      // that state too when its last flush fails. The one test after it covers both cases.
      vcd_file_.close();
      if (!vcd_file_ && !lost) lost = "writing the trace '" + cli_.vcd_path + "' failed";
    }
    if (coverage_) {
      coverage_target_->add(coverage_->tracefile());
    }
    return lost;
  }

 private:
  const CommandLine& cli_;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> host_log_;
  // Declared before the writer and the trace that use it. Members are destroyed in reverse order,
  // so the trace goes first, then the writer, then this stream.
  std::ofstream vcd_file_;
  std::unique_ptr<emulator::VcdWriter> vcd_;
  std::unique_ptr<emulator::BoardTrace> board_trace_;
  std::unique_ptr<emulator::CoverageRecorder> coverage_;
  std::optional<emulator::TracefileTarget> coverage_target_;
  emulator::VcdWindow vcd_window_;
};

// The JUnit report of the scenario the command line names, before it ran.
models::ScenarioReport scenarioReport(const CommandLine& cli) {
  models::ScenarioReport report;
  // The report's name is the last part of the path, so "scenarios/tap.scn" is listed as "tap.scn".
  // The whole path is kept beside it.
  report.name = std::filesystem::path(cli.scenario_path).filename().string();
  report.path = cli.scenario_path;
  return report;
}

// A scenario or image that cannot be run is still a JUnit report: one
// testcase in error, as in a suite.
void reportUnusable(const CommandLine& cli, const std::string& why) {
  if (cli.suite.junit_path.empty()) return;
  models::ScenarioReport report = scenarioReport(cli);
  report.error = why;
  // A failure to write is printed and not thrown. run() calls this while it handles the real
  // error, and an exception from here would take that error's place.
  if (!models::writeJunitFile(cli.suite.junit_path, {report})) {
    std::fprintf(stderr, "halyard-emu: cannot write the JUnit file '%s'\n", cli.suite.junit_path.c_str());
  }
}

// How the run ended: what stopped the board, and the stop signal that cut
// it short (0 if none did).
struct RunEnd {
  emulator::StopReason stop;
  // When this is not 0, report() takes the interruption as the reason the run failed and does not
  // ask runFailure() about `stop`.
  int interrupted_by;
};

// Runs the board to `limit`: scripted, with the expectations checked and the
// console written out a line at a time (the run stops at every line end), or
// live. Either ends early at SIGINT or SIGTERM (verdicts/stop_signals.h).
// Function and source line of an instruction, for the debugger's last-writer;
// the line table is loaded when first asked for.
std::function<std::string(uint32_t)> codeDescriber(emulator::Emulator& board, const std::string& image_path) {
  struct Lines {
    bool loaded = false;
    std::optional<emulator::LineTable> table;  // none: the image has no line table
  };
  // std::function copies what it holds, so the table sits behind a shared pointer: copies of the
  // describer then share one loaded table. `board` is held by reference and must outlive the
  // describer, while the image path is copied.
  auto lines = std::make_shared<Lines>();
  return [lines, &board, image_path](uint32_t pc) {
    if (!lines->loaded) {
      // Set before the attempt, so that an image whose table cannot be loaded is tried once and
      // not again at each lookup. The exception is dropped because a description without a source
      // line is still of use.
      lines->loaded = true;
      try {
        lines->table = emulator::LineTable::load(image_path);
      } catch (const std::exception&) {
      }
    }
    std::string text = board.functionAt(pc);
    if (const auto line = lines->table ? lines->table->lineAt(pc) : std::nullopt) {
      text += " at " + std::filesystem::path(lines->table->files()[line->file]).filename().string() + ":" +
              std::to_string(line->line);
    }
    return text;
  };
}

// Takes one of three ways to `limit`: runLive() for a live run, runChecked() for a scripted one,
// or runChecked() with pauses for snapshots when a scripted run records. `checks` is consulted
// during the run in the last two.
RunEnd play(emulator::Emulator& board, emulator::BoardExpectations& checks, const CommandLine& cli,
            Picoseconds limit) {
  if (!cli.checked()) {
    if (!checks.checker().empty()) {
      std::fprintf(stderr, "halyard-emu: the scenario's expectations are checked in scripted runs only\n");
    }
    emulator::LiveRunOptions live = cli.live;
    // Replaces whatever `--realtime` left here: each live run is paced with wall time unless
    // `--fast` is given, even when `--realtime` was given too.
    live.realtime = !cli.fast;
    // runLive() passes the describer on when it attaches a history to the debugger, so it is made
    // just when there are both.
    if (live.record && !live.gdb.empty()) live.describe_code = codeDescriber(board, cli.image_path);
    const emulator::StopReason stop = emulator::runLive(board, live, limit);
    // A signal counts as an interruption if it left the run unfinished. With a limit of 10 s, one
    // that stops the board at 3 s is returned. One that arrives when the board has reached 10 s,
    // or its scenario has ended, gives 0 and the run is judged as complete.
    const bool cut_short = board.now() < limit && !board.world().ended();
    return {stop, cut_short ? models::stopSignal() : 0};
  }
  // Counts the bytes already written and lives across the calls of the lambda below, so each call
  // writes just what the board has sent since the last one.
  size_t written = 0;
  const auto& bytes = board.console().bytes();
  const auto write_console = [&] {
    for (; written < bytes.size(); ++written) {
      std::fputc(bytes[written].value, stdout);
    }
    // Flushing on each call lets a reader on a pipe see the output while the board still runs.
    // Write errors are not examined here, because they stay in the stream's error flag until
    // main() checks it.
    std::fflush(stdout);
  };
  if (!cli.live.record) {
    const emulator::StopReason stop = emulator::runChecked(board, checks, limit, write_console);
    return {stop, checks.interruptedBy()};
  }
  // A scripted run that records: it also pauses for a checkpoint when one is due.
  emulator::History history(board, cli.live.history);
  // Used in two places: the last argument of runChecked() asks for a pause once this time is
  // reached, and the callback then takes the checkpoint. The callback is also called for console
  // output, hence its own check of the time.
  Picoseconds next_checkpoint = board.now() + cli.live.history.spacing;
  const emulator::StopReason stop = emulator::runChecked(
      board, checks, limit,
      [&] {
        write_console();
        if (board.now() >= next_checkpoint) {
          history.checkpointIfDue();
          // Has to move on here, or the pause condition would stay true. It counts from the
          // present time and not from the time that was due: with a spacing of 250 ms, a
          // checkpoint due at 250 ms but taken at 251 ms puts the next one at 501 ms.
          next_checkpoint = board.now() + cli.live.history.spacing;
        }
      },
      [&] { return board.now() >= next_checkpoint; });
  return {stop, checks.interruptedBy()};
}

// The closing report on standard error (the SPI trace, the summary, why the
// run ended, the expectations' notes), the JUnit file, and the exit status.
int report(emulator::Emulator& board, const emulator::BoardExpectations& checks, RunEnd end,
           const CommandLine& cli, Picoseconds limit) {
  const emulator::StopReason stop = end.stop;
  if (cli.trace_spi) {
    for (const auto& byte : board.peripherals().spiTrace()) {
      std::fprintf(stderr, "spi %.9f s mosi 0x%02x miso 0x%02x%s\n", toSeconds(byte.at), byte.mosi, byte.miso,
                   byte.selected ? "" : " (not selected)");
    }
  }
  const emulator::RunSummary summary = board.summary();
  // The speed below is board time over wall time, so 20 s of board time in 0.5 s gives 40.0. A
  // wall time of 0 prints 0.0 instead of dividing by it.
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
    // Violations that did not stop the board are passed over. The first one that did gives both
    // the message and the exit status.
    if (violation.stops) {
      std::fprintf(stderr, "halyard-emu: the memory guard stopped the run at %.6f s: %s\n", toSeconds(violation.at),
                   emulator::describe(violation).c_str());
      return models::kExitFirmwareTrapped;
    }
  }
  // Prints the cause and goes on. The effect of a lockup on the exit status comes from
  // runFailure() and judgeRun() further down.
  if (stop == emulator::StopReason::kLockup) {
    std::fprintf(stderr, "halyard-emu: the core locked up\n");
  }
  // A trap is printed even when the scenario wanted it, with a remark that it was expected. Being
  // listed here does not in itself make the run a failure.
  if (const auto& trap = board.trap()) {
    std::fprintf(stderr, "halyard-emu: the firmware stopped in %s at %.6f s%s\n", trap->handler.c_str(),
                 toSeconds(trap->at), checks.checker().metStoppedIn(trap->handler) ? ", as the scenario expects" : "");
  }
  const std::string& scenario_path = cli.scenario_path;
  // An interruption comes first as the explanation, since a run cut short would otherwise be
  // described by where it happened to stop. The same text goes into the message, the judgement and
  // the JUnit report.
  const std::string run_failure = end.interrupted_by != 0
                                      ? models::interruptedText(end.interrupted_by, board.now())
                                      : emulator::runFailure(board, stop, checks);
  if (end.interrupted_by != 0) {
    std::fprintf(stderr, "halyard-emu: %s; what the run collected is written\n", run_failure.c_str());
  }
  const models::RunJudgement judged =
      models::judgeRun(run_failure, checks.checker(), scenario_path, end.interrupted_by);
  // A live run judges no windows: it has nothing pending to note.
  if (cli.checked() || checks.checker().missed()) {
    for (const std::string& note : models::expectationNotes(checks.checker(), scenario_path)) {
      std::fprintf(stderr, "halyard-emu: %s\n", note.c_str());
    }
  }
  // Written before the exit status is returned below, so a run that failed its expectations gets
  // its report as well.
  if (!cli.suite.junit_path.empty()) {
    models::ScenarioReport report = scenarioReport(cli);
    report.results = checks.checker().results();
    report.run_failure = run_failure;
    report.board_time = summary.board_time;
    report.wall_seconds = summary.wall_seconds;
    if (!models::writeJunitFile(cli.suite.junit_path, {report})) {
      throw BadInput{"cannot write the JUnit file '" + cli.suite.junit_path + "'"};
    }
  }
  // A failure already judged keeps its own status. The check for `--set` below can therefore turn
  // just a completed run into a bad-input error.
  if (judged.exit_status != models::kExitRunCompleted) {
    return judged.exit_status;
  }
  // A run that never entered main did not apply the values, and its success would say nothing
  // about them. The message has 64 fixed characters and `%g` adds at most 13, so it fits the
  // buffer.
  if (!board.symbolValuesWritten()) {
    char text[96];
    std::snprintf(text, sizeof text, "--set: main was not entered in the run's %g s; nothing was written",
                  toSeconds(limit));
    throw BadInput{text};
  }
  return models::kExitRunCompleted;
}

int run(int argc, char** argv) {
  auto parsed = parseCommandLine(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) {
    return *status;
  }
  // Refers into `parsed`, which stays alive until run() returns. RunOutputs and the helpers below
  // depend on that.
  const CommandLine& cli = std::get<CommandLine>(parsed);
  refuseClashingFiles(cli);
  // Must come before the board runs. runLive() puts its own handlers in place for a while and then
  // raises the signal again under the ones set here, which is how play() can still read it from
  // stopSignal(). Under the default action the process would end there, before the outputs are
  // finished.
  models::catchStopSignals();
  emulator::EmulatorOptions options = boardOptions(cli);
  if (!cli.suite.folder.empty()) {
    emulator::SuiteOptions suite = cli.suite;
    // Resolved even when `--shard` was not given, since the environment may name a shard. An
    // unusable one is refused before any board of the suite starts.
    auto shard = models::resolveShard(cli.shard_text, models::processEnvironment());
    if (const auto* error = std::get_if<models::ShardError>(&shard)) throw BadInput{error->message};
    suite.shard = std::get<models::Shard>(std::move(shard));
    return emulator::runSuite(options, suite);
  }

  // The board and its checks, or a JUnit error case for what cannot be used.
  std::optional<emulator::Emulator> board;
  // Declared after the board it is built on, so it is destroyed first. Both are optionals so that
  // they can be made inside the try block, where a failure still yields a JUnit report, and used
  // after it.
  std::optional<emulator::BoardExpectations> checks;
  Picoseconds limit{0};
  try {
    auto scenario = models::loadScenario(cli.scenario_path);
    if (const auto* error = std::get_if<models::ScenarioError>(&scenario)) {
      // Does not go through valueOr(), because the message is put together from the error and the
      // scenario's path.
      throw BadInput{models::describe(*error, cli.scenario_path)};
    }
    options.scenario = std::get<models::Scenario>(std::move(scenario));
    // Copied out first, because `options` and the scenario inside it are moved into the board
    // below. `run_for` and the scenario's end are likewise read before that move.
    std::vector<models::Expectation> expectations = options.scenario.expectations;
    limit = models::runLength(options.scenario, options.run_for);
    if (!options.run_for && !options.scenario.end()) {
      std::fprintf(stderr, "halyard-emu: the scenario has no end and no --time was given: running %g s\n",
                   toSeconds(limit));
    }
    board.emplace(std::move(options));
    checks.emplace(*board, std::move(expectations), cli.scenario_path);
  } catch (const BadInput& error) {
    reportUnusable(cli, error.message);
    // Throws the same exception again after the report is written, so main() still prints the
    // message and picks the status.
    throw;
  } catch (const emulator::InputError& error) {
    reportUnusable(cli, error.what());
    throw;
  }
  if (!board->image().hasSymbols()) {
    std::fprintf(stderr, "halyard-emu: %s has no symbol table: functions show as addresses\n",
                 cli.image_path.c_str());
  }
  // Has to be set before play(), because report() lists the bytes from this recording when the run
  // is over.
  board->peripherals().setSpiTraceRecording(cli.trace_spi);
  board->machine().setReportSink([](const emulator::MachineReport& report) {
    std::fprintf(stderr, "halyard-emu: %s: %s (0x%08" PRIx32 ") at %.6f s\n", emulator::reportKindName(report.kind),
                 report.what.c_str(), report.address, toSeconds(report.at));
  });
  RunOutputs outputs(*board, *checks, cli);

  const RunEnd end = play(*board, *checks, cli, limit);
  // The files are finished before the report, and a loss is held back until after it. The summary
  // and the JUnit file therefore still appear when a disk is full, and then the loss replaces the
  // run's status with the bad-input one.
  const std::optional<std::string> lost = outputs.finish(board->now());
  const int status = report(*board, *checks, end, cli, limit);
  if (lost) {
    throw BadInput{*lost};
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // The status is held until standard output has been flushed. A lost console byte thus
    // overrides whatever the run returned, success or failure.
    const int status = run(argc, argv);
    // The console's bytes are an output like the others: lost ones are an error.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
      throw BadInput{"writing standard output failed"};
    }
    return status;
  } catch (const BadInput& error) {
    std::fprintf(stderr, "halyard-emu: %s\n", error.message.c_str());
  } catch (const emulator::InputError& error) {
    std::fprintf(stderr, "halyard-emu: %s\n", error.what());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "halyard-emu: internal error: %s\n", error.what());
    // Reached by exceptions that neither handler above takes. It has its own status, while both
    // kinds of input error fall through to the return at the end.
    return models::kExitInternalError;
  }
  return models::kExitBadInput;
}
