// Copies and fills of word and byte buffers, as firmware moves frames around.
#include "common.h"

// Each round fills a word buffer and a byte buffer with values taken from the round number, copies
// both, and writes a sum of two copied elements to the sink.
VECTORS(0);

static uint32_t words_a[256], words_b[256];
static uint8_t bytes_a[512], bytes_b[512];

__attribute__((noinline)) static void copyWords(uint32_t* to, const uint32_t* from, int count) {
  for (int i = 0; i < count; ++i) to[i] = from[i];
}
__attribute__((noinline)) static void fillWords(uint32_t* to, uint32_t value, int count) {
  for (int i = 0; i < count; ++i) to[i] = value;
}
__attribute__((noinline)) static void copyBytes(uint8_t* to, const uint8_t* from, int count) {
  for (int i = 0; i < count; ++i) to[i] = from[i];
}
__attribute__((noinline)) static void fillBytes(uint8_t* to, uint8_t value, int count) {
  for (int i = 0; i < count; ++i) to[i] = value;
}

void Reset_Handler(void) {
  for (uint32_t round = 1;; ++round) {
    fillWords(words_a, round, 256);
    copyWords(words_b, words_a, 256);
    fillBytes(bytes_a, (uint8_t)round, 512);
    // The destination offset cycles through 0 to 7, varying the alignment; 7 + 504 = 511 still
    // fits in the 512 bytes.
    copyBytes(bytes_b + (round & 7), bytes_a, 504);
    sink = words_b[round & 255] + bytes_b[round & 511];
  }
}
