// Start-up, card poll loop, board and peripheral set-up, matrix scanners,
// host-link hooks and the console output function.
#include "main.h"

#include <cstdio>
#include <cstring>

#include "RFID.h"

// The three handles have static storage and so start as zero bytes. The HAL init functions read a
// zero State as "reset" and only then run their MSP hook, so a handle placed on the stack would
// need clearing first.
I2C_HandleTypeDef hi2c1;
SPI_HandleTypeDef hspi1;
UART_HandleTypeDef huart2;

uint16_t keypad_state;
uint16_t old_keypad_state;
uint16_t button_state;
uint16_t old_button_state;

uint8_t data[8];
uint16_t recv_cnt;

static void MX_GPIO_Init(void);
static void MX_I2C1_Init(void);
static void MX_SPI1_Init(void);
static void MX_USART2_UART_Init(void);

namespace {

// The pause comes before each check, so a round lasts at least 500 ms plus the time of the card
// exchange and any console output.
constexpr uint32_t kPollPeriodMs = 500;
constexpr uint32_t kConsoleTimeoutMs = 0xFFFF;

// One matrix line: a column we drive or a row we read.
struct MatrixLine {
  GPIO_TypeDef *port;
  uint16_t pin;
};

// Selects each column in turn and ORs the bit 4 * column + row of every row
// that reads low into *state, so a scan in progress shows a partial word.
void scan_matrix(const MatrixLine *columns, int columnCount, const MatrixLine *rows,
                 uint16_t *state) {
  // The caller must clear *state first, because bits are only ever set here, and rows must have
  // four entries. A pressed key ties its row to the selected column and pulls it low: column index
  // 2 with row index 1 sets bit 4 * 2 + 1 = 9, or 0x0200.
  for (int c = 0; c < columnCount; c++) {
    HAL_GPIO_WritePin(columns[c].port, columns[c].pin, GPIO_PIN_RESET);
    for (int r = 0; r < 4; r++) {
      if (HAL_GPIO_ReadPin(rows[r].port, rows[r].pin) == GPIO_PIN_RESET) {
        *state = static_cast<uint16_t>(*state | (1u << (4 * c + r)));
      }
    }
    // The column has to be released before the next one is selected. With two columns low, a key
    // in the earlier one would also be reported under the later one.
    HAL_GPIO_WritePin(columns[c].port, columns[c].pin, GPIO_PIN_SET);
  }
}

}  // namespace

int main(void) {
  // Only five bytes carry an identifier and its check byte, but the driver may store up to
  // MFRC522_MAX_LEN bytes of an answer, so the buffer must not be cut to five.
  uint8_t rfid_id[MFRC522_MAX_LEN];

  // The order matters: HAL_Init starts the tick behind every HAL timeout, the clock must be
  // settled before bus rates are derived from it, and rc522_init needs the GPIO and SPI set-up as
  // well as HAL_Delay.
  HAL_Init();
  SystemClock_Config();
  MX_GPIO_Init();
  MX_I2C1_Init();
  MX_SPI1_Init();
  MX_USART2_UART_Init();
  init_keypad();
  init_buttons();
  rc522_init();

  puts("Hello, world!\r");
  memset(rfid_id, 0, sizeof(rfid_id));

  while (true) {
    HAL_Delay(kPollPeriodMs);
    if (rc522_checkCard(rfid_id)) {
      // %x does not pad, so the byte 0x04 appears as 0x4. The check byte in rfid_id[4] is not
      // printed.
      printf("0x%x 0x%x 0x%x 0x%x\r\n", rfid_id[0], rfid_id[1], rfid_id[2], rfid_id[3]);
    }
  }
}

