#include "models/console.h"

namespace models {

void ConsoleRecorder::receive(uint8_t value, Picoseconds at) { bytes_.push_back(TimedByte{value, at}); }

std::string ConsoleRecorder::text() const {
  std::string text;
  text.reserve(bytes_.size());
  for (const auto& byte : bytes_) {
    text.push_back(static_cast<char>(byte.value));
  }
  return text;
}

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
