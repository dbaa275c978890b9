// The TNC link that comes back: opening the link of any kind again after it was lost, with a
// growing pause, and the link's lines of the statistics report. Runs on the receive thread
// (ReadCom), the report on the main thread.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/backoff.h"
#include "core/log.h"
#include "kiss/kiss_link.h"
#include "platform/serial.h"
#include "tnc/tnc.h"
#include "tnc/tnc_internal.h"

namespace {

// How long one connect to a KISS TNC over TCP may take.
constexpr int kConnectTimeoutMs = 5000;

// Whole seconds of a pause, for the console; at least 1 for any pause.
long Seconds(long ms) { return ms <= 0 ? 0 : (ms + 999) / 1000; }

void Announce(FILE* stream, const std::string& text) {
  fprintf(stream, "%s\n", text.c_str());
  fflush(stream);
  WriteLog(text.c_str());
}

// Why the link is in its state, for the status page: written by the receive thread.
struct Why {
  std::mutex mutex;                   // the link's text lock: guards lastError, held for one copy
  std::string lastError;              // the reason of the last loss or failed try; empty before any
  std::atomic<int64_t> nextTryMs{0};  // MonotonicMs of the next try to open it; 0: none waits
};
// Never destroyed: the receive thread may still write while the process ends.
Why* const linkWhy = new Why;

void NoteLinkError(const std::string& text) {
  std::lock_guard<std::mutex> hold(linkWhy->mutex);
  linkWhy->lastError = text;
}

// Sleeps pauseMs before the next try, with the time of that try on show. FALSE at shutdown.
BOOL WaitForNextTry(long pauseMs) {
  linkWhy->nextTryMs.store(MonotonicMs() + pauseMs, std::memory_order_relaxed);
  BOOL slept = SleepUnlessShutdown(static_cast<ULONG>(pauseMs));
  linkWhy->nextTryMs.store(0, std::memory_order_relaxed);
  return slept;
}

}  // namespace

HFILE OpenLinkOnce(std::string* why) {
  HFILE h = 0;
  if (linkConfig.kind == LinkKind::kKissTcp) {
    int fd = ConnectStream(linkConfig.host.c_str(), linkConfig.port, kConnectTimeoutMs, why);
    if (fd < 0) return 0;
    APIRET rc = SerialAdopt(fd, &h);
    if (rc != 0) {
      *why = strerror(static_cast<int>(rc));
      return 0;
    }
    return h;
  }
  char path[sizeof COMx.name];
  if (!SerialDevicePath(linkConfig.device.c_str(), path, sizeof path)) {
    *why = strerror(ENAMETOOLONG);
    return 0;
  }
  APIRET rc = SerialOpen(path, &h);
  if (rc == 0) rc = SerialSetBitRate(h, COMx.baud);
  if (rc == 0) {
    rc = SerialSetLineControl(h, COMx.databits, COMx.parity, COMx.stopbits, COMx.brk);
  }
  if (rc != 0) {
    *why = std::string(path) + ": " +
           OpenFailureText(linkConfig.device.c_str(), path, static_cast<int>(rc));
    if (h != 0) SerialClose(h);
    return 0;
  }
  uint16_t comError = 0;
  SerialSetModemControl(h, 0x03, 0x00, &comError);  // DTR and RTS on; a pty has none
  return h;
}

BOOL ReopenLink(const std::string& reason) {
  int attempt = 0;
  long pauseMs = LinkRetryPauseMs(attempt, settings.linkRetryMs);
  Announce(stderr, "TNC link lost: " + reason + "; trying again in " +
                       std::to_string(Seconds(pauseMs)) + " s");
  NoteLinkError(reason);
  for (;;) {
    if (!WaitForNextTry(pauseMs)) return FALSE;
    std::string why;
    HFILE h = OpenLinkOnce(&why);
    if (ShutDownServer) {
      if (h != 0) SerialClose(h);
      return FALSE;
    }
    if (h != 0) {
      COMx.hCOM = h;
      SetLinkUp(TRUE);
      LinkReturns.fetch_add(1, std::memory_order_relaxed);
      Announce(stdout, "TNC link back: " + linkConfig.device);
      // A TNC that was unplugged lost its settings; a TCP peer keeps its own.
      if (linkConfig.kind != LinkKind::kKissTcp) SendFiletoTNC(h, "init.tnc");
      return TRUE;
    }
    NoteLinkError(why);
    if (attempt < kBackoffLastAttempt) ++attempt;
    pauseMs = LinkRetryPauseMs(attempt, settings.linkRetryMs);
  }
}

void SetLinkUp(BOOL up) {
  if (LinkUp.exchange(up) != up) LinkChangedAt.store(time(nullptr), std::memory_order_relaxed);
}

LinkWhy ReadLinkWhy() {
  LinkWhy out;
  int64_t next = linkWhy->nextTryMs.load(std::memory_order_relaxed);
  if (next != 0) {
    int64_t left = next - MonotonicMs();
    out.nextTryInMs = left > 0 ? left : 0;
  }
  std::lock_guard<std::mutex> hold(linkWhy->mutex);
  out.lastError = linkWhy->lastError;
  return out;
}

void PrintLinkStats(FILE* os) {
  ULONG losses = LinkLosses.load(std::memory_order_relaxed);
  if (linkConfig.kind == LinkKind::kTnc2Serial && losses == 0) return;
  fprintf(os, "TNC link         = %s, lost %u times, back %u times\n",
          LinkUp.load(std::memory_order_relaxed) ? "up" : "down", losses,
          LinkReturns.load(std::memory_order_relaxed));
  if (linkConfig.kind != LinkKind::kTnc2Serial) PrintKissStats(os);
}
