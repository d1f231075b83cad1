// A value change dump (IEEE 1364 VCD) of named wires, at a 1 ns timescale,
// for waveform viewers and logic-analyser decoders.
//
// Drivers report changes with board times that need not arrive in order: a
// bus model draws a frame's edges when the frame ends, another draws a bit
// ahead. The writer holds changes back for a reorder window of board time
// and writes them sorted; a change older than what is already written is
// written at the oldest time still open and counted as late.
#pragma once

#include <cstddef>
#include <cstdint>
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

  explicit VcdWriter(std::ostream& out, VcdWindow window = {});
  VcdWriter(const VcdWriter&) = delete;
  VcdWriter& operator=(const VcdWriter&) = delete;

  // Declares a wire (width 1) or a vector (width 2..32) in `scope` before
  // the first change; `initial` is its value from the start. Names must be
  // unique across scopes, since some readers drop the scopes.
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
    uint32_t value;         // as last written, or as it will be dumped at `from`
    uint32_t staged = 0;    // the last change within the time stamp being written
    bool touched = false;
  };
  struct Change {
    int64_t ns;
    uint64_t order;
    WireId wire;
    uint32_t value;
  };

  void writeHeader();
  void writeStart();
  // Writes the changes before `limit_ns` in time order.
  void flushBefore(int64_t limit_ns);
  void writeValue(const Wire& wire, uint32_t value);

  std::ostream& out_;
  int64_t from_ns_;
  std::optional<int64_t> to_ns_;
  std::vector<Wire> wires_;
  std::vector<Change> held_;
  std::vector<WireId> touched_;
  static constexpr std::size_t kFlushBatch = 1 << 14;
  std::size_t flush_at_size_ = kFlushBatch;
  std::size_t sorted_count_ = 0;  // the first held changes, left in order by the last flush
  uint64_t next_order_ = 0;
  int64_t latest_ns_ = 0;
  int64_t open_from_ns_ = 0;  // everything before this is written
  int64_t last_stamp_ns_ = -1;
  bool header_written_ = false;
  bool started_ = false;  // the values at `from` are written
  std::size_t late_changes_ = 0;
  std::string text_;  // output collected between writes to the stream
};

}  // namespace emulator
