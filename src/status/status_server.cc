// The status page's HTTP listener: one listener thread and a small pool of worker threads, all
// of their own. The listener accepts and reads each request until it is whole, within a
// budget of bytes and one deadline from the connect; only then a worker takes it, and
// cpp-httplib parses it and writes the answer through the platform layer within a deadline.
// A client that sends slowly never holds a worker, one address has few connections and fewer
// workers, and no status client touches the relay. Answers are read-only: GET and HEAD of /,
// /status.json and /metrics.
//
// httplib.h includes the socket headers itself. Only this file includes it, and this file
// makes no socket call of its own: everything it does on a socket goes through platform.h.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/checks.h"
#include "status/status.h"

namespace {

// The limits of the status page. Worker threads; whole requests that may wait for one (one
// more is closed); connections still reading their request (one more makes the one that has
// read longest give way); connections open from one address at once, reading, waiting or in
// work (one more is closed at once), and the workers one address may hold, so that one stays
// free for the others. The listener's backlog; the time the answer may take to go out (ms);
// the bytes of a request line and headers: a few kilobytes fit; the reads' chunk; stacks.
// The request's own deadline is settings.statusRequestMs.
constexpr size_t kStatusWorkers = 2, kStatusWaiting = 8, kStatusReading = 16;
constexpr int kConnectionsPerAddress = 4, kWorkersPerAddress = kStatusWorkers - 1;
constexpr int kStatusBacklog = 8;
constexpr int64_t kAnswerDeadlineMs = 5000;
constexpr size_t kRequestBytes = 16384, kReadChunkBytes = 4096;
constexpr unsigned kStatusStackBytes = 262144;

// A connection as httplib sees it: reads take the request that came whole before a worker
// got it, and nothing more (a worker never waits for a client's bytes); writes go out whole
// within the deadline.
class StatusStream : public httplib::Stream {
 public:
  StatusStream(int s, const std::string& request, int64_t deadlineMs)
      : s_(s), request_(request), deadlineMs_(deadlineMs) {}

  bool is_readable() const override { return at_ < request_.size(); }
  bool is_writable() const override { return WaitWritable(s_, deadlineMs_); }

