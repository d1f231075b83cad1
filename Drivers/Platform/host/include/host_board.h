// The host backend's board: virtual time, the peripheral models behind the
// platform API, fault injection and time-stamped traces for tests.
//
// The firmware's own globals (handles, uwTick, SystemCoreClock) make the board
// process-wide, so there is exactly one: Board::instance(). Virtual time moves
// only inside platform calls: SPI bytes take their wire time at the programmed
// SCK plus an estimate of the chip backend's CPU cost per call, UART characters
// their frame time at the programmed divider, waits (HAL_Delay, flag polls with
// a time-out) as many SysTick periods as they spin.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "models/board_world.h"
#include "models/i2c_bus.h"
#include "models/scenario.h"
#include "models/sim_time.h"
#include "models/spi_device.h"
#include "platform.h"

namespace host {

using models::Picoseconds;

// Every platform call that returns a status. Board::calls() records them;
// Board::failCall() makes one of them fail.
enum class PlatformCall : uint8_t {
  HalInit,
  HalInitTick,
  RccOscConfig,
  RccClockConfig,
  RccPeriphClkConfig,
  PwrVoltageScaling,
  SpiInit,
  SpiTransmit,
  SpiReceive,
  SpiTransmitReceive,
  UartInit,
  UartSetTxFifoThreshold,
  UartSetRxFifoThreshold,
  UartDisableFifoMode,
  UartTransmit,
  I2cInit,
  I2cAnalogFilter,
  I2cDigitalFilter,
  I2cSlaveReceiveIt,
};
const char* toString(PlatformCall call);

// One HAL_GPIO_WritePin.
struct PinWrite {
  Picoseconds at;
  char port;  // 'A'..'F'
  uint16_t mask;
  bool level;
};

// One HAL_GPIO_Init.
struct PinSetup {
  Picoseconds at;
  char port;
  uint16_t mask;
  uint32_t mode, pull, speed, alternate;
};

// The bytes of one RFID_CS low..high window (start: the line went low; end:
// it went high). Bytes clocked while RFID_CS was high reach no device; they
// are kept as frames of their own with chip_selected false and MISO 0xFF.
struct SpiFrame {
  Picoseconds start, end;
  std::vector<uint8_t> mosi, miso;
  bool chip_selected = true;
};

struct CallRecord {
  Picoseconds at;  // when the call returned
  PlatformCall call;
  HAL_StatusTypeDef result;
  bool injected;   // the result came from failCall()
};

// A pin as the backend sees it: its set-up and both of its levels.
struct PinState {
  uint32_t mode;       // GPIO_MODE_* (MODER value, plus 0x10 for open drain)
  uint32_t pull;       // GPIO_NOPULL / GPIO_PULLUP / GPIO_PULLDOWN
  uint32_t speed;
  uint32_t alternate;
  bool output_level;   // the output data register's bit
  bool input_level;    // what HAL_GPIO_ReadPin returns now
};

enum class I2cHandler : uint8_t { Event, Error };
struct I2cHandlerRun {
  Picoseconds at;
  I2cHandler handler;
  uint32_t isr;  // I2C1 ISR as the handler found it
};

// Thrown by __disable_irq() once PRIMASK is set. The firmware masks interrupts
// only in its fatal trap, which then spins for ever; in this host model
// nothing (no tick, no interrupt, no debugger) can reach such a thread any
// more, so the spin is replaced by unwinding to runFirmware(). Also thrown by
// a wait for the tick (HAL_Delay, a time-out) while SysTick is off or masked
// and the run has no end: that wait could never finish either.
struct FirmwareStopped {
  std::string reason;
  Picoseconds at;
};

// Thrown from any advance of virtual time that reaches the end of the run
// (the scenario's `end` event or Board::setTimeLimit()).
struct RunEnded {
  Picoseconds at;
};

class Board {
 public:
  static Board& instance();

  // Power-on reset of everything the backend owns: virtual time 0, uwTick 0,
  // uwTickFreq 1, uwTickPrio 4, SystemCoreClock 16000000 (defined by the
  // application's system file, reset here as well), RCC/PWR/FLASH/SYSCFG at
  // their reset values, pins in their reset state, NVIC cleared, SysTick off,
  // PRIMASK clear, the model of the C library's stdout back to "no buffer",
  // the RAM arena zeroed, traces cleared, injected failures and time limit
  // cleared, crystal present, UART not stuck, the world rebuilt from
  // `scenario`. Not reset: the application's own statics (its handles, the
  // heap break of its _sbrk); a test that runs the firmware twice in one
  // process must put those back itself.
  void reset(models::Scenario scenario = {}, uint32_t seed = 1);

