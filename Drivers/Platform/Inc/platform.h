// halyard platform API: the small set of types, constants and operations the
// application modules call. Two backends implement it:
//   Drivers/Platform/chip  - the STM32G070's registers (the firmware image)
//   Drivers/Platform/host  - device models on the host (unit tests, halyard-host)
// A backend is chosen by linking its library; the library also provides
// <platform_instances.h>, which says where the peripheral blocks live.
//
// Names follow the firmware's established vocabulary (HAL_*, GPIO_*, ...);
// values are the ones the firmware's set-up tables rely on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stm32g0xx_hal_conf.h"

// ---------------------------------------------------------------------------
// Status and common types

enum HAL_StatusTypeDef : uint8_t {
  HAL_OK = 0x00,
  HAL_ERROR = 0x01,
  HAL_BUSY = 0x02,
  HAL_TIMEOUT = 0x03,
};

enum HAL_LockTypeDef : uint8_t {
  HAL_UNLOCKED = 0x00,
  HAL_LOCKED = 0x01,
};

enum HAL_TickFreqTypeDef : uint8_t {
  HAL_TICK_FREQ_10HZ = 100,
  HAL_TICK_FREQ_100HZ = 10,
  HAL_TICK_FREQ_1KHZ = 1,
  HAL_TICK_FREQ_DEFAULT = HAL_TICK_FREQ_1KHZ,
};

inline constexpr uint32_t HAL_MAX_DELAY = 0xFFFFFFFFu;
inline constexpr uint32_t __NVIC_PRIO_BITS = 2;

// ---------------------------------------------------------------------------
// Interrupt numbers (exception number - 16)

enum IRQn_Type : int8_t {
  NonMaskableInt_IRQn = -14,
  HardFault_IRQn = -13,
  SVCall_IRQn = -5,
  PendSV_IRQn = -2,
  SysTick_IRQn = -1,
  WWDG_IRQn = 0,
  RTC_TAMP_IRQn = 2,
  FLASH_IRQn = 3,
  RCC_IRQn = 4,
  EXTI0_1_IRQn = 5,
  EXTI2_3_IRQn = 6,
  EXTI4_15_IRQn = 7,
  DMA1_Channel1_IRQn = 9,
  DMA1_Channel2_3_IRQn = 10,
  DMA1_Ch4_7_DMAMUX1_OVR_IRQn = 11,
  ADC1_IRQn = 12,
  TIM1_BRK_UP_TRG_COM_IRQn = 13,
  TIM1_CC_IRQn = 14,
  TIM3_IRQn = 16,
  TIM6_IRQn = 17,
  TIM7_IRQn = 18,
  TIM14_IRQn = 19,
  TIM15_IRQn = 20,
  TIM16_IRQn = 21,
  TIM17_IRQn = 22,
  I2C1_IRQn = 23,
  I2C2_IRQn = 24,
  SPI1_IRQn = 25,
  SPI2_IRQn = 26,
  USART1_IRQn = 27,
  USART2_IRQn = 28,
  USART3_4_IRQn = 29,
};

// ---------------------------------------------------------------------------
// Peripheral register blocks that handles point at. Layouts follow RM0454;
// the chip backend accesses them in place, the host backend keeps plain
// instances of them (see <platform_instances.h>).

struct GPIO_TypeDef {
  volatile uint32_t MODER;    // 0x00
  volatile uint32_t OTYPER;   // 0x04
  volatile uint32_t OSPEEDR;  // 0x08
  volatile uint32_t PUPDR;    // 0x0C
  volatile uint32_t IDR;      // 0x10
  volatile uint32_t ODR;      // 0x14
  volatile uint32_t BSRR;     // 0x18
  volatile uint32_t LCKR;     // 0x1C
  volatile uint32_t AFR[2];   // 0x20, 0x24
  volatile uint32_t BRR;      // 0x28
};

struct SPI_TypeDef {
  volatile uint32_t CR1;      // 0x00
  volatile uint32_t CR2;      // 0x04
  volatile uint32_t SR;       // 0x08
  volatile uint32_t DR;       // 0x0C (byte access moves one frame of 8 bits)
  volatile uint32_t CRCPR;    // 0x10
  volatile uint32_t RXCRCR;   // 0x14
  volatile uint32_t TXCRCR;   // 0x18
  volatile uint32_t I2SCFGR;  // 0x1C
  volatile uint32_t I2SPR;    // 0x20
};

