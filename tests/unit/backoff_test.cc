// Unit tests of the back-off rules: the TNC link's pauses before each try to open it again, the
// uplink's pauses before each reconnect within their random share, and when the uplink's pauses
// start anew.
#include "core/backoff.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "core/globals.h"

namespace {

struct PauseCase {
  int attempt;
  long firstMs;
  long pauseMs;  // the link's pause, or the uplink's without its random share
};

TEST(Backoff, LinkPauseDoublesToTwelveTimesTheFirst) {
  const PauseCase cases[] = {
      // The server's own first pause: 5, 10, 20, 40, then 60 s from then on.
      {0, 5000, 5000},
      {1, 5000, 10000},
      {2, 5000, 20000},
      {3, 5000, 40000},
      {4, 5000, 60000},
      {5, 5000, 60000},
      {kBackoffLastAttempt, 5000, 60000},
      {INT_MAX, 5000, 60000},
      // A test's short first pause follows the same steps.
      {0, 200, 200},
      {1, 200, 400},
      {2, 200, 800},
      {3, 200, 1600},
      {4, 200, 2400},
      {5, 200, 2400},
      // No pause at all stays none.
      {0, 0, 0},
      {3, 0, 0},
  };
  for (const PauseCase& c : cases) {
    EXPECT_EQ(LinkRetryPauseMs(c.attempt, c.firstMs), c.pauseMs)
        << "attempt " << c.attempt << ", first " << c.firstMs << " ms";
  }
}

TEST(Backoff, UplinkPauseDoublesToSixtyTimesTheFirstPlusUpToAQuarter) {
  const PauseCase cases[] = {
      {0, 5000, 5000},   {1, 5000, 10000},  {2, 5000, 20000},
      {3, 5000, 40000},  {4, 5000, 80000},  {5, 5000, 160000},
      {6, 5000, 300000}, {7, 5000, 300000}, {INT_MAX, 5000, 300000},
      {0, 100, 100},     {5, 100, 3200},    {6, 100, 6000},
      {0, 0, 0},
  };
  for (const PauseCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "attempt " << c.attempt << ", first " << c.firstMs);
    EXPECT_EQ(UplinkRetryPauseMs(c.attempt, c.firstMs, 0.0), c.pauseMs);
    EXPECT_EQ(UplinkRetryPauseMs(c.attempt, c.firstMs, 0.5), c.pauseMs + c.pauseMs / 8);
    EXPECT_EQ(UplinkRetryPauseMs(c.attempt, c.firstMs, 1.0), c.pauseMs + c.pauseMs / 4);
  }
  // A share outside 0..1, or none at all, gives the nearest bound.
  EXPECT_EQ(UplinkRetryPauseMs(6, 5000, -0.5), 300000);
  EXPECT_EQ(UplinkRetryPauseMs(6, 5000, 2.0), 375000);
  EXPECT_EQ(UplinkRetryPauseMs(6, 5000, std::nan("")), 300000);
}

TEST(Backoff, UplinkPausesNeverShrinkAndStayWithinTheirBounds) {
  const double shares[] = {0.0, 0.001, 0.25, 0.5, 0.999, 1.0};
  for (double jitter : shares) {
    long before = 0;
    for (int attempt = 0; attempt <= kBackoffLastAttempt + 1; ++attempt) {
      long pauseMs = UplinkRetryPauseMs(attempt, 5000, jitter);
      SCOPED_TRACE(testing::Message() << "attempt " << attempt << ", jitter " << jitter);
      EXPECT_GE(pauseMs, before);
      EXPECT_GE(pauseMs, 5000);
      EXPECT_LE(pauseMs, 375000);
      before = pauseMs;
    }
  }
}

TEST(Backoff, UplinkPausesStartAnewOnlyAfterAStableVerifiedConnection) {
  struct {
    bool verified;
    long upMs;
    int attempt;  // the attempt number to go on with, after attempt 5
  } cases[] = {
      {true, 600000, 0},    // up exactly as long as it takes
      {true, 3600000, 0},   // up longer
      {true, 599999, 5},    // one millisecond short: the pauses go on growing
      {false, 3600000, 5},  // up long but never verified
      {false, 0, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UplinkAttemptAfterConnection(5, c.verified, c.upMs, 600000), c.attempt)
        << (c.verified ? "verified" : "unverified") << ", up " << c.upMs << " ms";
  }
}

// The server's own setting: a verified session of a minute or more starts the pauses again at
// the first one, a shorter one (40 s) lets them go on growing from where they were.
TEST(Backoff, UplinkPausesStartAgainAtTheFirstAfterAVerifiedMinute) {
  const long resetMs = settings.uplinkStableMs;
  ASSERT_EQ(60000, resetMs);
  struct {
    bool verified;
    long upMs;
    int attempt;  // the attempt number to go on with, after attempt 6
  } cases[] = {
      {true, 40000, 6}, {true, 59999, 6}, {true, 60000, 0}, {true, 61000, 0}, {false, 61000, 6},
  };
  for (const auto& c : cases) {
    int next = UplinkAttemptAfterConnection(6, c.verified, c.upMs, resetMs);
    EXPECT_EQ(c.attempt, next) << (c.verified ? "verified" : "unverified") << ", up " << c.upMs;
    // The pause before the next connect: the first one (5 s and its share) after the reset.
    long pauseMs = UplinkRetryPauseMs(next, settings.uplinkRetryMs, 0.0);
    EXPECT_EQ(c.attempt == 0 ? 5000 : 300000, pauseMs);
  }
}

}  // namespace
