// Fuzz target: a client session's byte handling with the remote-control states. The input is
// what a client sends, handed over in pieces; the lines queued for all clients, the replies to
// the client, the lines written to the TNC, the session's table record and the client count
// must match a model of the session and login rules (the APRS-IS login line is told by its
// own parser, which runs under the sanitizers here too).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "aprsis/aprsis.h"
#include "core/globals.h"
#include "net/net.h"
#include "platform/serial.h"

namespace {

const char kPasswordFile[] = "alice s3cret extra\n# bob pw\n*carol pw\n  bob  pw2\n";

const char kCtrlRReply[] = "\r\n220 Remote TNC control mode. Ctrl-Q to quit.\r\n503 User:";
const char kUserReply[] = "\r\n331 Pass:";
const char kAcceptedReply[] = "\r\n230 Login successful. Control Q to exit remote mode.\r\n";
const char kRefusedReply[] = "\r\n550 Login failed\r\n";
const char kCtrlQReply[] = "\r\n200 Exit remote mode successfull\r\n";

struct World {
  int client = -1;  // the session's socket
  int peer = -1;    // the client's end, where the replies arrive
  int tnc = -1;     // the TNC's end of the serial line (pseudo-terminal master)
};

World& Setup() {
  static World w = [] {
    World made;
    char dir[] = "/tmp/vantorel-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr || chdir(dir) != 0) abort();
    FILE* f = fopen("password.txt", "w");
    fputs(kPasswordFile, f);
    fclose(f);
    sock_init();
    hqAsync = new PacketQueue;
    NotSending = new EventSemaphore(true);
    hmtxLog = new RecursiveMutex;
    hmtxSendFile = new RecursiveMutex;
    settings.loginPauseUnitMs = 0;  // refusals are answered at once here
    sessions = new SessionSlot[kSessionSlots];
    CreateSessionSlots(sessions);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
    made.client = sv[0];
    made.peer = sv[1];
    // Room for every reply of one piece of input (below): a reply that finds no room would
    // wait seconds for the client.
    int room = 1 << 22;
    setsockopt(made.client, SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room);
    SetNonBlocking(made.client);
    SetNonBlocking(made.peer);
    made.tnc = posix_openpt(O_RDWR | O_NOCTTY);
    if (made.tnc < 0 || grantpt(made.tnc) != 0 || unlockpt(made.tnc) != 0) abort();
    HFILE h = 0;
    if (SerialOpen(ptsname(made.tnc), &h) != 0) abort();
    COMx.hCOM = h;
    SerialSetLineControl(COMx.hCOM, 8, 0, 0, 0);
    fcntl(made.tnc, F_SETFL, O_NONBLOCK);
    return made;
  }();
  return w;
}

std::string Drain(int fd) {
  std::string got;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  return got;
}

// The session as the rules describe it.
struct Model {
  ULONG state = SS_NORMAL;
  bool paused = false;  // out of the relay (the login dialogue); the slot stays its own
  bool awaitingFirstPassword = false;  // Ctrl-R came, and no password was checked since
  std::string line;                    // characters collected, at most 1021
  bool loginClosed = false;
  bool aprsIs = false;
  int refusals = 0;
  std::string user;
  std::string replies;
  std::string tnc;
  std::vector<std::string> queued;

