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

// A snapshot of the queue with the ids its users kept: whatever ran or was
// cancelled after it (a slot reused under a new generation included), the
// restored events run as they would have, once each, and the kept ids tell
// pending ones from the rest again.
TEST(Scheduler, RestoredQueueAndKeptIdsAgree) {
  Scheduler scheduler;
  std::vector<std::pair<char, Picoseconds>> fired;
  const auto note = [&](char name) { return [&, name](Picoseconds) { fired.emplace_back(name, scheduler.now()); }; };
  const Scheduler::EventId a = scheduler.schedule(10 * kMicrosecond, note('a'));
  scheduler.schedule(12 * kMicrosecond, note('x'));
  const Scheduler saved = scheduler;

  scheduler.cancel(a);
  const Scheduler::EventId b = scheduler.schedule(11 * kMicrosecond, note('b'));  // may reuse a's slot
  scheduler.advanceTo(20 * kMicrosecond);
  ASSERT_EQ(fired, (std::vector<std::pair<char, Picoseconds>>{{'b', 11 * kMicrosecond}, {'x', 12 * kMicrosecond}}));

  fired.clear();
  scheduler = saved;
  EXPECT_TRUE(scheduler.pending(a));
  EXPECT_FALSE(scheduler.pending(b)) << "an id from after the snapshot names nothing in it";
  scheduler.cancel(b);  // must not take a's entry if b reused its slot
  scheduler.advanceTo(30 * kMicrosecond);
  const std::vector<std::pair<char, Picoseconds>> expected = {{'a', 10 * kMicrosecond}, {'x', 12 * kMicrosecond}};
  EXPECT_EQ(fired, expected);
  EXPECT_FALSE(scheduler.pending(a));
  EXPECT_EQ(scheduler.nextDeadline(), Picoseconds::max());
}

}  // namespace
}  // namespace emulator
