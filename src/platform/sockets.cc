// The socket calls of the server: listeners, accepting, receiving, the peer's address, the
// room in a send buffer and the one gather send that every client output uses. Any thread.
#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/platform.h"

namespace {

// Linux takes at most this many pieces in one gather write (IOV_MAX).
constexpr size_t kMaxGather = 1024;
// Up to this many pieces are gathered on the stack; a send of more takes a gather list of up to
// kMaxGather from the heap for the call. The stack of a session thread stays small that way:
// most of its sends are one line.
constexpr size_t kStackGather = 16;

// TCP keepalive of client connections: seconds without traffic before the first probe, seconds
// between probes, and the unanswered probes after which the connection fails.
constexpr int kKeepAliveIdleS = 60;
constexpr int kKeepAliveIntervalS = 10;
constexpr int kKeepAliveProbes = 3;

WaitResult PollWritable(int s, int64_t deadlineMs, bool watchShutdown) {
  for (;;) {
    struct pollfd fds[2] = {{s, POLLOUT, 0}, {ShutdownSignalFd(), POLLIN, 0}};
    nfds_t n = watchShutdown && fds[1].fd >= 0 ? 2 : 1;
    int64_t left = deadlineMs - MonotonicMs();
    int rc = poll(fds, n, left > 0 ? static_cast<int>(left) : 0);
    if (rc > 0 && n == 2 && (fds[1].revents & POLLIN) != 0) return WaitResult::kShutdown;
    if (rc > 0) return WaitResult::kReady;
    if (rc == 0) return WaitResult::kTimedOut;
    if (errno != EINTR) return WaitResult::kReady;  // the send that follows reports the error
  }
}

const SocketClock kRealClock = {MonotonicMs, PollWritable};
std::atomic<const SocketClock*> socket_clock{&kRealClock};

}  // namespace

void psock_errno(const char* text) {
  int e = errno;
  fprintf(stderr, "%s: %s\n", text, strerror(e));
  fflush(stderr);
  errno = e;
}

int sock_errno() { return errno; }

int soclose(int s) { return close(s); }

void sock_init() { signal(SIGPIPE, SIG_IGN); }

int SetNonBlocking(int s) {
  int on = 1;
  return ioctl(s, FIONBIO, &on);
}

int ShutdownSocket(int s) { return shutdown(s, SHUT_RDWR); }

const int kSystemListenBacklog = SOMAXCONN;

namespace {

// An address of either family, as the socket calls take it.
union SocketAddress {
  struct sockaddr any;
  struct sockaddr_in v4;
  struct sockaddr_in6 v6;
  struct sockaddr_storage storage;
};

static_assert(kAddressTextBytes >= INET6_ADDRSTRLEN, "an address text must fit");

// The text of the address a into out (outSize bytes): dotted IPv4, or IPv6AddressText; empty
// for another family or when out is too small.
void AddressText(const SocketAddress& a, char* out, size_t outSize) {
  if (outSize == 0) return;
  out[0] = 0;
  if (a.any.sa_family == AF_INET6) {
    IPv6AddressText(a.v6.sin6_addr.s6_addr, out, outSize);
  } else if (a.any.sa_family == AF_INET) {
    if (inet_ntop(AF_INET, &a.v4.sin_addr, out, static_cast<socklen_t>(outSize)) == nullptr) {
      out[0] = 0;
    }
  }
}

}  // namespace

