/*
 * Plays the scenarios of a folder side by side, each in a forked process of its own, and sums them
 * up in the order of the file list. The parent parses each file first; a child then plays it and
 * sends its outcome back through a pipe as text, which the parent lays over its own parse. A
 * single loop in the parent starts children, prints what is ready, polls the pipes and collects
 * finished runs. Outcomes and done flags share one index, the file's place in this shard's list.
 */
#include "host_suite.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <thread>
#include <vector>

#include "verdicts/exit_status.h"
#include "verdicts/stop_signals.h"

namespace host_app {

namespace {

// A child's outcome through its pipe: fields as <length>:<bytes>, so that
// any text travels unchanged.
void put(std::string& out, std::string_view field) {
  // "abc" becomes "3:abc" and an empty field "0:", so a colon or newline inside a field needs no
  // escaping.
  out += std::to_string(field.size());
  out += ':';
  out += field;
}

// Takes the fields off the front in the order they were put. It only views the data, so the string
// behind it must outlive it.
class Fields {
 public:
  explicit Fields(std::string_view data) : data_(data) {}
  std::string next() {
    // From "3:abc2:42" the first call returns "abc" and leaves "2:42". A missing colon or too few
    // bytes means that the child stopped writing midway.
    const std::size_t colon = data_.find(':');
    if (colon == std::string_view::npos) throw std::runtime_error("the run's report is cut short");
    const std::size_t size = std::stoul(std::string(data_.substr(0, colon)));
    if (colon + 1 + size > data_.size()) throw std::runtime_error("the run's report is cut short");
    std::string field(data_.substr(colon + 1, size));
    data_.remove_prefix(colon + 1 + size);
    return field;
  }
  long long number() { return std::stoll(next()); }

 private:
  std::string_view data_;
};

// The order of the fields is the whole format: any change here needs the same change in
// deserialize. The number of results goes before them, so that the reader can check it first.
std::string serialize(const Outcome& outcome) {
  std::string out;
  put(out, std::to_string(outcome.exit_status));
  put(out, std::to_string(outcome.report.board_time.count()));
  // to_string keeps six decimals, so the wall time comes back to the microsecond.
  put(out, std::to_string(outcome.report.wall_seconds));
  put(out, outcome.report.run_failure);
  put(out, outcome.report.error);
  put(out, outcome.detail);
  put(out, std::to_string(outcome.report.results.size()));
  for (const auto& result : outcome.report.results) {
    put(out, std::to_string(static_cast<int>(result.verdict)));
    put(out, std::to_string(result.decided_at.count()));
    put(out, result.report);
  }
  return out;
}

// The child's fields onto the results of the parent's own parse of the file.
void deserialize(std::string_view data, Outcome& outcome) {
  Fields fields(data);
  outcome.exit_status = static_cast<int>(fields.number());
  outcome.report.board_time = models::Picoseconds{fields.number()};
  outcome.report.wall_seconds = std::stod(fields.next());
  outcome.report.run_failure = fields.next();
  outcome.report.error = fields.next();
  outcome.detail = fields.next();
  const auto count = static_cast<std::size_t>(fields.number());
  if (!outcome.report.error.empty()) {
    outcome.report.results.clear();  // refused before it ran: nothing was judged
    return;
  }
  // Verdicts are matched to expectations by position alone. The counts can differ if the file
  // changed between the parent's parse and the child's.
  if (count != outcome.report.results.size()) throw std::runtime_error("the run judged other expectations");
  for (auto& result : outcome.report.results) {
    result.verdict = static_cast<models::Verdict>(fields.number());
    result.decided_at = models::Picoseconds{fields.number()};
    result.report = fields.next();
  }
}

// A run in progress. The report may arrive in pieces, which gather in data until end of file.
// Nothing here cleans up by itself: the loop in runSuite closes fd and waits for pid once.
struct Child {
  std::size_t index;
  pid_t pid;
  int fd;
  std::string data;
};

Child start(std::size_t index, const std::filesystem::path& file, const RunSettings& settings) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("cannot make a pipe");
  // fork copies unwritten stdio buffers too; emptied first, they leave the child no text of the
  // parent's.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("cannot start a process");
  if (pid == 0) {
    // The stop signals' handlers stay: the parent's SIGTERM (or the
    // terminal's SIGINT) ends this run as it ends a single one, and what it
    // collected still comes back through the pipe.
    ::close(pipe_fds[0]);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    RunSettings quiet = settings;
    quiet.echo_console = false;
    quiet.trace = false;
    const std::string out = serialize(playScenario(file.string(), quiet));
    // write may take only part of the text, and it blocks while the pipe is full. The parent
    // therefore has to read to the end before it waits for the child.
    for (std::size_t written = 0; written < out.size();) {
      const ssize_t n = ::write(pipe_fds[1], out.data() + written, out.size() - written);
      if (n <= 0) ::_exit(models::kExitInternalError);
      written += static_cast<std::size_t>(n);
    }
    ::_exit(0);  // no destructors: the parent's state is not the child's to tear down
  }
  ::close(pipe_fds[1]);
  // The parent's copy of the write end is closed before the next fork. Left open, here or
  // inherited by a later child, it would keep the pipe from ever reaching end of file.
  return Child{index, pid, pipe_fds[0], {}};
}

}  // namespace

