#include "emulator/elf_image.h"
#include "emulator/hex_text.h"

#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <variant>

#include "emulator/machine.h"
#include "models/regular_file.h"

namespace emulator {
namespace {

// The symbol table of the firmware (about 900 symbols) takes 12 KiB and its
// names 3 KiB.
constexpr uint64_t kLargestSymbolTable = 16 * 1024 * 1024;

struct EndElf {
  void operator()(Elf* elf) const { elf_end(elf); }
};

// The descriptor and the libelf handle, each released by its own owner, so
// that a throw anywhere (the constructor included) leaks neither. libelf
// reads what the headers name when it is asked for it; nothing here reads
// the whole file, so its size past the headers costs nothing.
class ElfFile {
 public:
  explicit ElfFile(const std::string& path) : path_(path), file_(open(path)) {
    if (file_.size() == 0) {
      throw InputError(path + " is empty");
    }
    refuseExtendedCounts();
    if (elf_version(EV_CURRENT) == EV_NONE) {
      throw std::runtime_error(std::string("libelf: ") + elf_errmsg(-1));
    }
    elf_.reset(elf_begin(file_.fd(), ELF_C_READ, nullptr));
    if (elf_ == nullptr || elf_kind(elf_.get()) != ELF_K_ELF) {
      throw InputError(path + (hasElfMagic() ? ": an ELF file cut off or corrupt in its identification"
                                             : " is not an ELF file"));
    }
  }
  Elf* get() const { return elf_.get(); }
  uint64_t size() const { return file_.size(); }
  [[noreturn]] void fail(const std::string& why) const { throw InputError(path_ + ": " + why); }

