@ The interrupted code keeps r0-r3, r12 and the flags live across SysTick
@ interrupts whose handler clobbers exactly those. Any difference after an
@ interrupt counts in live_errors. With sp_offset = 4 the loop runs with SP at
@ 4 mod 8, so every exception entry has to realign the frame.
  .syntax unified
  .cpu cortex-m0plus
  .thumb

  .global live_registers_main
  .thumb_func
live_registers_main:
  ldr r4, =sp_offset
  ldr r4, [r4]
  mov r5, sp
  subs r5, r5, r4
  mov sp, r5
  ldr r4, =loop_sp
  str r5, [r4]
  @ SysTick every 997 cycles on the processor clock: a prime, so the
  @ interrupts land on every instruction of the loop in turn.
  ldr r4, =0xE000E010
  ldr r5, =996
  str r5, [r4, #4]
  movs r5, #0
  str r5, [r4, #8]
  movs r5, #7
  str r5, [r4]
  ldr r0, =0x11111111
  ldr r1, =0x22222222
  ldr r2, =0x33333333
  ldr r3, =0x44444444
  ldr r5, =0x55555555
  mov r12, r5
check_loop:
  @ Z and C set, N and V clear; they must survive until tested.
  cmp r0, r0
  nop
  nop
  nop
  bne flags_broken
  bcc flags_broken
  bmi flags_broken
  bvs flags_broken
  @ N set, Z and C clear: the other polarity.
  cmp r0, r1
  nop
  nop
  beq flags_broken
  bcs flags_broken
  bpl flags_broken
flags_ok:
  ldr r5, =0x11111111
  cmp r0, r5
  bne registers_broken
  ldr r5, =0x22222222
  cmp r1, r5
  bne registers_broken
  ldr r5, =0x33333333
  cmp r2, r5
  bne registers_broken
  ldr r5, =0x44444444
  cmp r3, r5
  bne registers_broken
  ldr r5, =0x55555555
  cmp r12, r5
  bne registers_broken
  ldr r5, =loop_sp
  ldr r5, [r5]
  mov r6, sp
  cmp r5, r6
  bne registers_broken
  ldr r5, =live_ticks
  ldr r5, [r5]
  cmp r5, #200
  blo check_loop
  ldr r5, =live_done
  movs r6, #1
  str r6, [r5]
done_loop:
  b done_loop

flags_broken:
registers_broken:
  ldr r5, =live_errors
  ldr r6, [r5]
  adds r6, r6, #1
  str r6, [r5]
  @ Put the expected values back and go on counting.
  ldr r0, =0x11111111
  ldr r1, =0x22222222
  ldr r2, =0x33333333
  ldr r3, =0x44444444
  ldr r5, =0x55555555
  mov r12, r5
  ldr r5, =loop_sp
  ldr r5, [r5]
  mov sp, r5
  b check_loop

  .global live_registers_systick
  .thumb_func
live_registers_systick:
  ldr r0, =live_ticks
  ldr r1, [r0]
  adds r1, r1, #1
  str r1, [r0]
  @ Clobber everything the frame restores. The flags alternate between the
  @ opposites of the two states the loop tests: Z=1 C=1 on odd ticks,
  @ N=1 V=1 on even ones.
  movs r2, #1
  ands r2, r1
  ldr r0, =0xDEAD0000
  ldr r1, =0xDEAD0001
  ldr r3, =0xDEAD0003
  mov r12, r3
  cmp r2, #0
  beq even_tick
  movs r2, #0
  mvns r2, r2
  cmp r2, r2
  bx lr
even_tick:
  ldr r3, =0x7FFFFFFF
  adds r3, r3, #1
  movs r2, #7
  bx lr

  .bss
  .align 2
  .global live_ticks, live_errors, live_done, sp_offset, loop_sp
live_ticks: .word 0
live_errors: .word 0
live_done: .word 0
sp_offset: .word 0
loop_sp: .word 0

@ Two counters bumped in consecutive blocks that Unicorn chains directly.
@ Resuming a stopped run anywhere but where it stopped would run one of the
@ blocks twice and the counters would part.
  .text
  .global chained_counters_main
  .thumb_func
chained_counters_main:
  push {r4, r5, r6, lr}
  movs r4, #0
  movs r5, #0
  ldr r6, =20000
chain_a:
  adds r4, r4, #1
  b chain_b
chain_b:
  adds r5, r5, #1
  b chain_c
chain_c:
  cmp r5, r6
  bne chain_a
  ldr r0, =chain_counts
  str r4, [r0]
  str r5, [r0, #4]
  pop {r4, r5, r6, pc}

  .bss
  .align 2
  .global chain_counts
chain_counts: .word 0, 0
