/*
 * Builds, from an ELF image and its DWARF data, the tables that tie code addresses to source
 * lines, functions, conditional branches and call returns. LineTable::load gathers line rows and
 * function declarations unit by unit, sorts the rows into disjoint ranges, derives the project
 * folder, and then adds function symbols and the branches found by decoding the Thumb code. The
 * lookups at the end are binary searches, so they depend on the sorting done while loading. libdw
 * is opened at run time through a table of function pointers, while the libelf calls are made
 * directly.
 */
#include "emulator/coverage/line_table.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gelf.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>

#include "emulator/shared_library.h"
#include "emulator/thumb.h"

namespace emulator {
namespace {

// The part of libdw the line table calls, opened with the first table:
// only --coverage needs it, and every other run starts faster without it.
struct Libdw {
  // The pointer types come from the libdw header through decltype, so a call through them is
  // checked like a direct one. A function newly needed takes both a member and a resolve line
  // here.
  Libdw() : library("libdw.so.1", "coverage") {
    library.resolve(begin, "dwarf_begin");
    library.resolve(end, "dwarf_end");
    library.resolve(errmsg, "dwarf_errmsg");
    library.resolve(getelf, "dwarf_getelf");
    library.resolve(nextcu, "dwarf_nextcu");
    library.resolve(offdie, "dwarf_offdie");
    library.resolve(getsrclines, "dwarf_getsrclines");
    library.resolve(formstring, "dwarf_formstring");
    library.resolve(attr, "dwarf_attr");
    library.resolve(onesrcline, "dwarf_onesrcline");
    library.resolve(lineaddr, "dwarf_lineaddr");
    library.resolve(lineno, "dwarf_lineno");
    library.resolve(lineendsequence, "dwarf_lineendsequence");
    library.resolve(linesrc, "dwarf_linesrc");
    library.resolve(getfuncs, "dwarf_getfuncs");
    library.resolve(lowpc, "dwarf_lowpc");
    library.resolve(decl_file, "dwarf_decl_file");
    library.resolve(decl_line, "dwarf_decl_line");
  }
  SharedLibrary library;
  decltype(&::dwarf_begin) begin = nullptr;
  decltype(&::dwarf_end) end = nullptr;
  decltype(&::dwarf_errmsg) errmsg = nullptr;
  decltype(&::dwarf_getelf) getelf = nullptr;
  decltype(&::dwarf_nextcu) nextcu = nullptr;
  decltype(&::dwarf_offdie) offdie = nullptr;
  decltype(&::dwarf_getsrclines) getsrclines = nullptr;
  decltype(&::dwarf_formstring) formstring = nullptr;
  decltype(&::dwarf_attr) attr = nullptr;
  decltype(&::dwarf_onesrcline) onesrcline = nullptr;
  decltype(&::dwarf_lineaddr) lineaddr = nullptr;
  decltype(&::dwarf_lineno) lineno = nullptr;
  decltype(&::dwarf_lineendsequence) lineendsequence = nullptr;
  decltype(&::dwarf_linesrc) linesrc = nullptr;
  decltype(&::dwarf_getfuncs) getfuncs = nullptr;
  decltype(&::dwarf_lowpc) lowpc = nullptr;
  decltype(&::dwarf_decl_file) decl_file = nullptr;
  decltype(&::dwarf_decl_line) decl_line = nullptr;
};


const Libdw& libdw() {
  // Loaded by the first call and kept until the program ends. If the constructor throws, the next
  // call tries again.
  static const Libdw loaded;
  return loaded;
}

// Where each function of a unit is declared, by its first address: the
// line its first instruction came from may be an inlined callee's.
struct Declarations {
  const char* comp_dir;
  std::map<uint32_t, std::pair<std::string, int>>* by_address;
};

// Callback for dwarf_getfuncs, with `arg` pointing to a Declarations. A function without a start
// address, file or line, such as one that exists only inlined, is passed over. Returning
// DWARF_CB_OK keeps the walk going.
int noteDeclaration(Dwarf_Die* function, void* arg) {
  auto& declarations = *static_cast<Declarations*>(arg);
  Dwarf_Addr low = 0;
  int line = 0;
  const char* file = libdw().decl_file(function);
  if (libdw().lowpc(function, &low) == 0 && file != nullptr && libdw().decl_line(function, &line) == 0 && line > 0) {
    std::filesystem::path path(file);
    if (path.is_relative() && declarations.comp_dir != nullptr) path = std::filesystem::path(declarations.comp_dir) / path;
    // Bit 0 is cleared so that the key matches the addresses functionSymbols produces. The first
    // declaration for an address stays.
    declarations.by_address->try_emplace(static_cast<uint32_t>(low & ~Dwarf_Addr{1}), path.lexically_normal().string(),
                                         line);
  }
  return DWARF_CB_OK;
}

class DwarfFile {
 public:
  explicit DwarfFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY)) {
    // libelf requires its version to be set before other calls into it.
    elf_version(EV_CURRENT);
    if (fd_ < 0) {
      throw std::runtime_error("cannot open image " + path);
    }
    dwarf_ = libdw().begin(fd_, DWARF_C_READ);
    // The descriptor is closed by hand here because a constructor that throws does not get its
    // destructor run.
    if (dwarf_ == nullptr) {
      ::close(fd_);
      throw std::runtime_error(path + " has no DWARF debug information (build it with -g): " +
                               libdw().errmsg(-1));
    }
  }
  ~DwarfFile() {
    // The DWARF handle goes first, since it was opened on the descriptor closed after it.
    libdw().end(dwarf_);
    ::close(fd_);
  }
  DwarfFile(const DwarfFile&) = delete;
  DwarfFile& operator=(const DwarfFile&) = delete;
  Dwarf* get() const { return dwarf_; }

