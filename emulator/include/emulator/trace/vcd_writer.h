// A value change dump (IEEE 1364 VCD) of named wires, at a 1 ns timescale,
// for waveform viewers and logic-analyser decoders.
//
// Drivers report changes with board times that need not arrive in order: a
// bus model draws a frame's edges when the frame ends, another draws a bit
// ahead. The writer holds changes back for a reorder window of board time
// and writes them sorted; a change older than what is already written is
// written at the oldest time still open and counted as late.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "models/sim_time.h"

namespace emulator {

// The stretch of board time written, both ends included. Before `from`
// changes only set the values the dump starts with.
struct VcdWindow {
  models::Picoseconds from{0};
  std::optional<models::Picoseconds> to;
};

class VcdWriter {
 public:
  using WireId = std::size_t;
  // Changes are held this long (board time behind the latest change seen)
  // before they are sorted and written. A UART character at 300 baud, the
  // slowest anything here draws after the fact, takes 37 ms.
  static constexpr models::Picoseconds kReorderWindow = 100 * models::kMillisecond;
  // The value of a 1-bit wire that nothing drives (VCD's `z`).
  static constexpr uint32_t kFloating = 2;

  explicit VcdWriter(std::ostream& out, VcdWindow window = {});
  VcdWriter(const VcdWriter&) = delete;
  VcdWriter& operator=(const VcdWriter&) = delete;

  // Declares a wire (width 1: 0, 1 or kFloating) or a vector (width 2..32)
  // in `scope` before the first change; `initial` is its value from the
  // start. Names must be unique across scopes, since some readers drop the
  // scopes.
  WireId addWire(const std::string& scope, const std::string& name, uint32_t initial, int width = 1);
  void change(WireId wire, uint32_t value, models::Picoseconds at);
  // Writes everything held, then a last time stamp at `end` (or at the
  // window's end, if earlier) so that readers know how long the dump lasts.
  void finish(models::Picoseconds end);

  std::size_t lateChanges() const { return late_changes_; }
  std::size_t wireCount() const { return wires_.size(); }

 private:
  struct Wire {
    std::string scope;
    std::string name;
    std::string code;
    int width;
    uint32_t mask;          // the values it takes: a vector's bits, or 0..kFloating
    uint32_t value;         // as last written, or as it will be dumped at `from`
    uint32_t staged = 0;    // the last change within the time stamp being written
    bool touched = false;
    // A 1-bit wire's value lines for 0, 1 and z, padded for putShort.
    struct Line {
      std::array<char, 24> text{};
      std::size_t size = 0;
    };
    std::array<Line, 3> lines{};
  };
  struct Change {
    int64_t ns;
    uint32_t wire;
    uint32_t value;
  };

  void writeHeader();
  void writeStart();
  // Writes the changes before `limit_ns` in time order.
  void flushBefore(int64_t limit_ns);
  void writeValue(const Wire& wire, uint32_t value) {
    if (wire.width != 1) {
      writeVector(wire, value);
      return;
    }
    const Wire::Line& line = wire.lines[value == kFloating ? 2 : value != 0 ? 1 : 0];
    putShort(line.text.data(), line.size);
  }
  void writeVector(const Wire& wire, uint32_t value);
  void writeStamp(int64_t ns);
  void put(const std::string& text) { putLong(text.data(), text.size()); }
  void putLong(const char* text, std::size_t size);
  // At most kShortText bytes, copied as a whole block: the buffer has that
  // much room past its end.
  void putShort(const char* text, std::size_t size) {
    if (used_ >= kBufferBytes) drain();
    std::memcpy(buffer_.data() + used_, text, kShortText);
    used_ += size;
  }
  void drain();

  std::ostream& out_;
  int64_t from_ns_;
  std::optional<int64_t> to_ns_;
  std::vector<Wire> wires_;
  std::vector<Change> held_;  // by time, in the order they came within a time
  std::vector<WireId> touched_;
  static constexpr std::size_t kFlushBatch = 1 << 14;
  std::size_t flush_at_size_ = kFlushBatch;
  int64_t latest_ns_ = 0;
  int64_t open_from_ns_ = 0;  // everything before this is written
  int64_t last_stamp_ns_ = -1;
  bool header_written_ = false;
  bool started_ = false;  // the values at `from` are written
  std::size_t late_changes_ = 0;
  // Output collected before it goes to the stream, in large writes.
  static constexpr std::size_t kBufferBytes = 1 << 20;
  static constexpr std::size_t kShortText = sizeof(Wire::Line::text);
  std::vector<char> buffer_;
  std::size_t used_ = 0;
  // The last stamp written, "#<ns>\n", padded for putShort.
  std::array<char, kShortText> stamp_{'#', '0', '\n'};
  std::size_t stamp_size_ = 3;
  int64_t stamp_ns_ = 0;
};

}  // namespace emulator
