// Outgoing TCP connections: a fresh name look-up at every connect, every address of the name
// tried in turn, each with a time limit, and keepalive on the connection made.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace {

// Connects fd to address within timeoutMs; 0, or the errno value of the failure.
int ConnectWithin(int fd, const struct sockaddr* address, socklen_t length, int timeoutMs) {
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = connect(fd, address, length);
  if (rc != 0 && errno != EINPROGRESS) return errno;
  if (rc != 0) {
    struct pollfd pfd[2] = {{fd, POLLOUT, 0}, {ShutdownSignalFd(), POLLIN, 0}};
    int64_t end = MonotonicMs() + timeoutMs;
    for (;;) {
      int64_t left = end - MonotonicMs();
      if (left <= 0) return ETIMEDOUT;
      int n = poll(pfd, 2, static_cast<int>(left));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      if (pfd[1].revents != 0) return ECANCELED;
      if (n > 0) break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    if (err != 0) return err;
  }
  fcntl(fd, F_SETFL, flags);
  return 0;
}

}  // namespace

int ConnectStream(const char* host, int port, int timeoutMs, std::string* why) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
  char service[8];
  snprintf(service, sizeof service, "%d", port);
  struct addrinfo* found = nullptr;
  int gai = getaddrinfo(host, service, &hints, &found);
  if (gai != 0) {
    *why = std::string("cannot look up ") + host + ": " + gai_strerror(gai);
    return -1;
  }
  int last = 0;
  for (struct addrinfo* a = found; a != nullptr; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = errno;
      continue;
    }
    last = ConnectWithin(fd, a->ai_addr, a->ai_addrlen, timeoutMs);
    if (last == 0) {
      freeaddrinfo(found);
      SetKeepAlive(fd);
      return fd;
    }
    close(fd);
    if (last == ECANCELED) break;  // the server is stopping
  }
  freeaddrinfo(found);
  *why = std::string("cannot connect to ") + host + " port " + std::to_string(port) + ": " +
         strerror(last);
  errno = last;
  return -1;
}
