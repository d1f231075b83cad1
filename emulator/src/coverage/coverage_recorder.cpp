/*
 * Counts how often basic blocks run and turns the counts into line, function and branch coverage.
 * blockRun has to be called for the blocks in execution order, because previous_ links each one to
 * its predecessor; that link decides branch directions and whether a line was newly entered.
 * slotFor maps a block's address and size to its record in blocks_. tracefile only reads these
 * records and joins them with the line table at the end.
 */
#include "emulator/coverage/coverage_recorder.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

namespace emulator {

CoverageRecorder::CoverageRecorder(LineTable table) : table_(std::move(table)) {
  if (!table_.ranges().empty()) {
    code_begin_ = table_.ranges().front().begin;
    // One slot per halfword, rounded up, from the first range to the end of the last; this relies
    // on the ranges being sorted. With an empty table the array stays empty and the blocks go to
    // others_.
    by_halfword_.assign((table_.ranges().back().end - code_begin_ + 1) / 2, kNone);
  }
}

uint32_t& CoverageRecorder::slotFor(uint32_t address, uint32_t size) {
  const uint32_t halfword = (address - code_begin_) / 2;
  if (address >= code_begin_ && halfword < by_halfword_.size()) {
    uint32_t& slot = by_halfword_[halfword];
    // The array holds one block per address, the first seen there. A block of another size at that
    // address goes to others_, keyed by both values. A returned kNone tells blockRun to create the
    // record.
    if (slot == kNone || blocks_[slot].size == size) {
      return slot;
    }
  }
  return others_.try_emplace(uint64_t{address} << 32 | size, kNone).first->second;
}

void CoverageRecorder::blockRun(uint32_t address, uint32_t size) {
  if (previous_ != kNone && blocks_[previous_].branch != nullptr) {
    BlockRecord& previous = blocks_[previous_];
    // The direction of the previous block's final branch shows only now, from where control
    // arrived. An arrival at neither the target nor the next instruction counts for neither side.
    if (address == previous.branch->target) {
      ++previous.taken;
    } else if (address == previous.address + previous.size) {
      ++previous.not_taken;
    }
  }
  uint32_t& slot = slotFor(address, size);
  if (slot == kNone) {
    slot = static_cast<uint32_t>(blocks_.size());
    BlockRecord record;
    record.address = address;
    record.size = size;
    // A conditional branch is one halfword, so it can only be the block's last two bytes. The size
    // test keeps the subtraction from leaving the block.
    record.branch = size >= 2 ? table_.branchAt(address + size - 2) : nullptr;
    blocks_.push_back(std::move(record));
  }
  const uint32_t index = slot;
  auto& runs_after = blocks_[index].runs_after;
  auto from = std::find_if(runs_after.begin(), runs_after.end(),
                           [this](const auto& runs) { return runs.first == previous_; });
  if (from == runs_after.end()) {
    runs_after.emplace_back(previous_, 1);
  } else {
    ++from->second;
  }
  previous_ = index;
}

Tracefile CoverageRecorder::tracefile(std::string test_name) const {
  const std::vector<std::string>& files = table_.files();
  std::vector<std::map<uint32_t, uint64_t>> lines(files.size());
  for (const LineRange& range : table_.ranges()) {
    // Lines that have code start at 0, so those that never ran still appear in the result.
    lines[range.source.file].try_emplace(range.source.line, 0);
  }
  struct Directions {
    uint64_t runs = 0;
    uint64_t taken = 0;
    uint64_t not_taken = 0;
  };
  std::map<uint32_t, Directions> by_branch;
  std::map<uint32_t, uint64_t> runs_at;  // by block start: how often control came there
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> block_lines(blocks_.size());
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    std::set<std::pair<uint32_t, uint32_t>> distinct;
    const auto [first, last] = table_.rangesIn(blocks_[i].address, blocks_[i].size);
    for (std::size_t range = first; range < last; ++range) {
      const SourceLine source = table_.ranges()[range].source;
      distinct.emplace(source.file, source.line);
    }
    // Copied from a set, so the list is sorted as the binary search below requires.
    block_lines[i].assign(distinct.begin(), distinct.end());
  }
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    const BlockRecord& block = blocks_[i];
    // Back from a call, the caller's line goes on: it was entered before the call.
    std::optional<SourceLine> call_line;
    if (table_.isCallReturn(block.address)) {
      // Two bytes back lies inside the call instruction, whether it is two or four bytes long.
      call_line = table_.lineAt(block.address - 2);
    }
    uint64_t runs = 0;
    for (const auto& [from, count] : block.runs_after) {
      runs += count;
      runs_at[block.address] += count;
      const bool jumped_back = from != kNone && block.address <= blocks_[from].address;
      for (const auto& [file, line] : block_lines[i]) {
        const bool continues_call = call_line && call_line->file == file && call_line->line == line;
        // A line spread over several blocks counts once per pass: it is entered only if the
        // predecessor did not already contain it. A jump to the same or a lower address counts as
        // a new pass, so a one-line loop run five times counts five. Testing kNone first keeps it
        // from being used as an index.
        const bool entered = !continues_call &&
                             (from == kNone || jumped_back ||
                              !std::binary_search(block_lines[from].begin(), block_lines[from].end(),
                                                  std::pair{file, line}));
        if (entered) {
          lines[file][line] += count;
        }
      }
    }
    if (block.branch != nullptr) {
      Directions& directions = by_branch[block.branch->address];
      // Blocks of different sizes can end in the same branch, so their counts are added up.
      directions.runs += runs;
      directions.taken += block.taken;
      directions.not_taken += block.not_taken;
    }
  }

  Tracefile result;
  result.test_name = std::move(test_name);
  for (std::size_t file = 0; file < files.size(); ++file) {
    if (!lines[file].empty() && table_.isProjectFile(static_cast<uint32_t>(file))) {
      result.files[files[file]].lines = std::move(lines[file]);
    }
  }
  for (const FunctionStart& function : table_.functions()) {
    // Declared where the debug information says; else where its first instruction came from.
    const auto source = function.declared ? function.declared : table_.lineAt(function.address);
    if (!source || !table_.isProjectFile(source->file)) {
      continue;
    }
    const auto entered = runs_at.find(function.address);
    result.files[files[source->file]].functions[function.name] = {
        source->line, entered == runs_at.end() ? 0 : entered->second};
  }
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> branches_on_line;
  for (const ConditionalBranch& branch : table_.branches()) {
    const auto source = table_.lineAt(branch.address);
    if (!source || !table_.isProjectFile(source->file)) {
      continue;
    }
    // Numbers the branches sharing a line in address order, and counts those that never ran too,
    // so the numbers do not depend on the run.
    const uint32_t block = branches_on_line[{source->file, source->line}]++;
    std::optional<uint64_t> taken;
    std::optional<uint64_t> not_taken;
    // Without a run both directions stay empty, which keeps "never reached" apart from "reached,
    // but taken 0 times".
    if (const auto found = by_branch.find(branch.address); found != by_branch.end() && found->second.runs > 0) {
      taken = found->second.taken;
      not_taken = found->second.not_taken;
    }
    auto& branches = result.files[files[source->file]].branches;
    branches[{source->line, block, 0}] = taken;
    branches[{source->line, block, 1}] = not_taken;
  }
  return result;
}

}  // namespace emulator
