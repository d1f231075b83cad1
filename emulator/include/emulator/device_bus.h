// Memory-mapped I/O dispatch: which device block answers at an address.
// The machine maps the chip's I/O windows; device blocks attach inside them
// and are found with one page look-up; addresses no block covers are named
// for reports from the regions the chip description gives.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "emulator/peripheral.h"

namespace emulator {

class DeviceBus {
 public:
  static constexpr uint32_t kPageSize = 0x400;

  struct Window {
    uint32_t base;
    uint32_t size;
  };
  struct Target {
    Peripheral* device = nullptr;
    uint32_t offset = 0;  // from the device's base
  };

  void addWindow(uint32_t base, uint32_t size);
  const std::vector<Window>& windows() const { return windows_; }
  // Throws if the block lies outside every window.
  void attach(Peripheral& device);
  // Names a range for reports (a block nobody models, say). Later names win.
  void nameRegion(std::string name, uint32_t base, uint32_t size);
  // "NAME+0xoffset" of the block at `address`, or "reserved 0x...".
  std::string regionName(uint32_t address) const;
  // Every attached device, in the order attached.
  const std::vector<Peripheral*>& devices() const { return devices_; }

  // The device at `address`, or none.
  Target find(uint32_t address) const {
    for (const PagedWindow& window : paged_) {
      const uint32_t offset = address - window.base;
      if (address >= window.base && offset < window.size) {
        const Page& page = pages_[window.first_page + offset / kPageSize];
        if (page.owner != nullptr) {
          return {page.owner, address - page.owner_base};
        }
        return findInShared(page, address);
      }
    }
    return {};
  }

 private:
  struct Page {
    Peripheral* owner = nullptr;  // the one device that fills the page
    uint32_t owner_base = 0;
    std::vector<Peripheral*> devices;
  };
  struct PagedWindow {
    uint32_t base;
    uint32_t size;
    uint32_t first_page;
  };
  static Target findInShared(const Page& page, uint32_t address);

  std::vector<Window> windows_;
  std::vector<Peripheral*> devices_;
  std::vector<PagedWindow> paged_;
  std::vector<Page> pages_;
  std::vector<std::tuple<std::string, uint32_t, uint32_t>> named_regions_;
};

}  // namespace emulator
