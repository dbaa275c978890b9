// The session thread of one TCP client: greeting, registration and notices, the receive loop
// that cuts the client's bytes into lines and relays them, and the disconnect. One thread per
// accepted connection.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/globals.h"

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

// Every slot is taken: the client already had the history and the welcome file.
void TurnAway(int session) {
  fprintf(stderr, "Can't add client to session list - closing connection.");
  fflush(stderr);
  if (SendSessionStr(session, "Max users exceeded, disconnecting\r\n") == -1) {
    psock_errno("AddSession");
  }
  ShutdownSocket(session);
  soclose(session);
  WriteLog("Error, too many users");
}

// The first line of a session in the normal state: an APRS-IS login turns the session into
// an APRS-IS session and is answered; nothing of the line (it holds the passcode) is queued,
// printed or logged. TRUE when the line was a login.
BOOL TakeAprsIsLogin(ClientSession* cs, char* buf, int L) {
  AprsIsLogin login;
  if (!ParseAprsIsLogin(buf, static_cast<size_t>(L), &login)) return FALSE;
  memset(buf, 0, static_cast<size_t>(L));
  cs->aprsIs = TRUE;
  printf("%s logged in as %s (%s)\n", cs->szPeer, EscapeConsoleText(login.call).c_str(),
         EscapeConsoleText(login.software).c_str());
  fflush(stdout);
  char text[128];
  snprintf(text, sizeof text, "%s logged in as %s", cs->szPeer, login.call);
  WriteLog(text);
  // Marked before the answer, so that everything relayed after it comes without the zero.
  if (cs->inTable) MarkAprsIsSession(cs->session);
  ComposeLogresp(text, sizeof text, login.call);
  SendSessionStr(cs->session, text);
  cs->lastTextMs = MonotonicMs();
  return TRUE;
}

// How long the receive loop may wait for input: for an APRS-IS session, until its keepalive
// is due (sending it first when it is due now); otherwise without limit.
int WaitLimitMs(ClientSession* cs) {
  if (!cs->aprsIs || settings.keepaliveMs <= 0) return -1;
  int64_t last = LastSendToSession(cs->session);
  if (last < cs->lastTextMs) last = cs->lastTextMs;
  int64_t now = MonotonicMs();
  int64_t due = last + settings.keepaliveMs;
  if (now >= due) {
    char text[64];
    ComposeKeepalive(text, sizeof text);
    SendSessionStr(cs->session, text);
    cs->lastTextMs = now;
    due = now + settings.keepaliveMs;
  }
  return static_cast<int>(due - now);
}

// Reads the client's bytes and handles them until the client leaves (TRUE) or the server
// stops (FALSE: the session ends at once, leaving its socket to the shutdown). Waits in poll
// on the socket and on the shutdown descriptor, so an idle client costs nothing.
BOOL ReceiveLines(ClientSession* cs) {
  LineCollector lc = {NewLineBuffer(), 0};
  unsigned char chunk[512];
  for (;;) {
    while (hqAsync->Waiting() >= kMaxQueuedForLines && !ShutDownServer) SleepMs(kBacklogPauseMs);
    long got = ReceiveBytes(cs->session, chunk, sizeof chunk);
    int err = got < 0 ? errno : 0;
    if (ShutDownServer) {
      free(lc.buf);
      LeaveSocketToShutdown(cs->session);
      return FALSE;
    }
    if (got == 0) break;  // the peer closed the connection
    if (got < 0) {
      if (err != EWOULDBLOCK && err != EAGAIN && err != EINTR) break;  // a failed connection
      WaitResult waited = WaitReadable(cs->session, WaitLimitMs(cs));
      if (waited == WaitResult::kShutdown) {
        free(lc.buf);
        LeaveSocketToShutdown(cs->session);
        return FALSE;
      }
      if (waited == WaitResult::kFailed) break;  // cannot wait: counts as a failed connection
      continue;
    }
    if (!HandleClientBytes(cs, &lc, chunk, static_cast<size_t>(got))) break;  // Ctrl-D
  }
  free(lc.buf);
  return TRUE;
}

void Disconnect(ClientSession* cs) {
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
  char c = static_cast<char>(raw & 0x7F);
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

BOOL HandleClientBytes(ClientSession* cs, LineCollector* lc, const unsigned char* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) {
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
      case LineEvent::kLine:
        if (cs->State == SS_NORMAL && !cs->firstLineSeen) {
          cs->firstLineSeen = TRUE;
          if (TakeAprsIsLogin(cs, lc->buf, lc->BytesRead - 1)) break;
        }
        cs->firstLineSeen = TRUE;
        if (cs->State == SS_NORMAL && cs->aprsIs && lc->buf[0] == '#') {
          break;  // a comment or keepalive of an APRS-IS client is no packet
        }
        if (cs->State == SS_NORMAL) {
          // The buffer goes with the item; the dispatcher frees it after sending.
          ULONG length = static_cast<ULONG>(lc->BytesRead + 2);
          if (hqAsync->Write(QREQ_CLIENT, length, lc->buf, true) != 0) free(lc->buf);
          lc->buf = NewLineBuffer();
        } else {
          RemoteLine(cs, lc->buf, lc->BytesRead - 1);
        }
        break;
    }
    lc->BytesRead = 0;  // the next line starts
  }
  return TRUE;
}

void TCPSessionThread(void* p) {
  int session = static_cast<int>(reinterpret_cast<intptr_t>(p));
  if (session < 0) return;
  ++TotalConnects;

  ClientSession cs;
  memset(&cs, 0, sizeof cs);
  cs.session = session;
  cs.starttime = TimeOfDay(time(nullptr));
  cs.State = SS_NORMAL;
  PeerAddressText(session, cs.szPeer, sizeof cs.szPeer);
  printf("%s has connected\n", cs.szPeer);
  fflush(stdout);

  SetNonBlocking(session);
  int items = SendHistory(session);
  printf("sent %d history items.\n", items);
  fflush(stdout);
  SendFiletoClient(session, "welcome.txt");

  if (!AddSession(session)) {
    TurnAway(session);
    return;
  }
  cs.inTable = TRUE;

  char text[256];
  snprintf(text, sizeof text, "%s connected", cs.szPeer);
  WriteLog(text);
  ComposeConnectNotice(text, sizeof text, cs.szPeer, ConnectedClients);
  BroadcastString(text);
  RaiseMaxConnects(ConnectedClients);

  if (ReceiveLines(&cs)) Disconnect(&cs);
}
