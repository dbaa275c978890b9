// The UDP listener thread: every datagram that arrives on the server's port is shown on the
// console and relayed to all TCP clients, byte for byte as received.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/globals.h"

namespace {

constexpr size_t kDatagramBytes = 256;
// After a failed receive the listener waits this long before the next one, so that an error
// that repeats at once never makes it spin.
constexpr ULONG kReceiveErrorPauseMs = 100;
// While the queue holds this many items the relay is far behind (a datagram flood): further
// datagrams are dropped, so that memory stays bounded and clients, notices and TNC lines are
// not held up behind them.
constexpr size_t kMaxQueuedForDatagram = 64;

}  // namespace

void UDPServerThread(void*) {
  int UDP_Port = ServerPort;
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    psock_errno("Failed to create datagram socket");
    ShutDownServer = TRUE;
    return;
  }
  struct sockaddr_in server;
  memset(&server, 0, sizeof server);
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(UDP_Port & 0xFFFF));
  server.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(s, reinterpret_cast<struct sockaddr*>(&server), sizeof server) < 0) {
    psock_errno("Datagram socket bind error");
    ShutDownServer = TRUE;
    return;
  }

  char* buf = nullptr;
  unsigned long dropped = 0;  // datagrams dropped since the last one queued
  for (;;) {
    if (buf == nullptr) {
      buf = static_cast<char*>(malloc(kDatagramBytes));
      VASSERT(buf != NULL);
    }
    struct sockaddr_in client;
    memset(&client, 0, sizeof client);
    socklen_t len = sizeof client;
    ssize_t got =
        recvfrom(s, buf, kDatagramBytes, 0, reinterpret_cast<struct sockaddr*>(&client), &len);
    if (got < 0) {
      // Nothing is queued; the buffer is kept for the next datagram.
      if (errno != EINTR) {
        char what[64];
        snprintf(what, sizeof what, "UDPServerThread recvfrom() on port %d", UDP_Port);
        psock_errno(what);
        SleepMs(kReceiveErrorPauseMs);
      }
      if (ShutDownServer) break;
      continue;
    }
    if (hqAsync->Waiting() >= kMaxQueuedForDatagram) {
      if (dropped++ == 0) {
        fprintf(stderr, "UDPServerThread: the queue holds %zu items; dropping datagrams\n",
                kMaxQueuedForDatagram);
        fflush(stderr);
      }
      if (ShutDownServer) break;
      continue;
    }
    if (dropped > 0) {
      fprintf(stderr, "UDPServerThread: %lu datagrams dropped\n", dropped);
      fflush(stderr);
      dropped = 0;
    }
    char address[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &client.sin_addr, address, sizeof address);
    flockfile(stdout);
    fputs(address, stdout);
    fputs(": ", stdout);
    fwrite(buf, 1, static_cast<size_t>(got), stdout);
    fputc('\n', stdout);
    fflush(stdout);
    funlockfile(stdout);

    // The buffer goes with the item; the dispatcher frees it after sending.
    if (hqAsync->Write(QREQ_CLIENT, static_cast<ULONG>(got), buf, false) != 0) free(buf);
    buf = nullptr;
    if (ShutDownServer) break;
  }
  free(buf);
  soclose(s);
}
