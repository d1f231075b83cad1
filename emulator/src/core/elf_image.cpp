#include "emulator/elf_image.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace emulator {
namespace {

// Closes the descriptor and the libelf handle on every path out.
class ElfFile {
 public:
  explicit ElfFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY)) {
    if (fd_ < 0) {
      throw std::runtime_error("cannot open image " + path);
    }
    if (elf_version(EV_CURRENT) == EV_NONE) {
      throw std::runtime_error(std::string("libelf: ") + elf_errmsg(-1));
    }
    elf_ = elf_begin(fd_, ELF_C_READ, nullptr);
    if (elf_ == nullptr || elf_kind(elf_) != ELF_K_ELF) {
      throw std::runtime_error(path + " is not an ELF file");
    }
  }
  ~ElfFile() {
    if (elf_ != nullptr) {
      elf_end(elf_);
    }
    ::close(fd_);
  }
  ElfFile(const ElfFile&) = delete;
  ElfFile& operator=(const ElfFile&) = delete;
  Elf* get() const { return elf_; }

 private:
  int fd_;
  Elf* elf_ = nullptr;
};

}  // namespace

ElfImage ElfImage::load(const std::string& path) {
  ElfFile file(path);
  Elf* elf = file.get();
  GElf_Ehdr header;
  if (gelf_getehdr(elf, &header) == nullptr || header.e_ident[EI_CLASS] != ELFCLASS32 ||
      header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_machine != EM_ARM) {
    throw std::runtime_error(path + " is not a 32-bit little-endian ARM image");
  }
  ElfImage image;
  image.entry_ = static_cast<uint32_t>(header.e_entry);

  size_t program_headers = 0;
  if (elf_getphdrnum(elf, &program_headers) != 0) {
    throw std::runtime_error(path + ": no program headers");
  }
  for (size_t i = 0; i < program_headers; ++i) {
    GElf_Phdr segment;
    if (gelf_getphdr(elf, static_cast<int>(i), &segment) == nullptr || segment.p_type != PT_LOAD ||
        segment.p_filesz == 0) {
      continue;
    }
    size_t image_size = 0;
    const char* raw = elf_rawfile(elf, &image_size);
    if (raw == nullptr || segment.p_offset + segment.p_filesz > image_size) {
      throw std::runtime_error(path + ": segment outside the file");
    }
    LoadSegment load;
    load.address = static_cast<uint32_t>(segment.p_paddr);
    load.bytes.assign(raw + segment.p_offset, raw + segment.p_offset + segment.p_filesz);
    image.segments_.push_back(std::move(load));
  }

  Elf_Scn* section = nullptr;
  while ((section = elf_nextscn(elf, section)) != nullptr) {
    GElf_Shdr section_header;
    if (gelf_getshdr(section, &section_header) == nullptr || section_header.sh_type != SHT_SYMTAB) {
      continue;
    }
    Elf_Data* data = elf_getdata(section, nullptr);
    const size_t count = section_header.sh_entsize == 0 ? 0 : section_header.sh_size / section_header.sh_entsize;
    for (size_t i = 0; data != nullptr && i < count; ++i) {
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

std::optional<uint32_t> ElfImage::symbolAddress(const std::string& name) const {
  auto found = by_name_.find(name);
  if (found == by_name_.end()) {
    // A C++ variable with internal linkage at namespace scope ("static" in a .cpp).
    found = by_name_.find("_ZL" + std::to_string(name.size()) + name);
  }
  if (found == by_name_.end()) {
    return std::nullopt;
  }
  return found->second.address;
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
