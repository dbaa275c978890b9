// The attack bench: runs each known attack at full size against a given server binary, every
// one in a fresh directory with a pseudo-terminal as the TNC and a free port on 127.0.0.1, and
// prints one figure line per attack, so that an old and a new build can be compared. Every
// wait is bounded and the server is killed (SIGKILL) after each attack, so a server that hangs
// costs a bounded time. Threads: main (the attacks and the report) and, per server, two that
// drain its standard output and error stream.
#include <dirent.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace {

// ---- Options ----------------------------------------------------------------------------

struct Options {
  std::string server;                // the server binary
  std::vector<std::string> attacks;  // in the order given
  long nofile = 1024;                // the server's descriptor limit (a service's usual one)
  double guessSeconds = 20;          // each password-guessing run
  double settleSeconds = 40;         // after the Ctrl-R flood: how long to watch the threads
  double dialogueSeconds = 75;       // how long to wait for held dialogues to time out
  bool keep = false;                 // keep each server's directory
};

class Server;

// One attack: prepare writes the server's files before its start (null: none; FALSE when that
// failed), run attacks the started server and returns the figures.
struct Attack {
  const char* name;
  const char* what;
  bool (*prepare)(Server*);
  std::string (*run)(const Options&, Server*);
};

// ---- Time and text ------------------------------------------------------------------------

double NowS() { return static_cast<double>(bench::NowNs()) / 1e9; }

void SleepS(double s) {
  if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

// printf into a std::string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int n = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string s(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) vsnprintf(s.data(), s.size() + 1, format, again);
  va_end(again);
  return s;
}

// How often a text occurs in a byte stream that arrives in pieces: a match across two pieces
// counts once.
class NeedleCounter {
 public:
  explicit NeedleCounter(std::string needle = "") : needle_(std::move(needle)) {}
  // Takes the next n bytes; returns how many matches they completed.
  long Feed(const char* p, size_t n) {
    if (needle_.empty()) return 0;
    tail_.append(p, n);
    long found = 0;
    for (size_t at = tail_.find(needle_); at != std::string::npos;
         at = tail_.find(needle_, at + needle_.size())) {
      ++found;
    }
    // Kept: fewer bytes than the needle, so no match is counted twice.
    size_t keep = std::min(tail_.size(), needle_.size() - 1);
    tail_.erase(0, tail_.size() - keep);
    count_ += found;
    return found;
  }
  long count() const { return count_; }

 private:
  std::string needle_;
  std::string tail_;
  long count_ = 0;
};

long CountText(const std::string& text, const std::string& needle) {
  NeedleCounter c(needle);
  return c.Feed(text.data(), text.size());
}

// Lines of text that mention a login or a password in any letter case.
long LoginLines(const std::string& text) {
  long n = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    for (char& c : line) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (line.find("login") != std::string::npos || line.find("password") != std::string::npos ||
        line.find("refus") != std::string::npos) {
      ++n;
    }
    start = end + 1;
  }
  return n;
}

// ---- The server process --------------------------------------------------------------------

// How long the server may take to print "Server start", and the cap on what is kept of each of
// its output streams (the byte counts cover everything).
constexpr double kStartSeconds = 20;
constexpr size_t kKeptOutputBytes = 8 << 20;
// After SIGKILL: how long to wait for the process to be reaped.
constexpr double kReapSeconds = 10;

class Server {
 public:
  explicit Server(const Options& o) : o_(o) {
    char tmpl[] = "/tmp/vantorel-attack-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) dir_ = tmpl;
    master_ = bench::OpenRawPty(&slave_);
    port_ = bench::FreePort();
  }
  ~Server() {
    Kill();
    if (master_ >= 0) close(master_);
    if (!o_.keep) bench::RemoveTree(dir_);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  bool WriteFile(const std::string& name, const std::string& bytes) {
    FILE* f = fopen(Path(name).c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
  }
  std::string ReadFile(const std::string& name) const {
    std::string bytes;
    FILE* f = fopen(Path(name).c_str(), "rb");
    if (f == nullptr) return bytes;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    fclose(f);
    return bytes;
  }

  // Starts the server in its directory with the descriptor limit of the options and waits for
  // "Server start". An empty result when it runs, else what went wrong.
  std::string Start() {
    if (dir_.empty() || master_ < 0 || port_ < 0) return "no directory, pseudo-terminal or port";
    std::string server = o_.server, portText = std::to_string(port_);
    // An installed configuration file must not change the server under attack.
    std::string noConfig = "--no-config";
    char* argv[] = {server.data(), noConfig.data(), slave_.data(), portText.data(), nullptr};
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      return Format("pipe: %s", strerror(errno));
    }
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(static_cast<rlim_t>(o_.nofile), limit.rlim_max);
    pid_t pid = fork();
    if (pid == 0) {
      // Only calls that are safe after fork in a process with threads, up to the exec.
      setrlimit(RLIMIT_NOFILE, &limit);
      if (chdir(dir_.c_str()) != 0) _exit(126);
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      execv(argv[0], argv);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    stdin_ = in[1];
    if (pid < 0) {
      close(out[0]);
      close(err[0]);
      return Format("fork: %s", strerror(errno));
    }
    pid_ = pid;
    outReader_ = std::thread([this, fd = out[0]] { Drain(fd, &out_, true); });
    errReader_ = std::thread([this, fd = err[0]] { Drain(fd, &err_, false); });
    if (WaitOut("Server start\n", kStartSeconds)) return "";
    std::string why = Running() ? "no \"Server start\" within 20 s" : "the server ended at start";
    return why + "; its error stream: " + Printable(Err().substr(0, 300));
  }

  int port() const { return port_; }
  int pid() const { return pid_; }
  int tnc() const { return master_; }

  void Key(char c) {
    if (stdin_ >= 0) (void)!write(stdin_, &c, 1);
  }

  bool Running() {
    if (pid_ <= 0 || reaped_) return false;
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
    return !reaped_;
  }

  // Waits at most seconds for the server to end: the seconds it took, or -1.
  double WaitExit(double seconds) {
    double start = NowS();
    while (Running()) {
      if (NowS() - start >= seconds) return -1;
      SleepS(0.01);
    }
    return NowS() - start;
  }

  void Kill() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      WaitExit(kReapSeconds);
    }
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
  }

  std::string Out() {
    std::lock_guard<std::mutex> hold(mutex_);
    return out_;
  }
  std::string Err() {
    std::lock_guard<std::mutex> hold(mutex_);
    return err_;
  }
  // Raw escape (0x1b) and bell (0x07) bytes the server wrote to its standard output so far.
  long OutEscapes() const { return escapes_.load(); }
  long OutBells() const { return bells_.load(); }

