// A stand-in for the MFRC522 on the SPI bus whose register values a test
// scripts, and which logs every register access the driver makes.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <vector>

#include "models/spi_device.h"

namespace app_test {

struct RegisterAccess {
  bool write;
  uint8_t reg;
  uint8_t value;  // written, or returned to the driver
};

class ScriptedReader : public models::SpiDevice {
 public:
  // Reads of `reg` return `values` in order; the last one then stays.
  void script(uint8_t reg, std::vector<uint8_t> values);
  void set(uint8_t reg, uint8_t value) { script(reg, {value}); }

  void select(bool selected, models::Picoseconds now) override;
  uint8_t transfer(uint8_t mosi, models::Picoseconds now) override;

  const std::vector<RegisterAccess>& accesses() const { return accesses_; }
  int reads(uint8_t reg) const;
  std::vector<uint8_t> writes(uint8_t reg) const;
  void clearLog() { accesses_.clear(); }

 private:
  uint8_t nextValue(uint8_t reg);

  std::array<std::deque<uint8_t>, 64> scripts_{};
  std::array<uint8_t, 64> values_{};
  bool selected_ = false;
  int byte_in_frame_ = 0;
  uint8_t address_ = 0;
  std::vector<RegisterAccess> accesses_;
};

}  // namespace app_test
