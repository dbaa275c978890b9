// Output to clients: the relay of queue items to every client in the session table (the
// dispatcher thread, with walk helpers for a large table), and texts and the welcome file to
// one client (session threads).
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/console_report.h"
#include "core/globals.h"
#include "net/net.h"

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

// The kinds of client that get an item differently: plain clients get it as queued; APRS-IS
// sessions get a zero-terminated item without its zero; sessions of the APRS-IS port get the
// item's wide form where it has one (else what APRS-IS sessions get), each notice as a
// comment line ("# " before it, without the packet header of the notice), and not the items
// marked notForAprsIs, nor their own lines.
enum ClientKind { kPlainClient, kAprsIsClient, kAprsIsPortClient, kClientKinds };
// What goes before a notice to a session of the APRS-IS port.
constexpr char kCommentMark[] = "# ";
constexpr size_t kCommentMarkLength = sizeof kCommentMark - 1;

// The send pieces of the walk, one set per kind of client, kept from walk to walk so that a
// walk allocates nothing once they have grown to the largest batch. Dispatcher only; never
// destroyed, so that a walk still running at the end of the process never meets a destroyed
// object.
struct WalkPieces {
  std::vector<SendPiece> pieces[kClientKinds];
  std::vector<size_t> itemOf;  // the item each piece of the APRS-IS port's pieces is made of
  bool senders = false;        // an item of the walk was sent by a session (QueueItem::sender)
  const AprsPacket* decoded = nullptr;       // the items' packets, when the dispatcher read them
  const PositionTable* positions = nullptr;  // the stations' last positions, for the filters
  int64_t nowMs = 0;                         // MonotonicMs of the walk, for the message routes
  std::string comments;  // the notices as comment lines, which the APRS-IS port's pieces
                         // point into
  uint64_t bytes[kClientKinds] = {};  // what a client of each kind gets of the items
};
WalkPieces* const walkPieces = new WalkPieces;

ClientKind KindOf(const SessionSlot& slot) {
  if (slot.aprsIsPort) return kAprsIsPortClient;
  return slot.aprsIs ? kAprsIsClient : kPlainClient;
}

// The bytes of item that a client of the kind receives, its comment mark not counted.
size_t ClientLength(const QueueItem& item, ClientKind kind) {
  size_t n = item.length;
  if (kind != kPlainClient && item.zeroTerminated && n > 0) --n;
  return n;
}

bool AsComment(const QueueItem& item, ClientKind kind) {
  return kind == kAprsIsPortClient && item.origin == PacketOrigin::kNotice;
}

// The text of a notice as a comment line: without the packet header that it carries for the
// clients ("SERVER>JAVA:javaMSG  :" and the server's name after it), which would make a
// station of it in a map program.
SendPiece NoticeText(const QueueItem& item) {
  const char* p = static_cast<const char*>(item.buffer);
  size_t n = item.length;
  for (const char* head : {szJAVAMSG, szServerID}) {
    size_t h = strlen(head);
    if (n >= h && memcmp(p, head, h) == 0) {
      p += h;
      n -= h;
    }
  }
  return SendPiece{p, n};
}

// The pieces of the count items as a client of the kind receives them. For the APRS-IS port
// the comment lines are written into *comments first, whole, so that no piece points into
// text that moves afterwards; its pieces leave out the items it does not get, and itemOf
// tells which item each piece is.
void ClientPieces(const QueueItem* items, size_t count, ClientKind kind,
                  std::vector<SendPiece>* out, std::string* comments, std::vector<size_t>* itemOf) {
  out->clear();
  if (kind != kAprsIsPortClient) {
    for (size_t k = 0; k < count; ++k) {
      out->push_back(SendPiece{items[k].buffer, ClientLength(items[k], kind)});
    }
    return;
  }
  comments->clear();
  for (size_t k = 0; k < count; ++k) {
    if (!AsComment(items[k], kind)) continue;
    SendPiece text = NoticeText(items[k]);
    comments->append(kCommentMark, kCommentMarkLength);
    comments->append(static_cast<const char*>(text.data), text.length);
  }
  itemOf->clear();
  size_t at = 0;  // where the next comment line begins in *comments
  for (size_t k = 0; k < count; ++k) {
    const QueueItem& item = items[k];
    if (AsComment(item, kind)) {
      size_t n = kCommentMarkLength + NoticeText(item).length;
      out->push_back(SendPiece{comments->data() + at, n});
      at += n;
    } else if (item.notForAprsIs) {
      continue;
    } else if (item.wideLength > 0) {
      out->push_back(
          SendPiece{static_cast<const char*>(item.buffer) + item.wideOffset, item.wideLength});
    } else {
      out->push_back(SendPiece{item.buffer, ClientLength(item, kind)});
    }
    itemOf->push_back(k);
  }
}

