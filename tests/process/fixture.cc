// The process-test fixture: a server process in its own directory, with a pseudo-terminal as
// its TNC and pipes for its console.
#include "fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

// Runs a server under test as a child process and gives tests the sockets, files and waits they
// need around it. The constructor picks ports, opens the pseudo-terminal and writes the test's
// files. Start then builds the command line, spawns the server through a launcher and hands its
// two output pipes to reader threads. Those threads append to strings guarded by one mutex and
// signal a condition variable, on which the wait methods sleep. An exit status is collected once,
// after which the readers are joined and the error stream is searched for sanitizer reports. The
// free functions below work without a server object, and many of them report trouble as a test
// failure and return -1, 0 or an empty string.
extern char** environ;

// Counts on the steady clock, so a change of the system time cannot stretch or cut a deadline. The
// value has a meaning only as a difference to another one.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {

// remove deletes a file or an empty directory, so the walk must visit the contents before their
// directory. A result other than 0 ends the walk.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

}  // namespace

// The order matters: the ports and the terminal's name must be known before the files are written,
// because the files may hold marks for them. SIGPIPE is ignored for the whole test process, so
// that a write to a server that has gone fails with EPIPE instead of ending the test.
ServerProcess::ServerProcess(ServerOptions options) : options_(std::move(options)) {
  signal(SIGPIPE, SIG_IGN);
  dir_ = MakeTempDir("vantorel-test-");
  if (dir_.empty()) return;
  port_ = FreePort();
  // A port of 0 counts as not chosen yet; the loop goes on until the port differs from the
  // server's own.
  while (options_.aprsIsPort && (aprs_is_port_ == 0 || aprs_is_port_ == port_)) {
    aprs_is_port_ = FreePort();
    if (aprs_is_port_ == 0) break;  // FreePort has failed the test
  }
  while (options_.statusPage &&
         (status_port_ == 0 || status_port_ == port_ || status_port_ == aprs_is_port_)) {
    status_port_ = FreePort();
    // Without this a failing FreePort would keep the loop running for ever.
    if (status_port_ == 0) break;
  }

  OpenTnc();
  for (const auto& [name, bytes] : options_.files) WriteFile(name, WithPlaceholders(name, bytes));
}

std::string ServerProcess::WithPlaceholders(const std::string& name, std::string bytes) const {
  // The length test comes first because size() - 5 would wrap round for a short name such as
  // "a.c", and compare would throw.
  if (name.size() < 5 || name.compare(name.size() - 5, 5, ".toml") != 0) return bytes;
  return WithPlaceholders(std::move(bytes));
}

std::string ServerProcess::WithPlaceholders(std::string bytes) const {
  const std::pair<std::string, std::string> kinds[] = {{"@TNC@", slave_path_},
                                                       {"@PORT@", std::to_string(port_)}};
  for (const auto& [mark, value] : kinds) {
    for (size_t at = bytes.find(mark); at != std::string::npos; at = bytes.find(mark, at)) {
      bytes.replace(at, mark.size(), value);
      // Goes on behind the inserted value, so a value is never searched for its own mark. With
      // port 20123, "port = @PORT@" matches at 7 and the search resumes at 12.
      at += value.size();
    }
  }
  return bytes;
}

bool ServerProcess::OpenTnc() {
  // The TNC's end of the line. A new pseudo-terminal echoes and translates CR until someone
  // sets it raw; the server sets it up only a second after it starts, so do it here.
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    ADD_FAILURE() << "pseudo-terminal: " << strerror(errno);
    return false;
  }
  slave_path_ = ptsname(master_);
  // The slave is open just long enough to set the mode. Until the server opens it, reads on the
  // master may fail with EIO, which ReadUntil and ReadFor wait out.
  int slave = open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave >= 0) {
    struct termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    close(slave);
  }
  // The master never blocks a test: a full or empty line gives EAGAIN, which the read and send
  // helpers below answer with poll.
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  if (options_.tncByLink) {
    // A new link is made beside the old one and renamed over it in one step.
    std::string link = dir_ + "/tnc";
    std::string fresh = link + ".new";
    // A leftover from an earlier attempt would make symlink fail with EEXIST.
    unlink(fresh.c_str());
    if (symlink(slave_path_.c_str(), fresh.c_str()) != 0 ||
        rename(fresh.c_str(), link.c_str()) != 0) {
      ADD_FAILURE() << "link to the pseudo-terminal: " << strerror(errno);
      return false;
    }
  }
  return true;
}

