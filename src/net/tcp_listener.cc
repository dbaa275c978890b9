// The TCP listener thread: owns the listening socket on the server's port and starts one
// session thread for every accepted connection.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "core/globals.h"

namespace {

// accept fails at once and again while the process or the system is out of descriptors or
// memory; a short pause keeps the loop from spinning until some are free again.
constexpr ULONG kResourcePauseMs = 100;

bool OutOfResources(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

}  // namespace

void TCPServerThread(void*) {
  ShutDownServer = FALSE;
  // From here on the UDP listener may report its own failure through the flag.
  if (hevTcpStarted != nullptr) hevTcpStarted->Post();

  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ServerSocket = s;
  int optval = 1;
  if (s >= 0) setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &optval, sizeof optval);
  if (s < 0) {
    psock_errno("TCPServerThread socket error");
    ShutDownServer = TRUE;
    return;
  }

  struct sockaddr_in server;
  memset(&server, 0, sizeof server);
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_ANY);
  server.sin_port = htons(static_cast<uint16_t>(ServerPort & 0xFFFF));
  if (bind(s, reinterpret_cast<struct sockaddr*>(&server), sizeof server) < 0) {
    psock_errno("TCPServerThread bind error");
    ShutDownServer = TRUE;
    return;
  }
  listen(s, 2);
  printf("Server listening on port %d\n", ServerPort.load());
  fflush(stdout);

  for (;;) {
    struct sockaddr_in client;
    memset(&client, 0, sizeof client);
    socklen_t len = sizeof client;
    int conn = accept4(s, reinterpret_cast<struct sockaddr*>(&client), &len, SOCK_CLOEXEC);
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
    if (StartThread(TCPSessionThread, 0x6000,
                    reinterpret_cast<void*>(static_cast<intptr_t>(conn))) < 0) {
      fprintf(stderr, "Error creating new client thread.\n");
      fflush(stderr);
      shutdown(conn, SHUT_RDWR);
      if (soclose(conn) < 0) psock_errno("Server Thread soclose()");
    }
  }
}