void ReportFailedSend(const char* what) {
  int e = errno;
  Beep(kSendFailedHz, kSendFailedMs);
  errno = e;
  psock_errno(what);
}

// A text or the welcome file for one client, in milliseconds: a text may wait this long in all
// for room, the welcome file this long without a byte going out.
constexpr int64_t kRoomWaitMs = 5000;

// The send locks: one of them, chosen by the socket number, is held around every send on a
// client socket. Sends to different clients take different locks (mostly), so that the
// helpers of a walk send at the same time. Never destroyed.
constexpr int kSendLockCount = 256;
RecursiveMutex* const sendLocks = new RecursiveMutex[kSendLockCount];

// Sends the count pieces to one client, each whole, in as few gather writes as its room
// allows. Its send lock is held for the writes only: every wait for room between whole pieces
// happens with it released, so that a slow client never holds the relay up, and whatever
// else is sent to the client meanwhile comes between whole pieces. Returns 0, or -1 with
// errno kept.
int SendToOne(int s, const SendPiece* pieces, size_t count, SendLimits limits) {
  RecursiveMutex* lock = SendLockFor(s);
  limits.wholePieces = true;
  limits.releaseWhileWaiting = lock;
  RequestMutex(lock, kWaitForever);
  int rc = SendPieces(s, pieces, count, limits);
  int e = errno;
  ReleaseMutex(lock);
  errno = e;
  return rc;
}

// Makes the pieces of one kind of client for this walk, and what they come to in bytes.
void BuildPieces(const QueueItem* items, size_t count, ClientKind kind) {
  std::vector<SendPiece>& pieces = walkPieces->pieces[kind];
  ClientPieces(items, count, kind, &pieces, &walkPieces->comments, &walkPieces->itemOf);
  uint64_t bytes = 0;
  for (const SendPiece& piece : pieces) bytes += piece.length;
  walkPieces->bytes[kind] = bytes;
}

// What one share of a walk did: the clients it sent to (failed sends included), and the items
// and bytes that went out whole.
struct WalkTally {
  int clients = 0;
  uint64_t items = 0;
  uint64_t bytes = 0;
};

// The walk over the slots i = first, first + step, ... below slots: sends the items to every
// client there that is not paused, as SendItemsToAllClients describes, and adds what each
// client got whole to its slot. built tells which kinds' pieces are made already; a kind not
// yet made is made here (only when the walk has no helpers).
// TRUE when a session of the APRS-IS port gets the pieces of its own: one of the items is its
// own line, or it has a filter and the packets were read.
bool GetsPiecesOfItsOwn(const SessionSlot& slot) {
  if (walkPieces->senders) return true;
  return slot.filter != nullptr && !slot.filter->filter.Empty() && walkPieces->decoded != nullptr;
}

// The pieces of the APRS-IS port as the session in slot gets them: without the lines it sent
// itself (they never go back to it; its routes note their sources), and, with a filter, only
// the notices and the packets that pass it or that its message routes take. Into *own, which
// the walk's share keeps; returns what it got.
const std::vector<SendPiece>& PiecesOfItsOwn(const QueueItem* items, const SessionSlot& slot,
                                             std::vector<SendPiece>* own, uint64_t* bytes) {
  const std::vector<SendPiece>& all = walkPieces->pieces[kAprsIsPortClient];
  const AprsPacket* decoded = walkPieces->decoded;
  SessionFilter* sf = slot.filter;
  const uint32_t serial = slot.serial;
  const bool filtered = sf != nullptr && !sf->filter.Empty() && decoded != nullptr;
  own->clear();
  *bytes = 0;
  for (size_t k = 0; k < all.size(); ++k) {
    const size_t i = walkPieces->itemOf[k];
    const QueueItem& item = items[i];
    const char* line = static_cast<const char*>(all[k].data);
    if (item.sender != 0 && item.sender == serial) {
      if (sf != nullptr && decoded != nullptr && decoded[i].header) {
        sf->routes.NoteSentFrom(line, decoded[i], walkPieces->nowMs);
      }
      continue;
    }
    if (filtered && item.origin != PacketOrigin::kNotice) {
      const AprsPacket& packet = decoded[i];
      if (!packet.header) continue;
      bool takes = sf->routes.Takes(line, packet, sf->ownCall, walkPieces->nowMs);
      if (!takes && !sf->filter.Matches(line, packet, *walkPieces->positions, sf->ownCall)) {
        continue;
      }
    }
    own->push_back(all[k]);
    *bytes += all[k].length;
  }
  return *own;
}