// The new terminal can have another name than the old one. With tncByLink the link leads to it
// again; without, slave_path_ alone holds the new name.
bool ServerProcess::ReplugTnc() {
  HangUpTnc();
  return OpenTnc();
}

// The steps depend on each other: the process must be gone before its pipes reach their end, a
// paused reader must be released before it can be joined, and the error stream is complete only
// after the join.
ServerProcess::~ServerProcess() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    WaitExit(10000);
  }
  if (stdin_ >= 0) close(stdin_);
  ResumeOutput();
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  CheckSanitizerReports();
  if (master_ >= 0) close(master_);
  // Setting VANTOREL_KEEP_TEST_DIRS to any value, even an empty one, leaves the directory for
  // inspection. FTW_DEPTH gives the contents before their directory, and FTW_PHYS removes the link
  // to the terminal without following it.
  if (!dir_.empty() && getenv("VANTOREL_KEEP_TEST_DIRS") == nullptr) {
    nftw(dir_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  }
}

// Returns true once "Server start" was printed, or right after the spawn when waitForStart is off.
// Use one object for one run: reaped_ and checked_ are not set back here, so a second process
// would be taken for the one already ended.
bool ServerProcess::Start() {
  std::vector<std::string> args = options_.launcher;
  args.push_back(VANTOREL_BINARY);
  // An installed configuration file must never change a test: each test names its own file
  // or none.
  bool namesConfig = false;
  for (const auto* list : {&options_.args, &options_.flags}) {
    for (const std::string& a : *list) {
      // rfind with position 0 tests for a prefix, so both "--config" and "--config=x.toml" count.
      namesConfig = namesConfig || a.rfind("--config", 0) == 0 || a == "--no-config";
    }
  }
  if (!namesConfig) args.push_back("--no-config");
  // A test that gives args writes the command line itself: flags, ports and device are not added,
  // but the marks for the terminal and the port are filled in.
  if (!options_.args.empty()) {
    for (const std::string& a : options_.args) args.push_back(WithPlaceholders(a));
  } else {
    args.insert(args.end(), options_.flags.begin(), options_.flags.end());
    if (options_.aprsIsPort) {
      args.push_back("--aprsis-port");
      args.push_back(std::to_string(aprs_is_port_));
    }
    if (options_.statusPage) {
      args.push_back("--status");
      args.push_back("127.0.0.1:" + std::to_string(status_port_));
    }
    std::string device = options_.tncByLink ? dir_ + "/tnc" : slave_path_;
    args.push_back(options_.device.empty() ? device : options_.device);
    if (!options_.defaultPort) args.push_back(std::to_string(port_));
  }
  // The port argument was left out above, so port_ now takes the default for the code that
  // connects to it.
  if (options_.defaultPort) port_ = 14579;

  std::vector<std::string> env;
  // A service manager that runs the tests must not hear from the servers under test: its
  // notify socket and watchdog are left out unless the test gives its own.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    if (entry.rfind("NOTIFY_SOCKET=", 0) == 0 || entry.rfind("WATCHDOG_", 0) == 0) continue;
    env.push_back(entry);
  }
  for (const auto& e : options_.env) env.push_back(e);

  int in[2], out[2], err[2];
  // Close-on-exec keeps the test's pipe ends out of the child. If the server held a copy of the
  // write end of its own input, CloseInput would never show it an end of file.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return false;
  }
  SpawnSetup setup;
  setup.dir = dir_;
  setup.in = in[0];
  setup.out = out[1];
  setup.err = err[1];
  setup.env = &env;
  // In a network of its own the server can take the fixed default port while another process on
  // the host uses it.
  private_network_ = options_.defaultPort && PrivateNetworkAvailable();
  setup.privateNetwork = private_network_;
  std::string failure;
  pid_ = SpawnGuarded(args, setup, &failure);
  // The child has its copies by now. A write end kept here would hold the pipe open after the
  // server's exit, and the readers would never finish.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  stdin_ = in[1];
  if (pid_ < 0) {
    ADD_FAILURE() << failure;
    close(out[0]);
    close(err[0]);
    return false;
  }
  // Each reader owns its descriptor from here on and closes it at the end. Both start before any
  // waiting, so a talkative server is not stopped by a full pipe.
  out_reader_ = std::thread([this, fd = out[0]] { Collect(fd, &out_); });
  err_reader_ = std::thread([this, fd = err[0]] { Collect(fd, &err_); });
  if (!options_.waitForStart) return true;
  int64_t end = NowMs() + 20000;
  // Waits in slices of 100 ms, so that a server which ends early is reported at once and not after
  // the full 20 s.
  while (NowMs() < end) {
    if (WaitOut("Server start\n", 100)) return true;
    if (!running()) {
      ADD_FAILURE() << "the server ended with status " << status_
                    << " before \"Server start\"; its output:\n"
                    << Out() << "its error stream:\n"
                    << Err();
      return false;
    }
  }
  ADD_FAILURE() << "no \"Server start\" from the server within 20 s; its output:\n" << Out();
  return false;
}

