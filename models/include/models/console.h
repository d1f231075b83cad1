// The serial console as a terminal sees it: every byte with its time.
#pragma once

#include <any>
#include <cstdint>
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
  void clear() { bytes_.clear(); }
  // Snapshots (models/state.h).
  std::any saveState() const { return bytes_; }
  void restoreState(const std::any& state) { bytes_ = std::any_cast<const std::vector<TimedByte>&>(state); }

 private:
  std::vector<TimedByte> bytes_;
};

}  // namespace models
