#include "emulator/coverage/coverage_recorder.h"

#include <algorithm>
#include <map>
#include <set>

namespace emulator {

CoverageRecorder::CoverageRecorder(LineTable table) : table_(std::move(table)) {}

void CoverageRecorder::blockRun(uint32_t address, uint32_t size) {
  if (last_ != kNone) {
    BlockRecord& previous = blocks_[last_];
    if (address == previous.branch->target) {
      ++previous.taken;
    } else if (address == previous.address + previous.size) {
      ++previous.not_taken;
    }
    last_ = kNone;
  }
  const uint64_t key = uint64_t{address} << 32 | size;
  const auto [entry, inserted] = index_.try_emplace(key, static_cast<uint32_t>(blocks_.size()));
  if (inserted) {
    BlockRecord record;
    record.address = address;
    record.size = size;
    record.branch = size >= 2 ? table_.branchAt(address + size - 2) : nullptr;
    blocks_.push_back(record);
  }
  BlockRecord& block = blocks_[entry->second];
  ++block.runs;
  if (block.branch != nullptr) {
    last_ = entry->second;
  }
}

Tracefile CoverageRecorder::tracefile(std::string test_name) const {
  const std::vector<std::string>& files = table_.files();
  std::vector<std::map<uint32_t, uint64_t>> lines(files.size());
  for (const LineRange& range : table_.ranges()) {
    lines[range.source.file].try_emplace(range.source.line, 0);
  }
  struct Directions {
    uint64_t runs = 0;
    uint64_t taken = 0;
    uint64_t not_taken = 0;
  };
  std::map<uint32_t, Directions> by_branch;
  for (const BlockRecord& block : blocks_) {
    // A line is run once per run of a block holding any of its code.
    std::set<std::pair<uint32_t, uint32_t>> block_lines;
    const auto [first, last] = table_.rangesIn(block.address, block.size);
    for (std::size_t i = first; i < last; ++i) {
      const SourceLine source = table_.ranges()[i].source;
      block_lines.emplace(source.file, source.line);
    }
    for (const auto& [file, line] : block_lines) {
      lines[file][line] += block.runs;
    }
    if (block.branch != nullptr) {
      Directions& directions = by_branch[block.branch->address];
      directions.runs += block.runs;
      directions.taken += block.taken;
      directions.not_taken += block.not_taken;
    }
  }

  Tracefile result;
  result.test_name = std::move(test_name);
  for (std::size_t file = 0; file < files.size(); ++file) {
    if (!lines[file].empty()) {
      result.files[files[file]].lines = std::move(lines[file]);
    }
  }
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> branches_on_line;
  for (const ConditionalBranch& branch : table_.branches()) {
    const auto source = table_.lineAt(branch.address);
    if (!source) {
      continue;
    }
    const uint32_t block = branches_on_line[{source->file, source->line}]++;
    std::optional<uint64_t> taken;
    std::optional<uint64_t> not_taken;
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
