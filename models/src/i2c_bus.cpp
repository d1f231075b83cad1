/*
 * Plays I2C transactions as a bus master against an I2cTarget, one at a time and in virtual time.
 * submit queues a transaction, beginNext waits for its time, and plan turns it into a list of
 * steps. perform and run then work through the list, each step setting a timer for the next, with
 * whenSclFree holding them up while the slave stretches the clock. finish stores the record and
 * starts the next in the queue. The draw functions only set the observed SCL and SDA levels and do
 * not affect the transaction.
 */
#include "models/i2c_bus.h"

#include <algorithm>
#include <cstdio>

#include "models/state.h"

namespace models {

namespace {

constexpr uint8_t kRead = 0x01;
// First byte of a 10-bit address: 11110, address bits 9..8, then R/W.
uint8_t tenBitHeader(uint16_t address, bool read) {
  // Shifting by 7 puts address bits 9..8 at bits 2..1, with R/W below them. Address 0x2A5 gives F4
  // for a write and F5 for a read.
  return static_cast<uint8_t>(0xF0 | ((address >> 7) & 0x06) | (read ? kRead : 0));
}

std::string microseconds(Picoseconds time) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f us", static_cast<double>(time.count()) / 1e6);
  return text;
}

}  // namespace

const char* toString(I2cOutcome outcome) {
  switch (outcome) {
    case I2cOutcome::kCompleted:
      return "completed";
    case I2cOutcome::kAddressNacked:
      return "address NACK";
    case I2cOutcome::kDataNacked:
      return "data NACK";
    case I2cOutcome::kBusError:
      return "misplaced STOP";
    case I2cOutcome::kBusHeld:
      return "bus held";
  }
  return "?";
}

std::string hostLogLine(const I2cRecord& record) {
  char head[40];
  // The log line is stamped with the end of the transaction, while describe gives its start.
  std::snprintf(head, sizeof head, "host %.9f s ", toSeconds(record.at + record.duration));
  return head + describe(record);
}

std::string describe(const I2cRecord& record) {
  char head[48];
  std::snprintf(head, sizeof head, "%.6f ms %s%0*X", static_cast<double>(record.at.count()) / 1e9,
                record.address.ten_bit ? "10-bit " : "", record.address.ten_bit ? 3 : 2, record.address.value);
  std::string text = head;
  for (const I2cSentByte& byte : record.sent) {
    char item[16];
    if (byte.address) {
      std::snprintf(item, sizeof item, " [%02X]%c", byte.value, byte.acked ? '+' : '-');
    } else {
      std::snprintf(item, sizeof item, " %02X%c", byte.value, byte.acked ? '+' : '-');
    }
    text += item;
  }
  if (!record.read.empty()) {
    text += " read";
    for (uint8_t byte : record.read) {
      char item[8];
      std::snprintf(item, sizeof item, " %02X", byte);
      text += item;
    }
  }
  text += std::string(": ") + toString(record.outcome) + ", " + microseconds(record.duration) + ", longest stretch " +
          microseconds(record.longest_stretch);
  return text;
}

I2cBusMaster::I2cBusMaster(I2cTarget& target, Timer timer, I2cMasterSettings settings)
    : target_(target), timer_(std::move(timer)), settings_(settings) {
  // The listener keeps `this`, so the bus master must stay at its address for as long as the
  // target may call it.
  target_.setSclReleaseListener([this](Picoseconds now) { sclReleased(now); });
}

// At 100 kHz this is 10'000'000 ps, or 10 us.
Picoseconds I2cBusMaster::bitTime() const { return Picoseconds{kSecond.count() / settings_.scl_hz}; }

std::any I2cBusMaster::saveState() const { return valuesOf(members(*this)); }
void I2cBusMaster::restoreState(const std::any& state) { assignValues(members(*this), state); }

void I2cBusMaster::submit(I2cTransaction transaction, Picoseconds at) {
  queue_.emplace_back(std::move(transaction), at);
  // While a transaction runs or a start is already on the timer, the new one just waits in the
  // queue.
  if (!active_ && !waiting_queued_) beginNext(at);
}

void I2cBusMaster::beginNext(Picoseconds now) {
  if (queue_.empty()) return;
  waiting_queued_ = true;
  // A transaction whose time passed while another was running starts at once, not in the past.
  timer_(std::max(queue_.front().second, now), [this](Picoseconds at) {
    waiting_queued_ = false;
    const I2cTransaction transaction = std::move(queue_.front().first);
    queue_.pop_front();
    active_ = true;
    // Taken once per transaction, so a speed change meanwhile applies from the next one.
    bit_time_ = bitTime();
    record_ = I2cRecord{};
    record_.at = at;
    record_.address = transaction.address;
    plan(transaction);
    perform(at);
  });
}

