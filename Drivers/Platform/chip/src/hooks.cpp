// Default hooks: empty, weak, replaced by an application function of the same
// name at link time.
#include "platform.h"

extern "C" {
__attribute__((weak)) void HAL_MspInit(void) {}
__attribute__((weak)) void HAL_SPI_MspInit(SPI_HandleTypeDef *) {}
__attribute__((weak)) void HAL_UART_MspInit(UART_HandleTypeDef *) {}
__attribute__((weak)) void HAL_I2C_MspInit(I2C_HandleTypeDef *) {}
__attribute__((weak)) void HAL_I2C_SlaveRxCpltCallback(I2C_HandleTypeDef *) {}
__attribute__((weak)) void HAL_I2C_SlaveTxCpltCallback(I2C_HandleTypeDef *) {}
__attribute__((weak)) void HAL_I2C_AddrCallback(I2C_HandleTypeDef *, uint8_t, uint16_t) {}
__attribute__((weak)) void HAL_I2C_ListenCpltCallback(I2C_HandleTypeDef *) {}
__attribute__((weak)) void HAL_I2C_ErrorCallback(I2C_HandleTypeDef *) {}
__attribute__((weak)) void HAL_I2C_AbortCpltCallback(I2C_HandleTypeDef *) {}
}
