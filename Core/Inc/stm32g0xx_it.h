// Exception and interrupt handlers the vector table binds by name.
#pragma once

extern "C" {
[[noreturn]] void NMI_Handler(void);
[[noreturn]] void HardFault_Handler(void);
void SVC_Handler(void);
void PendSV_Handler(void);
// Advances the HAL's millisecond tick.
void SysTick_Handler(void);
// One vector for events and errors: BERR/ARLO/OVR go to the error handler,
// everything else to the event handler.
void I2C1_IRQHandler(void);
}
