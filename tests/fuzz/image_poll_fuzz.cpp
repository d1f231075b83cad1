// The real firmware image, one card poll per input. The board boots once in
// the emulator; when the greeting is out and the first poll has begun, the
// whole board is snapshotted, and every input restores that snapshot and
// runs the poll to its end with the input as what the card answers and as
// noise on the reader's MISO line.
//
// Input format (short inputs are valid; anything past the end is "nothing"):
//   byte 0        n: how many of the following bytes are the card's script
//   bytes 1..n    the card's answers, one per frame the reader sends (REQA,
//                 anticollision, halt, in the firmware's order), each a
//                 header h and its bytes: h & 0x1F bytes follow (0: the
//                 card stays silent to that frame), h >> 5 valid bits in the
//                 last byte (0: all 8). Past the script the card is silent.
//   bytes n+1..   MISO noise: XORed, in order, onto every byte the reader
//                 chip drives while selected. Past the end: none.
// An input of the single byte 0 is the board without a card.
//
// The image: $HALYARD_IMAGE if set, else the path configured at build time
// (the HALYARD_IMAGE cache variable, build/target/halyard.elf by default).
//
// Findings: a crash or sanitizer report in the emulator or its models; the
// firmware in a trap (HardFault, Default_Handler, Error_Handler) or the core
// locked up; a console line the firmware cannot print; a printed identifier
// that is not the card's, when no noise disturbed the reader.
//
// Coverage: libFuzzer sees the emulator's code; the firmware's own paths are
// given to it as extra counters, one per edge between blocks the CPU ran.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <span>
#include <string>

#include "emulator/emulator.h"

namespace {

using models::kMillisecond;
using models::Picoseconds;

// A poll with the longest answers and every wait run out, its trace lines
// and the identifier line take about 8 ms: the window leaves room for more.
constexpr Picoseconds kPollWindow = 25 * kMillisecond;
constexpr Picoseconds kBootLimit = 2000 * kMillisecond;

// Firmware edges for libFuzzer, hashed from block addresses (AFL's scheme).
constexpr std::size_t kEdgeCounters = 1 << 14;
__attribute__((used, section("__libfuzzer_extra_counters"))) uint8_t firmware_edges[kEdgeCounters];

[[noreturn]] void finding(const std::string& what) {
  std::fprintf(stderr, "image_poll_fuzz: %s\n", what.c_str());
  std::abort();
}

// The script of one input, read as the poll runs.
class PollInput {
 public:
  void load(std::span<const uint8_t> input) {
    const std::size_t script = input.empty() ? 0 : std::min<std::size_t>(input[0], input.size() - 1);
    script_ = input.empty() ? input : input.subspan(1, script);
    noise_ = input.empty() ? input : input.subspan(1 + script);
    script_at_ = noise_at_ = 0;
    answers_.clear();
  }

  std::optional<models::RfFrame> answer() {
    if (script_at_ >= script_.size()) {
      answers_.emplace_back();
      return std::nullopt;
    }
    const uint8_t header = script_[script_at_++];
    const std::size_t count = std::min<std::size_t>(header & 0x1F, script_.size() - script_at_);
    models::RfFrame frame;
    frame.bytes.assign(script_.begin() + static_cast<std::ptrdiff_t>(script_at_),
                       script_.begin() + static_cast<std::ptrdiff_t>(script_at_ + count));
    frame.last_bits = static_cast<uint8_t>(header >> 5);
    script_at_ += count;
    answers_.push_back(frame);
    if (frame.bytes.empty()) {
      return std::nullopt;
    }
    return frame;
  }

  uint8_t miso(uint8_t chip) { return noise_at_ < noise_.size() ? chip ^ noise_[noise_at_++] : chip; }

  // Whether any noise byte flipped a bit.
  bool noisy() const {
    return std::any_of(noise_.begin(), noise_.begin() + static_cast<std::ptrdiff_t>(noise_at_),
                       [](uint8_t byte) { return byte != 0; });
  }
  // The answers given so far, one per frame heard (silence: no bytes).
  const std::vector<models::RfFrame>& answers() const { return answers_; }

