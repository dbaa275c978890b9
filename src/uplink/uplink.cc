// The igate uplink to APRS-IS: one TCP connection at a time to the first server that answers,
// the login, the packets heard on the radio gated up as they were heard, lines from the network
// handed to the local clients, keepalives, a dead-link limit, the beacon and a reconnect with a
// growing, jittered pause. Its own thread and a bounded queue of the lines the socket has not
// taken yet; the dispatcher sends a packet itself when nothing waits before it and the socket
// has room, so that a packet goes up without a thread's wake-up and the relay never waits.
#include "uplink/uplink.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "aprsis/aprsis.h"
#include "core/backoff.h"
#include "core/checks.h"
#include "core/console_report.h"
#include "core/console_text.h"
#include "core/globals.h"
#include "core/log.h"
#include "uplink/gate_rules.h"

namespace {

// Lines waiting for the socket at most; the oldest not begun goes when one more comes.
constexpr size_t kQueueLimit = 1000;
// Lines of the queue handed to the socket in one gather write at most.
constexpr size_t kLinesPerSend = 64;
// While the packet queue holds this many bytes or items, the uplink reads nothing more from its
// server: the server's lines wait in the connection (TCP holds the server back) instead of the
// server's memory, and the radio's packets still go out at once. It looks again this often.
constexpr size_t kMaxQueuedBytesFromNetwork = 1 << 20;
constexpr size_t kMaxQueuedItemsFromNetwork = 2000;
constexpr int kHeldBackPauseMs = 5;
// A line from the server longer than this is dropped (APRS-IS lines are at most 512 bytes).
constexpr size_t kLongestServerLine = kLineCollectLimit - 1;
constexpr int kConnectTimeoutMs = 10000;
// Lines that wait this long without a byte going out count as a lost link.
constexpr long kSendTimeoutMs = 5000;
constexpr size_t kReadChunk = 4096;
constexpr int kVerdicts = kGateVerdicts;

enum class State { kOff, kConnecting, kLoggingIn, kVerified, kUnverified };

// Everything the report shows; written by the uplink thread and the dispatcher.
struct Stats {
  std::atomic<int> state{static_cast<int>(State::kOff)};
  std::atomic<int64_t> connectedMs{0};  // MonotonicMs of the current connection's login answer
  std::atomic<uint64_t> gated{0};
  std::atomic<uint64_t> clientLines{0};            // lines of APRS-IS sessions sent up
  std::atomic<uint64_t> verdicts[kVerdicts] = {};  // packets not gated, by the rule's reason
  std::atomic<uint64_t> whileDown{0};              // heard while not verified: dropped
  std::atomic<uint64_t> queueFull{0};              // pushed out of a full queue
  std::atomic<uint64_t> fromNetwork{0};            // lines from the server to the clients
  std::atomic<uint64_t> heldBackMs{0};  // time the uplink did not read, the relay being behind
  std::atomic<uint64_t> connects{0};
  std::atomic<int64_t> stateSince{0};  // time(nullptr) when the state last changed
  std::atomic<int64_t> nextTryMs{0};   // MonotonicMs of the next connect; 0: none waits
  std::mutex textMutex;                // guards the three texts
  std::string server;                  // address of the current or last server
  std::string name;                    // the server's name from its logresp
  std::string lastError;               // why the last connection ended, the last connect
                                       // failed or the login was unverified; empty before any
};

// What a line to the server is, for the counts once the socket has taken all of it.
enum class LineKind {
  kPacket,      // a radio packet as gated (counted in gated)
  kClientLine,  // a line of a verified APRS-IS session (counted in clientLines)
  kOwn,         // the login, a keepalive, the beacon
};

// One line to the server, with its CR LF.
struct Line {
  std::string text;
  LineKind kind;
};

// The way to the server, shared by the dispatcher and the uplink thread. Every send on the
// socket is made under mutex and never waits, so the lines go out in the order they were
// posted: a line goes straight to the socket only while nothing waits before it; otherwise it
// waits in lines, and the uplink thread sends them as the socket takes them.
struct Queue {
  std::mutex mutex;        // guards the rest but wakeFd; held for one change or one send
  int s = -1;              // the connection's socket; -1 between connections
  bool verified = false;   // the login was answered verified: packets go up
  std::string call;        // the call that login was for: the one the dispatcher gates as
  std::deque<Line> lines;  // waiting for the socket, in order; the front may be begun
  size_t begun = 0;        // bytes of lines.front() the socket took already
  int error = 0;           // errno of a send that failed (the uplink thread ends the connection)
  int64_t lastSendMs = 0;  // MonotonicMs when the socket last took bytes
  int64_t waitingSinceMs = 0;   // MonotonicMs of the last progress while lines wait
  std::atomic<int> wakeFd{-1};  // made by main while the dispatcher may already run; raised
                                // when lines begin to wait or a send failed
};

// Never destroyed: the dispatcher may still offer a packet while the process ends.
Stats* const stats = new Stats;
Queue* const queue = new Queue;
// Moves when a login is answered verified for another call than the one before: the
// dispatcher then copies the queue's call, so that it reads no lock for it per batch.
std::atomic<unsigned> callVersion{0};

// What a reload may change of the uplink while its thread runs: uplinkConfig's call, passcode,
// servers, filter and beacon are read and written only under this lock once the thread has
// started (the rest stays as at the start).
std::mutex* const settingsMutex = new std::mutex;
// Raised by ChangeUplinkSettings: the login settings differ from the ones of the connection,
// which ends so that the next one logs in with them (cleared when a connection takes them).
std::atomic<bool> reconnectRequested{false};
// Raised by ChangeUplinkSettings when the beacon changed: it goes out at once with its text.
std::atomic<bool> beaconChanged{false};

// The login settings of one connection, copied at its start: the connection logs in, gates and
// beacons with this call throughout.
struct Login {
  std::string call;
  std::string passcode;
  std::vector<std::string> servers;
  std::string filter;
};

Login TakeLogin() {
  std::lock_guard<std::mutex> hold(*settingsMutex);
  reconnectRequested.store(false);
  return Login{uplinkConfig.call, uplinkConfig.passcode, uplinkConfig.servers, uplinkConfig.filter};
}

std::string CurrentBeacon() {
  std::lock_guard<std::mutex> hold(*settingsMutex);
  return uplinkConfig.beacon;
}

void Count(std::atomic<uint64_t>* c) { c->fetch_add(1, std::memory_order_relaxed); }

void SetState(State s) {
  if (stats->state.exchange(static_cast<int>(s), std::memory_order_relaxed) !=
      static_cast<int>(s)) {
    stats->stateSince.store(time(nullptr), std::memory_order_relaxed);
  }
}

void NoteError(const std::string& text) {
  std::lock_guard<std::mutex> hold(stats->textMutex);
  stats->lastError = text;
}

State GetState() { return static_cast<State>(stats->state.load(std::memory_order_relaxed)); }

void Say(FILE* stream, const std::string& text) {
  std::string line = "Igate: " + text;
  fprintf(stream, "%s\n", EscapeConsoleText(line.c_str()).c_str());
  fflush(stream);
  WriteLog(line.c_str());
}

// One connection to a server and what the thread knows of it.
struct Connection {
  int s = -1;
  Login login;          // what it logs in with
  bool again = false;   // it ended for new login settings: connect again at once
  std::string address;  // HOST:PORT as configured
  std::string pending;  // bytes of a line not ended yet
  bool lineTooLong = false;
  int64_t lastReceiveMs = 0;
  int64_t nextBeaconMs = 0;
  std::string reason;  // why it ended
};

void CountSent(LineKind kind) {
  if (kind == LineKind::kPacket) Count(&stats->gated);
  if (kind == LineKind::kClientLine) Count(&stats->clientLines);
}

// Hands what waits to the socket as far as it takes it, in order. Needs queue->mutex; never
// waits. A failed send leaves its errno in queue->error.
void SendWaiting(int64_t now) {
  Queue* q = queue;
  while (!q->lines.empty() && q->error == 0) {
    SendPiece pieces[kLinesPerSend];
    size_t n = 0;
    for (const Line& line : q->lines) {
      if (n == kLinesPerSend) break;
      size_t skip = n == 0 ? q->begun : 0;
      pieces[n++] = {line.text.data() + skip, line.text.size() - skip};
    }
    long taken = SendSome(q->s, pieces, n);
    if (taken < 0) {
      q->error = errno;
      return;
    }
    if (taken == 0) return;
    q->lastSendMs = now;
    q->waitingSinceMs = now;
    size_t left = static_cast<size_t>(taken);
    while (left > 0) {
      size_t rest = q->lines.front().text.size() - q->begun;
      if (left < rest) {
        q->begun += left;
        break;
      }
      left -= rest;
      CountSent(q->lines.front().kind);
      q->lines.pop_front();
      q->begun = 0;
    }
  }
}

// One line of a run of lines laid end to end: its length, CR LF included, and its kind.
struct LineSpan {
  size_t length;
  LineKind kind;
};

// The dispatcher's lines of one batch for the server, the buffers kept from batch to batch.
struct Batch {
  std::string call;  // the call gated as, copied from the queue when callVersion moves
  unsigned callVersion = 0;
  std::string gated;  // the line GatePacket builds
  std::string text;   // the batch's lines, end to end
  std::vector<LineSpan> spans;
};
Batch* const dispatcherBatch = new Batch;  // dispatcher only

// Puts one line behind what waits; at most kQueueLimit lines wait: the oldest not begun goes,
// counted. Needs queue->mutex.
void QueueLine(const char* text, size_t n, LineKind kind) {
  Queue* q = queue;
  if (q->lines.size() >= kQueueLimit) {
    // The front stays when begun: the server must get no line cut.
    auto oldest = q->lines.begin() + (q->begun > 0 ? 1 : 0);
    if (oldest != q->lines.end()) {
      if (oldest->kind != LineKind::kOwn) Count(&stats->queueFull);
      q->lines.erase(oldest);
    }
  }
  q->lines.push_back(Line{std::string(text, n), kind});
}

// Posts count lines, laid end to end at text, to the server: straight to the socket in one
// send when nothing waits before them, and what the socket did not take (or all of them, when
// lines wait) behind what waits. Needs queue->mutex and an open connection. TRUE when the
// uplink thread must be woken: lines began to wait, or the send failed.
bool PostLines(const char* text, const LineSpan* spans, size_t count) {
  Queue* q = queue;
  VASSERT(q->s >= 0);
  // After a failed send the connection is as good as gone: the lines are dropped, counted.
  auto drop = [&] {
    for (size_t j = 0; j < count; ++j) {
      if (spans[j].kind != LineKind::kOwn) Count(&stats->whileDown);
    }
  };
  if (q->error != 0) {
    drop();
    return false;  // the uplink thread knows it already
  }
  size_t k = 0;
  bool wasEmpty = q->lines.empty();
  if (wasEmpty) {
    size_t total = 0;
    for (size_t j = 0; j < count; ++j) total += spans[j].length;
    SendPiece piece = {text, total};
    long taken = SendSome(q->s, &piece, 1);
    if (taken < 0) {
      q->error = errno;
      drop();
      return true;
    }
    const int64_t now = MonotonicMs();
    if (taken > 0) q->lastSendMs = now;
    q->waitingSinceMs = now;
    size_t left = static_cast<size_t>(taken);
    for (; k < count && left >= spans[k].length; ++k) {
      left -= spans[k].length;
      CountSent(spans[k].kind);
      text += spans[k].length;
    }
    if (k == count) return false;
    // The line the socket took a part of: it waits begun.
    q->lines.push_back(Line{std::string(text, spans[k].length), spans[k].kind});
    q->begun = left;
    text += spans[k].length;
    ++k;
  }
  for (; k < count; ++k) {
    QueueLine(text, spans[k].length, spans[k].kind);
    text += spans[k].length;
  }
  return wasEmpty;
}

// The uplink thread's own line (the login, a keepalive, the beacon). Holds queue->mutex for it.
// It needs no wake-up: the thread looks at the queue before each wait.
void PostOwnLine(const std::string& text) {
  LineSpan span = {text.size(), LineKind::kOwn};
  std::lock_guard<std::mutex> hold(queue->mutex);
  PostLines(text.data(), &span, 1);
}

// Gives the connection's socket to the queue (s), or takes it back (-1): what still waits is
// counted as dropped and let go. Uplink thread; takes queue->mutex.
void SetQueueSocket(int s) {
  std::lock_guard<std::mutex> hold(queue->mutex);
  uint64_t dropped = 0;
  for (const Line& line : queue->lines) {
    if (line.kind != LineKind::kOwn) ++dropped;
  }
  if (dropped > 0) stats->whileDown.fetch_add(dropped, std::memory_order_relaxed);
  queue->lines.clear();
  queue->begun = 0;
  queue->error = 0;
  queue->verified = false;
  queue->s = s;
  queue->lastSendMs = MonotonicMs();
}

// Connects to the first server of the list that answers. FALSE with the reasons in *why.
bool ConnectToAServer(Connection* c, std::string* why) {
  why->clear();
  c->login = TakeLogin();
  for (const std::string& server : c->login.servers) {
    std::string host;
    int port = 0;
    if (!ParsePeer(server.c_str(), &host, &port)) continue;
    std::string failed;
    int s = ConnectStream(host.c_str(), port, kConnectTimeoutMs, &failed);
    if (ShutDownServer) {
      if (s >= 0) soclose(s);
      return false;
    }
    if (s >= 0) {
      SetNonBlocking(s);
      c->s = s;
      c->address = server;
      return true;
    }
    if (!why->empty()) *why += "; ";
    *why += failed;
  }
  return false;
}

std::string LoginLine(const Login& login) {
  std::string line =
      "user " + login.call + " pass " + login.passcode + " vers vantorel " + VANTOREL_VERSION;
  if (!login.filter.empty()) line += " filter " + login.filter;
  return line + "\r\n";
}

std::string BeaconLine(const Login& login, const std::string& beacon) {
  return login.call + ">APZVTR,TCPIP*:" + beacon + "\r\n";
}

// The server's answer to the login: "# logresp CALL verified, server NAME" or unverified.
void TakeLogresp(Connection* c, const std::string& line) {
  const std::string prefix = "# logresp ";
  if (line.compare(0, prefix.size(), prefix) != 0) return;
  std::string rest = line.substr(prefix.size());
  std::string call = rest.substr(0, rest.find(' '));
  if (call != c->login.call) return;
  std::string after = rest.substr(call.size());
  size_t serverAt = after.find("server ");
  std::string name = serverAt == std::string::npos ? "" : after.substr(serverAt + 7);
  name = name.substr(0, name.find_first_of(" \t,"));
  {
    std::lock_guard<std::mutex> hold(stats->textMutex);
    stats->name = name;
  }
  stats->connectedMs = MonotonicMs();
  if (after.compare(0, 9, " verified") == 0) {
    {
      std::lock_guard<std::mutex> hold(queue->mutex);
      queue->verified = true;
      if (queue->call != c->login.call) {
        queue->call = c->login.call;
        callVersion.fetch_add(1, std::memory_order_release);
      }
    }
    SetState(State::kVerified);
    Say(stdout, "connected to " + c->address + " (" + (name.empty() ? "?" : name) +
                    "), gating as " + c->login.call);
    if (!CurrentBeacon().empty()) c->nextBeaconMs = MonotonicMs();
  } else {
    SetState(State::kUnverified);
    std::string text = "the server " + c->address + " answers unverified for " + c->login.call +
                       ": check --igate-passcode; nothing is gated";
    NoteError(text);
    Say(stderr, text);
  }
}

// TRUE while the relay is far behind: the uplink reads no more from its server.
bool RelayBehind() {
  return hqAsync->Bytes() >= kMaxQueuedBytesFromNetwork ||
         hqAsync->Waiting() >= kMaxQueuedItemsFromNetwork;
}

// A line from the network for the local clients, framed like a client line, in a buffer of its
// own length.
void HandToClients(const std::string& line) {
  char* buf = static_cast<char*>(malloc(line.size() + 3));
  VASSERT(buf != NULL);
  memcpy(buf, line.data(), line.size());
  buf[line.size()] = '\r';
  buf[line.size() + 1] = '\n';
  buf[line.size() + 2] = 0;
  QueueItem item;
  item.request = QREQ_CLIENT;
  item.length = static_cast<ULONG>(line.size() + 3);
  item.buffer = buf;
  item.zeroTerminated = true;
  item.origin = PacketOrigin::kNetwork;
  if (hqAsync->Write(item) != 0) free(buf);
  Count(&stats->fromNetwork);
}

void TakeLine(Connection* c, const std::string& line) {
  if (line.empty()) return;
  if (line[0] == '#') {
    if (GetState() == State::kLoggingIn) TakeLogresp(c, line);
    return;
  }
  HandToClients(line);
}

// Reads what the server sent; false when the connection ended.
bool ReadFromServer(Connection* c) {
  char chunk[kReadChunk];
  for (;;) {
    if (RelayBehind()) return true;  // the rest waits in the connection
    long got = ReceiveBytes(c->s, chunk, sizeof chunk);
    if (got == 0) {
      c->reason = "the server closed the connection";
      return false;
    }
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
      c->reason = strerror(errno);
      return false;
    }
    c->lastReceiveMs = MonotonicMs();
    for (long i = 0; i < got; ++i) {
      char ch = chunk[i];
      if (ch == '\r' || ch == '\n') {
        if (!c->lineTooLong) TakeLine(c, c->pending);
        c->pending.clear();
        c->lineTooLong = false;
      } else if (c->pending.size() < kLongestServerLine) {
        c->pending.push_back(ch);
      } else {
        c->lineTooLong = true;
      }
    }
  }
}

