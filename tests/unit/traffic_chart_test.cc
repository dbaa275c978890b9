// Unit tests of the status page's chart of the traffic: the minutes it keeps from the totals,
// oldest first, and the hour it holds.
#include <gtest/gtest.h>

#include "status/client_board.h"

namespace {

TEST(TrafficChart, KeepsTheLastHourOfMinutesOldestFirst) {
  ForgetTrafficChart();
  TrafficChart empty = ReadTrafficChart();
  for (size_t k = 0; k < kChartMinutes; ++k) EXPECT_EQ(0u, empty.in[k] + empty.out[k]) << k;

  // Three minutes from the totals: each minute is what came since the one before.
  NoteTrafficMinute(5, 10);
  NoteTrafficMinute(5, 10);
  NoteTrafficMinute(12, 40);
  TrafficChart c = ReadTrafficChart();
  const uint64_t in[] = {5, 0, 7}, out[] = {10, 0, 30};
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(in[k], c.in[kChartMinutes - 3 + k]) << k;
    EXPECT_EQ(out[k], c.out[kChartMinutes - 3 + k]) << k;
  }
  EXPECT_EQ(0u, c.in[kChartMinutes - 4]);

  // A total that went back (a counter that was reset) counts nothing, and the next minute
  // counts from it.
  NoteTrafficMinute(2, 1);
  NoteTrafficMinute(3, 4);
  c = ReadTrafficChart();
  EXPECT_EQ(0u, c.in[kChartMinutes - 2]);
  EXPECT_EQ(1u, c.in[kChartMinutes - 1]);
  EXPECT_EQ(3u, c.out[kChartMinutes - 1]);

  // Minute m brings m packets in: after 70 minutes the oldest shown is minute 11 (the first
  // ten are gone), the newest minute 70.
  ForgetTrafficChart();
  uint64_t total = 0;
  for (uint64_t m = 1; m <= 70; ++m) {
    total += m;
    NoteTrafficMinute(total, 2 * total);
  }
  c = ReadTrafficChart();
  for (size_t k = 0; k < kChartMinutes; ++k) EXPECT_EQ(11 + k, c.in[k]) << k;
  EXPECT_EQ(2u * 70, c.out[kChartMinutes - 1]);
  ForgetTrafficChart();
}

}  // namespace
