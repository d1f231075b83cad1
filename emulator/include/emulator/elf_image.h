// A firmware image as the linker left it: loadable segments and symbols.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace emulator {

// Input the emulator cannot use (an image, a symbol value, an interrupt
// number), as opposed to a failure of the emulator itself.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct LoadSegment {
  uint32_t address;            // physical (load) address: .data's initial image sits in flash
  std::vector<uint8_t> bytes;  // file contents; the zero fill up to memsz is not kept
};

struct Symbol {
  std::string name;
  uint32_t address;  // Thumb bit cleared for functions
  uint32_t size;
  bool function;
  bool weak = false;  // weak aliases share an address with the real name
};

class ElfImage {
 public:
  // Reads a 32-bit little-endian ARM ELF file with libelf. Throws
  // InputError with the reason when the file is missing, empty, truncated or
  // corrupt, not such an image, loads bytes outside the chip's flash and RAM,
  // puts nothing at the start of flash (the vector table), or has its entry
  // point outside the flash it loads. An image without a symbol table loads
  // (hasSymbols() says so).
  static ElfImage load(const std::string& path);

  const std::vector<LoadSegment>& segments() const { return segments_; }
  uint32_t entry() const { return entry_; }
  // By name; a C++ variable of internal linkage is also found by its plain name.
  std::optional<uint32_t> symbolAddress(const std::string& name) const;
  const Symbol* symbol(const std::string& name) const;
  // The function containing `address`, as "name+0xoffset", or "?" (a hex
  // address) when no function symbol covers it.
  std::string functionAt(uint32_t address) const;
  const Symbol* functionSymbolAt(uint32_t address) const;
  // False for a stripped image: functions are then named by address only.
  bool hasSymbols() const { return has_symbols_; }

 private:
  std::vector<LoadSegment> segments_;
  uint32_t entry_ = 0;
  bool has_symbols_ = false;
  std::map<std::string, Symbol> by_name_;
  std::map<uint32_t, Symbol> functions_by_address_;
};

}  // namespace emulator
