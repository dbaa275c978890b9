// The TNC link that comes back: opening the link of any kind again after it was lost, with a
// growing pause (never a /dev/pts path, a link to one only once it names a new terminal), and
// the link's lines of the statistics report. Runs on the receive thread
// (ReadCom), the report on the main thread.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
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
// A link that is never opened again waits for the shutdown in sleeps of this length.
constexpr ULONG kNeverReopenSleepMs = 60000;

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

// What the link's path was when it was last opened. Written by AsyncOpen before ReadCom starts,
// then by ReadCom only.
struct OpenedPath {
  bool isLink = false;
  ino_t ino = 0;
  struct timespec ctime = {};
};
OpenedPath opened;

constexpr char kPtsDir[] = "/dev/pts/";

bool UnderPts(const std::string& path) { return path.rfind(kPtsDir, 0) == 0; }

}  // namespace

TerminalReopen TerminalReopenRule(const std::string& path, bool isLink, const std::string& target,
                                  bool linkRenewed) {
  if (UnderPts(path)) return TerminalReopen::kNever;
  if (isLink && UnderPts(target) && !linkRenewed) return TerminalReopen::kWait;
  return TerminalReopen::kOpen;
}

void RememberOpenedPath(const char* path) {
  struct stat st;
  opened = OpenedPath();
  if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) return;
  opened.isLink = true;
  opened.ino = st.st_ino;
  opened.ctime = st.st_ctim;
}

TerminalReopen ReopenRuleNow(const char* path) {
  struct stat st;
  bool isLink = lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
  std::string target;
  bool renewed = true;
  if (isLink) {
    char* resolved = realpath(path, nullptr);
    if (resolved != nullptr) {
      target = resolved;
      free(resolved);
    }
    renewed = !opened.isLink || st.st_ino != opened.ino ||
              st.st_ctim.tv_sec != opened.ctime.tv_sec ||
              st.st_ctim.tv_nsec != opened.ctime.tv_nsec;
  }
  return TerminalReopenRule(path, isLink, target, renewed);
}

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
  if (ReopenRuleNow(path) == TerminalReopen::kWait) {
    *why = std::string(path) + " still names the pseudo-terminal that went away";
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
  RememberOpenedPath(path);
  return h;
}

BOOL ReopenLink(const std::string& reason) {
  char path[sizeof COMx.name];
  if (linkConfig.kind != LinkKind::kKissTcp &&
      SerialDevicePath(linkConfig.device.c_str(), path, sizeof path) &&
      ReopenRuleNow(path) == TerminalReopen::kNever) {
    // The kernel gives a pseudo-terminal's number to the next one made, so opening it again by
    // that name could take another program's terminal. The clients are served on.
    Announce(stderr, "TNC link lost: " + reason);
    Announce(stderr, "TNC link " + linkConfig.device +
                         ": a pseudo-terminal is not opened again after it went away; the "
                         "server runs on without a TNC until restarted");
    NoteLinkError(reason + "; a pseudo-terminal is not opened again");
    while (SleepUnlessShutdown(kNeverReopenSleepMs)) {
    }
    return FALSE;
  }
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
