// The session thread of one TCP client: greeting (on the APRS-IS port after the login it
// waits for first), registration and notices, the receive loop that cuts the client's bytes
// into lines and relays them, and the disconnect. One thread per accepted connection.
#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "aprsis/aprsis.h"
#include "core/console_text.h"
#include "core/globals.h"
#include "core/line_buffers.h"
#include "core/log.h"
#include "core/time_of_day.h"
#include "history/history.h"
#include "net/accept_from.h"
#include "net/net.h"
#include "queue/queue.h"
#include "status/client_board.h"

namespace {

// While the queue holds this many items the relay is far behind (a client sending lines at
// full speed): sessions read no more until it catches up, so that a client's unsent lines wait
// in its own connection instead of the server's memory. The relay clears that many items in
// a millisecond or two, so the session looks again after a short pause: a longer one would
// leave the relay idle and cap a flood well below what it can carry.
constexpr size_t kMaxQueuedForLines = 256;
constexpr ULONG kBacklogPauseMs = 1;

void RaiseMaxConnects(int clients) {
  if (clients < 0) return;
  ULONG seen = MaxConnects.load();
  while (seen < static_cast<ULONG>(clients) &&
         !MaxConnects.compare_exchange_weak(seen, static_cast<ULONG>(clients))) {
  }
}

// Bytes a session takes from its socket in one receive.
constexpr size_t kReceiveChunkBytes = 512;

// The session no longer counts among those of its address: the first of its last steps, so
// that the next session of the address may come once the console says this one ended.
void CountOutOfAddress(ClientSession* cs) {
  if (!cs->addressCounted) return;
  cs->addressCounted = FALSE;
  CountAddressOut(cs->szPeer);
}

// Every slot is taken (or, on the APRS-IS port, every session thread): the client already had
// the history and the welcome file, or its logresp.
void TurnAway(ClientSession* cs) {
  CountOutOfAddress(cs);
  fprintf(stderr, "Can't add client to session list - closing connection.\n");
  fflush(stderr);
  if (SendSessionStr(cs->session, FullServerText(cs->aprsIsPort)) == -1) {
    psock_errno("AddSession");
  }
  ShutdownSocket(cs->session);
  soclose(cs->session);
  WriteLog("Error, too many users");
}

// Gives the session of the APRS-IS port the filter text (n bytes): compiled and put in place
// of the one it had, shown on the board; a term that cannot be read is named to the client in
// one comment line, and the terms that can are applied.
void SetFilter(ClientSession* cs, const char* text, size_t n) {
  Filter fresh;
  std::string bad;
  if (!fresh.Compile(text, n, &bad)) {
    std::string said = "# filter term not understood: " + bad + "\r\n";
    SendToSession(cs, said.c_str());
  }
  // Before the session enters the table its filter is its own; then its slot's.
  if (cs->inTable) {
    SwapSessionFilter(cs->session, &fresh);
  } else {
    std::swap(cs->sessionFilter->filter, fresh);
  }
  BoardClientFilter(cs->session, text, n);
}

// TRUE when the comment line (L characters) sets a filter: "#filter TEXT" or "# filter TEXT"
// (the word in any case); the session of the APRS-IS port then has it from now on.
bool TakeFilterLine(ClientSession* cs, const char* line, int L) {
  size_t n = static_cast<size_t>(L);
  size_t i = 1;  // past the "#"
  while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (n - i < 6 || strncasecmp(line + i, "filter", 6) != 0) return false;
  i += 6;
  if (i < n && line[i] != ' ' && line[i] != '\t') return false;
  while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
  size_t end = n;
  while (end > i && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
  if (cs->aprsIsPort && cs->sessionFilter != nullptr) SetFilter(cs, line + i, end - i);
  return true;
}

// A login line that counts: the session becomes an APRS-IS session and is answered. Nothing
// of the line (it holds the passcode) is queued, printed or logged. TRUE when the login asked
// for a filter. On the APRS-IS port a login with a fault is refused instead: *fault says why,
// and nothing is changed or sent.
bool TakeAprsIsLogin(ClientSession* cs, const char* login, size_t length,
                     LoginFault* fault = nullptr) {
  AprsIsLogin parsed;
  if (!ParseAprsIsLogin(login, length, &parsed)) return false;
  if (cs->aprsIsPort && parsed.fault != LoginFault::kNone) {
    if (fault != nullptr) *fault = parsed.fault;
    memset(&parsed, 0, sizeof parsed);
    return false;
  }
  cs->aprsIs = TRUE;
  // Only the APRS-IS port verifies: the client port answers every login as it always has.
  cs->verified = cs->aprsIsPort && parsed.verified ? TRUE : FALSE;
  snprintf(cs->loginCall, sizeof cs->loginCall, "%s", parsed.call);
  BoardClientLogin(cs->session, parsed.call, parsed.software, cs->verified);
  printf("%s logged in as %s (%s)%s\n", cs->szPeer, EscapeConsoleText(parsed.call).c_str(),
         EscapeConsoleText(parsed.software).c_str(), cs->verified ? ", verified" : "");
  fflush(stdout);
  char text[128];
  snprintf(text, sizeof text, "%s logged in as %s", cs->szPeer, parsed.call);
  WriteLog(text);
  // Marked before the answer, so that everything relayed after it comes without the zero.
  if (cs->inTable) MarkAprsIsSession(cs->session);
  if (cs->aprsIsPort) {
    ComposeLogresp(text, sizeof text, parsed.call, cs->verified, aprsIsServerId.c_str());
  } else {
    ComposeLogresp(text, sizeof text, parsed.call, FALSE, "vantorel");
  }
  SendToSession(cs, text);
  cs->lastTextMs = MonotonicMs();
  if (cs->aprsIsPort) {
    // The session's filter and message routes, for the walk; the session enters the table
    // with them.
    cs->sessionFilter = new SessionFilter;
    snprintf(cs->sessionFilter->ownCall, sizeof cs->sessionFilter->ownCall, "%s", parsed.call);
    SetFilter(cs, login + parsed.filterOffset, parsed.filterLength);
  }
  return parsed.filter == TRUE;
}

// Where the first byte from 0x20 up is in the n bytes of line; n when there is none.
size_t FirstTextByte(const char* line, size_t n) {
  size_t i = 0;
  while (i < n && static_cast<unsigned char>(line[i]) < 0x20) ++i;
  return i;
}

// A line that reads as an APRS-IS login is never relayed, wherever it comes: it is the login
// while nothing but empty lines, comment lines and control bytes came before it; later it is
// dropped. TRUE when the line (L characters) was such a line; it is wiped then.
bool TakeLoginLine(ClientSession* cs, char* line, int L) {
  size_t length = static_cast<size_t>(L);
  size_t at = FindAprsIsLogin(line, length);
  if (at == kNoLogin) return false;
  if (!cs->loginClosed && FirstTextByte(line, at) == at) {
    TakeAprsIsLogin(cs, line + at, length - at);
  } else {
    printf("%s sent a login line late; dropped\n", cs->szPeer);
    fflush(stdout);
  }
  cs->loginClosed = TRUE;
  memset(line, 0, length);
  return true;
}

// TRUE when the line (L characters) holds nothing but control bytes, or is a comment: its
// first byte from 0x20 up is "#". Such lines leave the way open for a login.
bool BlankOrComment(const char* line, int L) {
  size_t n = static_cast<size_t>(L);
  size_t i = FirstTextByte(line, n);
  return i == n || line[i] == '#';
}

// The dialogue of remote control ends as a Ctrl-Q would when no password was checked in
// time after its Ctrl-R.
void EndDialogueWhenDue(ClientSession* cs) {
  if (cs->dialogueEndsMs != 0 && MonotonicMs() >= cs->dialogueEndsMs) RemoteCtrlQ(cs);
}

// How long the receive loop may wait for input: for an APRS-IS session, until its keepalive
// is due (sending it first when it is due now); in the dialogue, until its time runs out;
// otherwise without limit.
int WaitLimitMs(ClientSession* cs) {
  int64_t now = MonotonicMs();
  int64_t due = -1;
  if (cs->aprsIs && settings.keepaliveMs > 0) {
    int64_t last = LastSendToSession(cs->session);
    if (last < cs->lastTextMs) last = cs->lastTextMs;
    due = last + settings.keepaliveMs;
    if (now >= due) {
      char text[64];
      ComposeKeepalive(text, sizeof text);
      SendToSession(cs, text);
      cs->lastTextMs = now;
      due = now + settings.keepaliveMs;
    }
  }
  if (cs->dialogueEndsMs != 0 && (due < 0 || cs->dialogueEndsMs < due)) due = cs->dialogueEndsMs;
  if (due < 0) return -1;
  return due > now ? static_cast<int>(due - now) : 0;
}

// Reads the client's bytes and handles them until the client leaves (TRUE) or the server
// stops (FALSE: the session ends at once, leaving its socket to the shutdown). Waits in poll
// on the socket and on the shutdown descriptor, so an idle client costs nothing.
// The n bytes at pending (n may be 0) came with the login line and are handled first.
BOOL ReceiveLines(ClientSession* cs, const unsigned char* pending, size_t n) {
  // The buffer is taken at the first byte of a line: an idle client holds none.
  LineCollector lc = {nullptr, 0, cs->aprsIsPort == TRUE};
  if (n > 0 && !HandleClientBytes(cs, &lc, pending, n)) {
    free(lc.buf);
    return TRUE;
  }
  unsigned char chunk[kReceiveChunkBytes];
  while (!cs->ending) {
    while (hqAsync->Waiting() >= kMaxQueuedForLines && !ShutDownServer) SleepMs(kBacklogPauseMs);
    long got = ReceiveBytes(cs->session, chunk, sizeof chunk);
    int err = got < 0 ? errno : 0;
    if (ShutDownServer) {
      free(lc.buf);
      LeaveSocketToShutdown(cs->session);
      return FALSE;
    }
    if (got == 0) break;  // the peer closed the connection
    if (got > 0) BytesIn.fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
    if (got < 0) {
      if (err != EWOULDBLOCK && err != EAGAIN && err != EINTR) break;  // a failed connection
      EndDialogueWhenDue(cs);
      int limitMs = WaitLimitMs(cs);
      if (cs->ending) break;
      WaitResult waited = WaitReadable(cs->session, limitMs);
      if (waited == WaitResult::kShutdown) {
        free(lc.buf);
        LeaveSocketToShutdown(cs->session);
        return FALSE;
      }
      if (waited == WaitResult::kFailed) break;  // cannot wait: counts as a failed connection
      continue;
    }
    if (!HandleClientBytes(cs, &lc, chunk, static_cast<size_t>(got))) break;  // Ctrl-D
    EndDialogueWhenDue(cs);
  }
  free(lc.buf);
  return TRUE;
}

// What the APRS-IS port tells a client whose first line is no login, and one whose login does
// not come in time.
constexpr char kLoginExpected[] =
    "# The first line must be the login: user CALL pass PASSCODE vers NAME VERSION; "
    "disconnecting\r\n";
constexpr char kLoginTimedOut[] = "# No login line in time; disconnecting\r\n";
// How the wait for the login of a session on the APRS-IS port ended.
enum class LoginWait { kWaiting, kLoggedIn, kNoLogin, kRefused, kTimedOut, kGone, kShutdown };

// Collects the n bytes at bytes into lines while the session waits for its login. Lines that
// hold only control bytes are passed over; the first other line is the login, or the session
// is refused (*fault says why a login line was). After the login line the bytes that follow it
// go to rest (*restN of them, at most n). Every line is wiped once looked at: it may hold a
// passcode.
LoginWait ScanForLogin(ClientSession* cs, LineCollector* lc, const unsigned char* bytes, size_t n,
                       unsigned char* rest, size_t* restN, LoginFault* fault) {
  for (size_t i = 0; i < n; ++i) {
    LineEvent event = CollectByte(lc, bytes[i]);
    if (event == LineEvent::kMore) continue;
    if (event == LineEvent::kCtrlD) return LoginWait::kGone;
    if (event == LineEvent::kLine) {
      size_t length = static_cast<size_t>(lc->BytesRead - 1);
      if (FirstTextByte(lc->buf, length) != length) {
        size_t at = FindAprsIsLogin(lc->buf, length);
        bool login = at != kNoLogin && FirstTextByte(lc->buf, at) == at;
        if (login) TakeAprsIsLogin(cs, lc->buf + at, length - at, fault);
        memset(lc->buf, 0, kLineBufferBytes);
        if (!login) return LoginWait::kNoLogin;
        if (*fault != LoginFault::kNone) return LoginWait::kRefused;
        *restN = n - i - 1;
        memcpy(rest, bytes + i + 1, *restN);
        return LoginWait::kLoggedIn;
      }
    }
    lc->BytesRead = 0;  // a line passed over, or one dropped by LF, Ctrl-R or Ctrl-Q
  }
  return LoginWait::kWaiting;
}

// The start of a session on the APRS-IS port: the banner at once, then the login line within
// settings.aprsIsLoginMs. TRUE once the login was taken and answered, with the bytes that came
// after its line in rest (room for kReceiveChunkBytes; *restN of them). FALSE when the session
// ended here: the client was told why when it was refused, and the socket is closed.
bool AwaitAprsIsLogin(ClientSession* cs, unsigned char* rest, size_t* restN) {
  char text[64];
  ComposeKeepalive(text, sizeof text);
  SendToSession(cs, text);
  cs->lastTextMs = MonotonicMs();
  const int64_t deadlineMs = cs->lastTextMs + settings.aprsIsLoginMs;
  LineCollector lc = {NewLineBuffer(), 0};
  unsigned char chunk[kReceiveChunkBytes];
  LoginWait wait = LoginWait::kWaiting;
  LoginFault fault = LoginFault::kNone;
  while (wait == LoginWait::kWaiting) {
    if (cs->ending) {
      wait = LoginWait::kGone;
      break;
    }
    long got = ReceiveBytes(cs->session, chunk, sizeof chunk);
    int err = got < 0 ? errno : 0;
    if (ShutDownServer) {
      wait = LoginWait::kShutdown;
    } else if (got > 0) {
      BytesIn.fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
      wait = ScanForLogin(cs, &lc, chunk, static_cast<size_t>(got), rest, restN, &fault);
    } else if (got == 0 || (err != EWOULDBLOCK && err != EAGAIN && err != EINTR)) {
      wait = LoginWait::kGone;
    } else {
      int64_t now = MonotonicMs();
      if (now >= deadlineMs) {
        wait = LoginWait::kTimedOut;
        break;
      }
      int64_t left = deadlineMs - now < INT_MAX ? deadlineMs - now : INT_MAX;
      WaitResult waited = WaitReadable(cs->session, static_cast<int>(left));
      if (waited == WaitResult::kShutdown) wait = LoginWait::kShutdown;
      if (waited == WaitResult::kFailed) wait = LoginWait::kGone;
    }
  }
  memset(lc.buf, 0, kLineBufferBytes);
  memset(chunk, 0, sizeof chunk);
  free(lc.buf);
  if (wait == LoginWait::kLoggedIn && !cs->ending) {
    cs->loginClosed = TRUE;  // a login line from now on is a late one
    return true;
  }
  CountOutOfAddress(cs);
  if (wait == LoginWait::kNoLogin || wait == LoginWait::kTimedOut) {
    bool late = wait == LoginWait::kTimedOut;
    SendToSession(cs, late ? kLoginTimedOut : kLoginExpected);
    printf(late ? "%s sent no login line in time; closed\n"
                : "%s sent no login as its first line; closed\n",
           cs->szPeer);
  } else if (wait == LoginWait::kRefused) {
    SendToSession(cs, LoginRefusalText(fault));
    printf("%s login refused: %s; closed\n", cs->szPeer, LoginFaultName(fault));
  } else if (wait != LoginWait::kShutdown) {
    printf("%s has disconnected\n", cs->szPeer);
  }
  fflush(stdout);
  ShutdownSocket(cs->session);
  soclose(cs->session);
  return false;
}

void Disconnect(ClientSession* cs) {
  CountOutOfAddress(cs);
  BoardClientLeave(cs->session);  // before the socket may close
  BOOL ownSocket = TRUE;
  if (cs->inTable) {
    DeleteSession(cs->session);
    // Once the shutdown has closed the table's sockets this one may be closed already.
    if (SessionsClosed) ownSocket = FALSE;
  }
  if (ownSocket) {
    ShutdownSocket(cs->session);
    if (soclose(cs->session) < 0) {
      fprintf(stderr, "Socket close error\n");
      fflush(stderr);
    }
  }
  printf("%s has disconnected\n", cs->szPeer);
  fflush(stdout);

  char elapsed[16];
  FormatConnectTime(TimeOfDay(time(nullptr)) - cs->starttime, elapsed, sizeof elapsed);
  char text[256];
  snprintf(text, sizeof text, "%s disconnected %s", cs->szPeer, elapsed);
  WriteLog(text);
  ComposeDisconnectNotice(text, sizeof text, cs->szPeer, ConnectedClients);
  BroadcastString(text);
}

}  // namespace

LineEvent CollectByte(LineCollector* lc, unsigned char raw) {
  char c = static_cast<char>(lc->keepHighBits ? raw : raw & 0x7F);
  if (lc->BytesRead < static_cast<int>(kLineCollectLimit)) lc->buf[lc->BytesRead++] = c;
  switch (c) {
    case 4:
      return LineEvent::kCtrlD;
    case 18:
      return LineEvent::kCtrlR;
    case 17:
      return LineEvent::kCtrlQ;
    case '\n':
      return LineEvent::kLfEnd;
    case '\r':
      // A line cut at 1021 characters gets its CR in place of the last one stored.
      lc->buf[lc->BytesRead - 1] = '\r';
      lc->buf[lc->BytesRead] = '\n';
      lc->buf[lc->BytesRead + 1] = 0;
      return LineEvent::kLine;
    default:
      return LineEvent::kMore;
  }
}

void SendToSession(ClientSession* cs, const char* text) {
  if (cs->ending) return;
  if (SendSessionStr(cs->session, text) < 0) cs->ending = TRUE;
}

namespace {

// A line of a client whose address is not in accept_from: dropped and counted, and said once
// per session on the console. The client still receives everything.
void RefuseLine(ClientSession* cs) {
  LinesRefused.fetch_add(1, std::memory_order_relaxed);
  if (cs->refusalSaid) return;
  cs->refusalSaid = TRUE;
  printf("%s is not in accept_from: its lines are dropped\n", cs->szPeer);
  fflush(stdout);
}

}  // namespace

BOOL HandleClientBytes(ClientSession* cs, LineCollector* lc, const unsigned char* bytes, size_t n) {
  const uint64_t queuedBefore = cs->linesQueued;
  for (size_t i = 0; i < n && !cs->ending; ++i) {
    if (lc->buf == nullptr) lc->buf = NewLineBuffer();
    switch (CollectByte(lc, bytes[i])) {
      case LineEvent::kMore:
        continue;
      case LineEvent::kCtrlD:
        return FALSE;
      case LineEvent::kCtrlR:
        RemoteCtrlR(cs);
        break;
      case LineEvent::kCtrlQ:
        RemoteCtrlQ(cs);
        break;
      case LineEvent::kLfEnd:
        break;
      case LineEvent::kLine: {
        int L = lc->BytesRead - 1;
        if (cs->State == SS_NORMAL && TakeLoginLine(cs, lc->buf, L)) break;
        if (!BlankOrComment(lc->buf, L)) cs->loginClosed = TRUE;
        if (cs->State != SS_NORMAL) {
          RemoteLine(cs, lc->buf, L);
          break;
        }
        if (cs->aprsIs && lc->buf[0] == '#') {  // a comment or keepalive, no packet
          if (cs->aprsIsPort) TakeFilterLine(cs, lc->buf, L);
          break;
        }
        if (cs->aprsIsPort) {
          RelayAprsIsLine(cs, lc->buf, L);
          break;
        }
        if (cs->refuseLines) {
          RefuseLine(cs);
          break;
        }
        // The buffer goes with the item; the dispatcher frees it after sending.
        ULONG length = static_cast<ULONG>(lc->BytesRead + 2);
        QueueItem item;
        item.request = QREQ_CLIENT;
        item.length = length;
        item.buffer = lc->buf;
        item.zeroTerminated = true;
        item.origin = PacketOrigin::kClientLine;
        if (hqAsync->Write(item) != 0) {
          free(lc->buf);
        } else {
          ++cs->linesQueued;
        }
        lc->buf = nullptr;  // the next line's byte takes a new one
        break;
      }
    }
    lc->BytesRead = 0;  // the next line starts
  }
  if (cs->linesQueued != queuedBefore) {
    BoardClientCountLines(cs->session, cs->linesQueued - queuedBefore);
  }
  return cs->ending ? FALSE : TRUE;
}

namespace {

// What a session of the APRS-IS port is told the first time a line of it is not relayed.
const char* DropText(QVerdict verdict) {
  switch (verdict) {
    case QVerdict::kUnverified:
      return "# unverified login: lines are not accepted\r\n";
    case QVerdict::kNoPacket:
      return "# line dropped: not a packet\r\n";
    case QVerdict::kBadQ:
      return "# line dropped: no call after the q construct\r\n";
    case QVerdict::kLoop:
      return "# line dropped: it has passed this server before (loop)\r\n";
    case QVerdict::kPassed:
      break;
  }
  return "";
}

}  // namespace

void RelayAprsIsLine(ClientSession* cs, const char* line, int L) {
  // One string per session thread, so that its buffer is reused from line to line.
  thread_local std::string relayed;
  size_t n = L > 0 ? static_cast<size_t>(L) : 0;
  QVerdict verdict =
      QConstructClientLine(line, n, cs->loginCall, cs->verified, aprsIsServerId.c_str(), &relayed);
  if (verdict != QVerdict::kPassed) {
    int reason = static_cast<int>(verdict) - 1;  // the verdicts after kPassed, in order
    if (reason >= 0 && reason < kAprsIsDropReasons) {
      AprsIsLinesDropped[reason].fetch_add(1, std::memory_order_relaxed);
    }
    if (!cs->dropSaid) {
      cs->dropSaid = TRUE;
      SendToSession(cs, DropText(verdict));
    }
    return;
  }
  // The clients get the line with bit 7 cleared, CR LF and a zero; when it holds 8-bit bytes,
  // the line as it came, with CR LF, follows for the APRS-IS port and the uplink.
  size_t length = relayed.size();
  bool highBits = false;
  for (char c : relayed) highBits = highBits || (static_cast<unsigned char>(c) & 0x80) != 0;
  size_t bytes = length + 3 + (highBits ? length + 2 : 0);
  char* buf = static_cast<char*>(malloc(bytes));
  VASSERT(buf != NULL);
  for (size_t i = 0; i < length; ++i) buf[i] = static_cast<char>(relayed[i] & 0x7F);
  memcpy(buf + length, "\r\n", 3);
  QueueItem item;
  item.request = QREQ_CLIENT;
  item.length = static_cast<ULONG>(length + 3);
  item.buffer = buf;
  item.zeroTerminated = true;
  item.origin = PacketOrigin::kClientLine;
  item.toUplink = true;
  item.sender = cs->serial;
  if (highBits) {
    memcpy(buf + length + 3, relayed.data(), length);
    memcpy(buf + length + 3 + length, "\r\n", 2);
    item.wideOffset = static_cast<ULONG>(length + 3);
    item.wideLength = static_cast<ULONG>(length + 2);
  }
  if (hqAsync->Write(item) != 0) {
    free(buf);
  } else {
    ++cs->linesQueued;
  }
}

std::vector<NamedCount> AprsIsDropCounts() {
  std::vector<NamedCount> out;
  for (int k = 0; k < kAprsIsDropReasons; ++k) {
    out.push_back({QVerdictName(static_cast<QVerdict>(k + 1)),
                   AprsIsLinesDropped[k].load(std::memory_order_relaxed)});
  }
  return out;
}

namespace {

// The serial numbers of the sessions, counted from 1 at start.
std::atomic<uint32_t> sessionSerials{0};

// The session of cs, whose socket, peer and port the thread has set, from its connect to its
// end.
void RunSession(ClientSession* cs) {
  ++TotalConnects;

  const int session = cs->session;
  const BOOL aprsIsPort = cs->aprsIsPort;
  cs->starttime = TimeOfDay(time(nullptr));
  cs->State = SS_NORMAL;
  cs->serial = ++sessionSerials;
  if (cs->serial == 0) cs->serial = ++sessionSerials;  // 0 means no sender
  cs->refuseLines = SenderAccepted(cs->szPeer) ? FALSE : TRUE;
  printf("%s has connected\n", cs->szPeer);
  fflush(stdout);
  BoardClientConnect(session, cs->szPeer, aprsIsPort);

  SetNonBlocking(session);
  // The kernel holds what this client has not taken yet within the figure at which it counts
  // as one that does not read (CloseNonReaders).
  int sendBuffer = static_cast<int>(std::min<long>(settings.nonReaderBytes, INT_MAX));
  if (SetSendBuffer(session, sendBuffer) != 0) psock_errno("RunSession setsockopt() SO_SNDBUF");
  // On the APRS-IS port the login comes first; what the client sent after it waits here.
  unsigned char pending[kReceiveChunkBytes];
  size_t pendingBytes = 0;
  if (aprsIsPort && !AwaitAprsIsLogin(cs, pending, &pendingBytes)) {
    BoardClientLeave(session);
    delete cs->sessionFilter;
    return;
  }
  // Logged in, the session takes its place among the session threads.
  if (aprsIsPort) {
    if (!EnterSessionThreads()) {
      BoardClientLeave(session);
      TurnAway(cs);
      delete cs->sessionFilter;
      return;
    }
    cs->waitingForLogin = FALSE;
  }
  int items = SendHistory(session);
  printf("sent %d history items.\n", items);
  fflush(stdout);
  SendFiletoClient(session, "welcome.txt", aprsIsPort);

  if (!AddSession(session, cs->aprsIs, aprsIsPort, cs->serial, cs->sessionFilter)) {
    BoardClientLeave(session);
    TurnAway(cs);
    delete cs->sessionFilter;  // it never reached the table
    return;
  }
  cs->inTable = TRUE;  // the slot owns the filter from now on
  BoardClientEntered(session);

  char text[256];
  snprintf(text, sizeof text, "%s connected", cs->szPeer);
  WriteLog(text);
  ComposeConnectNotice(text, sizeof text, cs->szPeer, ConnectedClients);
  BroadcastString(text);
  RaiseMaxConnects(ConnectedClients);

  if (ReceiveLines(cs, pending, pendingBytes)) {
    Disconnect(cs);
  } else {
    BoardClientLeave(session);  // the shutdown closes the socket
  }
}

// The thread of the connection p (an AcceptedConnection) on the APRS-IS port or the client
// port: the session, then its counts given back.
void RunSessionThread(void* p, BOOL aprsIsPort) {
  AcceptedConnection* accepted = static_cast<AcceptedConnection*>(p);
  ClientSession cs;
  memset(&cs, 0, sizeof cs);
  cs.session = accepted->socket;
  snprintf(cs.szPeer, sizeof cs.szPeer, "%s", accepted->peer);
  delete accepted;
  cs.aprsIsPort = aprsIsPort;
  cs.addressCounted = TRUE;
  cs.waitingForLogin = aprsIsPort;
  if (cs.session >= 0) RunSession(&cs);
  CountOutOfAddress(&cs);
  LeaveSessionThreads(cs.waitingForLogin);
}

}  // namespace

void TCPSessionThread(void* p) { RunSessionThread(p, FALSE); }

void AprsIsSessionThread(void* p) { RunSessionThread(p, TRUE); }