struct USART_TypeDef {
  volatile uint32_t CR1;   // 0x00
  volatile uint32_t CR2;   // 0x04
  volatile uint32_t CR3;   // 0x08
  volatile uint32_t BRR;   // 0x0C
  volatile uint32_t GTPR;  // 0x10
  volatile uint32_t RTOR;  // 0x14
  volatile uint32_t RQR;   // 0x18
  volatile uint32_t ISR;   // 0x1C
  volatile uint32_t ICR;   // 0x20
  volatile uint32_t RDR;   // 0x24
  volatile uint32_t TDR;   // 0x28
  volatile uint32_t PRESC; // 0x2C
};

struct I2C_TypeDef {
  volatile uint32_t CR1;      // 0x00
  volatile uint32_t CR2;      // 0x04
  volatile uint32_t OAR1;     // 0x08
  volatile uint32_t OAR2;     // 0x0C
  volatile uint32_t TIMINGR;  // 0x10
  volatile uint32_t TIMEOUTR; // 0x14
  volatile uint32_t ISR;      // 0x18
  volatile uint32_t ICR;      // 0x1C
  volatile uint32_t PECR;     // 0x20
  volatile uint32_t RXDR;     // 0x24
  volatile uint32_t TXDR;     // 0x28
};

static_assert(offsetof(GPIO_TypeDef, BRR) == 0x28);
static_assert(offsetof(SPI_TypeDef, DR) == 0x0C);
static_assert(offsetof(USART_TypeDef, TDR) == 0x28);
static_assert(offsetof(I2C_TypeDef, TXDR) == 0x28);

// GPIOA..GPIOF, SPI1, USART2, I2C1: provided by the linked backend.
#include <platform_instances.h>

// ---------------------------------------------------------------------------
// Core: tick, delay, interrupts

extern "C" {
// The millisecond tick. Written only by HAL_IncTick (SysTick interrupt).
extern volatile uint32_t uwTick;
extern HAL_TickFreqTypeDef uwTickFreq;  // 1: the tick counts milliseconds
extern uint32_t uwTickPrio;             // 1 << __NVIC_PRIO_BITS until HAL_InitTick

// Turns on the flash prefetch, starts the tick at TICK_INT_PRIORITY and calls
// HAL_MspInit. HAL_ERROR (and no HAL_MspInit) if the tick could not start.
HAL_StatusTypeDef HAL_Init(void);
// One SysTick interrupt per millisecond at SystemCoreClock; sets the tick's
// priority and records it in uwTickPrio. HAL_ERROR if TickPriority >= 4 or the
// reload does not fit the 24-bit counter.
HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority);
// Adds uwTickFreq to uwTick. Interrupt context (SysTick_Handler).
void HAL_IncTick(void);
uint32_t HAL_GetTick(void);
// Busy-waits. A finite delay of n waits for n + 1 tick increments, so at
// least n full milliseconds pass; HAL_MAX_DELAY is not extended.
void HAL_Delay(uint32_t Delay);
// Global MSP hook, called by HAL_Init; weak default does nothing.
void HAL_MspInit(void);

// Writes the two dead-battery strobe bits (SYSCFG_CFGR1 bits 9, 10).
void HAL_SYSCFG_StrobeDBattpinsConfig(uint32_t ConfigDeadBattery);

// Priority level in the top __NVIC_PRIO_BITS of the priority byte;
// SubPriority is ignored on this core.
void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority);
void HAL_NVIC_EnableIRQ(IRQn_Type IRQn);
void HAL_NVIC_DisableIRQ(IRQn_Type IRQn);

// Loads ticks - 1 as SysTick reload, clears the counter, starts it on the
// processor clock with its interrupt on. Returns 1 if ticks - 1 > 0xFFFFFF.
uint32_t HAL_SYSTICK_Config(uint32_t TicksNumb);