  ssize_t read(char* ptr, size_t size) override {
    if (at_ == request_.size()) return -1;
    size_t n = std::min(size, request_.size() - at_);
    memcpy(ptr, request_.data() + at_, n);
    at_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    SendPiece piece = {ptr, size};
    SendLimits limits;
    limits.deadlineMs = deadlineMs_;
    limits.stopAtShutdown = true;
    if (SendPieces(s_, &piece, 1, limits) != 0) return -1;
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  socket_t socket() const override { return s_; }

 private:
  int s_;
  const std::string& request_;
  int64_t deadlineMs_;
  size_t at_ = 0;
};

// The request handling of httplib, offered one connection at a time.
class StatusHttp : public httplib::Server {
 public:
  // Answers the request (its line and headers, whole) of the connection s (non-blocking) and
  // leaves s open.
  void Serve(int s, const std::string& request) {
    StatusStream stream(s, request, MonotonicMs() + kAnswerDeadlineMs);
    bool closed = false;
    process_request(stream, true, closed, [](httplib::Request&) {});
  }
};

// A status connection: while its request is not whole, the listener's alone; with it whole,
// on the workers' list, then a worker's.
struct StatusConnection {
  int s = -1;
  std::string address;     // the peer's address text
  int64_t deadlineMs = 0;  // MonotonicMs by which the request must be whole
  std::string request;     // what came of it so far
};

// What one address holds.
struct AddressUse {
  int open = 0;     // connections open, in every stage
  int working = 0;  // of them in a worker's hands
};

// The whole requests not yet taken by a worker, what every address holds, and the workers'
// end.
struct Pending {
  std::mutex mutex;  // guards everything below
  std::condition_variable ready;
  std::deque<StatusConnection> requests;
  std::map<std::string, AddressUse> addresses;  // every address with a connection open
  bool stopping = false;                        // StopStatusServer: the workers end
  int workers = 0;                              // workers started and not ended yet
  std::condition_variable stopped;              // a worker ended
};

// A move of the listener to another address (MoveStatusServer): main hands the new socket
// over (-1: none) and waits until the listener thread has taken it and closed the old one.
struct Move {
  std::mutex mutex;  // guards everything below
  std::condition_variable taken;
  bool asked = false;
  int next = -1;
};

// Never destroyed: the status threads run until the process ends.
StatusHttp* http = nullptr;
Pending* const pending = new Pending;
Move* const listenerMove = new Move;
std::atomic<int> listener{-1};  // the listening socket, -1 while the page is closed
std::atomic<int> moveWake{-1};  // wakes the listener thread for a move
// What the page listens on now, empty while it is closed, and whether its threads run (main).
std::string& serving = *new std::string;
bool started = false;

// Counts one connection of address gone (working: from a worker's hands). Under the lock.
void ForgetConnection(const std::string& address, bool working) {
  auto at = pending->addresses.find(address);
  VASSERT(at != pending->addresses.end());
  if (working) --at->second.working;
  if (--at->second.open == 0) pending->addresses.erase(at);
}

// Counts the connection gone and then closes it, so that a client that sees the close may
// connect again at once.
void CloseConnection(const StatusConnection& c, bool working) {
  {
    std::lock_guard<std::mutex> hold(pending->mutex);
    ForgetConnection(c.address, working);
  }
  ShutdownSocket(c.s);
  soclose(c.s);
}

// The first waiting request whose address may have one more worker, or the list's end. Under
// the lock.
std::deque<StatusConnection>::iterator Takeable() {
  return std::find_if(pending->requests.begin(), pending->requests.end(),
                      [](const StatusConnection& c) {
                        return pending->addresses[c.address].working < kWorkersPerAddress;
                      });
}

void Answer(httplib::Response& res, const std::string& body, const char* type) {
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(body, type);
}

void SetUpRoutes(StatusHttp* h) {
  h->set_payload_max_length(0);
  h->set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "GET" || req.method == "HEAD")
      return httplib::Server::HandlerResponse::Unhandled;
    res.status = 405;
    res.set_header("Allow", "GET, HEAD");
    res.set_content("only GET and HEAD\n", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  h->Get("/status.json", [](const httplib::Request&, httplib::Response& res) {
    Answer(res, ComposeStatusJson(TakeStatusSnapshot()), "application/json");
  });
  h->Get("/metrics", [](const httplib::Request&, httplib::Response& res) {
    Answer(res, ComposeMetrics(TakeStatusSnapshot()), "text/plain; version=0.0.4; charset=utf-8");
  });
  h->Get("/", [](const httplib::Request&, httplib::Response& res) {
    // The page needs nothing from elsewhere, and may fetch nothing but this server.
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                   "connect-src 'self'");
    Answer(res, kStatusPageHtml, "text/html; charset=utf-8");
  });
  h->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
  });
}

void StatusWorkerThread(void*) {
  for (;;) {
    StatusConnection c;
    {
      std::unique_lock<std::mutex> hold(pending->mutex);
      pending->ready.wait(
          hold, [] { return pending->stopping || Takeable() != pending->requests.end(); });
      if (pending->stopping) {
        // Ended under the lock that StopStatusServer waits on: everything this thread did,
        // in httplib too, comes before the process's end.
        --pending->workers;
        pending->stopped.notify_all();
        return;
      }
      auto at = Takeable();
      c = std::move(*at);
      pending->requests.erase(at);
      ++pending->addresses[c.address].working;
    }
    if (!ShutDownServer) http->Serve(c.s, c.request);
    // The next request of this address may be takeable now; this thread looks first.
    CloseConnection(c, true);
  }
}

// Reads what came of c's request. 1 when it is whole (its headers ended by an empty line), 0
// when more may come, -1 when the peer closed, the receive failed or the request is longer
// than kRequestBytes.
int ReadRequest(StatusConnection* c) {
  char chunk[kReadChunkBytes];
  for (;;) {
    size_t budget = kRequestBytes - c->request.size();
    long got = ReceiveBytes(c->s, chunk, std::min(budget, sizeof chunk));
    if (got < 0 && (errno == EWOULDBLOCK || errno == EAGAIN || errno == EINTR)) return 0;
    if (got <= 0) return -1;
    size_t from = c->request.size() < 3 ? 0 : c->request.size() - 3;
    c->request.append(chunk, static_cast<size_t>(got));
    if (c->request.find("\r\n\r\n", from) != std::string::npos ||
        c->request.find("\n\n", from) != std::string::npos) {
      return 1;
    }
    if (c->request.size() == kRequestBytes) return -1;
  }
}

// Puts the whole request of c on the workers' list; with the list full, closes it.
void HandToWorker(StatusConnection c) {
  {
    std::lock_guard<std::mutex> hold(pending->mutex);
    if (pending->requests.size() < kStatusWaiting) {
      pending->requests.push_back(std::move(c));
      pending->ready.notify_one();
      return;
    }
  }
  CloseConnection(c, false);
}