void ServerProcess::RunInServerNetwork(const std::function<void()>& work) {
  if (!private_network_) {
    work();
    return;
  }
  std::string path = "/proc/" + std::to_string(pid_) + "/ns/net";
  int ns = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat theirs, ours;
  if (ns < 0 || fstat(ns, &theirs) != 0 || stat("/proc/self/ns/net", &ours) != 0) {
    ADD_FAILURE() << "the server's network namespace " << path << ": " << strerror(errno);
    if (ns >= 0) close(ns);
    return;
  }
  // Inode and device together identify a namespace. Just after the spawn the child may still share
  // ours, and work would then reach the wrong loopback.
  if (theirs.st_ino == ours.st_ino && theirs.st_dev == ours.st_dev) {
    ADD_FAILURE() << "the server (pid " << pid_ << ") is not in a network of its own yet";
    close(ns);
    return;
  }
  // A namespace is entered by one thread only: the test's thread stays where it is.
  std::thread inside([&] {
    if (setns(ns, CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "setns " << path << ": " << strerror(errno);
      return;
    }
    work();
  });
  // The join keeps ns and work, both captured by reference, alive while the thread uses them.
  inside.join();
  close(ns);
}

void ServerProcess::Collect(int fd, std::string* into) {
  // Pausing concerns standard output; the error stream gets no flag and is read all the time.
  CollectStream(fd, &mutex_, &changed_, into, into == &out_ ? &out_paused_ : nullptr);
}

// A reader already inside read still takes one more chunk, of 4096 bytes at most. After that the
// pipe fills up, and the server meets a console that nobody reads.
void ServerProcess::PauseOutput() {
  std::lock_guard<std::mutex> hold(mutex_);
  out_paused_ = true;
}

void ServerProcess::ResumeOutput() {
  std::lock_guard<std::mutex> hold(mutex_);
  out_paused_ = false;
  // The same condition variable serves the text waits. They wake too, find their text still absent
  // and sleep on.
  changed_.notify_all();
}

void ServerProcess::HangUpTnc() {
  // An unplugged adapter takes its name with it, as udev removes /dev/serial/by-id links:
  // else the server could open whatever pseudo-terminal gets the old number next.
  if (options_.tncByLink) unlink((dir_ + "/tnc").c_str());
  if (master_ >= 0) close(master_);
  // Marks the terminal as closed, so a second hang-up or the destructor does not close a number
  // that may belong to something else by then.
  master_ = -1;
}

void ServerProcess::Key(char c) {
  if (stdin_ >= 0) {
    // The result is dropped on purpose: the server may have ended already, and the tests see that
    // through its status.
    ssize_t rc = write(stdin_, &c, 1);
    (void)rc;
  }
}

void ServerProcess::CloseInput() {
  if (stdin_ >= 0) close(stdin_);
  stdin_ = -1;
}

void ServerProcess::Signal(int sig) {
  // Once the process is reaped its pid may be given to a stranger, so no signal is sent any more.
  if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

// Asks for the end with the key q. On -1 the process is still there, and the destructor kills it
// if nothing else ends it.
int ServerProcess::Stop(int timeoutMs) {
  Key('q');
  return WaitExit(timeoutMs);
}

// Not a mere query: the call that finds the process ended also reaps it and stores its status,
// which the kernel hands out only once.
bool ServerProcess::running() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  pid_t rc = waitpid(pid_, &status, WNOHANG);
  if (rc == pid_) {
    reaped_ = true;
    // Follows the shell's convention: exit code 3 gives 3, death by SIGKILL (9) gives 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

// Returns the status, or -1 when time runs out or no process was ever started. It looks every 10
// ms.
int ServerProcess::WaitExit(int timeoutMs) {
  int64_t end = NowMs() + timeoutMs;
  while (running()) {
    if (NowMs() >= end) return -1;
    usleep(10000);
  }
  if (!reaped_) return -1;
  // Let the readers take the last output before anyone looks at it.
  ResumeOutput();
  // The join ends when the last holder of the pipe's write end is gone, so a child of the server
  // that keeps it open delays the return.
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  CheckSanitizerReports();
  return status_;
}

std::string ServerProcess::Out() {
  // The reader may be appending at this moment, so the text is copied under the lock.
  std::lock_guard<std::mutex> hold(mutex_);
  return out_;
}

std::string ServerProcess::Err() {
  std::lock_guard<std::mutex> hold(mutex_);
  return err_;
}

// Searches everything collected since the start, so text that came before the call counts and
// returns at once. The stream must be out_ or err_, the strings that mutex_ guards.
bool ServerProcess::WaitText(const std::string* stream, const std::string& text, int timeoutMs) {
  std::unique_lock<std::mutex> hold(mutex_);
  return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                           [&] { return stream->find(text) != std::string::npos; });
}

bool ServerProcess::WaitOut(const std::string& text, int timeoutMs) {
  return WaitText(&out_, text, timeoutMs);
}

bool ServerProcess::WaitErr(const std::string& text, int timeoutMs) {
  return WaitText(&err_, text, timeoutMs);
}

// Counts from the start of the stream as well: to wait for one more message, pass the number
// already seen plus one.
bool ServerProcess::WaitErrCount(const std::string& text, size_t count, int timeoutMs) {
  std::unique_lock<std::mutex> hold(mutex_);
  return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                           [&] { return Count(err_, text) >= count; });
}

// A file that is absent or cannot be opened reads as an empty string, just like an empty file.
std::string ServerProcess::ReadFile(const std::string& name) {
  std::ifstream in(dir_ + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void ServerProcess::WriteFile(const std::string& name, const std::string& bytes) {
  // Replaces the whole content. A directory named in the path must exist already, as none is
  // created here.
  std::ofstream out(dir_ + "/" + name, std::ios::binary | std::ios::trunc);
  out << bytes;
}

void ServerProcess::CheckSanitizerReports() {
  if (checked_ || pid_ <= 0) return;
  // While a reader is unjoined the stream may be incomplete. Returning before checked_ is set lets
  // a later call do the search.
  if (out_reader_.joinable() || err_reader_.joinable()) return;
  checked_ = true;
  std::string err = Err();
  static const char* const kReports[] = {
      "ERROR: AddressSanitizer", "ERROR: LeakSanitizer",   "WARNING: ThreadSanitizer",
      "runtime error:",          "ERROR: ThreadSanitizer", "Assertion failed:"};
  for (const char* report : kReports) {
    if (err.find(report) != std::string::npos) {
      ADD_FAILURE() << "the server's error stream holds a report (" << report << "):\n" << err;
      return;
    }
  }
}

// Runs args through the launcher, which gets its options, this process's pid and then the command:
// {"true"} with a private network becomes launcher, --private-network, pid, true. The caller must
// reap the returned pid; on -1 the reason is in *failure.
pid_t SpawnGuarded(const std::vector<std::string>& args, const SpawnSetup& setup,
                   std::string* failure) {
  std::vector<std::string> full = {VANTOREL_DIE_WITH_PARENT};
  if (setup.group) full.push_back("--group");
  if (setup.privateNetwork) full.push_back("--private-network");
  full.push_back(std::to_string(getpid()));
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of full, so full must not grow or change from here until
  // the spawn.
  for (std::string& a : full) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envCopy;
  std::vector<char*> envp;
  if (setup.env != nullptr) {
    // posix_spawn takes pointers to non-const characters, hence a copy that lives until the call.
    // A null env passes on the test's own environment instead.
    envCopy = *setup.env;
    for (std::string& e : envCopy) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int fds[] = {setup.in, setup.out, setup.err};
  for (int target = 0; target < 3; ++target) {
    // A descriptor below 0 leaves that stream as the test has it. The copy made by dup2 loses
    // close-on-exec, while the original closes itself in the child.
    if (fds[target] >= 0) posix_spawn_file_actions_adddup2(&actions, fds[target], target);
  }
  if (!setup.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, setup.dir.c_str());
  // A group is made at once, so that a signal to it can never miss the launcher.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (setup.group) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose number is the child's own pid, so kill(-pid, sig) reaches
    // it.
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(),
                       setup.env != nullptr ? envp.data() : environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself and need not set errno.
  if (rc != 0) {
    *failure = "posix_spawn " + full[0] + " for " + args[0] + ": " + strerror(rc);
    return -1;
  }
  return pid;
}

// Finds out by trial: it runs "true" in a private network and looks for exit code 0. The static
// keeps the answer, so the trial happens once per test process, and threads that ask at the same
// time wait for it.
bool PrivateNetworkAvailable() {
  static const bool available = [] {
    int quiet = open("/dev/null", O_RDWR | O_CLOEXEC);
    SpawnSetup setup;
    setup.out = quiet;
    setup.err = quiet;
    setup.privateNetwork = true;
    std::string failure;
    pid_t pid = SpawnGuarded({"true"}, setup, &failure);
    if (quiet >= 0) close(quiet);
    int status = -1;
    // A signal can interrupt waitpid; giving up then would leave a zombie and a false answer.
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }();
  return available;
}

std::string MakeTempDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "XXXXXX";
  // mkdtemp writes the chosen name over the six X in place, so tmpl is the directory's path
  // afterwards. The caller has to remove it.
  if (mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << tmpl << ": " << strerror(errno);
    return "";
  }
  return tmpl;
}

// Takes over fd and closes it at the end of the stream or on a read error. A null paused means the
// stream is never held back.
void CollectStream(int fd, std::mutex* mutex, std::condition_variable* changed, std::string* into,
                   const bool* paused) {
  char buf[4096];
  for (;;) {
    if (paused != nullptr) {
      std::unique_lock<std::mutex> hold(*mutex);
      changed->wait(hold, [paused] { return !*paused; });
    }
    // Reads without the lock: read can block for long, and Out, Err and the waits need the mutex
    // meanwhile.
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> hold(*mutex);
    into->append(buf, static_cast<size_t>(n));
    changed->notify_all();
  }
  close(fd);
}

namespace {

// TRUE when port is free for TCP and UDP on every IPv6 address (as the server binds it by
// default), or when this host has no IPv6.
bool FreeOnIPv6(int port) {
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    int s = socket(AF_INET6, type | SOCK_CLOEXEC, 0);
    if (s < 0) return true;
    int on = 1;
    // Keeps the probe to IPv6 alone; otherwise an IPv4 user of the port could make the bind fail
    // too.
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    struct sockaddr_in6 a = {};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    // Just EADDRINUSE counts as taken. Other errors, as on a host with IPv6 switched off, say
    // nothing about the port.
    bool taken = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
    close(s);
    if (taken) return false;
  }
  return true;
}

}  // namespace

namespace {

// Ports the tests take: a range just below the kernel's ephemeral ports, so that the kernel
// never gives one of them to a connecting client or to a bind to port 0 while a test is
// about to bind it. A test process holds a lock on each port it took (a file per port in
// kPortLockDir, locked with flock until the process ends), so that tests running at the same
// time never share one.
constexpr int kTestPortsBelowEphemeral = 12000;
constexpr int kLowestTestPort = 10000;
constexpr char kPortLockDir[] = "/tmp/vantorel-test-ports";

int LowestEphemeralPort() {
  // Stands in when the kernel's file cannot be opened or parsed; the first number in that file is
  // the lower end of the range.
  int low = 32768;
  if (FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (fscanf(f, "%d", &low) != 1) low = 32768;
    fclose(f);
  }
  return low;
}

// TRUE when port is free for TCP and UDP on every IPv4 address.
bool FreeOnIPv4(int port) {
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // Any failure counts as not free here. SO_REUSEADDR is left unset, so a port with old
    // connections in TIME_WAIT is passed over as well.
    bool bound = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    if (!bound) return false;
  }
  return true;
}

// Takes the lock of port for this process; false when another test process holds it.
bool LockPort(int port) {
  // The result is not checked, since the directory usually exists already; a real failure shows in
  // the open below.
  mkdir(kPortLockDir, 0777);
  std::string name = std::string(kPortLockDir) + "/" + std::to_string(port);
  int fd = open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  // flock ties the lock to this one open file, so a second try in the same process fails too, and
  // FreePort does not give out a port twice. Close-on-exec keeps the server from inheriting the
  // lock.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  return true;  // fd stays open: the lock lasts as long as the process
}

}  // namespace

bool DefaultPortTaken() {
  constexpr int kDefaultPort = 14579;
  // With a private network the host's use of the port does not matter, so the ports are probed
  // only without one.
  return !PrivateNetworkAvailable() && !(FreeOnIPv4(kDefaultPort) && FreeOnIPv6(kDefaultPort));
}

// Returns a port locked for this process, or 0 after reporting a failure. The probing sockets are
// closed again: the lock keeps other tests away, but the port is not bound.
int FreePort() {
  int high = LowestEphemeralPort() - 1;
  // With an ephemeral range from 32768, high is 32767 and low is 20768, which gives 12000 ports.
  int low = std::max(kLowestTestPort, high - kTestPortsBelowEphemeral + 1);
  int count = high - low + 1;
  // If the range starts at 1024, high is 1023, low stays 10000 and count is -8976. The test must
  // precede the modulo below, which cannot take 0.
  if (count <= 0) {
    ADD_FAILURE() << "no room for test ports below the ephemeral range";
    return 0;
  }
  // Start at a place of this process's own, so that tests seldom try the same locks.
  int first =
      static_cast<int>((static_cast<unsigned>(getpid()) * 7919u + static_cast<unsigned>(NowMs())) %
                       static_cast<unsigned>(count));
  for (int k = 0; k < count; ++k) {
    // Wraps round at the end of the range: with low 20768 and first 11999, k = 0 gives 32767 and k
    // = 1 gives 20768.
    int port = low + (first + k) % count;
    if (port == 14579) continue;  // the default port has tests of its own
    if (!LockPort(port)) continue;
    if (FreeOnIPv4(port) && FreeOnIPv6(port)) return port;
  }
  ADD_FAILURE() << "no port is free for both TCP and UDP on this machine";
  return 0;
}

namespace {

// A TCP connection to 127.0.0.1:port, with a receive buffer of receiveBytes when that is
// above 0, and then small segments too when smallSegments; or -1 with the failing call and its
// errno in *failure.
int OpenClient(int port, int receiveBytes, bool smallSegments, std::string* failure) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    *failure = std::string("socket: ") + strerror(errno);
    return -1;
  }
  if (receiveBytes > 0) {
    int mss = 536;
    // Both options must be set before connect, because the window scale and the segment size are
    // agreed in the handshake.
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receiveBytes, sizeof receiveBytes);
    if (smallSegments) setsockopt(s, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
  }
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    *failure = std::string("connect: ") + strerror(errno);
    close(s);
    return -1;
  }
  return s;
}

}  // namespace