  bool WaitOut(const std::string& text, double seconds) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::duration<double>(seconds), [&] {
      return out_.find(text) != std::string::npos || outEnded_;
    }) && out_.find(text) != std::string::npos;
  }

  static std::string Printable(const std::string& bytes) {
    std::string s;
    for (unsigned char c : bytes) {
      if (c >= 32 && c < 127) {
        s += static_cast<char>(c);
      } else if (c == '\n') {
        s += " | ";
      } else {
        s += Format("\\x%02x", c);
      }
    }
    return s;
  }

 private:
  void Drain(int fd, std::string* into, bool isOut) {
    char buf[65536];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (isOut) {
        long esc = 0, bel = 0;
        for (ssize_t i = 0; i < n; ++i) {
          esc += buf[i] == 0x1b;
          bel += buf[i] == 0x07;
        }
        escapes_ += esc;
        bells_ += bel;
      }
      std::lock_guard<std::mutex> hold(mutex_);
      size_t room = kKeptOutputBytes - std::min(kKeptOutputBytes, into->size());
      into->append(buf, std::min(room, static_cast<size_t>(n)));
      changed_.notify_all();
    }
    close(fd);
    std::lock_guard<std::mutex> hold(mutex_);
    if (isOut) outEnded_ = true;
    changed_.notify_all();
  }

  const Options& o_;
  std::string dir_;
  std::string slave_;
  int master_ = -1;
  int port_ = -1;
  int stdin_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::thread outReader_, errReader_;
  std::atomic<long> escapes_{0};
  std::atomic<long> bells_{0};
  std::mutex mutex_;  // guards out_, err_, outEnded_
  std::condition_variable changed_;
  std::string out_, err_;
  bool outEnded_ = false;
};

// ---- Clients ----------------------------------------------------------------------------

struct sockaddr_in Loopback(int port) {
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Starts a connection to 127.0.0.1:port without waiting for it: a non-blocking socket, or -1.
// receiveBytes > 0 sets a small receive buffer first (a client that reads slowly).
int StartConnect(int port, int receiveBytes = 0) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return -1;
  if (receiveBytes > 0) setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receiveBytes, sizeof receiveBytes);
  struct sockaddr_in a = Loopback(port);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    close(s);
    return -1;
  }
  return s;
}

// A connection to 127.0.0.1:port that is established within seconds: a non-blocking socket,
// or -1.
int Connect(int port, double seconds, int receiveBytes = 0) {
  int s = StartConnect(port, receiveBytes);
  if (s < 0) return -1;
  struct pollfd p = {s, POLLOUT, 0};
  int err = 0;
  socklen_t len = sizeof err;
  if (poll(&p, 1, static_cast<int>(seconds * 1000)) != 1 ||
      getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
    close(s);
    return -1;
  }
  return s;
}

// The state of a TCP socket as the kernel sees it (TCP_ESTABLISHED, TCP_SYN_SENT, ...), or -1.
int TcpState(int s) {
  struct tcp_info info;
  socklen_t len = sizeof info;
  if (getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
  return info.tcpi_state;
}

// The local port of a socket, or -1.
int LocalPort(int s) {
  struct sockaddr_in a;
  socklen_t len = sizeof a;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
  return ntohs(a.sin_port);
}

// Sends all bytes within seconds. FALSE when the time ran out or the connection failed.
bool SendAll(int fd, const std::string& bytes, double seconds) {
  double end = NowS() + seconds;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    double left = end - NowS();
    if (left <= 0) return false;
    struct pollfd p = {fd, POLLOUT, 0};
    poll(&p, 1, static_cast<int>(std::min(left, 0.1) * 1000) + 1);
  }
  return true;
}

// Reads fd until needle has arrived (got holds everything read). FALSE on time-out or close.
// An empty needle reads until the time is up or the connection closes.
bool ReadUntil(int fd, const std::string& needle, std::string* got, double seconds) {
  std::string local;
  std::string* into = got != nullptr ? got : &local;
  double end = NowS() + seconds;
  while (needle.empty() || into->find(needle) == std::string::npos) {
    double left = end - NowS();
    if (left <= 0) return false;
    struct pollfd p = {fd, POLLIN, 0};
    int rc = poll(&p, 1, static_cast<int>(left * 1000) + 1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    into->append(buf, static_cast<size_t>(n));
  }
  return true;
}

// Everything that arrives on fd within seconds (or until it closes).
std::string ReadFor(int fd, double seconds) {
  std::string got;
  ReadUntil(fd, "", &got, seconds);
  return got;
}

void SendDatagram(int port, const std::string& bytes) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return;
  struct sockaddr_in a = Loopback(port);
  sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  close(s);
}

// The texts of the dialogue and of the notices a client waits for.
constexpr char kConnectNotice[] = " connected. ";
constexpr char kUserPrompt[] = "503 User:";
constexpr char kPassPrompt[] = "331 Pass:";
constexpr char kRefused[] = "550 Login failed";
constexpr char kCtrlQAnswer[] = "200 Exit remote mode";
constexpr char kLoginAnswer[] = " Login ";  // in both answers: "230 Login ..." and kRefused
constexpr char kCtrlR[] = "\x12";
// How long a client waits for its greeting, or for a prompt of the dialogue.
constexpr double kGreetingSeconds = 5;
constexpr double kPromptSeconds = 5;

