@ The smallest busy loop: add one, branch back.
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
  movs r0, #0
loop:
  adds r0, r0, #1
  b loop
