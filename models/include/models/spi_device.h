// The narrow interface by which an SPI slave attaches to a bus model.
#pragma once

#include <cstdint>

#include "models/sim_time.h"

namespace models {

class SpiDevice {
 public:
  virtual ~SpiDevice() = default;
  // Chip select changed: `selected` is true while the line is low.
  virtual void select(bool selected, Picoseconds now) = 0;
  // One byte exchanged; `now` is the moment its last bit was clocked.
  virtual uint8_t transfer(uint8_t mosi, Picoseconds now) = 0;
};

}  // namespace models