 private:
  int fd_;
  Dwarf* dwarf_ = nullptr;
};

// An executable section as a half-open address range. `index` is its section header number, which
// mapping symbols use to say where they belong. `section` belongs to the open Elf and must not
// outlive it.
struct CodeSection {
  uint32_t begin;
  uint32_t end;
  Elf_Scn* section;
  std::size_t index;
};

std::vector<CodeSection> codeSections(Elf* elf) {
  std::vector<CodeSection> sections;
  for (Elf_Scn* section = elf_nextscn(elf, nullptr); section != nullptr; section = elf_nextscn(elf, section)) {
    GElf_Shdr header;
    if (gelf_getshdr(section, &header) == nullptr || header.sh_type != SHT_PROGBITS) {
      continue;
    }
    // Keeps sections that are loaded, executable and not empty, so constants in sections without
    // the execute flag are left out.
    if ((header.sh_flags & SHF_ALLOC) != 0 && (header.sh_flags & SHF_EXECINSTR) != 0 && header.sh_size > 0) {
      sections.push_back({static_cast<uint32_t>(header.sh_addr), static_cast<uint32_t>(header.sh_addr + header.sh_size),
                          section, elf_ndxscn(section)});
    }
  }
  return sections;
}

// Calls `visit(symbol, name)` for every symbol of the image's symbol tables
// (`name` may be null).
template <typename Visit>
void forEachSymbol(Elf* elf, Visit visit) {
  for (Elf_Scn* section = elf_nextscn(elf, nullptr); section != nullptr; section = elf_nextscn(elf, section)) {
    GElf_Shdr header;
    if (gelf_getshdr(section, &header) == nullptr || header.sh_type != SHT_SYMTAB) {
      continue;
    }
    Elf_Data* data = elf_getdata(section, nullptr);
    // An entry size of 0 would divide by zero, so such a table counts as empty.
    const std::size_t count = header.sh_entsize != 0 ? header.sh_size / header.sh_entsize : 0;
    for (std::size_t i = 0; data != nullptr && i < count; ++i) {
      GElf_Sym symbol;
      if (gelf_getsym(data, static_cast<int>(i), &symbol) != nullptr) {
        visit(symbol, elf_strptr(elf, header.sh_link, symbol.st_name));
      }
    }
  }
}

// Mapping symbols by section: address -> true for Thumb code ($t), false
// for data ($d) (AAELF32, "Mapping symbols").
std::map<std::size_t, std::map<uint32_t, bool>> mappingSymbols(Elf* elf) {
  std::map<std::size_t, std::map<uint32_t, bool>> marks;
  forEachSymbol(elf, [&marks](const GElf_Sym& symbol, const char* name) {
    // Accepts $t and $d, alone or with a dot suffix such as $t.12, and turns down names like
    // $table. The tests run left to right, so no character past the terminator is read.
    if (name == nullptr || name[0] != '$' || (name[1] != 't' && name[1] != 'd') ||
        (name[2] != '\0' && name[2] != '.')) {
      return;
    }
    marks[symbol.st_shndx][static_cast<uint32_t>(symbol.st_value)] = name[1] == 't';
  });
  return marks;
}