WalkTally WalkSlots(const QueueItem* items, size_t count, int first, int step, int slots,
                    int64_t deadlineMs, bool* built) {
  WalkTally tally;
  // The pieces of a client that gets pieces of its own; kept by each thread from walk to walk.
  thread_local std::vector<SendPiece> own;
  for (int i = first; i < slots; i += step) {
    SessionSlot& slot = sessions[i];
    int s = slot.socket;
    if (s == -1 || slot.relayPaused) continue;
    ClientKind kind = KindOf(slot);
    bool marked = kind != kPlainClient;
    if (!built[kind]) BuildPieces(items, count, kind);
    built[kind] = true;
    const std::vector<SendPiece>* pieces = &walkPieces->pieces[kind];
    uint64_t bytes = walkPieces->bytes[kind];
    if (kind == kAprsIsPortClient && GetsPiecesOfItsOwn(slot)) {
      pieces = &PiecesOfItsOwn(items, slot, &own, &bytes);
    }
    if (pieces->empty()) continue;
    SendLimits limits;
    limits.deadlineMs = deadlineMs;
    limits.wholePieces = true;
    RecursiveMutex* lock = SendLockFor(s);
    RequestMutex(lock, kWaitForever);
    int64_t start = MonotonicMs();
    int rc = SendPieces(s, pieces->data(), pieces->size(), limits);
    const int sendError = errno;
    if (marked) slot.lastSendMs = start;
    if (rc == 0) {
      size_t sent = pieces->size();
      slot.pktsTx.fetch_add(sent, std::memory_order_relaxed);
      slot.bytesTx.fetch_add(bytes, std::memory_order_relaxed);
      tally.items += sent;
      tally.bytes += bytes;
    } else if (sendError == ETIMEDOUT) {
      // Its socket stayed full for the walk's budget: the kernel's bound on what it may hold
      // for the client is reached, and the client does not read.
      CloseNonReader(i);
    } else {
      errno = sendError;
      ReportFailedSend("SendToAllClients()");
      // The session thread owns the socket: it sees the connection end and closes it.
      ShutdownSocket(s);
      FreeSessionSlot(i);
    }
    ReleaseMutex(lock);
    ++tally.clients;
  }
  return tally;
}

// A large table is walked by the dispatcher and helpers together: each takes every
// (helpers + 1)-th slot, so that the clients are shared out evenly wherever they sit, and
// sends go out to that many clients at once (a send to a local client costs the sender the
// receiver's kernel work too). One helper for every kSlotsPerHelper clients present beyond the
// first ones (a large table with few clients wakes none), at most kMaxWalkHelpers and one less
// than the processors (counted once): a table of the default size is walked by the dispatcher
// alone.
constexpr int kSlotsPerHelper = 64;
constexpr int kMaxWalkHelpers = 15;
// Stack size asked for a walk helper (the platform layer may give more).
constexpr unsigned kHelperStackBytes = 32768;

int WalkHelpersFor(int clients) {
  int helpers = (clients - 1) / kSlotsPerHelper;
  static const int processors = static_cast<int>(std::thread::hardware_concurrency());
  if (processors > 0 && helpers > processors - 1) helpers = processors - 1;
  if (helpers > kMaxWalkHelpers) helpers = kMaxWalkHelpers;
  return helpers < 0 ? 0 : helpers;
}

// One helper of the walk: it waits for go, walks its share and posts done. The fields of the
// share are written by the dispatcher before go is posted and read back after done is.
struct WalkHelper {
  EventSemaphore go{false};
  EventSemaphore done{false};
  const QueueItem* items = nullptr;
  size_t count = 0;
  int first = 0;
  int step = 1;
  int slots = 0;
  int64_t deadlineMs = 0;
  WalkTally tally;  // the helper's result
};

// The helpers, started on the first walk that needs them (the dispatcher alone starts them);
// never destroyed: they wait for work until the process ends.
WalkHelper* walkHelpers[kMaxWalkHelpers] = {};
int walkHelpersStarted = 0;

void RunWalkHelper(void* p) {
  WalkHelper* h = static_cast<WalkHelper*>(p);
  for (;;) {
    h->go.Wait(kWaitForever);
    h->go.Reset(nullptr);
    bool built[kClientKinds] = {true, true, true};
    h->tally = WalkSlots(h->items, h->count, h->first, h->step, h->slots, h->deadlineMs, built);
    h->done.Post();
  }
}

