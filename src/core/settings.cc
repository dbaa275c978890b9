// Settings read from the environment once at start-up, on the main thread, before any other
// thread exists: the fallback login pair and the intervals that tests shorten.
#include "core/settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/globals.h"

namespace {

// Copies the variable into field (5 bytes) when it has 1 to 4 characters. A longer value is
// not used; the warning names the variable and never shows its value.
void LoadFallback(const char* variable, char* field) {
  // Clearing the field first means that an unset, empty or too long variable leaves an empty
  // string, not whatever the field held before.
  field[0] = 0;
  const char* value = getenv(variable);
  if (value == nullptr || value[0] == 0) return;
  // Four characters plus the terminating zero fill the 5 bytes exactly, so "ABCD" is taken and
  // "ABCDE" is refused. The strcpy below has no bound of its own and relies on this test.
  if (strlen(value) > 4) {
    fprintf(stderr, "Warning: %s is longer than 4 characters and is not used\n", variable);
    fflush(stderr);
    return;
  }
  strcpy(field, value);
}

// A positive whole number from the environment, or fallback when unset or not a number.
long LoadNumber(const char* variable, long fallback) {
  const char* value = getenv(variable);
  // An empty value has to be caught here: strtol would stop at once on the terminating zero, pass
  // the test below and give 0 instead of the fallback.
  if (value == nullptr || value[0] == 0) return fallback;
  char* end = nullptr;
  long n = strtol(value, &end, 10);
  // The whole text must be consumed: "250ms" stops at the "m" and gives the fallback, as does
  // "-5", which parses but is negative. "0" passes, so a caller that can't use zero has to check
  // for it.
  if (*end != 0 || n < 0) {
    fprintf(stderr, "Warning: %s is not a whole number and is not used\n", variable);
    fflush(stderr);
    return fallback;
  }
  return n;
}

}  // namespace

// A repeated call is not a full reset: an unset number keeps its present value, while an unset
// login variable empties its field.
void LoadSettings() {
  LoadFallback("VANTOREL_USER_DEFAULT", userDefault);
  LoadFallback("VANTOREL_PASS_DEFAULT", passDefault);
  // The present value is passed as the fallback, so each setting must already hold its default
  // before this runs.
  settings.keepaliveMs = LoadNumber("VANTOREL_TEST_KEEPALIVE_MS", settings.keepaliveMs);
  settings.historySaveMs = LoadNumber("VANTOREL_TEST_SAVE_INTERVAL_MS", settings.historySaveMs);
  settings.serialReadFaults =
      static_cast<int>(LoadNumber("VANTOREL_TEST_SERIAL_READ_FAULTS", settings.serialReadFaults));
  settings.serialStartDelayMs =
      LoadNumber("VANTOREL_TEST_SERIAL_START_DELAY_MS", settings.serialStartDelayMs);
  // Zero gets through LoadNumber, so it is turned away here without a warning and the present
  // value stays. The comparison is made on the signed long, before the cast to ULONG.
  long ticks = LoadNumber("VANTOREL_TEST_WATCHDOG_TICKS", settings.watchdogTicks);
  settings.watchdogTicks = ticks > 0 ? static_cast<ULONG>(ticks) : settings.watchdogTicks;
  settings.expiryPeriodMs = LoadNumber("VANTOREL_TEST_EXPIRY_PERIOD_MS", settings.expiryPeriodMs);
  settings.loginDialogueMs =
      LoadNumber("VANTOREL_TEST_LOGIN_DIALOGUE_MS", settings.loginDialogueMs);
  settings.loginPauseUnitMs =
      LoadNumber("VANTOREL_TEST_LOGIN_PAUSE_UNIT_MS", settings.loginPauseUnitMs);
  settings.loginWindowMs = LoadNumber("VANTOREL_TEST_LOGIN_WINDOW_MS", settings.loginWindowMs);
  settings.linkRetryMs = LoadNumber("VANTOREL_TEST_LINK_RETRY_MS", settings.linkRetryMs);
  settings.uplinkKeepaliveMs =
      LoadNumber("VANTOREL_TEST_UPLINK_KEEPALIVE_MS", settings.uplinkKeepaliveMs);
  settings.uplinkDeadMs = LoadNumber("VANTOREL_TEST_UPLINK_DEAD_MS", settings.uplinkDeadMs);
  settings.uplinkRetryMs = LoadNumber("VANTOREL_TEST_UPLINK_RETRY_MS", settings.uplinkRetryMs);
  settings.uplinkBeaconMs = LoadNumber("VANTOREL_TEST_UPLINK_BEACON_MS", settings.uplinkBeaconMs);
  settings.uplinkStableMs = LoadNumber("VANTOREL_TEST_UPLINK_STABLE_MS", settings.uplinkStableMs);
  settings.aprsIsLoginMs = LoadNumber("VANTOREL_TEST_APRSIS_LOGIN_MS", settings.aprsIsLoginMs);
  settings.notifyStatusMs = LoadNumber("VANTOREL_TEST_NOTIFY_STATUS_MS", settings.notifyStatusMs);
  settings.rfBeaconFirstMs =
      LoadNumber("VANTOREL_TEST_RF_BEACON_FIRST_MS", settings.rfBeaconFirstMs);
  settings.dupeWindowMs = LoadNumber("VANTOREL_TEST_DUPE_WINDOW_MS", settings.dupeWindowMs);
  settings.uplinkLoginMs = LoadNumber("VANTOREL_TEST_UPLINK_LOGIN_MS", settings.uplinkLoginMs);
  settings.tncFileWriteMs = LoadNumber("VANTOREL_TEST_TNC_FILE_WRITE_MS", settings.tncFileWriteMs);
  settings.statusRequestMs =
      LoadNumber("VANTOREL_TEST_STATUS_REQUEST_MS", settings.statusRequestMs);
  // As with the watchdog ticks, a zero keeps the present value; the next two settings follow the
  // same rule.
  long nonReaderMs = LoadNumber("VANTOREL_TEST_NONREADER_MS", settings.nonReaderMs);
  settings.nonReaderMs = nonReaderMs > 0 ? nonReaderMs : settings.nonReaderMs;
  long nonReaderBytes = LoadNumber("VANTOREL_TEST_NONREADER_BYTES", settings.nonReaderBytes);
  settings.nonReaderBytes = nonReaderBytes > 0 ? nonReaderBytes : settings.nonReaderBytes;
  long summary = LoadNumber("VANTOREL_TEST_SUMMARY_PERIOD_MS", settings.summaryPeriodMs);
  settings.summaryPeriodMs = summary > 0 ? summary : settings.summaryPeriodMs;
  // Here a zero is stored as given.
  settings.stackReport = LoadNumber("VANTOREL_TEST_STACK_REPORT", settings.stackReport);
}
