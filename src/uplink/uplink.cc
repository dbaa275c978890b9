// The igate uplink to APRS-IS: one TCP connection at a time to the first server that answers,
// the login, the packets heard on the radio gated up as they were heard, lines from the network
// handed to the local clients, keepalives, a dead-link limit, the beacon and a reconnect with a
// growing, jittered pause. Its own thread and its own bounded queue, so that the relay never
// waits for it.
#include "uplink/uplink.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <random>
#include <string>

#include "aprsis/aprsis.h"
#include "core/backoff.h"
#include "core/checks.h"
#include "core/console_report.h"
#include "core/console_text.h"
#include "core/globals.h"
#include "core/log.h"
#include "uplink/gate_rules.h"

namespace {

// Packets waiting for the uplink thread at most; the oldest goes when one more comes.
constexpr size_t kQueueLimit = 1000;
// While the packet queue holds this many bytes or items, the uplink reads nothing more from its
// server: the server's lines wait in the connection (TCP holds the server back) instead of the
// server's memory, and the radio's packets still go out at once. It looks again this often.
constexpr size_t kMaxQueuedBytesFromNetwork = 1 << 20;
constexpr size_t kMaxQueuedItemsFromNetwork = 2000;
constexpr int kHeldBackPauseMs = 5;
// A line from the server longer than this is dropped (APRS-IS lines are at most 512 bytes).
constexpr size_t kLongestServerLine = kLineCollectLimit - 1;
constexpr int kConnectTimeoutMs = 10000;
// A send to the server that cannot finish in this time counts as a lost link.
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

// What waits for the uplink thread: a radio packet as the link delivered it, to be gated, or a
// line of a verified APRS-IS session with its q construct and CR LF, to be sent as it is.
struct Pending {
  std::string text;
  bool ready;  // a client's line: no gating rule applies
};

// The queue between the dispatcher and the uplink thread.
struct Queue {
  std::mutex mutex;
  std::deque<Pending> packets;
  std::atomic<int> wakeFd{-1};  // made by main while the dispatcher may already run
};

// Never destroyed: the dispatcher may still offer a packet while the process ends.
Stats* const stats = new Stats;
Queue* const queue = new Queue;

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
  int64_t lastSendMs = 0;
  int64_t lastReceiveMs = 0;
  int64_t nextBeaconMs = 0;
  std::string reason;  // why it ended
};