// Serves one connection until it ends; the reason is in c->reason.
void Serve(Connection* c) {
  int64_t now = MonotonicMs();
  c->lastReceiveMs = now;
  SetState(State::kLoggingIn);
  SetQueueSocket(c->s);
  PostOwnLine(LoginLine(c->login));
  // A server that answers the login for our call neither way in time is of no use.
  const int64_t loginDueMs = now + settings.uplinkLoginMs;
  for (;;) {
    now = MonotonicMs();
    if (GetState() == State::kLoggingIn && now >= loginDueMs) {
      c->reason = "no login answer from " + c->address + " in " +
                  std::to_string(settings.uplinkLoginMs / 1000) + " s";
      return;
    }
    if (reconnectRequested.load()) {
      c->reason = "the login settings changed";
      c->again = true;
      return;
    }
    if (beaconChanged.exchange(false) && GetState() == State::kVerified) {
      c->nextBeaconMs = CurrentBeacon().empty() ? 0 : now;
    }
    int64_t due = c->lastReceiveMs + settings.uplinkDeadMs;
    if (now >= due) {
      c->reason =
          "nothing from the server for " + std::to_string(settings.uplinkDeadMs / 1000) + " s";
      return;
    }
    // What the sends came to: the dispatcher's as well as this thread's.
    int64_t lastSendMs = 0;
    int64_t waitingSinceMs = 0;
    bool waiting = false;
    {
      std::lock_guard<std::mutex> hold(queue->mutex);
      if (queue->error != 0) {
        c->reason = strerror(queue->error);
        return;
      }
      lastSendMs = queue->lastSendMs;
      waiting = !queue->lines.empty();
      waitingSinceMs = queue->waitingSinceMs;
    }
    int64_t stuck = waitingSinceMs + kSendTimeoutMs;
    if (waiting && now >= stuck) {
      c->reason = "the server takes nothing";
      return;
    }
    // The keepalive when nothing went out for a while; lines that wait go out first.
    int64_t keepalive = lastSendMs + settings.uplinkKeepaliveMs;
    if (!waiting && now >= keepalive) {
      char text[64];
      ComposeKeepalive(text, sizeof text);
      PostOwnLine(text);
      continue;
    }
    if (GetState() == State::kVerified && c->nextBeaconMs != 0 && now >= c->nextBeaconMs) {
      std::string beacon = CurrentBeacon();
      if (!beacon.empty()) PostOwnLine(BeaconLine(c->login, beacon));
      c->nextBeaconMs = beacon.empty() ? 0 : now + settings.uplinkBeaconMs;
      continue;
    }
    int64_t next = due;
    if (!waiting && keepalive < next) next = keepalive;
    if (waiting && stuck < next) next = stuck;
    if (GetState() == State::kLoggingIn && loginDueMs < next) next = loginDueMs;
    if (c->nextBeaconMs != 0 && GetState() == State::kVerified && c->nextBeaconMs < next) {
      next = c->nextBeaconMs;
    }
    int waitMs = next > now ? static_cast<int>(next - now) : 0;
    // While the relay is behind, the socket is not read: the wait only looks again shortly.
    bool behind = RelayBehind();
    if (behind && waitMs > kHeldBackPauseMs) waitMs = kHeldBackPauseMs;
    unsigned want = (behind ? 0 : kWaitSocket) | (waiting ? kWaitWritable : 0);
    unsigned what = WaitSocketOrWake(c->s, queue->wakeFd, waitMs, want);
    if (behind) {
      int64_t after = MonotonicMs();
      stats->heldBackMs.fetch_add(static_cast<uint64_t>(after - now), std::memory_order_relaxed);
      c->lastReceiveMs = after;  // not read is not silent: the server is not counted dead
    }
    if ((what & kWaitShutdown) != 0 || ShutDownServer) {
      c->reason = "the server is stopping";
      return;
    }
    // Lowered before the queue is looked at again, so that no raise goes unseen.
    if ((what & kWaitWoken) != 0) ClearWakeFd(queue->wakeFd);
    if ((what & kWaitSocket) != 0 && !ReadFromServer(c)) return;
    if ((what & (kWaitWritable | kWaitWoken)) != 0) {
      std::lock_guard<std::mutex> hold(queue->mutex);
      SendWaiting(MonotonicMs());
    }
  }
}

