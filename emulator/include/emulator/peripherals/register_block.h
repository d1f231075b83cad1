// What every register block of the STM32G070 shares: a table of its
// registers, the bus clock gate of RCC, and byte or halfword lanes.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "emulator/peripheral.h"
#include "emulator/scheduler.h"
#include "models/state.h"

namespace emulator {

// One row of a block's register table. Bits in neither mask are reserved:
// writing 1 there is reported as a firmware mistake.
struct RegisterInfo {
  uint32_t offset;
  const char* name;
  uint32_t reset_value;
  uint32_t writable;   // bits software writes (read-write, write-1-to-clear, triggers)
  uint32_t read_only;  // bits only the hardware changes
};

// A block's bus clock: an enable bit of an RCC register, read in place at
// every access.
struct ClockGate {
  const uint32_t* enable_register = nullptr;
  uint32_t enable_bit = 0;
};

class RegisterBlock : public Peripheral {
 public:
  const char* name() const override { return name_; }
  uint32_t base() const override { return base_; }
  uint32_t size() const override { return size_; }
  void reset() override;
  // Checks the clock gate and the table, then hands word-aligned accesses to
  // readRegister/writeRegister. Sub-word reads return the addressed lanes.
  // Reads of a gated block or of an offset without a register are reported,
  // so volatile; the rest as volatileRegister says.
  using Peripheral::read;
  uint32_t read(uint32_t offset, int bytes, bool& was_volatile) final;
  void write(uint32_t offset, uint32_t value, int bytes) final;

  // The block's bus clock (an RCC enable bit). While it is off, reads give 0,
  // writes are dropped and both are reported. Unset: always clocked.
  void setClockGate(ClockGate gate) { gate_ = gate; }
  bool clocked() const { return gate_.enable_register == nullptr || (*gate_.enable_register & gate_.enable_bit) != 0; }

  // Stored value of a register, without side effects (tests, reports).
  uint32_t peek(uint32_t offset) const;
  std::optional<uint32_t> debugRead(uint32_t offset) const override {
    return rowAt(offset) >= 0 ? std::optional(peek(offset & ~3u)) : std::nullopt;
  }
  std::span<const RegisterInfo> registers() const { return table_; }
  // The register values and pending events, then the model's own state.
  std::any saveState() const final;
  void restoreState(const std::any& state) final;

 protected:
  RegisterBlock(BoardContext& context, const char* name, uint32_t base, uint32_t size,
                std::span<const RegisterInfo> table);

  // `index` is the row in the table. The defaults return the stored value and
  // store the writable bits of the written lanes.
  virtual uint32_t readRegister(std::size_t index, int bytes);
  // A block whose readRegister has side effects, or returns a value that
  // changes with time between its scheduled events, says so here for that
  // register (see Peripheral::read). The default read has none.
  virtual bool volatileRegister(std::size_t /*index*/) const { return false; }
  // `value` is already shifted into its lanes; `lanes` masks the written bytes.
  virtual void writeRegister(std::size_t index, uint32_t value, uint32_t lanes, int bytes);
  // Called at the end of reset(), after the table's reset values are loaded.
  virtual void resetState() {}
  // A model's state beyond its registers (models/state.h), for snapshots.
  virtual std::any saveModelState() const { return {}; }
  virtual void restoreModelState(const std::any& /*state*/) {}

  uint32_t& reg(std::size_t index) { return values_[index]; }
  uint32_t reg(std::size_t index) const { return values_[index]; }
  const uint32_t* registerAddress(std::size_t index) const { return &values_[index]; }
  // Stores the writable bits of `value` within `lanes`.
  void store(std::size_t index, uint32_t value, uint32_t lanes);

  Picoseconds now() const;
  // The one way a device block has events. at/after/atCall schedule a
  // callback the block owns: reset() cancels every one still pending, so an
  // event from before a reset never runs after it.
  void after(Picoseconds delay, std::function<void(Picoseconds at)> action);
  void at(Picoseconds when, std::function<void(Picoseconds at)> action);
  // The same for a member function of the block, without an allocation:
  // for events as frequent as every byte on a bus.
  template <class Self, void (Self::*Method)(Picoseconds)>
  void atCall(Picoseconds when) {
    Self* self = static_cast<Self*>(this);
    own(context_.scheduler().schedule(when, [self](Picoseconds) { (self->*Method)(self->now()); }));
  }
  // Something the world outside the chip sends the block at `when` (a
  // character on a receive line): the sender does not see the chip's
  // resets, so a reset of the block does not cancel it.
  void fromOutside(Picoseconds when, std::function<void(Picoseconds at)> action);
  void reportFirmware(const std::string& what, uint32_t offset);
  void reportGap(const std::string& what, uint32_t offset);
  // Table row of the register at `offset` (any byte of it), or -1.
  int rowAt(uint32_t offset) const {
    const uint32_t word = offset / 4;
    return word < row_at_word_.size() ? row_at_word_[word] : -1;
  }

  BoardContext& context_;

 private:
  void reportAccess(const char* access, const char* problem, uint32_t offset);
  void reportReservedWrite(uint32_t bits, const RegisterInfo& info, uint32_t offset);

  const char* name_;
  uint32_t base_;
  uint32_t size_;
  std::span<const RegisterInfo> table_;
  // Row of the register at each word offset, or -1: one look-up per access.
  std::vector<int16_t> row_at_word_;
  std::vector<uint32_t> values_;
  ClockGate gate_;
  void own(Scheduler::EventId id);
  std::vector<Scheduler::EventId> pending_events_;  // scheduled by this block, cancelled at reset
};

}  // namespace emulator