// Starts helpers until wanted run (or one fails to start). Returns how many run.
int StartWalkHelpers(int wanted) {
  while (walkHelpersStarted < wanted) {
    WalkHelper* h = new WalkHelper;
    if (StartThread(RunWalkHelper, kHelperStackBytes, h) < 0) {
      delete h;
      break;
    }
    walkHelpers[walkHelpersStarted++] = h;
  }
  return walkHelpersStarted < wanted ? walkHelpersStarted : wanted;
}

}  // namespace

RecursiveMutex* SendLockFor(int s) {
  unsigned n = static_cast<unsigned>(s);
  return &sendLocks[n % kSendLockCount];
}

const char* FullServerText(BOOL aprsIsPort) {
  return aprsIsPort ? "# Max users exceeded, disconnecting\r\n"
                    : "Max users exceeded, disconnecting\r\n";
}

void SendToAllClients(const void* p, int n) {
  VASSERT(p != NULL);
  QueueItem item{QREQ_CLIENT, static_cast<ULONG>(n), const_cast<void*>(p), false};
  SendItemsToAllClients(&item, 1);
}

void SendItemsToAllClients(const QueueItem* items, size_t count, const AprsPacket* decoded,
                           const PositionTable* positions) {
  if (count == 0) return;
  walkPieces->decoded = positions != nullptr ? decoded : nullptr;
  walkPieces->positions = positions;
  walkPieces->nowMs = MonotonicMs();
  ULONG posts = 0;  // the post count the reset reports; nothing needs it
  NotSending->Reset(&posts);
  // The pieces are built once per walk and kind of client, not per client, into buffers that
  // the walks reuse; walking alone, the dispatcher builds a kind when it meets its first client,
  // so a kind that no client in the table has costs nothing; with helpers, every kind is built
  // before they start, since they only read the pieces.
  bool built[kClientKinds] = {};
  walkPieces->senders = false;
  for (size_t k = 0; k < count; ++k) walkPieces->senders = walkPieces->senders || items[k].sender;
  EnterCritSec();
  const WalkBudget budget(SocketClockMs());
  const int slots = SessionSlots.load(std::memory_order_relaxed);
  int helpers = StartWalkHelpers(WalkHelpersFor(ConnectedClients.load(std::memory_order_relaxed)));
  if (helpers > 0) {
    for (int kind = 0; kind < kClientKinds; ++kind) {
      BuildPieces(items, count, static_cast<ClientKind>(kind));
      built[kind] = true;
    }
  }
  const int step = helpers + 1;
  for (int k = 0; k < helpers; ++k) {
    WalkHelper* h = walkHelpers[k];
    h->items = items;
    h->count = count;
    h->first = k + 1;
    h->step = step;
    h->slots = slots;
    h->deadlineMs = budget.deadlineMs;
    h->done.Reset(nullptr);
    h->go.Post();
  }
  WalkTally all = WalkSlots(items, count, 0, step, slots, budget.deadlineMs, built);
  for (int k = 0; k < helpers; ++k) {
    walkHelpers[k]->done.Wait(kWaitForever);
    all.clients += walkHelpers[k]->tally.clients;
    all.items += walkHelpers[k]->tally.items;
    all.bytes += walkHelpers[k]->tally.bytes;
  }
  ExitCritSec();
  NotSending->Post();
  const int clients = all.clients;
  PacketsOut.fetch_add(all.items, std::memory_order_relaxed);
  BytesOut.fetch_add(all.bytes, std::memory_order_relaxed);
  CountWalkItems(items, count, clients);
  if (!ReportEachItem()) return;
  for (size_t k = 0; k < count; ++k) {
    printf("Sent %4d bytes to %3d clients\n", static_cast<int>(items[k].length), clients);
  }
  // While more items wait, the report lines may stay in the buffer: they go out after the
  // last item of a burst, or whenever the buffer is full.
  if (hqAsync == nullptr || hqAsync->Waiting() == 0) fflush(stdout);
}

int SendSessionStr(int session, const char* s) {
  SendPiece piece = {s, strlen(s)};
  SendLimits limits;
  limits.deadlineMs = SocketClockMs() + kRoomWaitMs;
  if (SendToOne(session, &piece, 1, limits) != 0) return -1;
  return static_cast<int>(piece.length);
}