// Sets PRIMASK: no exception of configurable priority is taken afterwards.
void __disable_irq(void);
void __enable_irq(void);
}

inline constexpr uint32_t SYSCFG_UCPD1_STROBE = 1u << 9;
inline constexpr uint32_t SYSCFG_UCPD2_STROBE = 1u << 10;

// ---------------------------------------------------------------------------
// RCC, PWR, FLASH

struct RCC_PLLInitTypeDef {
  uint32_t PLLState;
  uint32_t PLLSource;
  uint32_t PLLM;
  uint32_t PLLN;
  uint32_t PLLP;
  uint32_t PLLR;
};

struct RCC_OscInitTypeDef {
  uint32_t OscillatorType;
  uint32_t HSEState;
  uint32_t LSEState;
  uint32_t HSIState;
  uint32_t HSIDiv;
  uint32_t HSICalibrationValue;
  uint32_t LSIState;
  RCC_PLLInitTypeDef PLL;
};

struct RCC_ClkInitTypeDef {
  uint32_t ClockType;
  uint32_t SYSCLKSource;
  uint32_t AHBCLKDivider;
  uint32_t APB1CLKDivider;
};

struct RCC_PeriphCLKInitTypeDef {
  uint32_t PeriphClockSelection;
  uint32_t Usart1ClockSelection;
  uint32_t Usart2ClockSelection;
  uint32_t I2c1ClockSelection;
  uint32_t I2s1ClockSelection;
  uint32_t AdcClockSelection;
  uint32_t RTCClockSelection;
};

inline constexpr uint32_t RCC_OSCILLATORTYPE_NONE = 0x0;
inline constexpr uint32_t RCC_OSCILLATORTYPE_HSE = 0x1;
inline constexpr uint32_t RCC_OSCILLATORTYPE_HSI = 0x2;
inline constexpr uint32_t RCC_HSE_OFF = 0x0;
inline constexpr uint32_t RCC_HSE_ON = 0x10000;          // RCC_CR HSEON
inline constexpr uint32_t RCC_HSE_BYPASS = 0x50000;      // HSEON | HSEBYP
inline constexpr uint32_t RCC_PLL_NONE = 0x0;
inline constexpr uint32_t RCC_PLL_OFF = 0x1;
inline constexpr uint32_t RCC_PLL_ON = 0x2;

inline constexpr uint32_t RCC_CLOCKTYPE_SYSCLK = 0x1;
inline constexpr uint32_t RCC_CLOCKTYPE_HCLK = 0x2;
inline constexpr uint32_t RCC_CLOCKTYPE_PCLK1 = 0x4;
inline constexpr uint32_t RCC_SYSCLKSOURCE_HSI = 0x0;    // RCC_CFGR SW values
inline constexpr uint32_t RCC_SYSCLKSOURCE_HSE = 0x1;
inline constexpr uint32_t RCC_SYSCLKSOURCE_PLLCLK = 0x2;
inline constexpr uint32_t RCC_SYSCLK_DIV1 = 0x0;         // RCC_CFGR HPRE field value
inline constexpr uint32_t RCC_HCLK_DIV1 = 0x0;           // RCC_CFGR PPRE field value
inline constexpr uint32_t FLASH_LATENCY_0 = 0x0;
inline constexpr uint32_t FLASH_LATENCY_1 = 0x1;

inline constexpr uint32_t RCC_PERIPHCLK_USART1 = 0x01;
inline constexpr uint32_t RCC_PERIPHCLK_USART2 = 0x02;
inline constexpr uint32_t RCC_PERIPHCLK_I2C1 = 0x20;
inline constexpr uint32_t RCC_USART2CLKSOURCE_PCLK1 = 0x0;  // RCC_CCIPR USART2SEL
inline constexpr uint32_t RCC_USART2CLKSOURCE_SYSCLK = 0x1;
inline constexpr uint32_t RCC_USART2CLKSOURCE_HSI = 0x2;
inline constexpr uint32_t RCC_I2C1CLKSOURCE_PCLK1 = 0x0;    // RCC_CCIPR I2C1SEL
inline constexpr uint32_t RCC_I2C1CLKSOURCE_SYSCLK = 0x1;
inline constexpr uint32_t RCC_I2C1CLKSOURCE_HSI = 0x2;

