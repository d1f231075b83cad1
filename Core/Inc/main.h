// Main module: board pin names and what the application modules share.
#pragma once

#include <cstdint>

#include "platform.h"

// ---------------------------------------------------------------------------
// Board pin map. The ports are macros because the backend decides what GPIOA
// and friends are (a fixed address on the chip, a plain object on the host).

inline constexpr uint16_t INT_Pin = GPIO_PIN_1;
#define INT_GPIO_Port GPIOA
inline constexpr uint16_t RFID_CS_Pin = GPIO_PIN_4;
#define RFID_CS_GPIO_Port GPIOA
inline constexpr uint16_t HALL_Pin = GPIO_PIN_0;
#define HALL_GPIO_Port GPIOB
inline constexpr uint16_t CLOSE_Pin = GPIO_PIN_1;
#define CLOSE_GPIO_Port GPIOB
inline constexpr uint16_t RFID_RST_Pin = GPIO_PIN_2;
#define RFID_RST_GPIO_Port GPIOB
inline constexpr uint16_t SWT1_Pin = GPIO_PIN_10;
#define SWT1_GPIO_Port GPIOB
inline constexpr uint16_t SWT2_Pin = GPIO_PIN_11;
#define SWT2_GPIO_Port GPIOB
inline constexpr uint16_t COL1_Pin = GPIO_PIN_15;
#define COL1_GPIO_Port GPIOB
inline constexpr uint16_t COL2_Pin = GPIO_PIN_8;
#define COL2_GPIO_Port GPIOA
inline constexpr uint16_t SWT3_Pin = GPIO_PIN_6;
#define SWT3_GPIO_Port GPIOC
inline constexpr uint16_t SWT4_Pin = GPIO_PIN_7;
#define SWT4_GPIO_Port GPIOC
inline constexpr uint16_t ROW1_Pin = GPIO_PIN_11;
#define ROW1_GPIO_Port GPIOA
inline constexpr uint16_t ROW2_Pin = GPIO_PIN_12;
#define ROW2_GPIO_Port GPIOA
inline constexpr uint16_t ROW3_Pin = GPIO_PIN_15;
#define ROW3_GPIO_Port GPIOA
inline constexpr uint16_t ROW4_Pin = GPIO_PIN_0;
#define ROW4_GPIO_Port GPIOD
inline constexpr uint16_t COL3_Pin = GPIO_PIN_1;
#define COL3_GPIO_Port GPIOD
inline constexpr uint16_t TOUCH_Pin = GPIO_PIN_2;
#define TOUCH_GPIO_Port GPIOD
inline constexpr uint16_t KP_C1_Pin = GPIO_PIN_3;
#define KP_C1_GPIO_Port GPIOD
inline constexpr uint16_t KP_C2_Pin = GPIO_PIN_3;
#define KP_C2_GPIO_Port GPIOB
inline constexpr uint16_t KP_C3_Pin = GPIO_PIN_4;
#define KP_C3_GPIO_Port GPIOB
inline constexpr uint16_t KP_C4_Pin = GPIO_PIN_5;
#define KP_C4_GPIO_Port GPIOB
inline constexpr uint16_t KP_R1_Pin = GPIO_PIN_6;
#define KP_R1_GPIO_Port GPIOB
inline constexpr uint16_t KP_R2_Pin = GPIO_PIN_7;
#define KP_R2_GPIO_Port GPIOB
inline constexpr uint16_t KP_R3_Pin = GPIO_PIN_8;
#define KP_R3_GPIO_Port GPIOB
inline constexpr uint16_t KP_R4_Pin = GPIO_PIN_9;
#define KP_R4_GPIO_Port GPIOB

// ---------------------------------------------------------------------------
// Console output function: _write hands every byte of stdout to it.
#define PUTCHAR_PROTOTYPE int __io_putchar(int ch)

// C linkage throughout: the image's symbols carry the firmware's own names.
extern "C" {
// Peripheral handles, zero until their MX_..._Init routine fills them.
extern I2C_HandleTypeDef hi2c1;
extern SPI_HandleTypeDef hspi1;
extern UART_HandleTypeDef huart2;

// Matrix state words: a set bit is a pressed key, bit 4 * (column - 1) +
// (row - 1). Written only by scan_keypad / scan_buttons.
extern uint16_t keypad_state;
extern uint16_t old_keypad_state;
extern uint16_t button_state;  // bits 12..15 always 0 (three columns)
extern uint16_t old_button_state;

// Host link: completed slave receptions (wraps at 65536), written only in
// the I2C1 interrupt; and the endpoint's buffer, which nothing arms yet.
extern uint16_t recv_cnt;
extern uint8_t data[8];

// Fatal trap of the set-up code: masks interrupts and never returns.
[[noreturn]] void Error_Handler(void);

// Sends the low byte of ch on USART2 (blocking, 65535 ms deadline) and
// returns ch whether or not it went out.
PUTCHAR_PROTOTYPE;

// HSE 8 MHz as SYSCLK, HCLK = PCLK1 = 8 MHz, regulator range 1.
void SystemClock_Config(void);

// Release every keypad / button matrix column (open drain high).
void init_keypad(void);
void init_buttons(void);
// Scan a matrix into its state word, moving the previous word to old_*.
// Thread context only; every column is released again on return.
void scan_keypad(void);
void scan_buttons(void);

// Prints num as 16 binary digits, most significant first, then CR LF.
void printBinary(uint16_t num);
// Signal towards the host on INT; nothing is defined for it yet.
void send_iterupt(void);
}  // extern "C"