void SystemClock_Config(void) {
  RCC_OscInitTypeDef RCC_OscInitStruct = {};
  RCC_ClkInitTypeDef RCC_ClkInitStruct = {};

  // The regulator range is chosen before the clock switch because it limits the permitted clock
  // speed and flash wait states.
  HAL_PWREx_ControlVoltageScaling(PWR_REGULATOR_VOLTAGE_SCALE1);

  RCC_OscInitStruct.OscillatorType = RCC_OSCILLATORTYPE_HSE;
  RCC_OscInitStruct.HSEState = RCC_HSE_ON;
  RCC_OscInitStruct.PLL.PLLState = RCC_PLL_NONE;
  if (HAL_RCC_OscConfig(&RCC_OscInitStruct) != HAL_OK) {
    Error_Handler();
  }

  RCC_ClkInitStruct.ClockType = RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_PCLK1;
  RCC_ClkInitStruct.SYSCLKSource = RCC_SYSCLKSOURCE_HSE;
  RCC_ClkInitStruct.AHBCLKDivider = RCC_SYSCLK_DIV1;
  RCC_ClkInitStruct.APB1CLKDivider = RCC_HCLK_DIV1;
  // Zero wait states suit 8 MHz in range 1; a faster HCLK may need a higher latency. The HAL also
  // reprograms its tick for the new clock here.
  if (HAL_RCC_ClockConfig(&RCC_ClkInitStruct, FLASH_LATENCY_0) != HAL_OK) {
    Error_Handler();
  }
}

static void MX_I2C1_Init(void) {
  hi2c1.Instance = I2C1;
  // The timing word only fits one I2C kernel clock, so it has to be recalculated whenever that
  // clock changes.
  hi2c1.Init.Timing = 0x2000090E;
  // The HAL expects a 7-bit address shifted left by one: 0x7E becomes 0xFC.
  hi2c1.Init.OwnAddress1 = 0x7E << 1;
  hi2c1.Init.AddressingMode = I2C_ADDRESSINGMODE_7BIT;
  hi2c1.Init.DualAddressMode = I2C_DUALADDRESS_DISABLE;
  hi2c1.Init.OwnAddress2 = 0;
  hi2c1.Init.OwnAddress2Masks = I2C_OA2_NOMASK;
  hi2c1.Init.GeneralCallMode = I2C_GENERALCALL_DISABLE;
  hi2c1.Init.NoStretchMode = I2C_NOSTRETCH_DISABLE;
  if (HAL_I2C_Init(&hi2c1) != HAL_OK) {
    Error_Handler();
  }
  // The filter calls demand a handle in the ready state, so they must follow HAL_I2C_Init.
  if (HAL_I2CEx_ConfigAnalogFilter(&hi2c1, I2C_ANALOGFILTER_ENABLE) != HAL_OK) {
    Error_Handler();
  }
  if (HAL_I2CEx_ConfigDigitalFilter(&hi2c1, 0) != HAL_OK) {
    Error_Handler();
  }
}

static void MX_SPI1_Init(void) {
  hspi1.Instance = SPI1;
  hspi1.Init.Mode = SPI_MODE_MASTER;
  hspi1.Init.Direction = SPI_DIRECTION_2LINES;
  hspi1.Init.DataSize = SPI_DATASIZE_8BIT;
  // Low idle clock and sampling on the first edge make SPI mode 0, which the reader requires along
  // with MSB first.
  hspi1.Init.CLKPolarity = SPI_POLARITY_LOW;
  hspi1.Init.CLKPhase = SPI_PHASE_1EDGE;
  hspi1.Init.NSS = SPI_NSS_SOFT;  // chip select is RFID_CS, driven by the driver
  // Raising the APB clock raises this rate too. The reader accepts at most 10 Mbit/s, and
  // rc522_toCard limits its wait by counting reads, so a faster bus also shortens the time a card
  // has to answer.
  hspi1.Init.BaudRatePrescaler = SPI_BAUDRATEPRESCALER_2;  // 4 MHz from the 8 MHz APB
  hspi1.Init.FirstBit = SPI_FIRSTBIT_MSB;
  hspi1.Init.TIMode = SPI_TIMODE_DISABLE;
  hspi1.Init.CRCCalculation = SPI_CRCCALCULATION_DISABLE;
  hspi1.Init.CRCPolynomial = 7;
  hspi1.Init.CRCLength = SPI_CRC_LENGTH_DATASIZE;
  hspi1.Init.NSSPMode = SPI_NSS_PULSE_ENABLE;
  if (HAL_SPI_Init(&hspi1) != HAL_OK) {
    Error_Handler();
  }
}

