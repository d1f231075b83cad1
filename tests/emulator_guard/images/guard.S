@ Routines that each break one rule of the memory guard, or (the "fine_"
@ ones) come close to a limit without breaking it. The test starts each at
@ its label with SP at _estack and nothing in RAM written; every routine
@ ends in a loop at "done". "<name>_at" marks the instruction the guard is
@ expected to name.
  .syntax unified
  .cpu cortex-m0plus
  .thumb

  .section .isr_vector, "a"
  .word _estack
  .word Reset_Handler
  .rept 9
  .word done
  .endr
  .word svc_handler           @ 11: SVCall
  .rept 4
  .word done
  .endr

  .data
  .global data_word
data_word:
  .word 0x11223344

  .bss
  .global bss_word, __sbrk_heap_end, bss_last
bss_word:
  .space 4
__sbrk_heap_end:
  .space 4
bss_last:
  .space 8                    @ _ebss = 4 mod 8: a gap of 4 bytes before _end

  .text
  .include "test_image.inc"
  @ The heap break: __sbrk_heap_end = _end + \offset.
  .macro set_break offset
  ldr r6, =__sbrk_heap_end
  ldr r7, =_end + \offset
  str r7, [r6]
  .endm

@ From reset, for the command-line tests: one store the guard refuses.
routine Reset_Handler
  b store_at_heap_break

routine done
  b done

routine svc_handler
  bx lr

@ --- stores

routine fine_stores
  ldr r0, =data_word
  str r0, [r0]
  ldr r0, =bss_last
  strb r0, [r0, #7]
  set_break 16
  ldr r0, =_end + 12
  str r0, [r0]
  ldr r0, =_stack_limit
  str r0, [r0]
  push {r0-r7}
  b done

routine store_in_unused_heap
  ldr r0, =_end
  at store_in_unused_heap
  str r0, [r0]
  b done

routine store_at_heap_break
  set_break 16
  ldr r0, =_end + 16
  at store_at_heap_break
  strh r0, [r0]
  b done

routine store_in_bss_gap
  ldr r0, =bss_last + 8
  at store_in_bss_gap
  strb r0, [r0]
  b done

routine store_above_stack_top
  ldr r0, =_estack
  at store_above_stack_top
  str r0, [r0]
  b done

routine store_multiple_into_gap
  ldr r0, =bss_last + 4
  at store_multiple_into_gap
  stm r0!, {r1, r2}
  b done

@ --- the stack

routine push_below_reserve
  ldr r0, =_stack_limit + 4
  mov sp, r0
  at push_below_reserve
  push {r0-r3}
  b done

routine sub_sp_below_reserve
  ldr r0, =_stack_limit + 8
  mov sp, r0
  at sub_sp_below_reserve
  sub sp, #16
  b 1f
1:
  b done

routine stack_into_heap
  set_break 0x200
  ldr r0, =_end + 0x100
  at stack_into_heap
  mov sp, r0
  push {r0}
  b 1f
1:
  b done

routine frame_below_reserve
  ldr r0, =_stack_limit + 8
  mov sp, r0
  at frame_below_reserve
  svc #0
  b done

@ --- loads

routine fine_loads
  ldr r0, =bss_word
  str r0, [r0]
  ldr r1, [r0]
  ldr r0, =data_word
  movs r1, #0
  strb r1, [r0]
  ldrb r1, [r0]
  push {r0, r1}
  pop {r2, r3}
  b done

routine load_unwritten_bss
  ldr r0, =bss_word
  at load_unwritten_bss
  ldr r1, [r0]
  b done

routine load_half_written_word
  ldr r0, =bss_word
  strb r0, [r0]
  at load_half_written_word
  ldr r1, [r0]
  b done

routine pop_unwritten_stack
  sub sp, #8
  str r0, [sp]
  at pop_unwritten_stack
  pop {r0, r1}
  b done

@ A library routine that reads unwritten RAM by design: a warning only.
routine tolerated_reader
  ldr r0, =bss_word
  at tolerated_reader
  ldr r1, [r0]
  b done

@ --- where code runs

routine run_from_ram
  ldr r0, =bss_word
  ldr r1, =0xe7fe             @ b .
  strh r1, [r0]
  adds r0, #1
  bx r0

routine run_past_image
  ldr r0, =0x0801f001
  bx r0

routine run_from_flash_alias
  ldr r0, =done - 0x08000000 + 1
  bx r0

@ --- faults and lockup

routine unaligned_load
  ldr r0, =data_word + 1
  at unaligned_load
  ldr r1, [r0]
  b done

routine undefined_instruction
  at undefined_instruction
  udf #7
  b done

routine stacking_outside_ram
  ldr r0, =0x20000010
  mov sp, r0
  at stacking_outside_ram
  svc #0
  b done
