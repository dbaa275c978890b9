// The TCP listener thread: owns the listening socket on the server's port and starts one
// session thread for every accepted connection.
#include <cstdio>
#include <cstring>

#include "core/globals.h"

namespace {

// accept fails at once and again while the process or the system is out of descriptors or
// memory; a short pause keeps the loop from spinning until some are free again.
constexpr ULONG kResourcePauseMs = 100;
// Session threads beyond the slots: room for the greeting of clients that then find every
// slot taken. A connection beyond slots and margin is closed at once, without a thread.
constexpr int kGreetingThreads = 8;
constexpr int kMaxSessionThreads = kSessionSlots + kGreetingThreads;
// At most one console line a second about connections closed at once.
constexpr int64_t kTurnAwayReportMs = 1000;
// Stack size asked for a session thread (the platform layer may give more).
constexpr unsigned kSessionStackBytes = 0x6000;

bool OutOfResources(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Connections closed at once since the last report line, and when that line was written.
// Listener thread only.
unsigned long turnedAway = 0;
int64_t lastTurnAwayReportMs = 0;

// Every session thread is busy: the client gets the text of a full server if its socket takes
// it at once, and is closed without a thread.
void TurnAwayAtOnce(int conn) {
  static const char kFull[] = "Max users exceeded, disconnecting\r\n";
  SendPiece piece = {kFull, sizeof kFull - 1};
  SendPieces(conn, &piece, 1, SendLimits{});
  char peer[64];
  PeerAddressText(conn, peer, sizeof peer);
  ShutdownSocket(conn);
  soclose(conn);
  ++turnedAway;
  ++TotalConnects;
  int64_t now = MonotonicMs();
  if (lastTurnAwayReportMs != 0 && now - lastTurnAwayReportMs < kTurnAwayReportMs) return;
  char text[160];
  snprintf(text, sizeof text,
           "%s turned away: %d sessions running (%lu turned away since the "
           "last report)",
           peer, kMaxSessionThreads, turnedAway);
  fprintf(stderr, "%s\n", text);
  fflush(stderr);
  WriteLog(text);
  turnedAway = 0;
  lastTurnAwayReportMs = now;
}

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

  for (;;) {
    int conn = AcceptConnection(s);
    int err = errno;
    if (ShutDownServer) {
      soclose(s);
      if (conn >= 0) soclose(conn);
      fprintf(stderr, "Ending TCP server thread\n");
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
    if (SessionThreads.load() >= kMaxSessionThreads) {
      TurnAwayAtOnce(conn);
      continue;
    }
    ++SessionThreads;  // the session thread counts itself out when it ends
    if (StartThread(TCPSessionThread, kSessionStackBytes,
                    reinterpret_cast<void*>(static_cast<intptr_t>(conn))) < 0) {
      --SessionThreads;
      fprintf(stderr, "Error creating new client thread.\n");
      fflush(stderr);
      ShutdownSocket(conn);
      if (soclose(conn) < 0) psock_errno("Server Thread soclose()");
    }
  }
}