static void MX_USART2_UART_Init(void) {
  huart2.Instance = USART2;
  huart2.Init.BaudRate = 115200;
  huart2.Init.WordLength = UART_WORDLENGTH_8B;
  huart2.Init.StopBits = UART_STOPBITS_1;
  huart2.Init.Parity = UART_PARITY_NONE;
  huart2.Init.Mode = UART_MODE_TX_RX;
  huart2.Init.HwFlowCtl = UART_HWCONTROL_NONE;
  huart2.Init.OverSampling = UART_OVERSAMPLING_16;
  huart2.Init.OneBitSampling = UART_ONE_BIT_SAMPLE_DISABLE;
  huart2.Init.ClockPrescaler = UART_PRESCALER_DIV1;
  huart2.AdvancedInit.AdvFeatureInit = UART_ADVFEATURE_NO_INIT;
  if (HAL_UART_Init(&huart2) != HAL_OK) {
    Error_Handler();
  }
  // The FIFO thresholds have no effect while FIFO mode is off, as the last call of this routine
  // leaves it.
  if (HAL_UARTEx_SetTxFifoThreshold(&huart2, UART_TXFIFO_THRESHOLD_1_8) != HAL_OK) {
    Error_Handler();
  }
  if (HAL_UARTEx_SetRxFifoThreshold(&huart2, UART_RXFIFO_THRESHOLD_1_8) != HAL_OK) {
    Error_Handler();
  }
  if (HAL_UARTEx_DisableFifoMode(&huart2) != HAL_OK) {
    Error_Handler();
  }
}