bool SendText(Connection* c, const std::string& text) {
  SendPiece piece = {text.data(), text.size()};
  SendLimits limits;
  limits.deadlineMs = SocketClockMs() + kSendTimeoutMs;
  limits.stopAtShutdown = true;
  if (SendPieces(c->s, &piece, 1, limits) != 0) {
    c->reason = errno == ETIMEDOUT ? "the server takes nothing" : strerror(errno);
    return false;
  }
  c->lastSendMs = MonotonicMs();
  return true;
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

// Gates what the queue holds; false when a send failed.
bool SendQueued(Connection* c, std::string* batch) {
  std::deque<Pending> packets;
  {
    std::lock_guard<std::mutex> hold(queue->mutex);
    packets.swap(queue->packets);
    ClearWakeFd(queue->wakeFd);
  }
  batch->clear();
  std::string line;
  uint64_t lines = 0;
  uint64_t clientLines = 0;
  for (const Pending& pending : packets) {
    if (pending.ready) {
      *batch += pending.text;
      ++clientLines;
      continue;
    }
    const std::string& raw = pending.text;
    GateVerdict verdict =
        GatePacket(raw.data(), raw.size(), c->login.call.c_str(), &line, RfTransmitting() != FALSE);
    if (verdict != GateVerdict::kGated) {
      Count(&stats->verdicts[static_cast<int>(verdict)]);
      continue;
    }
    *batch += line;
    ++lines;
  }
  if (lines + clientLines == 0) return true;
  if (GetState() != State::kVerified) {
    stats->whileDown.fetch_add(lines + clientLines, std::memory_order_relaxed);
    return true;
  }
  if (!SendText(c, *batch)) return false;
  stats->gated.fetch_add(lines, std::memory_order_relaxed);
  stats->clientLines.fetch_add(clientLines, std::memory_order_relaxed);
  return true;
}

// Serves one connection until it ends; the reason is in c->reason.
void Serve(Connection* c) {
  int64_t now = MonotonicMs();
  c->lastSendMs = now;
  c->lastReceiveMs = now;
  SetState(State::kLoggingIn);
  if (!SendText(c, LoginLine(c->login))) return;
  // A server that answers the login for our call neither way in time is of no use.
  const int64_t loginDueMs = now + settings.uplinkLoginMs;
  std::string batch;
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
    int64_t keepalive = c->lastSendMs + settings.uplinkKeepaliveMs;
    if (now >= keepalive) {
      char text[64];
      ComposeKeepalive(text, sizeof text);
      if (!SendText(c, text)) return;
      keepalive = c->lastSendMs + settings.uplinkKeepaliveMs;
    }
    if (GetState() == State::kVerified && c->nextBeaconMs != 0 && now >= c->nextBeaconMs) {
      std::string beacon = CurrentBeacon();
      if (!beacon.empty() && !SendText(c, BeaconLine(c->login, beacon))) return;
      c->nextBeaconMs = beacon.empty() ? 0 : now + settings.uplinkBeaconMs;
    }
    int64_t next = due < keepalive ? due : keepalive;
    if (GetState() == State::kLoggingIn && loginDueMs < next) next = loginDueMs;
    if (c->nextBeaconMs != 0 && GetState() == State::kVerified && c->nextBeaconMs < next) {
      next = c->nextBeaconMs;
    }
    int waitMs = next > now ? static_cast<int>(next - now) : 0;
    // While the relay is behind, the socket is not read: the wait only looks again shortly.
    bool behind = RelayBehind();
    if (behind && waitMs > kHeldBackPauseMs) waitMs = kHeldBackPauseMs;
    unsigned what = WaitSocketOrWake(behind ? -1 : c->s, queue->wakeFd, waitMs);
    if (behind) {
      int64_t after = MonotonicMs();
      stats->heldBackMs.fetch_add(static_cast<uint64_t>(after - now), std::memory_order_relaxed);
      c->lastReceiveMs = after;  // not read is not silent: the server is not counted dead
    }
    if ((what & kWaitShutdown) != 0 || ShutDownServer) {
      c->reason = "the server is stopping";
      return;
    }
    if ((what & kWaitSocket) != 0 && !ReadFromServer(c)) return;
    if ((what & kWaitWoken) != 0 && !SendQueued(c, &batch)) return;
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

void OfferToUplink(const QueueItem& item) {
  if (queue->wakeFd < 0) return;
  bool radio = item.origin == PacketOrigin::kTnc2Line || item.origin == PacketOrigin::kKissFrame;
  // A client's line that the APRS-IS port passed once already is not sent up again.
  bool client = item.toUplink && !item.notForAprsIs;
  if (!radio && !client) return;
  if (GetState() != State::kVerified) {
    Count(&stats->whileDown);
    return;
  }
  const char* text = static_cast<const char*>(item.buffer);
  size_t n = 0;
  if (radio) {
    text += item.rawOffset;
    n = item.rawLength;
  } else if (item.wideLength > 0) {
    text += item.wideOffset;
    n = item.wideLength;
  } else {
    n = item.zeroTerminated && item.length > 0 ? item.length - 1 : item.length;
  }
  {
    std::lock_guard<std::mutex> hold(queue->mutex);
    if (queue->packets.size() >= kQueueLimit) {
      queue->packets.pop_front();
      Count(&stats->queueFull);
    }
    queue->packets.push_back(Pending{std::string(text, n), !radio});
  }
  RaiseWakeFd(queue->wakeFd);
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
