// The TCP listener thread: owns the listening socket on the server's port and starts one
// session thread for every accepted connection.
#include <cstdio>
#include <cstring>

#include "core/globals.h"

namespace {

// accept fails at once and again while the process or the system is out of descriptors or
// memory; a short pause keeps the loop from spinning until some are free again.
constexpr ULONG kResourcePauseMs = 100;
// Connection requests the kernel keeps while the listener starts a session thread.
constexpr int kListenBacklog = 2;
// Stack size asked for a session thread (the platform layer may give more).
constexpr unsigned kSessionStackBytes = 0x6000;

bool OutOfResources(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

}  // namespace

void TCPServerThread(void*) {
  ShutDownServer = FALSE;
  // From here on the UDP listener may report its own failure through the flag.
  if (hevTcpStarted != nullptr) hevTcpStarted->Post();

  ListenerStep failed = ListenerStep::kNone;
  int s = OpenListener(ListenerKind::kStream, ServerPort, kListenBacklog, &failed);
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
    if (StartThread(TCPSessionThread, kSessionStackBytes,
                    reinterpret_cast<void*>(static_cast<intptr_t>(conn))) < 0) {
      fprintf(stderr, "Error creating new client thread.\n");
      fflush(stderr);
      ShutdownSocket(conn);
      if (soclose(conn) < 0) psock_errno("Server Thread soclose()");
    }
  }
}
