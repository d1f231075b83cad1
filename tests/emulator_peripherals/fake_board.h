// A board context for testing device models alone: a real scheduler, fixed
// or supplied clocks, the level of each interrupt line with a record of its
// rising edges, and reports.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "emulator/peripheral.h"
#include "emulator/scheduler.h"

namespace emulator::testing {

struct RecordedReport {
  ReportKind kind;
  std::string what;
  uint32_t address;
};

class FakeBoard : public BoardContext {
 public:
  Scheduler& scheduler() override { return scheduler_; }
  void setIrqLevel(int irq, bool high) override {
    const uint32_t bit = 1u << irq;
    if (high && (levels & bit) == 0) irqs.push_back(irq);
    levels = high ? levels | bit : levels & ~bit;
  }
  bool level(int irq) const { return (levels >> irq & 1u) != 0; }
  uint32_t sysclkHz() const override { return sysclk ? sysclk() : 16'000'000; }
  uint32_t hclkHz() const override { return hclk ? hclk() : 16'000'000; }
  uint32_t pclkHz() const override { return pclk ? pclk() : pclk_hz; }
  void clockChanged() override { clock_changes.push_back(scheduler_.now()); }
  void report(ReportKind kind, const std::string& what, uint32_t address) override {
    reports.push_back({kind, what, address});
  }

  void advance(Picoseconds delta) { scheduler_.advanceTo(scheduler_.now() + delta); }
  void advanceTo(Picoseconds at) { scheduler_.advanceTo(at); }
  Picoseconds now() const { return scheduler_.now(); }
  bool raised(int irq) const {
    for (int raised_irq : irqs) {
      if (raised_irq == irq) return true;
    }
    return false;
  }
  bool reported(ReportKind kind) const {
    for (const auto& report : reports) {
      if (report.kind == kind) return true;
    }
    return false;
  }

  uint32_t pclk_hz = 8'000'000;
  std::function<uint32_t()> sysclk, hclk, pclk;
  std::vector<int> irqs;  // each rising edge of a line
  uint32_t levels = 0;
  std::vector<Picoseconds> clock_changes;  // when a device said the clock tree changed
  std::vector<RecordedReport> reports;

 private:
  Scheduler scheduler_;
};

}  // namespace emulator::testing