// Takes the connections waiting on the listener l (at most kStatusReading of them) onto
// reading. One more from an address that has kConnectionsPerAddress open is closed at once;
// with reading full, the one that has read longest gives way.
void AcceptWaiting(int l, std::vector<StatusConnection>* reading) {
  for (size_t k = 0; k < kStatusReading; ++k) {
    int s = AcceptConnection(l);
    if (s < 0) {
      if (errno == EMFILE || errno == ENFILE) SleepUnlessShutdown(100);  // let workers close
      return;
    }
    char address[kAddressTextBytes];
    PeerAddressText(s, address, sizeof address);
    {
      std::lock_guard<std::mutex> hold(pending->mutex);
      AddressUse& use = pending->addresses[address];
      if (use.open == kConnectionsPerAddress) {
        soclose(s);
        continue;
      }
      ++use.open;
    }
    if (reading->size() == kStatusReading) {
      auto oldest = std::min_element(reading->begin(), reading->end(),
                                     [](const StatusConnection& a, const StatusConnection& b) {
                                       return a.deadlineMs < b.deadlineMs;
                                     });
      CloseConnection(*oldest, false);
      reading->erase(oldest);
    }
    SetNonBlocking(s);
    reading->push_back({s, address, MonotonicMs() + settings.statusRequestMs, std::string()});
  }
}

// Takes the socket of a move asked for in place of the listening one, which it closes.
void TakeMove() {
  ClearWakeFd(moveWake);
  std::lock_guard<std::mutex> hold(listenerMove->mutex);
  if (!listenerMove->asked) return;
  int old = listener.exchange(listenerMove->next);
  if (old >= 0) soclose(old);
  listenerMove->asked = false;
  listenerMove->taken.notify_all();
}

void StatusListenerThread(void*) {
  std::vector<StatusConnection> reading;  // connections whose request is not whole yet
  std::vector<int> sockets;               // the listener, the move's wake-up, then reading's
  bool ready[kStatusReading + 2];
  for (;;) {
    int l = listener;
    int64_t now = MonotonicMs();
    int waitMs = -1;
    sockets.assign({l, moveWake.load()});
    for (const StatusConnection& c : reading) {
      sockets.push_back(c.s);
      int left = static_cast<int>(std::max<int64_t>(0, c.deadlineMs - now));
      waitMs = waitMs < 0 ? left : std::min(waitMs, left);
    }
    WaitResult waited = WaitReadableAny(sockets.data(), sockets.size(), ready, waitMs);
    if (waited == WaitResult::kShutdown || ShutDownServer) {
      for (const StatusConnection& c : reading) CloseConnection(c, false);
      return;
    }
    bool any = waited == WaitResult::kReady;
    now = MonotonicMs();
    for (size_t k = reading.size(); k-- > 0;) {
      int whole = any && ready[k + 2] ? ReadRequest(&reading[k]) : 0;
      if (whole == 0 && reading[k].deadlineMs > now) continue;
      if (whole > 0) {
        HandToWorker(std::move(reading[k]));
      } else {
        CloseConnection(reading[k], false);  // ended, too long, or not whole in time
      }
      reading.erase(reading.begin() + static_cast<long>(k));
    }
    if (any && ready[1]) {
      TakeMove();  // a move: the next wait is on the new listening socket
      continue;
    }
    if (any && ready[0]) AcceptWaiting(l, &reading);
  }
}

// Opens the listening socket of listen (ADDR:PORT). -1 with errno set and *step naming the
// failed step, "socket" or "bind" (an address that does not parse fails at "socket", EINVAL).
int OpenStatusListener(const std::string& listen, const char** step) {
  std::string host;
  int port = 0;
  *step = "socket";
  if (!ParsePeer(listen.c_str(), &host, &port)) {
    errno = EINVAL;
    return -1;
  }
  ListenerStep failedAt = ListenerStep::kNone;
  int l = OpenListener(ListenerKind::kStream, host.c_str(), port, kStatusBacklog, &failedAt);
  if (l < 0 && failedAt == ListenerStep::kBind) *step = "bind";
  return l;
}

// The port of ADDR:PORT, 0 when it does not parse.
int PortOf(const std::string& listen) {
  std::string host;
  int port = 0;
  return ParsePeer(listen.c_str(), &host, &port) ? port : 0;
}

