#include "models/scenario.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

namespace models {

namespace {

struct Failure {
  std::string message;
};

std::vector<std::string_view> splitWords(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "<digits>[.<digits>]<unit>", unit us, ms or s; exact to the picosecond.
Picoseconds parseTime(std::string_view word) {
  struct Unit {
    std::string_view suffix;
    int64_t picoseconds;
    int decimals;  // fraction digits that still give whole picoseconds
  };
  static constexpr Unit kUnits[] = {{"us", 1'000'000, 6}, {"ms", 1'000'000'000, 9}, {"s", 1'000'000'000'000, 12}};
  for (const Unit& unit : kUnits) {
    if (word.size() <= unit.suffix.size() || !word.ends_with(unit.suffix)) {
      continue;
    }
    const std::string_view number = word.substr(0, word.size() - unit.suffix.size());
    const std::size_t dot = number.find('.');
    const std::string_view whole = number.substr(0, dot);
    const std::string_view fraction = dot == std::string_view::npos ? std::string_view{} : number.substr(dot + 1);
    if (!allDigits(whole) || (dot != std::string_view::npos && !allDigits(fraction))) {
      break;
    }
    if (static_cast<int>(fraction.size()) > unit.decimals) {
      throw Failure{"time '" + std::string(word) + "' is finer than a picosecond"};
    }
    int64_t value = 0;
    const auto [end, error] = std::from_chars(whole.data(), whole.data() + whole.size(), value);
    if (error != std::errc{} || end != whole.data() + whole.size() ||
        value > std::numeric_limits<int64_t>::max() / unit.picoseconds / 2) {
      throw Failure{"time '" + std::string(word) + "' is too large"};
    }
    int64_t picoseconds = value * unit.picoseconds;
    int64_t scale = unit.picoseconds;
    for (char digit : fraction) {
      scale /= 10;
      picoseconds += (digit - '0') * scale;
    }
    return Picoseconds{picoseconds};
  }
  throw Failure{"bad time '" + std::string(word) + "' (expected a number with us, ms or s, like 1500ms or 2.5s)"};
}

uint8_t parseHexByte(std::string_view word) {
  auto digit = [&](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw Failure{"bad hex byte '" + std::string(word) + "' (expected two hex digits)"};
  };
  if (word.size() != 2) {
    throw Failure{"bad hex byte '" + std::string(word) + "' (expected two hex digits)"};
  }
  return static_cast<uint8_t>(digit(word[0]) * 16 + digit(word[1]));
}

int parseIndex(std::string_view word, int max, const char* what) {
  int value = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (error != std::errc{} || end != word.data() + word.size() || value < 1 || value > max) {
    throw Failure{std::string("bad ") + what + " '" + std::string(word) + "' (1.." + std::to_string(max) + ")"};
  }
  return value;
}

void expectWords(const std::vector<std::string_view>& words, std::size_t count, const char* usage) {
  if (words.size() != count) {
    throw Failure{std::string("expected: <time> ") + usage};
  }
}

ScenarioAction parseAction(const std::vector<std::string_view>& words) {
  const std::string_view what = words[1];
  if (what == "card") {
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
    for (; i < words.size() && words[i] != "fault"; ++i) {
      enters.uid.push_back(parseHexByte(words[i]));
    }
    if (enters.uid.size() != 4 && enters.uid.size() != 7 && enters.uid.size() != 10) {
      throw Failure{"a uid has 4, 7 or 10 bytes, not " + std::to_string(enters.uid.size())};
    }
    if (i < words.size()) {
      if (i + 2 != words.size()) {
        throw Failure{"expected: fault long|wrong-bcc|partial at the end of the line"};
      }
      const std::string_view fault = words[i + 1];
      if (fault == "long") {
        enters.fault = CardFault::kLongAnswer;
      } else if (fault == "wrong-bcc") {
        enters.fault = CardFault::kWrongBcc;
      } else if (fault == "partial") {
        enters.fault = CardFault::kPartialFrame;
      } else {
        throw Failure{"unknown card fault '" + std::string(fault) + "' (long, wrong-bcc or partial)"};
      }
    }
    return enters;
  }
  if (what == "key") {
    expectWords(words, 6, "key press|release keypad|buttons <column> <row>");
    KeyChange change{};
    if (words[2] == "press") {
      change.pressed = true;
    } else if (words[2] != "release") {
      throw Failure{"unknown key event '" + std::string(words[2]) + "' (press or release)"};
    }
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
  if (what == "reader") {
    expectWords(words, 3, "reader present|absent|floating|random");
    static const std::map<std::string_view, ReaderFault> kHealth = {{"present", ReaderFault::kNone},
                                                                      {"absent", ReaderFault::kAbsent},
                                                                      {"floating", ReaderFault::kFloating},
                                                                      {"random", ReaderFault::kRandom}};
    const auto found = kHealth.find(words[2]);
    if (found == kHealth.end()) {
      throw Failure{"unknown reader state '" + std::string(words[2]) + "' (present, absent, floating or random)"};
    }
    return ReaderHealth{found->second};
  }
  if (what == "row4") {
    expectWords(words, 3, "row4 high|low");
    if (words[2] != "high" && words[2] != "low") {
      throw Failure{"unknown row4 level '" + std::string(words[2]) + "' (high or low)"};
    }
    return Row4Level{words[2] == "high"};
  }
  if (what == "end") {
    expectWords(words, 2, "end");
    return EndOfRun{};
  }
  throw Failure{"unknown event '" + std::string(what) + "' (card, key, reader, row4 or end)"};
}

}  // namespace

std::optional<Picoseconds> Scenario::end() const {
  for (const auto& event : events) {
    if (std::holds_alternative<EndOfRun>(event.action)) {
      return event.at;
    }
  }
  return std::nullopt;
}

std::variant<Scenario, ScenarioError> parseScenario(std::string_view text) {
  struct Parsed {
    ScenarioEvent event;
    int line;
  };
  std::vector<Parsed> parsed;
  int line_number = 0;
  std::size_t position = 0;
  while (position <= text.size()) {
    const std::size_t line_end = std::min(text.find('\n', position), text.size());
    std::string_view line = text.substr(position, line_end - position);
    position = line_end + 1;
    ++line_number;
    line = line.substr(0, line.find('#'));
    const auto words = splitWords(line);
    if (words.empty()) {
      continue;
    }
    try {
      if (words.size() < 2) {
        throw Failure{"expected an event after the time"};
      }
      const Picoseconds at = parseTime(words[0]);
      parsed.push_back(Parsed{ScenarioEvent{at, parseAction(words)}, line_number});
    } catch (const Failure& failure) {
      return ScenarioError{line_number, failure.message};
    }
  }

  std::stable_sort(parsed.begin(), parsed.end(),
                   [](const Parsed& a, const Parsed& b) { return a.event.at < b.event.at; });

  // A card can only leave the field it entered, and enter it only once.
  std::map<std::string, bool> in_field;
  Scenario scenario;
  for (auto& entry : parsed) {
    if (const auto* enters = std::get_if<CardEnters>(&entry.event.action)) {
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
    scenario.events.push_back(std::move(entry.event));
  }
  return scenario;
}

std::variant<Scenario, ScenarioError> loadScenario(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return ScenarioError{0, "cannot open scenario file '" + path + "'"};
  }
  std::ostringstream contents;
  contents << file.rdbuf();
  return parseScenario(contents.str());
}

}  // namespace models
