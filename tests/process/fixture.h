// The process-test fixture: starts the built server in a fresh temporary directory with a
// pseudo-terminal as its serial device, a free port and its standard input as a pipe, and
// collects its standard output and error stream. Helpers talk to it over real sockets.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ServerOptions {
  std::map<std::string, std::string> files;  // data files written into the working dir first;
                                             // in a *.toml file "@TNC@" stands for the
                                             // pseudo-terminal's path and "@PORT@" for port()
  std::vector<std::string> env;              // extra "NAME=value" for the server's environment
  std::string device;              // serial device argument; empty = the fixture's pseudo-terminal
  bool defaultPort = false;        // pass no port argument (14579): the server then runs in a
                                   // network of its own where the machine allows it
                                   // (PrivateNetworkAvailable), else on the machine's, where
                                   // the test first calls SKIP_IF_DEFAULT_PORT_TAKEN(); the
                                   // test's name must hold "DefaultPort" so that CTest never
                                   // runs two such tests at the same time
  std::vector<std::string> args;   // if non-empty: the exact argument list instead ("@TNC@"
                                   // and "@PORT@" as in a *.toml file)
  bool waitForStart = true;        // Start() waits for "Server start" on standard output
  std::vector<std::string> flags;  // options put before the device (--kiss, --baud N)
  bool tncByLink = false;          // the device is the link "tnc" in the working directory to the
                                   // pseudo-terminal, as /dev/serial/by-id names are, so that
                                   // ReplugTnc can put a new one in its place
  bool aprsIsPort = false;         // also serve the APRS-IS port (--aprsis-port) on a second free
                                   // port, aprsIsPort()
  bool statusPage = false;         // also serve the status page (--status) on 127.0.0.1 and a
                                   // free port of its own, statusPort()
  std::vector<std::string> launcher;  // a program and its arguments that start the server in
                                      // its place by exec (prlimit --nofile=...), so that the
                                      // server's pid stays the one started
};

// How SpawnGuarded starts a program.
struct SpawnSetup {
  std::string dir;                                // working directory; empty: this process's
  int in = -1;                                    // standard input; -1: this process's
  int out = -1;                                   // standard output; -1: this process's
  int err = -1;                                   // error stream; -1: this process's
  const std::vector<std::string>* env = nullptr;  // the whole environment ("NAME=value");
                                                  // nullptr: this process's
  bool group = false;           // a program that starts others (a script): all of them run in a
                                // process group that the launcher leads, and go with this
                                // process; the pid returned is the launcher's
  bool privateNetwork = false;  // in a network namespace of its own, loopback up
};

