// Where each instruction of a firmware image came from: the DWARF line
// table of the ELF file (read with libdw), cut to the code the image holds,
// and the image's conditional branches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace emulator {

struct SourceLine {
  uint32_t file;  // index into LineTable::files()
  uint32_t line;
  friend bool operator==(const SourceLine&, const SourceLine&) = default;
};

// Addresses [begin, end) all come from one source line.
struct LineRange {
  uint32_t begin;
  uint32_t end;
  SourceLine source;
};

// A function of the image's symbol table, by its first instruction.
struct FunctionStart {
  uint32_t address;  // Thumb bit cleared
  std::string name;
  // Where the debug information declares it (DW_AT_decl_file/line), if it does.
  std::optional<SourceLine> declared;
};

// A B<cond> instruction (the only conditional branch of ARMv6-M) and where
// it goes when taken; not taken, it falls through to address + 2.
struct ConditionalBranch {
  uint32_t address;
  uint32_t target;
};

class LineTable {
 public:
  // Reads the line tables of every compilation unit. Rows at addresses no
  // executable section holds (functions the link dropped keep their rows,
  // at address 0) are left out. Throws std::runtime_error when the file
  // cannot be read or has no line table (an image built without -g).
  static LineTable load(const std::string& elf_path);

  // Absolute, normalised source paths (relative ones joined to their
  // compilation directory).
  const std::vector<std::string>& files() const { return files_; }
  // Whether files()[index] is the project's own source rather than the
  // toolchain's or the C library's: it lies under projectRoot().
  bool isProjectFile(uint32_t index) const { return project_[index]; }
  // The source tree of the unit holding the entry point (the reset
  // routine): the deepest folder holding both that unit's source file and
  // its compilation directory, so a build tree inside the source tree (as
  // CMake's) gives the source tree. When the two share only the file
  // system's root, the source file's own folder. Empty when no line holds the
  // entry point: then every file counts as the project's.
  const std::string& projectRoot() const { return project_root_; }
  // The image's functions (ELF symbols of type FUNC with a size, in the
  // executable sections), sorted by address; aliases share an address.
  const std::vector<FunctionStart>& functions() const { return functions_; }
  // Sorted by address, none overlapping, none empty.
  const std::vector<LineRange>& ranges() const { return ranges_; }
  std::optional<SourceLine> lineAt(uint32_t address) const;
  // Indices into ranges() of the ranges that overlap [address, address + size).
  std::pair<std::size_t, std::size_t> rangesIn(uint32_t address, uint32_t size) const;

  // Every conditional branch in the image's code (the Thumb stretches marked
  // by the ARM ELF mapping symbols $t, not the literal pools after $d),
  // sorted by address.
  const std::vector<ConditionalBranch>& branches() const { return branches_; }
  // The branch at exactly `address`, if there is one.
  const ConditionalBranch* branchAt(uint32_t address) const;
  // Whether `address` follows a call (BL, or BLX to a register): where the
  // callee returns to, in the middle of the caller's line.
  bool isCallReturn(uint32_t address) const;

 private:
  std::vector<std::string> files_;
  std::vector<bool> project_;
  std::string project_root_;
  std::vector<FunctionStart> functions_;
  std::vector<LineRange> ranges_;
  std::vector<ConditionalBranch> branches_;
  std::vector<uint32_t> call_returns_;  // sorted
};

}  // namespace emulator
