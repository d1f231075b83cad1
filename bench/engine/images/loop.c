// A guest that loops for ever over the usual work of firmware: filling a
// buffer, sorting part of it, a bitwise CRC over it, calls and returns.
#include <stdint.h>

extern uint32_t _estack;
void Reset_Handler(void);

__attribute__((section(".isr_vector"), used)) const void* const vectors[] = {&_estack, Reset_Handler};

static uint32_t buffer[256];
volatile uint32_t sink;

__attribute__((noinline)) static void fill(uint32_t seed) {
  for (int i = 0; i < 256; ++i) {
    seed = seed * 1664525u + 1013904223u;
    buffer[i] = seed;
  }
}

__attribute__((noinline)) static void sort(uint32_t* values, int count) {
  for (int i = 1; i < count; ++i) {
    const uint32_t value = values[i];
    int j = i - 1;
    while (j >= 0 && values[j] > value) {
      values[j + 1] = values[j];
      --j;
    }
    values[j + 1] = value;
  }
}

__attribute__((noinline)) static uint32_t crc32(const uint8_t* bytes, int count) {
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
  for (uint32_t round = 1;; ++round) {
    fill(round);
    sort(buffer, 48);
    sink = crc32((const uint8_t*)buffer, sizeof buffer);
  }
}
