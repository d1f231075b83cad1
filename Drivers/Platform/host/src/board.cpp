// The host board: virtual time, SysTick, scenario events, traces.
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

#include "board_state.h"

namespace host {

namespace registers {
GPIO_TypeDef gpio_a;
GPIO_TypeDef gpio_b;
GPIO_TypeDef gpio_c;
GPIO_TypeDef gpio_d;
GPIO_TypeDef gpio_f;
SPI_TypeDef spi1;
USART_TypeDef usart2;
I2C_TypeDef i2c1;
}  // namespace registers

// Clears each block to zero before setting its non-zero reset values, so nothing a previous run
// left in a register survives. The GPIO ports are reset separately by resetGpioRegisters().
void resetPeripheralRegisters() {
  namespace reset = models::stm32g070::reset;
  registers::spi1 = SPI_TypeDef{};
  registers::spi1.CR2 = reset::kSpiCr2;
  registers::spi1.SR = reset::kSpiSr;
  registers::spi1.CRCPR = reset::kSpiCrcpr;
  registers::spi1.I2SPR = reset::kSpiI2spr;
  registers::usart2 = USART_TypeDef{};
  registers::usart2.ISR = reset::kUsartIsr;
  registers::i2c1 = I2C_TypeDef{};
  registers::i2c1.ISR = reset::kI2cIsr;
}

namespace {

// Maps the firmware's RAM at its address on the chip. The link options of
// the backend bind _end/_estack/_Min_Stack_Size to addresses in it.
uint8_t* mapRamArena() {
  void* wanted = reinterpret_cast<void*>(kRamBase);
  void* got = mmap(wanted, kRamSize, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  // MAP_FIXED_NOREPLACE fails rather than replace an existing mapping, and a kernel that doesn't
  // know the flag may return another address. This one comparison catches both cases.
  if (got != wanted) {
    std::fprintf(stderr, "host board: cannot map the firmware RAM at 0x%lx\n",
                 static_cast<unsigned long>(kRamBase));
    std::abort();
  }
  return static_cast<uint8_t*>(got);
}

std::string formatTime(Picoseconds at) {
  char text[32];
  // Dividing by 1e9 turns picoseconds into milliseconds: a count of 1500000000 prints as 1.500000
  // ms.
  std::snprintf(text, sizeof text, "%14.6f ms", static_cast<double>(at.count()) / 1e9);
  return text;
}

}  // namespace

const char* toString(PlatformCall call) {
  switch (call) {
    case PlatformCall::HalInit: return "HAL_Init";
    case PlatformCall::HalInitTick: return "HAL_InitTick";
    case PlatformCall::RccOscConfig: return "HAL_RCC_OscConfig";
    case PlatformCall::RccClockConfig: return "HAL_RCC_ClockConfig";
    case PlatformCall::RccPeriphClkConfig: return "HAL_RCCEx_PeriphCLKConfig";
    case PlatformCall::PwrVoltageScaling: return "HAL_PWREx_ControlVoltageScaling";
    case PlatformCall::SpiInit: return "HAL_SPI_Init";
    case PlatformCall::SpiTransmit: return "HAL_SPI_Transmit";
    case PlatformCall::SpiReceive: return "HAL_SPI_Receive";
    case PlatformCall::SpiTransmitReceive: return "HAL_SPI_TransmitReceive";
    case PlatformCall::UartInit: return "HAL_UART_Init";
    case PlatformCall::UartSetTxFifoThreshold: return "HAL_UARTEx_SetTxFifoThreshold";
    case PlatformCall::UartSetRxFifoThreshold: return "HAL_UARTEx_SetRxFifoThreshold";
    case PlatformCall::UartDisableFifoMode: return "HAL_UARTEx_DisableFifoMode";
    case PlatformCall::UartTransmit: return "HAL_UART_Transmit";
    case PlatformCall::I2cInit: return "HAL_I2C_Init";
    case PlatformCall::I2cAnalogFilter: return "HAL_I2CEx_ConfigAnalogFilter";
    case PlatformCall::I2cDigitalFilter: return "HAL_I2CEx_ConfigDigitalFilter";
    case PlatformCall::I2cSlaveReceiveIt: return "HAL_I2C_Slave_Receive_IT";
  }
  return "?";
}

Board& Board::instance() {
  static Board board;
  return board;
}

// The arena must be mapped before reset(), which clears it through its fixed address. A second
// Board in the same process would find the range taken and abort in mapRamArena().
Board::Board() : state_(new State) {
  mapRamArena();
  reset();
}

Board::~Board() {
  delete state_;
}

Board::State& Board::state() {
  return *state_;
}

// Replaces the whole State, so time limit, stop request, listener, trace stream, device override
// and injected failures return to their defaults and must be set again afterwards. References into
// the old State dangle once it is deleted. Only the reset hooks are carried over, because the
// parts that registered them do so once and outlive the State.
void Board::reset(models::Scenario scenario, uint32_t seed) {
  std::vector<std::function<void()>> hooks = std::move(state_->reset_hooks);
  delete state_;
  state_ = new State;
  state_->reset_hooks = std::move(hooks);
  State& s = *state_;
  // The end must be read before the scenario is moved into the world on the next line.
  s.scenario_end = scenario.end();
  s.world = std::make_unique<models::BoardWorld>(std::move(scenario), seed);
  s.buildI2cBus();

  // These variables are globals outside State, so a new State doesn't reset them.
  uwTick = 0;
  uwTickFreq = HAL_TICK_FREQ_DEFAULT;
  uwTickPrio = 1u << __NVIC_PRIO_BITS;
  SystemCoreClock = kHsiHz;

  resetGpioRegisters();
  resetPeripheralRegisters();
  std::memset(reinterpret_cast<void*>(kRamBase), 0, kRamSize);
  // The hooks run after the RAM is cleared. The stdout model, for example, drops its pointer to a
  // buffer in that RAM and sets itself up again on the next output.
  for (auto& hook : s.reset_hooks) {
    hook();
  }
  s.world->advanceTo(s.now);
  s.refreshInputs();
}

models::BoardWorld& Board::world() {
  return *state_->world;
}

Picoseconds Board::now() const {
  return state_->now;
}

void Board::advance(Picoseconds duration) {
  state_->advanceTo(state_->now + duration);
}

void Board::setTimeLimit(std::optional<Picoseconds> limit) {
  state_->time_limit = limit;
}

// The request is polled once at the start of each advanceTo(), not at the steps inside it.
void Board::setStopRequest(std::function<bool()> stop) {
  state_->stop_request = std::move(stop);
}

void Board::failCall(PlatformCall call, HAL_StatusTypeDef status, int nth) {
  // State::call() decrements the count before comparing it with zero, so nth = 1 fails the next
  // call, and a smaller value could never match. A call that fails this way skips its work and
  // leaves the modelled state as it was.
  if (nth >= 1) {
    state_->injected[call].emplace_back(nth, status);
  }
}

// The board doesn't own the device, which must stay alive while it is set. Null goes back to the
// world's reader.
void Board::setSpiDevice(models::SpiDevice* device) {
  state_->spi_device_override = device;
}

void Board::setCrystalPresent(bool present) {
  State& s = *state_;
  s.crystal_present = present;
  // An empty ready time means never ready. If the crystal comes back while the oscillator is on,
  // the full start-up time counts from now; a ready time already set is kept.
  if (!present) {
    s.hse_ready_at.reset();
  } else if (s.hse_on && !s.hse_ready_at) {
    s.hse_ready_at = s.now + models::stm32g070::kHseStartup;
  }
}

void Board::setUartStuck(bool stuck) {
  state_->uart_stuck = stuck;
}

void Board::setConsoleListener(std::function<void(uint8_t, Picoseconds)> listener) {
  state_->console_listener = std::move(listener);
}

void Board::setTraceStream(std::ostream* out) {
  state_->trace = out;
}

// These references point into the current State, so copy what is needed before calling reset().
const std::vector<PinWrite>& Board::pinWrites() const { return state_->pin_writes; }
const std::vector<PinSetup>& Board::pinSetups() const { return state_->pin_setups; }
const std::vector<SpiFrame>& Board::spiFrames() const { return state_->spi_frames; }
const std::vector<CallRecord>& Board::calls() const { return state_->calls; }
const std::vector<I2cHandlerRun>& Board::i2cHandlerRuns() const {
  return state_->i2c_handler_runs;
}

// MODER, PUPDR and OSPEEDR hold two bits per pin, OTYPER and ODR one, and AFR four bits in two
// words. For pin 10 the two-bit fields start at bit 20 and the alternate function is in AFR[1],
// bits 8 to 11.
PinState Board::pin(char port, int number) const {
  const GPIO_TypeDef& gpio = gpioPort(port);
  const int shift2 = 2 * number;
  const uint32_t moder = (gpio.MODER >> shift2) & 3u;
  const bool open_drain = ((gpio.OTYPER >> number) & 1u) != 0;
  PinState pin{};
  // Open drain counts only for output (1) and alternate function (2), giving 0x11 and 0x12 as in
  // the HAL's mode constants.
  pin.mode = moder | ((moder == 1 || moder == 2) && open_drain ? 0x10u : 0u);
  pin.pull = (gpio.PUPDR >> shift2) & 3u;
  pin.speed = (gpio.OSPEEDR >> shift2) & 3u;
  pin.alternate = (gpio.AFR[number / 8] >> (4 * (number % 8))) & 0xFu;
  pin.output_level = ((gpio.ODR >> number) & 1u) != 0;
  pin.input_level = state_->inputLevel(port, number);
  return pin;
}

bool Board::interruptsMasked() const { return state_->primask; }

bool Board::irqEnabled(IRQn_Type irq) const {
  if (irq == SysTick_IRQn) {
    return state_->systick_enabled;
  }
  // Core exceptions have negative numbers, so the sign test must come before the shift.
  return irq >= 0 && ((state_->nvic_enabled >> irq) & 1u) != 0;
}

uint8_t Board::irqPriority(IRQn_Type irq) const {
  if (irq == SysTick_IRQn) {
    return state_->systick_priority;
  }
  return irq >= 0 ? state_->nvic_priority[static_cast<size_t>(irq)] : 0;
}

bool Board::sysTickRunning() const { return state_->systick_enabled; }
uint32_t Board::sysTickReload() const { return state_->systick_reload; }
uint32_t Board::hclkHz() const { return state_->hclkHz(); }
uint32_t Board::flashAcr() const { return state_->flash_acr; }
uint32_t& Board::syscfgCfgr1() { return state_->syscfg_cfgr1; }
uint32_t Board::clockEnables() const { return state_->clock_enables; }
I2C_TypeDef& Board::i2c1Registers() { return registers::i2c1; }
models::I2cBusMaster& Board::busMaster() { return *state_->bus_master; }

// ---------------------------------------------------------------------------
// State

models::SpiDevice& Board::State::spiDevice() {
  if (spi_device_override != nullptr) {
    return *spi_device_override;
  }
  return world->reader();
}

uint32_t Board::State::sysclkHz() const {
  if (sysclk_source == RCC_SYSCLKSOURCE_HSE) {
    return kHseHz;
  }
  return models::stm32g070::hsiSysHz(hsi_div);
}

uint32_t Board::State::hclkHz() const {
  return models::stm32g070::ahbClockHz(sysclkHz(), hpre);
}

uint32_t Board::State::pclkHz() const {
  return models::stm32g070::apbClockHz(hclkHz(), ppre);
}

Picoseconds Board::State::cycles(uint32_t count) const {
  return models::clockCycles(count, hclkHz());
}

Picoseconds Board::State::sysTickPeriod() const {
  // The counter runs from the reload value down to and including zero, hence the extra cycle: a
  // reload of 15999 at 16 MHz gives 1 ms.
  return models::clockCycles(static_cast<uint64_t>(systick_reload) + 1, hclkHz());
}

// Call this after the clock fields have changed, passing the HCLK from before the change.
void Board::State::clockChanged(uint32_t old_hclk) {
  // SysTick counts core cycles: the rest of the period in progress takes
  // as many cycles of the new clock.
  if (systick_enabled && old_hclk != hclkHz()) {
    const int64_t left = (systick_next - now).count();
    // Splitting into quotient and remainder keeps the products within 64 bits without losing the
    // fraction. With 500000000 ps left, going from 16 MHz to 8 MHz gives 62 * 16000000 + 8000000 =
    // 1000000000 ps, twice the time for the same cycles.
    systick_next = now + Picoseconds{left / hclkHz() * old_hclk +
                                     left % hclkHz() * old_hclk / hclkHz()};
  }
}

// Moves in steps to the nearest of the target, the next tick, the first timer and the next world
// event, so that each is handled at its own time. Within a step the world moves first, then
// console bytes, timers and the tick follow. Leaves by throwing RunEnded when the run is over.
void Board::State::advanceTo(Picoseconds until) {
  if (stop_request && stop_request()) {
    throw RunEnded{now};
  }
  while (true) {
    Picoseconds step = until;
    if (systick_enabled && systick_next < step) {
      step = systick_next;
    }
    // Bus events, and scenario events (a host transaction starts at its own
    // time), are stepped to, not taken at the next tick.
    if (!timers.empty() && timers.begin()->first.first < step) {
      step = timers.begin()->first.first;
    }
    if (const auto next = world->nextEventTime(); next && *next < step) {
      step = *next;
    }
    std::optional<Picoseconds> end = scenario_end;
    if (time_limit && (!end || *time_limit < *end)) {
      end = time_limit;
    }
    // An end that falls together with a step wins: timers and the tick due at that moment don't
    // run.
    if (end && *end <= step) {
      now = std::max(now, *end);
      world->advanceTo(now);
      deliverConsoleBytes();
      throw RunEnded{now};
    }
    // A target or timer in the past must not turn time back.
    now = std::max(now, step);
    world->advanceTo(now);
    deliverConsoleBytes();
    while (!timers.empty() && timers.begin()->first.first <= now) {
      // The timer leaves the map before it runs, so its function can add timers without disturbing
      // this loop.
      auto due = timers.extract(timers.begin());
      due.mapped()(now);
    }
    if (systick_enabled && now == systick_next) {
      // The next boundary is set before the handler runs, so the same tick can't be taken twice if
      // the handler advances time. While masked, further ticks merge into one pending flag.
      systick_next += sysTickPeriod();
      if (primask) {
        systick_pending = true;
      } else {
        SysTick_Handler();
      }
    }
    if (now >= until) {
      return;
    }
  }
}

void Board::State::spinForTick(const char* waiter) {
  if (systick_enabled && !primask) {
    advanceTo(systick_next);
    return;
  }
  // Nothing can move the tick any more: the loop would spin for ever.
  std::optional<Picoseconds> end = scenario_end;
  if (time_limit && (!end || *time_limit < *end)) {
    end = time_limit;
  }
  // advanceTo() throws RunEnded on reaching the end, so the throw below is reached only when the
  // run has no end.
  if (end) {
    advanceTo(*end);
  }
  throw FirmwareStopped{std::string(waiter) + " waits for a tick that never comes", now};
}

HAL_StatusTypeDef Board::State::waitUntil(std::optional<Picoseconds> ready_at,
                                          uint32_t tickstart, uint32_t timeout) {
  while (true) {
    // Readiness is tested before the timeout, so a flag that rises exactly at the last tick still
    // gives HAL_OK.
    if (ready_at && now >= *ready_at) {
      return HAL_OK;
    }
    // The unsigned difference survives a wrap of the tick: from 0xFFFFFFFE to 3 is 5 ticks.
    if (timeout != HAL_MAX_DELAY && HAL_GetTick() - tickstart >= timeout) {
      return HAL_TIMEOUT;
    }
    const bool tick_runs = systick_enabled && !primask;
    // Goes straight to the ready time if it comes no later than the next tick, or if the tick is
    // stopped. Otherwise it goes one tick at a time, so the timeout is checked after each.
    if (ready_at && (!tick_runs || *ready_at <= systick_next)) {
      advanceTo(*ready_at);
    } else {
      spinForTick("a flag wait");
    }
  }
}

void Board::State::deliverConsoleBytes() {
  while (!uart_in_flight.empty() && uart_in_flight.front().at <= now) {
    const ConsoleByte byte = uart_in_flight.front();
    // The byte is copied and removed before the callbacks, so a nested delivery can't hand it out
    // twice. Receivers get the time its stop bit ended, which may be earlier than now.
    uart_in_flight.pop_front();
    world->console().receive(byte.value, byte.at);
    if (console_listener) {
      console_listener(byte.value, byte.at);
    }
  }
}

void Board::State::traceLine(const std::string& text) const {
  if (trace != nullptr) {
    *trace << '[' << formatTime(now) << "] " << text << '\n';
  }
}

}  // namespace host
