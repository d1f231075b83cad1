/*
 * Turns scenario text into events sorted by time and a list of expectations, or into one error
 * with its line number. parseScenario passes each line through checkText and splitWords, then
 * hands it to parseExpectation or, through the kEventKinds table, to the parse function for its
 * second word. Those functions share one layout: word 0 is the time, word 1 the kind, and
 * arguments start at word 2. They report bad input by throwing Failure, which parseScenario and
 * parseLiveLine catch and turn into a ScenarioError. loadScenario puts the file reading in front,
 * and parseLiveLine reuses the event parsers for a single line without a time.
 */
#include "models/scenario.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>

#include "models/regular_file.h"

namespace models {

namespace {

// Thrown by the helpers below, which do not know their line number; the catching function adds it.
struct Failure {
  std::string message;
};

// Returns views into line, so the text behind it must outlive the words. A carriage return counts
// as a blank, which lets lines ending in CR LF parse like others.
std::vector<std::string_view> splitWords(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    // With blanks at the end of the line, i stops at the end and equals start; the test keeps an
    // empty word out.
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// Turns the error value of parseDuration into a Failure, so callers need no check of their own.
Picoseconds parseTime(std::string_view word) {
  auto parsed = parseDuration(word);
  if (const auto* error = std::get_if<DurationError>(&parsed)) {
    throw Failure{"bad time: " + error->message};
  }
  return std::get<Picoseconds>(parsed);
}

// Takes exactly two digits in either case, with no 0x in front: "7F" gives 7 * 16 + 15 = 127.
uint8_t parseHexByte(std::string_view word) {
  auto digit = [&](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw Failure{"bad hex byte '" + std::string(word) + "' (expected two hex digits)"};
  };
  // Comes before the indexing below, which relies on both characters being there.
  if (word.size() != 2) {
    throw Failure{"bad hex byte '" + std::string(word) + "' (expected two hex digits)"};
  }
  return static_cast<uint8_t>(digit(word[0]) * 16 + digit(word[1]));
}

// Accepts whole decimal numbers from 1 to max; what names the value in the message.
int parseIndex(std::string_view word, int max, const char* what) {
  int value = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  // from_chars stops at the first character that is no digit, so "3x" is caught by end, an
  // overflowing number by error, and "-1" by the lower bound.
  if (error != std::errc{} || end != word.data() + word.size() || value < 1 || value > max) {
    throw Failure{std::string("bad ") + what + " '" + std::string(word) + "' (1.." + std::to_string(max) + ")"};
  }
  return value;
}

// count includes the time and the kind, so "row4 high" after a time is 3 words.
void expectWords(const std::vector<std::string_view>& words, std::size_t count, const char* usage) {
  if (words.size() != count) {
    throw Failure{std::string("expected: <time> ") + usage};
  }
}

using Words = std::vector<std::string_view>;  // the time, the event's kind, its arguments

ScenarioAction parseCard(const Words& words) {
  // Both forms need a name, so words[2] and words[3] can be read after this test.
  if (words.size() < 4) {
    throw Failure{"expected: <time> card enter <name> <uid bytes> | <time> card leave <name>"};
  }
  const std::string name(words[3]);
  if (words[2] == "leave") {
    expectWords(words, 4, "card leave <name>");
    return CardLeaves{name};
  }
  if (words[2] != "enter") {
    throw Failure{"unknown card event '" + std::string(words[2]) + "' (enter or leave)"};
  }
  CardEnters enters{name, {}, CardFault::kNone};
  std::size_t i = 4;
  // Reads uid bytes up to the word fault or the end of the line; i then tells which of the two it
  // was.
  for (; i < words.size() && words[i] != "fault"; ++i) {
    enters.uid.push_back(parseHexByte(words[i]));
  }
  if (enters.uid.size() != 4 && enters.uid.size() != 7 && enters.uid.size() != 10) {
    throw Failure{"a uid has 4, 7 or 10 bytes, not " + std::to_string(enters.uid.size())};
  }
  if (i < words.size()) {
    // Exactly one word must follow fault. In "0s card enter A 01 02 03 04 fault late", fault is
    // word 8 of 10 words, and 8 + 2 = 10 passes.
    if (i + 2 != words.size()) {
      throw Failure{"expected: fault long|wrong-bcc|partial|late at the end of the line"};
    }
    static const std::map<std::string_view, CardFault> kFaults = {{"long", CardFault::kLongAnswer},
                                                                  {"wrong-bcc", CardFault::kWrongBcc},
                                                                  {"partial", CardFault::kPartialFrame},
                                                                  {"late", CardFault::kLateAnswer}};
    const auto found = kFaults.find(words[i + 1]);
    if (found == kFaults.end()) {
      throw Failure{"unknown card fault '" + std::string(words[i + 1]) + "' (long, wrong-bcc, partial or late)"};
    }
    enters.fault = found->second;
  }
  return enters;
}

// The value-initialized change means released, so only press has to set pressed. Columns and rows
// count from 1.
ScenarioAction parseKey(const Words& words) {
  expectWords(words, 6, "key press|release keypad|buttons <column> <row>");
  KeyChange change{};
  if (words[2] == "press") {
    change.pressed = true;
  } else if (words[2] != "release") {
    throw Failure{"unknown key event '" + std::string(words[2]) + "' (press or release)"};
  }
  // The matrix word must be handled before the column, because it decides the column's upper
  // bound: keypad column 4 is valid, buttons column 4 is refused. Both have 4 rows.
  int columns = 4;
  if (words[3] == "keypad") {
    change.matrix = Matrix::kKeypad;
  } else if (words[3] == "buttons") {
    change.matrix = Matrix::kButtons;
    columns = 3;
  } else {
    throw Failure{"unknown matrix '" + std::string(words[3]) + "' (keypad or buttons)"};
  }
  change.column = parseIndex(words[4], columns, "column");
  change.row = parseIndex(words[5], 4, "row");
  return change;
}

ScenarioAction parseReader(const Words& words) {
  expectWords(words, 3, "reader present|absent|floating|random|miso-low|miso-high|reset");
  // A reset is an action of its own, while the other words name a state and share ReaderHealth.
  if (words[2] == "reset") {
    return ReaderReset{};
  }
  static const std::map<std::string_view, ReaderFault> kHealth = {
      {"present", ReaderFault::kNone},   {"absent", ReaderFault::kAbsent},    {"floating", ReaderFault::kFloating},
      {"random", ReaderFault::kRandom},  {"miso-low", ReaderFault::kMisoLow}, {"miso-high", ReaderFault::kMisoHigh}};
  const auto found = kHealth.find(words[2]);
  if (found == kHealth.end()) {
    throw Failure{"unknown reader state '" + std::string(words[2]) +
                  "' (present, absent, floating, random, miso-low, miso-high or reset)"};
  }
  return ReaderHealth{found->second};
}

ScenarioAction parseRow4(const Words& words) {
  expectWords(words, 3, "row4 high|low");
  if (words[2] != "high" && words[2] != "low") {
    throw Failure{"unknown row4 level '" + std::string(words[2]) + "' (high or low)"};
  }
  // The test above leaves only two words, so anything other than high is low here.
  return Row4Level{words[2] == "high"};
}

ScenarioAction parseEnd(const Words& words) {
  expectWords(words, 2, "end");
  return EndOfRun{};
}

uint16_t parseAddress(std::string_view word) {
  const uint8_t address = parseHexByte(word);
  // Two hex digits reach FF, but only 7 bits are allowed: "7F" passes, "80" is 128 and is refused.
  if (address > 0x7F) {
    throw Failure{"bad address '" + std::string(word) + "' (a 7-bit address, 00..7F)"};
  }
  return address;
}

std::size_t parseCount(std::string_view word) {
  return static_cast<std::size_t>(parseIndex(word, 255, "byte count"));
}

// Reads the words from index from up to, but not including, to. An empty range is refused, so a
// write built from the result has at least one byte.
std::vector<uint8_t> parseBytes(const Words& words, std::size_t from, std::size_t to) {
  std::vector<uint8_t> bytes;
  for (std::size_t i = from; i < to; ++i) {
    bytes.push_back(parseHexByte(words[i]));
  }
  if (bytes.empty()) {
    throw Failure{"no bytes to write"};
  }
  return bytes;
}

// Each kind checks its own word count before reading further words, since the test at the top
// covers only words[2].
ScenarioAction parseHost(const Words& words) {
  constexpr const char* kUsage =
      "expected: <time> host write <address> <bytes> | read <address> <count> | "
      "write-read <address> <bytes> / <count> | general-call <bytes> | speed 100kHz|400kHz | glitch [<address>]";
  if (words.size() < 3) {
    throw Failure{kUsage};
  }
  const std::string_view kind = words[2];
  if (kind == "write") {
    if (words.size() < 5) throw Failure{"expected: <time> host write <address> <bytes...>"};
    return BusMasterTransfer{I2cTransaction::writeTo(parseAddress(words[3]), parseBytes(words, 4, words.size()))};
  }
  if (kind == "read") {
    expectWords(words, 5, "host read <address> <count>");
    return BusMasterTransfer{I2cTransaction::readFrom(parseAddress(words[3]), parseCount(words[4]))};
  }
  if (kind == "write-read") {
    const auto slash = std::find(words.begin(), words.end(), "/");
    // The slash must be the last word but one, with the count behind it.
    if (words.size() < 4 || slash == words.end() || slash + 2 != words.end()) {
      throw Failure{"expected: <time> host write-read <address> <bytes...> / <count>"};
    }
    // The slash's index ends the written bytes. In "0s host write-read 50 01 02 / 3" it is 6, so
    // words 4 and 5 are written and 3 bytes are read. With nothing before the slash, parseBytes
    // refuses the empty range.
    const auto bytes_end = static_cast<std::size_t>(slash - words.begin());
    return BusMasterTransfer{I2cTransaction::writeThenRead(parseAddress(words[3]), parseBytes(words, 4, bytes_end),
                                                      parseCount(words.back()))};
  }
  if (kind == "general-call") {
    if (words.size() < 4) throw Failure{"expected: <time> host general-call <bytes...>"};
    // This form has no address word, so the bytes begin at word 3 instead of 4.
    return BusMasterTransfer{I2cTransaction::generalCall(parseBytes(words, 3, words.size()))};
  }
  if (kind == "speed") {
    expectWords(words, 4, "host speed 100kHz|400kHz");
    if (words[3] == "100kHz") return BusMasterSpeed{100'000};
    if (words[3] == "400kHz") return BusMasterSpeed{400'000};
    throw Failure{"unknown host speed '" + std::string(words[3]) + "' (100kHz or 400kHz)"};
  }
  if (kind == "glitch") {
    if (words.size() > 4) throw Failure{"expected: <time> host glitch [<address>]"};
    // The address is optional and falls back to 0x7E. The transaction is an ordinary one-byte
    // write until stop_after_bits is set below.
    I2cTransaction glitch = I2cTransaction::writeTo(words.size() == 4 ? parseAddress(words[3]) : 0x7E, {0x00});
    glitch.stop_after_bits = kGlitchStopAfterBits;
    return BusMasterTransfer{std::move(glitch)};
  }
  throw Failure{"unknown host event '" + std::string(kind) +
                "' (write, read, write-read, general-call, speed or glitch)"};
}

// Every kind of event, by the word after the time. A new kind is a row here,
// a parse function and an alternative of ScenarioAction.
struct EventKind {
  std::string_view word;
  // Gets the whole line's words, time and kind included, so that the indices agree in all parse
  // functions.
  ScenarioAction (*parse)(const Words& words);
};
constexpr EventKind kEventKinds[] = {
    {"card", parseCard}, {"key", parseKey}, {"reader", parseReader}, {"row4", parseRow4}, {"end", parseEnd},
    {"host", parseHost},
};

// Needs at least two words. parseScenario checks this, and parseLiveLine ensures it by putting a
// time before a line that is not empty.
ScenarioAction parseAction(const Words& words) {
  for (const EventKind& kind : kEventKinds) {
    if (words[1] == kind.word) {
      return kind.parse(words);
    }
  }
  // Builds the list from the table, so a new row shows up in the message by itself.
  std::string known;
  for (const EventKind& kind : kEventKinds) {
    known += (known.empty() ? "" : ", ") + std::string(kind.word);
  }
  throw Failure{"unknown event '" + std::string(words[1]) + "' (" + known + ") nor an expectation (expect)"};
}

// An expect line in words: a word in double quotes is one word, spaces and
// '#' included, and remembers that it was quoted.
struct ExpectWord {
  std::string text;
  // Lets the parser tell a text from a keyword: "within" in quotes does not start a duration.
  bool quoted = false;
};

struct ExpectWords {
  std::vector<ExpectWord> words;
  std::string written;  // the words one blank apart, texts quoted again
};

// Must get the line with its comment still on it, since a '#' inside quotes is text; it ends the
// line itself at the first '#' outside them. Blanks and comments vanish from written: 1ms   expect
// line "a # b" within 5ms # note becomes 1ms expect line "a # b" within 5ms.
ExpectWords splitExpectWords(std::string_view line) {
  ExpectWords split;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    if (i == line.size() || line[i] == '#') break;
    ExpectWord word;
    if (line[i] == '"') {
      word.quoted = true;
      ++i;
      for (;; ++i) {
        // Tested before line[i] is read, so a text left open ends in a Failure and not past the
        // end of the line.
        if (i == line.size()) throw Failure{"the text has no closing '\"'"};
        if (line[i] == '"') break;
        if (line[i] == '\\') {
          // The backslash needs a character after it, and only a quote or another backslash will
          // do.
          if (i + 1 == line.size() || (line[i + 1] != '"' && line[i + 1] != '\\')) {
            throw Failure{"in a quoted text, '\\' stands before '\"' or '\\' only"};
          }
          // Steps onto the escaped character, which is then added without being taken for the
          // closing quote: "a\"b" yields a"b.
          ++i;
        }
        word.text.push_back(line[i]);
      }
      ++i;
      if (i < line.size() && !blank(line[i]) && line[i] != '#') {
        throw Failure{"a blank must follow the closing '\"'"};
      }
    } else {
      // A '#' ends a plain word even without a blank before it; the outer loop then sees it and
      // stops.
      while (i < line.size() && !blank(line[i]) && line[i] != '#') {
        if (line[i] == '"') throw Failure{"a '\"' inside a word; a text stands in quotes of its own"};
        word.text.push_back(line[i++]);
      }
    }
    if (!split.written.empty()) split.written += ' ';
    if (word.quoted) {
      split.written += '"';
      for (const char c : word.text) {
        // Puts back the backslashes removed while reading, so the quoted text in written reads as
        // the same text again.
        if (c == '"' || c == '\\') split.written += '\\';
        split.written += c;
      }
      split.written += '"';
    } else {
      split.written += word.text;
    }
    split.words.push_back(std::move(word));
  }
  return split;
}

// The duration after `within` at words[i], if the line has one there.
std::optional<Picoseconds> parseWithin(const std::vector<ExpectWord>& words, std::size_t i, const char* usage) {
  if (i == words.size()) return std::nullopt;
  // The two words must be the last on the line: with i at 5 only a line of 7 words passes.
  // Anything else, such as a word after the duration, is a usage error.
  if (i + 2 != words.size() || words[i].quoted || words[i].text != "within" || words[i + 1].quoted) {
    throw Failure{std::string("expected: <time> ") + usage};
  }
  return parseTime(words[i + 1].text);
}

// Refuses quotes from index from onwards, for the places where only keywords, names and numbers
// belong.
void expectPlain(const std::vector<ExpectWord>& words, std::size_t from, const char* usage) {
  for (std::size_t i = from; i < words.size(); ++i) {
    if (words[i].quoted) throw Failure{std::string("expected: <time> ") + usage};
  }
}

ExpectWhat parseExpectBusMaster(const std::vector<ExpectWord>& words) {
  constexpr const char* kUsage =
      "expect host ack|nack <address> [within <duration>] | expect host read <address> <bytes...> "
      "[within <duration>]";
  expectPlain(words, 3, kUsage);
  if (words.size() < 5) throw Failure{std::string("expected: <time> ") + kUsage};
  ExpectBusMaster host{};
  const std::string& check = words[3].text;
  // The address stands at the same place in all three checks, so a bad one is reported before an
  // unknown check word.
  host.address = parseAddress(words[4].text);
  if (check == "ack" || check == "nack") {
    host.check = check == "ack" ? BusMasterCheck::kAck : BusMasterCheck::kNack;
    host.within = parseWithin(words, 5, kUsage);
    return host;
  }
  if (check != "read") {
    throw Failure{"unknown host expectation '" + check + "' (ack, nack or read)"};
  }
  host.check = BusMasterCheck::kRead;
  std::size_t i = 5;
  // Bytes run up to within or the end of the line, and i is left where parseWithin has to look.
  for (; i < words.size() && words[i].text != "within"; ++i) {
    host.read.push_back(parseHexByte(words[i].text));
  }
  if (host.read.empty() || host.read.size() > 255) {
    throw Failure{"expected 1..255 bytes read, not " + std::to_string(host.read.size())};
  }
  host.within = parseWithin(words, i, kUsage);
  return host;
}

// Called only for a line whose second word is expect, so words[0] exists.
Expectation parseExpectation(std::string_view line, int line_number) {
  const ExpectWords split = splitExpectWords(line);
  const std::vector<ExpectWord>& words = split.words;
  // ExpectLine{} only fills the place; each branch below sets what or throws.
  Expectation expectation{parseTime(words[0].text), line_number, split.written, ExpectLine{}};
  if (words.size() < 3 || words[2].quoted) {
    throw Failure{"expected: <time> expect line|no line|stopped|host ..."};
  }
  const std::string& kind = words[2].text;
  if (kind == "line") {
    constexpr const char* kUsage = "expect line \"<text>\" within <duration>";
    // The text must be quoted and all after it plain. Six words put within at 4, and 4 + 2 = 6, so
    // parseWithin returns a value and can be dereferenced.
    if (words.size() != 6 || !words[3].quoted) throw Failure{std::string("expected: <time> ") + kUsage};
    expectPlain(words, 4, kUsage);
    expectation.what = ExpectLine{words[3].text, *parseWithin(words, 4, kUsage)};
  } else if (kind == "no") {
    constexpr const char* kUsage = "expect no line for <duration>";
    expectPlain(words, 3, kUsage);
    if (words.size() != 6 || words[3].text != "line" || words[4].text != "for") {
      throw Failure{std::string("expected: <time> ") + kUsage};
    }
    expectation.what = ExpectNoLine{parseTime(words[5].text)};
  } else if (kind == "stopped") {
    constexpr const char* kUsage = "expect stopped in <function> within <duration>";
    expectPlain(words, 3, kUsage);
    // Seven words with within at 5 again guarantee that parseWithin has a duration to return.
    if (words.size() != 7 || words[3].text != "in") throw Failure{std::string("expected: <time> ") + kUsage};
    expectation.what = ExpectStopped{words[4].text, *parseWithin(words, 5, kUsage)};
  } else if (kind == "host") {
    expectation.what = parseExpectBusMaster(words);
  } else {
    throw Failure{"unknown expectation '" + kind + "' (line, no line, stopped or host)"};
  }
  return expectation;
}

// A scenario is text: a NUL or an escape in it means a wrong file.
void checkText(std::string_view line) {
  for (const char c : line) {
    // char may be signed; without the cast, bytes from 0x80 up, as in UTF-8 text, could be
    // negative and count as control characters.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t' && c != '\r') || byte == 0x7F) {
      char text[8];
      std::snprintf(text, sizeof text, "0x%02x", byte);
      throw Failure{std::string("control character ") + text + " (a scenario is text; is this a scenario file?)"};
    }
  }
  // Comes after the scan, so a long binary line is reported by its control character and not by
  // its length.
  if (line.size() > kLongestScenarioLine) {
    throw Failure{"line of " + std::to_string(line.size()) + " bytes; the longest allowed is " +
                  std::to_string(kLongestScenarioLine) + " (is this a scenario file?)"};
  }
}

}  // namespace

// Returns the first end in the list, which is the earliest one once parseScenario has sorted the
// events.
std::optional<Picoseconds> Scenario::end() const {
  for (const auto& event : events) {
    if (std::holds_alternative<EndOfRun>(event.action)) {
      return event.at;
    }
  }
  return std::nullopt;
}

// Removes each end event, not just the first, so end() returns nothing afterwards.
void Scenario::dropEnd() {
  std::erase_if(events, [](const ScenarioEvent& event) { return std::holds_alternative<EndOfRun>(event.action); });
}

// A time passed in wins over the scenario's end, even if it is zero; the default applies when
// there is neither.
Picoseconds runLength(const Scenario& scenario, std::optional<Picoseconds> time) {
  if (time) {
    return *time;
  }
  return scenario.end().value_or(kDefaultRunTime);
}

std::variant<Scenario, ScenarioError> parseScenario(std::string_view text) {
  // Keeps the line number beside the event, because sorting separates events from their order in
  // the text.
  struct Parsed {
    ScenarioEvent event;
    int line;
  };
  std::vector<Parsed> parsed;
  std::vector<Expectation> expectations;
  int line_number = 0;
  std::size_t position = 0;
  // The comparison includes text.size(), so empty text still counts as one empty line. A last line
  // without a newline ends at text.size(), and position moves one past it, which stops the loop.
  while (position <= text.size()) {
    const std::size_t line_end = std::min(text.find('\n', position), text.size());
    std::string_view line = text.substr(position, line_end - position);
    position = line_end + 1;
    ++line_number;
    try {
      checkText(line);
      // Cutting at the first '#' is enough to find the kind of a line, and right for events, which
      // have no quoted texts.
      const auto words = splitWords(line.substr(0, line.find('#')));
      if (words.empty()) {
        continue;
      }
      if (words.size() < 2) {
        throw Failure{"expected an event after the time"};
      }
      if (words[1] == "expect") {
        // Passes the uncut line, because the quoted text may contain a '#'. Expectations stay in
        // the order of the text; only events are sorted.
        expectations.push_back(parseExpectation(line, line_number));
        continue;
      }
      const Picoseconds at = parseTime(words[0]);
      parsed.push_back(Parsed{ScenarioEvent{at, parseAction(words)}, line_number});
    } catch (const Failure& failure) {
      // The first bad line ends the parse; nothing read so far is returned.
      return ScenarioError{line_number, failure.message};
    }
  }

  // Stable, so events at the same time keep their written order: a card may leave and enter again
  // at one time if the leave is written first.
  std::stable_sort(parsed.begin(), parsed.end(),
                   [](const Parsed& a, const Parsed& b) { return a.event.at < b.event.at; });

  // A card can only leave the field it entered, and enter it only once.
  std::map<std::string, bool> in_field;
  Scenario scenario;
  scenario.expectations = std::move(expectations);
  for (auto& entry : parsed) {
    if (const auto* enters = std::get_if<CardEnters>(&entry.event.action)) {
      // A name not seen before is inserted as false, meaning outside. The walk follows time, not
      // the text, so the error names the line of the event that breaks the rule when it happens.
      if (in_field[enters->name]) {
        return ScenarioError{entry.line, "card '" + enters->name + "' is already in the field"};
      }
      in_field[enters->name] = true;
    } else if (const auto* leaves = std::get_if<CardLeaves>(&entry.event.action)) {
      if (!in_field[leaves->name]) {
        return ScenarioError{entry.line, "card '" + leaves->name + "' is not in the field"};
      }
      in_field[leaves->name] = false;
    }
    // The move has to come last, since enters and leaves point into entry.event.
    scenario.events.push_back(std::move(entry.event));
  }
  return scenario;
}

// An empty optional means a blank or comment line, which is no error. The line is judged alone, so
// the rule about cards in the field is not applied here.
std::variant<std::optional<ScenarioAction>, ScenarioError> parseLiveLine(std::string_view line) {
  try {
    checkText(line);
    const auto words = splitWords(line.substr(0, line.find('#')));
    if (words.empty()) {
      return std::optional<ScenarioAction>{};
    }
    if (words[0] == "expect") {
      throw Failure{"expectations are checked in scripted runs only"};
    }
    // The word before the event is where a scenario has its time.
    Words timed{"0s"};
    // "card leave A" becomes "0s card leave A", which puts each word at the index the parse
    // functions expect; the added time itself is not used.
    timed.insert(timed.end(), words.begin(), words.end());
    return std::optional<ScenarioAction>{parseAction(timed)};
  } catch (const Failure& failure) {
    // A live line is parsed alone, so its number is always 1.
    return ScenarioError{1, failure.message};
  }
}

std::string describe(const ScenarioError& error, const std::string& path) {
  return error.line > 0 ? path + ":" + std::to_string(error.line) + ": " + error.message : error.message;
}

std::variant<Scenario, ScenarioError> loadScenario(const std::string& path) {
  auto contents = readRegularFile(path, kLargestScenarioFile, "scenario file");
  if (auto* refusal = std::get_if<FileRefusal>(&contents)) {
    return ScenarioError{0, std::move(refusal->message)};
  }
  return parseScenario(std::get<std::string>(contents));
}

}  // namespace models