  static bool Check(const std::string& user, const std::string& pass) {
    return (user == "alice" && pass == "s3cret") || (user == "bob" && pass == "pw2");
  }
  static bool BlankOrComment(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x20) ++i;
    return i == text.size() || text[i] == '#';
  }
  // A line that reads as a login; false when it is none.
  bool LoginLine(const std::string& text) {
    size_t at = FindAprsIsLogin(text.data(), text.size());
    if (at == kNoLogin) return false;
    bool early = !loginClosed;
    for (size_t i = 0; i < at; ++i) early = early && static_cast<unsigned char>(text[i]) < 0x20;
    if (early) {
      AprsIsLogin login;
      if (!ParseAprsIsLogin(text.data() + at, text.size() - at, &login)) abort();
      if (strnlen(login.call, sizeof login.call) == sizeof login.call) abort();
      if (strnlen(login.software, sizeof login.software) == sizeof login.software) abort();
      aprsIs = true;
      char answer[128];
      ComposeLogresp(answer, sizeof answer, login.call, FALSE, "vantorel");
      replies += answer;
    }
    loginClosed = true;
    return true;
  }
  // Returns false at Ctrl-D and once the session ends.
  bool Byte(unsigned char raw) {
    char c = static_cast<char>(raw & 0x7F);
    if (line.size() < 1021) line.push_back(c);
    switch (c) {
      case 4:
        return false;
      case 18:
        if (!awaitingFirstPassword) {
          awaitingFirstPassword = true;
          paused = true;
          replies += kCtrlRReply;
          state = SS_USER;
        }
        break;
      case 17:
        if (state != SS_NORMAL) {
          if (state == SS_USER || state == SS_PASS) paused = false;
          awaitingFirstPassword = false;
          state = SS_NORMAL;
          replies += kCtrlQReply;
        }
        break;
      case '\r': {
        std::string text = line.substr(0, line.size() - 1);
        if (state == SS_NORMAL && LoginLine(text)) break;
        if (!BlankOrComment(text)) loginClosed = true;
        if (state == SS_NORMAL && aprsIs && !text.empty() && text[0] == '#') break;
        if (state == SS_NORMAL) {
          queued.push_back(text + std::string("\r\n\0", 3));
        } else if (state == SS_REMOTE) {
          tnc += (text + "\r").c_str();  // a zero byte ends what the write takes
        } else if (!text.empty()) {
          std::string typed = text.substr(0, 15).c_str();
          if (state == SS_USER) {
            user = typed;
            state = SS_PASS;
            replies += kUserReply;
          } else {
            awaitingFirstPassword = false;
            bool ok = Check(user, typed);
            if (ok) state = SS_REMOTE;
            replies += ok ? kAcceptedReply : kRefusedReply;
            paused = false;
            if (!ok && ++refusals == 5) return false;  // the session ends
          }
        }
        break;
      }
      case '\n':
        break;
      default:
        return true;  // the line goes on
    }
    line.clear();
    return true;
  }
};

int Slots(int s) {
  int n = 0;
  for (int i = 0; i < kSessionSlots; ++i) n += sessions[i].socket == s;
  return n;
}

BOOL Paused(int s) {
  for (int i = 0; i < kSessionSlots; ++i) {
    if (sessions[i].socket == s) return sessions[i].relayPaused;
  }
  return FALSE;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = Setup();
  unlink("Vantorel.log");  // logins are logged: keep the file small
  ConnectedClients = 0;
  if (!AddSession(w.client)) abort();
  ClientSession cs;
  memset(&cs, 0, sizeof cs);
  cs.session = w.client;
  cs.State = SS_NORMAL;
  cs.inTable = TRUE;
  LineCollector lc = {static_cast<char*>(malloc(1024)), 0};
  Model m;

  size_t at = 0;
  size_t taken = 0;
  bool open = true;
  while (open && at < size) {
    size_t n = size - at < 48 ? size - at : 48;
    open = HandleClientBytes(&cs, &lc, data + at, n) != 0;
    for (size_t k = 0; k < n; ++k) {
      if (!m.Byte(data[at + k])) break;
    }
    at += n;
    // What went to the client, the TNC and the queue, and the table record, so far.
    if (Drain(w.peer) != m.replies) abort();
    m.replies.clear();
    if (Drain(w.tnc) != m.tnc) abort();
    m.tnc.clear();
    while (hqAsync->Waiting() > 0) {
      QueueItem item;
      hqAsync->Read(&item);
      if (taken >= m.queued.size()) abort();
      const std::string& want = m.queued[taken++];
      if (item.request != QREQ_CLIENT || !item.zeroTerminated || item.length != want.size() ||
          memcmp(item.buffer, want.data(), want.size()) != 0) {
        abort();
      }
      free(item.buffer);
    }
    if (taken != m.queued.size()) abort();
    if (cs.State != m.state || !cs.inTable) abort();
    if (ConnectedClients != 1 || Slots(w.client) != 1) abort();
    if ((Paused(w.client) != 0) != m.paused) abort();
  }
  free(lc.buf);
  DeleteSession(w.client);
  return 0;
}