int ListenOnLoopback(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Lets the same port be listened on again while earlier connections to it are still in
  // TIME_WAIT.
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 4) != 0) {
    ADD_FAILURE() << "cannot listen on port " << port << ": " << strerror(errno);
    close(s);
    return -1;
  }
  return s;
}

int AcceptWithin(int listener, int timeoutMs) {
  // On Linux the receive timeout also bounds accept: 1500 ms becomes 1 s and 500000 µs. A limit of
  // 0 would mean waiting without end. On timeout accept4 returns -1.
  struct timeval limit = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// A size of 0 makes OpenClient skip both socket options, so despite the callee's name this client
// has ordinary buffers.
int ConnectClient(int port) { return ConnectClientWithSmallBuffers(port, 0); }

namespace {

int ConnectOrFail(int port, int receiveBytes, bool smallSegments) {
  std::string failure;
  int s = OpenClient(port, receiveBytes, smallSegments, &failure);
  if (s < 0) ADD_FAILURE() << "cannot reach the server on 127.0.0.1:" << port << ": " << failure;
  return s;
}

}  // namespace

int ConnectClientWithSmallBuffers(int port, int receiveBytes) {
  return ConnectOrFail(port, receiveBytes, true);
}

// Keeps the usual segment size, unlike the function above, so that the receive buffer alone is
// changed.
int ConnectClientWithReceiveBuffer(int port, int receiveBytes) {
  return ConnectOrFail(port, receiveBytes, false);
}

// A refused connection is an answer here, not a test failure: the result is -1 and the reason is
// dropped.
int TryConnectClient(int port) {
  std::string failure;
  return OpenClient(port, 0, false, &failure);
}

// Occupies the port on every IPv4 address until the caller closes the descriptor. The type is
// SOCK_STREAM or SOCK_DGRAM; just the former can listen.
int HoldPort(int type, int port) {
  int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (type == SOCK_STREAM && listen(s, 1) != 0)) {
    ADD_FAILURE() << "cannot hold port " << port << ": " << strerror(errno);
    if (s >= 0) close(s);
    return -1;
  }
  return s;
}