void UplinkThread(void*) {
  std::mt19937 random(static_cast<unsigned>(MonotonicMs()));
  int attempt = 0;
  bool outageSaid = false;
  while (!ShutDownServer) {
    SetState(State::kConnecting);
    Connection c;
    std::string why;
    if (ConnectToAServer(&c, &why)) {
      Count(&stats->connects);
      {
        std::lock_guard<std::mutex> hold(stats->textMutex);
        stats->server = c.address;
        stats->name.clear();
      }
      outageSaid = false;
      int64_t began = MonotonicMs();
      Serve(&c);
      State was = GetState();
      SetState(State::kConnecting);
      SetQueueSocket(-1);
      soclose(c.s);
      if (ShutDownServer) break;
      if (c.again) {
        Say(stdout, "the login settings changed: logging in again");
        attempt = 0;
        continue;
      }
      // A connection that stayed up long enough starts the pauses from the beginning.
      attempt = UplinkAttemptAfterConnection(attempt, was == State::kVerified,
                                             MonotonicMs() - began, settings.uplinkStableMs);
      why = "connection to " + c.address + " lost: " + c.reason;
    } else if (ShutDownServer) {
      break;
    }
    std::uniform_real_distribution<double> jitter(0.0, 1.0);
    long wait = UplinkRetryPauseMs(attempt, settings.uplinkRetryMs, jitter(random));
    // A lost connection is said, and the first failed connect of an outage; the further tries
    // of a long outage are not.
    bool lost = why.compare(0, 11, "connection ") == 0;
    if (lost || !outageSaid) {
      Say(stderr, why + "; trying again in " + std::to_string((wait + 999) / 1000) + " s");
      outageSaid = !lost;
    }
    NoteError(why);
    stats->nextTryMs.store(MonotonicMs() + wait, std::memory_order_relaxed);
    BOOL slept = SleepUnlessShutdown(static_cast<ULONG>(wait));
    stats->nextTryMs.store(0, std::memory_order_relaxed);
    if (!slept) break;
    if (attempt < kBackoffLastAttempt) ++attempt;
  }
  SetState(State::kOff);
}