static void MX_GPIO_Init(void) {
  GPIO_InitTypeDef GPIO_InitStruct = {};

  // A port's registers ignore writes until its clock runs, so these lines must precede every pin
  // access.
  __HAL_RCC_GPIOF_CLK_ENABLE();
  __HAL_RCC_GPIOA_CLK_ENABLE();
  __HAL_RCC_GPIOB_CLK_ENABLE();
  __HAL_RCC_GPIOC_CLK_ENABLE();
  __HAL_RCC_GPIOD_CLK_ENABLE();

  // Levels first: each output enters its mode already at this level, so no
  // matrix column is ever driven low during start-up.
  HAL_GPIO_WritePin(RFID_CS_GPIO_Port, RFID_CS_Pin, GPIO_PIN_RESET);
  // Low keeps the reader in hard power-down until rc522_init raises the line.
  HAL_GPIO_WritePin(RFID_RST_GPIO_Port, RFID_RST_Pin, GPIO_PIN_RESET);
  HAL_GPIO_WritePin(GPIOB, COL1_Pin | KP_C2_Pin | KP_C3_Pin | KP_C4_Pin, GPIO_PIN_SET);
  HAL_GPIO_WritePin(COL2_GPIO_Port, COL2_Pin, GPIO_PIN_SET);
  HAL_GPIO_WritePin(GPIOD, COL3_Pin | KP_C1_Pin, GPIO_PIN_SET);

  // INT carries the event output; nothing raises the event yet.
  GPIO_InitStruct.Pin = INT_Pin;
  // One structure serves all blocks and keeps old values, so each block must set every field its
  // mode uses. Alternate stays set afterwards but is read only for alternate-function modes.
  GPIO_InitStruct.Mode = GPIO_MODE_AF_PP;
  GPIO_InitStruct.Pull = GPIO_NOPULL;
  GPIO_InitStruct.Speed = GPIO_SPEED_FREQ_LOW;
  GPIO_InitStruct.Alternate = GPIO_AF7_EVENTOUT;
  HAL_GPIO_Init(INT_GPIO_Port, &GPIO_InitStruct);

  GPIO_InitStruct.Pin = RFID_CS_Pin;
  GPIO_InitStruct.Mode = GPIO_MODE_OUTPUT_PP;
  GPIO_InitStruct.Pull = GPIO_NOPULL;
  GPIO_InitStruct.Speed = GPIO_SPEED_FREQ_LOW;
  HAL_GPIO_Init(RFID_CS_GPIO_Port, &GPIO_InitStruct);

  GPIO_InitStruct.Pin = HALL_Pin | CLOSE_Pin;
  // Analog mode switches off the digital input stage, so HAL_GPIO_ReadPin cannot be used on these
  // two pins.
  GPIO_InitStruct.Mode = GPIO_MODE_ANALOG;
  GPIO_InitStruct.Pull = GPIO_NOPULL;
  HAL_GPIO_Init(GPIOB, &GPIO_InitStruct);

  GPIO_InitStruct.Pin = RFID_RST_Pin;
  GPIO_InitStruct.Mode = GPIO_MODE_OUTPUT_PP;
  GPIO_InitStruct.Pull = GPIO_NOPULL;
  GPIO_InitStruct.Speed = GPIO_SPEED_FREQ_LOW;
  HAL_GPIO_Init(RFID_RST_GPIO_Port, &GPIO_InitStruct);

  GPIO_InitStruct.Pin = SWT1_Pin | SWT2_Pin;
  GPIO_InitStruct.Mode = GPIO_MODE_INPUT;
  GPIO_InitStruct.Pull = GPIO_NOPULL;
  HAL_GPIO_Init(GPIOB, &GPIO_InitStruct);

  GPIO_InitStruct.Pin = COL1_Pin | KP_C2_Pin | KP_C3_Pin | KP_C4_Pin;
  // Open drain means a column is either pulled low or let go. With push-pull outputs, two keys
  // pressed in one row would short a high column to the low one.
  GPIO_InitStruct.Mode = GPIO_MODE_OUTPUT_OD;
  GPIO_InitStruct.Pull = GPIO_NOPULL;
  GPIO_InitStruct.Speed = GPIO_SPEED_FREQ_LOW;
  HAL_GPIO_Init(GPIOB, &GPIO_InitStruct);

  GPIO_InitStruct.Pin = COL2_Pin;
  GPIO_InitStruct.Mode = GPIO_MODE_OUTPUT_OD;
  GPIO_InitStruct.Pull = GPIO_NOPULL;
  GPIO_InitStruct.Speed = GPIO_SPEED_FREQ_LOW;
  HAL_GPIO_Init(COL2_GPIO_Port, &GPIO_InitStruct);

  GPIO_InitStruct.Pin = SWT3_Pin | SWT4_Pin;
  GPIO_InitStruct.Mode = GPIO_MODE_INPUT;
  GPIO_InitStruct.Pull = GPIO_NOPULL;
  HAL_GPIO_Init(GPIOC, &GPIO_InitStruct);

  GPIO_InitStruct.Pin = ROW1_Pin | ROW2_Pin | ROW3_Pin;
  GPIO_InitStruct.Mode = GPIO_MODE_INPUT;
  // The pull-ups give an open row a high level, which scan_matrix takes as "not pressed".
  GPIO_InitStruct.Pull = GPIO_PULLUP;
  HAL_GPIO_Init(GPIOA, &GPIO_InitStruct);

  // ROW4 has no internal pull: the board holds its level.
  GPIO_InitStruct.Pin = ROW4_Pin | TOUCH_Pin;
  GPIO_InitStruct.Mode = GPIO_MODE_INPUT;
  GPIO_InitStruct.Pull = GPIO_NOPULL;
  HAL_GPIO_Init(GPIOD, &GPIO_InitStruct);

  GPIO_InitStruct.Pin = COL3_Pin | KP_C1_Pin;
  GPIO_InitStruct.Mode = GPIO_MODE_OUTPUT_OD;
  GPIO_InitStruct.Pull = GPIO_NOPULL;
  GPIO_InitStruct.Speed = GPIO_SPEED_FREQ_LOW;
  HAL_GPIO_Init(GPIOD, &GPIO_InitStruct);

  GPIO_InitStruct.Pin = KP_R1_Pin | KP_R2_Pin | KP_R3_Pin | KP_R4_Pin;
  GPIO_InitStruct.Mode = GPIO_MODE_INPUT;
  GPIO_InitStruct.Pull = GPIO_PULLUP;
  HAL_GPIO_Init(GPIOB, &GPIO_InitStruct);
}

