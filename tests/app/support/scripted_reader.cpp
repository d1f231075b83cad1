/*
 * Answers SPI register reads from one queue per register and records the traffic. A select call
 * starts a new frame, transfer takes the frame's first byte as the address, and nextValue supplies
 * the data for reads.
 */
#include "scripted_reader.h"

namespace app_test {

void ScriptedReader::script(uint8_t reg, std::vector<uint8_t> values) {
  auto& queue = scripts_[reg & 0x3F];
  queue.assign(values.begin(), values.end());
}

void ScriptedReader::select(bool selected, models::Picoseconds) {
  selected_ = selected;
  byte_in_frame_ = 0;
}

uint8_t ScriptedReader::nextValue(uint8_t reg) {
  auto& queue = scripts_[reg];
  // An empty queue repeats the last value, and a register never scripted reads 0. Writes are only
  // logged, so they do not change what is read back.
  if (!queue.empty()) {
    values_[reg] = queue.front();
    queue.pop_front();
  }
  return values_[reg];
}

// MFRC522 SPI framing: the first byte is the address (bit 7 read, bits 6..1
// register); every further byte reads or writes that register.
uint8_t ScriptedReader::transfer(uint8_t mosi, models::Picoseconds) {
  if (!selected_) {
    return 0xFF;
  }
  if (byte_in_frame_++ == 0) {
    address_ = mosi;
    return 0x00;
  }
  // Address byte 0x82 is a read of register 1: 0x82 >> 1 is 0x41, and the mask drops the read bit.
  const uint8_t reg = (address_ >> 1) & 0x3F;
  if ((address_ & 0x80) != 0) {
    const uint8_t value = nextValue(reg);
    accesses_.push_back({false, reg, value});
    return value;
  }
  accesses_.push_back({true, reg, mosi});
  return 0x00;
}

int ScriptedReader::reads(uint8_t reg) const {
  int count = 0;
  for (const auto& access : accesses_) {
    count += (!access.write && access.reg == reg) ? 1 : 0;
  }
  return count;
}

std::vector<uint8_t> ScriptedReader::writes(uint8_t reg) const {
  std::vector<uint8_t> values;
  for (const auto& access : accesses_) {
    if (access.write && access.reg == reg) {
      values.push_back(access.value);
    }
  }
  return values;
}

}  // namespace app_test
