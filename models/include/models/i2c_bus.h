// An I2C bus seen from its master: the narrow interface a slave model fills,
// and a bus master that plays a host controller on it in virtual time.
// Plain C++: the emulator's I2C1 model and the host backend can both sit
// behind I2cTarget, and the master only needs a way to be called back later.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "models/signal.h"
#include "models/sim_time.h"

namespace models {

// The slave's side of the bus. The master calls these at the bus times of
// the conditions and bits, always at a byte boundary except where a fault is
// injected (writeBits with fewer than 8 bits).
class I2cTarget {
 public:
  virtual ~I2cTarget() = default;
  // START, or a repeated START inside a transfer.
  virtual void start(Picoseconds now) = 0;
  virtual void stop(Picoseconds now) = 0;
  // The master clocked `bit_count` bits of `value` (MSB first) onto SDA: an
  // address byte right after a START, data otherwise.
  virtual void writeBits(uint8_t value, int bit_count, Picoseconds now) = 0;
  // SDA at the ninth clock after a written byte: true when the slave pulled
  // it low (ACK). Asked only while SCL is not held.
  virtual bool acknowledge(Picoseconds now) = 0;
  // The 8 bits the slave drives for a byte the master reads (0xFF where it
  // leaves SDA released). Asked at the byte's start, while SCL is not held.
  virtual uint8_t readByte(Picoseconds now) = 0;
  // The master's answer to a byte read: true for ACK, false for NACK.
  virtual void masterAcknowledge(bool ack, Picoseconds now) = 0;
  // True while the slave holds SCL low (clock stretching).
  virtual bool holdsScl() const = 0;
  // Called by the slave at the moment it lets SCL go after holding it.
  virtual void setSclReleaseListener(std::function<void(Picoseconds)> listener) = 0;
};

struct I2cAddress {
  uint16_t value = 0;
  bool ten_bit = false;
};

// One transfer from START to STOP: an optional write, then an optional read
// after a repeated START (or after the START when nothing is written).
struct I2cTransaction {
  I2cAddress address;
  std::vector<uint8_t> write;
  std::size_t read_count = 0;
  // Fault injection: a STOP after this many bits of the first data byte
  // written (1..7), a misplaced STOP that a slave reports as a bus error.
  int stop_after_bits = 0;

  static I2cTransaction writeTo(uint16_t address7, std::vector<uint8_t> bytes) {
    return {{address7}, std::move(bytes)};
  }
  static I2cTransaction readFrom(uint16_t address7, std::size_t count) { return {{address7}, {}, count}; }
  static I2cTransaction writeThenRead(uint16_t address7, std::vector<uint8_t> bytes, std::size_t count) {
    return {{address7}, std::move(bytes), count};
  }
  static I2cTransaction generalCall(std::vector<uint8_t> bytes) { return {{0}, std::move(bytes)}; }
};

enum class I2cOutcome : uint8_t {
  kCompleted,      // every byte went out and came back as asked, STOP sent
  kAddressNacked,  // no slave took an address byte; STOP sent
  kDataNacked,     // the slave refused a written byte; STOP sent
  kBusError,       // the injected misplaced STOP was sent
  kBusHeld,        // SCL held low beyond the stretch time-out; no STOP possible
};
const char* toString(I2cOutcome outcome);

struct I2cSentByte {
  uint8_t value;
  bool acked;
  bool address;  // an address byte (first after a START)
};

// What the master saw of one transaction.
struct I2cRecord {
  Picoseconds at{0};        // the START
  Picoseconds duration{0};  // to the end of the STOP, or to the give-up
  I2cAddress address;
  std::vector<I2cSentByte> sent;  // address and data bytes in bus order
  std::vector<uint8_t> read;
  Picoseconds longest_stretch{0};  // longest single hold of SCL by the slave
  I2cOutcome outcome = I2cOutcome::kCompleted;
};
// One line for logs: "12.000000 ms 7E W 01+ 02- R FF FF completed 190 us stretch 3.2 us".
std::string describe(const I2cRecord& record);
// The host log's line: the board time the transaction ended at, then the above.
std::string hostLogLine(const I2cRecord& record);

struct I2cMasterSettings {
  uint32_t scl_hz = 100'000;  // 100 kHz standard mode or 400 kHz fast mode
  Picoseconds stretch_timeout = 25 * kMillisecond;
};

class I2cBusMaster {
 public:
  // Asks to be called back at time `at` with that time: the emulator's
  // scheduler or a host-side event loop.
  using Timer = std::function<void(Picoseconds at, std::function<void(Picoseconds)> callback)>;

