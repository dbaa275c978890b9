// Process tests of the TNC serial link: the command files at start and stop, TNC lines
// relayed to a client, the serial statistics, a device that cannot be used, read failures
// and a TNC that hangs up, and the demo command of the README.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"

namespace {

// Records what the server writes to the TNC, with the time each piece arrived, and whether
// the server closed the port afterwards.
class TncRecorder {
 public:
  explicit TncRecorder(int master) : master_(master), thread_([this] { Run(); }) {}
  ~TncRecorder() { Finish(); }
  // Stops recording (after draining what is there) and returns everything received.
  std::string Finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return bytes_;
  }
  // Time at which the first `end` bytes had all arrived, or -1.
  int64_t TimeOf(size_t end) {
    std::lock_guard<std::mutex> hold(mutex_);
    size_t have = 0;
    for (const auto& [ms, n] : chunks_) {
      have += n;
      if (have >= end) return ms;
    }
    return -1;
  }
  bool hungUp() {
    std::lock_guard<std::mutex> hold(mutex_);
    return hungUp_;
  }

 private:
  void Run() {
    while (!stop_ || Drain()) {
      if (!Drain()) usleep(5000);
    }
  }
  // Reads what is there; true when something was read.
  bool Drain() {
    char buf[4096];
    ssize_t n = read(master_, buf, sizeof buf);
    std::lock_guard<std::mutex> hold(mutex_);
    if (n > 0) {
      bytes_.append(buf, static_cast<size_t>(n));
      chunks_.emplace_back(NowMs(), static_cast<size_t>(n));
      return true;
    }
    // The port is hung up before the server opens it and after it closes it.
    if (n < 0 && errno == EIO && !bytes_.empty()) hungUp_ = true;
    return false;
  }

  int master_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;  // guards what the recording thread collects
  std::string bytes_;
  std::vector<std::pair<int64_t, size_t>> chunks_;
  bool hungUp_ = false;
  std::thread thread_;
};

std::string Stats(ServerProcess& server, const std::string& line) {
  server.Key('s');
  EXPECT_TRUE(server.WaitOut(line, 5000)) << server.Out();
  return server.Out();
}

// A client connected and past its own connect notice, so that what follows is relayed.
int JoinedClient(ServerProcess& server) {
  int client = ConnectClient(server.port());
  EXPECT_GE(client, 0);
  if (client >= 0) {
    EXPECT_TRUE(ReadUntil(client, " users online.\r\n", nullptr, 5000));
  }
  return client;
}

TEST(TncCommandFiles, InitWithPausesAtStartRestoreBeforeTheCloseAtStop) {
  ServerOptions options;
  options.files["init.tnc"] = "# comment\n\n #sent\r\nMONITOR ON\n";
  options.files["restore.tnc"] = "* comment\nECHO ON\nno line end";
  ServerProcess server(options);
  TncRecorder tnc(server.tnc());
  int64_t started = NowMs();
  ASSERT_TRUE(server.Start()) << server.Err();

  // A device name of more than 5 characters (the pseudo-terminal's path) is set up.
  EXPECT_NE(std::string::npos, server.Out().find("handle="));
  EXPECT_NE(std::string::npos,
            server.Out().find("DataBits=8  Parity=0  Stop=0  Break=0\nReturned 0\n"));
  const std::string init = "\x03\r #sent\rMONITOR ON\r";
  ASSERT_TRUE(WaitFor([&] { return tnc.TimeOf(init.size()) >= 0; }, 5000));
  // Each piece comes at least about 250 ms after the one before it.
  int64_t last = started;
  size_t end = 0;
  for (size_t piece : {1, 1, 7, 11}) {
    end += piece;
    int64_t at = tnc.TimeOf(end);
    if (end > 1) {
      EXPECT_GE(at - last, 200) << "piece ending at byte " << end;
    }
    last = at;
  }

  EXPECT_EQ(0, server.Stop());
  std::string all = tnc.Finish();
  EXPECT_EQ(init + "\x03" + "ECHO ON\r", all) << Printable(all);
  EXPECT_TRUE(tnc.hungUp());  // the port was closed after restore.tnc
  EXPECT_NE(std::string::npos, server.Err().find("Exiting Async com thread\n\n"));
  EXPECT_EQ(std::string::npos, server.Err().find("Can't open"));
}