inline constexpr uint32_t PWR_REGULATOR_VOLTAGE_SCALE1 = 0x200;  // PWR_CR1 VOS = 01
inline constexpr uint32_t PWR_REGULATOR_VOLTAGE_SCALE2 = 0x400;

inline constexpr uint32_t CLOCKSWITCH_TIMEOUT_VALUE = 5000;  // ms

extern "C" {
extern uint32_t SystemCoreClock;          // Hz; 16000000 after reset
extern const uint32_t AHBPrescTable[16];  // right shifts per RCC_CFGR HPRE value
extern const uint32_t APBPrescTable[8];   // right shifts per RCC_CFGR PPRE value

// HSE: switches the crystal oscillator on and waits up to HSE_STARTUP_TIMEOUT
// ms for it to be ready (HAL_TIMEOUT otherwise). Oscillators not named in
// OscillatorType and a PLL state of RCC_PLL_NONE are left alone.
HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef *RCC_OscInitStruct);
// Flash latency, bus dividers, SYSCLK source (waits up to 5000 ms for the
// switch); then SystemCoreClock = HCLK and HAL_InitTick(uwTickPrio).
// HAL_ERROR if the source is not ready.
HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef *RCC_ClkInitStruct, uint32_t FLatency);
HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef *PeriphClkInit);
uint32_t HAL_RCC_GetSysClockFreq(void);
uint32_t HAL_RCC_GetHCLKFreq(void);
uint32_t HAL_RCC_GetPCLK1Freq(void);
// Range 1 waits (bounded) for the regulator to settle: HAL_TIMEOUT if not.
HAL_StatusTypeDef HAL_PWREx_ControlVoltageScaling(uint32_t VoltageScaling);

// Bus clock gates. Each sets its enable bit and reads it back, so the block
// is clocked before the next access.
enum class PeripheralClock : uint8_t {
  GpioA, GpioB, GpioC, GpioD, GpioF, Syscfg, Pwr, Spi1, Usart2, I2c1,
};
void platform_enable_clock(PeripheralClock clock);

void SystemInit(void);
}

inline void __HAL_RCC_GPIOA_CLK_ENABLE() { platform_enable_clock(PeripheralClock::GpioA); }
inline void __HAL_RCC_GPIOB_CLK_ENABLE() { platform_enable_clock(PeripheralClock::GpioB); }
inline void __HAL_RCC_GPIOC_CLK_ENABLE() { platform_enable_clock(PeripheralClock::GpioC); }
inline void __HAL_RCC_GPIOD_CLK_ENABLE() { platform_enable_clock(PeripheralClock::GpioD); }
inline void __HAL_RCC_GPIOF_CLK_ENABLE() { platform_enable_clock(PeripheralClock::GpioF); }
inline void __HAL_RCC_SYSCFG_CLK_ENABLE() { platform_enable_clock(PeripheralClock::Syscfg); }
inline void __HAL_RCC_PWR_CLK_ENABLE() { platform_enable_clock(PeripheralClock::Pwr); }
inline void __HAL_RCC_SPI1_CLK_ENABLE() { platform_enable_clock(PeripheralClock::Spi1); }
inline void __HAL_RCC_USART2_CLK_ENABLE() { platform_enable_clock(PeripheralClock::Usart2); }
inline void __HAL_RCC_I2C1_CLK_ENABLE() { platform_enable_clock(PeripheralClock::I2c1); }

// ---------------------------------------------------------------------------
// GPIO

enum GPIO_PinState : uint8_t {
  GPIO_PIN_RESET = 0,
  GPIO_PIN_SET = 1,
};

struct GPIO_InitTypeDef {
  uint32_t Pin;        // mask of the pins to configure
  uint32_t Mode;       // GPIO_MODE_*
  uint32_t Pull;       // GPIO_NOPULL / GPIO_PULLUP / GPIO_PULLDOWN
  uint32_t Speed;      // GPIO_SPEED_FREQ_*
  uint32_t Alternate;  // alternate function number, AF modes only
};

