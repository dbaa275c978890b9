// The console loop on the main thread: the watchdog, the once-a-minute history expiry, the
// summary line, the minutes of the status page's chart, the service manager's ticks, the
// signals and the keys; and the statistics report that the key s, SIGUSR1 and the watchdog
// print.
#include <signal.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <string>

#include "app/app.h"
#include "core/console_report.h"
#include "core/log.h"
#include "history/history.h"
#include "net/accept_from.h"
#include "net/net.h"
#include "notify/notify.h"
#include "packetlog/packet_log.h"
#include "status/client_board.h"
#include "tnc/tnc.h"
#include "uplink/uplink.h"

namespace {

// The console loop's tick, in milliseconds.
constexpr ULONG kTickMs = 100;
// The watchdog's warning tone.
constexpr unsigned kWatchdogHz = 1800;
constexpr unsigned kWatchdogMs = 100;

// Set by SIGINT and SIGTERM to the signal's number: the console loop treats it as the key q.
volatile sig_atomic_t stop_requested = 0;
// Set by SIGHUP: the console loop reads the configuration again.
volatile sig_atomic_t reload_requested = 0;
// Set by SIGUSR1: the console loop prints the statistics, as for the key s. A lock-free atomic,
// so that the handler may set it.
std::atomic<int> stats_requested{0};
static_assert(std::atomic<int>::is_always_lock_free);

// With the report modes summary and none: TRUE from the watchdog's "No TNC activity" line
// until the TNC's traffic comes back, so that a quiet channel is said once, not every period.
// Console loop only.
BOOL tncQuiet = FALSE;

void OnStopSignal(int sig) { stop_requested = sig; }
void OnReloadSignal(int) { reload_requested = 1; }
void OnStatsSignal(int) { stats_requested.store(1, std::memory_order_relaxed); }

int SecondsPastMinute(time_t t) {
  struct tm local;
  localtime_r(&t, &local);
  return local.tm_sec;
}

// TRUE when the console loop runs an expiry pass on this tick. With settings.expiryPeriodMs 0,
// the clock rule of ExpiryDue(lastSec, secondsPastMinute); with a period, when at least that
// many milliseconds of MonotonicMs passed from lastPassMs (the previous pass, or the start of
// the loop) to nowMs.
BOOL ExpiryPassDue(int64_t lastPassMs, int64_t nowMs, int lastSec, int secondsPastMinute) {
  long periodMs = settings.expiryPeriodMs;
  if (periodMs <= 0) return ExpiryDue(lastSec, secondsPastMinute);
  return nowMs - lastPassMs >= periodMs ? TRUE : FALSE;
}

// Acts on one key; returns the last key as the loop remembers it (q ends the loop).
int HandleKey(int key, int lastKey) {
  switch (key) {
    case '?':
      printf("? = list the keys\n");
      printf("c = list the connected clients\n");
      printf("q = quit\n");
      printf("s = print statistics\n");
      printf("\n");
      fflush(stdout);
      return lastKey;
    case 's':
      PrintStats(stdout);
      return lastKey;
    case 'c':
      PrintClients(stdout);
      return lastKey;
    case -1:
      return lastKey;  // end of input: no more keys
    default:
      return key;
  }
}

}  // namespace

void InstallSignals() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sa.sa_handler = OnReloadSignal;
  sigaction(SIGHUP, &sa, nullptr);
  sa.sa_handler = OnStatsSignal;
  sigaction(SIGUSR1, &sa, nullptr);
}

void PrintAprsIsStats(FILE* os) {
  if (AprsIsPort.load(std::memory_order_relaxed) == 0) return;
  fprintf(os, "APRS-IS port     = %llu duplicates dropped, %llu unique lines; not relayed:",
          static_cast<unsigned long long>(DupesDropped.load(std::memory_order_relaxed)),
          static_cast<unsigned long long>(UniquesOut.load(std::memory_order_relaxed)));
  PrintNamedCounts(os, AprsIsDropCounts());
}