TEST(TncLink, LinesReachClientsWithCrLfZeroAndStatisticsCountThem) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Err();
  EXPECT_TRUE(server.WaitErr("Can't open init.tnc\n", 5000));
  EXPECT_EQ("", ReadFor(server.tnc(), 300));  // nothing was sent, not even the Ctrl-C
  int client = JoinedClient(server);
  ASSERT_GE(client, 0);

  struct Case {
    std::string in;
    std::string out;
  };
  const std::string z("\r\n\0", 3);
  const std::vector<Case> cases = {
      {"ABCDE\r\n", "ABCDE" + z},                                   // 8 bytes to the client
      {"FGHIJ\n", "FGHIJ" + z},                                     // LF alone ends a line too
      {"AB\r", ""},                                                 // too short
      {"KLM\xCE\x8D", "KLMN" + z},                                  // 7 bits; 0x8D ends the line
      {std::string(1020, 'x') + "\r", std::string(1020, 'x') + z},  // 1023 bytes
      {std::string(1021, 'y') + "\r", ""},                          // one too long
      {std::string(1022, 'w') + "XYZ\r", "XYZ" + z},                // the last three characters
      {"N0CALL>APRS:>end\r", "N0CALL>APRS:>end" + z},
  };
  std::string in, expected;
  for (const Case& c : cases) {
    in += c.in;
    expected += c.out;
  }
  SendAll(server.tnc(), in);
  std::string got;
  EXPECT_TRUE(ReadUntil(client, "N0CALL>APRS:>end" + z, &got, 10000)) << Printable(got);
  EXPECT_EQ(Printable(expected), Printable(got));

  Stats(server, "Total characters = " + std::to_string(in.size()) + "\n");
  Stats(server, "Total Lines      = 6\n");
  close(client);
  EXPECT_EQ(0, server.Stop());
  EXPECT_NE(std::string::npos, server.Err().find("Can't open restore.tnc\n"));
}

TEST(TncLink, UnusableDeviceEndsTheStart) {
  struct Case {
    std::string device;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"/dev/no-such-tnc", "Error /dev/no-such-tnc COM port not available, RC=2\n"},
           {"/dev/null", "error in setting up COM port rc=25\n"},
           // Today's line, then the reason in words and what to do.
           {"COM9",
            "Error COM9 COM port not available, RC=2\n"
            "COM9: No such file or directory (COM9 is /dev/ttyS8)\n"},
           {"/dev/null",
            "/dev/null: Inappropriate ioctl for device: /dev/null is no serial port\n"}}) {
    SCOPED_TRACE(c.device);
    ServerOptions options;
    options.device = c.device;
    options.waitForStart = false;
    ServerProcess server(options);
    ASSERT_TRUE(server.Start());
    EXPECT_EQ(255, server.WaitExit(20000));
    EXPECT_NE(std::string::npos, server.Err().find(c.message)) << server.Err();
    EXPECT_EQ(std::string::npos, server.Out().find("Setting up TNC")) << server.Out();
  }
}

// A receiver that has not signalled within 500 ms of its start ends the start-up.
TEST(TncLink, ReceiverThatDoesNotStartInTimeEndsTheStart) {
  ServerOptions options;
  options.env = {"VANTOREL_TEST_SERIAL_START_DELAY_MS=3000"};
  options.waitForStart = false;
  ServerProcess server(options);
  int64_t started = NowMs();
  ASSERT_TRUE(server.Start());
  EXPECT_EQ(255, server.WaitExit(20000));
  EXPECT_GE(NowMs() - started, 500);
  EXPECT_NE(std::string::npos, server.Err().find("COM thread did not start.\n")) << server.Err();
  EXPECT_NE(std::string::npos,
            server.Err().find("Failed to open serial port " + server.devicePath() + " rc= -3\n"))
      << server.Err();
  EXPECT_EQ(std::string::npos, server.Out().find("Setting up TNC")) << server.Out();
}

