// The pacer on a clock of our own: "work" and sleeps move it, so nothing
// here depends on how fast the machine running the test is.
#include "emulator/live/realtime_pacer.h"

#include <gtest/gtest.h>

namespace emulator::live {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using models::kMillisecond;

class PacerTest : public ::testing::Test {
 protected:
  nanoseconds wall{std::chrono::seconds(1000)};
  nanoseconds slept{0};
  nanoseconds overshoot{0};  // every sleep lasts this much longer than asked
  RealTimePacer pacer{[this] { return wall; },
                      [this](nanoseconds duration) {
                        slept += duration;
                        wall += duration + overshoot;
                      }};
};

TEST_F(PacerTest, SleepsWhileTheBoardIsAhead) {
  pacer.pace(5 * kMillisecond);
  for (int slice = 1; slice <= 10; ++slice) {
    wall += milliseconds(2);  // emulating 10 ms of board time takes 2 ms
    EXPECT_EQ(pacer.pace((5 + 10 * slice) * kMillisecond), nanoseconds{0});
  }
  EXPECT_EQ(slept, milliseconds(80));
  EXPECT_EQ(wall, std::chrono::seconds(1000) + milliseconds(100));
}

TEST_F(PacerTest, OversleepDoesNotAddUp) {
  overshoot = milliseconds(1);
  pacer.pace(models::Picoseconds{0});
  for (int slice = 1; slice <= 10; ++slice) EXPECT_EQ(pacer.pace(slice * 10 * kMillisecond), milliseconds(1));
  // Each sleep is 1 ms short of the slice to make up for the last overshoot.
  EXPECT_EQ(slept, milliseconds(10 + 9 * 9));
  EXPECT_EQ(wall, std::chrono::seconds(1000) + milliseconds(101));
}

TEST_F(PacerTest, ReportsDriftAndGivesUpTimeItCannotCatchUp) {
  pacer.pace(models::Picoseconds{0});
  for (int slice = 1; slice <= 40; ++slice) {
    wall += milliseconds(15);  // 10 ms of board time takes 15 ms: 5 ms behind per slice
    pacer.pace(slice * 10 * kMillisecond);
    if (slice == 20) {
      EXPECT_EQ(pacer.drift(), milliseconds(100));
    }
  }
  EXPECT_EQ(slept, nanoseconds{0});
  // At 200 ms behind nothing has slipped yet; the next slice passes kMaxLag.
  EXPECT_EQ(pacer.drift(), milliseconds(200));
  EXPECT_EQ(pacer.slipped(), nanoseconds{0});
  wall += milliseconds(15);
  pacer.pace(410 * kMillisecond);
  EXPECT_EQ(pacer.slipped(), milliseconds(205));
  EXPECT_EQ(pacer.maxDrift(), milliseconds(205));
  // Then it keeps pace from there instead of racing.
  wall += milliseconds(2);
  EXPECT_EQ(pacer.pace(420 * kMillisecond), nanoseconds{0});
  EXPECT_EQ(slept, milliseconds(8));
}

TEST_F(PacerTest, RestartForgetsAPause) {
  pacer.pace(models::Picoseconds{0});
  wall += milliseconds(2);
  pacer.pace(10 * kMillisecond);
  wall += std::chrono::seconds(30);  // halted in the debugger
  pacer.restart();
  EXPECT_EQ(pacer.pace(10 * kMillisecond), nanoseconds{0});
  wall += milliseconds(2);
  EXPECT_EQ(pacer.pace(20 * kMillisecond), nanoseconds{0});
  EXPECT_EQ(pacer.slipped(), nanoseconds{0});
  EXPECT_EQ(slept, milliseconds(16));
}

}  // namespace
}  // namespace emulator::live