void PrintStats(FILE* os) {
  fprintf(os, "\n");
  fprintf(os, "Total characters = %u\n", TotalChars.load(std::memory_order_relaxed));
  fprintf(os, "Total Lines      = %u\n", TotalLines.load(std::memory_order_relaxed));
  fprintf(os, "Total connects   = %u\n", TotalConnects.load(std::memory_order_relaxed));
  fprintf(os, "Max Connects     = %u\n", MaxConnects.load(std::memory_order_relaxed));
  fprintf(os, "History Items    = %d\n", ItemCount.load(std::memory_order_relaxed));
  fprintf(os, "Uptime           = %lld s\n",
          static_cast<long long>((MonotonicMs() - ServerStartedMs.load()) / 1000));
  fprintf(os, "Clients          = %d\n", ConnectedClients.load(std::memory_order_relaxed));
  if (AcceptFromSet()) {
    fprintf(os, "Not accepted     = %llu client lines, %llu datagrams\n",
            static_cast<unsigned long long>(LinesRefused.load(std::memory_order_relaxed)),
            static_cast<unsigned long long>(DatagramsRefused.load(std::memory_order_relaxed)));
  }
  PrintLinkStats(os);
  PrintUplinkStats(os);
  PrintRfStats(os);
  PrintAprsIsStats(os);
  fflush(os);
}

std::string WatchdogPeriodWords() {
  long ms = static_cast<long>(settings.watchdogTicks) * static_cast<long>(kTickMs);
  if (ms >= 60000) return std::to_string((ms + 30000) / 60000) + " min";
  return std::to_string((ms + 999) / 1000) + " s";
}

BOOL WatchdogTick(FILE* err, FILE* out) {
  ULONG ticks = tickcount.fetch_add(1, std::memory_order_relaxed) + 1;
  BOOL each = ReportEachItem();
  // The quiet spell ends with the first line end that comes: the tick after it says so.
  if (!each && tncQuiet && WatchDog.load(std::memory_order_relaxed) > 0) {
    fprintf(err, "TNC traffic again\n");
    fflush(err);
    tncQuiet = FALSE;
  }
  if (ticks < settings.watchdogTicks) return FALSE;
  BOOL warned = FALSE;
  if (WatchDog.load(std::memory_order_relaxed) < 2) {
    if (each) {
      fprintf(err, "No serial port activity.\n");
      fflush(err);
      Beep(kWatchdogHz, kWatchdogMs);
      PrintStats(out);
      warned = TRUE;
    } else if (!tncQuiet) {
      fprintf(err, "No TNC activity for %s\n", WatchdogPeriodWords().c_str());
      fflush(err);
      Beep(kWatchdogHz, kWatchdogMs);
      tncQuiet = TRUE;
      warned = TRUE;
    }
  }
  tickcount.store(0, std::memory_order_relaxed);
  WatchDog.store(0, std::memory_order_relaxed);
  return warned;
}

BOOL ExpiryDue(int lastSec, int secondsPastMinute) {
  return secondsPastMinute == 0 && lastSec != 0;
}

void RunConsoleLoop() {
  ConsoleKeysOpen();
  time_t previousTick = time(nullptr);
  int lastKey = -1;
  int64_t lastExpiryMs = MonotonicMs();
  int64_t lastSummaryMs = lastExpiryMs;
  int64_t lastChartMs = lastExpiryMs;
  while (lastKey != 'q') {
    SleepMs(kTickMs);
    int lastSec = SecondsPastMinute(previousTick);
    previousTick = time(nullptr);
    int sec = SecondsPastMinute(previousTick);
    int64_t nowMs = MonotonicMs();

    WatchdogTick(stderr, stdout);
    NotifyTick(nowMs);
    CloseNonReaders(nowMs);
    if (stats_requested.exchange(0, std::memory_order_relaxed) != 0) PrintStats(stdout);

    if (ExpiryPassDue(lastExpiryMs, nowMs, lastSec, sec)) {
      lastExpiryMs = nowMs;
      ReportExpiry(stdout, DeleteOldItems());
    }
    ReportMinute(stdout, &lastSummaryMs, nowMs);
    if (nowMs - lastChartMs >= settings.summaryPeriodMs) {
      lastChartMs = nowMs;
      SampleTrafficMinute();
    }

    if (reload_requested) {
      reload_requested = 0;
      ReloadConfiguration(stdout, stderr);
      ReopenPacketLog();  // after a log rotation the packet log starts its new file
    }

    if (KeyWaiting()) lastKey = HandleKey(ReadKey(), lastKey);
    if (stop_requested) lastKey = 'q';
  }
  int sig = stop_requested;
  const char* by = sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "key q";
  printf("Stopping: %s\n", by);
  fflush(stdout);
  WriteLog((std::string("Stopping: ") + by).c_str());
}
