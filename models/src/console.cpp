/*
 * Records each console byte with its time and derives the text and the lines from that on request.
 * Snapshots share immutable full chunks of the record, so a save copies only the chunks completed
 * since the last one and the unfinished tail.
 */
#include "models/console.h"

#include <algorithm>

namespace models {

void ConsoleRecorder::receive(uint8_t value, Picoseconds at) { bytes_.push_back(TimedByte{value, at}); }

namespace {

struct SavedConsole {
  std::vector<std::shared_ptr<const std::vector<TimedByte>>> chunks;
  std::vector<TimedByte> tail;
};

}  // namespace

std::any ConsoleRecorder::saveState() const {
  // Only full chunks are shared. This relies on bytes_ growing at its end alone between restores,
  // so chunks already built still match it.
  const std::size_t whole = bytes_.size() / kChunk;
  chunks_.resize(std::min(chunks_.size(), whole));
  for (std::size_t i = chunks_.size(); i < whole; ++i) {
    const auto from = bytes_.begin() + static_cast<std::ptrdiff_t>(i * kChunk);
    chunks_.push_back(std::make_shared<const std::vector<TimedByte>>(from, from + static_cast<std::ptrdiff_t>(kChunk)));
  }
  return SavedConsole{chunks_, std::vector<TimedByte>(bytes_.begin() + static_cast<std::ptrdiff_t>(whole * kChunk),
                                                      bytes_.end())};
}

void ConsoleRecorder::restoreState(const std::any& state) {
  const auto& saved = std::any_cast<const SavedConsole&>(state);
  bytes_.clear();
  for (const auto& chunk : saved.chunks) bytes_.insert(bytes_.end(), chunk->begin(), chunk->end());
  bytes_.insert(bytes_.end(), saved.tail.begin(), saved.tail.end());
  // Taking the saved chunks too keeps the next save from reusing chunks of the abandoned run.
  chunks_ = saved.chunks;
}

std::string ConsoleRecorder::text() const {
  std::string text;
  text.reserve(bytes_.size());
  for (const auto& byte : bytes_) {
    text.push_back(static_cast<char>(byte.value));
  }
  return text;
}

// Bytes after the last '\n' are not yet a line and are left out. A line's time is that of its
// '\n', and one '\r' before it is removed.
std::vector<ConsoleLine> ConsoleRecorder::lines() const {
  std::vector<ConsoleLine> lines;
  std::string current;
  for (const auto& byte : bytes_) {
    if (byte.value == '\n') {
      if (!current.empty() && current.back() == '\r') {
        current.pop_back();
      }
      lines.push_back(ConsoleLine{current, byte.at});
      current.clear();
    } else {
      current.push_back(static_cast<char>(byte.value));
    }
  }
  return lines;
}

}  // namespace models
