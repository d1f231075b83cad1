// emulator_bench [IMAGE.elf] [--report DIR] | --images: prints the emulator's figures
// on the firmware image; with --report, also writes the data of the report
// that bench/emulator/report.py turns into a table and plots (see there).
//  - speed: board seconds per wall second on the default scenario, median of
//    several runs, for the emulation loop alone and with the set-up (image
//    load, Unicorn start-up) included; and split at the first board second,
//    which holds the boot and the translation of most of the code;
//  - instructions and SPI frames per poll (one rc522_checkCard call) without
//    and with a card in the field;
//  - the lowest stack pointer and the heap break;
//  - the reader poll window: from the first read of ComIrqReg (SPI address
//    byte 0x88) after a StartSend to the 100th such read, against the longest
//    card answer the firmware waits for.
// The report adds, per scenario file, the speed plain and with each of the
// run's recorders (coverage, the wires' trace as halyard-emu --vcd writes
// it, the memory guard), guest instructions and host work per board second,
// and the timeline of one poll with a card in the field.
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench_cli.h"
#include "emulator/coverage/coverage_recorder.h"
#include "emulator/elf_image.h"
#include "emulator/emulator.h"
#include "emulator/trace/board_trace.h"
#include "emulator/trace/vcd_writer.h"
#include "emulator/machine.h"
#include "models/radio.h"

