// The serial console as a terminal sees it: every byte with its time.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "models/sim_time.h"

namespace models {

struct TimedByte {
  uint8_t value;
  Picoseconds at;  // end of the byte's stop bit
};

struct ConsoleLine {
  std::string text;   // without the line end
  Picoseconds at;     // time of its last byte
};

class ConsoleRecorder {
 public:
  void receive(uint8_t value, Picoseconds at);
  const std::vector<TimedByte>& bytes() const { return bytes_; }
  std::string text() const;
  // Lines ended by "\r\n" (a bare "\n" also ends a line); an unfinished last
  // line is left out.
  std::vector<ConsoleLine> lines() const;
  void clear() {
    bytes_.clear();
    chunks_.clear();
  }
  // Snapshots (models/state.h). Whole chunks of kChunk bytes are shared by
  // every snapshot that holds them, so that many snapshots of a long run
  // do not each copy all it printed.
  static constexpr std::size_t kChunk = 4096;
  std::any saveState() const;
  void restoreState(const std::any& state);

 private:
  std::vector<TimedByte> bytes_;
  // bytes_ in whole chunks, as the last snapshot taken or restored shares them.
  mutable std::vector<std::shared_ptr<const std::vector<TimedByte>>> chunks_;
};

}  // namespace models