// Twenty failed reads in a row go on reading; the twenty-first closes the port.
class TncReadFaults : public ::testing::TestWithParam<int> {};

TEST_P(TncReadFaults, TwentyGoOnTheTwentyFirstClosesThePort) {
  const int faults = GetParam();
  ServerOptions options;
  options.env = {"VANTOREL_TEST_SERIAL_READ_FAULTS=" + std::to_string(faults)};
  options.files["restore.tnc"] = "ECHO ON\n";
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  ASSERT_TRUE(server.WaitErr("Error reading COM port. rc=5  Errorcount=20\n", 5000));
  const char* kFinal = "Max consecutive COM error count exceeded, terminating thread.\n";
  if (faults == 20) {
    SendAll(server.tnc(), "N0CALL>APRS:>still reading\r");
    Stats(server, "Total Lines      = 1\n");
    EXPECT_EQ(std::string::npos, server.Err().find(kFinal));
    EXPECT_EQ(0, server.Stop());
    EXPECT_NE(std::string::npos, server.Err().find("Exiting Async com thread\n"));
  } else {
    ASSERT_TRUE(server.WaitErr(kFinal, 5000));
    // The port is closed: the TNC end hangs up, and restore.tnc goes nowhere.
    EXPECT_TRUE(WaitFor(
        [&] {
          char c;
          return read(server.tnc(), &c, 1) < 0 && errno == EIO;
        },
        5000));
    EXPECT_EQ(0, server.Stop());
    EXPECT_EQ(std::string::npos, server.Err().find("Exiting Async com thread"));
  }
  EXPECT_EQ(static_cast<size_t>(faults), Count(server.Err(), "Error reading COM port. rc=5  "));
}

INSTANTIATE_TEST_SUITE_P(TncLink, TncReadFaults, ::testing::Values(20, 21));

TEST(TncLink, HungUpTncEndsTheReceiverAndClientsAreStillServed) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Err();
  server.HangUpTnc();
  const char* kFinal = "Max consecutive COM error count exceeded, terminating thread.\n";
  ASSERT_TRUE(server.WaitErr(kFinal, 10000)) << server.Err();
  EXPECT_EQ(21u, Count(server.Err(), "Error reading COM port. rc=5  Errorcount="));

  int client = JoinedClient(server);
  ASSERT_GE(client, 0);
  SendAll(client, "N0CALL>APRS:>hello\r");
  EXPECT_TRUE(ReadUntil(client, "N0CALL>APRS:>hello\r\n", nullptr, 5000));
  close(client);
  EXPECT_EQ(0, server.Stop());
}

