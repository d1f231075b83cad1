// Arbitrary bytes as a firmware image file: ElfImage::load loads them inside
// the chip's memories or refuses them with InputError; nothing else.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "emulator/elf_image.h"
#include "emulator/machine.h"

namespace {

// libelf reads a file: each input is written to one, removed at exit.
struct ScratchFile {
  const std::string path = "/tmp/halyard_elf_fuzz_" + std::to_string(::getpid()) + ".elf";
  ~ScratchFile() { ::unlink(path.c_str()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const ScratchFile scratch;
  const std::string& path = scratch.path;
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    const emulator::ElfImage image = emulator::ElfImage::load(path);
    for (const emulator::LoadSegment& segment : image.segments()) {
      const uint64_t end = uint64_t{segment.address} + segment.bytes.size();
      const bool in_flash = segment.address >= emulator::kFlashBase &&
                            end <= uint64_t{emulator::kFlashBase} + emulator::kFlashSize;
      const bool in_ram =
          segment.address >= emulator::kRamBase && end <= uint64_t{emulator::kRamBase} + emulator::kRamSize;
      if (!in_flash && !in_ram) {
        std::abort();
      }
    }
    image.functionAt(image.entry());
  } catch (const emulator::InputError&) {
  }
  return 0;
}