inline constexpr uint16_t GPIO_PIN_0 = 0x0001;
inline constexpr uint16_t GPIO_PIN_1 = 0x0002;
inline constexpr uint16_t GPIO_PIN_2 = 0x0004;
inline constexpr uint16_t GPIO_PIN_3 = 0x0008;
inline constexpr uint16_t GPIO_PIN_4 = 0x0010;
inline constexpr uint16_t GPIO_PIN_5 = 0x0020;
inline constexpr uint16_t GPIO_PIN_6 = 0x0040;
inline constexpr uint16_t GPIO_PIN_7 = 0x0080;
inline constexpr uint16_t GPIO_PIN_8 = 0x0100;
inline constexpr uint16_t GPIO_PIN_9 = 0x0200;
inline constexpr uint16_t GPIO_PIN_10 = 0x0400;
inline constexpr uint16_t GPIO_PIN_11 = 0x0800;
inline constexpr uint16_t GPIO_PIN_12 = 0x1000;
inline constexpr uint16_t GPIO_PIN_13 = 0x2000;
inline constexpr uint16_t GPIO_PIN_14 = 0x4000;
inline constexpr uint16_t GPIO_PIN_15 = 0x8000;

// Mode encoding: bits 1..0 are the MODER value, bit 4 selects open drain.
inline constexpr uint32_t GPIO_MODE_INPUT = 0x00;
inline constexpr uint32_t GPIO_MODE_OUTPUT_PP = 0x01;
inline constexpr uint32_t GPIO_MODE_AF_PP = 0x02;
inline constexpr uint32_t GPIO_MODE_ANALOG = 0x03;
inline constexpr uint32_t GPIO_MODE_OUTPUT_OD = 0x11;
inline constexpr uint32_t GPIO_MODE_AF_OD = 0x12;

inline constexpr uint32_t GPIO_NOPULL = 0x0;
inline constexpr uint32_t GPIO_PULLUP = 0x1;
inline constexpr uint32_t GPIO_PULLDOWN = 0x2;

inline constexpr uint32_t GPIO_SPEED_FREQ_LOW = 0x0;
inline constexpr uint32_t GPIO_SPEED_FREQ_MEDIUM = 0x1;
inline constexpr uint32_t GPIO_SPEED_FREQ_HIGH = 0x2;
inline constexpr uint32_t GPIO_SPEED_FREQ_VERY_HIGH = 0x3;

inline constexpr uint32_t GPIO_AF0_SPI1 = 0;
inline constexpr uint32_t GPIO_AF1_USART2 = 1;
inline constexpr uint32_t GPIO_AF6_I2C1 = 6;
inline constexpr uint32_t GPIO_AF7_EVENTOUT = 7;

extern "C" {
// Applies the record to every pin of Pin; the mode is switched last, so an
// output enters output mode at the level written beforehand.
void HAL_GPIO_Init(GPIO_TypeDef *GPIOx, GPIO_InitTypeDef *GPIO_Init);
// Drives every pin of the mask at once (bit-set or bit-reset register).
void HAL_GPIO_WritePin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState);
GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin);
}

// ---------------------------------------------------------------------------
// SPI (polled master)

struct SPI_InitTypeDef {
  uint32_t Mode;
  uint32_t Direction;
  uint32_t DataSize;
  uint32_t CLKPolarity;
  uint32_t CLKPhase;
  uint32_t NSS;
  uint32_t BaudRatePrescaler;
  uint32_t FirstBit;
  uint32_t TIMode;
  uint32_t CRCCalculation;
  uint32_t CRCPolynomial;
  uint32_t CRCLength;
  uint32_t NSSPMode;
};

enum HAL_SPI_StateTypeDef : uint8_t {
  HAL_SPI_STATE_RESET = 0x00,
  HAL_SPI_STATE_READY = 0x01,
  HAL_SPI_STATE_BUSY = 0x02,
  HAL_SPI_STATE_BUSY_TX = 0x03,
  HAL_SPI_STATE_BUSY_RX = 0x04,
  HAL_SPI_STATE_BUSY_TX_RX = 0x05,
  HAL_SPI_STATE_ERROR = 0x06,
};