const char* StateName(State s) {
  switch (s) {
    case State::kOff:
      return "off";
    case State::kConnecting:
      return "connecting";
    case State::kLoggingIn:
      return "logging in";
    case State::kVerified:
      return "verified";
    case State::kUnverified:
      return "unverified";
  }
  return "?";
}

}  // namespace

int StartUplink() {
  if (uplinkConfig.call.empty()) return 0;
  queue->wakeFd = NewWakeFd();
  if (queue->wakeFd < 0) {
    psock_errno("Igate: eventfd");
    return -1;
  }
  printf("Igate: gating as %s to %s\n", uplinkConfig.call.c_str(),
         uplinkConfig.servers.empty() ? "?" : uplinkConfig.servers[0].c_str());
  fflush(stdout);
  return StartThread(UplinkThread, 65536, nullptr);
}

void OfferToUplink(const QueueItem* items, size_t count) {
  if (queue->wakeFd < 0) return;
  Batch& batch = *dispatcherBatch;
  batch.text.clear();
  batch.spans.clear();
  const bool up = GetState() == State::kVerified;
  if (up && callVersion.load(std::memory_order_acquire) != batch.callVersion) {
    std::lock_guard<std::mutex> hold(queue->mutex);
    batch.call = queue->call;
    batch.callVersion = callVersion.load(std::memory_order_relaxed);
  }
  for (size_t k = 0; k < count; ++k) {
    const QueueItem& item = items[k];
    bool radio = item.origin == PacketOrigin::kTnc2Line || item.origin == PacketOrigin::kKissFrame;
    // A client's line that the APRS-IS port passed once already is not sent up again.
    bool client = item.toUplink && !item.notForAprsIs;
    if (!radio && !client) continue;
    if (!up) {
      Count(&stats->whileDown);
      continue;
    }
    const char* text = static_cast<const char*>(item.buffer);
    if (radio) {
      GateVerdict verdict = GatePacket(text + item.rawOffset, item.rawLength, batch.call.c_str(),
                                       &batch.gated, RfTransmitting() != FALSE);
      if (verdict != GateVerdict::kGated) {
        Count(&stats->verdicts[static_cast<int>(verdict)]);
        continue;
      }
      batch.text += batch.gated;
      batch.spans.push_back({batch.gated.size(), LineKind::kPacket});
      continue;
    }
    size_t n = 0;
    if (item.wideLength > 0) {
      text += item.wideOffset;
      n = item.wideLength;
    } else {
      n = item.zeroTerminated && item.length > 0 ? item.length - 1 : item.length;
    }
    batch.text.append(text, n);
    batch.spans.push_back({n, LineKind::kClientLine});
  }
  if (batch.spans.empty()) return;
  bool wake = false;
  {
    std::lock_guard<std::mutex> hold(queue->mutex);
    if (!queue->verified) {
      stats->whileDown.fetch_add(batch.spans.size(), std::memory_order_relaxed);
      return;
    }
    wake = PostLines(batch.text.data(), batch.spans.data(), batch.spans.size());
  }
  if (wake) RaiseWakeFd(queue->wakeFd);
}