void I2cBusMaster::plan(const I2cTransaction& transaction) {
  actions_.clear();
  next_action_ = 0;
  const I2cAddress address = transaction.address;
  // With nothing to write or read, the address is still sent for writing and so probes for an ACK.
  // A 10-bit read needs the write phase too, as its low address byte goes out only there; a
  // repeated START and the read header follow.
  const bool writes = !transaction.write.empty() || transaction.read_count == 0 || address.ten_bit;
  actions_.push_back({Step::kStart});
  if (writes) {
    if (address.ten_bit) {
      actions_.push_back({Step::kSendByte, tenBitHeader(address.value, false), true});
      actions_.push_back({Step::kSendByte, static_cast<uint8_t>(address.value), true});
    } else {
      actions_.push_back({Step::kSendByte, static_cast<uint8_t>(address.value << 1), true});
    }
    for (std::size_t i = 0; i < transaction.write.size(); ++i) {
      if (i == 0 && transaction.stop_after_bits > 0) {
        // Kept to 1..7 bits so that the STOP falls inside the byte. That step makes its own STOP,
        // hence the return without adding one.
        const int bits = std::clamp(transaction.stop_after_bits, 1, 7);
        actions_.push_back({Step::kPartialByteThenStop, transaction.write[0], false, false, bits});
        return;
      }
      actions_.push_back({Step::kSendByte, transaction.write[i]});
    }
  }
  if (transaction.read_count > 0) {
    if (writes) actions_.push_back({Step::kStart});
    const uint8_t read_address = address.ten_bit ? tenBitHeader(address.value, true)
                                                 : static_cast<uint8_t>((address.value << 1) | kRead);
    actions_.push_back({Step::kSendByte, read_address, true});
    for (std::size_t i = 0; i < transaction.read_count; ++i) {
      // The last byte is marked because the master must refuse it, which tells the slave to stop
      // sending.
      actions_.push_back({Step::kReadByte, 0, false, i + 1 == transaction.read_count});
    }
  }
  actions_.push_back({Step::kStop});
}

void I2cBusMaster::later(Picoseconds at, void (I2cBusMaster::*next)(Picoseconds)) {
  timer_(at, [this, next](Picoseconds now) { (this->*next)(now); });
}

// Every step raises SCL first, so each begins by waiting out a stretch.
void I2cBusMaster::perform(Picoseconds now) { whenSclFree(now, &I2cBusMaster::run); }

void I2cBusMaster::run(Picoseconds now) {
  const Action& action = actions_[next_action_];
  const Picoseconds bit = bit_time_;
  switch (action.step) {
    case Step::kStart:
      if (drawn()) [[unlikely]] drawStart(now);
      target_.start(now);
      ++next_action_;
      later(now + bit, &I2cBusMaster::perform);
      break;
    case Step::kSendByte:
      // Eight data clocks, then the ninth (acknowledge) clock, which the
      // slave may also hold off.
      if (drawn()) [[unlikely]] drawBits(action.value, 8, now);
      timer_(now + 8 * bit, [this](Picoseconds at) {
        target_.writeBits(actions_[next_action_].value, 8, at);
        // The step is changed in place and next_action_ stays, so the same entry comes back for
        // its ninth clock once SCL is free.
        actions_[next_action_].step = Step::kAckBit;
        whenSclFree(at, &I2cBusMaster::run);
      });
      break;
    case Step::kAckBit: {
      const bool ack = target_.acknowledge(now);
      // An acknowledge pulls SDA low, so the drawn level is the inverse of `ack`.
      if (drawn()) [[unlikely]] drawBit(!ack, now);
      record_.sent.push_back({action.value, ack, action.address});
      if (!ack) skipToStop(action.address ? I2cOutcome::kAddressNacked : I2cOutcome::kDataNacked);
      else ++next_action_;
      later(now + bit, &I2cBusMaster::perform);
      break;
    }
    case Step::kReadByte: {
      // The slave's byte is fetched at the start of its eight clocks; the master's answer follows
      // after them.
      record_.read.push_back(target_.readByte(now));
      const bool ack = !action.last;
      if (drawn()) [[unlikely]] {
        drawBits(record_.read.back(), 8, now);
        drawBit(!ack, now + 8 * bit);
      }
      timer_(now + 8 * bit, [this, ack](Picoseconds at) {
        target_.masterAcknowledge(ack, at);
        ++next_action_;
        later(at + bit_time_, &I2cBusMaster::perform);
      });
      break;
    }
    case Step::kPartialByteThenStop:
      record_.outcome = I2cOutcome::kBusError;
      if (drawn()) [[unlikely]] {
        drawBits(action.value, action.bits, now);
        // drawStop raises SDA three quarters of a bit after its start. Starting a quarter bit
        // early puts that edge half a bit after the last data bit, the moment target_.stop is
        // called.
        drawStop(now + action.bits * bit - bit / 4);
      }
      timer_(now + action.bits * bit, [this](Picoseconds at) {
        const Action& partial = actions_[next_action_];
        target_.writeBits(partial.value, partial.bits, at);
        record_.sent.push_back({partial.value, false, false});
        // SDA rises while SCL is high, half a bit into the next bit.
        timer_(at + bit_time_ / 2, [this](Picoseconds stop_at) {
          target_.stop(stop_at);
          finish(stop_at + bit_time_ / 2);
        });
      });
      break;
    case Step::kStop:
      if (drawn()) [[unlikely]] drawStop(now);
      timer_(now + bit, [this](Picoseconds at) {
        target_.stop(at);
        finish(at);
      });
      break;
  }
}

