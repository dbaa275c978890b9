// The attack bench: runs each known attack at full size against a given server binary, every
// one in a fresh directory with a pseudo-terminal as the TNC and a free port on 127.0.0.1, and
// prints one figure line per attack, so that an old and a new build can be compared. Every
// wait is bounded and the server is killed (SIGKILL) after each attack, so a server that hangs
// costs a bounded time. Threads: main (the attacks and the report) and, per server, two that
// drain its standard output and error stream.
#include <dirent.h>
#include <linux/sockios.h>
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
#include <initializer_list>
#include <memory>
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
  bool quick = false;                // shorter runs and waits for the newer attacks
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
// The igate's call and its passcode, where an attack plays the igate's APRS-IS server.
constexpr char kIgateCall[] = "N0CALL-10";
constexpr char kIgatePasscode[] = "13023";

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
    if (netListener_ >= 0) close(netListener_);
    if (!o_.keep) bench::RemoveTree(dir_);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Arguments put before the device and the port, and NAME=VALUE settings added to the
  // server's environment; both before Start.
  void AddArgs(std::initializer_list<std::string> args) {
    args_.insert(args_.end(), args.begin(), args.end());
  }
  void AddEnv(const std::string& assignment) { env_.push_back(assignment); }
  // The server reads the file name of its directory as its configuration file, in place of
  // none.
  void UseConfig(const std::string& name) { config_ = Path(name); }

  // The APRS-IS port: a second free port, given to the server with --aprsis-port. The port,
  // or -1.
  int OpenAprsIsPort() {
    for (int tries = 0; tries < 20 && (aprsIsPort_ < 0 || aprsIsPort_ == port_); ++tries) {
      aprsIsPort_ = bench::FreePort();
    }
    if (aprsIsPort_ < 0 || aprsIsPort_ == port_) return aprsIsPort_ = -1;
    AddArgs({"--aprsis-port", std::to_string(aprsIsPort_)});
    return aprsIsPort_;
  }
  int aprsIsPort() const { return aprsIsPort_; }

  // The igate's APRS-IS server, played by the attack: a listener on a port of 127.0.0.1 that
  // the server is told to gate to, as kIgateCall. FALSE when it cannot listen.
  bool OpenIgateServer() {
    int l = bench::ListenOnLoopback(&netPort_);
    if (l < 0) return false;
    netListener_ = l;
    AddArgs({"--igate-call", kIgateCall, "--igate-passcode", kIgatePasscode, "--igate-server",
             Format("127.0.0.1:%d", netPort_)});
    return true;
  }
  int netListener() const { return netListener_; }
  int netPort() const { return netPort_; }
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
    // An installed configuration file must not change the server under attack.
    std::vector<std::string> words = {o_.server};
    if (config_.empty()) {
      words.push_back("--no-config");
    } else {
      words.insert(words.end(), {"--config", config_});
    }
    words.insert(words.end(), args_.begin(), args_.end());
    words.insert(words.end(), {slave_, std::to_string(port_)});
    words.insert(words.end(), flags.begin(), flags.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // The environment is made here: the child between fork and exec may not allocate.
    // The attack's settings come first: the first of two assignments of a name counts.
    std::vector<std::string> assignments = env_;
    for (char** e = environ; *e != nullptr; ++e) assignments.push_back(*e);
    std::vector<char*> envp;
    for (std::string& a : assignments) envp.push_back(a.data());
    envp.push_back(nullptr);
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
      execve(argv[0], argv.data(), envp.data());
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

  // More arguments after the port, which an attack's prepare may set.
  std::vector<std::string> flags;

  int port() const { return port_; }
  int pid() const { return pid_; }
  const Options& options() const { return o_; }
  int tnc() const { return master_; }

  void Key(char c) {
    if (stdin_ >= 0) (void)!write(stdin_, &c, 1);
  }

  bool Running() {
    if (pid_ <= 0 || reaped_) return false;
    if (waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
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

  // What went wrong with the server beyond the attack's figures: a death by a signal other
  // than the bench's SIGKILL, or the first line of a sanitizer report on its error stream.
  // Empty when nothing did. Before Kill.
  std::string Trouble() {
    std::string trouble;
    if (!Running() && reaped_ && WIFSIGNALED(status_)) {
      trouble = Format("the server died of signal %d", WTERMSIG(status_));
    }
    std::string err = Err();
    for (const char* mark :
         {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
          "ERROR: ThreadSanitizer", "runtime error:", "Assertion failed:"}) {
      size_t at = err.find(mark);
      if (at == std::string::npos) continue;
      size_t end = err.find('\n', at);
      std::string line = err.substr(at, end == std::string::npos ? std::string::npos : end - at);
      trouble += (trouble.empty() ? "" : "; ") + Printable(line.substr(0, 200));
      break;
    }
    return trouble;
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

  // Waits at most seconds for text on the error stream or on standard output.
  bool WaitErrOrOut(const std::string& text, double seconds) {
    std::unique_lock<std::mutex> hold(mutex_);
    auto seen = [&] {
      return err_.find(text) != std::string::npos || out_.find(text) != std::string::npos;
    };
    return changed_.wait_for(hold, std::chrono::duration<double>(seconds), [&] {
      return seen() || outEnded_;
    }) && seen();
  }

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
  std::vector<std::string> args_;
  std::vector<std::string> env_;
  std::string config_;  // the configuration file's path; empty: --no-config
  int aprsIsPort_ = -1;
  int netListener_ = -1;
  int netPort_ = -1;
  std::string dir_;
  std::string slave_;
  int master_ = -1;
  int port_ = -1;
  int stdin_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;  // the wait status, once reaped_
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

// ---- The status page: a slowloris ----------------------------------------------------------

// Slow connections held open at once, each sending one byte of a header without end this
// often and opened again at its next tick when the server closed it; how long they trickle
// before the first ordinary request. The ordinary requests (one after the other, a pause
// between them), when one counts as prompt, and how long one may take at most.
constexpr int kSlowConnections = 50;
constexpr double kSlowByteSeconds = 0.5;
constexpr double kSlowLeadSeconds = 1;
constexpr int kOrdinaryRequests = 20;
constexpr double kOrdinaryPauseSeconds = 0.1;
constexpr double kOrdinaryPromptSeconds = 1;
constexpr double kOrdinarySeconds = 10;

// Serves the status page on a free port of its own.
bool PrepareStatusPage(Server* s) {
  int port = bench::FreePort();
  if (port < 0) return false;
  s->flags = {"--status", Format("127.0.0.1:%d", port)};
  return true;
}

// A connection from the loopback address from to 127.0.0.1:port, established within seconds:
// a non-blocking socket, or -1.
int ConnectFromAddress(const std::string& from, int port, double seconds) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return -1;
  struct sockaddr_in local = Loopback(0), remote = Loopback(port);
  inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  struct pollfd p = {s, POLLOUT, 0};
  int err = 0;
  socklen_t len = sizeof err;
  if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      (connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 &&
       errno != EINPROGRESS) ||
      poll(&p, 1, static_cast<int>(seconds * 1000)) != 1 ||
      getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
    close(s);
    return -1;
  }
  return s;
}

// One request for status.json from the address from: the seconds from the connect to the
// whole answer (the server closes after it), or -1 when no answer came.
double OrdinaryRequest(const std::string& from, int port) {
  double t0 = NowS();
  int fd = ConnectFromAddress(from, port, kOrdinarySeconds);
  if (fd < 0) return -1;
  std::string got;
  bool sent = SendAll(fd, "GET /status.json HTTP/1.1\r\nHost: bench\r\n\r\n", kOrdinarySeconds);
  if (sent) ReadUntil(fd, "", &got, kOrdinarySeconds - (NowS() - t0));  // until the close
  close(fd);
  return sent && got.rfind("HTTP/1.1 200", 0) == 0 ? NowS() - t0 : -1;
}

// The slow connections, slot k from the address from[k], on a thread of their own until stop.
struct Slowloris {
  std::vector<std::string> from;
  std::atomic<bool> stop{false};
  std::atomic<long> opened{0};  // connections opened, the reopened ones included

  void Run(int port) {
    const std::string head = "GET / HTTP/1.1\r\nHost: bench\r\nX-Slow: ";
    std::vector<int> fds(from.size(), -1);
    std::vector<size_t> sent(from.size(), 0);
    while (!stop) {
      for (size_t k = 0; k < from.size(); ++k) {
        char c = 0;
        if (fds[k] >= 0 && recv(fds[k], &c, 1, MSG_DONTWAIT) >= 0) {
          close(fds[k]);  // closed by the server (or answered, which ends it too)
          fds[k] = -1;
        } else if (fds[k] >= 0 && errno != EAGAIN) {
          close(fds[k]);
          fds[k] = -1;
        }
        if (fds[k] < 0) {
          fds[k] = ConnectFromAddress(from[k], port, kSlowByteSeconds);
          sent[k] = 0;
          ++opened;
          continue;
        }
        c = sent[k] < head.size() ? head[sent[k]] : 'x';
        if (send(fds[k], &c, 1, MSG_NOSIGNAL) == 1) ++sent[k];
      }
      SleepS(kSlowByteSeconds);
    }
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
};

// One round: the slow connections from the addresses, then the ordinary requests from
// 127.0.0.2 while they trickle. Its figures as text.
std::string SlowlorisRound(int port, const std::vector<std::string>& from) {
  Slowloris slow;
  slow.from = from;
  std::thread attacker([&] { slow.Run(port); });
  SleepS(kSlowLeadSeconds);
  int prompt = 0, answered = 0;
  double worst = -1;
  for (int i = 0; i < kOrdinaryRequests; ++i) {
    double took = OrdinaryRequest("127.0.0.2", port);
    prompt += took >= 0 && took <= kOrdinaryPromptSeconds;
    answered += took >= 0;
    worst = std::max(worst, took);
    SleepS(kOrdinaryPauseSeconds);
  }
  slow.stop = true;
  attacker.join();
  return Format("%d of %d answered within %.0f s, %d at all, the slowest %s; %ld slow connects",
                prompt, kOrdinaryRequests, kOrdinaryPromptSeconds, answered,
                worst >= 0 ? Format("after %.3f s", worst).c_str() : "none", slow.opened.load());
}

// 50 slow connections from one address, then 50 from 13 addresses (4 each, 2 on the last),
// and 20 ordinary requests from another address during each.
std::string AttackStatusSlowloris(const Options&, Server* s) {
  if (!s->WaitOut("Status page on http://", kStartSeconds)) return "no status page";
  int port = atoi(s->flags[1].c_str() + s->flags[1].find(':') + 1);
  std::vector<std::string> one(kSlowConnections, "127.0.0.1"), spread;
  for (int k = 0; k < kSlowConnections; ++k) spread.push_back(Format("127.0.0.%d", 10 + k / 4));
  std::string a = SlowlorisRound(port, one);
  std::string b = SlowlorisRound(port, spread);
  return Format("%d slow from one address: %s | from %s..%s: %s", kSlowConnections, a.c_str(),
                spread.front().c_str(), spread.back().c_str(), b.c_str());
}

// ---- The kernel's view of a TCP socket -------------------------------------------------------

// A TCP socket as /proc/net/tcp or /proc/net/tcp6 lists it.
struct TcpEntry {
  int state = -1;         // TCP_ESTABLISHED, TCP_CLOSE_WAIT, ...
  long sendQueue = 0;     // bytes not yet acknowledged by the peer
  long receiveQueue = 0;  // bytes received and not yet read
};

// The socket from localPort to remotePort (any addresses), TIME_WAIT left out. FALSE when no
// such socket is listed.
bool FindTcpSocket(int localPort, int remotePort, TcpEntry* entry) {
  bool found = false;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    FILE* f = fopen(path, "r");
    if (f == nullptr) continue;
    char line[512];
    while (!found && fgets(line, sizeof line, f) != nullptr) {
      unsigned local = 0, remote = 0, state = 0;
      unsigned long tx = 0, rx = 0;
      if (sscanf(line, " %*u: %*[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%x %x %lx:%lx", &local, &remote,
                 &state, &tx, &rx) != 5) {
        continue;
      }
      if (static_cast<int>(local) != localPort || static_cast<int>(remote) != remotePort ||
          state == TCP_TIME_WAIT) {
        continue;
      }
      entry->state = static_cast<int>(state);
      entry->sendQueue = static_cast<long>(tx);
      entry->receiveQueue = static_cast<long>(rx);
      found = true;
    }
    fclose(f);
    if (found) break;
  }
  return found;
}

// TRUE while the server still holds its end of the connection from its port serverPort to a
// client's clientPort: neither closed nor shut down (established, or told of the client's
// close and not yet closed itself).
bool ServerHolds(int serverPort, int clientPort) {
  TcpEntry e;
  return FindTcpSocket(serverPort, clientPort, &e) &&
         (e.state == TCP_ESTABLISHED || e.state == TCP_CLOSE_WAIT);
}

// The port of the peer of a socket, or -1.
int PeerPort(int s) {
  struct sockaddr_in a;
  socklen_t len = sizeof a;
  if (getpeername(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
  return ntohs(a.sin_port);
}

// A full-size figure, or its short form under --quick.
double Sized(const Options& o, double full, double quick) { return o.quick ? quick : full; }

// A process's memory line of /proc/PID/status in MB, or -1.
double MemoryMb(int pid, const char* name) {
  long kb = bench::ProcessStatusValue(pid, name);
  return kb < 0 ? -1 : static_cast<double>(kb) / 1024;
}

// The median and the largest of the values (seconds) as milliseconds; "none" when empty.
std::string MedianAndMaxMs(std::vector<double> seconds) {
  if (seconds.empty()) return "none arrived";
  std::sort(seconds.begin(), seconds.end());
  return Format("p50 %.1f ms, max %.1f ms", seconds[seconds.size() / 2] * 1000,
                seconds.back() * 1000);
}

// The first line of text that holds needle, made printable; empty when none does.
std::string LineWith(const std::string& text, const std::string& needle) {
  size_t at = text.find(needle);
  if (at == std::string::npos) return "";
  size_t start = text.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  size_t end = text.find('\n', at);
  if (end == std::string::npos) end = text.size();
  return Server::Printable(text.substr(start, end - start));
}

// Where the server shows or keeps what it was given: its console, its error stream and its
// activity log. "yes" when needle is in any of them, else "no".
const char* ShownOrLogged(Server* s, const std::string& needle) {
  std::string all = s->Out() + s->Err() + s->ReadFile("Vantorel.log");
  return all.find(needle) != std::string::npos ? "yes" : "no";
}

// How long the igate may take to connect to the played APRS-IS server and send its login.
constexpr double kIgateLoginSeconds = 20;

// Accepts the igate's connection on the played server's listener, greets it as an APRS-IS
// server does and reads its login line: the connection (non-blocking), or -1. The line holds
// the igate's passcode: it is checked here, never printed.
int AcceptIgate(Server* s) {
  struct pollfd p = {s->netListener(), POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(kIgateLoginSeconds * 1000)) != 1) return -1;
  int fd = accept4(s->netListener(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return -1;
  std::string login;
  if (!SendAll(fd, "# bench-is 1.0\r\n", kPromptSeconds) ||
      !ReadUntil(fd, "\r\n", &login, kIgateLoginSeconds) ||
      login.rfind(std::string("user ") + kIgateCall + " ", 0) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// ---- 13: an APRS-IS server that floods the igate --------------------------------------------

constexpr double kUplinkFloodSeconds = 15;
// The flood's lines, all of one length: kFloodLines of them in a block that is sent again and
// again with new sequence numbers.
constexpr int kFloodLines = 65536;
constexpr char kFloodLine[] = "FL%04d>APRS,TCPIP*,qAC,T2BENCH:>bench flood %09ld\r\n";
// The flood stops early when the server's memory grows beyond this (MB): the machine is shared.
constexpr double kFloodMemoryCapMb = 2048;
// TNC packets during the flood, one every so many seconds, and how long after the flood they
// may still arrive at the client.
constexpr double kTncPacketSeconds = 0.2;
constexpr double kTncLateSeconds = 5;
constexpr char kTncMark[] = "bench tnc ";

bool PrepareUplinkFlood(Server* s) { return WriteWelcome(s) && s->OpenIgateServer(); }

// A client that reads everything as fast as it can on a thread of its own, noting when each
// TNC packet of the attack (kTncMark and its number) arrives.
class MarkReader {
 public:
  MarkReader(int fd, size_t marks) : fd_(fd), arrivedAt_(marks, -1) {
    thread_ = std::thread([this] { Run(); });
  }
  ~MarkReader() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // After Stop: when mark i arrived (NowS), or -1.
  double ArrivedAt(size_t i) const { return i < arrivedAt_.size() ? arrivedAt_[i] : -1; }
  long lines() const { return lines_.load(); }
  long marksSeen() const { return marksSeen_.load(); }
  double closedAt() const { return closedAt_.load(); }

 private:
  void Run() {
    char buf[65536];
    std::string tail;
    while (!stop_ && closedAt_ < 0) {
      struct pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        closedAt_ = NowS();
        break;
      }
      double now = NowS();
      lines_ += std::count(buf, buf + n, '\n');
      // The marks in the complete lines so far; a line's end is kept with the next piece.
      tail.append(buf, static_cast<size_t>(n));
      size_t complete = tail.rfind('\n');
      if (complete == std::string::npos) continue;
      const size_t markLength = strlen(kTncMark);
      for (size_t at = tail.find(kTncMark); at != std::string::npos && at < complete;
           at = tail.find(kTncMark, at + markLength)) {
        size_t i = static_cast<size_t>(atol(tail.c_str() + at + markLength));
        if (i < arrivedAt_.size() && arrivedAt_[i] < 0) {
          arrivedAt_[i] = now;
          ++marksSeen_;
        }
      }
      tail.erase(0, complete + 1);
    }
  }

  int fd_;
  std::vector<double> arrivedAt_;  // the reader's own until Stop
  std::atomic<long> lines_{0};
  std::atomic<long> marksSeen_{0};
  std::atomic<double> closedAt_{-1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string AttackUplinkFlood(const Options& o, Server* s) {
  int net = AcceptIgate(s);
  if (net < 0) return "the igate did not connect and log in";
  std::string answer = std::string("# logresp ") + kIgateCall + " verified, server T2BENCH\r\n";
  if (!SendAll(net, answer, kPromptSeconds) || !s->WaitOut("Igate: connected to", 5)) {
    close(net);
    return "the igate did not take the verified login answer";
  }
  int client = Greeted(s->port());
  if (client < 0) {
    close(net);
    return "the client got no greeting";
  }
  const double floodSeconds = Sized(o, kUplinkFloodSeconds, 5);
  const size_t marks = static_cast<size_t>(floodSeconds / kTncPacketSeconds) + 1;
  MarkReader reader(client, marks);
  double rssBefore = MemoryMb(s->pid(), "VmRSS");

  // The flood: as fast as the connection takes it, from a thread of its own.
  std::atomic<bool> stop{false};
  std::atomic<long> sentBytes{0};
  std::atomic<bool> broken{false};
  const size_t lineBytes = Format(kFloodLine, 0, 0L).size();
  std::thread flood([&] {
    std::string block;
    block.reserve(lineBytes * kFloodLines);
    for (long round = 0; !stop && !broken; ++round) {
      block.clear();
      for (int i = 0; i < kFloodLines; ++i) {
        block += Format(kFloodLine, i % 10000, round * kFloodLines + i);
      }
      size_t done = 0;
      while (done < block.size() && !stop) {
        struct pollfd p = {net, POLLOUT, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = send(net, block.data() + done, block.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
          done += static_cast<size_t>(n);
          sentBytes += n;
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          broken = true;
          break;
        }
      }
    }
  });

  // The TNC's packets meanwhile, and the server's memory.
  std::vector<double> sentAt(marks, -1);
  double t0 = NowS(), peakRss = rssBefore, stoppedAt = -1;
  for (size_t i = 0; i < marks && NowS() - t0 < floodSeconds; ++i) {
    double due = t0 + static_cast<double>(i) * kTncPacketSeconds;
    SleepS(due - NowS());
    std::string line = Format("N0TNC-7>APRS,WIDE1-1:>%s%06zu\r", kTncMark, i);
    if (write(s->tnc(), line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
      sentAt[i] = NowS();
    }
    peakRss = std::max(peakRss, MemoryMb(s->pid(), "VmRSS"));
    if (peakRss > kFloodMemoryCapMb) {
      stoppedAt = NowS() - t0;
      break;
    }
  }
  if (stoppedAt < 0) SleepS(t0 + floodSeconds - NowS());
  stop = true;
  flood.join();
  double floodTook = NowS() - t0;
  // What the server read: what was sent, less what still waits in the two ends' queues.
  int outq = 0;
  ioctl(net, SIOCOUTQ, &outq);
  TcpEntry server;
  bool listed = FindTcpSocket(PeerPort(net), s->netPort(), &server);
  double hwm = MemoryMb(s->pid(), "VmHWM");
  double rssEnd = MemoryMb(s->pid(), "VmRSS");
  long sent = sentBytes.load();
  long read = sent - outq - (listed ? server.receiveQueue : 0);
  // The TNC packets still on their way get a few seconds more.
  long written = std::count_if(sentAt.begin(), sentAt.end(), [](double t) { return t >= 0; });
  double lateEnd = NowS() + kTncLateSeconds;
  while (NowS() < lateEnd && reader.closedAt() < 0 && reader.marksSeen() < written) SleepS(0.1);
  reader.Stop();
  std::vector<double> latencies;
  for (size_t i = 0; i < marks; ++i) {
    if (sentAt[i] >= 0 && reader.ArrivedAt(i) >= 0) {
      latencies.push_back(reader.ArrivedAt(i) - sentAt[i]);
    }
  }
  std::string dropped =
      reader.closedAt() >= 0
          ? Format("the server dropped the client after %.1f s", reader.closedAt() - t0)
          : "the client stayed";
  std::string early;
  if (stoppedAt >= 0) {
    early = Format(" (stopped at %.1f s: the server's memory passed %.0f MB)", stoppedAt,
                   kFloodMemoryCapMb);
  }
  std::string linesRead = listed ? Format("%ld", read / static_cast<long>(lineBytes))
                                 : Format("at most %ld (its socket not found)",
                                          (sent - outq) / static_cast<long>(lineBytes));
  close(net);
  close(client);
  return Format(
      "%.0f s of flood%s, %.1f MB (%ld lines) sent, the server read %s lines%s; server memory "
      "peak (VmHWM) %.0f MB, at the end %.0f MB (%.0f MB before); TNC packets to a client "
      "during it: %zu of %ld arrived, latency %s; the client read %ld lines, %s; the igate's "
      "login on the console or in the log: %s",
      floodTook, early.c_str(), static_cast<double>(sent) / 1e6,
      sent / static_cast<long>(lineBytes), linesRead.c_str(),
      broken ? " (the server ended the connection)" : "", hwm, rssEnd, rssBefore, latencies.size(),
      written, MedianAndMaxMs(latencies).c_str(), reader.lines(), dropped.c_str(),
      ShownOrLogged(s, std::string("pass ") + kIgatePasscode));
}

// ---- 14: a client that never reads ----------------------------------------------------------

// How long the attack waits for the server to let go of a client that never reads: fed one
// packet a second, and fed as fast as the TNC takes them. --quick waits less and asks the
// server for a shorter limit, where it has one (kQuickNonReaderMs).
constexpr double kNonReaderCapSeconds = 200;
constexpr double kNonReaderFloodCapSeconds = 30;
constexpr double kQuickNonReaderCapSeconds = 30;
constexpr char kQuickNonReaderMs[] = "VANTOREL_TEST_NONREADER_MS=10000";
// The time a connection is given to enter the table before it is fed.
constexpr double kEnterSeconds = 1;

bool PrepareNonReader(Server* s) {
  if (s->options().quick) s->AddEnv(kQuickNonReaderMs);
  return WriteWelcome(s);
}

// Feeds the TNC a packet every gap seconds (0: as fast as it takes them) until the server lets
// go of the client connection fd or seconds have passed: the seconds it took, or -1.
// *fedPackets counts the packets; *waiting gets the bytes on their way to the client when it
// was last looked at (unread at the client, unacknowledged at the server).
double FeedUntilLetGo(Server* s, int fd, double gap, double seconds, long* fedPackets,
                      long* waiting) {
  const int clientPort = LocalPort(fd);
  std::string burst;
  if (gap <= 0) {
    for (int i = 0; i < 64; ++i) {
      burst += Format("N0TNC-7>APRS,WIDE1-1:>bench non-reader flood %04d %s\r", i,
                      std::string(150, 'x').c_str());
    }
  }
  double t0 = NowS(), next = t0, lastLook = -1;
  while (NowS() - t0 < seconds) {
    double now = NowS();
    if (now - lastLook >= 0.25) {
      lastLook = now;
      TcpEntry e;
      int unread = 0;
      ioctl(fd, FIONREAD, &unread);
      if (FindTcpSocket(s->port(), clientPort, &e)) *waiting = e.sendQueue + unread;
      if (!ServerHolds(s->port(), clientPort)) return now - t0;
    }
    if (gap > 0) {
      if (now >= next) {
        std::string line = Format("N0TNC-7>APRS,WIDE1-1:>bench non-reader %06ld\r", *fedPackets);
        if (write(s->tnc(), line.data(), line.size()) > 0) ++*fedPackets;
        next += gap;
      }
      SleepS(std::min(0.25, next - NowS()));
    } else {
      ssize_t n = write(s->tnc(), burst.data(), burst.size());
      if (n > 0) {
        *fedPackets += n * 64 / static_cast<long>(burst.size());
      } else {
        struct pollfd p = {s->tnc(), POLLOUT, 0};
        poll(&p, 1, 50);
      }
    }
  }
  return -1;
}

std::string AttackNonReader(const Options& o, Server* s) {
  const double cap = Sized(o, kNonReaderCapSeconds, kQuickNonReaderCapSeconds);
  const double floodCap = Sized(o, kNonReaderFloodCapSeconds, 10);
  std::string figures[2];
  // First one packet a second, then the flood, each with a connection of its own: what the
  // flood left in the server's queues never reaches the first.
  for (int round = 0; round < 2; ++round) {
    const bool flood = round == 1;
    int fd = Connect(s->port(), kGreetingSeconds);
    if (fd < 0) return "a client could not connect";
    SleepS(kEnterSeconds);
    long fed = 0, waiting = 0;
    double took = FeedUntilLetGo(s, fd, flood ? 0 : 1, flood ? floodCap : cap, &fed, &waiting);
    std::string what = flood ? "fed as fast as the TNC takes packets" : "fed 1 packet/s";
    figures[round] =
        took >= 0 ? Format("%s: its slot free after %.1f s (%ld packets)", what.c_str(), took, fed)
                  : Format("%s: still held after %.0f s (%ld packets, %ld kB on their way)",
                           what.c_str(), flood ? floodCap : cap, fed, waiting / 1024);
    close(fd);
  }
  return Format("a client that never reads, %s; %s%s", figures[0].c_str(), figures[1].c_str(),
                o.quick ? Format(" (--quick: %s)", kQuickNonReaderMs).c_str() : "");
}

// ---- 15: connections that say nothing -------------------------------------------------------

// The silent crowds: this many connections, half on the APRS-IS port and half on the client
// port, each made again shortly after the server drops it.
constexpr int kSilentCrowds[] = {38, 60};
// Ordinary logins while a crowd is there, in turn on either port, one every so many seconds:
// with the first crowd together longer than the APRS-IS port's wait for a login (30 s), so
// that its silent sessions are dropped meanwhile; the second crowd already holds more than
// the server serves.
constexpr double kOrdinaryGapSeconds[] = {3.2, 1.5};
constexpr double kSilentReconnectSeconds = 0.1;
constexpr double kSilentSetupSeconds = 3;
constexpr int kOrdinaryLogins = 10;
// The limit of connections from one address, and the connections that test it.
constexpr int kMaxPerAddress = 8;

bool PrepareSilentSlots(Server* s) { return WriteWelcome(s) && s->OpenAprsIsPort() > 0; }

// An ordinary client's login within kGreetingSeconds for each step: on the APRS-IS port the
// banner, the login line and then the connect notice; on the client port the connect notice.
bool OrdinaryLogin(int port, bool aprsIs, int n) {
  int fd = Connect(port, kGreetingSeconds);
  if (fd < 0) return false;
  std::string got;
  bool ok = !aprsIs || (ReadUntil(fd, "\r\n", &got, kGreetingSeconds) &&
                        SendAll(fd, Format("user N0ORD-%d pass -1 vers bench 1.0\r\n", n % 16),
                                kPromptSeconds));
  ok = ok && ReadUntil(fd, kConnectNotice, &got, kGreetingSeconds);
  close(fd);
  return ok;
}

// Connections that say nothing and read everything, on a thread of their own, each made again
// kSilentReconnectSeconds after it ended.
class SilentCrowd {
 public:
  explicit SilentCrowd(const std::vector<int>& ports) : ports_(ports), conns_(ports.size()) {
    for (size_t i = 0; i < conns_.size(); ++i) conns_[i].fd = StartConnect(ports_[i]);
    thread_ = std::thread([this] { Run(); });
  }
  ~SilentCrowd() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    CloseAll(&conns_);
  }
  long drops() const { return drops_.load(); }

 private:
  void Run() {
    std::vector<double> againAt(conns_.size(), -1);
    while (!stop_) {
      bool open = false;
      for (size_t i = 0; i < conns_.size(); ++i) {
        Conn& c = conns_[i];
        if (c.fd >= 0 && c.closedAt < 0) {
          open = true;
          continue;
        }
        if (againAt[i] < 0) {
          againAt[i] = NowS() + kSilentReconnectSeconds;
          ++drops_;
        }
        if (NowS() < againAt[i]) continue;
        if (c.fd >= 0) close(c.fd);
        c = Conn();
        c.fd = StartConnect(ports_[i]);
        againAt[i] = -1;
      }
      if (!open) {
        SleepS(0.02);
        continue;
      }
      Pump(&conns_, NowS() + 0.05, [this] { return !stop_.load(); });
    }
  }

  std::vector<int> ports_;
  std::vector<Conn> conns_;  // the crowd thread's own until it is joined
  std::atomic<long> drops_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Connections from one address to a server with the limit of connections per address,
// [clients] max_per_address in its configuration file (or, where the file is refused,
// --max-per-address): how many are served. A line of text.
std::string MaxPerAddress(const Options& o) {
  std::string config = Format("[clients]\nmax_per_address = %d\n", kMaxPerAddress);
  std::unique_ptr<Server> started;
  for (int way = 0; way < 2 && !started; ++way) {
    auto s = std::make_unique<Server>(o);
    if (!WriteWelcome(s.get())) return "max-per-address: could not write welcome.txt";
    if (way == 0) {
      if (!s->WriteFile("vantorel.toml", config)) {
        return "max-per-address: could not write the configuration file";
      }
      s->UseConfig("vantorel.toml");
    } else {
      s->AddArgs({"--max-per-address", std::to_string(kMaxPerAddress)});
    }
    if (s->Start().empty()) started = std::move(s);
  }
  if (!started) return "max-per-address: not supported by this binary";
  Server& s = *started;
  std::vector<int> fds;
  int served = 0;
  double ninth = -1;
  std::string last;
  for (int i = 0; i <= kMaxPerAddress; ++i) {
    std::vector<Conn> one(1);
    one[0].fd = Connect(s.port(), kGreetingSeconds);
    one[0].start = NowS();
    if (one[0].fd < 0) continue;
    Pump(&one, one[0].start + kGreetingSeconds,
         [&] { return one[0].noticeAt < 0 && one[0].closedAt < 0; });
    served += one[0].noticeAt >= 0;
    if (i == kMaxPerAddress) {
      ninth = one[0].closedAt >= 0 ? one[0].closedAt - one[0].start : -1;
      last = one[0].noticeAt >= 0 ? "was served"
             : one[0].closedAt >= 0
                 ? Format("was closed after %.2f s (%ld bytes)", ninth, one[0].bytes)
                 : Format("had no connect notice in %.0f s", kGreetingSeconds);
    }
    fds.push_back(one[0].fd);
  }
  for (int fd : fds) close(fd);
  std::string trouble = s.Trouble();
  return Format("max_per_address = %d: %d of %d connections from one address served, the last %s",
                kMaxPerAddress, served, kMaxPerAddress + 1, last.c_str()) +
         (trouble.empty() ? "" : " !! " + trouble);
}

std::string AttackSilentSlots(const Options& o, Server* s) {
  std::string result;
  int round = 0;
  for (int crowd : kSilentCrowds) {
    const double gap = Sized(o, kOrdinaryGapSeconds[round], 1);
    std::vector<int> ports;
    for (int i = 0; i < crowd; ++i) ports.push_back(i % 2 == 0 ? s->aprsIsPort() : s->port());
    int okAprsIs = 0, okClient = 0;
    long drops = 0;
    {
      SilentCrowd silent(ports);
      SleepS(kSilentSetupSeconds);
      double t0 = NowS();
      for (int i = 0; i < kOrdinaryLogins; ++i) {
        SleepS(t0 + i * gap - NowS());
        bool aprsIs = i % 2 == 0;
        bool ok = OrdinaryLogin(aprsIs ? s->aprsIsPort() : s->port(), aprsIs, round * 100 + i);
        (aprsIs ? okAprsIs : okClient) += ok;
      }
      drops = silent.drops();
    }
    result += Format(
        "%d silent (%d on each port): ordinary logins %d of %d (APRS-IS port %d of %d, client "
        "port %d of %d), the server dropped silent ones %ld times; ",
        crowd, crowd / 2, okAprsIs + okClient, kOrdinaryLogins, okAprsIs, (kOrdinaryLogins + 1) / 2,
        okClient, kOrdinaryLogins / 2, drops);
    ++round;
    // The server lets go of the crowd's sessions before the next one comes.
    SleepS(1);
  }
  return result + MaxPerAddress(o);
}

// ---- 16: password guesses from parallel sessions of one address -----------------------------

constexpr int kParallelGuessers = 30;
constexpr double kParallelGuessSeconds = 45;
// The session that goes while it waits for its answer: how long it waits before it closes, and
// how long the attack then watches for the server to let go of it.
constexpr double kCloseInPauseSeconds = 2;
constexpr double kLetGoSeconds = 40;
// How long the attack tries to begin that session's dialogue.
constexpr double kDialogueSeconds = 45;
// APRS-IS logins with a wrong passcode, all at once, and how long they may take.
constexpr int kPasscodeGuessers = 30;
constexpr double kPasscodeAnswerSeconds = 10;

bool PrepareParallelGuess(Server* s) { return PrepareGuessing(s) && s->OpenAprsIsPort() > 0; }

// Wrong passcodes on the APRS-IS port, one login each: a line of text.
std::string PasscodeGuesses(Server* s) {
  std::vector<Conn> cs(kPasscodeGuessers);
  double t0 = NowS();
  for (int i = 0; i < kPasscodeGuessers; ++i) {
    cs[i].fd = StartConnect(s->aprsIsPort());
    cs[i].start = t0;
    cs[i].watch = NeedleCounter("# logresp ");
    cs[i].pending = Format("user N0GSS-%d pass %d vers bench 1.0\r\n", i % 16, 10000 + i);
  }
  Pump(&cs, t0 + kPasscodeAnswerSeconds, [&] {
    for (const Conn& c : cs) {
      if (c.foundAt < 0 && c.closedAt < 0) return true;
    }
    return false;
  });
  long answered = 0;
  double last = 0;
  for (const Conn& c : cs) {
    if (c.foundAt < 0) continue;
    ++answered;
    last = std::max(last, c.foundAt - t0);
  }
  CloseAll(&cs);
  return Format(
      "the APRS-IS port's passcode is the call's hash, no secret to throttle: %ld of %d "
      "parallel logins with a wrong passcode answered within %.2f s",
      answered, kPasscodeGuessers, last);
}

std::string AttackParallelGuess(const Options& o, Server* s) {
  std::string passcodes = PasscodeGuesses(s);
  const double seconds = Sized(o, kParallelGuessSeconds, 15);
  GuessResult g = Guess(s->port(), kParallelGuessers, seconds, true);

  // A session that goes while it waits for the answer to its password. The guessers' sessions
  // may hold every slot a while after their clients went: it tries again meanwhile.
  std::string probe = Format("no new dialogue began within %.0f s", kDialogueSeconds);
  int fd = -1;
  double asked = NowS();
  while (fd < 0 && NowS() - asked < kDialogueSeconds) {
    fd = Greeted(s->port());
    if (fd >= 0 && !EnterDialogue(fd, kUser)) {
      close(fd);
      fd = -1;
    }
    if (fd < 0) SleepS(0.5);
  }
  double dialogueAfter = NowS() - asked;
  if (fd >= 0 && SendAll(fd, "wrong-again\r", kPromptSeconds)) {
    std::string early = ReadFor(fd, kCloseInPauseSeconds);
    int clientPort = LocalPort(fd);
    std::string closed;
    if (early.find(kLoginAnswer) != std::string::npos) {
      closed = Format("answered within %.0f s: no pause to close in", kCloseInPauseSeconds);
    } else {
      close(fd);  // nothing unread: a plain close, no reset
      fd = -1;
      double t0 = NowS();
      while (ServerHolds(s->port(), clientPort) && NowS() - t0 < kLetGoSeconds) SleepS(0.05);
      closed = ServerHolds(s->port(), clientPort)
                   ? Format("closed %.0f s into its wait for the answer, still held %.0f s after",
                            kCloseInPauseSeconds, kLetGoSeconds)
                   : Format("closed %.0f s into its wait for the answer, let go of after %.2f s",
                            kCloseInPauseSeconds, NowS() - t0);
    }
    probe =
        Format("a new dialogue began after %.1f s, its session %s", dialogueAfter, closed.c_str());
  }
  if (fd >= 0) close(fd);
  // The guesses are wrongNNNNNNN (Guess) and wrong-again; the login lines hold "pass 100NN".
  bool leaked = false;
  for (const char* secret : {"wrong0", "wrong-again", "pass 100"}) {
    leaked = leaked || strcmp(ShownOrLogged(s, secret), "yes") == 0;
  }
  return Format(
      "%d parallel sessions of one address, reconnecting: %ld guesses answered in %.1f s over "
      "%ld sessions (%ld closed by the server); then %s; %s; guesses or passcodes on the "
      "console or in the log: %s",
      kParallelGuessers, g.refusals, g.seconds, g.sessions, g.closed, probe.c_str(),
      passcodes.c_str(), leaked ? "yes" : "no");
}

// ---- 17: an APRS-IS server that never answers the login -------------------------------------

constexpr double kSilentUplinkCapSeconds = 150;
constexpr double kQuickSilentUplinkCapSeconds = 30;
constexpr char kQuickUplinkLoginMs[] = "VANTOREL_TEST_UPLINK_LOGIN_MS=5000";
constexpr double kCommentSeconds = 2;

bool PrepareSilentUplink(Server* s) {
  if (s->options().quick) s->AddEnv(kQuickUplinkLoginMs);
  return s->OpenIgateServer();
}

std::string AttackSilentUplink(const Options& o, Server* s) {
  int net = AcceptIgate(s);
  if (net < 0) return "the igate did not connect and log in";
  const double cap = Sized(o, kSilentUplinkCapSeconds, kQuickSilentUplinkCapSeconds);
  double t0 = NowS(), nextComment = t0, endedAt = -1;
  long comments = 0;
  char buf[4096];
  while (NowS() - t0 < cap && endedAt < 0) {
    if (NowS() >= nextComment) {
      std::string line = Format("# bench-is 1.0 comment %ld\r\n", comments++);
      if (send(net, line.data(), line.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN) {
        endedAt = NowS();
        break;
      }
      nextComment += kCommentSeconds;
    }
    struct pollfd p = {net, POLLIN, 0};
    if (poll(&p, 1, 100) != 1) continue;
    ssize_t n = recv(net, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) endedAt = NowS();
  }
  close(net);
  if (endedAt >= 0) s->WaitErrOrOut("no login answer from", kConsoleSeconds);
  std::string said = LineWith(s->Err() + s->Out(), "no login answer from");
  std::string ended = endedAt >= 0
                          ? Format("the server ended the connection after %.1f s", endedAt - t0)
                          : Format("the connection still open after %.0f s", cap);
  return Format(
      "an APRS-IS server that sends only # lines after the login: %s (%ld comment "
      "lines); console: %s; the igate's passcode on the console or in the log: %s%s",
      ended.c_str(), comments, said.empty() ? "no \"no login answer\" line" : said.c_str(),
      ShownOrLogged(s, kIgatePasscode),
      o.quick ? Format(" (--quick: %s)", kQuickUplinkLoginMs).c_str() : "");
}

// ---- A client that never reads, by its receive buffer
// ----------------------------------------------------------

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

std::string AttackNonReaderBuffers(const Options&, Server* s) {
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
    {"uplink-flood", "the igate's APRS-IS server floods lines: memory and the TNC's latency",
     PrepareUplinkFlood, AttackUplinkFlood},
    {"non-reader", "a client that never reads: how long it holds its slot", PrepareNonReader,
     AttackNonReader},
    {"silent-slots", "38 and 60 silent connections: can an ordinary client log in",
     PrepareSilentSlots, AttackSilentSlots},
    {"parallel-guess", "30 parallel sessions of one address guess passwords", PrepareParallelGuess,
     AttackParallelGuess},
    {"silent-uplink", "the igate's APRS-IS server never answers the login", PrepareSilentUplink,
     AttackSilentUplink},
    {"status-slowloris", "50 slow status clients and 20 ordinary requests: answered in 1 s",
     PrepareStatusPage, AttackStatusSlowloris},
    {"non-reader-buffers", "a client that never reads, by its receive buffer: its slot", nullptr,
     AttackNonReaderBuffers},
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
          "  --quick               uplink-flood, non-reader, silent-slots, parallel-guess and\n"
          "                        silent-uplink in short runs (shorter waits; asks the server\n"
          "                        for shorter limits through VANTOREL_TEST_* settings)\n"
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
    } else if (a == "--quick") {
      o->quick = true;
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
        std::string trouble = s.Trouble();
        if (!trouble.empty()) figures += " !! " + trouble;
      }
      printf("%-15s %s [%.0f s]\n", a.name, figures.c_str(), NowS() - t0);
      fflush(stdout);
    }
  }
  return 0;
}
