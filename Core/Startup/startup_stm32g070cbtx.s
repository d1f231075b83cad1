/* Reset routine, catch-all handler and vector table of the STM32G070CB.
 *
 * Reset_Handler prepares RAM for C++ (.data from its image in flash, .bss
 * zeroed, static initialisers) and calls main. The table lists every
 * exception and device interrupt of the part; device handlers that the
 * program does not define fall back to Default_Handler through weak aliases.
 */
  .syntax unified
  .cpu cortex-m0plus
  .thumb

/* ------------------------------------------------------------------------ */
  .section .text.Reset_Handler, "ax", %progbits
  .weak Reset_Handler
  .type Reset_Handler, %function
Reset_Handler:
  /* The core loaded SP from word 0 already; loading it again lets a debugger
   * restart here with a clean stack. */
  ldr r0, =_estack
  mov sp, r0

  /* Runs before RAM is set up: it must use neither .data nor .bss. */
  bl SystemInit

  /* .data: copy whole words from _sidata; the bound is tested before each
   * copy, so an empty section copies nothing. */
  ldr r0, =_sdata
  ldr r1, =_edata
  ldr r2, =_sidata
  movs r3, #0
  b DataCopyTest
DataCopyWord:
  ldr r4, [r2, r3]
  str r4, [r0, r3]
  adds r3, r3, #4
DataCopyTest:
  adds r4, r0, r3
  cmp r4, r1
  bcc DataCopyWord

  /* .bss: zero whole words, tested the same way. */
  ldr r2, =_sbss
  ldr r4, =_ebss
  movs r3, #0
  b BssClearTest
BssClearWord:
  str r3, [r2]
  adds r2, r2, #4
BssClearTest:
  cmp r2, r4
  bcc BssClearWord

  bl __libc_init_array
  bl main

LoopForever:
  b LoopForever

  .pool
  .size Reset_Handler, . - Reset_Handler

/* ------------------------------------------------------------------------ */
/* Any interrupt without a handler of its own stops here for good, with
 * the exception frame intact for a debugger. */
  .section .text.Default_Handler, "ax", %progbits
  .global Default_Handler
  .type Default_Handler, %function
Default_Handler:
Infinite_Loop:
  b Infinite_Loop
  .size Default_Handler, . - Default_Handler

/* ------------------------------------------------------------------------ */
/* 16 core words, then device interrupts 0..29 (RM0454, vector table).
 * Handler words get the Thumb bit from the linker, as the functions are
 * Thumb code. Reserved words are 0. */
  .section .isr_vector, "a", %progbits
  .p2align 2
  .global g_pfnVectors
  .type g_pfnVectors, %object
g_pfnVectors:
  .word _estack                          /*  0 initial main stack pointer */
  .word Reset_Handler                    /*  1 */
  .word NMI_Handler                      /*  2 */
  .word HardFault_Handler                /*  3 */
  .word 0, 0, 0, 0, 0, 0, 0              /*  4-10 reserved */
  .word SVC_Handler                      /* 11 */
  .word 0, 0                             /* 12-13 reserved */
  .word PendSV_Handler                   /* 14 */
  .word SysTick_Handler                  /* 15 */
  .word WWDG_IRQHandler                  /* 16 IRQ 0 */
  .word 0                                /* 17 IRQ 1 reserved */
  .word RTC_TAMP_IRQHandler              /* 18 IRQ 2 */
  .word FLASH_IRQHandler                 /* 19 IRQ 3 */
  .word RCC_IRQHandler                   /* 20 IRQ 4 */
  .word EXTI0_1_IRQHandler               /* 21 IRQ 5 */
  .word EXTI2_3_IRQHandler               /* 22 IRQ 6 */
  .word EXTI4_15_IRQHandler              /* 23 IRQ 7 */
  .word 0                                /* 24 IRQ 8 reserved */
  .word DMA1_Channel1_IRQHandler         /* 25 IRQ 9 */
  .word DMA1_Channel2_3_IRQHandler       /* 26 IRQ 10 */
  .word DMA1_Ch4_7_DMAMUX1_OVR_IRQHandler /* 27 IRQ 11 */
  .word ADC1_IRQHandler                  /* 28 IRQ 12 */
  .word TIM1_BRK_UP_TRG_COM_IRQHandler   /* 29 IRQ 13 */
  .word TIM1_CC_IRQHandler               /* 30 IRQ 14 */
  .word 0                                /* 31 IRQ 15 reserved */
  .word TIM3_IRQHandler                  /* 32 IRQ 16 */
  .word TIM6_IRQHandler                  /* 33 IRQ 17 */
  .word TIM7_IRQHandler                  /* 34 IRQ 18 */
  .word TIM14_IRQHandler                 /* 35 IRQ 19 */
  .word TIM15_IRQHandler                 /* 36 IRQ 20 */
  .word TIM16_IRQHandler                 /* 37 IRQ 21 */
  .word TIM17_IRQHandler                 /* 38 IRQ 22 */
  .word I2C1_IRQHandler                  /* 39 IRQ 23 */
  .word I2C2_IRQHandler                  /* 40 IRQ 24 */
  .word SPI1_IRQHandler                  /* 41 IRQ 25 */
  .word SPI2_IRQHandler                  /* 42 IRQ 26 */
  .word USART1_IRQHandler                /* 43 IRQ 27 */
  .word USART2_IRQHandler                /* 44 IRQ 28 */
  .word USART3_4_IRQHandler              /* 45 IRQ 29 */
  .size g_pfnVectors, . - g_pfnVectors

/* Device handlers the program may define; until it does, Default_Handler. */
  .macro default_handler name
  .weak \name
  .thumb_set \name, Default_Handler
  .endm

  default_handler WWDG_IRQHandler
  default_handler RTC_TAMP_IRQHandler
  default_handler FLASH_IRQHandler
  default_handler RCC_IRQHandler
  default_handler EXTI0_1_IRQHandler
  default_handler EXTI2_3_IRQHandler
  default_handler EXTI4_15_IRQHandler
  default_handler DMA1_Channel1_IRQHandler
  default_handler DMA1_Channel2_3_IRQHandler
  default_handler DMA1_Ch4_7_DMAMUX1_OVR_IRQHandler
  default_handler ADC1_IRQHandler
  default_handler TIM1_BRK_UP_TRG_COM_IRQHandler
  default_handler TIM1_CC_IRQHandler
  default_handler TIM3_IRQHandler
  default_handler TIM6_IRQHandler
  default_handler TIM7_IRQHandler
  default_handler TIM14_IRQHandler
  default_handler TIM15_IRQHandler
  default_handler TIM16_IRQHandler
  default_handler TIM17_IRQHandler
  default_handler I2C2_IRQHandler
  default_handler SPI1_IRQHandler
  default_handler SPI2_IRQHandler
  default_handler USART1_IRQHandler
  default_handler USART2_IRQHandler
  default_handler USART3_4_IRQHandler
