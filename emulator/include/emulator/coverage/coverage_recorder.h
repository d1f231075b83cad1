// Turns the blocks the CPU ran into lcov coverage of the image's sources.
//
// blockRun() is called for every block the machine runs (Machine::onBlockRun)
// and only counts the runs of each distinct block by the block before it,
// and the direction of a block's closing conditional branch; source lines
// are worked out once, in tracefile(). A line counts each time control
// enters it: from a block without it, or by a jump back (a loop's next
// pass), so a line whose code the compiler split over two blocks still
// counts once per pass, as gcov would count it. A block that ends in a conditional branch shows its direction
// by the next block: starting at the branch target it was taken, at the
// address after the branch it was not. When an exception comes in between,
// the next block is the handler's and that one run counts neither way.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "emulator/coverage/line_table.h"
#include "emulator/coverage/tracefile.h"

namespace emulator {

class CoverageRecorder {
 public:
  explicit CoverageRecorder(LineTable table);

  void blockRun(uint32_t address, uint32_t size);

  // Every line of the project's files in the line table (0 when it never
  // ran; LineTable::isProjectFile), every conditional branch there, two per
  // branch instruction: branch 0 taken, branch 1 not taken; the block number
  // counts the branch instructions of one line. And every function there,
  // with the times control came to its first instruction.
  Tracefile tracefile(std::string test_name = {}) const;
  const LineTable& lineTable() const { return table_; }

 private:
  struct BlockRecord {
    uint32_t address = 0;
    uint32_t size = 0;
    // Runs by the block run before (kNone for the first): few each, so a
    // short list searched in order.
    std::vector<std::pair<uint32_t, uint64_t>> runs_after;
    const ConditionalBranch* branch = nullptr;  // closing the block, if any
    uint64_t taken = 0;
    uint64_t not_taken = 0;
  };

  uint32_t& slotFor(uint32_t address, uint32_t size);

  LineTable table_;
  // Blocks by start halfword over the code the line table covers (nearly
  // every block: one look-up), the rest, and blocks of a second size at one
  // address, by (address, size).
  uint32_t code_begin_ = 0;
  std::vector<uint32_t> by_halfword_;
  std::unordered_map<uint64_t, uint32_t> others_;
  std::vector<BlockRecord> blocks_;
  static constexpr uint32_t kNone = ~uint32_t{0};
  uint32_t previous_ = kNone;
};

}  // namespace emulator
