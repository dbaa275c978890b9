// Unit tests of the watchdog in the report modes summary and none: a quiet channel is said once
// when it starts and once when the traffic comes back, without the statistics report, and the
// period is said in words.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "app/app.h"
#include "core/console_report.h"
#include "memory_stream.h"

namespace {

// Runs the watchdog for ticks ticks; what it wrote to the error stream and standard output.
struct Written {
  std::string err, out;
};
Written Tick(int ticks) {
  Written w;
  for (int i = 0; i < ticks; ++i) {
    w.err += Captured([&](FILE* e) { w.out += Captured([&](FILE* o) { WatchdogTick(e, o); }); });
  }
  return w;
}

class QuietWatchdog : public ::testing::TestWithParam<ReportMode> {
 protected:
  void SetUp() override {
    savedMode_ = consoleConfig.report;
    consoleConfig.report = GetParam();
    WatchDog = 0;
    tickcount = 0;
  }
  void TearDown() override {
    WatchDog = 1;  // a line end ends the spell, so that the next test starts outside one
    Tick(1);
    WatchDog = 0;
    tickcount = 0;
    consoleConfig.report = savedMode_;
  }
  ReportMode savedMode_ = ReportMode::kEach;
};

TEST_P(QuietWatchdog, QuietSpellIsSaidOnceAndTheTrafficThatEndsIt) {
  // A silent TNC from the start: one line at the first check, none at the four after it.
  Written quiet = Tick(5 * 1200);
  EXPECT_EQ("No TNC activity for 2 min\n", quiet.err);
  EXPECT_EQ("", quiet.out);

  // One line end: the next tick says the traffic is back, at once, not at a check.
  WatchDog += 1;
  tickcount = 0;
  EXPECT_EQ("TNC traffic again\n", Tick(1).err);

  // Steady traffic: nothing; then a new spell is said once again.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ("", Tick(100).err);
    WatchDog += 2;
    tickcount = 0;
  }
  Written again = Tick(4 * 1200);
  EXPECT_EQ("No TNC activity for 2 min\n", again.err);
  EXPECT_EQ("", again.out);
}

INSTANTIATE_TEST_SUITE_P(Watchdog, QuietWatchdog,
                         ::testing::Values(ReportMode::kSummary, ReportMode::kNone),
                         [](const auto& info) {
                           return info.param == ReportMode::kSummary ? "Summary" : "None";
                         });

TEST(Watchdog, PeriodInWords) {
  ULONG saved = settings.watchdogTicks;
  struct {
    ULONG ticks;
    const char* words;
  } cases[] = {{1200, "2 min"}, {6000, "10 min"}, {899, "1 min"}, {10, "1 s"},
               {11, "2 s"},     {1, "1 s"},       {590, "59 s"}};
  for (const auto& c : cases) {
    settings.watchdogTicks = c.ticks;
    EXPECT_EQ(c.words, WatchdogPeriodWords()) << c.ticks;
  }
  settings.watchdogTicks = saved;
}

}  // namespace