std::vector<FunctionStart> functionSymbols(Elf* elf, const std::vector<CodeSection>& sections) {
  std::vector<FunctionStart> functions;
  forEachSymbol(elf, [&functions, &sections](const GElf_Sym& symbol, const char* name) {
    // Symbols without a size or name are skipped.
    if (GELF_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_size == 0 || name == nullptr || name[0] == '\0') {
      return;
    }
    // A Thumb function's symbol has bit 0 set; the instruction itself starts at the even address.
    const auto address = static_cast<uint32_t>(symbol.st_value & ~GElf_Addr{1});
    const bool in_code = std::any_of(sections.begin(), sections.end(), [address](const CodeSection& code) {
      return address >= code.begin && address < code.end;
    });
    if (in_code) functions.push_back({address, name, std::nullopt});
  });
  // The order decides which of two equal names survives below: the one at the lower address.
  // Different names for the same address are both kept.
  std::sort(functions.begin(), functions.end(), [](const FunctionStart& a, const FunctionStart& b) {
    return a.address != b.address ? a.address < b.address : a.name < b.name;
  });
  // Local functions of two units may share a name: the first keeps it.
  std::vector<FunctionStart> unique;
  std::set<std::string> seen;
  for (FunctionStart& function : functions) {
    if (seen.insert(function.name).second) {
      unique.push_back(std::move(function));
    }
  }
  return unique;
}

// The deepest folder holding both `a` and `b` (absolute, normalised).
std::filesystem::path commonFolder(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::filesystem::path common;
  auto part_a = a.begin();
  auto part_b = b.begin();
  // Compares whole path components, so /work/app and /work/apple share /work and not /work/app.
  for (; part_a != a.end() && part_b != b.end() && *part_a == *part_b; ++part_a, ++part_b) {
    common /= *part_a;
  }
  return common;
}

bool isUnder(const std::string& path, const std::string& folder) {
  // The character after the prefix must be a separator, otherwise /work/apple/a.c would count as
  // under /work/app. `folder` must not be empty because of back(); load tests that before calling.
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         (folder.back() == '/' || path[folder.size()] == '/');
}


// What one pass over the code yields; both lists leave findBranches sorted by address for the
// binary searches.
struct CodeFacts {
  std::vector<ConditionalBranch> branches;
  std::vector<uint32_t> call_returns;
};


CodeFacts findBranches(Elf* elf, const std::vector<CodeSection>& sections) {
  const auto marks = mappingSymbols(elf);
  CodeFacts facts;
  std::vector<ConditionalBranch>& branches = facts.branches;
  for (const CodeSection& code : sections) {
    Elf_Data* data = elf_getdata(code.section, nullptr);
    if (data == nullptr || data->d_buf == nullptr) {
      continue;
    }
    const auto* bytes = static_cast<const uint8_t*>(data->d_buf);
    // Stretches of Thumb code: from each $t to the next mark. A section
    // without marks is taken as code throughout.
    std::vector<std::pair<uint32_t, uint32_t>> stretches;
    const auto found = marks.find(code.index);
    if (found == marks.end() || found->second.empty()) {
      stretches.emplace_back(code.begin, code.end);
    } else {
      const auto& section_marks = found->second;
      for (auto mark = section_marks.begin(); mark != section_marks.end(); ++mark) {
        // Data stretches are left out because a literal pool decoded as instructions could yield
        // branches that do not exist.
        if (mark->second) {
          const auto next = std::next(mark);
          stretches.emplace_back(mark->first, next == section_marks.end() ? code.end : next->first);
        }
      }
    }
    for (const auto& [begin, end] : stretches) {
      // Bounded by the stretch and by the bytes the section really holds, since a mark's address
      // comes from the symbol table. There is no step in the loop header: the body advances by the
      // instruction's length.
      for (uint32_t at = begin; at + 2 <= end && at + 2 - code.begin <= data->d_size;) {
        const std::size_t offset = at - code.begin;
        // Thumb halfwords are stored low byte first: the bytes 05 D0 make 0xD005.
        const auto halfword = static_cast<uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
        if (thumb::isWide(halfword)) {
          if (offset + 4 <= data->d_size &&
              thumb::isBl(halfword, static_cast<uint16_t>(bytes[offset + 2] | bytes[offset + 3] << 8))) {
            // The return address is the instruction after the call: four bytes on for BL, two for
            // BLX with a register.
            facts.call_returns.push_back(at + 4);
          }
          // Skips both halves, so the second halfword of a wide instruction is not decoded as one
          // of its own.
          at += 4;
          continue;
        }
        if (thumb::isConditionalBranch(halfword)) {
          branches.push_back({at, thumb::branchTarget(at, thumb::conditionalBranchOffset(halfword))});
        } else if (thumb::isBlxRegister(halfword)) {
          facts.call_returns.push_back(at + 2);
        }
        at += 2;
      }
    }
  }
  std::sort(branches.begin(), branches.end(),
            [](const ConditionalBranch& a, const ConditionalBranch& b) { return a.address < b.address; });
  std::sort(facts.call_returns.begin(), facts.call_returns.end());
  return facts;
}

}  // namespace

