// The socket calls that the status page adds: a listener on one given address (IPv4 or IPv6)
// and the bytes still waiting in a client's send queue. Any thread.
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.h"

// Both calls report failure as -1 with the reason in errno; a descriptor returned by the listener
// call belongs to the caller, who must close it.
int OpenStreamListenerAt(const char* address, int port, int backlog) {
  struct sockaddr_storage storage;
  memset(&storage, 0, sizeof storage);
  socklen_t length = 0;
  int family = AF_INET;
  auto* v4 = reinterpret_cast<struct sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<struct sockaddr_in6*>(&storage);
  // Only numeric text parses, so a host name ends in EINVAL; "::1" fails here and matches the IPv6
  // branch.
  if (inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
    length = sizeof *v4;
  } else if (inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port & 0xFFFF));
    length = sizeof *v6;
  } else {
    // inet_pton leaves errno alone on malformed text, so it is set here.
    errno = EINVAL;
    return -1;
  }
  int s = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  int on = 1;
  // Lets a restarted server bind while old connections linger in TIME_WAIT.
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Keeps a listener on "::" from also taking the port for IPv4.
  if (family == AF_INET6) setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (bind(s, reinterpret_cast<struct sockaddr*>(&storage), length) < 0 || listen(s, backlog) < 0) {
    // close may overwrite errno.
    int e = errno;
    close(s);
    errno = e;
    return -1;
  }
  return s;
}

long long SocketSendQueued(int s) {
  int queued = 0;
  // For TCP this counts bytes sent but not yet acknowledged too.
  if (ioctl(s, SIOCOUTQ, &queued) != 0) return -1;
  return queued;
}
