// The session table and every send on a client socket: the relay of one item to all clients
// (dispatcher thread), texts and the welcome file to one client (session threads), and the
// closing of all client sockets at shutdown (main thread).
#include <poll.h>
#include <sys/socket.h>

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

// Sends the n bytes at p on s whole, waiting for room until deadlineMs. Nothing at all is
// sent when no room comes in time, so that a client never gets the front of an item only;
// the rest is waited for once the first bytes have gone. FALSE (errno set) on failure.
bool SendItemWhole(int s, const void* p, size_t n, int64_t deadlineMs) {
  if (n == 0) return true;
  if (!WaitWritable(s, deadlineMs)) {
    errno = ETIMEDOUT;
    return false;
  }
  return SendWhole(s, p, n, deadlineMs, nullptr) == static_cast<long>(n);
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

namespace {

// The walk of one item; an APRS-IS session gets a zero-terminated item without its zero.
void SendToTable(const void* p, int n, bool zeroTerminated) {
  NotSending->Reset(&ulNScnt);
  VASSERT(p != NULL);
  int clients = 0;
  int64_t budget = kWalkWaitMs;
  EnterCritSec();
  for (int i = 0; i < kSessionSlots; ++i) {
    int s = sessions[i];
    if (s == -1) continue;
    size_t length = static_cast<size_t>(n);
    bool aprsIs = sessionAprsIs[i];
    if (aprsIs && zeroTerminated && length > 0) --length;
    RequestMutex(hmtxSend, kWaitForever);
    int64_t start = MonotonicMs();
    bool sent = SendItemWhole(s, p, length, start + (budget > 0 ? budget : 0));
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
    SleepMs(2);
  }
  ExitCritSec();
  NotSending->Post();
  printf("Sent %4d bytes to %3d clients\n", n, clients);
  fflush(stdout);
}

}  // namespace

void SendToAllClients(const void* p, int n) { SendToTable(p, n, false); }

void SendItemToAllClients(const QueueItem& item) {
  SendToTable(item.buffer, static_cast<int>(item.length), item.zeroTerminated);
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