int OpenListener(ListenerKind kind, const char* address, int port, int backlog,
                 ListenerStep* failedAt) {
  *failedAt = ListenerStep::kSocket;
  SocketAddress a;
  memset(&a, 0, sizeof a);
  socklen_t len = 0;
  uint16_t portBytes = htons(static_cast<uint16_t>(port & 0xFFFF));
  if (inet_pton(AF_INET, address, &a.v4.sin_addr) == 1) {
    a.v4.sin_family = AF_INET;
    a.v4.sin_port = portBytes;
    len = sizeof a.v4;
  } else if (inet_pton(AF_INET6, address, &a.v6.sin6_addr) == 1) {
    a.v6.sin6_family = AF_INET6;
    a.v6.sin6_port = portBytes;
    len = sizeof a.v6;
  } else {
    errno = EINVAL;
    return -1;
  }
  bool stream = kind == ListenerKind::kStream;
  int type = (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK;
  int s = socket(a.any.sa_family, type, 0);
  if (s < 0) return -1;
  int on = 1;
  if (stream) setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (a.any.sa_family == AF_INET6) setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (bind(s, &a.any, len) < 0) {
    int e = errno;
    close(s);
    errno = e;
    *failedAt = ListenerStep::kBind;
    return -1;
  }
  if (stream) listen(s, backlog);
  *failedAt = ListenerStep::kNone;
  return s;
}

WaitResult WaitListeners(const int* sockets, size_t count, bool* ready) {
  return WaitReadableAny(sockets, count, ready, -1);
}

WaitResult WaitReadableAny(const int* sockets, size_t count, bool* ready, int timeoutMs) {
  std::vector<struct pollfd> fds(count + 1);
  for (size_t i = 0; i < count; ++i) fds[i] = {sockets[i], POLLIN, 0};
  fds[count] = {ShutdownSignalFd(), POLLIN, 0};
  nfds_t n = static_cast<nfds_t>(fds[count].fd >= 0 ? count + 1 : count);
  int rc = poll(fds.data(), n, timeoutMs);
  for (size_t i = 0; i < count; ++i) ready[i] = rc > 0 && fds[i].revents != 0;
  if (rc > 0 && n > count && fds[count].revents != 0) return WaitResult::kShutdown;
  if (rc > 0) return WaitResult::kReady;
  if (rc == 0 || errno == EINTR) return WaitResult::kTimedOut;
  return WaitResult::kFailed;
}

int AcceptConnection(int listener) {
  int s = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  // Without keepalive the connection still works; only a vanished peer is noticed later.
  if (s >= 0 && SetKeepAlive(s) != 0) psock_errno("AcceptConnection setsockopt() keepalive");
  return s;
}

int SetKeepAlive(int s) {
  struct Option {
    int level;
    int name;
    int value;
  };
  const Option options[] = {
      {SOL_SOCKET, SO_KEEPALIVE, 1},
      {IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveIdleS},
      {IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveIntervalS},
      {IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveProbes},
  };
  for (const Option& o : options) {
    if (setsockopt(s, o.level, o.name, &o.value, sizeof o.value) != 0) return -1;
  }
  return 0;
}

BOOL IsAddressLiteral(const char* text) {
  unsigned char bytes[sizeof(struct in6_addr)];
  if (inet_pton(AF_INET, text, bytes) == 1) return TRUE;
  return inet_pton(AF_INET6, text, bytes) == 1 ? TRUE : FALSE;
}

int AddressLiteralBytes(const char* text, unsigned char* out) {
  if (inet_pton(AF_INET, text, out) == 1) return 4;
  return inet_pton(AF_INET6, text, out) == 1 ? 16 : 0;
}

void IPv6AddressText(const unsigned char* bytes, char* out, size_t outSize) {
  if (outSize == 0) return;
  out[0] = 0;
  static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  bool mapped = memcmp(bytes, kMappedPrefix, sizeof kMappedPrefix) == 0;
  int family = mapped ? AF_INET : AF_INET6;
  const unsigned char* from = mapped ? bytes + sizeof kMappedPrefix : bytes;
  if (inet_ntop(family, from, out, static_cast<socklen_t>(outSize)) == nullptr) out[0] = 0;
}

void PeerAddressText(int s, char* out, size_t outSize) {
  if (outSize == 0) return;
  out[0] = 0;
  SocketAddress peer;
  memset(&peer, 0, sizeof peer);
  socklen_t len = sizeof peer;
  if (getpeername(s, &peer.any, &len) != 0) return;
  AddressText(peer, out, outSize);
}

long ReceiveDatagram(int s, void* buf, size_t n, char* from, size_t fromSize) {
  SocketAddress client;
  memset(&client, 0, sizeof client);
  socklen_t len = sizeof client;
  ssize_t got = recvfrom(s, buf, n, MSG_DONTWAIT, &client.any, &len);
  if (fromSize > 0) {
    int e = errno;
    from[0] = 0;
    if (got >= 0) AddressText(client, from, fromSize);
    errno = e;
  }
  return static_cast<long>(got);
}

long ReceiveBytes(int s, void* buf, size_t n) { return static_cast<long>(recv(s, buf, n, 0)); }

long PeekBytes(int s, void* buf, size_t n) {
  return static_cast<long>(recv(s, buf, n, MSG_PEEK | MSG_DONTWAIT));
}

WaitResult WaitReadable(int s, int timeoutMs) {
  struct pollfd fds[2] = {{s, POLLIN, 0}, {ShutdownSignalFd(), POLLIN, 0}};
  nfds_t n = fds[1].fd >= 0 ? 2 : 1;
  int ready = poll(fds, n, timeoutMs);
  if (ready > 0 && n == 2 && fds[1].revents != 0) return WaitResult::kShutdown;
  if (ready > 0) return WaitResult::kReady;
  if (ready == 0) return WaitResult::kTimedOut;
  return errno == EINTR ? WaitResult::kTimedOut : WaitResult::kFailed;
}

int NewWakeFd() { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void RaiseWakeFd(int fd) {
  uint64_t one = 1;
  ssize_t rc = write(fd, &one, sizeof one);
  (void)rc;
}

void ClearWakeFd(int fd) {
  uint64_t count;
  ssize_t rc = read(fd, &count, sizeof count);
  (void)rc;
}

unsigned WaitSocketOrWake(int s, int wakeFd, int timeoutMs, unsigned want) {
  short events = 0;
  if ((want & kWaitSocket) != 0) events |= POLLIN;
  if ((want & kWaitWritable) != 0) events |= POLLOUT;
  if (events == 0) s = -1;
  struct pollfd fds[3] = {{s, events, 0}, {wakeFd, POLLIN, 0}, {ShutdownSignalFd(), POLLIN, 0}};
  int ready = poll(fds, 3, timeoutMs);
  if (ready <= 0) return 0;
  unsigned what = 0;
  // An end or an error is news for whichever side is watched: the next receive or send says it.
  const short ended = POLLHUP | POLLERR | POLLNVAL;
  if ((events & POLLIN) != 0 && (fds[0].revents & (POLLIN | ended)) != 0) what |= kWaitSocket;
  if ((events & POLLOUT) != 0 && (fds[0].revents & (POLLOUT | ended)) != 0) what |= kWaitWritable;
  if (fds[1].revents != 0) what |= kWaitWoken;
  if (fds[2].revents != 0) what |= kWaitShutdown;
  return what;
}

size_t SendRoom(int s, bool* empty) {
  uint32_t info[SK_MEMINFO_VARS];
  socklen_t len = sizeof info;
  *empty = false;
  if (getsockopt(s, SOL_SOCKET, SO_MEMINFO, info, &len) != 0 || len < sizeof info) {
    return SIZE_MAX;
  }
  uint32_t buffer = info[SK_MEMINFO_SNDBUF];
  // TCP charges its write queue; a local stream socket what waits at the peer.
  uint32_t queued = std::max(info[SK_MEMINFO_WMEM_QUEUED], info[SK_MEMINFO_WMEM_ALLOC]);
  *empty = queued == 0;
  if (queued >= buffer) return 0;
  size_t free = buffer - queued;
  size_t margin = 2048 + free / 16;
  return free > margin ? free - margin : 0;
}

void SetSocketClock(const SocketClock* clock) {
  socket_clock = clock != nullptr ? clock : &kRealClock;
}

int64_t SocketClockMs() { return socket_clock.load()->nowMs(); }

bool WaitWritable(int s, int64_t deadlineMs) {
  return socket_clock.load()->waitWritable(s, deadlineMs, false) == WaitResult::kReady;
}

int SendPieces(int s, const SendPiece* pieces, size_t count, const SendLimits& limits) {
  const SocketClock* clock = socket_clock.load();
  struct iovec onStack[kStackGather];
  std::unique_ptr<struct iovec[]> onHeap;
  struct iovec* iov = onStack;
  size_t gather = kStackGather;
  if (count > kStackGather) {
    gather = count < kMaxGather ? count : kMaxGather;
    onHeap.reset(new struct iovec[gather]);
    iov = onHeap.get();
  }
  size_t next = 0;       // the first piece not sent whole
  size_t done = 0;       // bytes of pieces[next] already sent (it is begun when not 0)
  bool starved = false;  // the last wait saw room by the socket's measure, not by ours
  int64_t stallEnd = limits.stallMs > 0 ? clock->nowMs() + limits.stallMs : 0;
  while (next < count) {
    if (pieces[next].length == 0) {
      ++next;
      continue;
    }
    bool empty = false;
    size_t room = limits.wholePieces ? SendRoom(s, &empty) : SIZE_MAX;
    size_t n = 0;
    size_t bytes = 0;
    for (size_t k = next; k < count && n < gather; ++k) {
      size_t skip = k == next ? done : 0;
      size_t len = pieces[k].length - skip;
      // A begun piece always goes on; a new one only when all of it fits.
      if (skip == 0 && bytes + len > room && !(n == 0 && empty)) break;
      iov[n].iov_base = const_cast<char*>(static_cast<const char*>(pieces[k].data) + skip);
      iov[n].iov_len = len;
      bytes += len;
      ++n;
    }
    ssize_t rc = -1;
    errno = EAGAIN;
    if (n > 0) {
      struct msghdr m;
      memset(&m, 0, sizeof m);
      m.msg_iov = iov;
      m.msg_iovlen = n;
      rc = sendmsg(s, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (rc < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    }
    if (rc > 0) {
      size_t left = static_cast<size_t>(rc);
      while (left > 0) {
        size_t rest = pieces[next].length - done;
        if (left < rest) {
          done += left;
          break;
        }
        left -= rest;
        ++next;
        done = 0;
      }
      if (limits.stallMs > 0) stallEnd = clock->nowMs() + limits.stallMs;
      starved = false;
      continue;
    }
    if (rc < 0 && errno == EINTR) continue;
    int64_t end = limits.deadlineMs;
    if (stallEnd != 0 && (end == 0 || stallEnd < end)) end = stallEnd;
    if (end == 0 || clock->nowMs() >= end) {
      errno = ETIMEDOUT;
      return -1;
    }
    // Between whole pieces the caller's lock may go while the client takes its time.
    RecursiveMutex* released = done == 0 ? limits.releaseWhileWaiting : nullptr;
    if (released != nullptr) ReleaseMutex(released);
    WaitResult waited = clock->waitWritable(s, end, limits.stopAtShutdown);
    // The socket says writable while by our measure the next piece does not fit yet: give
    // the client a moment to read rather than asking again at once.
    if (waited == WaitResult::kReady && n == 0 && starved) SleepMs(1);
    if (released != nullptr) RequestMutex(released, kWaitForever);
    if (waited == WaitResult::kShutdown) {
      errno = ECANCELED;
      return -1;
    }
    if (waited != WaitResult::kReady) {
      errno = ETIMEDOUT;
      return -1;
    }
    starved = n == 0;
  }
  return 0;
}

long SendSome(int s, const SendPiece* pieces, size_t count) {
  struct iovec iov[kMaxGather];
  size_t n = 0;
  for (size_t k = 0; k < count && n < kMaxGather; ++k) {
    if (pieces[k].length == 0) continue;
    iov[n].iov_base = const_cast<void*>(pieces[k].data);
    iov[n].iov_len = pieces[k].length;
    ++n;
  }
  if (n == 0) return 0;
  struct msghdr m;
  memset(&m, 0, sizeof m);
  m.msg_iov = iov;
  m.msg_iovlen = n;
  for (;;) {
    ssize_t rc = sendmsg(s, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (rc >= 0) return static_cast<long>(rc);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

long long SocketSendQueued(int s) {
  int queued = 0;
  if (ioctl(s, SIOCOUTQ, &queued) != 0) return -1;
  return queued;
}

int SetSendBuffer(int s, int bytes) {
  return setsockopt(s, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

int SetReceiveBuffer(int s, int bytes) {
  return setsockopt(s, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}