  models::BoardWorld& world();
  Picoseconds now() const;

  // Moves virtual time forward by `duration`, applying scenario events on the
  // way and calling SysTick_Handler() at every SysTick period boundary while
  // SysTick runs and PRIMASK is clear. Throws RunEnded at the end of the run.
  void advance(Picoseconds duration);
  // Ends the run at `limit` (in addition to the scenario's `end`, if any).
  void setTimeLimit(std::optional<Picoseconds> limit);
  // Asked whenever virtual time is to move (at least once a SysTick period
  // while the firmware waits for the tick): when it answers true, the run
  // ends there (RunEnded), as a tool's stop signal asks. Cleared by reset().
  void setStopRequest(std::function<bool()> stop);

  // The nth call of `call` from now (1 = the next one) returns `status`
  // without doing its work. Several injections may be pending at once.
  void failCall(PlatformCall call, HAL_StatusTypeDef status, int nth = 1);

  // Replaces the device behind RFID_CS/RFID_RST (nullptr: the world's reader).
  // The replacement sees select() and transfer() only; the reset line goes to
  // the world's reader in either case.
  void setSpiDevice(models::SpiDevice* device);
  void setCrystalPresent(bool present);  // false: HSE never gets ready
  void setUartStuck(bool stuck);         // TXE and TC never come

  // Called with each console byte as it arrives (end of its stop bit).
  void setConsoleListener(std::function<void(uint8_t value, Picoseconds at)> listener);
  // When set, pin writes and SPI frames are printed there as they happen.
  void setTraceStream(std::ostream* out);

  const std::vector<PinWrite>& pinWrites() const;
  const std::vector<PinSetup>& pinSetups() const;
  const std::vector<SpiFrame>& spiFrames() const;  // completed windows only
  const std::vector<CallRecord>& calls() const;
  const std::vector<I2cHandlerRun>& i2cHandlerRuns() const;

  PinState pin(char port, int number) const;
  bool interruptsMasked() const;
  bool irqEnabled(IRQn_Type irq) const;
  uint8_t irqPriority(IRQn_Type irq) const;  // level 0..3 (SysTick_IRQn too)

  bool sysTickRunning() const;
  uint32_t sysTickReload() const;
  uint32_t hclkHz() const;      // the clock the core really runs at
  uint32_t flashAcr() const;    // FLASH_ACR (prefetch bit 8, latency bits 2..0)
  uint32_t& syscfgCfgr1();      // SYSCFG_CFGR1, writable so tests can preset bits
  uint32_t clockEnables() const;  // bit (1 << PeripheralClock value) per enabled clock
  I2C_TypeDef& i2c1Registers();   // tests set ISR flags, then call I2C1_IRQHandler()
  // The host controller on I2C1: runs the scenario's host events (and
  // whatever it is given) against I2C1 in virtual time and records each
  // transaction. I2C1's interrupt calls I2C1_IRQHandler() at the bus time
  // of its flag while the NVIC line is enabled and PRIMASK clear; the
  // handler takes no virtual time, so the host never sees SCL stretched.
  models::I2cBusMaster& busMaster();

  // Backend internals, used by the platform implementation.
  struct State;
  State& state();

 private:
  Board();
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;
  State* state_;
};

// Runs the firmware's main (built for the host as `halyard_firmware_main`,
// see the build seams in Drivers/Platform/host/CMakeLists.txt) on the board
// as it is (call Board::reset() first) until the run ends or the firmware
// stops. Needs the application library linked in, with
// halyard_link_host_firmware(<target>) in CMake.
struct RunResult {
  bool ended = false;                      // RunEnded reached
  std::optional<FirmwareStopped> stopped;  // the firmware masked interrupts
  bool returned = false;                   // main returned (it never should)
};
RunResult runFirmware();

}  // namespace host

// The firmware's main, renamed by the build seam (C linkage, see
// host_firmware_shim.h).
extern "C" int halyard_firmware_main(void);

// The application's SysTick handler, called by the board at each tick.
extern "C" void SysTick_Handler(void);
extern "C" void I2C1_IRQHandler(void);