void init_keypad(void) {
  HAL_GPIO_WritePin(KP_C1_GPIO_Port, KP_C1_Pin, GPIO_PIN_SET);
  HAL_GPIO_WritePin(KP_C2_GPIO_Port, KP_C2_Pin, GPIO_PIN_SET);
  HAL_GPIO_WritePin(KP_C3_GPIO_Port, KP_C3_Pin, GPIO_PIN_SET);
  HAL_GPIO_WritePin(KP_C4_GPIO_Port, KP_C4_Pin, GPIO_PIN_SET);
}

void init_buttons(void) {
  HAL_GPIO_WritePin(COL1_GPIO_Port, COL1_Pin, GPIO_PIN_SET);
  HAL_GPIO_WritePin(COL2_GPIO_Port, COL2_Pin, GPIO_PIN_SET);
  HAL_GPIO_WritePin(COL3_GPIO_Port, COL3_Pin, GPIO_PIN_SET);
}

// The order of both tables fixes the bit numbers, so swapping entries renumbers the keys for every
// reader of keypad_state.
void scan_keypad(void) {
  const MatrixLine columns[] = {{KP_C1_GPIO_Port, KP_C1_Pin},
                                {KP_C2_GPIO_Port, KP_C2_Pin},
                                {KP_C3_GPIO_Port, KP_C3_Pin},
                                {KP_C4_GPIO_Port, KP_C4_Pin}};
  const MatrixLine rows[] = {{KP_R1_GPIO_Port, KP_R1_Pin},
                             {KP_R2_GPIO_Port, KP_R2_Pin},
                             {KP_R3_GPIO_Port, KP_R3_Pin},
                             {KP_R4_GPIO_Port, KP_R4_Pin}};
  // The old word must be saved before the clear. The pair then shows changes: with old 0x0001 and
  // new 0x0201, new & ~old gives 0x0200, the key just pressed.
  old_keypad_state = keypad_state;
  keypad_state = 0;
  scan_matrix(columns, 4, rows, &keypad_state);
}

// Works like scan_keypad, but with three columns the highest bit is 4 * 2 + 3 = 11.
void scan_buttons(void) {
  const MatrixLine columns[] = {{COL1_GPIO_Port, COL1_Pin},
                                {COL2_GPIO_Port, COL2_Pin},
                                {COL3_GPIO_Port, COL3_Pin}};
  const MatrixLine rows[] = {{ROW1_GPIO_Port, ROW1_Pin},
                             {ROW2_GPIO_Port, ROW2_Pin},
                             {ROW3_GPIO_Port, ROW3_Pin},
                             {ROW4_GPIO_Port, ROW4_Pin}};
  old_button_state = button_state;
  button_state = 0;
  scan_matrix(columns, 3, rows, &button_state);
}

// Replaces the HAL's weak default by symbol name, hence the C linkage. The HAL calls it from
// interrupt context, so it must stay short.
extern "C" void HAL_I2C_SlaveRxCpltCallback(I2C_HandleTypeDef *hi2c) {
  (void)hi2c;  // the only I2C handle is hi2c1
  recv_cnt = static_cast<uint16_t>(recv_cnt + 1);
}

void send_iterupt(void) {}

// Each character blocks its caller: ten bits at 115200 baud take about 87 us, so a 20-character
// line costs roughly 1.7 ms, also when the card driver prints in mid-exchange.
PUTCHAR_PROTOTYPE {
  uint8_t byte = static_cast<uint8_t>(ch);
  HAL_UART_Transmit(&huart2, &byte, 1, kConsoleTimeoutMs);
  return ch;
}

void printBinary(uint16_t num) {
  // The index must be signed, or i >= 0 would never become false. For example, 0x0201 prints as
  // 0000001000000001.
  for (int i = 15; i >= 0; i--) {
    printf("%d", (num >> i) & 1);
  }
  puts("\r");
}

void Error_Handler(void) {
  // With interrupts masked the HAL tick stands still too, so HAL_Delay or any tick-based timeout
  // added after this line would never end.
  __disable_irq();
  while (true) {
    // Keeps the loop: C++ may drop a loop without side effects.
    __asm__ volatile("");
  }
}
