@ SEV and the event output: one SEV while PA1 is still in its reset state,
@ then PA1 on AF7 (EVENTOUT) and three SEVs, the last two back to back;
@ then the core sleeps for good.
  .syntax unified
  .cpu cortex-m0plus
  .thumb

  .section .isr_vector, "a"
  .word _estack
  .word Reset_Handler

  .text
  .global Reset_Handler
  .thumb_func
Reset_Handler:
  sev
  ldr r0, =0x40021034      @ RCC_IOPENR: port A clock on
  movs r1, #1
  str r1, [r0]
  ldr r0, =0x50000000      @ GPIOA
  ldr r1, [r0, #0x20]      @ AFRL: pin 1 to AF7
  movs r2, #0xF0
  bics r1, r2
  movs r2, #0x70
  orrs r1, r2
  str r1, [r0, #0x20]
  ldr r1, [r0]             @ MODER: pin 1 to alternate function (10)
  movs r2, #0x0C
  bics r1, r2
  movs r2, #0x08
  orrs r1, r2
  str r1, [r0]
  sev
  nop
  nop
  nop
  nop
  sev
  sev
  cpsid i
sleep:
  wfi
  b sleep