// The demo script in its own process group, with a pipe as its console; whatever happens
// in the test, nothing of it outlives the test.
class DemoRun {
 public:
  DemoRun() {
    char tmpl[] = "/tmp/vantorel-demo-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) dir_ = tmpl;
  }
  ~DemoRun() {
    if (pid_ > 0) {
      if (!reaped_) {
        kill(-pid_, SIGTERM);
        if (!Ended(15000)) kill(-pid_, SIGKILL);
        Ended(5000);
      }
      kill(-pid_, SIGKILL);  // a straggler of the group, should the script have lost one
    }
    for (int fd : {in_, out_}) {
      if (fd >= 0) close(fd);
    }
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  bool Start(int port) {
    std::string build = VANTOREL_BINARY;
    build = build.substr(0, build.rfind('/'));
    std::vector<std::string> args = {"/bin/bash",   VANTOREL_SOURCE_DIR "/scripts/demo",
                                     "--port",      std::to_string(port),
                                     "--dir",       dir_,
                                     "--build-dir", build,
                                     "--no-build"};
    int in[2], out[2];
    if (dir_.empty() || pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    // The script and what it starts form a group that goes with the test process.
    SpawnSetup setup;
    setup.in = in[0];
    setup.out = out[1];
    setup.err = out[1];
    setup.group = true;
    std::string failure;
    pid_ = SpawnGuarded(args, setup, &failure);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (pid_ < 0) ADD_FAILURE() << failure;
    return pid_ > 0;
  }
  // Waits for the script to end; true when it has.
  bool Ended(int timeoutMs) {
    if (!reaped_) {
      reaped_ = WaitFor([&] { return waitpid(pid_, &status_, WNOHANG) == pid_; }, timeoutMs);
    }
    return reaped_;
  }
  int status() const { return status_; }
  int in() const { return in_; }
  int out() const { return out_; }
  pid_t pid() const { return pid_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  int status_ = -1;
  bool reaped_ = false;
};

// The README's demo command, run on its own port in a fresh directory with what this build
// has built.
TEST(TncDemo, DemoScriptRelaysPacketsToAClient) {
  const int port = FreePort();
  DemoRun demo;
  ASSERT_TRUE(demo.Start(port));
  std::string output;
  // The demo names the client program and the option that makes it end lines with CR LF.
  ASSERT_TRUE(ReadUntil(demo.out(), "nc -C 127.0.0.1 " + std::to_string(port), &output, 20000))
      << output;
  int client = -1;
  WaitFor([&] { return (client = TryConnectClient(port)) >= 0; }, 10000);
  ASSERT_GE(client, 0) << "the demo's server takes no connection on port " << port << "\n"
                       << output;
  // A packet of the bundled file, relayed as a TNC line with CR, LF and the zero.
  std::string got;
  EXPECT_TRUE(ReadUntil(client, std::string("MHz\r\n\0", 6), &got, 15000)) << Printable(got);
  // The example welcome file says how an nc user leaves: nc cannot send Ctrl-D.
  EXPECT_NE(std::string::npos, got.find("press Ctrl-C in nc")) << Printable(got);
  close(client);

  ASSERT_EQ(1, write(demo.in(), "q", 1));
  ASSERT_TRUE(demo.Ended(30000));
  output += ReadFor(demo.out(), 1000);
  // The server went through its orderly shutdown and the script ended with it.
  EXPECT_NE(std::string::npos, output.find("history items.")) << output;
  RecordProperty("demo_status", demo.status());
  EXPECT_NE(std::string::npos, output.find("TNC <- ^C (command mode)")) << output;
  EXPECT_NE(std::string::npos, output.find("TNC <- MONITOR ON")) << output;
  for (const char* report : {"Sanitizer", "runtime error:", "Assertion failed:"}) {
    EXPECT_EQ(std::string::npos, output.find(report)) << output;
  }
  // Both programs ended: the demo TNC removes its link when it stops.
  struct stat st;
  EXPECT_TRUE(WaitFor([&] { return lstat((demo.dir() + "/tnc").c_str(), &st) != 0; }, 5000));
  EXPECT_TRUE(WaitFor([&] { return kill(-demo.pid(), 0) != 0; }, 5000))
      << "a process of the demo is still running";
}

// A port that something holds already stops the demo at once with a line that says how to
// pick another.
TEST(TncDemo, DemoOnAPortInUseSaysHowToPickAnother) {
  const int port = FreePort();
  int holder = ListenOnLoopback(port);
  ASSERT_GE(holder, 0);
  DemoRun demo;
  ASSERT_TRUE(demo.Start(port));
  std::string output;
  EXPECT_TRUE(ReadUntil(demo.out(), "pick another with: scripts/demo --port ", &output, 20000))
      << output;
  EXPECT_NE(std::string::npos, output.find("demo: port " + std::to_string(port) + " is in use"))
      << output;
  ASSERT_TRUE(demo.Ended(20000));
  EXPECT_EQ(1, WEXITSTATUS(demo.status()));
  close(holder);
}

}  // namespace