// The file handle lives for this call only. Everything the table keeps, paths and names included,
// is copied out of libdw and libelf memory before the handle closes. Throws if the image cannot be
// opened or has no line rows.
LineTable LineTable::load(const std::string& elf_path) {
  DwarfFile file(elf_path);
  Elf* elf = libdw().getelf(file.get());
  const std::vector<CodeSection> sections = codeSections(elf);
  const auto in_code = [&](uint32_t address) -> const CodeSection* {
    for (const CodeSection& section : sections) {
      if (address >= section.begin && address < section.end) {
        return &section;
      }
    }
    return nullptr;
  };

  LineTable table;
  std::map<std::string, uint32_t> file_index;
  const auto index_of = [&](const std::string& path) {
    // Gives each distinct path the position it takes in files_, so ranges and declarations refer
    // to a file by number.
    const auto [entry, inserted] = file_index.try_emplace(path, static_cast<uint32_t>(table.files_.size()));
    if (inserted) {
      table.files_.push_back(path);
    }
    return entry->second;
  };

  GElf_Ehdr elf_header;
  // The entry address has bit 0 set for Thumb code; it is cleared for comparison with line row
  // addresses.
  const std::optional<uint32_t> entry =
      gelf_getehdr(elf, &elf_header) != nullptr ? std::optional(static_cast<uint32_t>(elf_header.e_entry & ~1u))
                                                : std::nullopt;
  std::filesystem::path entry_source;
  std::filesystem::path entry_comp_dir;

  std::map<uint32_t, std::pair<std::string, int>> declared;
  bool any_lines = false;
  Dwarf_Off offset = 0;
  Dwarf_Off next = 0;
  std::size_t header_size = 0;
  while (libdw().nextcu(file.get(), offset, &next, &header_size, nullptr, nullptr, nullptr) == 0) {
    Dwarf_Die unit;
    Dwarf_Lines* lines = nullptr;
    std::size_t count = 0;
    // The unit's top entry follows its header. A unit without readable lines is skipped, and
    // `offset` still has to advance or the loop would read the same unit forever.
    if (libdw().offdie(file.get(), offset + header_size, &unit) == nullptr ||
        libdw().getsrclines(&unit, &lines, &count) != 0) {
      offset = next;
      continue;
    }
    any_lines = any_lines || count > 0;
    Dwarf_Attribute attribute;
    // Null if the unit records no compile folder; relative paths then stay relative.
    const char* comp_dir = libdw().formstring(libdw().attr(&unit, DW_AT_comp_dir, &attribute));
    Declarations declarations{comp_dir, &declared};
    libdw().getfuncs(&unit, noteDeclaration, &declarations, 0);
    // libdw sorts the rows by address, a sequence's end before the rows of
    // a sequence starting there: each row holds up to the next one.
    for (std::size_t i = 0; i + 1 < count; ++i) {
      Dwarf_Line* row = libdw().onesrcline(lines, i);
      Dwarf_Line* following = libdw().onesrcline(lines, i + 1);
      Dwarf_Addr begin = 0;
      Dwarf_Addr end = 0;
      int line = 0;
      bool ends_sequence = false;
      if (libdw().lineaddr(row, &begin) != 0 || libdw().lineaddr(following, &end) != 0 || libdw().lineno(row, &line) != 0 ||
          libdw().lineendsequence(row, &ends_sequence) != 0) {
        continue;
      }
      const CodeSection* section = in_code(static_cast<uint32_t>(begin));
      // Drops rows that mark a sequence's end, carry no source line, cover no bytes or start
      // outside the executable sections.
      if (ends_sequence || line <= 0 || end <= begin || section == nullptr) {
        continue;
      }
      const char* source = libdw().linesrc(row, nullptr, nullptr);
      if (source == nullptr) {
        continue;
      }
      std::filesystem::path path(source);
      if (path.is_relative() && comp_dir != nullptr) {
        path = std::filesystem::path(comp_dir) / path;
      }
      path = path.lexically_normal();
      // The source that holds the entry point is remembered, with its compile folder, to find the
      // project root later. The first match is kept.
      if (entry && *entry >= begin && *entry < end && entry_source.empty()) {
        entry_source = path;
        entry_comp_dir = std::filesystem::path(comp_dir != nullptr ? comp_dir : "").lexically_normal();
      }
      // The next row may belong to a later section, so the range is cut at its own section's end.
      // A row at 0x08000100 followed by one at 0x08002000 ends at 0x08000180 if the section does.
      table.ranges_.push_back({static_cast<uint32_t>(begin), std::min(static_cast<uint32_t>(end), section->end),
                               {index_of(path.string()), static_cast<uint32_t>(line)}});
    }
    offset = next;
  }
  if (!any_lines) {
    throw std::runtime_error(elf_path + " has no DWARF line table (build it with -g)");
  }
  std::sort(table.ranges_.begin(), table.ranges_.end(),
            [](const LineRange& a, const LineRange& b) { return a.begin < b.begin; });
  // Two units claiming the same bytes would be a broken table; keep the first claim.
  std::vector<LineRange> disjoint;
  for (LineRange range : table.ranges_) {
    if (!disjoint.empty()) {
      // Cuts off what the previous range already covers: after 0x100 to 0x110, a range from 0x108
      // to 0x118 becomes 0x110 to 0x118. One that is wholly covered becomes empty and is dropped.
      range.begin = std::max(range.begin, disjoint.back().end);
    }
    if (range.begin < range.end) {
      disjoint.push_back(range);
    }
  }
  table.ranges_ = std::move(disjoint);
  if (!entry_source.empty()) {
    // With the entry source in /work/app/src and a build in /work/app/build the root is /work/app.
    // If the two share nothing below the file system root, the source's own folder is taken, as
    // the root would let every file count as the project's.
    std::filesystem::path root = commonFolder(entry_source.parent_path(), entry_comp_dir);
    if (root.empty() || root == root.root_path()) {
      root = entry_source.parent_path();
    }
    table.project_root_ = root.string();
  }
  table.functions_ = functionSymbols(elf, sections);
  for (FunctionStart& function : table.functions_) {
    if (const auto found = declared.find(function.address); found != declared.end()) {
      // May add files that have no line range of their own, so it has to come before the loop
      // below, which gives each entry of files_ its flag.
      function.declared = SourceLine{index_of(found->second.first), static_cast<uint32_t>(found->second.second)};
    }
  }
  for (const std::string& path : table.files_) {
    // Runs parallel to files_. Without a known root, every file counts as the project's.
    table.project_.push_back(table.project_root_.empty() || isUnder(path, table.project_root_));
  }
  CodeFacts facts = findBranches(elf, sections);
  table.branches_ = std::move(facts.branches);
  table.call_returns_ = std::move(facts.call_returns);
  return table;
}