 private:
  std::span<const uint8_t> script_;
  std::span<const uint8_t> noise_;
  std::size_t script_at_ = 0;
  std::size_t noise_at_ = 0;
  std::vector<models::RfFrame> answers_;
};

class PollHarness {
 public:
  PollHarness() : board_(std::make_unique<emulator::Emulator>(options())) {
    auto& world = board_->world();
    world.field().setResponder([this](const models::RfFrame&) { return input_.answer(); });
    world.reader().setMisoFilter([this](uint8_t chip) { return input_.miso(chip); });
    board_->peripherals().setSpiTraceRecording(false);
    board_->machine().onBlockRun([this](uint32_t address, uint32_t) {
      ++firmware_edges[(address ^ previous_block_) % kEdgeCounters];
      previous_block_ = address >> 1;
    });

    // Boot to the greeting, then on to the first reader frame of the first poll.
    input_.load({});
    const uint64_t frames_at_boot = [&] {
      board_->runUntil([&] { return board_->console().text().find("Hello, world!\r\n") != std::string::npos; },
                       kBootLimit);
      return board_->peripherals().spiFrames();
    }();
    board_->runUntil([&] { return board_->peripherals().spiFrames() > frames_at_boot; }, kBootLimit);
    if (board_->now() >= kBootLimit || board_->trap()) {
      finding("the image did not boot to its first poll");
    }
    snapshot_ = board_->snapshot();
  }

  void run(std::span<const uint8_t> data) {
    board_->restore(snapshot_);
    input_.load(data);
    previous_block_ = 0;
    const std::size_t console_before = board_->console().bytes().size();
    board_->runUntil({}, snapshot_.machine.scheduler.now() + kPollWindow);
    check(console_before);
  }

 private:
  static emulator::EmulatorOptions options() {
    emulator::EmulatorOptions options;
    const char* path = std::getenv("HALYARD_IMAGE");
    options.image_path = path != nullptr ? path : HALYARD_IMAGE;
    // The memory guard watches from reset; the snapshot carries what it
    // knows, so every poll starts from the same guard state.
    options.guard = true;
    return options;
  }

  void check(std::size_t console_before) {
    if (const auto& violations = board_->machine().guardViolations(); !violations.empty()) {
      finding(emulator::describe(violations.front()));
    }
    if (const auto& trap = board_->trap()) {
      finding("the firmware entered " + trap->handler);
    }
    if (board_->machine().lockedUp()) {
      finding("the core locked up");
    }
    std::string text;
    for (std::size_t i = console_before; i < board_->console().bytes().size(); ++i) {
      text += static_cast<char>(board_->console().bytes()[i].value);
    }
    // The driver's error line, its trace of a 4-byte FIFO, the identifier line.
    static const std::regex kLine(R"((error|([0-9a-f]{2} ){4}|0x[0-9a-f]{1,2}( 0x[0-9a-f]{1,2}){3})\r\n)");
    if (!std::regex_replace(text, kLine, "").empty()) {
      finding("console output the firmware cannot print: " + text);
    }
    std::string identifier;
    for (std::sregex_iterator line(text.begin(), text.end(), kLine), end; line != end; ++line) {
      if (line->str().rfind("0x", 0) == 0) {
        identifier = line->str();
      }
    }
    if (!identifier.empty() && !input_.noisy()) {
      checkIdentifier(identifier);
    }
  }

  // Without noise the reader saw what the card sent: a line needs an ATQA
  // of exactly 16 bits and is the first four bytes of the answer after it.
  void checkIdentifier(const std::string& line) {
    const auto& answers = input_.answers();
    if (answers.size() < 2 || answers[0].bytes.size() != 2 || answers[0].last_bits != 0 ||
        answers[1].bytes.size() < 5) {
      finding("an identifier line without a card that answered: " + line);
    }
    char expected[32];
    const auto& uid = answers[1].bytes;
    std::snprintf(expected, sizeof expected, "0x%x 0x%x 0x%x 0x%x\r\n", uid[0], uid[1], uid[2], uid[3]);
    if (line != expected) {
      finding("identifier line " + line + " for a card that sent " + expected);
    }
  }

  std::unique_ptr<emulator::Emulator> board_;
  emulator::Emulator::Snapshot snapshot_;
  PollInput input_;
  uint32_t previous_block_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static PollHarness harness;
  harness.run({data, size});
  return 0;
}