// SDA changes a quarter bit into the low phase and SCL is high for the second half, so SDA holds
// still while SCL is high. At 100 kHz the edges fall at 0, 2.5, 5 and 10 us.
void I2cBusMaster::drawBit(bool level, Picoseconds start) {
  const Picoseconds bit = bit_time_;
  scl_line_.set(false, start);
  sda_line_.set(level, start + bit / 4);
  scl_line_.set(true, start + bit / 2);
  scl_line_.set(false, start + bit);
}

void I2cBusMaster::drawBits(uint8_t value, int bits, Picoseconds start) {
  for (int i = 0; i < bits; ++i) drawBit(((value >> (7 - i)) & 1u) != 0, start + i * bit_time_);
}

// SDA is released before SCL rises, so that a repeated START makes no false STOP; its fall while
// SCL is high is the START.
void I2cBusMaster::drawStart(Picoseconds start) {
  const Picoseconds bit = bit_time_;
  sda_line_.set(true, start + bit / 8);
  scl_line_.set(true, start + bit / 4);
  sda_line_.set(false, start + bit / 2);
  scl_line_.set(false, start + 3 * bit / 4);
}

void I2cBusMaster::drawStop(Picoseconds start) {
  const Picoseconds bit = bit_time_;
  sda_line_.set(false, start + bit / 4);
  scl_line_.set(true, start + bit / 2);
  sda_line_.set(true, start + 3 * bit / 4);
}

void I2cBusMaster::skipToStop(I2cOutcome outcome) {
  record_.outcome = outcome;
  next_action_ = actions_.size() - 1;  // the final STOP
}

// Calls `next` at once if SCL is free. Otherwise either sclReleased or the timeout goes on,
// whichever comes first. A timeout ends the transaction as bus held and sends no STOP, as none can
// be made while SCL is low.
void I2cBusMaster::whenSclFree(Picoseconds now, void (I2cBusMaster::*next)(Picoseconds)) {
  if (!target_.holdsScl()) {
    (this->*next)(now);
    return;
  }
  waiting_for_scl_ = true;
  after_wait_ = next;
  wait_from_ = now;
  const uint64_t number = ++wait_number_;
  timer_(now + settings_.stretch_timeout, [this, number](Picoseconds at) {
    // The timeout still fires after a release. The number keeps an old one from ending a later
    // wait.
    if (!waiting_for_scl_ || wait_number_ != number) return;
    waiting_for_scl_ = false;
    record_.longest_stretch = std::max(record_.longest_stretch, at - wait_from_);
    record_.outcome = I2cOutcome::kBusHeld;
    finish(at);
  });
}

void I2cBusMaster::sclReleased(Picoseconds now) {
  // A release when nobody waits, or while the slave still holds the clock, changes nothing.
  if (!waiting_for_scl_ || target_.holdsScl()) return;
  waiting_for_scl_ = false;
  record_.longest_stretch = std::max(record_.longest_stretch, now - wait_from_);
  // The slave lets go inside its own register write: go on from the
  // timer, not from within that call.
  later(now, after_wait_);
}

void I2cBusMaster::finish(Picoseconds now) {
  // The duration runs from the START's scheduled moment and includes all stretches.
  record_.duration = now - record_.at;
  records_.push_back(record_);
  active_ = false;
  if (on_record_) on_record_(records_.back());
  beginNext(now);
}

}  // namespace models
