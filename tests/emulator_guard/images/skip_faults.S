@ A firmware whose HardFault handler steps over the faulting instruction
@ and returns, under a loop that stores to every word of the device
@ windows and the gap between them (0x40000000-0x50001FFF), again and
@ again: a fault, or a report, on nearly every store, for as long as the
@ run lasts. Linked with guard.ld, so --guard can run it too.
  .syntax unified
  .cpu cortex-m0plus
  .thumb

  .section .isr_vector, "a"
  .word _estack
  .word Reset_Handler
  .word spin                  @ NMI
  .word skip_fault            @ HardFault
  .rept 12
  .word spin
  .endr

  .bss
  .global __sbrk_heap_end
__sbrk_heap_end:
  .space 4

  .text
  .include "test_image.inc"

routine Reset_Handler
  movs r1, #0
  ldr r2, =0x50002000
sweep:
  ldr r0, =0x40000000
next_word:
  at flood_store
  str r1, [r0]
  adds r0, #4
  cmp r0, r2
  bne next_word
  b sweep

@ The stacked PC (frame word 6) moves past the 16-bit store that faulted.
routine skip_fault
  mov r0, sp
  ldr r3, [r0, #24]
  adds r3, #2
  str r3, [r0, #24]
  bx lr

routine spin
  b spin
