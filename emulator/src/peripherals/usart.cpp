/*
 * Models the USART at character level: a byte written to TDR waits in tx_queue_, occupies the line
 * for one character time and is then delivered to the console recorder. Each finished character
 * starts the next, while received bytes arrive through injectReceived() and wait in rx_queue_
 * until RDR is read. Status flags are derived from the queues and a few booleans at each query,
 * and updateIrq() turns them into the interrupt level, so state changes that affect an interrupt
 * flag must be followed by it. Completion events carry tx_epoch_, which lets a disable invalidate
 * those already scheduled.
 */
#include "emulator/peripherals/usart.h"

#include "emulator/scheduler.h"
#include "models/stm32g070_reset_values.h"
#include "models/stm32g070_timing.h"

#include <string>

namespace emulator {

namespace {

// The order must match the rows of kRegisters, because the base class passes row numbers as the
// index.
enum Index : std::size_t { kCr1, kCr2, kCr3, kBrr, kGtpr, kRtor, kRqr, kIsr, kIcr, kRdr, kTdr, kPresc };

// RM0454, USART registers. ISR resets with TXE and TC set (FIFO off).
constexpr RegisterInfo kRegisters[] = {
    {0x00, "CR1", 0, 0xFFFF'FFFF, 0},
    {0x04, "CR2", 0, 0xFFFF'FF79, 0},
    {0x08, "CR3", 0, 0xFFFE'FFFF, 0},
    {0x0C, "BRR", 0, 0xFFFF, 0},
    {0x10, "GTPR", 0, 0xFFFF, 0},
    {0x14, "RTOR", 0, 0xFFFF'FFFF, 0},
    {0x18, "RQR", 0, 0x1F, 0},
    {0x1C, "ISR", models::stm32g070::reset::kUsartIsr, 0, 0x0FFF'FFFF},
    {0x20, "ICR", 0, 0x0012'3BFF, 0},
    {0x24, "RDR", 0, 0, 0x1FF},
    {0x28, "TDR", 0, 0x1FF, 0},
    {0x2C, "PRESC", 0, 0xF, 0},
};

// CR1
constexpr uint32_t kUe = 1u << 0;
constexpr uint32_t kRe = 1u << 2;
constexpr uint32_t kTe = 1u << 3;
constexpr uint32_t kRxneie = 1u << 5;
constexpr uint32_t kTcie = 1u << 6;
constexpr uint32_t kTxeie = 1u << 7;
constexpr uint32_t kM0 = 1u << 12;
constexpr uint32_t kOver8 = 1u << 15;
constexpr uint32_t kM1 = 1u << 28;
constexpr uint32_t kFifoEn = 1u << 29;
constexpr uint32_t kTxfeie = 1u << 30;
constexpr uint32_t kRxffie = 1u << 31;
// CR3
constexpr uint32_t kEie = 1u << 0;
constexpr uint32_t kOvrDis = 1u << 12;
constexpr uint32_t kThresholdIrqs = (1u << 23) | (1u << 28);  // TXFTIE, RXFTIE
// ISR
constexpr uint32_t kOre = 1u << 3;
constexpr uint32_t kRxne = 1u << 5;
constexpr uint32_t kTc = 1u << 6;
constexpr uint32_t kTxe = 1u << 7;
constexpr uint32_t kTeack = 1u << 21;
constexpr uint32_t kReack = 1u << 22;
constexpr uint32_t kTxfe = 1u << 23;
constexpr uint32_t kRxff = 1u << 24;
// ICR and RQR
constexpr uint32_t kOrecf = 1u << 3;
constexpr uint32_t kTccf = 1u << 6;
constexpr uint32_t kSbkrq = 1u << 1;
constexpr uint32_t kRxfrq = 1u << 3;
constexpr uint32_t kTxfrq = 1u << 4;

// TEACK and REACK follow TE and RE after the kernel clock domain has synced.
constexpr Picoseconds kAcknowledgeDelay = 1 * models::kMicrosecond;
constexpr uint32_t kPs = 1u << 9;   // CR1.PS: odd parity
constexpr uint32_t kPce = 1u << 10;  // CR1.PCE

// A character on an idle-high line from `start`: the start bit, `data_bits`
// of `value` LSB first, the parity bit if any, then high through the stop bits.
void drawCharacter(models::Signal& line, uint32_t value, int data_bits, int parity, Picoseconds start,
                   Picoseconds bit) {
  // For 0x41 with 8 data bits and no parity, the line falls at start, carries 1,0,0,0,0,0,1,0 at 1
  // to 8 bit times after it, and rises for the stop bit at 9.
  Picoseconds at = start;
  line.set(false, at);
  for (int i = 0; i < data_bits; ++i) {
    at += bit;
    line.set(((value >> i) & 1u) != 0, at);
  }
  // A negative parity means the frame has no parity bit; otherwise the value is the bit to send.
  if (parity >= 0) {
    at += bit;
    line.set(parity != 0, at);
  }
  line.set(true, at + bit);
}

}  // namespace

Usart::Usart(BoardContext& context, models::ConsoleRecorder& console, std::function<uint32_t()> kernel_hz,
             bool tx_stuck)
    : RegisterBlock(context, "USART2", kBase, 0x400, kRegisters),
      console_(console),
      kernel_hz_(std::move(kernel_hz)),
      tx_stuck_(tx_stuck) {}

// Runs at the end of the base class reset, after the register values are back at their defaults.
// The new epoch makes any earlier completion event a no-op.
void Usart::resetState() {
  tx_queue_.clear();
  rx_queue_.clear();
  shifting_ = false;
  on_line_ = -1;
  rdr_ = 0;
  tc_ = true;
  ore_ = false;
  teack_ = false;
  reack_ = false;
  ++tx_epoch_;
}

bool Usart::fifoMode() const { return (reg(kCr1) & kFifoEn) != 0; }

bool Usart::transmitterOn() const { return (reg(kCr1) & (kUe | kTe)) == (kUe | kTe); }

// An empty kernel clock callback counts as 0 Hz. Callers treat a result of zero or less as no
// usable baud rate.
Picoseconds Usart::characterTime() const {
  return models::stm32g070::usartCharacterTime({reg(kCr1), reg(kCr2), reg(kBrr), reg(kPresc)},
                                               kernel_hz_ ? kernel_hz_() : 0);
}

uint32_t Usart::status() const {
  uint32_t isr = 0;
  // Without the FIFO the queue stands for the single data register, so one waiting byte is enough
  // to clear TXE.
  const std::size_t depth = fifoMode() ? kFifoDepth : 1;
  if (tx_queue_.size() < depth) isr |= kTxe;  // TXE, or TXFNF with the FIFO on
  if (tc_) isr |= kTc;
  if (!rx_queue_.empty()) isr |= kRxne;  // RXNE, or RXFNE with the FIFO on
  if (ore_) isr |= kOre;
  if (teack_) isr |= kTeack;
  if (reack_) isr |= kReack;
  if (fifoMode() && tx_queue_.empty()) isr |= kTxfe;
  if (fifoMode() && rx_queue_.size() >= kFifoDepth) isr |= kRxff;
  return isr;
}

uint32_t Usart::readRegister(std::size_t index, int bytes) {
  switch (index) {
    case kIsr:
      return status();
    case kRdr:
      if (!rx_queue_.empty()) {
        rdr_ = rx_queue_.front();
        rx_queue_.pop_front();
        updateIrq();
      }
      // With nothing new received, the last character read is returned again.
      return rdr_;
    case kRqr:
    case kIcr:
      return 0;
    case kTdr:
      return tx_queue_.empty() ? 0 : tx_queue_.back();
    default:
      return RegisterBlock::readRegister(index, bytes);
  }
}

// ISR is not listed because reading it changes nothing: its flags clear through ICR, RQR or data
// accesses.
bool Usart::volatileRegister(std::size_t index) const { return index == kRdr; }  // pops a received byte

void Usart::writeRegister(std::size_t index, uint32_t value, uint32_t lanes, int bytes) {
  switch (index) {
    case kCr1: {
      const uint32_t old = reg(kCr1);
      // FIFOEN, M, OVER8 and the parity settings are writable only while UE is 0.
      constexpr uint32_t kLockedWhileEnabled = kFifoEn | kM0 | kM1 | kOver8 | (1u << 9) | (1u << 10);
      uint32_t written = value;
      // The old UE decides, so a write that clears UE and changes a locked field at once still has
      // that field refused. With CR1 at 0x0D, writing 0x2000000D is reported and stores 0x0D.
      if ((old & kUe) != 0 && ((value ^ old) & lanes & kLockedWhileEnabled) != 0) {
        reportFirmware("USART2.CR1 frame or FIFO settings changed while UE is set", 0x00);
        written = (value & ~kLockedWhileEnabled) | (old & kLockedWhileEnabled);
      }
      store(kCr1, written, lanes);
      // Needs the previous CR1 to recognise UE or TE being switched, so old is read before the
      // store.
      controlChanged(old);
      break;
    }
    case kBrr:
    case kPresc:
    case kCr2:
      // Unlike the locked CR1 fields, these registers take the new value even after the report.
      if ((reg(kCr1) & kUe) != 0 && (value & lanes) != (reg(index) & lanes)) {
        reportFirmware(std::string("USART2.") + kRegisters[index].name + " changed while UE is set", kRegisters[index].offset);
      }
      store(index, value, lanes);
      break;
    case kCr3:
      store(index, value, lanes);
      if ((reg(kCr3) & kThresholdIrqs) != 0) reportGap("USART2 FIFO threshold interrupts", 0x08);
      updateIrq();
      break;
    case kTdr: {
      if ((reg(kCr1) & kUe) == 0) {
        reportFirmware("USART2.TDR written while the USART is disabled", 0x28);
        break;
      }
      const std::size_t depth = fifoMode() ? kFifoDepth : 1;
      // A byte or halfword write changes only its own lanes, and the queue holds 8-bit characters.
      const uint8_t data = static_cast<uint8_t>(value & lanes);
      if (tx_queue_.size() >= depth) {
        reportFirmware("USART2.TDR written while TXE/TXFNF is clear", 0x28);
        if (fifoMode()) break;   // the FIFO drops it
        tx_queue_.back() = data; // TDR is overwritten
      } else {
        tx_queue_.push_back(data);
      }
      // Cleared before the transmitter starts: from here until the queue has drained, transmission
      // is not complete.
      tc_ = false;
      startNextCharacter(now());
      updateIrq();
      break;
    }
    case kIcr: {
      // Flags are cleared by writing 1. Nothing is stored, and ICR reads back as 0.
      const uint32_t clear = value & lanes;
      if ((clear & kOrecf) != 0) ore_ = false;
      if ((clear & kTccf) != 0) tc_ = false;
      updateIrq();
      break;
    }
    case kRqr: {
      const uint32_t request = value & lanes;
      if ((request & kRxfrq) != 0) rx_queue_.clear();
      // The transmit flush takes effect only in FIFO mode; without it the waiting byte stays
      // queued.
      if ((request & kTxfrq) != 0 && fifoMode()) tx_queue_.clear();
      if ((request & kSbkrq) != 0) reportGap("USART2 break", 0x18);
      if ((request & 0x1) != 0) reportGap("USART2 auto baud rate", 0x18);
      updateIrq();
      break;
    }
    default:
      RegisterBlock::writeRegister(index, value, lanes, bytes);
      break;
  }
}

void Usart::controlChanged(uint32_t old_cr1) {
  const uint32_t cr1 = reg(kCr1);
  if ((old_cr1 & kUe) != 0 && (cr1 & kUe) == 0) {
    disable();
  } else {
    const bool was_on = (old_cr1 & (kUe | kTe)) == (kUe | kTe);
    // Only the step from off to on sends the idle frame, so rewriting CR1 with TE already set does
    // not delay queued data.
    if (transmitterOn() && !was_on && !shifting_ && !tx_stuck_) {
      // Enabling the transmitter first sends an idle frame (RM0454, USART
      // character transmission).
      shifting_ = true;
      // The value -1 marks a frame without data, so finishCharacter() passes nothing to the
      // console and leaves TC alone.
      on_line_ = -1;
      const Picoseconds duration = characterTime();
      if (duration > Picoseconds{0}) {
        at(now() + duration, [this, epoch = tx_epoch_](Picoseconds end) {
          if (epoch == tx_epoch_) finishCharacter(end);
        });
      } else {
        // With no valid baud rate the idle frame is skipped, since leaving shifting_ set would
        // block later characters.
        shifting_ = false;
      }
    }
    // Does nothing while the idle frame is on the line; finishCharacter() picks up the queue
    // afterwards.
    startNextCharacter(now());
  }
  scheduleAcknowledge();
  updateIrq();
}

// CR1 is read when the delay ends, not when it starts, so after two quick changes the flags follow
// the latest setting. No interrupt update is needed because neither flag takes part in
// updateIrq().
void Usart::scheduleAcknowledge() {
  after(kAcknowledgeDelay, [this](Picoseconds) {
    const uint32_t cr1 = reg(kCr1);
    teack_ = (cr1 & (kUe | kTe)) == (kUe | kTe);
    reack_ = (cr1 & (kUe | kRe)) == (kUe | kRe);
  });
}

void Usart::disable() {
  // UE = 0 stops everything at once and resets the status flags.
  ++tx_epoch_;
  // The completion event of a character in progress stays scheduled, but its epoch no longer
  // matches, so that character never reaches the console.
  tx_queue_.clear();
  rx_queue_.clear();
  shifting_ = false;
  tc_ = true;
  ore_ = false;
  teack_ = false;
  reack_ = false;
}

void Usart::startNextCharacter(Picoseconds start) {
  // With tx_stuck_ set, bytes stay in the queue: without the FIFO, one accepted write leaves TXE
  // and TC clear until the USART is reset or disabled, or TC is cleared by nothing else.
  if (shifting_ || tx_stuck_ || !transmitterOn() || tx_queue_.empty()) return;
  const Picoseconds duration = characterTime();
  if (duration <= Picoseconds{0}) {
    reportFirmware("USART2 transmits with no valid baud rate (BRR below 16 or no kernel clock)", 0x0C);
    return;
  }
  on_line_ = tx_queue_.front();
  // Moving the byte from the queue to the line frees its place, so TXE can be set while the
  // character is still being sent.
  tx_queue_.pop_front();
  shifting_ = true;
  character_start_ = start;
  // The end is counted from start rather than from now(). Since finishCharacter() passes its own
  // end time on, three queued characters of length T finish at start + T, + 2T and + 3T without
  // drift.
  at(start + duration, [this, epoch = tx_epoch_](Picoseconds end) {
    if (epoch == tx_epoch_) finishCharacter(end);
  });
}

void Usart::finishCharacter(Picoseconds at) {
  if (on_line_ >= 0) console_.receive(static_cast<uint8_t>(on_line_), at);
  // Must come before startNextCharacter(), which overwrites character_start_ with the next
  // character's start.
  if (on_line_ >= 0 && tx_line_.observed()) [[unlikely]] drawTransmitted(static_cast<uint8_t>(on_line_));
  const bool sent_data = on_line_ >= 0;
  shifting_ = false;
  on_line_ = -1;
  startNextCharacter(at);
  // TC is set only after real data with nothing left to send. An idle frame does not set it, and a
  // queue held back by an invalid baud rate keeps it clear.
  if (!shifting_ && tx_queue_.empty() && sent_data) tc_ = true;
  updateIrq();
}

void Usart::drawTransmitted(uint8_t value) {
  const uint32_t cr1 = reg(kCr1);
  const Picoseconds bit =
      models::stm32g070::usartBitTime({cr1, reg(kCr2), reg(kBrr), reg(kPresc)}, kernel_hz_ ? kernel_hz_() : 0);
  const bool parity_on = (cr1 & kPce) != 0;
  // The word length includes the parity bit, so a 9-bit word with parity carries 8 data bits.
  const int data_bits = models::stm32g070::usartWordBits(cr1) - (parity_on ? 1 : 0);
  int parity = -1;
  if (parity_on) {
    const uint32_t data = value & ((1u << data_bits) - 1);
    // Even parity is the count of ones modulo 2, and odd parity inverts it: 0x41 has two ones,
    // giving 0 for even and 1 for odd.
    parity = (__builtin_popcount(data) & 1) ^ ((cr1 & kPs) != 0 ? 1 : 0);
  }
  drawCharacter(tx_line_, value, data_bits, parity, character_start_, bit);
}

void Usart::injectReceived(const std::vector<uint8_t>& bytes, Picoseconds start, uint32_t baud) {
  // Ten bit times per character: start, 8 data and stop. At 115200 baud that is 86,805,555 ps,
  // rounded down. The baud rate must not be zero, and it is independent of the rate set in BRR.
  const Picoseconds character{static_cast<int64_t>(10 * 1'000'000'000'000ull / baud)};
  Picoseconds when = start;
  for (uint8_t byte : bytes) {
    // Advancing first schedules each byte at the end of its character, so the first arrives one
    // character time after start. The drawing code subtracts that time again to find the start
    // bit.
    when += character;
    fromOutside(when, [this, byte, character](Picoseconds at) {
      if (rx_line_.observed()) [[unlikely]] drawCharacter(rx_line_, byte, 8, -1, at - character, character / 10);
      receive(byte);
    });
  }
}

void Usart::receive(uint8_t value) {
  if ((reg(kCr1) & (kUe | kRe)) != (kUe | kRe)) return;  // receiver off: the line is ignored
  const std::size_t depth = fifoMode() ? kFifoDepth : 1;
  // On overrun the queued data is kept and ORE is raised. With OVRDIS set and the FIFO off, the
  // newer byte replaces the waiting one and no flag is set.
  if (rx_queue_.size() >= depth) {
    if ((reg(kCr3) & kOvrDis) != 0 && !fifoMode()) {
      rx_queue_.back() = value;
    } else {
      ore_ = true;  // the new character is lost
    }
  } else {
    rx_queue_.push_back(value);
  }
  updateIrq();
}

// The line is a level recomputed from scratch, so it drops as soon as no enabled flag remains.
// RXNEIE covers overrun as well as received data, so ORE alone can hold the line up with an empty
// queue.
void Usart::updateIrq() {
  const uint32_t cr1 = reg(kCr1);
  const uint32_t isr = status();
  const bool line = ((cr1 & kTxeie) != 0 && (isr & kTxe) != 0) || ((cr1 & kTcie) != 0 && (isr & kTc) != 0) ||
                    ((cr1 & kRxneie) != 0 && (isr & (kRxne | kOre)) != 0) ||
                    ((cr1 & kTxfeie) != 0 && (isr & kTxfe) != 0) || ((cr1 & kRxffie) != 0 && (isr & kRxff) != 0) ||
                    ((reg(kCr3) & kEie) != 0 && (isr & kOre) != 0);
  context_.setIrqLevel(kIrq, line);
}

}  // namespace emulator
