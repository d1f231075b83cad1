@ Small routines that each end in one event of the engine: a fault, a sleep,
@ a supervisor call or an exception return. The test runs each from its
@ label with SP at the top of RAM; "<name>_at" marks the instruction where
@ the event is expected (the faulting one, or the one after a sleep).
  .syntax unified
  .cpu cortex-m0plus
  .thumb

  .section .isr_vector, "a"
  .word _estack
  .word Reset_Handler
  .word arm_state_handler     @ NMI: a vector without its Thumb bit

  .text
  .include "test_image.inc"

routine Reset_Handler
  b Reset_Handler

@ A plain label, not a Thumb function: its address has bit 0 clear.
  .global arm_state_handler
arm_state_handler:
  nop

routine udf16
  movs r0, #1
  at udf16
  udf #1

routine udf32
  movs r0, #2
  at udf32
  .short 0xf7f0, 0xa001       @ udf.w #1

routine thumb2_load
  at thumb2_load
  .short 0xf8b6, 0x0001       @ ldrh.w r0, [r6, #1]: ARMv7-M only

routine cbz_instruction
  at cbz_instruction
  .short 0xb100               @ cbz r0, +4: ARMv7-M only

routine it_instruction
  at it_instruction
  .short 0xbf08               @ it eq: ARMv7-M only

routine bx_even
  ldr r0, =arm_state_handler
  bx r0

routine blx_even
  ldr r0, =arm_state_handler
  blx r0

routine pop_even
  ldr r0, =arm_state_handler
  push {r0}
  pop {pc}

routine ldr_unaligned
  ldr r0, =scratch + 2
  at ldr_unaligned
  ldr r1, [r0]

routine ldrh_unaligned
  ldr r0, =scratch + 1
  at ldrh_unaligned
  ldrh r1, [r0]

routine ldrsh_unaligned
  ldr r0, =scratch + 3
  movs r1, #0
  at ldrsh_unaligned
  ldrsh r1, [r0, r1]

routine str_unaligned
  ldr r0, =scratch + 1
  at str_unaligned
  str r1, [r0, #4]

routine strh_unaligned
  ldr r0, =scratch + 3
  at strh_unaligned
  strh r1, [r0]

routine ldm_unaligned
  ldr r0, =scratch + 2
  at ldm_unaligned
  ldm r0!, {r1, r2}

routine sp_low_bits
  ldr r0, =scratch + 32 + 3   @ SP ignores bits [1:0]
  mov sp, r0
  movs r1, #7
  push {r1}
  mov r2, sp
  at sp_low_bits
  bkpt #2

routine read_unmapped
  ldr r0, =0x60000000
  at read_unmapped
  ldr r1, [r0]

routine write_flash
  ldr r0, =0x08000000
  at write_flash
  str r1, [r0]

routine write_flash_alias
  movs r0, #0x10
  at write_flash_alias
  strb r1, [r0]

routine fetch_unmapped
  ldr r0, =0x60000001
  bx r0

routine push_below_ram
  ldr r0, =0x20000008
  mov sp, r0
  movs r1, #1
  at push_below_ram
  push {r0, r1, r2, r3}

routine ldm_past_ram
  ldr r0, =0x20009000 - 4
  movs r1, #5
  at ldm_past_ram
  ldm r0, {r0, r1}

routine wfi_sleeps
  wfi
  at wfi_sleeps
  nop

routine wfe_after_sev
  sev
  wfe                         @ the event is set: cleared, no sleep
  wfe
  at wfe_after_sev
  nop

routine svc_call
  svc #5
  at svc_call
  nop

routine breakpoint
  movs r0, #3
  at breakpoint
  bkpt #1

routine exception_return_bx
  ldr r0, =0xfffffff9
  bx r0

routine exception_return_pop
  ldr r0, =0xfffffff1
  push {r0}
  pop {pc}

  .ltorg

  .bss
  .balign 8
scratch:
  .space 64