struct SPI_HandleTypeDef {
  SPI_TypeDef *Instance;
  SPI_InitTypeDef Init;
  HAL_LockTypeDef Lock;
  volatile HAL_SPI_StateTypeDef State;
  volatile uint32_t ErrorCode;
};

inline constexpr uint32_t SPI_MODE_SLAVE = 0x000;
inline constexpr uint32_t SPI_MODE_MASTER = 0x104;       // CR1 MSTR | SSI
inline constexpr uint32_t SPI_DIRECTION_2LINES = 0x0;
inline constexpr uint32_t SPI_DATASIZE_8BIT = 0x700;     // CR2 DS = 0111
inline constexpr uint32_t SPI_POLARITY_LOW = 0x0;
inline constexpr uint32_t SPI_PHASE_1EDGE = 0x0;
inline constexpr uint32_t SPI_NSS_SOFT = 0x200;          // CR1 SSM
inline constexpr uint32_t SPI_BAUDRATEPRESCALER_2 = 0x00;  // CR1 BR = 000
inline constexpr uint32_t SPI_BAUDRATEPRESCALER_4 = 0x08;
inline constexpr uint32_t SPI_BAUDRATEPRESCALER_8 = 0x10;
inline constexpr uint32_t SPI_FIRSTBIT_MSB = 0x0;
inline constexpr uint32_t SPI_TIMODE_DISABLE = 0x0;
inline constexpr uint32_t SPI_CRCCALCULATION_DISABLE = 0x0;
inline constexpr uint32_t SPI_CRC_LENGTH_DATASIZE = 0x0;
inline constexpr uint32_t SPI_NSS_PULSE_ENABLE = 0x8;    // CR2 NSSP

extern "C" {
// Calls HAL_SPI_MspInit on a handle in HAL_SPI_STATE_RESET, then applies Init.
HAL_StatusTypeDef HAL_SPI_Init(SPI_HandleTypeDef *hspi);
void HAL_SPI_MspInit(SPI_HandleTypeDef *hspi);
// Blocking. Returns after the last byte has left the shift register, with the
// receive FIFO empty and the overrun flag clear.
HAL_StatusTypeDef HAL_SPI_Transmit(SPI_HandleTypeDef *hspi, uint8_t *pData, uint16_t Size,
                                   uint32_t Timeout);
// Full duplex in this set-up: clocks out the buffer's prior content and
// stores each received byte over it. A byte that never arrives leaves the
// buffer as it was.
HAL_StatusTypeDef HAL_SPI_Receive(SPI_HandleTypeDef *hspi, uint8_t *pData, uint16_t Size,
                                  uint32_t Timeout);
HAL_StatusTypeDef HAL_SPI_TransmitReceive(SPI_HandleTypeDef *hspi, uint8_t *pTxData,
                                          uint8_t *pRxData, uint16_t Size, uint32_t Timeout);
}

// ---------------------------------------------------------------------------
// UART (polled, character by character)

struct UART_InitTypeDef {
  uint32_t BaudRate;
  uint32_t WordLength;
  uint32_t StopBits;
  uint32_t Parity;
  uint32_t Mode;
  uint32_t HwFlowCtl;
  uint32_t OverSampling;
  uint32_t OneBitSampling;
  uint32_t ClockPrescaler;
};

struct UART_AdvFeatureInitTypeDef {
  uint32_t AdvFeatureInit;
  uint32_t TxPinLevelInvert;
  uint32_t RxPinLevelInvert;
  uint32_t DataInvert;
  uint32_t Swap;
  uint32_t OverrunDisable;
  uint32_t DMADisableonRxError;
  uint32_t AutoBaudRateEnable;
  uint32_t AutoBaudRateMode;
  uint32_t MSBFirst;
};

// gState / RxState values
inline constexpr uint32_t HAL_UART_STATE_RESET = 0x00;
inline constexpr uint32_t HAL_UART_STATE_READY = 0x20;
inline constexpr uint32_t HAL_UART_STATE_BUSY = 0x24;
inline constexpr uint32_t HAL_UART_STATE_BUSY_TX = 0x21;
inline constexpr uint32_t HAL_UART_STATE_ERROR = 0xE0;