  // `count` bytes at `offset`, which the caller has checked lie in the file.
  std::vector<uint8_t> read(uint64_t offset, std::size_t count) const {
    std::vector<uint8_t> bytes(count);
    std::size_t done = 0;
    while (done < count) {
      const ssize_t n = ::pread(file_.fd(), bytes.data() + done, count - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail("cannot read " + std::to_string(count) + " bytes at offset " + std::to_string(offset));
      done += static_cast<std::size_t>(n);
    }
    return bytes;
  }

 private:
  static models::RegularFile open(const std::string& path) {
    auto opened = models::RegularFile::open(path, std::numeric_limits<uint64_t>::max(), "firmware image");
    if (auto* refusal = std::get_if<models::FileRefusal>(&opened)) throw InputError(refusal->message);
    return std::get<models::RegularFile>(std::move(opened));
  }
  bool hasElfMagic() const {
    char magic[SELFMAG] = {};
    return ::pread(file_.fd(), magic, SELFMAG, 0) == SELFMAG && std::memcmp(magic, ELFMAG, SELFMAG) == 0;
  }
  // More than 65279 sections or 65534 program headers are counted in the
  // first section header, up to 2^32 of them, each of which libelf would
  // take room for before a single check; no image of a microcontroller has
  // that many.
  void refuseExtendedCounts() const {
    Elf32_Ehdr header{};
    if (!hasElfMagic() || ::pread(file_.fd(), &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
        header.e_ident[EI_CLASS] != ELFCLASS32 || header.e_ident[EI_DATA] != ELFDATA2LSB) {
      return;  // libelf's own checks name what is wrong
    }
    if ((header.e_shnum == 0 && header.e_shoff != 0) || header.e_phnum == PN_XNUM ||
        header.e_shstrndx == SHN_XINDEX) {
      fail("counts its sections or program headers in the extended form (65280 sections or more); "
           "an image for a microcontroller has a few dozen");
    }
  }

  std::string path_;
  models::RegularFile file_;
  std::unique_ptr<Elf, EndElf> elf_;
};

bool inside(uint64_t address, uint64_t size, uint32_t base, uint32_t region_size) {
  return address >= base && size <= region_size && address - base <= region_size - size;
}

}  // namespace

ElfImage ElfImage::load(const std::string& path) {
  ElfFile file(path);
  Elf* elf = file.get();
  const char* identity = elf_getident(elf, nullptr);
  if (identity == nullptr) {
    file.fail("the ELF identification is cut off");
  }
  if (identity[EI_CLASS] != ELFCLASS32) {
    file.fail(identity[EI_CLASS] == ELFCLASS64 ? "a 64-bit ELF file; the board runs 32-bit ARM images"
                                               : "unknown ELF class (corrupt header)");
  }
  if (identity[EI_DATA] != ELFDATA2LSB) {
    file.fail("not a little-endian ELF file; the board runs little-endian ARM images");
  }
  GElf_Ehdr header;
  if (gelf_getehdr(elf, &header) == nullptr) {
    file.fail(std::string("corrupt or truncated ELF header (") + elf_errmsg(-1) + ")");
  }
  if (header.e_machine != EM_ARM) {
    file.fail("built for ELF machine " + std::to_string(header.e_machine) + ", not ARM (40)");
  }
  ElfImage image;
  image.entry_ = static_cast<uint32_t>(header.e_entry);

  const uint64_t image_size = file.size();
  size_t program_headers = 0;
  if (elf_getphdrnum(elf, &program_headers) != 0) {
    file.fail(std::string("corrupt program header table (") + elf_errmsg(-1) + ")");
  }
  if (program_headers == 0) {
    file.fail("no program headers (an object file, not a linked image?)");
  }
  for (size_t i = 0; i < program_headers; ++i) {
    GElf_Phdr segment;
    if (gelf_getphdr(elf, static_cast<int>(i), &segment) == nullptr) {
      file.fail("program header " + std::to_string(i) + " is cut off or corrupt (a truncated file?)");
    }
    if (segment.p_type != PT_LOAD || segment.p_filesz == 0) {
      continue;
    }
    if (segment.p_offset > image_size || segment.p_filesz > image_size - segment.p_offset) {
      file.fail("segment " + std::to_string(i) + " lies beyond the end of the file (a truncated file?)");
    }
    if (!inside(segment.p_paddr, segment.p_filesz, kFlashBase, kFlashSize) &&
        !inside(segment.p_paddr, segment.p_filesz, kRamBase, kRamSize)) {
      file.fail("segment " + std::to_string(i) + " at " + hexWord(segment.p_paddr) + " (" +
                std::to_string(segment.p_filesz) + " bytes) lies outside flash (" + hexWord(kFlashBase) + ", " +
                std::to_string(kFlashSize / 1024) + " KiB) and RAM (" + hexWord(kRamBase) + ", " +
                std::to_string(kRamSize / 1024) + " KiB)");
    }
    LoadSegment load;
    load.address = static_cast<uint32_t>(segment.p_paddr);
    load.bytes = file.read(segment.p_offset, static_cast<std::size_t>(segment.p_filesz));
    image.segments_.push_back(std::move(load));
  }
  const auto loaded = [&](uint32_t address) {
    for (const LoadSegment& segment : image.segments_) {
      if (address >= segment.address && address - segment.address < segment.bytes.size()) {
        return true;
      }
    }
    return false;
  };
  if (!loaded(kFlashBase)) {
    file.fail("nothing is loaded at the start of flash (" + hexWord(kFlashBase) + "), where the vector table must be");
  }
  if ((image.entry_ & ~1u) < kFlashBase || !loaded(image.entry_ & ~1u)) {
    file.fail("the entry point " + hexWord(image.entry_) + " is not in the flash the image loads");
  }

  // libelf reads a section header table past the end of the file as none.
  size_t sections = 0;
  if (elf_getshdrnum(elf, &sections) != 0 ||
      (header.e_shoff != 0 && (header.e_shoff > image_size || sections == 0 ||
                               (image_size - header.e_shoff) / sizeof(Elf32_Shdr) < sections))) {
    file.fail("corrupt section header table (offset " + std::to_string(header.e_shoff) + ", " +
              std::to_string(sections) + " entries, in a file of " + std::to_string(image_size) + " bytes)");
  }
  Elf_Scn* section = nullptr;
  while ((section = elf_nextscn(elf, section)) != nullptr) {
    GElf_Shdr section_header;
    if (gelf_getshdr(section, &section_header) == nullptr) {
      file.fail(std::string("corrupt section header (") + elf_errmsg(-1) + ")");
    }
    if (section_header.sh_type != SHT_SYMTAB) {
      continue;
    }
    // The symbol table and its names are read whole: each must lie in the
    // file and within a bound no image of this chip comes near.
    GElf_Shdr names_header;
    Elf_Scn* names = elf_getscn(elf, section_header.sh_link);
    if (names == nullptr || gelf_getshdr(names, &names_header) == nullptr) {
      file.fail("the symbol table names no string table");
    }
    for (const GElf_Shdr* table : {&section_header, &names_header}) {
      if (table->sh_size > kLargestSymbolTable) {
        file.fail("a symbol or string table of " + std::to_string(table->sh_size) + " bytes; an image for " +
                  std::to_string(kFlashSize / 1024) + " KiB of flash has far less than " +
                  models::describeSize(kLargestSymbolTable));
      }
      if (table->sh_type != SHT_NOBITS &&
          (table->sh_offset > image_size || table->sh_size > image_size - table->sh_offset)) {
        file.fail("the symbol or string table lies beyond the end of the file (a truncated file?)");
      }
    }
    Elf_Data* data = elf_getdata(section, nullptr);
    if (data == nullptr) {
      file.fail(std::string("the symbol table is cut off or corrupt (") + elf_errmsg(-1) + ")");
    }
    image.has_symbols_ = true;
    const size_t count = section_header.sh_entsize == 0 ? 0 : data->d_size / section_header.sh_entsize;
    for (size_t i = 0; i < count; ++i) {
      GElf_Sym entry;
      if (gelf_getsym(data, static_cast<int>(i), &entry) == nullptr) {
        continue;
      }
      const char* name = elf_strptr(elf, section_header.sh_link, entry.st_name);
      const int type = GELF_ST_TYPE(entry.st_info);
      if (name == nullptr || *name == '\0' || name[0] == '$' || type == STT_SECTION || type == STT_FILE) {
        continue;
      }
      const bool function = type == STT_FUNC;
      Symbol symbol{name, static_cast<uint32_t>(entry.st_value) & (function ? ~1u : ~0u),
                    static_cast<uint32_t>(entry.st_size), function, GELF_ST_BIND(entry.st_info) == STB_WEAK};
      // A global definition wins over a local one of the same name.
      if (!image.by_name_.contains(symbol.name) || GELF_ST_BIND(entry.st_info) == STB_GLOBAL) {
        image.by_name_[symbol.name] = symbol;
      }
      if (function) {
        auto [it, inserted] = image.functions_by_address_.try_emplace(symbol.address, symbol);
        // Of several names for one function, say the one it was defined
        // as (Default_Handler, not the weak alias of an interrupt), and one
        // that has a size.
        const bool better = (it->second.weak && !symbol.weak) || (it->second.size == 0 && symbol.size != 0);
        if (!inserted && better) {
          it->second = symbol;
        }
      }
    }
  }
  return image;
}

const Symbol* ElfImage::symbol(const std::string& name) const {
  auto found = by_name_.find(name);
  if (found == by_name_.end()) {
    // A C++ variable with internal linkage at namespace scope ("static" in a .cpp).
    found = by_name_.find("_ZL" + std::to_string(name.size()) + name);
  }
  return found == by_name_.end() ? nullptr : &found->second;
}

std::optional<uint32_t> ElfImage::symbolAddress(const std::string& name) const {
  const Symbol* found = symbol(name);
  if (found == nullptr) {
    return std::nullopt;
  }
  return found->address;
}

const Symbol* ElfImage::functionSymbolAt(uint32_t address) const {
  address &= ~1u;
  auto it = functions_by_address_.upper_bound(address);
  if (it == functions_by_address_.begin()) {
    return nullptr;
  }
  --it;
  const Symbol& symbol = it->second;
  // Symbols without a size (hand-written assembly) cover up to the next one.
  const bool inside = symbol.size != 0 ? address < symbol.address + symbol.size
                                       : std::next(it) == functions_by_address_.end() || address < std::next(it)->first;
  return inside ? &symbol : nullptr;
}

std::string ElfImage::functionAt(uint32_t address) const {
  char text[64];
  const Symbol* symbol = functionSymbolAt(address);
  if (symbol == nullptr) {
    std::snprintf(text, sizeof text, "?(0x%08x)", address);
    return text;
  }
  const uint32_t offset = (address & ~1u) - symbol->address;
  if (offset == 0) {
    return symbol->name;
  }
  std::snprintf(text, sizeof text, "+0x%x", offset);
  return symbol->name + text;
}

}  // namespace emulator
