// The TCP listener threads, one on the server's port and, when asked for, one on the APRS-IS
// port: each owns its listening socket and starts one session thread for every accepted
// connection, within one limit of session threads for both.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "core/globals.h"

namespace {

// accept fails at once and again while the process or the system is out of descriptors or
// memory; a short pause keeps the loop from spinning until some are free again.
constexpr ULONG kResourcePauseMs = 100;
// Session threads at most, of both ports: the slots of the table and the greeting margin.
int MaxSessionThreads() { return SessionSlots.load(std::memory_order_relaxed) + kGreetingThreads; }
// At most one console line a second about connections closed at once.
constexpr int64_t kTurnAwayReportMs = 1000;
// Stack sizes asked for a session thread and for the APRS-IS listener (the platform layer
// may give more).
constexpr unsigned kSessionStackBytes = 0x6000;
constexpr unsigned kListenerStackBytes = 32768;
// How long the start of the APRS-IS listener waits for it to bind its port, in milliseconds.
constexpr long kAprsIsBindWaitMs = 1000;

bool OutOfResources(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Connections closed at once since the last report line, and when that line was written;
// both listeners share them, so that the report comes once a second at most in all.
std::atomic<unsigned long> turnedAway{0};
std::atomic<int64_t> lastTurnAwayReportMs{0};

// Every session thread is busy: the client gets the text of a full server if its socket takes
// it at once, and is closed without a thread.
void TurnAwayAtOnce(int conn, BOOL aprsIsPort) {
  const char* full = FullServerText(aprsIsPort);
  SendPiece piece = {full, strlen(full)};
  SendPieces(conn, &piece, 1, SendLimits{});
  char peer[64];
  PeerAddressText(conn, peer, sizeof peer);
  ShutdownSocket(conn);
  soclose(conn);
  ++turnedAway;
  ++TotalConnects;
  int64_t now = MonotonicMs();
  int64_t last = lastTurnAwayReportMs.load();
  if (last != 0 && now - last < kTurnAwayReportMs) return;
  if (!lastTurnAwayReportMs.compare_exchange_strong(last, now)) return;  // the other reports
  char text[160];
  snprintf(text, sizeof text,
           "%s turned away: %d sessions running (%lu turned away since the "
           "last report)",
           peer, MaxSessionThreads(), turnedAway.exchange(0));
  fprintf(stderr, "%s\n", text);
  fflush(stderr);
  WriteLog(text);
}

// Accepts connections on the listening socket s for ever and starts a session thread for each
// (AprsIsSessionThread on the APRS-IS port, else TCPSessionThread), within the one limit of
// session threads that both listeners share. Returns at shutdown, once a connection wakes it.
void AcceptConnections(int s, BOOL aprsIsPort) {
  ThreadFunc session = aprsIsPort ? AprsIsSessionThread : TCPSessionThread;
  for (;;) {
    int conn = AcceptConnection(s);
    int err = errno;
    if (ShutDownServer) {
      soclose(s);
      if (conn >= 0) soclose(conn);
      fprintf(stderr, aprsIsPort ? "Ending APRS-IS server thread\n" : "Ending TCP server thread\n");
      fflush(stderr);
      return;
    }
    if (conn < 0) {
      if (err == EINTR) continue;
      errno = err;
      psock_errno("Error in accepting a connection");
      if (OutOfResources(err)) SleepMs(kResourcePauseMs);
      continue;
    }
    // Counted in before the check, so that the two listeners never both take the last one.
    if (SessionThreads.fetch_add(1) >= MaxSessionThreads()) {
      --SessionThreads;
      TurnAwayAtOnce(conn, aprsIsPort);
      continue;
    }
    // The session thread counts itself out when it ends.
    if (StartThread(session, kSessionStackBytes,
                    reinterpret_cast<void*>(static_cast<intptr_t>(conn))) < 0) {
      --SessionThreads;
      fprintf(stderr, "Error creating new client thread.\n");
      fflush(stderr);
      ShutdownSocket(conn);
      if (soclose(conn) < 0) psock_errno("Server Thread soclose()");
    }
  }
}

// Posted by AprsIsServerThread once its port is bound or failed to bind.
EventSemaphore* const aprsIsBound = new EventSemaphore(false);

}  // namespace

void TCPServerThread(void*) {
  ShutDownServer = FALSE;
  // From here on the UDP listener may report its own failure through the flag.
  if (hevTcpStarted != nullptr) hevTcpStarted->Post();

  ListenerStep failed = ListenerStep::kNone;
  // The kernel keeps as many connection requests as it allows, so that a burst of connects
  // waits to be accepted instead of being lost.
  int s = OpenListener(ListenerKind::kStream, ServerPort, kSystemListenBacklog, &failed);
  ServerSocket = s;
  if (s < 0) {
    psock_errno(failed == ListenerStep::kSocket ? "TCPServerThread socket error"
                                                : "TCPServerThread bind error");
    ShutDownServer = TRUE;
    return;
  }
  printf("Server listening on port %d\n", ServerPort.load());
  fflush(stdout);
  AcceptConnections(s, FALSE);
}

void AprsIsServerThread(void*) {
  int port = AprsIsPort;
  ListenerStep failed = ListenerStep::kNone;
  int s = OpenListener(ListenerKind::kStream, port, kSystemListenBacklog, &failed);
  if (s < 0) {
    int e = errno;
    fprintf(stderr, "APRS-IS port %d: %s: %s; the server runs on without it\n", port,
            failed == ListenerStep::kSocket ? "socket" : "bind", strerror(e));
    fflush(stderr);
    aprsIsBound->Post();
    return;
  }
  printf("APRS-IS server listening on port %d\n", port);
  fflush(stdout);
  aprsIsBound->Post();
  AcceptConnections(s, TRUE);
}

BOOL StartAprsIsListener(int port) {
  AprsIsPort = port;
  if (StartThread(AprsIsServerThread, kListenerStackBytes, nullptr) < 0) {
    fprintf(stderr, "AprsIsServerThread failed to start; the server runs on without it\n");
    fflush(stderr);
    return FALSE;
  }
  return aprsIsBound->Wait(kAprsIsBindWaitMs) == 0 ? TRUE : FALSE;
}
