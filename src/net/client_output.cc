// Output to clients: the relay of queue items to every client in the session table (the
// dispatcher thread), and texts and the welcome file to one client (session threads).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/globals.h"

namespace {

// All waits for room in one walk over the table together end this long after the walk
// began, in milliseconds.
constexpr int64_t kWalkWaitMs = 100;
// The tone of a failed send to a client.
constexpr unsigned kSendFailedHz = 1000;
constexpr unsigned kSendFailedMs = 200;

// The time that the waits of one walk share: every client's send may wait until the same
// deadline, so that stuck clients together hold the relay up for kWalkWaitMs at most,
// however many there are.
struct WalkBudget {
  explicit WalkBudget(int64_t walkStartMs) : deadlineMs(walkStartMs + kWalkWaitMs) {}
  int64_t deadlineMs;
};

// The send pieces of the walk, kept from walk to walk so that a walk allocates nothing once
// they have grown to the largest batch. Dispatcher only; never destroyed, so that a walk still
// running at the end of the process never meets a destroyed object.
struct WalkPieces {
  std::vector<SendPiece> plain;   // for plain clients
  std::vector<SendPiece> aprsIs;  // for APRS-IS clients: zero-terminated items without the zero
};
WalkPieces* const walkPieces = new WalkPieces;

// The pieces of the count items as a client receives them: for an APRS-IS session a
// zero-terminated item goes without its zero.
void ClientPieces(const QueueItem* items, size_t count, bool aprsIs, std::vector<SendPiece>* out) {
  out->resize(count);
  for (size_t k = 0; k < count; ++k) {
    size_t n = items[k].length;
    if (aprsIs && items[k].zeroTerminated && n > 0) --n;
    (*out)[k] = SendPiece{items[k].buffer, n};
  }
}

void ReportFailedSend(const char* what) {
  int e = errno;
  Beep(kSendFailedHz, kSendFailedMs);
  errno = e;
  psock_errno(what);
}

// A text or file line for one client may wait this long for room before the lock is taken,
// and then hold hmtxSend for at most kLockedSendMs, in milliseconds.
constexpr int64_t kRoomWaitMs = 5000;
constexpr int64_t kLockedSendMs = 100;

// Sends n bytes to one client: waits for room without the lock, then sends under hmtxSend
// with a short limit, so that one slow client never holds the relay up for long. A client
// that made no room in kRoomWaitMs reads nothing and fails the send. Returns n, or -1 with
// errno kept.
long SendToOne(int s, const char* p, size_t n) {
  if (n == 0) return 0;
  if (!WaitWritable(s, SocketClockMs() + kRoomWaitMs)) {
    errno = ETIMEDOUT;
    return -1;
  }
  RequestMutex(hmtxSend, kWaitForever);
  SendLimits limits;
  limits.deadlineMs = SocketClockMs() + kLockedSendMs;
  SendPiece piece = {p, n};
  int rc = SendPieces(s, &piece, 1, limits);
  int e = errno;
  ReleaseMutex(hmtxSend);
  errno = e;
  return rc == 0 ? static_cast<long>(n) : -1;
}

}  // namespace

void SendToAllClients(const void* p, int n) {
  VASSERT(p != NULL);
  QueueItem item{QREQ_CLIENT, static_cast<ULONG>(n), const_cast<void*>(p), false};
  SendItemsToAllClients(&item, 1);
}

void SendItemsToAllClients(const QueueItem* items, size_t count) {
  if (count == 0) return;
  NotSending->Reset(&ulNScnt);
  int clients = 0;
  // The pieces are built once per walk and kind of client, not per client, into buffers that
  // the walks reuse.
  std::vector<SendPiece>& plain = walkPieces->plain;
  std::vector<SendPiece>& aprsIs = walkPieces->aprsIs;
  bool plainBuilt = false;
  bool aprsIsBuilt = false;
  EnterCritSec();
  const WalkBudget budget(SocketClockMs());
  for (int i = 0; i < kSessionSlots; ++i) {
    SessionSlot& slot = sessions[i];
    int s = slot.socket;
    if (s == -1 || slot.relayPaused) continue;
    bool marked = slot.aprsIs;
    std::vector<SendPiece>& pieces = marked ? aprsIs : plain;
    bool& built = marked ? aprsIsBuilt : plainBuilt;
    if (!built) ClientPieces(items, count, marked, &pieces);
    built = true;
    SendLimits limits;
    limits.deadlineMs = budget.deadlineMs;
    limits.wholePieces = true;
    RequestMutex(hmtxSend, kWaitForever);
    int64_t start = MonotonicMs();
    int rc = SendPieces(s, pieces.data(), count, limits);
    if (marked) slot.lastSendMs = start;
    if (rc != 0) {
      ReportFailedSend("SendToAllClients()");
      // The session thread owns the socket: it sees the connection end and closes it.
      ShutdownSocket(s);
      FreeSessionSlot(i);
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

namespace {

// How long a welcome file waits for the file sent to another client, and the pause after
// each of its lines, in milliseconds.
constexpr long kSendFileWaitMs = 5000;
constexpr ULONG kWelcomeLinePauseMs = 2;

}  // namespace

int SendFiletoClient(int session, const char* szName) {
  APIRET rc = RequestMutex(hmtxSendFile, kSendFileWaitMs);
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
      ReportFailedSend("SendFileToClient()");
      ShutdownSocket(session);  // the session thread closes it
      break;
    }
    SleepMs(kWelcomeLinePauseMs);
  }
  fclose(f);
  ReleaseMutex(hmtxSendFile);
  return 0;
}
