// The TCP listener threads, one on the server's port and, when asked for, one on the APRS-IS
// port: each owns its listening sockets (one per listen address) and starts one session thread for
// every accepted connection, within one limit of session threads for both, a limit of its own
// for the sessions of the APRS-IS port still waiting for their login, and the limit of sessions
// per address.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/globals.h"
#include "core/log.h"
#include "net/address_counts.h"
#include "net/net.h"

namespace {

// accept fails at once and again while the process or the system is out of descriptors or
// memory; a short pause keeps the loop from spinning until some are free again.
constexpr ULONG kResourcePauseMs = 100;
// Session threads at most, of both ports: the slots of the table and the greeting margin.
int MaxSessionThreads() { return SessionSlots.load(std::memory_order_relaxed) + kGreetingThreads; }
// Sessions of the APRS-IS port waiting for their login at once, at most. They are not counted
// among the session threads until their login is taken, so that connections that never say a
// word can neither take the slots of the clients nor keep the client port from being served.
constexpr int kLoginWaits = 30;
// Session threads of the APRS-IS port that wait for their login (counted in by the listener,
// out by the thread: at its login, or as it ends).
std::atomic<int> loginWaits{0};
// The most sessions of one address at once, both ports together; 0: no limit (SetMaxPerAddress).
std::atomic<int> maxPerAddress{0};
// The sessions of each address (never destroyed: a session thread may end while the process
// does).
AddressCounts* const sessionsByAddress = new AddressCounts;
// At most one console line a second about connections closed at once.
constexpr int64_t kTurnAwayReportMs = 1000;
// The stack of a session thread, as much as its deepest call takes with room to spare: the
// high-water mark of its paths (the greeting with history and welcome file, the APRS-IS login
// with a filter, remote control with the password check and lines to the TNC, a formatted
// print to the unbuffered error stream) is about 13 KiB in a plain build, of the 28 KiB left
// below the thread's own records and static TLS at the top (VANTOREL_TEST_STACK_REPORT
// measures it). Only the pages a thread touches are resident. Sanitizer builds scale it
// (StartThreadWithStack).
constexpr size_t kSessionStackBytes = 32 * 1024;
// Stack size asked for the APRS-IS listener (the platform layer may give more).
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

// A limit is reached (why says which: "38 sessions running"): the client from peer gets the
// text of a full server if its socket takes it at once, and is closed without a thread.
void TurnAwayAtOnce(int conn, const char* peer, BOOL aprsIsPort, const std::string& why) {
  const char* full = FullServerText(aprsIsPort);
  SendPiece piece = {full, strlen(full)};
  SendPieces(conn, &piece, 1, SendLimits{});
  ShutdownSocket(conn);
  soclose(conn);
  ++turnedAway;
  ++TotalConnects;
  int64_t now = MonotonicMs();
  int64_t last = lastTurnAwayReportMs.load();
  if (last != 0 && now - last < kTurnAwayReportMs) return;
  if (!lastTurnAwayReportMs.compare_exchange_strong(last, now)) return;  // the other reports
  char text[192];
  snprintf(text, sizeof text, "%s turned away: %s (%lu turned away since the last report)", peer,
           why.c_str(), turnedAway.exchange(0));
  fprintf(stderr, "%s\n", text);
  fflush(stderr);
  WriteLog(text);
}

// Starts a session thread for the accepted connection conn (AprsIsSessionThread on the
// APRS-IS port, else TCPSessionThread), within the limits: on the client port the one limit of
// session threads that both listeners share, on the APRS-IS port that of the sessions waiting
// for their login, and on both the sessions of the peer's address.
void StartSession(int conn, BOOL aprsIsPort) {
  AcceptedConnection* accepted = new AcceptedConnection;
  accepted->socket = conn;
  PeerAddressText(conn, accepted->peer, sizeof accepted->peer);
  const char* peer = accepted->peer;
  // Counted in before the check, so that two listeners never both take the last one.
  std::atomic<int>& held = aprsIsPort ? loginWaits : SessionThreads;
  const int most = aprsIsPort ? kLoginWaits : MaxSessionThreads();
  std::string why;
  if (held.fetch_add(1) >= most) {
    why = std::to_string(most) +
          (aprsIsPort ? " sessions waiting for their login" : " sessions running");
  } else if (!sessionsByAddress->Take(peer, maxPerAddress.load(std::memory_order_relaxed))) {
    why = std::to_string(sessionsByAddress->Count(peer)) + " sessions from this address";
  }
  if (!why.empty()) {
    --held;
    TurnAwayAtOnce(conn, peer, aprsIsPort, why);
    delete accepted;
    return;
  }
  // The session thread takes the connection over and counts itself out when it ends.
  ThreadFunc session = aprsIsPort ? AprsIsSessionThread : TCPSessionThread;
  if (StartThreadWithStack(session, kSessionStackBytes, accepted) < 0) {
    --held;
    sessionsByAddress->Give(peer);
    delete accepted;
    fprintf(stderr, "Error creating new client thread.\n");
    fflush(stderr);
    ShutdownSocket(conn);
    if (soclose(conn) < 0) psock_errno("Server Thread soclose()");
  }
}

// Accepts every connection waiting on the listening socket s and starts its session. Returns
// once none is waiting, after an error (reported), or at the stop flag.
void AcceptWaiting(int s, BOOL aprsIsPort) {
  for (;;) {
    int conn = AcceptConnection(s);
    int err = errno;
    if (conn < 0) {
      if (err == EINTR) continue;
      if (err == EWOULDBLOCK || err == EAGAIN) return;
      errno = err;
      psock_errno("Error in accepting a connection");
      if (OutOfResources(err)) SleepMs(kResourcePauseMs);
      return;
    }
    if (ShutDownServer) {
      soclose(conn);
      return;
    }
    StartSession(conn, aprsIsPort);
  }
}

// Waits on all the listener's sockets for connections and accepts them, until the stop flag
// or the shutdown signal; then closes the sockets and says so.
void AcceptConnections(const ListenerSockets& listener, BOOL aprsIsPort) {
  const std::vector<int>& sockets = listener.sockets;
  std::unique_ptr<bool[]> ready(new bool[sockets.size()]);
  for (;;) {
    WaitResult waited = WaitListeners(sockets.data(), sockets.size(), ready.get());
    if (ShutDownServer || waited == WaitResult::kShutdown) break;
    if (waited == WaitResult::kFailed) {
      psock_errno("Error in waiting for a connection");
      SleepMs(kResourcePauseMs);
      continue;
    }
    for (size_t i = 0; i < sockets.size(); ++i) {
      if (ready[i]) AcceptWaiting(sockets[i], aprsIsPort);
    }
  }
  for (int s : sockets) soclose(s);
  fprintf(stderr, aprsIsPort ? "Ending APRS-IS server thread\n" : "Ending TCP server thread\n");
  fflush(stderr);
}

// Posted by AprsIsServerThread once its port is bound or failed to bind.
EventSemaphore* const aprsIsBound = new EventSemaphore(false);

}  // namespace

