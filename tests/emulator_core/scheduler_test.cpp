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

// A snapshot of the queue with the owners' event ids: whatever ran, moved
// or was cancelled after it, the restored events run as they would have,
// once each, and moving one after the restore does not leave a copy behind.
TEST(Scheduler, RestoredQueueAndEventIdsAgree) {
  Scheduler scheduler;
  std::vector<std::pair<char, Picoseconds>> fired;
  Scheduler::Event a(scheduler, [&](Picoseconds) { fired.emplace_back('a', scheduler.now()); });
  Scheduler::Event b(scheduler, [&](Picoseconds) { fired.emplace_back('b', scheduler.now()); });
  a.scheduleAt(10 * kMicrosecond);
  scheduler.schedule(12 * kMicrosecond, [&](Picoseconds) { fired.emplace_back('x', scheduler.now()); });
  const Scheduler saved = scheduler;
  const Scheduler::EventId saved_a = a.saved();
  const Scheduler::EventId saved_b = b.saved();

  a.cancel();
  b.scheduleAt(11 * kMicrosecond);  // may reuse a's slot
  scheduler.advanceTo(20 * kMicrosecond);
  ASSERT_EQ(fired.size(), 2u);

  fired.clear();
  scheduler = saved;
  a.restore(saved_a);
  b.restore(saved_b);
  EXPECT_TRUE(a.pending());
  EXPECT_FALSE(b.pending());
  scheduler.advanceTo(11 * kMicrosecond);
  a.scheduleAt(15 * kMicrosecond);  // ran already: scheduled anew
  b.scheduleAt(13 * kMicrosecond);
  b.scheduleAt(14 * kMicrosecond);  // moved
  scheduler.advanceTo(30 * kMicrosecond);
  const std::vector<std::pair<char, Picoseconds>> expected = {
      {'a', 10 * kMicrosecond}, {'x', 12 * kMicrosecond}, {'b', 14 * kMicrosecond}, {'a', 15 * kMicrosecond}};
  EXPECT_EQ(fired, expected);
  EXPECT_EQ(scheduler.nextDeadline(), Picoseconds::max());
}

}  // namespace
}  // namespace emulator
