/*
 * Maps addresses in the I/O windows to devices through one table of pages that the windows share.
 * Windows must be added before devices: attaching finds the window that holds the device's base
 * and enters the device in the pages it overlaps. Region names are kept apart from the pages and
 * turn an address into text.
 */
#include "emulator/device_bus.h"
#include "emulator/hex_text.h"

#include <cstdio>
#include <stdexcept>

namespace emulator {
void DeviceBus::addWindow(uint32_t base, uint32_t size) {
  windows_.push_back({base, size});
  // Records the table's length before it grows, which is the index of this window's first page.
  paged_.push_back({base, size, static_cast<uint32_t>(pages_.size())});
  pages_.resize(pages_.size() + size / kPageSize);
}

void DeviceBus::attach(Peripheral& device) {
  for (const PagedWindow& window : paged_) {
    if (device.base() < window.base || device.base() - window.base >= window.size) {
      continue;
    }
    devices_.push_back(&device);
    for (uint32_t page = 0; page < window.size / kPageSize; ++page) {
      const uint32_t start = window.base + page * kPageSize;
      // The window's last page ends the loop, so a device running past it is entered up to there.
      if (device.base() < start + kPageSize && device.base() + device.size() > start) {
        Page& slot = pages_[window.first_page + page];
        slot.devices.push_back(&device);
        // A page one device fills is served without a search.
        const bool fills_page = device.base() <= start && device.base() + device.size() >= start + kPageSize;
        // A second device on the page clears the owner, sending lookups back to the search.
        slot.owner = slot.devices.size() == 1 && fills_page ? &device : nullptr;
        slot.owner_base = slot.owner != nullptr ? device.base() : 0;
      }
    }
    return;
  }
  throw std::runtime_error(std::string("device block ") + device.name() + " at " + hexWord(device.base()) +
                           " lies outside the I/O windows");
}

DeviceBus::Target DeviceBus::findInShared(const Page& page, uint32_t address) {
  for (Peripheral* device : page.devices) {
    // Comparing the offset with the size avoids computing base plus size, which could wrap.
    if (address >= device->base() && address - device->base() < device->size()) {
      return {device, address - device->base()};
    }
  }
  return {};
}

void DeviceBus::nameRegion(std::string name, uint32_t base, uint32_t size) {
  // Goes in front, so where regions overlap the latest name wins.
  named_regions_.emplace(named_regions_.begin(), std::move(name), base, size);
}

std::string DeviceBus::regionName(uint32_t address) const {
  for (const auto& [name, base, size] : named_regions_) {
    if (address >= base && address - base < size) {
      char text[48];
      // Base 0x1000 and address 0x1014 give the name followed by "+0x14".
      std::snprintf(text, sizeof text, "+0x%x", address - base);
      return name + text;
    }
  }
  return "reserved " + hexWord(address);
}

}  // namespace emulator
