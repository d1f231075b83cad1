// A bubble sort of 64 pseudo-random words, refilled each round.
#include "common.h"

// Sorts fresh values each round; the seed carries over, so rounds differ.
VECTORS(0);

static uint32_t values[64];

__attribute__((noinline)) static void bubbleSort(uint32_t* v, int count) {
  // After each pass the largest of v[0..end] sits at v[end], so the next pass can stop one
  // earlier.
  for (int end = count - 1; end > 0; --end) {
    for (int i = 0; i < end; ++i) {
      if (v[i] > v[i + 1]) {
        const uint32_t t = v[i];
        v[i] = v[i + 1];
        v[i + 1] = t;
      }
    }
  }
}

void Reset_Handler(void) {
  uint32_t seed = 1;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      seed = seed * 1664525u + 1013904223u;
      values[i] = seed;
    }
    bubbleSort(values, 64);
    sink = values[0] ^ values[63];
  }
}
