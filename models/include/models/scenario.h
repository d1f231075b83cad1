// Timed events from the outside world: cards, keys, the reader's health.
//
// Text format, one event per line, '#' starts a comment:
//   <time> card enter <name> <uid hex bytes...> [fault long|wrong-bcc|partial|late]
//   <time> card leave <name>
//   <time> key press|release keypad|buttons <column> <row>
//   <time> reader present|absent|floating|random|miso-low|miso-high|reset
//   <time> row4 high|low
//   <time> end
//   <time> host write <address> <bytes...>
//   <time> host read <address> <count>
//   <time> host write-read <address> <bytes...> / <count>
//   <time> host general-call <bytes...>
//   <time> host speed 100kHz|400kHz
//   <time> host glitch [<address>]
// Times are durations from the start of the run, as models/duration.h reads
// them (1500ms, 2.5s; exact to the picosecond, no exponents, at most
// kLongestDuration). Uid bytes are two hex digits each (4, 7 or 10 bytes, the
// sizes of ISO/IEC 14443 uids). Events may be listed in any order; they are
// sorted by time, events at the same time keep their order. A card must be in
// the field to leave it and out of it to enter. Keypad columns and rows run
// 1..4, button columns 1..3 and rows 1..4. A scenario is text: control
// characters other than tab and carriage return, and lines longer than
// kLongestScenarioLine bytes, are refused. Anything else is an error with its
// line number.
//
// Host events drive the I2C bus master outside the board (the host
// controller of the board's I2C1 link; models::I2cBusMaster, called the bus
// master everywhere in the code, "host" only in this syntax and in
// --host-log): an address is a
// 7-bit address in two hex digits (00..7F), a count is 1..255 bytes read.
// `glitch` writes one data byte to the address (7E, the board's, when none is
// given) and sends a STOP after four of its bits: a misplaced STOP, a bus
// error to the slave. A speed change applies from the next transaction the
// bus master starts.
//
// Expectations: what the board must do, checked while the run plays
// (verdicts/expectations.h). Each window starts at the line's own time:
//   <time> expect line "<text>" within <duration>
//       a console line equal to <text> (its line end left out) is complete
//       within the window; \" and \\ in the text stand for " and \, and a
//       '#' inside the quotes is text, not a comment
//   <time> expect no line for <duration>
//       no console line is completed in the window
//   <time> expect stopped in <function> within <duration>
//       at the window's end the core is in <function> (a trap such as
//       Error_Handler, or any function of the image's symbols)
//   <time> expect host ack|nack <address> [within <duration>]
//   <time> expect host read <address> <bytes...> [within <duration>]
//       the first host transaction to <address> that starts at or after the
//       line's time had its address byte acknowledged (ack) or refused
//       (nack), or read exactly <bytes> (read); with `within` it must have
//       ended by the window's end, else by the end of the run
// A missed expectation ends the run. A window still open when the run ends
// is not judged (the run was too short to tell): a note says so, and the
// exit status does not change.
//
// How long a run lasts (both tools): --time when given, and then the
// scenario's `end` does not end it earlier; else the scenario's `end`; else
// kDefaultRunTime.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "models/duration.h"
#include "models/i2c_bus.h"
#include "models/radio.h"
#include "models/reader_model.h"
#include "models/sim_time.h"

namespace models {

struct CardEnters {
  std::string name;
  std::vector<uint8_t> uid;
  CardFault fault = CardFault::kNone;
};
struct CardLeaves {
  std::string name;
};
enum class Matrix : uint8_t { kKeypad, kButtons };
struct KeyChange {
  Matrix matrix;
  int column;
  int row;
  bool pressed;
};
struct ReaderHealth {
  ReaderFault fault;
};
// A glitch resets the reader IC (ReaderModel::powerGlitch).
struct ReaderReset {};
struct Row4Level {
  bool high;
};
struct EndOfRun {};
// A transaction the bus master starts on I2C1 at the event's time.
struct BusMasterTransfer {
  I2cTransaction transaction;
};
struct BusMasterSpeed {
  uint32_t scl_hz;
};

using ScenarioAction =
    std::variant<CardEnters, CardLeaves, KeyChange, ReaderHealth, Row4Level, EndOfRun, BusMasterTransfer, BusMasterSpeed,
                 ReaderReset>;

struct ScenarioEvent {
  Picoseconds at;
  ScenarioAction action;
};

struct ExpectLine {
  std::string text;
  Picoseconds within;
};
struct ExpectNoLine {
  Picoseconds during;
};
struct ExpectStopped {
  std::string function;
  Picoseconds within;
};
enum class BusMasterCheck : uint8_t { kAck, kNack, kRead };
struct ExpectBusMaster {
  BusMasterCheck check;
  uint16_t address;
  std::vector<uint8_t> read;  // kRead: the bytes the host must have read
  std::optional<Picoseconds> within;
};
using ExpectWhat = std::variant<ExpectLine, ExpectNoLine, ExpectStopped, ExpectBusMaster>;

struct Expectation {
  Picoseconds at;
  int line;           // in the scenario file, for reports
  std::string text;   // the line as written, without its comment
  ExpectWhat what;
};

struct Scenario {
  std::vector<ScenarioEvent> events;  // sorted by time, stable
  std::vector<Expectation> expectations;  // in the file's order
  // Time of the `end` event, if any.
  std::optional<Picoseconds> end() const;
  // Removes every `end` event (a run given its own length).
  void dropEnd();
};

inline constexpr Picoseconds kDefaultRunTime = 10 * kSecond;
inline constexpr std::size_t kLongestScenarioLine = 4096;
// Far more than any scenario needs (80,000 expect lines take 4 MB), and a
// bound on what a file named by mistake costs before it is refused.
inline constexpr std::size_t kLargestScenarioFile = 16 * 1024 * 1024;
// The bit of the glitch's data byte after which the misplaced STOP goes out.
inline constexpr int kGlitchStopAfterBits = 4;

// The board time a run lasts, by the rule above. With `time` given, call
// dropEnd() on the scenario the run plays.
Picoseconds runLength(const Scenario& scenario, std::optional<Picoseconds> time);

struct ScenarioError {
  int line;
  std::string message;
};

// Parses the text; on failure returns the first error with its line number.
std::variant<Scenario, ScenarioError> parseScenario(std::string_view text);
// One line of a live control channel: an event without its time, for now.
// Blank and comment lines give no event; an expectation is refused. Whether
// a card may enter or leave depends on the field the event meets, so that
// is for the caller to check.
std::variant<std::optional<ScenarioAction>, ScenarioError> parseLiveLine(std::string_view line);
// Reads and parses a regular file of at most kLargestScenarioFile bytes
// (models/regular_file.h: a FIFO or a device is refused unread; line 0 in
// the error: the file itself).
std::variant<Scenario, ScenarioError> loadScenario(const std::string& path);
// "PATH:LINE: message", or the message alone for an error of the file itself.
std::string describe(const ScenarioError& error, const std::string& path);

}  // namespace models