std::optional<SourceLine> LineTable::lineAt(uint32_t address) const {
  const auto after = std::upper_bound(ranges_.begin(), ranges_.end(), address,
                                      [](uint32_t value, const LineRange& range) { return value < range.begin; });
  // The search finds the first range starting after the address, so the one before it is the only
  // candidate. Its end is exclusive, and an address in a gap has no line.
  if (after == ranges_.begin() || std::prev(after)->end <= address) {
    return std::nullopt;
  }
  return std::prev(after)->source;
}

// Returns a half-open pair of indices into ranges_, equal when nothing overlaps. For ranges
// 0x100-0x104, 0x104-0x10A and 0x110-0x114, address 0x102 with size 6 ends at 0x108 and gives 0
// and 2.
std::pair<std::size_t, std::size_t> LineTable::rangesIn(uint32_t address, uint32_t size) const {
  const uint32_t end = address + size;
  // The first range ending after `address`: ranges are disjoint and sorted, so ends are sorted too.
  const auto first = std::upper_bound(ranges_.begin(), ranges_.end(), address,
                                      [](uint32_t value, const LineRange& range) { return value < range.end; });
  auto last = first;
  while (last != ranges_.end() && last->begin < end) {
    ++last;
  }
  return {static_cast<std::size_t>(first - ranges_.begin()), static_cast<std::size_t>(last - ranges_.begin())};
}

// Matches the exact address only. The pointer leads into branches_, so it holds only as long as
// that vector is neither changed nor destroyed; CoverageRecorder keeps such pointers next to its
// own table.
const ConditionalBranch* LineTable::branchAt(uint32_t address) const {
  const auto found = std::lower_bound(branches_.begin(), branches_.end(), address,
                                      [](const ConditionalBranch& branch, uint32_t value) { return branch.address < value; });
  return found != branches_.end() && found->address == address ? &*found : nullptr;
}

}  // namespace emulator

namespace emulator {

// True for an address right after a BL or a BLX through a register. It tells where a call would
// return to, not that control came there by returning.
bool LineTable::isCallReturn(uint32_t address) const {
  return std::binary_search(call_returns_.begin(), call_returns_.end(), address);
}

}  // namespace emulator
