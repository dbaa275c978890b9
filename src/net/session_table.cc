// The session table and every send on a client socket: the relay of one item to all clients
// (dispatcher thread), texts and the welcome file to one client (session threads), and the
// closing of all client sockets at shutdown (main thread).
#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/globals.h"

namespace {

// Budget for all waits for room in one walk over the table, in milliseconds.
constexpr int64_t kWalkWaitMs = 100;
// A send to one client holds hmtxSend for at most this long, in milliseconds.
constexpr int64_t kLockedSendMs = 100;
// How long a text or file line for one client may wait for room before the lock is taken.
constexpr int64_t kRoomWaitMs = 5000;
// Items handed to one gather write at most.
constexpr size_t kGatherItems = 128;

// Waits until s has room to write (or an error to report), at most until deadlineMs of
// MonotonicMs. FALSE when the time ran out.
bool WaitWritable(int s, int64_t deadlineMs) {
  for (;;) {
    struct pollfd pfd = {s, POLLOUT, 0};
    int64_t left = deadlineMs - MonotonicMs();
    int rc = poll(&pfd, 1, left > 0 ? static_cast<int>(left) : 0);
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return true;  // the send that follows reports the error
  }
}

// Bytes that s can surely take now in one send without cutting it short: the room left in
// its send buffer, less a margin for what the kernel charges the buffer for its own
// bookkeeping. *empty tells that nothing is queued, so that any one item fits. When the room
// cannot be read, a large value: the send itself then reports what is wrong.
size_t SureRoom(int s, bool* empty) {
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

// The bytes of item that go to a client: for an APRS-IS session, a zero-terminated item
// without its zero.
size_t ClientLength(const QueueItem& item, bool aprsIs) {
  size_t n = item.length;
  return aprsIs && item.zeroTerminated && n > 0 ? n - 1 : n;
}

// Sends the count items to s in order, each one whole, in as few gather writes as the room
// allows, waiting for room until deadlineMs of MonotonicMs; aprsIs: s is an APRS-IS session.
// An item is begun only when the socket can take all of it, so that a client that stops
// reading is left with whole items only; should the kernel still take less than that, the
// rest of the item is waited for. FALSE (errno set) on failure or when the time ran out.
bool SendItemsWhole(int s, const QueueItem* items, size_t count, bool aprsIs, int64_t deadlineMs) {
  struct iovec iov[kGatherItems];
  size_t next = 0;       // the first item not begun yet
  size_t cutLeft = 0;    // bytes still to go of items[next - 1], begun but not finished
  size_t cutDone = 0;    // bytes of that item already gone
  bool starved = false;  // the last wait saw room by the socket's measure, not by ours
  while (next < count || cutLeft > 0) {
    bool empty = false;
    size_t room = SureRoom(s, &empty);
    size_t n = 0;
    size_t bytes = 0;
    if (cutLeft > 0) {
      iov[0].iov_base = static_cast<char*>(items[next - 1].buffer) + cutDone;
      iov[0].iov_len = cutLeft;
      bytes = cutLeft;
      n = 1;
    }
    for (size_t k = next; k < count && n < kGatherItems; ++k) {
      size_t len = ClientLength(items[k], aprsIs);
      if (bytes + len > room && !(n == 0 && empty)) break;
      iov[n].iov_base = items[k].buffer;
      iov[n].iov_len = len;
      bytes += len;
      ++n;
    }
    if (n > 0 && bytes == 0) {  // empty items only (an empty datagram): nothing to send
      next += n;
      continue;
    }
    ssize_t rc = -1;
    if (n > 0) {
      struct msghdr m;
      memset(&m, 0, sizeof m);
      m.msg_iov = iov;
      m.msg_iovlen = n;
      rc = sendmsg(s, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (rc < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    }
    if (rc > 0) {
      // What went: the rest of a begun item first, then items from next on.
      size_t left = static_cast<size_t>(rc);
      size_t rest = std::min(left, cutLeft);
      cutLeft -= rest;
      cutDone += rest;
      left -= rest;
      while (left > 0) {
        size_t len = ClientLength(items[next++], aprsIs);
        if (left >= len) {
          left -= len;
        } else {
          cutDone = left;
          cutLeft = len - left;
          left = 0;
        }
      }
      starved = false;
      continue;
    }
    if (rc < 0 && errno == EINTR) continue;
    if (MonotonicMs() >= deadlineMs || !WaitWritable(s, deadlineMs)) {
      errno = ETIMEDOUT;
      return false;
    }
    // The socket says writable while by our measure the next item does not fit yet: give
    // the client a moment to read rather than asking again at once.
    if (n == 0 && starved) SleepMs(1);
    starved = n == 0;
  }
  return true;
}

// Sends n bytes to one client: waits for room without the lock, then sends under hmtxSend
// with a short limit, so that one slow client never holds the relay up for long. Returns
// the result of the send (n or -1, errno kept).
long SendToOne(int s, const char* p, size_t n) {
  if (n == 0) return 0;
  WaitWritable(s, MonotonicMs() + kRoomWaitMs);
  RequestMutex(hmtxSend, kWaitForever);
  long rc = SendWhole(s, p, n, MonotonicMs() + kLockedSendMs, nullptr);
  int e = errno;
  ReleaseMutex(hmtxSend);
  errno = e;
  return rc;
}

}  // namespace

std::atomic<BOOL> sessionAprsIs[kSessionSlots];
std::atomic<int64_t> sessionLastSendMs[kSessionSlots];

BOOL AddSession(int s) {
  NotSending->Wait(kWaitForever);
  EnterCritSec();
  BOOL entered = FALSE;
  for (int i = 0; i < kSessionSlots; ++i) {
    if (sessions[i] == -1) {
      sessions[i] = s;
      sessionAprsIs[i] = FALSE;
      sessionLastSendMs[i] = MonotonicMs();
      ++ConnectedClients;
      entered = TRUE;
      break;
    }
  }
  ExitCritSec();
  return entered;
}

BOOL DeleteSession(int s) {
  NotSending->Wait(kWaitForever);
  EnterCritSec();
  for (int i = 0; i < kSessionSlots; ++i) {
    if (sessions[i] == s) {
      sessions[i] = -1;
      break;
    }
  }
  if (--ConnectedClients < 0) ConnectedClients = 0;
  ExitCritSec();
  return TRUE;
}

void CloseAllSessions() {
  NotSending->Wait(kWaitForever);
  EnterCritSec();
  for (int i = 0; i < kSessionSlots; ++i) {
    int s = sessions[i];
    if (s != -1) {
      shutdown(s, SHUT_RDWR);
      soclose(s);
      sessions[i] = -1;
    }
  }
  SessionsClosed = TRUE;
  ExitCritSec();
}

BOOL MarkAprsIsSession(int s) {
  BOOL found = FALSE;
  EnterCritSec();
  for (int i = 0; i < kSessionSlots; ++i) {
    if (sessions[i] == s) {
      sessionAprsIs[i] = TRUE;
      found = TRUE;
      break;
    }
  }
  ExitCritSec();
  return found;
}

int64_t LastSendToSession(int s) {
  for (int i = 0; i < kSessionSlots; ++i) {
    if (sessions[i] == s) return sessionLastSendMs[i];
  }
  return 0;
}

void LeaveSocketToShutdown(int) {
  EnterCritSec();
  ExitCritSec();
}

void SendToAllClients(const void* p, int n) {
  VASSERT(p != NULL);
  QueueItem item{QREQ_CLIENT, static_cast<ULONG>(n), const_cast<void*>(p), false};
  SendItemsToAllClients(&item, 1);
}

void SendItemToAllClients(const QueueItem& item) { SendItemsToAllClients(&item, 1); }

void SendItemsToAllClients(const QueueItem* items, size_t count) {
  if (count == 0) return;
  NotSending->Reset(&ulNScnt);
  int clients = 0;
  int64_t budget = kWalkWaitMs;
  EnterCritSec();
  for (int i = 0; i < kSessionSlots; ++i) {
    int s = sessions[i];
    if (s == -1) continue;
    bool aprsIs = sessionAprsIs[i];
    RequestMutex(hmtxSend, kWaitForever);
    int64_t start = MonotonicMs();
    bool sent = SendItemsWhole(s, items, count, aprsIs, start + (budget > 0 ? budget : 0));
    if (aprsIs) sessionLastSendMs[i] = start;
    budget -= MonotonicMs() - start;
    if (!sent) {
      int e = errno;
      Beep(1000, 200);
      errno = e;
      psock_errno("SendToAllClients()");
      // The session thread owns the socket: it sees the connection end and closes it.
      shutdown(s, SHUT_RDWR);
      sessions[i] = -1;
    }
    ReleaseMutex(hmtxSend);
    ++clients;
  }
  ExitCritSec();
  NotSending->Post();
  for (size_t k = 0; k < count; ++k) {
    printf("Sent %4d bytes to %3d clients\n", static_cast<int>(items[k].length), clients);
  }
  // While more items wait, the report lines may stay in the buffer: they go out after the
  // last item of a burst, or whenever the buffer is full.
  if (hqAsync == nullptr || hqAsync->Waiting() == 0) fflush(stdout);
}

int SendSessionStr(int session, const char* s) {
  return static_cast<int>(SendToOne(session, s, strlen(s)));
}

BOOL NextWelcomeLine(FILE* f, std::string* Line) {
  for (;;) {
    // One line up to its LF, CR bytes left out; a last line without LF is not sent.
    Line->clear();
    int c;
    while ((c = getc(f)) != EOF && c != '\n') {
      if (c != '\r') Line->push_back(static_cast<char>(c));
    }
    if (c == EOF) return FALSE;
    if (Line->empty()) continue;
    Line->append("\r\n");
    return TRUE;
  }
}

int SendFiletoClient(int session, const char* szName) {
  APIRET rc = RequestMutex(hmtxSendFile, 5000);
  if (rc != 0) {
    fprintf(stderr, "Request Mutex Sem error in SendFiletoClient() rc = %u\n", rc);
    fflush(stderr);
    return -1;
  }
  FILE* f = fopen(szName, "r");
  if (f == nullptr) {
    fprintf(stderr, "Can't open %s\n", szName);
    fflush(stderr);
    ReleaseMutex(hmtxSendFile);
    return -1;
  }
  std::string Line;
  while (NextWelcomeLine(f, &Line)) {
    if (SendToOne(session, Line.data(), Line.size()) < 0) {
      int e = errno;
      Beep(1000, 200);
      errno = e;
      psock_errno("SendFileToClient()");
      shutdown(session, SHUT_RDWR);  // the session thread closes it
      break;
    }
    SleepMs(2);
  }
  fclose(f);
  ReleaseMutex(hmtxSendFile);
  return 0;
}