BOOL NextWelcomeLine(const char* bytes, size_t n, size_t* at, std::string* Text) {
  for (;;) {
    // One line up to its LF, CR bytes left out; a last line without LF is not sent.
    const void* lf = memchr(bytes + *at, '\n', n - *at);
    if (lf == nullptr) return FALSE;
    size_t end = static_cast<size_t>(static_cast<const char*>(lf) - bytes);
    size_t before = Text->size();
    for (size_t i = *at; i < end; ++i) {
      if (bytes[i] != '\r') Text->push_back(bytes[i]);
    }
    *at = end + 1;
    if (Text->size() == before) continue;
    Text->append("\r\n");
    return TRUE;
  }
}

namespace {

// How long a welcome file waits for another client's read of the file, in milliseconds, and
// how much of the file is sent: its first kWelcomeFileLimit bytes, up to the last LF in them.
// A larger file would hold memory and the client's greeting for nothing.
constexpr long kSendFileWaitMs = 5000;
constexpr size_t kWelcomeFileLimit = 65536;

}  // namespace

int SendFiletoClient(int session, const char* szName, BOOL asComments) {
  APIRET rc = RequestMutex(hmtxSendFile, kSendFileWaitMs);
  if (rc != 0) {
    fprintf(stderr, "Request Mutex Sem error in SendFiletoClient() rc = %u\n", rc);
    fflush(stderr);
    return -1;
  }
  FILE* f = fopen(szName, "rb");
  if (f == nullptr) {
    // The welcome file is optional: with the report modes summary and none the start-up said
    // once that it is missing (ReportMissingOptionalFiles), not at every connect. The line goes
    // whole with fputs: a formatted print to the unbuffered error stream takes a buffer of
    // 8 KiB on the stack of the session thread.
    if (ReportEachItem()) {
      std::string said = std::string("Can't open ") + szName + "\n";
      fputs(said.c_str(), stderr);
      fflush(stderr);
    }
    ReleaseMutex(hmtxSendFile);
    return -1;
  }
  // The lock covers the read only: the file is in memory before a byte goes to the client, so
  // a client that reads slowly or not at all holds up nobody else's welcome.
  // A buffer of the file's size, not of the limit: every greeting makes one.
  size_t want = kWelcomeFileLimit;
  struct stat st;
  if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<unsigned long long>(st.st_size) < want) {
    want = static_cast<size_t>(st.st_size);
  }
  std::string bytes(want, '\0');
  size_t got = fread(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  ReleaseMutex(hmtxSendFile);

  // The lines as sent, in one buffer of their size at most: each line gains its comment mark
  // and a CR. Few allocations of known size: the chunks a session thread frees stay in its
  // own cache of freed memory for as long as it lives.
  size_t lineEnds = 0;
  for (size_t i = 0; i < got; ++i) lineEnds += bytes[i] == '\n' ? 1 : 0;
  std::string text;
  text.reserve(got + lineEnds * ((asComments ? kCommentMarkLength : 0) + 1));
  size_t at = 0;
  for (;;) {
    size_t before = text.size();
    if (asComments) text.append(kCommentMark, kCommentMarkLength);
    if (!NextWelcomeLine(bytes.data(), got, &at, &text)) {
      text.resize(before);
      break;
    }
  }
  // One piece per line, so that a client that stops reading has whole lines only; a few
  // lines per send from a list on the stack. They go with no pause between them: the client
  // is not in the table yet, so no relayed line waits behind them.
  constexpr size_t kLinesPerSend = 16;
  SendPiece lines[kLinesPerSend];
  SendLimits limits;
  limits.stallMs = kRoomWaitMs;
  size_t from = 0;
  while (from < text.size()) {
    size_t n = 0;
    while (n < kLinesPerSend && from < text.size()) {
      // Every line ends in its LF: NextWelcomeLine leaves no other in the text.
      size_t lf = text.find('\n', from);
      size_t end = lf == std::string::npos ? text.size() : lf + 1;
      lines[n++] = SendPiece{text.data() + from, end - from};
      from = end;
    }
    if (SendToOne(session, lines, n, limits) != 0) {
      ReportFailedSend("SendFileToClient()");
      ShutdownSocket(session);  // the session thread closes it
      break;
    }
  }
  return 0;
}

void WarnLargeWelcomeFile(const char* name) {
  struct stat st;
  if (stat(name, &st) != 0 || st.st_size <= static_cast<off_t>(kWelcomeFileLimit)) return;
  fprintf(stderr, "Warning: %s holds %lld bytes; only its first %zu are sent to clients\n", name,
          static_cast<long long>(st.st_size), kWelcomeFileLimit);
  fflush(stderr);
}