void TCPServerThread(void*) {
  ShutDownServer = FALSE;
  // From here on the UDP listener may report its own failure through the flag.
  if (hevTcpStarted != nullptr) hevTcpStarted->Post();

  // The kernel keeps as many connection requests as it allows, so that a burst of connects
  // waits to be accepted instead of being lost.
  int port = ServerPort;
  ListenerSockets listener;
  ListenerFailure failure;
  if (!OpenListenerSockets(ListenerKind::kStream, port, kSystemListenBacklog, &listener,
                           &failure)) {
    ServerSocket = -1;
    ReportListenerFailure("TCPServerThread", "TCPServerThread socket error",
                          "TCPServerThread bind error", failure, port);
    ShutDownServer = TRUE;
    return;
  }
  ServerSocket = listener.sockets.front();
  printf("Server listening on port %d%s\n", port, ListenAddressesText().c_str());
  fflush(stdout);
  AcceptConnections(listener, FALSE);
}

void AprsIsServerThread(void*) {
  int port = AprsIsPort;
  ListenerSockets listener;
  ListenerFailure failure;
  if (!OpenListenerSockets(ListenerKind::kStream, port, kSystemListenBacklog, &listener,
                           &failure)) {
    std::string where = failure.named ? " on " + failure.address : std::string();
    fprintf(stderr, "APRS-IS port %d%s: %s: %s; the server runs on without it\n", port,
            where.c_str(), failure.step == ListenerStep::kSocket ? "socket" : "bind",
            strerror(failure.error));
    fflush(stderr);
    aprsIsBound->Post();
    return;
  }
  printf("APRS-IS server listening on port %d%s\n", port, ListenAddressesText().c_str());
  fflush(stdout);
  aprsIsBound->Post();
  AcceptConnections(listener, TRUE);
}

BOOL EnterSessionThreads() {
  if (SessionThreads.fetch_add(1) >= MaxSessionThreads()) {
    --SessionThreads;
    return FALSE;
  }
  --loginWaits;
  return TRUE;
}

void LeaveSessionThreads(BOOL waitingForLogin) {
  --(waitingForLogin ? loginWaits : SessionThreads);
}

void CountAddressOut(const char* address) { sessionsByAddress->Give(address); }

void SetMaxPerAddress(int sessions) {
  maxPerAddress.store(sessions > 0 ? sessions : 0, std::memory_order_relaxed);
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
