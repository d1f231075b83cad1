// A test image for the emulator core. The test writes `mode` in RAM before
// the first instruction runs; each mode exercises one behaviour of the core
// and leaves its observations in RAM for the test to read.
#include <stdint.h>

#include "core_test_modes.h"

#define REG(address) (*(volatile uint32_t*)(address))
#define SYST_CSR REG(0xE000E010)
#define SYST_RVR REG(0xE000E014)
#define SYST_CVR REG(0xE000E018)
#define NVIC_ISER REG(0xE000E100)
#define NVIC_ISPR REG(0xE000E200)
#define NVIC_IPR(n) REG(0xE000E400 + 4 * (n))
#define SCB_ICSR REG(0xE000ED04)
#define SCB_SHPR3 REG(0xE000ED20)
#define FAKE_CLOCK REG(0x40021008)  // a stand-in clock register the test attaches
#define FAKE_FLAG REG(0x4002100C)   // set by an event the test schedules
#define FAKE_LINE REG(0x40021010)   // drives the interrupt line LINE_IRQ
#define LINE_IRQ 28
#define ICSR_PENDSTSET (1u << 26)
#define I2C1_IRQ 23


volatile uint32_t mode;
volatile uint32_t ticks;
volatile uint32_t done;
volatile char order[16];
volatile uint32_t order_length;
volatile uint32_t seen_ipsr[4];
volatile uint32_t seen_lr[4];
volatile uint32_t ticks_while_masked;
volatile uint32_t ticks_after_unmask;
volatile uint32_t svc_calls;
volatile uint32_t svc_results[4];
volatile uint32_t bad_read;
volatile uint32_t hard_faults;
volatile uint32_t i2c_calls;
volatile uint32_t line_calls;
volatile uint32_t thread_passes;

extern uint32_t _estack;
void live_registers_main(void);
void live_registers_systick(void);
void chained_counters_main(void);

static void log_step(char step) { order[order_length++] = step; }

// A write that pends an exception takes effect after these, as on the chip.
static void barrier(void) { __asm volatile("dsb\n isb" ::: "memory"); }

static uint32_t ipsr(void) {
  uint32_t value;
  __asm volatile("mrs %0, ipsr" : "=r"(value));
  return value;
}

void SysTick_Handler(void) {
  if (mode == kLiveRegisters) {
    return;  // not reached: the vector points at the assembly handler in that mode
  }
  ++ticks;
  if (mode == kNesting) {
    seen_ipsr[1] = ipsr();
    log_step('S');
    NVIC_ISPR = 1u << I2C1_IRQ;  // level 0 preempts at once
    barrier();
    log_step('s');
  }
}

__attribute__((naked)) void SysTick_Entry(void) {
  __asm volatile(
      ".syntax unified\n"
      "ldr r0, =mode\n"
      "ldr r0, [r0]\n"
      "cmp r0, #0\n"
      "bne 1f\n"
      "ldr r0, =live_registers_systick\n"
      "bx r0\n"
      "1: ldr r0, =SysTick_Handler\n"
      "bx r0\n");
}

void I2C1_IRQHandler(void) {
  ++i2c_calls;
  if (i2c_calls == 1) {
    seen_ipsr[0] = ipsr();
    log_step('A');
    SCB_ICSR = ICSR_PENDSTSET;  // level 3 waits: tail-chained after this handler
    barrier();
    log_step('B');
  } else {
    seen_ipsr[2] = ipsr();
    log_step('C');
  }
}

// Records the EXC_RETURN the nested handler got (return to handler mode).
__attribute__((naked)) void I2C1_Entry(void) {
  __asm volatile(
      ".syntax unified\n"
      "ldr r0, =seen_lr\n"
      "mov r1, lr\n"
      "ldr r2, =i2c_calls\n"
      "ldr r2, [r2]\n"
      "lsls r2, r2, #2\n"
      "str r1, [r0, r2]\n"
      "ldr r0, =I2C1_IRQHandler\n"
      "bx r0\n");
}

__attribute__((naked)) void SVC_Handler(void) {
  // Clobbers r0-r3; the caller must see its own values again.
  __asm volatile(
      ".syntax unified\n"
      "ldr r0, =svc_calls\n"
      "ldr r1, [r0]\n"
      "adds r1, r1, #1\n"
      "str r1, [r0]\n"
      "mrs r2, ipsr\n"
      "ldr r0, =seen_ipsr\n"
      "str r2, [r0, #12]\n"
      "movs r0, #0\n"
      "movs r1, #0\n"
      "movs r2, #0\n"
      "movs r3, #0\n"
      "bx lr\n");
}

// Leaves its source asserted in kLevelHeld: the line stays high.
void Line_Handler(void) {
  ++line_calls;
  if (mode == kLevelCleared) {
    FAKE_LINE = 0;
  }
}