namespace {

using emulator::Emulator;
using emulator::EmulatorOptions;
using emulator::RunSummary;
using models::Picoseconds;

constexpr int kSpeedRuns = 7;
// A run of a scenario file takes tens of milliseconds: more of them for the report's medians.
constexpr int kReportRuns = 21;
// ANTICOLLISION frame, frame delay and the 4-byte UID answer with its end
// bit: 9620 carrier cycles of 1/13.56 MHz (reader facts, radio time only).
constexpr double kAnticollisionMicroseconds = 9620 / 13.56;
constexpr uint8_t kReadComIrq = 0x88;       // (0x04 << 1) | read bit
constexpr uint8_t kWriteBitFraming = 0x1A;  // 0x0D << 1
constexpr uint8_t kStartSend = 0x80;

using models::toSeconds;

models::Scenario loadOrDie(const std::string& text_or_path, bool is_path) {
  auto parsed = is_path ? models::loadScenario(text_or_path) : models::parseScenario(text_or_path);
  if (auto* error = std::get_if<models::ScenarioError>(&parsed)) {
    std::fprintf(stderr, "scenario: line %d: %s\n", error->line, error->message.c_str());
    std::exit(2);
  }
  return std::get<models::Scenario>(parsed);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct PollFigures {
  int polls = 0;
  double instructions = 0;
  double period_instructions = 0;  // everything in a 500 ms poll period, tick and idle loop included
  double spi_frames = 0;
  double spi_bytes = 0;
};

// A poll is the firmware's dialogue with the reader: from the first reader
// register access after a quiet spell of at least 100 ms to the last access
// before the next one (rc522_checkCard itself is inlined into main).
PollFigures measurePolls(const std::string& image, const models::Scenario& scenario, Picoseconds run_for) {
  EmulatorOptions options;
  options.image_path = image;
  options.scenario = scenario;
  options.run_for = run_for;
  Emulator board(options);
  struct Access {
    Picoseconds at;
    uint64_t instructions;
    uint64_t frames;
    size_t bytes;
  };
  std::vector<Access> accesses;
  const auto note = [&] {
    accesses.push_back(Access{board.now(), board.machine().instructions(), board.peripherals().spiFrames(),
                              board.peripherals().spiTrace().size()});
  };
  for (const char* name : {"rc522_regRead8", "rc522_regWrite8"}) {
    if (const auto address = board.symbolAddress(name)) {
      board.machine().onExecute(*address, note);
    }
  }
  const RunSummary summary = board.run();
  PollFigures figures;
  figures.period_instructions = static_cast<double>(summary.instructions);
  // Split into polls; the first burst is the reader's set-up, not a poll.
  std::vector<std::pair<Access, Access>> polls;
  for (size_t i = 1; i < accesses.size(); ++i) {
    if (accesses[i].at - accesses[i - 1].at >= 100 * models::kMillisecond) {
      polls.push_back({accesses[i], accesses[i]});
    } else if (!polls.empty()) {
      polls.back().second = accesses[i];
    }
  }
  // The last poll may be cut by the end of the run.
  if (polls.size() > 1) {
    polls.pop_back();
  }
  for (const auto& [first, last] : polls) {
    figures.instructions += static_cast<double>(last.instructions - first.instructions);
    figures.spi_frames += static_cast<double>(last.frames - first.frames) + 1;  // the last access's own frame
    figures.spi_bytes += static_cast<double>(last.bytes - first.bytes) + 2;
  }
  figures.polls = static_cast<int>(polls.size());
  if (figures.polls > 0) {
    figures.instructions /= figures.polls;
    figures.spi_frames /= figures.polls;
    figures.spi_bytes /= figures.polls;
    figures.period_instructions /= toSeconds(summary.board_time) * 2;  // two poll periods per second
  }
  return figures;
}


// Host instructions retired in user space by this process, where the CPU
// offers a counter (a virtual machine often does not).
class HostInstructionCounter {
 public:
  HostInstructionCounter() {
    perf_event_attr attributes{};
    attributes.type = PERF_TYPE_HARDWARE;
    attributes.size = sizeof attributes;
    attributes.config = PERF_COUNT_HW_INSTRUCTIONS;
    attributes.disabled = 1;
    attributes.exclude_kernel = 1;
    attributes.exclude_hv = 1;
    fd_ = static_cast<int>(syscall(SYS_perf_event_open, &attributes, 0, -1, -1, 0));
    if (fd_ < 0) {
      why_not_ = std::string("perf_event_open: ") + std::strerror(errno);
    }
  }
  ~HostInstructionCounter() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  HostInstructionCounter(const HostInstructionCounter&) = delete;
  HostInstructionCounter& operator=(const HostInstructionCounter&) = delete;
  bool available() const { return fd_ >= 0; }
  const std::string& whyNot() const { return why_not_; }
  void start() {
    if (fd_ >= 0) {
      ioctl(fd_, PERF_EVENT_IOC_RESET, 0);
      ioctl(fd_, PERF_EVENT_IOC_ENABLE, 0);
    }
  }
  // Instructions since start(), or -1.
  int64_t stop() {
    int64_t count = -1;
    if (fd_ >= 0) {
      ioctl(fd_, PERF_EVENT_IOC_DISABLE, 0);
      if (read(fd_, &count, sizeof count) != sizeof count) {
        count = -1;
      }
    }
    return count;
  }

 private:
  int fd_ = -1;
  std::string why_not_;
};

double processCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// speed.csv: one row per run of each scenario file in each recording mode:
// none, coverage, the wires' trace (to a file, as --vcd) and the memory
// guard, alternating run by run so that all see the same machine load.
void writeSpeedRuns(const std::string& image, const std::filesystem::path& dir, std::ofstream& summary) {
  HostInstructionCounter counter;
  summary << "host_instruction_counter," << (counter.available() ? "available" : counter.whyNot()) << '\n';
  std::ofstream out(dir / "speed.csv");
  out << "# " << bench::measuredStamp() << '\n';
  out << "scenario,recording,run,board_seconds,wall_seconds,guest_instructions,host_instructions,host_cpu_seconds\n";
  std::vector<std::filesystem::path> scenarios;
  for (const auto& entry : std::filesystem::directory_iterator(SCENARIO_DIR)) {
    if (entry.path().extension() == ".scn") {
      scenarios.push_back(entry.path());
    }
  }
  std::sort(scenarios.begin(), scenarios.end());
  const emulator::LineTable table = emulator::LineTable::load(image);
  for (const auto& path : scenarios) {
    const models::Scenario scenario = loadOrDie(path.string(), true);
    for (int run = 0; run < kReportRuns; ++run) {
      for (const char* recording : {"none", "coverage", "vcd", "guard"}) {
        const std::string_view mode = recording;
        EmulatorOptions options;
        options.image_path = image;
        options.scenario = scenario;
        options.guard = mode == "guard";
        Emulator board(options);
        board.peripherals().setSpiTraceRecording(false);
        emulator::CoverageRecorder recorder(table);
        if (mode == "coverage") {
          board.machine().onBlockRun([&recorder](uint32_t address, uint32_t size) { recorder.blockRun(address, size); });
        }
        std::ofstream vcd_file;
        std::unique_ptr<emulator::VcdWriter> vcd;
        std::unique_ptr<emulator::BoardTrace> trace;
        if (mode == "vcd") {
          vcd_file.open(dir / "speed.vcd", std::ios::binary);
          vcd = std::make_unique<emulator::VcdWriter>(vcd_file);
          trace = std::make_unique<emulator::BoardTrace>(board, *vcd, false);
        }
        const double cpu_start = processCpuSeconds();
        counter.start();
        const RunSummary summary = board.run();
        const int64_t host_instructions = counter.stop();
        const double cpu = processCpuSeconds() - cpu_start;
        out << path.stem().string() << ',' << mode << ',' << run << ',' << toSeconds(summary.board_time) << ','
            << summary.wall_seconds << ',' << summary.instructions << ',' << host_instructions << ',' << cpu << '\n';
      }
    }
  }
  std::filesystem::remove(dir / "speed.vcd");
}

// timeline.csv: one poll with a card in the field, in microseconds from the
// poll's first SPI byte. Kinds: spi (a register access, label r or w and the
// register), startsend, comirq (a read of ComIrqReg), reader (a frame on
// air), card (its answer on air). The radio times come from the reader
// model's frames replayed through a field with the same card, at the model's
// timing (RadioField), starting where the firmware set StartSend.
void writePollTimeline(const std::string& image, const std::filesystem::path& dir, std::ofstream& summary) {
  const std::vector<uint8_t> uid{0x04, 0xA3, 0x1B, 0x00};
  EmulatorOptions options;
  options.image_path = image;
  options.scenario = loadOrDie("0ms card enter blue 04 A3 1B 00\n", false);
  options.run_for = 1200 * models::kMillisecond;
  Emulator board(options);
  board.run();
  const auto& trace = board.peripherals().spiTrace();
  // Bursts of reader traffic, 50 ms apart at least: the last whole one is a poll.
  std::vector<std::pair<size_t, size_t>> bursts;
  for (size_t i = 0; i < trace.size(); ++i) {
    if (!trace[i].selected) {
      continue;
    }
    if (bursts.empty() || trace[i].at - trace[bursts.back().second].at > 50 * models::kMillisecond) {
      bursts.push_back({i, i});
    }
    bursts.back().second = i;
  }
  if (bursts.size() < 2) {
    std::fprintf(stderr, "timeline: no whole poll in the first 1.2 s\n");
    return;
  }
  const auto [first, last] = bursts[bursts.size() - 1];
  const Picoseconds origin = trace[first].at;
  const auto micros = [&](Picoseconds at) { return toSeconds(at - origin) * 1e6; };

  const std::vector<models::RfFrame>& frames = board.world().reader().framesSent();
  models::RadioField field;
  field.setCarrier(true);
  field.addCard("blue", models::CardIdentity{uid});
  size_t frame_index = 0;
  std::ofstream out(dir / "timeline.csv");
  out << "# " << bench::measuredStamp() << '\n';
  out << "kind,start_us,end_us,label\n";
  int transceives = 0;
  for (size_t i = 0; i + 1 <= last; i += 2) {
    if (!trace[i].selected || !trace[i + 1].selected) {
      continue;
    }
    const uint8_t address = trace[i].mosi;
    const bool is_read = (address & 0x80) != 0;
    const bool start_send = address == kWriteBitFraming && (trace[i + 1].mosi & kStartSend) != 0;
    models::Reception reception;
    if (start_send) {
      if (frame_index >= frames.size()) {
        break;
      }
      reception = field.transmit(frames[frame_index]);
    }
    if (start_send) {
      ++frame_index;
    }
    if (i < first) {
      continue;
    }
    const Picoseconds byte_time = trace[i + 1].at - trace[i].at;
    char label[16];
    std::snprintf(label, sizeof label, "%s 0x%02X", is_read ? "r" : "w", (address >> 1) & 0x3F);
    out << "spi," << micros(trace[i].at - byte_time) << ',' << micros(trace[i + 1].at) << ',' << label << '\n';
    if (address == kReadComIrq) {
      out << "comirq," << micros(trace[i].at - byte_time) << ',' << micros(trace[i + 1].at) << ",\n";
    }
    if (start_send) {
      ++transceives;
      const models::RfFrame& frame = frames[frame_index - 1];
      const Picoseconds on_air = trace[i + 1].at;
      const Picoseconds end = on_air + models::RadioField::readerFrameDuration(frame);
      out << "startsend," << micros(on_air) << ',' << micros(on_air) << ",\n";
      out << "reader," << micros(on_air) << ',' << micros(end) << ',' << frame.bytes.size() << " bytes\n";
      if (reception.any) {
        const Picoseconds answer = end + reception.answer_start;
        out << "card," << micros(answer) << ',' << micros(answer + reception.answer_duration) << ','
            << reception.frame.bytes.size() << " bytes\n";
      }
    }
  }
  summary << "poll_at_ms," << toSeconds(origin) * 1e3 << '\n';
  summary << "poll_transceives," << transceives << '\n';
  summary << "poll_spi_us," << micros(trace[last].at) << '\n';
}

}  // namespace

// The benchmark set (bench/images): small images that compute instead of
// sleeping, each run on both engines inside the machine for a fixed board
// time, runs alternating between the engines. Guest instructions per wall
// second of the run loop, medians; images.csv holds every run.
struct BenchImage {
  const char* name;
  const char* path;
};
constexpr BenchImage kBenchImages[] = {
    {"counter loop", BENCH_IMAGE_DIR "/counter.elf"}, {"CRC-32", BENCH_IMAGE_DIR "/crc.elf"},
    {"memcpy/memset", BENCH_IMAGE_DIR "/memmix.elf"}, {"bubble sort", BENCH_IMAGE_DIR "/sort.elf"},
    {"SysTick 10 kHz", BENCH_IMAGE_DIR "/systick.elf"},
};
constexpr int kImageRuns = 5;
constexpr Picoseconds kImageBoardTime = 2 * models::kSecond;

double guestMips(const emulator::ElfImage& elf, emulator::EngineKind kind, uint64_t& instructions) {
  emulator::Machine machine(elf, kind);
  machine.reset();
  const auto start = std::chrono::steady_clock::now();
  machine.runUntil(kImageBoardTime);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  instructions = machine.instructions();
  return static_cast<double>(instructions) / wall / 1e6;
}

void writeImageSpeeds(const std::filesystem::path* dir) {
  std::ofstream out;
  if (dir != nullptr) {
    out.open(*dir / "images.csv");
    out << "image,engine,run,guest_instructions,mips\n";
  }
  std::printf("benchmark set, %.0f board s each, guest M instructions per wall s (median of %d):\n",
              toSeconds(kImageBoardTime), kImageRuns);
  for (const BenchImage& image : kBenchImages) {
    const emulator::ElfImage elf = emulator::ElfImage::load(image.path);
    std::vector<double> ours;
    std::vector<double> unicorn;
    uint64_t instructions = 0;
    for (int run = 0; run < kImageRuns; ++run) {
      for (const auto kind : {emulator::EngineKind::kInterpreter, emulator::EngineKind::kUnicorn}) {
        const double mips = guestMips(elf, kind, instructions);
        (kind == emulator::EngineKind::kUnicorn ? unicorn : ours).push_back(mips);
        if (out.is_open()) {
          out << image.name << ',' << emulator::engineKindName(kind) << ',' << run << ',' << instructions << ','
              << mips << '\n';
        }
      }
    }
    std::printf("  %-15s %12" PRIu64 " instructions: interpreter %7.1f, unicorn %7.1f (%.1fx)\n", image.name,
                instructions, median(ours), median(unicorn), median(ours) / median(unicorn));
  }
}

int main(int argc, char** argv) {
  CLI::App app{"Figures of the emulator on the firmware image: speed, work per poll, stack, the poll window; and the benchmark set of small images on both engines"};
  bench::addVersion(app, "emulator_bench");
  std::string image = HALYARD_IMAGE;
  std::string report_dir;
  bool images_only = false;
  app.add_option("image", image, "firmware image (ELF)")->capture_default_str();
  app.add_option("--report", report_dir, "folder for the report's CSV files");
  app.add_flag("--images", images_only, "only the benchmark set (bench/images) on both engines");
  if (const auto status = bench::parse(app, argc, argv)) return *status;
  if (images_only) {
    writeImageSpeeds(nullptr);
    return 0;
  }
  if (!std::filesystem::exists(image)) {
    std::fprintf(stderr, "no firmware image at %s (build the target preset)\n", image.c_str());
    return 2;
  }
  const models::Scenario default_scenario = loadOrDie(DEFAULT_SCENARIO, true);

  // Speed on the default scenario.
  std::vector<double> loop_speeds;
  std::vector<double> whole_speeds;
  emulator::RunSummary summary;
  std::string console;
  for (int run = 0; run < kSpeedRuns; ++run) {
    const auto wall_start = std::chrono::steady_clock::now();
    EmulatorOptions options;
    options.image_path = image;
    options.scenario = default_scenario;
    Emulator board(options);
    board.peripherals().setSpiTraceRecording(false);  // as halyard-emu runs unless asked to
    summary = board.run();
    const double whole = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    loop_speeds.push_back(toSeconds(summary.board_time) / summary.wall_seconds);
    whole_speeds.push_back(toSeconds(summary.board_time) / whole);
    console = board.console().text();
  }
  std::printf("default scenario: %.3f board s, %" PRIu64 " instructions, %zu console bytes\n",
              toSeconds(summary.board_time), summary.instructions, console.size());
  std::printf("speed, emulation loop: %.0f board s per wall s (median of %d; min %.0f, max %.0f)\n",
              median(loop_speeds), kSpeedRuns, *std::min_element(loop_speeds.begin(), loop_speeds.end()),
              *std::max_element(loop_speeds.begin(), loop_speeds.end()));
  std::printf("speed, with set-up:    %.0f board s per wall s (median of %d)\n", median(whole_speeds), kSpeedRuns);

  // The same runs cut at the first board second: the boot, the first polls
  // and the one-time translation of the blocks they run, then the rest.
  std::vector<double> first_second_ms;
  std::vector<double> rest_speeds;
  std::size_t blocks_first = 0;
  std::size_t blocks_all = 0;
  for (int run = 0; run < kSpeedRuns; ++run) {
    EmulatorOptions options;
    options.image_path = image;
    options.scenario = default_scenario;
    Emulator board(options);
    board.peripherals().setSpiTraceRecording(false);
    const auto start = std::chrono::steady_clock::now();
    board.runUntil({}, models::kSecond);
    const auto cut = std::chrono::steady_clock::now();
    blocks_first = board.machine().translatedBlocks();
    board.runUntil({}, summary.board_time);
    const auto end = std::chrono::steady_clock::now();
    blocks_all = board.machine().translatedBlocks();
    first_second_ms.push_back(std::chrono::duration<double>(cut - start).count() * 1e3);
    rest_speeds.push_back((toSeconds(summary.board_time) - 1.0) / std::chrono::duration<double>(end - cut).count());
  }
  std::printf("first board second:    %.2f ms of wall time (median; %zu of the run's %zu translated blocks)\n",
              median(first_second_ms), blocks_first, blocks_all);
  std::printf("speed, after it:       %.0f board s per wall s (median of %d)\n", median(rest_speeds), kSpeedRuns);
  std::printf("stack low-water mark:  SP 0x%08" PRIx32 " (%" PRIu32 " bytes below 0x20009000)\n", summary.lowest_sp,
              0x2000'9000u - summary.lowest_sp);
  if (summary.heap_break) {
    std::printf("heap break:            0x%08" PRIx32 "\n", *summary.heap_break);
  }

  // Work per poll.
  const models::Scenario empty = loadOrDie("10s end\n", false);
  const models::Scenario card = loadOrDie("0ms card enter blue 04 A3 1B 00\n10s end\n", false);
  for (const auto& [name, scenario] : {std::pair{"no card", empty}, std::pair{"one card", card}}) {
    const PollFigures figures = measurePolls(image, scenario, 10 * models::kSecond);
    std::printf("per poll, %-8s:     %.0f instructions, %.1f SPI frames (%.1f bytes), over %d polls; "
                "%.0f instructions per 500 ms period in all\n",
                name, figures.instructions, figures.spi_frames, figures.spi_bytes, figures.polls,
                figures.period_instructions);
  }

  // The completion window of the first transceive without a card.
  EmulatorOptions options;
  options.image_path = image;
  options.scenario = empty;
  options.run_for = 1200 * models::kMillisecond;
  Emulator board(options);
  board.run();
  const auto& trace = board.peripherals().spiTrace();
  std::optional<Picoseconds> first_read;
  std::optional<Picoseconds> hundredth_read;
  int reads = 0;
  for (size_t i = 0; i + 1 < trace.size() && !hundredth_read; ++i) {
    if (!trace[i].selected) {
      continue;
    }
    if (!first_read && trace[i].mosi == kWriteBitFraming && (trace[i + 1].mosi & kStartSend) != 0) {
      reads = 0;
      first_read = Picoseconds::min();  // armed: the next ComIrq read starts the window
      continue;
    }
    if (first_read && trace[i].mosi == kReadComIrq) {
      ++reads;
      if (reads == 1) {
        first_read = trace[i].at;
      }
      if (reads == 100) {
        hundredth_read = trace[i].at;
      }
    }
  }
  if (first_read && hundredth_read) {
    const double window_us = toSeconds(*hundredth_read - *first_read) * 1e6;
    std::printf("poll window: 100 ComIrq reads span %.1f us; the longest answer waited for (anticollision) "
                "takes %.1f us of radio time: %s\n",
                window_us, kAnticollisionMicroseconds,
                window_us >= kAnticollisionMicroseconds ? "the window covers it" : "the window is too short");
  } else {
    std::printf("poll window: fewer than 100 ComIrq reads after a StartSend (%d)\n", reads);
  }

  const std::filesystem::path dir(report_dir);
  if (!report_dir.empty()) {
    std::filesystem::create_directories(dir);
  }
  writeImageSpeeds(report_dir.empty() ? nullptr : &dir);

  if (!report_dir.empty()) {
    std::ofstream summary_file(dir / "summary.csv");
    summary_file << "# " << bench::measuredStamp() << '\n';
    summary_file << "key,value\n";
    summary_file << "speed_runs," << kReportRuns << '\n';
    if (first_read && hundredth_read) {
      summary_file << "window_us," << toSeconds(*hundredth_read - *first_read) * 1e6 << '\n';
    }
    summary_file << "anticollision_us," << kAnticollisionMicroseconds << '\n';
    writePollTimeline(image, dir, summary_file);
    writeSpeedRuns(image, dir, summary_file);
    std::printf("report data: %s\n", dir.c_str());
  }
  return 0;
}