class ServerProcess {
 public:
  explicit ServerProcess(ServerOptions options = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts the server through SpawnGuarded, so that it ends with the test process. Returns
  // true once "Server start" appeared on its standard output, or at once when waitForStart is
  // false; false, with a test failure that says why, when it could not be started, ended first
  // or gave no start line within 20 s.
  bool Start();
  int port() const { return port_; }
  // The APRS-IS port (aprsIsPort), else 0.
  int aprsIsPort() const { return aprs_is_port_; }
  // The status page's port (statusPage), else 0.
  int statusPort() const { return status_port_; }
  const std::string& dir() const { return dir_; }
  // The TNC end of the serial line (pseudo-terminal master): raw, non-blocking.
  int tnc() const { return master_; }
  // Path of the serial device handed to the server (the pseudo-terminal's slave).
  const std::string& devicePath() const { return slave_path_; }
  // Closes the TNC end: the server's side sees a hang-up. With tncByLink the link "tnc" goes
  // too, as an unplugged adapter's name does.
  void HangUpTnc();
  // Hangs up the TNC and plugs a new one in: a fresh pseudo-terminal behind the link "tnc"
  // (tncByLink). False, with a test failure, when it cannot be made.
  bool ReplugTnc();
  void Key(char c);
  void CloseInput();
  void Signal(int sig);
  // Sends the key q and waits for the server to end. Returns its exit status, or -1.
  int Stop(int timeoutMs = 30000);
  // Waits for the server to end; its exit status (0..255, 128+n for signal n), or -1 on time-out.
  int WaitExit(int timeoutMs);
  bool running();
  // What the server has written so far. The two streams are read on threads of their own, so
  // a line on one may arrive after a later line on the other: while the server runs, wait for
  // a line (WaitOut, WaitErr), and check that one is absent only after it has ended.
  std::string Out();
  std::string Err();
  bool WaitOut(const std::string& text, int timeoutMs);
  bool WaitErr(const std::string& text, int timeoutMs);
  // Stops reading the server's standard output: once the piece being read (if any) is in,
  // nothing more is read until ResumeOutput, so that the pipe fills and the server's writes to
  // it wait, as with a terminal or a journal that stops taking lines.
  void PauseOutput();
  void ResumeOutput();
  // Waits until the error stream holds text count times at least; false on time-out.
  bool WaitErrCount(const std::string& text, size_t count, int timeoutMs);
  std::string ReadFile(const std::string& name);
  void WriteFile(const std::string& name, const std::string& bytes);
  pid_t pid() const { return pid_; }
  // Runs work, on the test's thread or, for a server with a network namespace of its own
  // (defaultPort and PrivateNetworkAvailable()), on a thread that has entered that namespace:
  // the sockets work makes there (ConnectClient, Join) reach the server, and serve from any
  // thread afterwards. Call it once the server has started (Start(), or a line of its output);
  // a server that is not in its namespace yet, or a namespace that cannot be entered, fails
  // the test and work does not run.
  void RunInServerNetwork(const std::function<void()>& work);

 private:
  void Collect(int fd, std::string* into);
  bool OpenTnc();
  // "@TNC@" and "@PORT@" in bytes replaced by the pseudo-terminal's path and port(); the
  // first form only for a *.toml file.
  std::string WithPlaceholders(const std::string& name, std::string bytes) const;
  std::string WithPlaceholders(std::string bytes) const;
  bool WaitText(const std::string* stream, const std::string& text, int timeoutMs);
  void CheckSanitizerReports();

  ServerOptions options_;
  std::string dir_;
  int port_ = 0;
  int aprs_is_port_ = 0;
  int status_port_ = 0;
  int master_ = -1;
  std::string slave_path_;
  int stdin_ = -1;
  pid_t pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
  bool private_network_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  bool out_paused_ = false;  // PauseOutput; guarded by mutex_
  std::thread out_reader_;
  std::thread err_reader_;
  bool checked_ = false;
};

// Milliseconds on the steady clock: for time limits and for measuring pauses.
int64_t NowMs();
// Starts args[0] (looked up in PATH) with the rest of args as its arguments, through the
// launcher die_with_parent: the kernel kills it when this process ends, however this process
// ends, so that no test leaves it running. Without group its pid is the program's own. A
// program that cannot be started ends at once with status 127, the cause on its error stream.
// Returns the pid, or -1 with the cause in *failure. Call it from a thread that lives as long
// as the program (the test's own): the kernel takes the end of the thread that started a
// process for the end of its parent.
pid_t SpawnGuarded(const std::vector<std::string>& args, const SpawnSetup& setup,
                   std::string* failure);
// True when SpawnGuarded can give a program a network namespace of its own on this machine
// (as root; a container may forbid it). Found out once per process.
bool PrivateNetworkAvailable();
// True when a test of the default port cannot run here: its server would share the machine's
// network (no PrivateNetworkAvailable) and another program holds port 14579 for TCP or UDP.
bool DefaultPortTaken();
// The first line of a test of the default port: skips the test, saying why, when
// DefaultPortTaken().
#define SKIP_IF_DEFAULT_PORT_TAKEN()                                                            \
  do {                                                                                          \
    if (DefaultPortTaken()) GTEST_SKIP() << "port 14579 is in use by another program; skipped"; \
  } while (0)

// Makes a fresh directory /tmp/<prefix>XXXXXX for a test. Its path, or "" with a test failure.
std::string MakeTempDir(const std::string& prefix);
// Appends what arrives on fd to *into, under *mutex and notifying *changed after each piece,
// until end of file or an error; then closes fd. While *paused (guarded by *mutex; null:
// never) it reads nothing and waits for *changed. Runs in a reader thread of its own.
void CollectStream(int fd, std::mutex* mutex, std::condition_variable* changed, std::string* into,
                   const bool* paused = nullptr);
// The server keeps its pauses on a clock of whole milliseconds, so a pause measured here may
// come out up to this much shorter than the server's figure: lower bounds allow for it.
constexpr long long kClockGrainMs = 1;

// A port that is free for TCP and UDP, on IPv4 and IPv6, on this machine right now, and
// this test process's alone: it lies below the kernel's ephemeral ports and stays locked for
// the process (0, with a test failure, when none was found).
int FreePort();
// A peer played by the test (a KISS TNC or an APRS-IS server): a listening socket on
// 127.0.0.1:port that may take a port just freed, or -1 with a test failure.
int ListenOnLoopback(int port);
// Accepts the next connection on listener within timeoutMs; the socket, or -1.
int AcceptWithin(int listener, int timeoutMs);
// A TCP connection to the server on 127.0.0.1:port (blocking). When it cannot be made, the test
// fails with the port and the cause, and the result is -1.
int ConnectClient(int port);
// The same with a receive buffer of receiveBytes and small segments, set before connecting,
// so that a client that stops reading fills its buffers after a few lines.
int ConnectClientWithSmallBuffers(int port, int receiveBytes);
// The same with a receive buffer of receiveBytes (the kernel may cap it) and the usual
// segments: a client that can hold much more than it reads.
int ConnectClientWithReceiveBuffer(int port, int receiveBytes);
// A TCP connection to 127.0.0.1:port, or -1 without a test failure: only for a moment when a
// refused connection is a right answer (a server that is stopping, or not listening yet).
int TryConnectClient(int port);
// A socket of the type (SOCK_STREAM or SOCK_DGRAM) bound to port on every IPv4 address, a
// stream one listening: nobody else can bind the port until it is closed. -1, with a test
// failure, when it cannot be bound.
int HoldPort(int type, int port);
// Reads fd until needle has arrived (got holds everything read). false on time-out or close.
bool ReadUntil(int fd, const std::string& needle, std::string* got, int timeoutMs);
// Everything that arrives on fd within ms milliseconds.
std::string ReadFor(int fd, int ms);
// Writes all bytes to fd (socket or terminal).
void SendAll(int fd, const std::string& bytes);
// Sends one UDP datagram to 127.0.0.1:port.
void SendDatagram(int port, const std::string& bytes);
// Polls cond every 10 ms until it holds or the time runs out.
bool WaitFor(std::function<bool()> cond, int timeoutMs);
// Shows control characters of a byte string readably, for failure messages.
std::string Printable(const std::string& bytes);
// How often what occurs in text, the occurrences not overlapping.
size_t Count(const std::string& text, const std::string& what);
