#include "emulator/scheduler.h"

#include <gtest/gtest.h>

#include <vector>

namespace emulator {
namespace {

using models::kMicrosecond;

TEST(Scheduler, RunsDueEventsInTimeThenOrderWithTheirLateness) {
  Scheduler scheduler;
  std::vector<std::pair<int, Picoseconds>> ran;
  scheduler.schedule(3 * kMicrosecond, [&](Picoseconds late) { ran.emplace_back(3, late); });
  scheduler.schedule(1 * kMicrosecond, [&](Picoseconds late) { ran.emplace_back(1, late); });
  scheduler.schedule(1 * kMicrosecond, [&](Picoseconds late) { ran.emplace_back(2, late); });
  const auto cancelled = scheduler.schedule(2 * kMicrosecond, [&](Picoseconds) { ran.emplace_back(99, Picoseconds{0}); });
  scheduler.schedule(9 * kMicrosecond, [&](Picoseconds) { ran.emplace_back(9, Picoseconds{0}); });
  scheduler.cancel(cancelled);

  EXPECT_EQ(scheduler.nextDeadline(), 1 * kMicrosecond);
  scheduler.advanceTo(4 * kMicrosecond);
  const std::vector<std::pair<int, Picoseconds>> expected{
      {1, 3 * kMicrosecond}, {2, 3 * kMicrosecond}, {3, 1 * kMicrosecond}};
  EXPECT_EQ(ran, expected);
  EXPECT_EQ(scheduler.now(), 4 * kMicrosecond);
  EXPECT_EQ(scheduler.nextDeadline(), 9 * kMicrosecond);
  scheduler.cancel(cancelled);  // twice, and after it would have run: no effect
  scheduler.advanceTo(2 * kMicrosecond);  // never backwards
  EXPECT_EQ(scheduler.now(), 4 * kMicrosecond);
}

TEST(Scheduler, CallbacksSeeTheirDueTimeAndMayScheduleMore) {
  Scheduler scheduler;
  std::vector<Picoseconds> seen;
  std::function<void(Picoseconds)> periodic = [&](Picoseconds) {
    seen.push_back(scheduler.now());
    if (seen.size() < 4) {
      scheduler.scheduleIn(10 * kMicrosecond, periodic);
    }
  };
  scheduler.schedule(10 * kMicrosecond, periodic);
  scheduler.advanceTo(100 * kMicrosecond);
  const std::vector<Picoseconds> expected{10 * kMicrosecond, 20 * kMicrosecond, 30 * kMicrosecond,
                                          40 * kMicrosecond};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(scheduler.nextDeadline(), Picoseconds::max());
  // An event in the past runs at the next advance, at the current time.
  bool ran = false;
  scheduler.schedule(1 * kMicrosecond, [&](Picoseconds late) {
    ran = true;
    EXPECT_EQ(late, Picoseconds{0});
  });
  scheduler.advanceTo(100 * kMicrosecond);
  EXPECT_TRUE(ran);
}

// A device's own event: scheduling it again moves it, cancelling or
// destroying it takes it off, and it is pending until it has run.
TEST(Scheduler, DeviceOwnedEventsMoveCancelAndDieWithTheirOwner) {
  Scheduler scheduler;
  std::vector<Picoseconds> fired;
  Scheduler::Event frame_done(scheduler, [&](Picoseconds) { fired.push_back(scheduler.now()); });
  frame_done.scheduleAt(5 * kMicrosecond);
  frame_done.scheduleAt(7 * kMicrosecond);  // moved, not added
  EXPECT_TRUE(frame_done.pending());
  scheduler.advanceTo(10 * kMicrosecond);
  EXPECT_EQ(fired, std::vector<Picoseconds>{7 * kMicrosecond});
  EXPECT_FALSE(frame_done.pending());

  frame_done.scheduleIn(2 * kMicrosecond);
  frame_done.cancel();
  {
    Scheduler::Event short_lived(scheduler, [&](Picoseconds) { fired.push_back(Picoseconds{-1}); });
    short_lived.scheduleAt(15 * kMicrosecond);
  }
  scheduler.advanceTo(20 * kMicrosecond);
  EXPECT_EQ(fired.size(), 1u) << "a cancelled or destroyed event must not run";
  EXPECT_EQ(scheduler.nextDeadline(), Picoseconds::max());
}

}  // namespace
}  // namespace emulator