void ChangeUplinkSettings(const std::string& call, const std::string& passcode,
                          const std::vector<std::string>& servers, const std::string& filter,
                          const std::string& beacon) {
  bool login = false;
  bool newBeacon = false;
  {
    std::lock_guard<std::mutex> hold(*settingsMutex);
    login = call != uplinkConfig.call || passcode != uplinkConfig.passcode ||
            servers != uplinkConfig.servers || filter != uplinkConfig.filter;
    newBeacon = beacon != uplinkConfig.beacon;
    uplinkConfig.call = call;
    uplinkConfig.passcode = passcode;
    uplinkConfig.servers = servers;
    uplinkConfig.filter = filter;
    uplinkConfig.beacon = beacon;
  }
  if (login) reconnectRequested.store(true);
  if (newBeacon) beaconChanged.store(true);
  if ((login || newBeacon) && queue->wakeFd >= 0) RaiseWakeFd(queue->wakeFd);
}

std::string UplinkCall() {
  std::lock_guard<std::mutex> hold(*settingsMutex);
  return uplinkConfig.call;
}

UplinkStatus ReadUplinkStatus() {
  UplinkStatus out;
  // A reload changes the call, never whether there is one.
  out.configured = UplinkCall().empty() ? FALSE : TRUE;
  State s = GetState();
  out.state = StateName(s);
  out.up = s == State::kVerified || s == State::kUnverified ? TRUE : FALSE;
  {
    std::lock_guard<std::mutex> hold(stats->textMutex);
    out.server = stats->server;
    out.name = stats->name;
    out.lastError = stats->lastError;
  }
  out.stateSince = stats->stateSince.load(std::memory_order_relaxed);
  int64_t next = stats->nextTryMs.load(std::memory_order_relaxed);
  if (next != 0) {
    int64_t left = next - MonotonicMs();
    out.nextTryInMs = left > 0 ? left : 0;
  }
  auto get = [](const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); };
  out.upSeconds = 0;
  if (out.up) out.upSeconds = static_cast<long long>((MonotonicMs() - stats->connectedMs) / 1000);
  out.gated = get(stats->gated);
  out.clientLines = get(stats->clientLines);
  out.connects = get(stats->connects);
  out.fromNetwork = get(stats->fromNetwork);
  out.heldBackMs = get(stats->heldBackMs);
  for (int v = 0; v < kVerdicts; ++v) {
    if (static_cast<GateVerdict>(v) == GateVerdict::kGated) continue;
    out.dropped.push_back({GateVerdictName(static_cast<GateVerdict>(v)), get(stats->verdicts[v])});
  }
  out.dropped.push_back({"uplink down", get(stats->whileDown)});
  out.dropped.push_back({"queue full", get(stats->queueFull)});
  return out;
}

void PrintUplinkStats(FILE* os) {
  if (UplinkCall().empty()) return;
  UplinkStatus u = ReadUplinkStatus();
  // The server's name is its own word from its logresp: shown escaped, as all outside text.
  std::string name = u.name.empty() ? "-" : EscapeConsoleText(u.name.c_str());
  fprintf(os, "Igate            = %s, %s (%s), up %lld s, %llu packets gated, %llu connects\n",
          u.state, u.server.empty() ? "-" : u.server.c_str(), name.c_str(), u.upSeconds,
          static_cast<unsigned long long>(u.gated), static_cast<unsigned long long>(u.connects));
  fprintf(os, "Igate dropped    =");
  PrintNamedCounts(os, u.dropped);
  fprintf(os,
          "Igate received   = %llu lines from the network; %llu lines of APRS-IS clients sent up\n",
          static_cast<unsigned long long>(u.fromNetwork),
          static_cast<unsigned long long>(u.clientLines));
  if (u.heldBackMs > 0) {
    fprintf(os, "Igate held back  = %llu ms without reading the server: the relay was behind\n",
            static_cast<unsigned long long>(u.heldBackMs));
  }
}