  I2cBusMaster(I2cTarget& target, Timer timer, I2cMasterSettings settings = {});
  I2cBusMaster(const I2cBusMaster&) = delete;
  I2cBusMaster& operator=(const I2cBusMaster&) = delete;

  // Queues a transaction to start at `at`, or when the one before it ends.
  void submit(I2cTransaction transaction, Picoseconds at);
  // Takes effect from the next transaction on.
  void setSettings(I2cMasterSettings settings) { settings_ = settings; }
  const I2cMasterSettings& settings() const { return settings_; }
  // Called with every finished record (a CLI prints them as they come).
  void setRecordListener(std::function<void(const I2cRecord&)> listener) { on_record_ = std::move(listener); }

  const std::vector<I2cRecord>& records() const { return records_; }
  bool idle() const { return !active_ && queue_.empty(); }
  // One SCL period at the current rate.
  Picoseconds bitTime() const;
  // SCL and SDA as wires, idle high, for observers: each bit is drawn when
  // its step runs, only while someone listens. A bit period starts with SCL
  // low, SDA changes a quarter in and SCL is high for its second half; a
  // stretch by the slave lengthens the low phase before the bit.
  Signal& sclLine() { return scl_line_; }
  Signal& sdaLine() { return sda_line_; }

  // Snapshots (models/state.h): the queue, the running transaction and the
  // records. Its pending callbacks sit on the timer's side (the scheduler).
  std::any saveState() const;
  void restoreState(const std::any& state);

 private:
  template <class Self>
  static auto members(Self& self) {
    return std::tie(self.settings_, self.bit_time_, self.queue_, self.active_, self.waiting_queued_, self.actions_,
                    self.next_action_, self.record_, self.waiting_for_scl_, self.wait_number_, self.wait_from_,
                    self.after_wait_, self.records_);
  }
  enum class Step : uint8_t { kStart, kSendByte, kAckBit, kReadByte, kStop, kPartialByteThenStop };
  struct Action {
    Step step;
    uint8_t value = 0;
    bool address = false;
    bool last = false;  // the last byte read: answered with NACK
    int bits = 8;
  };

  void beginNext(Picoseconds now);
  void plan(const I2cTransaction& transaction);
  void run(Picoseconds now);
  // Runs `next` once SCL is free, at once or when the slave lets go; gives
  // up after the stretch time-out.
  void whenSclFree(Picoseconds now, void (I2cBusMaster::*next)(Picoseconds));
  void sclReleased(Picoseconds now);
  void perform(Picoseconds now);
  void skipToStop(I2cOutcome outcome);
  void finish(Picoseconds now);
  void later(Picoseconds at, void (I2cBusMaster::*next)(Picoseconds));
  bool drawn() const { return scl_line_.observed() || sda_line_.observed(); }
  void drawBits(uint8_t value, int bits, Picoseconds start);
  void drawBit(bool level, Picoseconds start);
  // SDA falling while SCL is high (a repeated START raises both first).
  void drawStart(Picoseconds start);
  // SDA rising while SCL is high, `start` being the beginning of that bit.
  void drawStop(Picoseconds start);

  I2cTarget& target_;
  Timer timer_;
  I2cMasterSettings settings_;
  Picoseconds bit_time_{0};  // fixed for the running transaction
  std::deque<std::pair<I2cTransaction, Picoseconds>> queue_;
  bool active_ = false;
  bool waiting_queued_ = false;  // a callback to start the queue head is pending
  std::vector<Action> actions_;
  std::size_t next_action_ = 0;
  I2cRecord record_;
  // A wait for SCL: its number (stale time-outs see another), its start, and
  // what runs after it.
  bool waiting_for_scl_ = false;
  uint64_t wait_number_ = 0;
  Picoseconds wait_from_{0};
  void (I2cBusMaster::*after_wait_)(Picoseconds) = nullptr;
  std::vector<I2cRecord> records_;
  std::function<void(const I2cRecord&)> on_record_;
  Signal scl_line_{true};
  Signal sda_line_{true};
};

}  // namespace models