// Appends to *got, and text already in it counts, so the call may return without reading. Bytes
// that arrive behind the needle are consumed too: keep using the same string, or they are lost to
// the next call.
bool ReadUntil(int fd, const std::string& needle, std::string* got, int timeoutMs) {
  std::string local;
  std::string* into = got != nullptr ? got : &local;
  int64_t end = NowMs() + timeoutMs;
  while (into->find(needle) == std::string::npos) {
    // The remaining time is worked out anew each round, so data that trickles in cannot extend the
    // deadline.
    int64_t left = end - NowMs();
    if (left <= 0) return false;
    struct pollfd p = {fd, POLLIN, 0};
    int rc = poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    char buf[65536];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0 && errno == EIO) {  // a pseudo-terminal whose other side is not open yet
      usleep(10000);
      continue;
    }
    if (n <= 0) return into->find(needle) != std::string::npos;
    into->append(buf, static_cast<size_t>(n));
  }
  return true;
}

// Collects whatever comes until the time is over, so a quiet but open peer costs the full ms. An
// end of file returns earlier.
std::string ReadFor(int fd, int ms) {
  std::string got;
  int64_t end = NowMs() + ms;
  for (;;) {
    int64_t left = end - NowMs();
    if (left <= 0) break;
    struct pollfd p = {fd, POLLIN, 0};
    int rc = poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    char buf[65536];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0 && errno == EIO) {
      usleep(10000);
      continue;
    }
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Goes on after partial writes until everything is out. A full buffer is waited for without an
// overall deadline, so a peer that stops reading holds the caller here.
void SendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      struct pollfd p = {fd, POLLOUT, 0};
      poll(&p, 1, 100);
      continue;
    }
    // Other errors end the sending silently; a test notices by the answer that does not come.
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void SendDatagram(int port, const std::string& bytes) {
  // A new socket for each call means that the datagrams usually come from different source ports.
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  close(s);
}

// Calls cond on the caller's thread about every 10 ms, and at least once even with a timeout of 0.
bool WaitFor(std::function<bool()> cond, int timeoutMs) {
  int64_t end = NowMs() + timeoutMs;
  while (!cond()) {
    // One last look, since the condition may have come true between the check above and the
    // deadline.
    if (NowMs() >= end) return cond();
    usleep(10000);
  }
  return true;
}

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". An empty what is not allowed,
// as the search would never advance.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

std::string Printable(const std::string& bytes) {
  std::string out;
  char hex[8];
  // The unsigned type makes byte 0xC0 print as \xc0; a signed one would be widened to a negative
  // number with more digits. A backslash in the input is not escaped, so the result is for
  // reading, not for turning back.
  for (unsigned char c : bytes) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 32 || c > 126) {
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}