// Returns bad input if the folder cannot be listed, the interrupted status after a stop signal,
// and otherwise what the summary decides. A jobs value of 0 means one process per core.
int runSuite(const std::string& folder, const RunSettings& settings, unsigned jobs, const std::string& junit_path,
             const models::Shard& shard) {
  auto listed = models::suiteFiles(folder);
  if (const auto* why = std::get_if<std::string>(&listed)) {
    std::fprintf(stderr, "halyard-host: --suite: %s\n", why->c_str());
    return models::kExitBadInput;
  }
  const auto& all_files = std::get<std::vector<std::filesystem::path>>(listed);
  const std::vector<std::filesystem::path> files = models::shardItems(all_files, shard);
  models::reportShard(shard, files.size(), all_files.size(), "halyard-host");

  const auto wall_start = std::chrono::steady_clock::now();
  std::vector<std::optional<Outcome>> outcomes(files.size());
  // Scenarios that do not parse are judged here, without a process.
  std::vector<std::size_t> to_run;
  for (std::size_t index = 0; index < files.size(); ++index) {
    Outcome outcome;
    outcome.report.name = files[index].filename().string();
    outcome.report.path = files[index].string();
    auto loaded = models::loadScenario(outcome.report.path);
    if (const auto* failure = std::get_if<models::ScenarioError>(&loaded)) {
      outcome.report.error = failure->line > 0 ? outcome.report.path + ":" + std::to_string(failure->line) + ": " +
                                                     failure->message
                                               : failure->message;
      outcome.exit_status = models::kExitBadInput;
      outcome.detail = outcome.report.error;
    } else {
      // Pending placeholders, one per expectation, which deserialize later fills in by position.
      for (auto& expectation : std::get<models::Scenario>(loaded).expectations) {
        outcome.report.results.push_back(
            models::ExpectationResult{std::move(expectation), models::Verdict::kPending, models::Picoseconds{0}, {}});
      }
      to_run.push_back(index);
    }
    outcomes[index] = std::move(outcome);
  }
  // Files that did not parse count as done from the start, so they are printed in their turn like
  // the others.
  std::vector<bool> done(files.size(), true);
  for (const std::size_t index : to_run) done[index] = false;

  // hardware_concurrency may return 0 when the number is not known.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // With jobs 0, 8 cores and 3 scenarios this gives 3; with nothing to run it still gives 1.
  const std::size_t at_once = std::max<std::size_t>(1, std::min<std::size_t>(jobs != 0 ? jobs : cores, to_run.size()));
  std::vector<Child> running;
  std::size_t next = 0;
  std::size_t printed = 0;
  models::SuiteSummary summary(all_files);
  const bool progress = isatty(STDERR_FILENO) == 1;
  // No real count equals SIZE_MAX, so this value forces the progress line to be drawn again.
  std::size_t shown = SIZE_MAX;  // the count on the progress line
  bool stopping = false;
  while (printed < files.size()) {
    // Told to stop: the children still running are told too, and what was
    // not started is reported as not run.
    if (const int signal = models::stopSignal(); signal != 0 && !stopping) {
      stopping = true;
      // A child stays in running until it has been waited for, so these pids cannot have passed to
      // other processes.
      for (const Child& child : running) ::kill(child.pid, SIGTERM);
      // This moves next to the end, so the loop below starts nothing more.
      for (; next < to_run.size(); ++next) {
        Outcome& outcome = *outcomes[to_run[next]];
        outcome.report.results.clear();
        outcome.report.error = "not run: the suite was interrupted by " + models::signalName(signal);
        outcome.exit_status = models::interruptedStatus(signal);
        outcome.detail = outcome.report.error;
        done[to_run[next]] = true;
      }
    }
    while (next < to_run.size() && running.size() < at_once) {
      running.push_back(start(to_run[next], files[to_run[next]], settings));
      ++next;
    }
    // Lines come out in file-name order as soon as everything before them is
    // done; on a terminal, a count of the finished scenarios shows meanwhile.
    for (; printed < files.size() && done[printed]; ++printed) {
      const Outcome& outcome = *outcomes[printed];
      if (progress) {
        std::fputs("\r\033[K", stderr);  // the summary's line takes its place
        shown = SIZE_MAX;
      }
      summary.add(outcome.report, outcome.exit_status, outcome.detail);
    }
    // With no child running after the start loop, every scenario is done and printed, and the
    // outer loop ends here.
    if (running.empty()) continue;
    if (const auto finished = static_cast<std::size_t>(std::count(done.begin(), done.end(), true));
        progress && finished != shown) {
      std::fprintf(stderr, "\rsuite: %zu of %zu scenarios done", finished, files.size());
      shown = finished;
    }
    // Entry i belongs to running[i], so running must keep its order until the loop below has used
    // it.
    std::vector<pollfd> polled;
    for (const Child& child : running) polled.push_back(pollfd{child.fd, POLLIN, 0});
    // Not for ever: a stop signal that came just before the poll is seen within this.
    constexpr int kPollMilliseconds = 200;
    // A signal cuts the poll short with EINTR, which is no failure: the next round looks at it.
    if (::poll(polled.data(), polled.size(), kPollMilliseconds) < 0 && errno != EINTR) {
      throw std::runtime_error("poll failed");
    }
    // Backwards, because erasing moves later entries down: with three children, erasing 1 moves
    // the old 2 into its place, and 2 has been handled already.
    for (std::size_t i = polled.size(); i-- > 0;) {
      if (polled[i].revents == 0) continue;
      Child& child = running[i];
      char buffer[4096];
      // One chunk per child and round; what is left makes the next poll return at once. Zero means
      // that the child's end is closed and the report is complete.
      const ssize_t n = ::read(child.fd, buffer, sizeof buffer);
      if (n > 0) {
        child.data.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      ::close(child.fd);
      int wait_status = 0;
      ::waitpid(child.pid, &wait_status, 0);
      Outcome& outcome = *outcomes[child.index];
      // A broken run or report becomes an internal error of this one scenario, and the suite goes
      // on.
      try {
        // True only for a child that the signal killed outright. One that caught it and still sent
        // its report exits with 0 and is read like any other.
        const bool stopped = WIFSIGNALED(wait_status) &&
                             (WTERMSIG(wait_status) == SIGTERM || WTERMSIG(wait_status) == SIGINT);
        // If the suite itself was not told to stop, a child ended by such a signal counts as a run
        // that died.
        if (stopped && models::stopSignal() != 0) {
          outcome.report.results.clear();
          outcome.report.error = "interrupted by " + models::signalName(models::stopSignal()) +
                                 ": the suite ended the run before its end";
          outcome.exit_status = models::interruptedStatus(models::stopSignal());
          outcome.detail = outcome.report.error;
        } else if (!WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != 0) {
          throw std::runtime_error(WIFSIGNALED(wait_status)
                                       ? "the run died of signal " + std::to_string(WTERMSIG(wait_status))
                                       : "the run ended with status " + std::to_string(WEXITSTATUS(wait_status)));
        } else {
          deserialize(child.data, outcome);
        }
      } catch (const std::exception& failure) {
        outcome.exit_status = models::kExitInternalError;
        outcome.report.error = std::string("internal error: ") + failure.what();
        outcome.detail = outcome.report.error;
      }
      // child refers into running, so its index is used before the erase.
      done[child.index] = true;
      running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  std::fprintf(stderr, "suite: %zu scenarios in %zu processes at once, wall %.3f s\n", files.size(), at_once,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count());
  const int status = summary.finish(models::shardJunitPath(junit_path, shard), "halyard-host");
  // Looked at only after the summary is finished, so an interrupted suite still leaves its report;
  // the signal's status then replaces the summary's.
  if (const int signal = models::stopSignal()) {
    std::fprintf(stderr, "halyard-host: --suite: interrupted by %s; what the suite collected is written\n",
                 models::signalName(signal).c_str());
    return models::interruptedStatus(signal);
  }
  return status;
}

}  // namespace host_app
