// Frames as bit sequences in air order (each byte LSB first), for the card
// logic, the superposition of answers and the reader's RxAlign.
#pragma once

#include <cstdint>
#include <vector>

#include "models/radio.h"

namespace models::detail {

using Bits = std::vector<uint8_t>;  // one element (0 or 1) per bit

inline Bits toBits(const RfFrame& frame) {
  Bits bits;
  for (std::size_t i = 0; i < frame.bytes.size(); ++i) {
    const int from = i == 0 ? frame.first_bit : 0;
    const int to = (i + 1 == frame.bytes.size() && frame.last_bits != 0) ? frame.last_bits : 8;
    for (int b = from; b < to; ++b) {
      bits.push_back(static_cast<uint8_t>((frame.bytes[i] >> b) & 1));
    }
  }
  return bits;
}

// Packs `bits` so that the first lands at bit position `first_bit` of byte 0.
inline RfFrame fromBits(const Bits& bits, int first_bit) {
  RfFrame frame;
  if (bits.empty()) {
    return frame;
  }
  const std::size_t total = static_cast<std::size_t>(first_bit) + bits.size();
  frame.bytes.assign((total + 7) / 8, 0);
  for (std::size_t i = 0; i < bits.size(); ++i) {
    const std::size_t position = static_cast<std::size_t>(first_bit) + i;
    frame.bytes[position / 8] |= static_cast<uint8_t>(bits[i] << (position % 8));
  }
  frame.last_bits = static_cast<uint8_t>(total % 8);
  frame.first_bit = static_cast<uint8_t>(first_bit);
  return frame;
}

// Data bits plus the parity bit after every complete byte (a split first
// byte counts from its first bit; a trailing partial byte carries no parity).
inline int64_t bitsOnAir(const RfFrame& frame) {
  const int64_t data = static_cast<int64_t>(toBits(frame).size());
  return data + (frame.first_bit + data) / 8;
}

}  // namespace models::detail
