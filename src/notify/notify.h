// Service manager notification: sd_notify messages to systemd (notify.cc); nothing is sent
// while NOTIFY_SOCKET is unset or empty. All on the main thread; the state they keep is the
// console loop's own.
#pragma once

#include <cstdint>

// Reads NOTIFY_SOCKET and WATCHDOG_USEC (with WATCHDOG_PID, as sd_watchdog_enabled does) once;
// nowMs (MonotonicMs) starts the watchdog and status intervals. Main, before NotifyReady.
void NotifyOpen(int64_t nowMs);
// "READY=1" and a first status line: the listeners and the link are up. Main, after
// "Server start".
void NotifyReady();
// One console tick: "WATCHDOG=1" when WATCHDOG_USEC was set and a third of it has passed since
// the last ping, and "STATUS=N clients, M packets from the TNC" every settings.notifyStatusMs
// (ConnectedClients, TotalLines). nowMs is MonotonicMs. The console loop.
void NotifyTick(int64_t nowMs);
// "STOPPING=1": the orderly shutdown begins. Main, first thing of the shutdown.
void NotifyStopping();
