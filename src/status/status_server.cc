// The status page's HTTP listener: one accept thread and a small pool of worker threads, all
// of their own. cpp-httplib parses each request and writes its answer; the bytes come and go
// through the platform layer with a budget of bytes and one deadline per connection, so a
// slow or hostile status client costs one worker for a few seconds and never touches the
// relay. Answers are read-only: GET and HEAD of /, /status.json and /metrics.
//
// httplib.h includes the socket headers itself. Only this file includes it, and this file
// makes no socket call of its own: everything it does on a socket goes through platform.h.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "core/checks.h"
#include "status/status.h"

namespace {

// The limits of the status page. Worker threads, and connections that may wait for one (a
// connection beyond them is closed at once); the listener's backlog; the time one connection
// may take in all, reading its request and writing the answer (ms), and the bytes it may
// send: a request line and headers of a few kilobytes fit; the reads' chunk; thread stacks.
constexpr size_t kStatusWorkers = 2, kStatusWaiting = 4;
constexpr int kStatusBacklog = 8;
constexpr int64_t kConnectionDeadlineMs = 5000;
constexpr size_t kRequestBytes = 16384, kReadChunkBytes = 4096;
constexpr unsigned kStatusStackBytes = 262144;

// A connection as httplib sees it: reads come from a buffer filled from the socket within
// the connection's byte budget and deadline; writes go out whole within the deadline.
class StatusStream : public httplib::Stream {
 public:
  StatusStream(int s, int64_t deadlineMs) : s_(s), deadlineMs_(deadlineMs) {}

  bool is_readable() const override { return at_ < filled_ || WaitForBytes(); }
  bool is_writable() const override { return WaitWritable(s_, deadlineMs_); }

  ssize_t read(char* ptr, size_t size) override {
    if (at_ == filled_ && !Fill()) return -1;
    size_t n = std::min(size, filled_ - at_);
    memcpy(ptr, buffer_ + at_, n);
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
  int LeftMs() const {
    int64_t left = deadlineMs_ - MonotonicMs();
    return left > 0 ? static_cast<int>(left) : 0;
  }
  bool WaitForBytes() const {
    return LeftMs() > 0 && WaitReadable(s_, LeftMs()) == WaitResult::kReady;
  }
  // Reads the next bytes within the budget and the deadline. FALSE at the end of either, at
  // the peer's close or an error.
  bool Fill() {
    at_ = filled_ = 0;
    for (;;) {
      size_t budget = kRequestBytes - taken_;
      if (budget == 0) return false;
      long got = ReceiveBytes(s_, buffer_, std::min(budget, sizeof buffer_));
      if (got > 0) {
        filled_ = static_cast<size_t>(got);
        taken_ += filled_;
        return true;
      }
      if (got == 0) return false;
      if (errno != EWOULDBLOCK && errno != EAGAIN && errno != EINTR) return false;
      if (!WaitForBytes()) return false;
    }
  }

  int s_;
  int64_t deadlineMs_;
  char buffer_[kReadChunkBytes];
  size_t at_ = 0;
  size_t filled_ = 0;
  size_t taken_ = 0;  // bytes read from the socket so far
};

// The request handling of httplib, offered one connection at a time.
class StatusHttp : public httplib::Server {
 public:
  // Answers the one request of the connection s (non-blocking) and leaves s open.
  void Serve(int s) {
    StatusStream stream(s, MonotonicMs() + kConnectionDeadlineMs);
    bool closed = false;
    process_request(stream, true, closed, [](httplib::Request&) {});
  }
};

// The connections accepted and not yet taken by a worker, and the workers' end.
struct Pending {
  std::mutex mutex;  // guards everything below
  std::condition_variable ready;
  std::deque<int> sockets;
  bool stopping = false;            // StopStatusServer: the workers end
  int workers = 0;                  // workers started and not ended yet
  std::condition_variable stopped;  // a worker ended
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
    int s = -1;
    {
      std::unique_lock<std::mutex> hold(pending->mutex);
      pending->ready.wait(hold, [] { return !pending->sockets.empty() || pending->stopping; });
      if (pending->stopping) {
        // Ended under the lock that StopStatusServer waits on: everything this thread did,
        // in httplib too, comes before the process's end.
        --pending->workers;
        pending->stopped.notify_all();
        return;
      }
      s = pending->sockets.front();
      pending->sockets.pop_front();
    }
    if (!ShutDownServer) {
      SetNonBlocking(s);
      http->Serve(s);
    }
    ShutdownSocket(s);
    soclose(s);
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
  for (;;) {
    int l = listener;
    unsigned what = WaitSocketOrWake(l, moveWake, -1);
    if ((what & kWaitShutdown) != 0 || ShutDownServer) return;
    if ((what & kWaitWoken) != 0) {
      TakeMove();
      continue;
    }
    if ((what & kWaitSocket) == 0) continue;
    int s = AcceptConnection(l);
    if (s < 0) {
      if (errno == EMFILE || errno == ENFILE) SleepUnlessShutdown(100);  // let workers close
      continue;
    }
    bool queued = false;
    {
      std::lock_guard<std::mutex> hold(pending->mutex);
      if (pending->sockets.size() < kStatusWaiting) {
        pending->sockets.push_back(s);
        queued = true;
      }
    }
    if (queued) {
      pending->ready.notify_one();
    } else {
      soclose(s);  // every worker is busy and enough wait: this one gets nothing
    }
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
  for (int s : pending->sockets) soclose(s);
  pending->sockets.clear();
}
