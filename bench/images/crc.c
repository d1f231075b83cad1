// A bitwise CRC-32 (the reflected 0xEDB88320 polynomial) over a 1 KiB buffer, again and again.
#include "common.h"

VECTORS(0);

static uint8_t buffer[1024];

static uint32_t crc32(const uint8_t* bytes, int count) {
  uint32_t crc = 0xFFFFFFFFu;
  for (int i = 0; i < count; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc >> 1) ^ (0xEDB88320u & -(crc & 1u));
    }
  }
  return ~crc;
}

void Reset_Handler(void) {
  for (int i = 0; i < (int)sizeof buffer; ++i) {
    buffer[i] = (uint8_t)(i * 7 + 3);
  }
  for (;;) {
    sink = crc32(buffer, sizeof buffer);
  }
}