struct UART_HandleTypeDef {
  USART_TypeDef *Instance;
  UART_InitTypeDef Init;
  UART_AdvFeatureInitTypeDef AdvancedInit;
  uint32_t FifoMode;
  HAL_LockTypeDef Lock;
  volatile uint32_t gState;
  volatile uint32_t RxState;
  volatile uint32_t ErrorCode;
};

inline constexpr uint32_t UART_WORDLENGTH_8B = 0x0;
inline constexpr uint32_t UART_STOPBITS_1 = 0x0;
inline constexpr uint32_t UART_PARITY_NONE = 0x0;
inline constexpr uint32_t UART_MODE_RX = 0x4;      // CR1 RE
inline constexpr uint32_t UART_MODE_TX = 0x8;      // CR1 TE
inline constexpr uint32_t UART_MODE_TX_RX = 0xC;
inline constexpr uint32_t UART_HWCONTROL_NONE = 0x0;
inline constexpr uint32_t UART_OVERSAMPLING_16 = 0x0;
inline constexpr uint32_t UART_ONE_BIT_SAMPLE_DISABLE = 0x0;
inline constexpr uint32_t UART_PRESCALER_DIV1 = 0x0;
inline constexpr uint32_t UART_ADVFEATURE_NO_INIT = 0x0;
inline constexpr uint32_t UART_TXFIFO_THRESHOLD_1_8 = 0x0;
inline constexpr uint32_t UART_RXFIFO_THRESHOLD_1_8 = 0x0;
inline constexpr uint32_t UART_FIFOMODE_DISABLE = 0x0;
inline constexpr uint32_t UART_FIFOMODE_ENABLE = 1u << 29;  // CR1 FIFOEN
inline constexpr uint32_t HAL_UART_TIMEOUT_VALUE = 0x1FFFFFF;
inline constexpr uint32_t UART_BRR_MIN = 0x10;
inline constexpr uint32_t UART_BRR_MAX = 0xFFFF;

extern "C" {
// Calls HAL_UART_MspInit on a handle in reset state; programs frame format and
// divider ((pclk + baud/2) / baud), enables the USART and waits (bounded by
// HAL_UART_TIMEOUT_VALUE) for TEACK/REACK. HAL_ERROR for a divider outside
// UART_BRR_MIN..UART_BRR_MAX.
HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef *huart);
void HAL_UART_MspInit(UART_HandleTypeDef *huart);
// HAL_BUSY at once if the handle is locked; otherwise the USART is disabled
// for the change and its previous control settings are restored.
HAL_StatusTypeDef HAL_UARTEx_SetTxFifoThreshold(UART_HandleTypeDef *huart, uint32_t Threshold);
HAL_StatusTypeDef HAL_UARTEx_SetRxFifoThreshold(UART_HandleTypeDef *huart, uint32_t Threshold);
HAL_StatusTypeDef HAL_UARTEx_DisableFifoMode(UART_HandleTypeDef *huart);
// HAL_BUSY at once (nothing sent) if the handle is not ready. Otherwise waits
// for TXE, writes each byte, then waits for TC; all waits share one deadline
// Timeout ms after the call began (HAL_TIMEOUT). The handle is ready again
// on every return.
HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef *huart, const uint8_t *pData, uint16_t Size,
                                    uint32_t Timeout);
}

// ---------------------------------------------------------------------------
// I2C (slave endpoint, interrupt driven)

struct I2C_InitTypeDef {
  uint32_t Timing;
  uint32_t OwnAddress1;
  uint32_t AddressingMode;
  uint32_t DualAddressMode;
  uint32_t OwnAddress2;
  uint32_t OwnAddress2Masks;
  uint32_t GeneralCallMode;
  uint32_t NoStretchMode;
};

enum HAL_I2C_StateTypeDef : uint8_t {
  HAL_I2C_STATE_RESET = 0x00,
  HAL_I2C_STATE_READY = 0x20,
  HAL_I2C_STATE_BUSY = 0x24,
  HAL_I2C_STATE_BUSY_RX = 0x22,
  HAL_I2C_STATE_LISTEN = 0x28,
  HAL_I2C_STATE_ERROR = 0xE0,
};

