// Tells a service manager (systemd) how the server is doing, through sd_notify: ready, a status
// line a minute, alive (the watchdog) and stopping. Main thread only. Without NOTIFY_SOCKET in
// the environment nothing is sent.
#include "notify/notify.h"

#include <systemd/sd-daemon.h>

#include <cstdio>
#include <cstdlib>

#include "core/globals.h"

namespace {

// The watchdog is pinged at a third of the interval the service manager gives, so that a ping
// is never later than half of it even when a console tick runs long.
constexpr uint64_t kWatchdogDivisor = 3;
constexpr uint64_t kUsecPerMs = 1000;

// Set by NotifyOpen, then read and written by the console loop only.
bool notifyOn = false;
int64_t watchdogEveryMs = 0;  // 0: no watchdog
int64_t lastWatchdogMs = 0;
int64_t lastStatusMs = 0;

void Send(const char* state) {
  if (!notifyOn) return;
  sd_notify(0, state);
}

void SendStatus() {
  char text[128];
  snprintf(text, sizeof text, "STATUS=%d clients, %u packets from the TNC",
           ConnectedClients.load(std::memory_order_relaxed),
           TotalLines.load(std::memory_order_relaxed));
  Send(text);
}

}  // namespace

void NotifyOpen(int64_t nowMs) {
  const char* socketName = getenv("NOTIFY_SOCKET");
  notifyOn = socketName != nullptr && socketName[0] != 0;
  watchdogEveryMs = 0;
  uint64_t usec = 0;
  if (notifyOn && sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    watchdogEveryMs = static_cast<int64_t>(usec / kUsecPerMs / kWatchdogDivisor);
    if (watchdogEveryMs < 1) watchdogEveryMs = 1;
  }
  lastWatchdogMs = nowMs;
  lastStatusMs = nowMs;
}

void NotifyReady() {
  Send("READY=1");
  SendStatus();
}

void NotifyTick(int64_t nowMs) {
  if (!notifyOn) return;
  if (watchdogEveryMs > 0 && nowMs - lastWatchdogMs >= watchdogEveryMs) {
    lastWatchdogMs = nowMs;
    Send("WATCHDOG=1");
  }
  if (settings.notifyStatusMs > 0 && nowMs - lastStatusMs >= settings.notifyStatusMs) {
    lastStatusMs = nowMs;
    SendStatus();
  }
}

void NotifyStopping() { Send("STOPPING=1"); }