// Hands the socket next (-1: none) to the listener thread in place of the listening one and
// waits until the thread has taken it and closed the old one. FALSE, with next closed and the
// old one kept, when the thread does not take it within a few seconds.
bool HandOver(int next) {
  std::unique_lock<std::mutex> hold(listenerMove->mutex);
  listenerMove->asked = true;
  listenerMove->next = next;
  RaiseWakeFd(moveWake);
  if (listenerMove->taken.wait_for(hold, std::chrono::seconds(5),
                                   [] { return !listenerMove->asked; })) {
    return true;
  }
  listenerMove->asked = false;
  if (next >= 0) soclose(next);
  return false;
}

}  // namespace

BOOL StartStatusServer(const std::string& listen) {
  const char* step = nullptr;
  int l = OpenStatusListener(listen, &step);
  if (l < 0) {
    fprintf(stderr, "Status page %s: %s: %s; the server runs on without it\n", listen.c_str(), step,
            strerror(errno));
    fflush(stderr);
    return FALSE;
  }
  listener = l;
  if (http == nullptr) {
    http = new StatusHttp;
    SetUpRoutes(http);
    for (size_t k = 0; k < kStatusWorkers; ++k) {
      {
        std::lock_guard<std::mutex> hold(pending->mutex);
        ++pending->workers;
      }
      if (StartThread(StatusWorkerThread, kStatusStackBytes, nullptr) < 0) {
        std::lock_guard<std::mutex> hold(pending->mutex);
        --pending->workers;
        fprintf(stderr, "Status page: a worker thread failed to start\n");
      }
    }
  }
  if (moveWake < 0) moveWake = NewWakeFd();
  if (StartThread(StatusListenerThread, kStatusStackBytes, nullptr) < 0) {
    listener = -1;
    soclose(l);
    fprintf(stderr,
            "Status page: the listener thread failed to start; the server runs on "
            "without it\n");
    fflush(stderr);
    return FALSE;
  }
  started = true;
  serving = listen;
  printf("Status page on http://%s/\n", listen.c_str());
  fflush(stdout);
  return TRUE;
}

BOOL MoveStatusServer(const std::string& listen) {
  if (listen == serving) return TRUE;
  if (!started) return listen.empty() ? TRUE : StartStatusServer(listen);
  const std::string was = serving;
  const std::string stays =
      was.empty() ? "the page stays closed" : "it stays on http://" + was + "/";
  if (listen.empty()) {
    if (!HandOver(-1)) {
      fprintf(stderr, "Status page: the listener did not let go of %s; %s\n", was.c_str(),
              stays.c_str());
      fflush(stderr);
      return FALSE;
    }
    serving.clear();
    printf("Status page on http://%s/ closed\n", was.c_str());
    fflush(stdout);
    return TRUE;
  }
  const char* step = nullptr;
  int l = OpenStatusListener(listen, &step);
  int err = errno;
  if (l < 0 && err == EADDRINUSE && !was.empty() && PortOf(was) == PortOf(listen)) {
    // Another address of the same port, which the old socket holds until it is closed: the old
    // one goes first, and comes back when the new address cannot be bound either.
    if (HandOver(-1)) {
      l = OpenStatusListener(listen, &step);
      err = errno;
      const char* again = nullptr;
      int back = l >= 0 ? l : OpenStatusListener(was, &again);
      if (back < 0 || !HandOver(back)) {
        serving.clear();
        fprintf(stderr, "Status page %s: %s: %s; the page is closed\n", listen.c_str(), step,
                strerror(err));
        fflush(stderr);
        return FALSE;
      }
    }
  } else if (l >= 0 && !HandOver(l)) {
    fprintf(stderr, "Status page: the listener did not take %s; %s\n", listen.c_str(),
            stays.c_str());
    fflush(stderr);
    return FALSE;
  }
  if (l < 0) {
    fprintf(stderr, "Status page %s: %s: %s; %s\n", listen.c_str(), step, strerror(err),
            stays.c_str());
    fflush(stderr);
    return FALSE;
  }
  serving = listen;
  printf("Status page on http://%s/ (was %s)\n", listen.c_str(),
         was.empty() ? "closed" : ("http://" + was + "/").c_str());
  fflush(stdout);
  return TRUE;
}

void StopStatusServer(long timeoutMs) {
  std::unique_lock<std::mutex> hold(pending->mutex);
  pending->stopping = true;
  pending->ready.notify_all();
  pending->stopped.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                            [] { return pending->workers == 0; });
  for (const StatusConnection& c : pending->requests) {
    ForgetConnection(c.address, false);
    soclose(c.s);
  }
  pending->requests.clear();
}