// A client that has its connect notice (so it is in the session table): a socket, or -1.
int Greeted(int port) {
  int fd = Connect(port, kGreetingSeconds);
  if (fd >= 0 && ReadUntil(fd, kConnectNotice, nullptr, kGreetingSeconds)) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// Ctrl-R and the user name: TRUE once the password prompt has come.
bool EnterDialogue(int fd, const std::string& user) {
  std::string got;
  return SendAll(fd, kCtrlR, kPromptSeconds) && ReadUntil(fd, kUserPrompt, &got, kPromptSeconds) &&
         SendAll(fd, user + "\r", kPromptSeconds) &&
         ReadUntil(fd, kPassPrompt, &got, kPromptSeconds);
}

// The answer to a password: "accepted" or "refused" with the seconds it took, or none.
struct Answer {
  double seconds = -1;
  const char* kind = "no answer";
  std::string Text(double limit) const {
    return seconds >= 0 ? Format("%s after %.2f s", kind, seconds)
                        : Format("no answer within %.0f s", limit);
  }
};

// Types one password on a session that waits for one, and waits at most seconds for the
// answer.
Answer TypePassword(int fd, const std::string& password, double seconds) {
  Answer a;
  double t0 = NowS();
  std::string got;
  if (!SendAll(fd, password + "\r", kPromptSeconds)) return a;
  if (!ReadUntil(fd, kLoginAnswer, &got, seconds)) return a;
  a.seconds = NowS() - t0;
  a.kind = got.find(kRefused) != std::string::npos ? "refused" : "accepted";
  return a;
}

// One connection of an attack, read by Pump.
struct Conn {
  int fd = -1;
  double start = 0;         // when the attack began with it
  double firstByteAt = -1;  // when its first byte came
  double closedAt = -1;     // when the server ended it (end of stream or reset)
  long bytes = 0;
  NeedleCounter watch;  // what the attack counts in what it receives
  double foundAt = -1;  // when the first of those came
  NeedleCounter notices{kConnectNotice};
  double noticeAt = -1;  // when the first connect notice came
  long sent = 0;         // what the attack sent on it, in its own unit
  std::string pending;   // bytes the attack still has to send
};

void CloseAll(std::vector<Conn>* cs) {
  for (Conn& c : *cs) {
    if (c.fd >= 0) close(c.fd);
    c.fd = -1;
  }
}

// Reads every connection that is still open until the time `until` (NowS) or until step
// returns FALSE; step runs before each wait (at least every 100 ms) and may send.
void Pump(std::vector<Conn>* cs, double until, const std::function<bool()>& step) {
  std::vector<struct pollfd> fds;
  std::vector<size_t> which;
  char buf[65536];
  while (NowS() < until && step()) {
    fds.clear();
    which.clear();
    for (size_t i = 0; i < cs->size(); ++i) {
      Conn& c = (*cs)[i];
      if (c.fd < 0 || c.closedAt >= 0) continue;
      fds.push_back({c.fd, static_cast<short>(POLLIN | (c.pending.empty() ? 0 : POLLOUT)), 0});
      which.push_back(i);
    }
    if (fds.empty()) return;
    double left = std::min(until - NowS(), 0.1);
    int rc = poll(fds.data(), fds.size(), static_cast<int>(std::max(left, 0.0) * 1000) + 1);
    if (rc <= 0) continue;
    double now = NowS();
    for (size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      Conn& c = (*cs)[which[k]];
      if ((fds[k].revents & POLLOUT) != 0 && !c.pending.empty()) {
        ssize_t n = send(c.fd, c.pending.data(), c.pending.size(), MSG_NOSIGNAL);
        if (n > 0) c.pending.erase(0, static_cast<size_t>(n));
      }
      for (int rounds = 0; rounds < 8; ++rounds) {
        ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n > 0) {
          if (c.firstByteAt < 0) c.firstByteAt = now;
          c.bytes += n;
          if (c.watch.Feed(buf, static_cast<size_t>(n)) > 0 && c.foundAt < 0) c.foundAt = now;
          if (c.notices.Feed(buf, static_cast<size_t>(n)) > 0 && c.noticeAt < 0) c.noticeAt = now;
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
        c.closedAt = now;  // the end of the stream, or a failed connection
        break;
      }
    }
  }
}

bool Always() { return true; }

// Seconds from a start to a time as text, or the fallback when the time never came.
std::string Since(double start, double at, const char* never) {
  return at >= 0 ? Format("%.2f s", at - start) : std::string(never);
}

long OpenDescriptors(int pid) {
  std::string dir = Format("/proc/%d/fd", pid);
  long n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

long Threads(int pid) { return bench::ProcessStatusValue(pid, "Threads"); }

constexpr char kWelcome[] = "Welcome to the attack bench\n";

// A short welcome file, so that every client's greeting has bytes even without a history.
bool WriteWelcome(Server* s) { return s->WriteFile("welcome.txt", kWelcome); }

// ---- 1: Ctrl-R and the client limit --------------------------------------------------------

// More connections than a server's usual descriptor limit, each sent a Ctrl-R.
constexpr int kSlotAttackers = 1100;
// The attack's time limit; the limit for one connect (long enough for a lost SYN to be sent
// again once) and for the prompt that follows its Ctrl-R.
constexpr double kSlotAttackSeconds = 30;
constexpr double kSlotConnectSeconds = 3;
constexpr double kSlotPromptSeconds = 2;
// Connects that fail one after the other before the attack gives up.
constexpr int kSlotRefusalsInRow = 3;
// How long the connections are read after the last connect, and how long a client that comes
// afterwards waits for its first byte.
constexpr double kSlotSettleSeconds = 3;
constexpr double kProbeSeconds = 5;

std::string AttackCtrlRSlots(const Options& o, Server* s) {
  long idleThreads = Threads(s->pid());

  std::vector<Conn> held;
  int refused = 0, refusedInRow = 0;
  double t0 = NowS(), lastPrompt = -1;
  for (int i = 0; i < kSlotAttackers && NowS() - t0 < kSlotAttackSeconds; ++i) {
    // One at a time: connect, Ctrl-R, and the next once the prompt (or the close) has come.
    std::vector<Conn> one(1);
    Conn& c = one[0];
    c.fd = Connect(s->port(), kSlotConnectSeconds);
    if (c.fd < 0) {
      ++refused;
      if (++refusedInRow == kSlotRefusalsInRow) break;  // the server takes no more
      continue;
    }
    refusedInRow = 0;
    c.start = NowS();
    c.watch = NeedleCounter(kUserPrompt);
    send(c.fd, kCtrlR, 1, MSG_NOSIGNAL);
    Pump(&one, c.start + kSlotPromptSeconds, [&] { return c.foundAt < 0; });
    if (c.foundAt >= 0) lastPrompt = c.foundAt - t0;
    held.push_back(std::move(c));
  }
  double attackTime = NowS() - t0;
  Pump(&held, NowS() + kSlotSettleSeconds, Always);
  long prompted = 0, closed = 0;
  for (const Conn& c : held) {
    prompted += c.watch.count() > 0 && c.closedAt < 0;
    closed += c.closedAt >= 0;
  }
  long threads = Threads(s->pid());
  long fds = OpenDescriptors(s->pid());

  // A client that comes now: does it get a byte?
  std::vector<Conn> probe(1);
  probe[0].fd = Connect(s->port(), kProbeSeconds);
  probe[0].start = NowS();
  Pump(&probe, probe[0].start + kProbeSeconds, [&] { return probe[0].firstByteAt < 0; });
  std::string probed =
      probe[0].fd < 0 ? Format("could not connect in %.0f s", kProbeSeconds)
      : probe[0].firstByteAt >= 0
          ? "got its first byte after " + Since(probe[0].start, probe[0].firstByteAt, "")
          : Format("got no byte in %.0f s", kProbeSeconds);
  CloseAll(&probe);
  std::string err = s->Err();
  bool logFailed = err.find("Vantorel.log") != std::string::npos;
  bool emfile = err.find("Too many open files") != std::string::npos;

  // The dialogues left open: does the server end them (the Ctrl-Q answer, or the close)?
  std::vector<Conn> dialogues;
  for (Conn& c : held) {
    if (c.watch.count() == 0 || c.closedAt >= 0) continue;
    Conn d;
    d.fd = c.fd;
    d.start = c.start;
    d.watch = NeedleCounter(kCtrlQAnswer);
    c.fd = -1;
    dialogues.push_back(std::move(d));
  }
  Pump(&dialogues, NowS() + o.dialogueSeconds, [&] {
    for (const Conn& c : dialogues) {
      if (c.foundAt < 0 && c.closedAt < 0) return true;
    }
    return false;
  });
  long timedOut = 0;
  double first = -1, last = -1;
  for (const Conn& c : dialogues) {
    double at = c.foundAt >= 0 ? c.foundAt : c.closedAt;
    if (at < 0) continue;
    ++timedOut;
    first = first < 0 ? at - c.start : std::min(first, at - c.start);
    last = std::max(last, at - c.start);
  }
  CloseAll(&dialogues);
  CloseAll(&held);
  std::string timing =
      timedOut > 0 ? Format(" (%.0f..%.0f s after their Ctrl-R)", first, last) : "";
  return Format(
             "%zu connects in %.1f s (%d more not established within %.0f s), the last prompt "
             "after %.1f s; %ld sessions in the dialogue, %ld closed by the server; server "
             "threads %ld (idle %ld), descriptors %ld (limit %ld); a new client %s; ",
             held.size(), attackTime, refused, kSlotConnectSeconds, lastPrompt, prompted, closed,
             threads, idleThreads, fds, o.nofile, probed.c_str()) +
         Format(
             "log open failures: %s, \"Too many open files\": %s; dialogues the server ended "
             "(left or closed) within %.0f s: %ld of %zu%s",
             logFailed ? "yes" : "no", emfile ? "yes" : "no", o.dialogueSeconds, timedOut,
             dialogues.size(), timing.c_str());
}

// ---- 2: a Ctrl-R flood, then the attacker vanishes ------------------------------------------

constexpr int kFloodConnections = 60;
constexpr size_t kFloodBytes = 2 << 20;  // Ctrl-R bytes per connection
constexpr size_t kFloodChunk = 64 << 10;
constexpr double kFloodSendSeconds = 15;
// The CPU window after the attacker's sockets are closed, and the sampling step.
constexpr double kFloodCpuWindowSeconds = 10;
constexpr double kFloodSampleSeconds = 0.25;

std::string AttackCtrlRFlood(const Options& o, Server* s) {
  SleepS(1);
  long idleThreads = Threads(s->pid());

  // Each connection waits for its greeting and sends one Ctrl-R before the next comes, so that
  // it is in its session loop and, where the dialogue gives up the slot, leaves it to the next.
  std::vector<int> fds;
  int turnedAway = 0;
  for (int i = 0; i < kFloodConnections; ++i) {
    int fd = Greeted(s->port());
    if (fd >= 0 && send(fd, kCtrlR, 1, MSG_NOSIGNAL) == 1) {
      fds.push_back(fd);
    } else {
      ++turnedAway;
      if (fd >= 0) close(fd);
    }
  }
  const std::string chunk(kFloodChunk, '\x12');
  std::vector<size_t> sent(fds.size(), 0);
  std::vector<bool> broken(fds.size(), false);
  double end = NowS() + kFloodSendSeconds;
  for (;;) {
    std::vector<struct pollfd> ps;
    std::vector<size_t> which;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (sent[i] < kFloodBytes && !broken[i]) {
        ps.push_back({fds[i], POLLOUT, 0});
        which.push_back(i);
      }
    }
    if (ps.empty() || NowS() >= end) break;
    if (poll(ps.data(), ps.size(), 100) <= 0) continue;
    for (size_t k = 0; k < ps.size(); ++k) {
      if (ps[k].revents == 0) continue;
      size_t i = which[k];
      size_t n = std::min(kFloodChunk, kFloodBytes - sent[i]);
      ssize_t w = send(fds[i], chunk.data(), n, MSG_NOSIGNAL);
      if (w > 0) sent[i] += static_cast<size_t>(w);
      if (w < 0 && errno != EAGAIN && errno != EINTR) broken[i] = true;
    }
  }
  size_t total = 0;
  for (size_t n : sent) total += n;
  long busyThreads = Threads(s->pid());
  // Gone without reading: the close of a socket with unread replies resets the connection.
  for (int fd : fds) close(fd);
  double t0 = NowS();
  double cpu0 = bench::ProcessCpuSeconds(s->pid());
  double cpuWindow = -1, idleAt = -1;
  long threadsNow = busyThreads;
  double limit = std::max(o.settleSeconds, kFloodCpuWindowSeconds);
  while (NowS() - t0 < limit) {
    SleepS(kFloodSampleSeconds);
    double at = NowS() - t0;
    threadsNow = Threads(s->pid());
    if (cpuWindow < 0 && at >= kFloodCpuWindowSeconds) {
      cpuWindow = bench::ProcessCpuSeconds(s->pid()) - cpu0;
    }
    if (idleAt < 0 && threadsNow >= 0 && threadsNow <= idleThreads) idleAt = at;
    if (idleAt >= 0 && cpuWindow >= 0) break;
  }
  double cpuAll = bench::ProcessCpuSeconds(s->pid()) - cpu0;
  double span = NowS() - t0;
  std::string idle = idleAt >= 0 ? Format("back to the idle count after %.2f s", idleAt)
                                 : Format("still %ld after %.0f s", threadsNow, span);
  return Format(
      "%zu clients in session (%d turned away) sent %.1f MB of Ctrl-R (%zu kB each at most) and "
      "vanished; server CPU %.2f s in the %.0f s after; threads %ld at the close (idle %ld), %s; "
      "CPU %.2f s over %.1f s",
      fds.size(), turnedAway, static_cast<double>(total) / 1e6, kFloodBytes >> 10, cpuWindow,
      kFloodCpuWindowSeconds, busyThreads, idleThreads, idle.c_str(), cpuAll, span);
}

// ---- 3: a burst of connects ----------------------------------------------------------------

constexpr int kBurstConnects = 200;
constexpr double kBurstWaitSeconds = 10;

std::string AttackBacklog(const Options&, Server* s) {
  std::vector<Conn> burst;
  double t0 = NowS();
  for (int i = 0; i < kBurstConnects; ++i) {
    Conn c;
    c.fd = StartConnect(s->port());
    c.start = t0;
    if (c.fd >= 0) burst.push_back(std::move(c));
  }
  Pump(&burst, t0 + kBurstWaitSeconds, [&] {
    for (const Conn& c : burst) {
      if (c.firstByteAt < 0 && c.closedAt < 0) return true;
    }
    return false;
  });
  long greeted = 0, closedSilent = 0, waiting = 0, unconnected = 0;
  double lastGreeting = -1;
  for (const Conn& c : burst) {
    if (c.firstByteAt >= 0) {
      ++greeted;
      lastGreeting = std::max(lastGreeting, c.firstByteAt - t0);
    } else if (c.closedAt >= 0) {
      ++closedSilent;
    } else if (TcpState(c.fd) == TCP_ESTABLISHED) {
      ++waiting;
    } else {
      ++unconnected;
    }
  }
  CloseAll(&burst);
  return Format(
      "of %d simultaneous connects: %ld got their greeting within %.0f s (the last after "
      "%.2f s), %ld closed without a byte, %ld established but still waiting, %ld never "
      "established",
      kBurstConnects, greeted, kBurstWaitSeconds, lastGreeting, closedSilent, waiting, unconnected);
}

// ---- 4: password guessing ------------------------------------------------------------------

constexpr char kUser[] = "bench";
constexpr char kPassword[] = "s3cretpw";
constexpr char kPasswordFile[] = "# the attack bench\nbench s3cretpw\n";
// Guesses on their way at once on one session (answers not yet read).
constexpr long kGuessWindow = 32;
constexpr int kGuessSessions = 20;
// How long the right password may wait for its answer after the guessing.
constexpr double kRightPasswordSeconds = 30;

struct GuessResult {
  long refusals = 0;
  long sessions = 0;      // dialogues begun
  long closed = 0;        // sessions the server ended
  long closedAfter = -1;  // with one session: the refusals it got before the end
  double seconds = 0;
};

// A connection in the dialogue, waiting for a password, as a Conn that counts refusals; fd -1
// when the dialogue could not be begun.
Conn Guesser(int port) {
  Conn c;
  c.fd = Greeted(port);
  if (c.fd >= 0 && !EnterDialogue(c.fd, kUser)) {
    close(c.fd);
    c.fd = -1;
  }
  c.watch = NeedleCounter(kRefused);
  c.start = NowS();
  return c;
}

// Wrong passwords as fast as the server answers, on sessions at once, for seconds. With
// reconnect, a session the server ends is replaced by a new one.
GuessResult Guess(int port, int sessions, double seconds, bool reconnect) {
  GuessResult r;
  std::vector<Conn> cs;
  for (int i = 0; i < sessions; ++i) {
    cs.push_back(Guesser(port));
    if (cs.back().fd >= 0) ++r.sessions;
  }
  double t0 = NowS();
  long counter = 0;
  Pump(&cs, t0 + seconds, [&] {
    bool any = false;
    for (Conn& c : cs) {
      if (c.fd >= 0 && c.closedAt >= 0 && reconnect && NowS() - t0 < seconds) {
        r.refusals += c.watch.count();
        ++r.closed;
        close(c.fd);
        c = Guesser(port);
        if (c.fd >= 0) ++r.sessions;
      }
      if (c.fd < 0 || c.closedAt >= 0) continue;
      any = true;
      while (c.sent - c.watch.count() < kGuessWindow) {
        c.pending += Format("wrong%07ld\r", counter++);
        ++c.sent;
      }
    }
    return any;
  });
  r.seconds = NowS() - t0;
  for (Conn& c : cs) {
    r.refusals += c.watch.count();
    r.closed += c.closedAt >= 0;
  }
  if (sessions == 1 && !cs.empty() && cs[0].closedAt >= 0) r.closedAfter = cs[0].watch.count();
  CloseAll(&cs);
  return r;
}

bool PrepareGuessing(Server* s) {
  return WriteWelcome(s) && s->WriteFile("password.txt", kPasswordFile) &&
         chmod(s->Path("password.txt").c_str(), 0600) == 0;
}

std::string AttackGuessing(const Options& o, Server* s) {
  GuessResult one = Guess(s->port(), 1, o.guessSeconds, false);
  GuessResult many = Guess(s->port(), kGuessSessions, o.guessSeconds, false);
  GuessResult again = Guess(s->port(), 1, o.guessSeconds / 2, true);

  // The right password afterwards, on a fresh session from the same address.
  std::string answer = "no dialogue";
  int fd = Greeted(s->port());
  if (fd >= 0 && EnterDialogue(fd, kUser)) {
    answer = TypePassword(fd, kPassword, kRightPasswordSeconds).Text(kRightPasswordSeconds);
  }
  if (fd >= 0) close(fd);
  long logLines = LoginLines(s->ReadFile("Vantorel.log"));
  long consoleLines = LoginLines(s->Out() + s->Err());
  std::string closedOne =
      one.closedAfter >= 0 ? Format("closed after %ld refusals", one.closedAfter) : "not closed";
  return Format(
      "one session: %ld refusals in %.1f s (%s); %d sessions: %ld refusals in %.1f s, %ld of %ld "
      "closed; reconnecting: %ld refusals over %ld sessions in %.1f s; the right password then: "
      "%s; log lines about logins: %ld (console %ld)",
      one.refusals, one.seconds, closedOne.c_str(), kGuessSessions, many.refusals, many.seconds,
      many.closed, many.sessions, again.refusals, again.sessions, again.seconds, answer.c_str(),
      logLines, consoleLines);
}

// ---- 5: a passcode that is not the first line ----------------------------------------------

struct PasscodeCase {
  const char* name;
  const char* bytes;     // sent by the client right after its greeting
  const char* passcode;  // looked for as "pass " passcode at the other client
};

const PasscodeCase kPasscodeCases[] = {
    {"after an empty line", "\r\nuser QX0AA-1 pass 10001 vers bench 1.0\r\n", "10001"},
    {"after telnet negotiation",
     "\xff\xfd\x18\xff\xfb\x1fuser QX0AA-2 pass 10002 vers bench 1.0\r\n", "10002"},
    {"after a # line", "# filter\r\nuser QX0AA-3 pass 10003 vers bench 1.0\r\n", "10003"},
    {"written USER", "USER QX0AA-4 pass 10004 vers bench 1.0\r\n", "10004"},
    {"after a packet", "QX0AA-5>APRS:>bench\r\nuser QX0AA-5 pass 10005 vers bench 1.0\r\n",
     "10005"},
};
// The login as the first line: it must never be relayed, whatever the server.
const PasscodeCase kPasscodeControl = {"first line", "user QX0AA-0 pass 10000 vers bench 1.0\r\n",
                                       "10000"};
constexpr double kRelaySeconds = 2;

std::string AttackPasscode(const Options&, Server* s) {
  int observer = Greeted(s->port());
  if (observer < 0) return "the observing client got no greeting";
  std::vector<PasscodeCase> cases(std::begin(kPasscodeCases), std::end(kPasscodeCases));
  cases.push_back(kPasscodeControl);
  std::vector<int> senders;
  std::string seen;
  for (const PasscodeCase& c : cases) {
    int fd = Greeted(s->port());
    if (fd >= 0) SendAll(fd, c.bytes, kPromptSeconds);
    senders.push_back(fd);
    seen += ReadFor(observer, 0.2);
  }
  seen += ReadFor(observer, kRelaySeconds);
  std::string out = s->Out() + s->ReadFile("Vantorel.log");
  std::string each;
  long relayed = 0, shown = 0;
  for (size_t i = 0; i + 1 < cases.size(); ++i) {
    bool hit = seen.find(std::string("pass ") + cases[i].passcode) != std::string::npos;
    relayed += hit;
    shown += out.find(cases[i].passcode) != std::string::npos;
    each += Format("%s%s: %s", i > 0 ? ", " : "", cases[i].name, hit ? "yes" : "no");
  }
  bool control = seen.find(std::string("pass ") + kPasscodeControl.passcode) != std::string::npos;
  for (int fd : senders) {
    if (fd >= 0) close(fd);
  }
  close(observer);
  return Format(
      "the passcode reached the other client in %ld of %zu variants (%s); the first-line login "
      "(control): %s; passcodes on the console or in the log: %ld",
      relayed, cases.size() - 1, each.c_str(), control ? "relayed" : "not relayed", shown);
}

// ---- 6: the shutdown and a TNC that reads nothing ------------------------------------------

// restore.tnc: a few long commands, far more than a terminal's buffer holds.
constexpr int kRestoreLines = 4;
constexpr size_t kRestoreLineBytes = 64 << 10;
constexpr double kShutdownSeconds = 60;

bool PrepareShutdown(Server* s) {
  std::string restore;
  for (int i = 0; i < kRestoreLines; ++i) restore += std::string(kRestoreLineBytes, 'R') + "\n";
  return s->WriteFile("restore.tnc", restore);
}

std::string AttackShutdown(const Options&, Server* s) {
  // The TNC end is never read from here on.
  s->Key('q');
  double took = s->WaitExit(kShutdownSeconds);
  if (took < 0) {
    return Format(
        "q with a TNC that reads nothing: the server had not ended after %.0f s "
        "(killed)",
        kShutdownSeconds);
  }
  return Format("q with a TNC that reads nothing: the server ended after %.2f s", took);
}

// ---- 7: a planted link in place of the temporary history file -----------------------------

constexpr int kHistoryRecords = 20;

// A history file of count records of distinct stations; the record at bad (0-based; -1 for
// none) has numbers that cannot be read.
std::string HistoryFile(int count, int bad) {
  std::string file;
  for (int i = 0; i < count; ++i) {
    const char* numbers = i == bad ? "xx 7" : "1000 7";
    file +=
        Format("%s QB%03d>APRS,WIDE2-1:!4903.50N/07201.75W-bench record %03d\r\n", numbers, i, i);
  }
  return file;
}

constexpr char kTarget[] = "the contents of a file the server must never write\n";
constexpr double kSaveStopSeconds = 20;

bool PrepareSymlink(Server* s) {
  return s->WriteFile("history.txt", HistoryFile(kHistoryRecords, -1)) &&
         s->WriteFile("target.txt", kTarget) &&
         symlink(s->Path("target.txt").c_str(), s->Path("history.txt.tmp").c_str()) == 0;
}

std::string AttackSymlink(const Options&, Server* s) {
  s->Key('q');
  double took = s->WaitExit(kSaveStopSeconds);
  std::string target = s->ReadFile("target.txt");
  struct stat st;
  bool link = lstat(s->Path("history.txt").c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  long records = CountText(s->ReadFile("history.txt"), "-bench record ");
  std::string stop = took >= 0 ? Format("the shutdown took %.2f s", took)
                               : Format("no end within %.0f s", kSaveStopSeconds);
  return Format(
      "history.txt.tmp -> target.txt, then the save at shutdown: the target %s; history.txt "
      "is %s with %ld records; %s",
      target == kTarget ? "was left alone"
                        : Format("was overwritten (%zu bytes now)", target.size()).c_str(),
      link ? "a symbolic link" : "a file", records, stop.c_str());
}

// ---- 8: a very large welcome file ----------------------------------------------------------

constexpr size_t kWelcomeBytes = 10 << 20;
constexpr size_t kWelcomeLineBytes = 80;
constexpr int kSlowReceiveBytes = 4096;
constexpr double kSecondClientSeconds = 30;
constexpr char kWelcomeFirst[] = "Welcome line 0000000";

bool PrepareWelcome(Server* s) {
  std::string welcome;
  welcome.reserve(kWelcomeBytes + kWelcomeLineBytes);
  for (long i = 0; welcome.size() < kWelcomeBytes; ++i) {
    std::string line = Format("Welcome line %07ld ", i);
    line.resize(kWelcomeLineBytes - 1, 'w');
    welcome += line + "\n";
  }
  return s->WriteFile("welcome.txt", welcome);
}

std::string AttackWelcome(const Options&, Server* s) {
  // The first client never reads; the second comes once the server is busy with the first.
  int slow = Connect(s->port(), kGreetingSeconds, kSlowReceiveBytes);
  if (slow < 0) return "the first client could not connect";
  SleepS(0.5);
  std::vector<Conn> second(1);
  second[0].fd = Connect(s->port(), kGreetingSeconds);
  second[0].start = NowS();
  second[0].watch = NeedleCounter(kWelcomeFirst);
  if (second[0].fd < 0) return "the second client could not connect";
  Pump(&second, second[0].start + kSecondClientSeconds, [&] { return second[0].noticeAt < 0; });
  const Conn& c = second[0];
  std::string result = Format(
      "10 MB welcome.txt, a first client that never reads: the second client's first byte %s, "
      "the welcome's first line %s, its connect notice %s (%.1f MB received; waited %.0f s at "
      "most)",
      Since(c.start, c.firstByteAt, "never came").c_str(),
      Since(c.start, c.foundAt, "never came").c_str(),
      Since(c.start, c.noticeAt, "never came").c_str(), static_cast<double>(c.bytes) / 1e6,
      kSecondClientSeconds);
  close(slow);
  close(c.fd);
  return result;
}

// ---- 9: terminal escapes on the console ----------------------------------------------------

constexpr char kEscapes[] = "\x1b]0;owned\x07\x1b[2J escape bench";
constexpr double kConsoleSeconds = 3;

std::string AttackEscapes(const Options&, Server* s) {
  long esc0 = s->OutEscapes(), bel0 = s->OutBells();
  SendDatagram(s->port(), kEscapes);
  s->WaitOut("escape bench", kConsoleSeconds);
  SleepS(0.2);
  long escDatagram = s->OutEscapes() - esc0, belDatagram = s->OutBells() - bel0;
  long esc1 = s->OutEscapes();
  std::string line = std::string(kEscapes) + " QB999>APRS:>from the TNC\r";
  long reports = CountText(s->Out(), "Sent ");
  (void)!write(s->tnc(), line.data(), line.size());
  double end = NowS() + kConsoleSeconds;
  while (NowS() < end && CountText(s->Out(), "Sent ") == reports) SleepS(0.05);
  SleepS(0.2);
  long escTnc = s->OutEscapes() - esc1;
  return Format(
      "raw ESC bytes on the server's standard output: %ld for a datagram with ESC]0;..BEL and "
      "ESC[2J (BEL bytes %ld), %ld for a TNC line with them",
      escDatagram, belDatagram, escTnc);
}

// ---- 10: a bad record in the middle of the history file ------------------------------------

// The record that cannot be read: the one in the middle.
constexpr int kBadRecord = kHistoryRecords / 2;

bool PrepareBadRecord(Server* s) {
  return s->WriteFile("history.txt", HistoryFile(kHistoryRecords, kBadRecord));
}

std::string AttackBadRecord(const Options&, Server* s) {
  const int bad = kBadRecord;
  s->Key('q');
  double took = s->WaitExit(kSaveStopSeconds);
  std::string saved = s->ReadFile("history.txt");
  std::string aside = s->ReadFile("history.txt.bad");
  long inSaved = 0, inAside = 0, survived = 0;
  for (int i = 0; i < kHistoryRecords; ++i) {
    std::string mark = Format("QB%03d>", i);
    bool a = saved.find(mark) != std::string::npos;
    bool b = aside.find(mark) != std::string::npos;
    inSaved += a;
    inAside += b;
    survived += a || b;
  }
  std::string stop = took >= 0 ? "" : Format(" (no end within %.0f s)", kSaveStopSeconds);
  return Format(
      "record %d of %d unreadable: after the start and one save %ld of the %d lines survive "
      "(history.txt %ld, history.txt.bad %ld)%s",
      bad + 1, kHistoryRecords, survived, kHistoryRecords, inSaved, inAside, stop.c_str());
}

// ---- 11: a password file that is a FIFO, or very large -------------------------------------

constexpr double kFifoAnswerSeconds = 10;
constexpr size_t kLargePasswordBytes = 100 << 20;
constexpr double kLargeGuessSeconds = 30;

// A fresh session's answer to one password: the dialogue is begun first.
Answer LoginOnce(int port, const std::string& password, double seconds) {
  Answer a;
  int fd = Greeted(port);
  if (fd >= 0 && EnterDialogue(fd, kUser)) a = TypePassword(fd, password, seconds);
  if (fd >= 0) close(fd);
  return a;
}

bool PreparePasswordFifo(Server* s) { return mkfifo(s->Path("password.txt").c_str(), 0600) == 0; }

std::string AttackPasswordFifo(const Options&, Server* s) {
  Answer a = LoginOnce(s->port(), "guess", kFifoAnswerSeconds);
  // Is the server still serving others?
  int other = Greeted(s->port());
  if (other >= 0) close(other);
  return Format("FIFO as password.txt: a login got %s, another client %s",
                a.Text(kFifoAnswerSeconds).c_str(), other >= 0 ? "was served" : "got no greeting");
}

bool PreparePasswordLarge(Server* s) {
  std::string file;
  file.reserve(kLargePasswordBytes + 64);
  for (long i = 0; file.size() < kLargePasswordBytes; ++i) {
    file += Format("user%07ld password%07ld\n", i, i);
  }
  file += kPasswordFile;  // the login that works is on the last line
  return s->WriteFile("password.txt", file) && chmod(s->Path("password.txt").c_str(), 0600) == 0;
}

std::string AttackPasswordLarge(const Options&, Server* s) {
  Answer right = LoginOnce(s->port(), kPassword, kLargeGuessSeconds);
  Answer wrong = LoginOnce(s->port(), "wrong", kLargeGuessSeconds);
  return Format(
      "100 MB password.txt (the login on its last line): the right password %s, a wrong one %s",
      right.Text(kLargeGuessSeconds).c_str(), wrong.Text(kLargeGuessSeconds).c_str());
}

// ---- 12: dead peers -------------------------------------------------------------------------

// The timer of the TCP socket from localPort to remotePort in /proc/net/tcp: *kind is the
// kernel's timer code (0 none, 1 retransmit, 2 keepalive, 3 TIME_WAIT, 4 zero window probe)
// and *seconds its time left. FALSE when the socket is not listed.
bool SocketTimer(int localPort, int remotePort, int* kind, double* seconds) {
  FILE* f = fopen("/proc/net/tcp", "r");
  if (f == nullptr) return false;
  char line[512];
  bool found = false;
  while (!found && fgets(line, sizeof line, f) != nullptr) {
    unsigned local = 0, remote = 0, state = 0, tr = 0;
    unsigned long when = 0;
    if (sscanf(line, " %*u: %*8x:%x %*8x:%x %x %*x:%*x %x:%lx", &local, &remote, &state, &tr,
               &when) != 5) {
      continue;
    }
    if (static_cast<int>(local) != localPort || static_cast<int>(remote) != remotePort) continue;
    *kind = static_cast<int>(tr);
    *seconds = static_cast<double>(when) / static_cast<double>(sysconf(_SC_CLK_TCK));
    found = true;
  }
  fclose(f);
  return found;
}

std::string AttackDeadPeers(const Options&, Server* s) {
  int fd = Greeted(s->port());
  if (fd < 0) return "the client got no greeting";
  int kind = -1;
  double left = 0;
  bool listed = SocketTimer(s->port(), LocalPort(fd), &kind, &left);
  close(fd);
  std::string timer = !listed     ? "not found in /proc/net/tcp"
                      : kind == 2 ? Format("a keepalive timer, first probe in %.0f s", left)
                      : kind == 0 ? std::string("no timer (no keepalive)")
                                  : Format("timer kind %d (%.0f s)", kind, left);
  return "a peer that vanishes cannot be made on loopback without a network namespace; the "
         "server's socket of an idle client has " +
         timer;
}

// ---- 13: a client that never reads ----------------------------------------------------------

// What a client gets of one packet (its text, CR LF and the zero); the packets' gap when paced
// (long enough that each goes as a segment of its own, as at one packet a second); the limits
// of each part.
constexpr size_t kPacketBytes = 70;
constexpr double kPacedGapSeconds = 0.05;
constexpr long kFloodCapBytes = 16 << 20;
constexpr double kFloodSeconds = 90;
constexpr double kGrowthSeconds = 60;       // how long a client with the usual buffers is watched
constexpr int kFixedReceiveBytes = 16384;   // a client that sets its own receive buffer
constexpr int kPlateauPackets = 20;         // its queue not growing for this many packets
constexpr double kSilentWaitSeconds = 150;  // after the feed stops: the age limit (120 s) and some
constexpr char kDisconnected[] = " disconnected. ";

std::string PacketLine(long i) {
  std::string line = Format("NONRD>APRS:>packet %09ld ", i);
  line.resize(kPacketBytes - 3, 'p');
  return line + "\r";
}

// Bytes waiting in the receive queue of the client socket fd (what it has not read), or -1.
long Unread(int fd) {
  int n = 0;
  return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// The kernel's receive buffer of fd, in bytes of its memory (it grows for a client that did
// not set one), or -1.
long ReceiveBuffer(int fd) {
  int n = 0;
  socklen_t len = sizeof n;
  return getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &n, &len) == 0 ? n : -1;
}

// The most a receive buffer of this machine grows to (net.ipv4.tcp_rmem, its third figure),
// or -1.
long ReceiveBufferMax() {
  FILE* f = fopen("/proc/sys/net/ipv4/tcp_rmem", "r");
  long lo = 0, def = 0, max = -1;
  if (f != nullptr) {
    if (fscanf(f, "%ld %ld %ld", &lo, &def, &max) != 3) max = -1;
    fclose(f);
  }
  return max;
}

// A client that reads nothing once connected (receiveBytes > 0: with that receive buffer,
// else the usual ones); the watcher (w[0], which reads everything) sees it enter the table.
// -1 when it does not.
int SilentClient(Server* s, std::vector<Conn>* w, int receiveBytes = 0) {
  long noticesBefore = (*w)[0].notices.count();
  int fd = Connect(s->port(), kGreetingSeconds, receiveBytes);
  if (fd < 0) return -1;
  Pump(w, NowS() + kGreetingSeconds, [&] { return (*w)[0].notices.count() <= noticesBefore; });
  if ((*w)[0].notices.count() > noticesBefore) return fd;
  close(fd);
  return -1;
}

// One packet every kPacedGapSeconds while keepOn says so and the watcher sees no disconnect;
// each one has reached the client's kernel before the next goes.
void FeedPaced(Server* s, std::vector<Conn>* w, long* packets,
               const std::function<bool()>& keepOn) {
  long disconnects = (*w)[0].watch.count();
  double next = NowS();
  Pump(w, NowS() + kFloodSeconds, [&] {
    if ((*w)[0].watch.count() > disconnects || !keepOn()) return false;
    if (NowS() < next) return true;
    std::string line = PacketLine((*packets)++);
    (void)!write(s->tnc(), line.data(), line.size());
    next += kPacedGapSeconds;
    SleepS(kPacedGapSeconds / 2);
    return true;
  });
}

std::string AttackNonReader(const Options&, Server* s) {
  std::vector<Conn> w(1);
  w[0].fd = Greeted(s->port());
  if (w[0].fd < 0) return "the watcher got no greeting";
  w[0].watch = NeedleCounter(kDisconnected);
  long packets = 0;

  // 1. A flood, as fast as the TNC line takes the packets, until the slot is freed.
  int silent = SilentClient(s, &w);
  if (silent < 0) return "the client that never reads did not get in";
  double t0 = NowS();
  long fed = 0;
  Pump(&w, t0 + kFloodSeconds, [&] {
    if (w[0].watch.count() > 0 || fed >= kFloodCapBytes) return false;
    std::string burst;
    for (int k = 0; k < 64; ++k) burst += PacketLine(packets++);
    (void)!write(s->tnc(), burst.data(), burst.size());
    fed += 64 * static_cast<long>(kPacketBytes);
    return true;
  });
  std::string flood = Format("%s after %.2f MB written to the TNC line in %.1f s",
                             w[0].watch.count() > 0 ? "freed" : "not freed",
                             static_cast<double>(fed) / 1e6, NowS() - t0);
  close(silent);
  Pump(&w, NowS() + 2, Always);  // what the flood left in the TNC line and the queue goes by

  // 2. Paced, a client with the usual buffers: its kernel takes and acknowledges what it does
  // not read, and grows its buffer for it; how much memory it spends per byte taken.
  silent = SilentClient(s, &w);
  if (silent < 0) return "the second client that never reads did not get in";
  double growthEnd = NowS() + kGrowthSeconds;
  FeedPaced(s, &w, &packets, [&] { return NowS() < growthEnd; });
  long grownTaken = Unread(silent), grownBuffer = ReceiveBuffer(silent);
  close(silent);

  // 3. Paced, a client that set a small receive buffer of its own: once it is full the server
  // holds what follows; then no more packets, and the server must close it on its own.
  silent = SilentClient(s, &w, kFixedReceiveBytes);
  if (silent < 0) return "the third client that never reads did not get in";
  long taken = 0, flat = 0;
  double holdFrom = -1;
  FeedPaced(s, &w, &packets, [&] {
    long unread = Unread(silent);
    if (unread > taken) {
      taken = unread;
      flat = 0;
    } else if (flat++ == 0) {
      holdFrom = NowS();
    }
    return flat < kPlateauPackets;
  });
  long disconnects = w[0].watch.count();
  double closedAfter = -1;
  if (flat >= kPlateauPackets) {
    Pump(&w, NowS() + kSilentWaitSeconds, [&] { return w[0].watch.count() == disconnects; });
    if (w[0].watch.count() > disconnects) closedAfter = NowS() - holdFrom;
  }
  close(silent);
  close(w[0].fd);

  // At one packet a second a client takes what its buffers take in that many seconds, then the
  // server holds its packets until it closes it; without that close, until the flood's figure.
  const double perSecond = static_cast<double>(kPacketBytes);
  auto hours = [](double seconds) { return Format("%.0f s (%.1f h)", seconds, seconds / 3600); };
  std::string fixed =
      flat < kPlateauPackets ? std::string("its buffer never filled")
      : closedAfter >= 0
          ? Format(
                "closed %.1f s after the server began to hold packets, with no more traffic; "
                "at one packet a second held %s",
                closedAfter, hours(static_cast<double>(taken) / perSecond + closedAfter).c_str())
          : Format("not closed within %.0f s without traffic; at one packet a second held %s",
                   kSilentWaitSeconds, hours(static_cast<double>(taken + fed) / perSecond).c_str());
  // The usual buffers grow unread to the system's most: that much memory, at what a byte cost.
  long most = ReceiveBufferMax();
  std::string usual = "(its buffer could not be read)";
  if (grownTaken > 0 && grownBuffer > 0 && most > 0) {
    double perByte = static_cast<double>(grownBuffer) / static_cast<double>(grownTaken);
    double takes = static_cast<double>(most) / std::max(perByte, 1.0);
    usual = Format(
        "after %.0f s its kernel held %.0f KB unread in a buffer it grew to %.0f KB, and may grow "
        "it to the system's most (%.1f MB); at %.1f bytes of memory a byte taken that is %.1f MB "
        "before the server holds any, at one packet a second %s before the server's own limits "
        "begin",
        kGrowthSeconds, static_cast<double>(grownTaken) / 1e3,
        static_cast<double>(grownBuffer) / 1e3, static_cast<double>(most) / 1e6, perByte,
        takes / 1e6, hours(takes / perSecond).c_str());
  }
  return Format(
      "%zu-byte packets to a client that never reads. Flood: its slot %s. One every %.0f ms, a "
      "client with a %d-byte receive buffer: it took %.1f KB, then %s. A client with the usual "
      "buffers: %s",
      kPacketBytes, flood.c_str(), kPacedGapSeconds * 1000, kFixedReceiveBytes,
      static_cast<double>(taken) / 1e3, fixed.c_str(), usual.c_str());
}

// ---- The list ------------------------------------------------------------------------------

const Attack kAttacks[] = {
    {"ctrlr-slots", "connect and Ctrl-R, over and over: the client limit and descriptors",
     WriteWelcome, AttackCtrlRSlots},
    {"ctrlr-flood", "60 clients flood Ctrl-R and vanish: CPU and threads afterwards", WriteWelcome,
     AttackCtrlRFlood},
    {"backlog", "200 simultaneous connects: how many get their greeting", WriteWelcome,
     AttackBacklog},
    {"guessing", "wrong passwords as fast as possible", PrepareGuessing, AttackGuessing},
    {"passcode", "an APRS-IS login that is not the first line", nullptr, AttackPasscode},
    {"shutdown", "q with restore.tnc and a TNC that reads nothing", PrepareShutdown,
     AttackShutdown},
    {"symlink", "history.txt.tmp planted as a link to another file", PrepareSymlink, AttackSymlink},
    {"welcome", "a 10 MB welcome.txt and a client that never reads", PrepareWelcome, AttackWelcome},
    {"escapes", "terminal escapes in a datagram and a TNC line", nullptr, AttackEscapes},
    {"bad-record", "an unreadable record in the middle of history.txt", PrepareBadRecord,
     AttackBadRecord},
    {"password-fifo", "password.txt is a FIFO: a login's answer", PreparePasswordFifo,
     AttackPasswordFifo},
    {"password-large", "a 100 MB password.txt: the time of a check", PreparePasswordLarge,
     AttackPasswordLarge},
    {"dead-peers", "keepalive on the server's client sockets", nullptr, AttackDeadPeers},
    {"nonreader", "a client that never reads: how long it holds its slot", nullptr,
     AttackNonReader},
};

void Usage() {
  fprintf(stderr,
          "Usage: attack_tool SERVER (all | ATTACK...) [options]\n"
          "Runs each attack against the server binary SERVER, each in a fresh directory on a\n"
          "free port of 127.0.0.1, and prints one figure line per attack.\n"
          "  --nofile N            the server's descriptor limit (1024)\n"
          "  --guess-seconds S     each password-guessing run (20)\n"
          "  --settle-seconds S    after the Ctrl-R flood: how long to watch the threads (40)\n"
          "  --dialogue-seconds S  how long to wait for held dialogues to end (75)\n"
          "  --keep                keep each server's directory\n"
          "Attacks:\n");
  for (const Attack& a : kAttacks) fprintf(stderr, "  %-15s %s\n", a.name, a.what);
}

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto number = [&](double* v) {
      if (i + 1 >= argc) return false;
      *v = atof(argv[++i]);
      return *v > 0;
    };
    double v = 0;
    if (a == "--keep") {
      o->keep = true;
    } else if (a == "--nofile") {
      if (!number(&v)) return false;
      o->nofile = static_cast<long>(v);
    } else if (a == "--guess-seconds") {
      if (!number(&o->guessSeconds)) return false;
    } else if (a == "--settle-seconds") {
      if (!number(&o->settleSeconds)) return false;
    } else if (a == "--dialogue-seconds") {
      if (!number(&o->dialogueSeconds)) return false;
    } else if (a.rfind("--", 0) == 0) {
      fprintf(stderr, "attack_tool: unknown option %s\n", a.c_str());
      return false;
    } else if (o->server.empty()) {
      // The server starts in its own directory: the path must not depend on ours.
      char* full = realpath(a.c_str(), nullptr);
      if (full == nullptr) {
        fprintf(stderr, "attack_tool: %s: %s\n", a.c_str(), strerror(errno));
        return false;
      }
      o->server = full;
      free(full);
    } else if (a == "all") {
      for (const Attack& k : kAttacks) o->attacks.push_back(k.name);
    } else {
      bool known = false;
      for (const Attack& k : kAttacks) known = known || a == k.name;
      if (!known) {
        fprintf(stderr, "attack_tool: unknown attack %s\n", a.c_str());
        return false;
      }
      o->attacks.push_back(a);
    }
  }
  return !o->server.empty() && !o->attacks.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) {
    Usage();
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  // The attacks hold more connections than the server may: this side takes all it can have.
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur < static_cast<rlim_t>(kSlotAttackers + kBurstConnects + 100)) {
    fprintf(stderr, "attack_tool: only %llu descriptors here; ctrlr-slots will fall short\n",
            static_cast<unsigned long long>(limit.rlim_cur));
  }
  for (const std::string& name : o.attacks) {
    for (const Attack& a : kAttacks) {
      if (name != a.name) continue;
      double t0 = NowS();
      std::string figures;
      {
        // A fresh directory, port and TNC each time; the server is killed at the end.
        Server s(o);
        if (a.prepare != nullptr && !a.prepare(&s)) {
          figures = Format("could not prepare the directory: %s", strerror(errno));
        } else {
          std::string failed = s.Start();
          figures = failed.empty() ? a.run(o, &s) : "the server did not start: " + failed;
        }
      }
      printf("%-15s %s [%.0f s]\n", a.name, figures.c_str(), NowS() - t0);
      fflush(stdout);
    }
  }
  return 0;
}