struct I2C_HandleTypeDef;
// The routine that serves an armed transfer from the event interrupt; null
// while nothing is armed.
using I2C_TransferRoutine = HAL_StatusTypeDef (*)(I2C_HandleTypeDef *hi2c, uint32_t isr);

struct I2C_HandleTypeDef {
  I2C_TypeDef *Instance;
  I2C_InitTypeDef Init;
  uint8_t *pBuffPtr;
  uint16_t XferSize;
  volatile uint16_t XferCount;
  I2C_TransferRoutine XferISR;
  HAL_LockTypeDef Lock;
  volatile HAL_I2C_StateTypeDef State;
  volatile uint32_t ErrorCode;
};

inline constexpr uint32_t I2C_ADDRESSINGMODE_7BIT = 0x1;
inline constexpr uint32_t I2C_DUALADDRESS_DISABLE = 0x0;
inline constexpr uint32_t I2C_OA2_NOMASK = 0x0;
inline constexpr uint32_t I2C_GENERALCALL_DISABLE = 0x0;
inline constexpr uint32_t I2C_NOSTRETCH_DISABLE = 0x0;
inline constexpr uint32_t I2C_ANALOGFILTER_ENABLE = 0x0;
inline constexpr uint32_t I2C_ANALOGFILTER_DISABLE = 1u << 12;  // CR1 ANFOFF
inline constexpr uint32_t I2C_FLAG_BERR = 1u << 8;
inline constexpr uint32_t I2C_FLAG_ARLO = 1u << 9;
inline constexpr uint32_t I2C_FLAG_OVR = 1u << 10;

extern "C" {
// Calls HAL_I2C_MspInit on a handle in HAL_I2C_STATE_RESET, programs timing,
// own addresses, general call and no-stretch, enables the peripheral with
// the slave's event and error sources on (address, TXIS, RXNE, NACK, STOP,
// errors), leaves the handle READY. HAL_ERROR for null.
HAL_StatusTypeDef HAL_I2C_Init(I2C_HandleTypeDef *hi2c);
void HAL_I2C_MspInit(I2C_HandleTypeDef *hi2c);
// HAL_BUSY unless the handle is READY; the peripheral is disabled for the
// change and enabled again.
HAL_StatusTypeDef HAL_I2CEx_ConfigAnalogFilter(I2C_HandleTypeDef *hi2c, uint32_t AnalogFilter);
HAL_StatusTypeDef HAL_I2CEx_ConfigDigitalFilter(I2C_HandleTypeDef *hi2c, uint32_t DigitalFilter);
// Arms a slave reception of Size bytes served from the interrupt.
HAL_StatusTypeDef HAL_I2C_Slave_Receive_IT(I2C_HandleTypeDef *hi2c, uint8_t *pData, uint16_t Size);
// Interrupt context. The event handler runs the armed transfer routine; with
// none armed it refuses the master: a write has its address ACKed and its
// first data byte NACKed, a read gets 0xFF bytes until the master NACKs, and
// SCL is let go at every flag. The error handler clears BERR, ARLO and OVR,
// ends any armed transfer and calls HAL_I2C_ErrorCallback; it acts only
// while error interrupts are on.
void HAL_I2C_EV_IRQHandler(I2C_HandleTypeDef *hi2c);
void HAL_I2C_ER_IRQHandler(I2C_HandleTypeDef *hi2c);
// Hooks with empty weak defaults, overridden by name.
void HAL_I2C_SlaveRxCpltCallback(I2C_HandleTypeDef *hi2c);
void HAL_I2C_SlaveTxCpltCallback(I2C_HandleTypeDef *hi2c);
void HAL_I2C_AddrCallback(I2C_HandleTypeDef *hi2c, uint8_t TransferDirection, uint16_t AddrMatchCode);
void HAL_I2C_ListenCpltCallback(I2C_HandleTypeDef *hi2c);
void HAL_I2C_ErrorCallback(I2C_HandleTypeDef *hi2c);
void HAL_I2C_AbortCpltCallback(I2C_HandleTypeDef *hi2c);
}
