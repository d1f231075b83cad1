/*
 * Judges timed expectations against the console bytes, bus transactions and core location of a
 * run, then turns the outcome into notes and an exit status. An expectation starts pending;
 * consoleByte() and busMasterRecord() can settle it while its window is open, and advanceTo()
 * settles what is still pending when the window closes. Index lists over results_, sorted once by
 * start or end, are walked with cursors that only move forward, so events and times must arrive in
 * time order. finish() comes last and leaves a reason in the report of whatever it could not
 * judge.
 */
#include "verdicts/expectations.h"

#include <algorithm>
#include <cstdio>
#include <variant>

#include "models/match.h"
#include "verdicts/exit_status.h"
#include "verdicts/stop_signals.h"

namespace models {

namespace {

// The board time at which the window of `expectation` closes; none for a
// host expectation without `within` (open until the run ends).
std::optional<Picoseconds> windowEnd(const Expectation& expectation) {
  using End = std::optional<Picoseconds>;
  return match(
      expectation.what, [&](const ExpectLine& what) -> End { return expectation.at + what.within; },
      [&](const ExpectStopped& what) -> End { return expectation.at + what.within; },
      [&](const ExpectNoLine& what) -> End { return expectation.at + what.during; },
      [&](const ExpectBusMaster& what) -> End {
        // With no end, the expectation stays out of by_end_ and deadlines(), so only a matching
        // transaction or finish() can settle it.
        if (!what.within) return std::nullopt;
        return expectation.at + *what.within;
      });
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

std::string hexAddress(uint16_t address) {
  char text[8];
  std::snprintf(text, sizeof text, "%02X", address);
  return text;
}

// The host saw what the expectation asks of `record`.
bool hostCheckHolds(const ExpectBusMaster& host, const I2cRecord& record) {
  // A record with nothing in `sent` counts as neither acked nor nacked, so both address checks
  // fail for it.
  const bool address_acked = !record.sent.empty() && record.sent.front().acked;
  switch (host.check) {
    case BusMasterCheck::kAck:
      return address_acked;
    case BusMasterCheck::kNack:
      return !record.sent.empty() && !address_acked;
    case BusMasterCheck::kRead:
      return record.read == host.read;
  }
  return false;
}

}  // namespace

std::string formatBoardTime(Picoseconds at) {
  char text[40];
  // Six decimals show microseconds, so two times closer than that can print alike although the
  // checks compare the exact values.
  std::snprintf(text, sizeof text, "%.6f s", toSeconds(at));
  return text;
}

ExpectationChecker::ExpectationChecker(std::vector<Expectation> expectations, Locate locate)
    : locate_(std::move(locate)) {
  // results_ gets its full size here and does not grow later: the index lists, the pointer from
  // firstMiss() and the subtraction in decide() all rely on its elements staying put.
  results_.reserve(expectations.size());
  for (auto& expectation : expectations) {
    results_.push_back(ExpectationResult{std::move(expectation), Verdict::kPending, Picoseconds{0}, {}});
  }
  for (std::size_t index = 0; index < results_.size(); ++index) {
    const ExpectWhat& what = results_[index].expectation.what;
    if (windowEnd(results_[index].expectation)) by_end_.push_back(index);
    // ExpectStopped goes into neither start list, because no event can settle it; it is judged
    // only when its window closes.
    if (std::holds_alternative<ExpectLine>(what) || std::holds_alternative<ExpectNoLine>(what)) {
      lines_by_start_.push_back(index);
    } else if (std::holds_alternative<ExpectBusMaster>(what)) {
      host_by_start_.push_back(index);
    }
  }
  const auto by = [this](auto key) {
    return [this, key](std::size_t a, std::size_t b) {
      return key(results_[a].expectation) < key(results_[b].expectation);
    };
  };
  // The sorts are stable so that expectations with equal times keep the order they were given in.
  // The dereference holds because by_end_ took only expectations that have an end.
  std::stable_sort(by_end_.begin(), by_end_.end(), by([](const Expectation& e) { return *windowEnd(e); }));
  std::stable_sort(lines_by_start_.begin(), lines_by_start_.end(), by([](const Expectation& e) { return e.at; }));
  std::stable_sort(host_by_start_.begin(), host_by_start_.end(), by([](const Expectation& e) { return e.at; }));
}

void ExpectationChecker::open(const std::vector<std::size_t>& by_start, std::size_t& opened,
                              std::vector<std::size_t>& open_now, Picoseconds at) {
  // `opened` is a cursor into `by_start`, so an index enters `open_now` once at most. The start is
  // inclusive: an expectation at 2 s is open for an event at exactly 2 s.
  for (; opened < by_start.size() && results_[by_start[opened]].expectation.at <= at; ++opened) {
    open_now.push_back(by_start[opened]);
  }
}

// `result` must be an element of results_, since its index comes from its address. The first miss
// is the earliest by time, not by call: after a miss at 5 s, one decided at 3 s replaces it, while
// another at 5 s does not.
void ExpectationChecker::decide(ExpectationResult& result, Verdict verdict, Picoseconds at, std::string report) {
  result.verdict = verdict;
  result.decided_at = at;
  result.report = std::move(report);
  if (verdict == Verdict::kMissed && (!first_miss_ || at < results_[*first_miss_].decided_at)) {
    first_miss_ = static_cast<std::size_t>(&result - results_.data());
  }
}

void ExpectationChecker::consoleByte(uint8_t value, Picoseconds at) {
  // Bytes gather until a newline, whose time becomes the line's time. Text that never gets its
  // newline is not a line and meets or misses nothing.
  if (value != '\n') {
    partial_line_.push_back(static_cast<char>(value));
    return;
  }
  // One carriage return before the newline is dropped, so "ok\r\n" gives "ok"; carriage returns
  // elsewhere stay in the text.
  if (!partial_line_.empty() && partial_line_.back() == '\r') {
    partial_line_.pop_back();
  }
  lines_.push_back(ConsoleLine{std::move(partial_line_), at});
  // A moved-from string has no specified content, so it is cleared before the next line starts.
  partial_line_.clear();
  consoleLine(lines_.back());
}

void ExpectationChecker::consoleLine(const ConsoleLine& line) {
  // Lines come in time order: a window that ended before this one is done
  // with lines, whether or not advanceTo() has judged it yet.
  open(lines_by_start_, lines_opened_, lines_open_, line.at);
  // open() may just have added a window that began and ended since the last line; this removes it
  // too. The end is inclusive: a line at exactly the end still counts. Both kinds in this list
  // have an end.
  std::erase_if(lines_open_, [&](std::size_t index) {
    const ExpectationResult& result = results_[index];
    return result.verdict != Verdict::kPending || line.at > *windowEnd(result.expectation);
  });
  // Judged in the file's order, so that of misses at one time the first
  // line of the file is the first miss.
  std::vector<std::size_t> judged = lines_open_;
  std::sort(judged.begin(), judged.end());
  for (const std::size_t index : judged) {
    ExpectationResult& result = results_[index];
    if (const auto* wanted = std::get_if<ExpectLine>(&result.expectation.what)) {
      // The whole line must match. Another text leaves the expectation pending, as a later line
      // may still meet it, and one line can meet several expectations.
      if (line.text == wanted->text) {
        decide(result, Verdict::kMet, line.at);
      }
    } else {
      // Only ExpectNoLine is left here, and whatever the line says, it breaks the silence.
      decide(result, Verdict::kMissed, line.at, "the line " + quoted(line.text) + " came at " + formatBoardTime(line.at));
    }
  }
}

void ExpectationChecker::busMasterRecord(const I2cRecord& record) {
  // Kept even when no expectation asks for this address, so that closeWindow() can name the last
  // transaction seen.
  last_record_ = record;
  open(host_by_start_, host_opened_, host_open_, record.at);
  std::erase_if(host_open_, [&](std::size_t index) { return results_[index].verdict != Verdict::kPending; });
  std::vector<std::size_t> judged;
  for (const std::size_t index : host_open_) {
    const auto& host = std::get<ExpectBusMaster>(results_[index].expectation.what);
    // A ten-bit address does not match, even with an equal value. The first matching transaction
    // settles the expectation either way; a failed check does not wait for a retry.
    if (!record.address.ten_bit && record.address.value == host.address) judged.push_back(index);
  }
  std::sort(judged.begin(), judged.end());
  for (const std::size_t index : judged) {
    ExpectationResult& result = results_[index];
    const auto& host = std::get<ExpectBusMaster>(result.expectation.what);
    const Picoseconds ended = record.at + record.duration;
    const auto end = windowEnd(result.expectation);
    // A late transaction is a miss at the window's end, not at its own. With a window closing at
    // 2.0 s, one running from 1.9 s to 2.1 s is missed at 2.0 s, and one ending at exactly 2.0 s
    // is still checked.
    if (end && ended > *end) {
      decide(result, Verdict::kMissed, *end,
             "the transaction to " + hexAddress(host.address) + " ended at " + formatBoardTime(ended) +
                 ", after the window closed: " + describe(record));
    } else if (hostCheckHolds(host, record)) {
      decide(result, Verdict::kMet, ended);
    } else {
      decide(result, Verdict::kMissed, ended, "the host saw " + describe(record));
    }
  }
}

std::string ExpectationChecker::linesIn(Picoseconds from, Picoseconds to) const {
  constexpr std::size_t kShown = 3;
  std::vector<const ConsoleLine*> inside;
  const ConsoleLine* before = nullptr;
  for (const auto& line : lines_) {
    // lines_ is in time order, so `before` ends up as the last line ahead of the window.
    if (line.at < from) {
      before = &line;
    } else if (line.at <= to) {
      inside.push_back(&line);
    }
  }
  if (inside.empty()) {
    std::string text = "no console line in its window";
    return text + (before ? "; the last one: " + quoted(before->text) + " at " + formatBoardTime(before->at)
                          : "; none before it either");
  }
  std::string text = "the console printed ";
  for (std::size_t i = 0; i < inside.size() && i < kShown; ++i) {
    text += (i == 0 ? "" : ", ") + quoted(inside[i]->text) + " at " + formatBoardTime(inside[i]->at);
  }
  // With five lines inside, three are quoted and the text ends in "and 2 more".
  if (inside.size() > kShown) {
    text += " and " + std::to_string(inside.size() - kShown) + " more";
  }
  return text;
}

// Call only for a pending result. Reaching the end undecided means opposite things by kind: a
// wanted line is missed, while a wanted silence is met.
void ExpectationChecker::closeWindow(ExpectationResult& result, Picoseconds end) {
  const Expectation& expectation = result.expectation;
  match(
      expectation.what,
      [&](const ExpectLine&) { decide(result, Verdict::kMissed, end, linesIn(expectation.at, end)); },
      [&](const ExpectNoLine&) { decide(result, Verdict::kMet, end); },
      [&](const ExpectStopped& stopped) {
        // The core is looked up once, as the window closes; having passed through the function
        // earlier does not count.
        const Location location = locate_(stopped.function, end);
        if (location.in_function) {
          decide(result, Verdict::kMet, end);
        } else {
          decide(result, Verdict::kMissed, end, "the core is " + location.description);
        }
      },
      [&](const ExpectBusMaster& host) {
        decide(result, Verdict::kMissed, end,
               "no transaction to " + hexAddress(host.address) + " started and ended in its window" +
                   (last_record_ ? "; the last one: " + describe(*last_record_) : "; none before it either"));
      });
}

void ExpectationChecker::advanceTo(Picoseconds now) {
  // By the windows' ends, and at one end in the file's order.
  for (; closed_ < by_end_.size(); ++closed_) {
    ExpectationResult& result = results_[by_end_[closed_]];
    const Picoseconds end = *windowEnd(result.expectation);
    // A window ending exactly at `now` is judged in this call. Lines and transactions of that same
    // moment must therefore be fed in first, or they find the expectation already settled.
    if (end > now) break;
    if (result.verdict == Verdict::kPending) closeWindow(result, end);
  }
}

void ExpectationChecker::finish(Picoseconds now, bool interrupted) {
  // Windows that ended by `now` get their ordinary verdict first, so the loop below sees only
  // those still open or not yet opened.
  advanceTo(now);
  for (auto& result : results_) {
    if (result.verdict != Verdict::kPending) {
      continue;
    }
    const auto end = windowEnd(result.expectation);
    // The reasons for not judging set only the report; the verdict stays pending, which is how
    // expectationNotes() and the JUnit report recognise them.
    if (missed()) {
      result.report = "not tried: an earlier miss ended the run";
    } else if (interrupted) {
      result.report = "not judged: the run was interrupted at " + formatBoardTime(now);
    } else if (!end && result.expectation.at <= now) {
      closeWindow(result, now);  // open to the end of the run, which has come
      result.report += " (the run ended at " + formatBoardTime(now) + ")";
    } else {
      result.report = "not judged: the run ended at " + formatBoardTime(now) + ", before " +
                      (end ? "the window closed at " + formatBoardTime(*end)
                           : "the window opened at " + formatBoardTime(result.expectation.at));
    }
  }
}

std::vector<Picoseconds> ExpectationChecker::deadlines() const {
  std::vector<Picoseconds> times;
  for (const auto& result : results_) {
    if (const auto end = windowEnd(result.expectation)) {
      times.push_back(*end);
    }
  }
  // unique() drops only neighbours, hence the sort: ends at 3, 1 and 3 s give 1 and 3 s.
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  return times;
}

const ExpectationResult* ExpectationChecker::firstMiss() const {
  return first_miss_ ? &results_[*first_miss_] : nullptr;
}

bool ExpectationChecker::metStoppedIn(const std::string& function) const {
  return std::any_of(results_.begin(), results_.end(), [&](const ExpectationResult& result) {
    const auto* stopped = std::get_if<ExpectStopped>(&result.expectation.what);
    // A pending or missed expectation for the same function does not count.
    return stopped != nullptr && stopped->function == function && result.verdict == Verdict::kMet;
  });
}

std::string describeMiss(const std::string& scenario_path, const ExpectationResult& result) {
  return scenario_path + ":" + std::to_string(result.expectation.line) + ": expectation missed at " +
         formatBoardTime(result.decided_at) + ": " + result.expectation.text + "\n  " + result.report;
}

std::vector<std::string> expectationNotes(const ExpectationChecker& checker, const std::string& scenario_path) {
  // A miss is reported alone, without notes for the expectations it left untried. The notes use
  // reports that finish() writes, so call this after it.
  if (const auto* miss = checker.firstMiss()) {
    return {describeMiss(scenario_path, *miss)};
  }
  std::vector<std::string> notes;
  for (const auto& result : checker.results()) {
    if (result.verdict == Verdict::kPending) {
      notes.push_back("note: " + scenario_path + ":" + std::to_string(result.expectation.line) + ": " +
                      result.report);
    }
  }
  return notes;
}

RunJudgement judgeRun(const std::string& run_failure, const ExpectationChecker& checker,
                      const std::string& scenario_path, int stop_signal) {
  const auto* miss = checker.firstMiss();
  // The order sets which status wins: a signal, then a failed run, then a miss. After SIGINT (2)
  // the status is 130 even if an expectation was missed; the miss is still added to the text.
  if (stop_signal != 0) {
    return {interruptedStatus(stop_signal),
            run_failure + (miss != nullptr ? "\n" + describeMiss(scenario_path, *miss) : "")};
  }
  if (!run_failure.empty()) {
    return {kExitFirmwareTrapped, run_failure + (miss != nullptr ? "\n" + describeMiss(scenario_path, *miss) : "")};
  }
  if (miss != nullptr) {
    return {kExitExpectationMissed, describeMiss(scenario_path, *miss)};
  }
  // Expectations that were not judged do not change the status.
  return {kExitRunCompleted, {}};
}

}  // namespace models
