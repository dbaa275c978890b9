// The back-off rules of the TNC link and of the igate uplink: the pause before each try, as pure
// functions of the try's number. Any thread.
#include "core/backoff.h"

namespace {

// The TNC link's pause grows to this many times the first one (5 s to 60 s).
constexpr long kLinkGrowth = 12;
// The uplink's pause grows to this many times the first one (5 s to 300 s), and gets up to this
// share of itself more at random.
constexpr long kUplinkGrowth = 60;
constexpr double kUplinkJitter = 0.25;

static_assert((1L << kBackoffLastAttempt) >= kLinkGrowth, "the link's pause stops growing");
static_assert((1L << kBackoffLastAttempt) >= kUplinkGrowth, "the uplink's pause stops growing");

// firstMs doubled attempt times, at most growth times firstMs; stops doubling at the cap, so
// that a large attempt never overflows.
long GrowPauseMs(int attempt, long firstMs, long growth) {
  const long longestMs = firstMs * growth;
  long pauseMs = firstMs;
  for (int i = 0; i < attempt && pauseMs < longestMs; ++i) {
    pauseMs = pauseMs * 2 < longestMs ? pauseMs * 2 : longestMs;
  }
  return pauseMs;
}

}  // namespace

long LinkRetryPauseMs(int attempt, long firstMs) {
  return GrowPauseMs(attempt, firstMs, kLinkGrowth);
}

long UplinkRetryPauseMs(int attempt, long firstMs, double jitter) {
  long pauseMs = GrowPauseMs(attempt, firstMs, kUplinkGrowth);
  double share = jitter > 0.0 ? (jitter < 1.0 ? jitter : 1.0) : 0.0;  // NaN as 0
  return pauseMs + static_cast<long>(pauseMs * (share * kUplinkJitter));
}

int UplinkAttemptAfterConnection(int attempt, bool verified, long upMs, long stableMs) {
  return verified && upMs >= stableMs ? 0 : attempt;
}