void HardFault_Handler(void) {
  ++hard_faults;
  for (;;) {
  }
}

void Default_Handler(void) {
  for (;;) {
  }
}

static void run_nesting(void) {
  SCB_SHPR3 = 3u << 30;                    // SysTick at level 3
  NVIC_IPR(I2C1_IRQ / 4) = 0u << 30;       // I2C1 at level 0
  NVIC_ISER = 1u << I2C1_IRQ;
  log_step('m');
  NVIC_ISPR = 1u << I2C1_IRQ;
  barrier();
  log_step('M');
}

static void run_primask(void) {
  __asm volatile("cpsid i" ::: "memory");
  SYST_RVR = 99;
  SYST_CVR = 0;
  SYST_CSR = 7;
  for (volatile int i = 0; i < 2000; ++i) {
  }
  ticks_while_masked = ticks;
  __asm volatile("cpsie i" ::: "memory");
  ticks_after_unmask = ticks;  // the pending tick is taken before this load
  SYST_CSR = 0;
}

static void run_svc(void) {
  register uint32_t r0 __asm("r0") = 0xA0;
  register uint32_t r1 __asm("r1") = 0xA1;
  register uint32_t r2 __asm("r2") = 0xA2;
  register uint32_t r3 __asm("r3") = 0xA3;
  __asm volatile("svc #5" : "+r"(r0), "+r"(r1), "+r"(r2), "+r"(r3)::"memory");
  svc_results[0] = r0;
  svc_results[1] = r1;
  svc_results[2] = r2;
  svc_results[3] = r3;
}

__attribute__((noinline)) static void run_bad_access(void) {
  bad_read = REG(0x40000400);  // TIM3: not modelled, reads as zero
  REG(0x40002C00) = 0x1234;    // WWDG: not modelled, ignored
  bad_read |= REG(0x60000000); // nothing there: bus fault, HardFault
}

static void run_systick_period(void) {
  // 1 ms at 16 MHz, then the clock halves and the reload follows, as the
  // firmware's tick set-up does after its clock switch.
  SYST_RVR = 16000 - 1;
  SYST_CVR = 0;
  SYST_CSR = 7;
  while (ticks < 10) {
  }
  FAKE_CLOCK = 8000000;
  SYST_RVR = 8000 - 1;
  SYST_CVR = 0;
  SYST_CSR = 7;
  while (ticks < 20) {
  }
}

// Where the device poll below ends: the test notes the time it is reached.
__attribute__((noinline)) void poll_finished(void) { __asm volatile(""); }

static void run_poll_device(int read_last) {
  // Ticks keep interrupting the wait, as on the board.
  SYST_RVR = 996;
  SYST_CVR = 0;
  SYST_CSR = 7;
  if (!read_last) {
    while (FAKE_FLAG == 0) {
    }
  } else {
    // The read in the block that closes the loop with an unconditional
    // branch: it sees the time at which the next pass starts.
    uint32_t value = 0;
    __asm volatile(
        "1: cmp %0, #0\n"
        "   bne 2f\n"
        "   ldr %0, [%1]\n"
        "   b 1b\n"
        "2:\n"
        : "+l"(value)
        : "l"(&FAKE_FLAG)
        : "cc", "memory");
  }
  poll_finished();
}

// The thread counts its passes until the test stops it.
static void run_level_interrupt(void) {
  NVIC_ISER = 1u << LINE_IRQ;
  FAKE_LINE = 1;
  barrier();
  for (;;) {
    ++thread_passes;
  }
}

void Reset_Handler(void) {
  switch (mode) {
    case kLevelHeld:
    case kLevelCleared:
      run_level_interrupt();
      break;
    case kLiveRegisters:
      live_registers_main();
      break;
    case kNesting:
      run_nesting();
      break;
    case kPrimask:
      run_primask();
      break;
    case kSvc:
      run_svc();
      break;
    case kBadAccess:
      run_bad_access();
      break;
    case kSysTickPeriod:
      run_systick_period();
      break;
    case kPollDevice:
    case kPollDeviceLastRead:
      run_poll_device(mode == kPollDeviceLastRead);
      break;
    case kChainedCounters:
      SYST_RVR = 996;
      SYST_CVR = 0;
      SYST_CSR = 7;
      chained_counters_main();
      break;
    default:
      break;
  }
  done = 1;
  for (;;) {
  }
}

__attribute__((section(".isr_vector"), used)) void (*const vectors[48])(void) = {
    [0] = (void (*)(void))&_estack,
    [1] = Reset_Handler,
    [2] = Default_Handler,
    [3] = HardFault_Handler,
    [11] = SVC_Handler,
    [14] = Default_Handler,
    [15] = SysTick_Entry,
    [16] = Default_Handler,
    [16 + I2C1_IRQ] = I2C1_Entry,
    [16 + LINE_IRQ] = Line_Handler,
};
