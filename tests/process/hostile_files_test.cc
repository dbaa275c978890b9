// Process tests of the server under a hostile or broken working directory and TNC: a TNC
// that stops reading during the command files and remote control, a link planted at the
// history save's temporary name, a history file with a bad record, and a password file that
// is a FIFO or too big.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "fixture.h"
#include "net_client.h"

namespace {

// A command file whose first line is far bigger than any pseudo-terminal buffers, so that a
// TNC end that nobody reads is full before the line is out; the line after it must never be
// sent.
std::string FloodingCommandFile() { return std::string(1 << 20, 'K') + "\nAFTER FLOOD\n"; }

std::string Skipped(const std::string& file) {
  return "SendFiletoTNC: write to the TNC timed out after 2000 ms; the rest of " + file +
         " is skipped\n";
}

// Ctrl-R, the user name and the password in one go; true when reply ends what came back.
bool LoginGets(int fd, const std::string& user, const std::string& pass, const std::string& reply) {
  SendAll(fd, "\x12" + user + "\r" + pass + "\r");
  std::string got = Receive(fd, reply);
  bool ok = got.size() >= reply.size() &&
            got.compare(got.size() - reply.size(), reply.size(), reply) == 0;
  if (!ok) ADD_FAILURE() << "login " << user << ": got " << Printable(got);
  return ok;
}

// ---- A TNC that stops reading ---------------------------------------------------------------

struct StopWay {
  const char* name;
  int signal;  // 0: the key q
};

void PrintTo(const StopWay& way, std::ostream* os) { *os << way.name; }

class StalledTnc : public testing::TestWithParam<StopWay> {};

TEST_P(StalledTnc, TheShutdownEndsAfterTheDeadlineOfRestoreTnc) {
  ServerOptions options;
  options.files["restore.tnc"] = FloodingCommandFile();
  options.files["history.txt"] = "30 7 AA1AA>APRS:!kept\r\n";
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();

  int64_t stopped = NowMs();
  if (GetParam().signal == 0) {
    server.Key('q');
  } else {
    server.Signal(GetParam().signal);
  }
  EXPECT_EQ(0, server.WaitExit(30000)) << server.Err();
  EXPECT_GE(NowMs() - stopped, 2000 - kClockGrainMs) << "the write waits out its deadline";
  EXPECT_EQ(1u, Count(server.Err(), Skipped("restore.tnc"))) << server.Err();
  EXPECT_NE(std::string::npos, server.Out().find("Saved 1history items.\n"));
  EXPECT_NE(std::string::npos, server.Err().find("ServerShutdown\n"));
  // The flood filled the line and the rest of the file was never sent.
  std::string atTnc = ReadFor(server.tnc(), 500);
  EXPECT_EQ(0u, atTnc.find("\x03KKK")) << Printable(atTnc.substr(0, 40));
  EXPECT_LT(atTnc.size(), static_cast<size_t>(1 << 20));
  EXPECT_EQ(std::string::npos, atTnc.find("AFTER"));
}

INSTANTIATE_TEST_SUITE_P(HostileTnc, StalledTnc,
                         testing::Values(StopWay{"KeyQ", 0}, StopWay{"Sigterm", SIGTERM}),
                         [](const testing::TestParamInfo<StopWay>& info) {
                           return std::string(info.param.name);
                         });

TEST(HostileTnc, InitTncToAStalledTncStillLetsTheServerStart) {
  ServerOptions options;
  options.files["init.tnc"] = FloodingCommandFile();
  ServerProcess server(options);
  int64_t started = NowMs();
  ASSERT_TRUE(server.Start()) << server.Err();
  EXPECT_GE(NowMs() - started, 2000 - kClockGrainMs) << "the write waits out its deadline";
  // The error stream is read apart from standard output: its line may come after the start
  // line.
  EXPECT_TRUE(server.WaitErr(Skipped("init.tnc"), 10000)) << server.Err();
  EXPECT_EQ(1u, Count(server.Err(), Skipped("init.tnc"))) << server.Err();
  int client = Join(server.port(), 1);
  EXPECT_GE(client, 0);
  if (client >= 0) close(client);
  EXPECT_EQ(0, server.Stop());
  EXPECT_EQ(std::string::npos, ReadFor(server.tnc(), 500).find("AFTER"));
}

// Writes to the TNC's device itself until it takes nothing more, also after the kernel has
// had time to move what it holds on towards the TNC end, which nobody reads. false when the
// device cannot be opened.
bool FillTncLine(const std::string& device) {
  int fd = open(device.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string block(4096, 'F');
  for (bool tookSome = true; tookSome;) {
    tookSome = false;
    while (write(fd, block.data(), block.size()) > 0) tookSome = true;
    usleep(200000);
  }
  close(fd);
  return true;
}

TEST(HostileTnc, ARemoteLineToAStalledTncIsDroppedAndTheSessionGoesOn) {
  ServerOptions options;
  options.env = {"VANTOREL_USER_DEFAULT=op", "VANTOREL_PASS_DEFAULT=pw"};
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  int op = Join(server.port(), 1);
  ASSERT_GE(op, 0);
  ASSERT_TRUE(LoginGets(op, "op", "pw", kAccepted));
  ASSERT_TRUE(FillTncLine(server.devicePath())) << strerror(errno);

  int64_t sent = NowMs();
  SendAll(op, "MYCALL N0CALL\r");
  const std::string dropped =
      "RemoteLine: write to the TNC timed out after 2000 ms; the line is dropped\n";
  ASSERT_TRUE(server.WaitErr(dropped, 20000)) << server.Err();
  EXPECT_GE(NowMs() - sent, 2000 - kClockGrainMs);
  SendAll(op, "\x11");
  EXPECT_NE(std::string::npos, Receive(op, "200 Exit remote mode").find("200 Exit remote mode"));
  close(op);
  EXPECT_EQ(0, server.Stop());
  EXPECT_EQ(1u, Count(server.Err(), dropped));
  EXPECT_EQ(std::string::npos, ReadFor(server.tnc(), 500).find("MYCALL"));
}

// ---- The history file ---------------------------------------------------------------------

// No expiry pass during the test: one at the turn of a minute would lower the saved ttl.
const char kNoExpiry[] = "VANTOREL_TEST_EXPIRY_PERIOD_MS=86400000";

TEST(HostileHistory, ALinkPlantedAtTheTemporaryNameIsNotFollowed) {
  const std::string old = "30 7 AA1AA>APRS:!old\r\n";
  ServerOptions options;
  options.files["history.txt"] = old;
  options.files["victim"] = "precious\n";
  options.env = {kNoExpiry};
  ServerProcess server(options);
  ASSERT_EQ(
      0, symlink((server.dir() + "/victim").c_str(), (server.dir() + "/history.txt.tmp").c_str()));
  struct stat before;
  ASSERT_EQ(0, stat((server.dir() + "/history.txt").c_str(), &before));
  ASSERT_TRUE(server.Start()) << server.Err();

  int client = Join(server.port(), 1);
  ASSERT_GE(client, 0);
  const std::string packet = "BB2BB>APRS,WIDE1-1:!new\r";
  SendAll(server.tnc(), packet);
  EXPECT_TRUE(ReadUntil(client, packet + "\n", nullptr, 10000));
  close(client);
  EXPECT_EQ(0, server.Stop());

  EXPECT_EQ("precious\n", server.ReadFile("victim"));
  EXPECT_EQ(old + "30 7 " + packet + "\n", server.ReadFile("history.txt"));
  struct stat after;
  ASSERT_EQ(0, stat((server.dir() + "/history.txt").c_str(), &after));
  EXPECT_EQ(before.st_mode & 07777, after.st_mode & 07777);
  EXPECT_NE(0, lstat((server.dir() + "/history.txt.tmp").c_str(), &after));
}

TEST(HostileHistory, ABadRecordSetsTheFileAsideWithEveryByte) {
  const std::string line = "AA1AA>APRS:!first\r\n";
  const std::string good = "30 7 " + line;
  const std::string file = good + "30 x BB2BB>APRS:!bad\r\n30 7 CC3CC>APRS:!after\r\n";
  ServerOptions options;
  options.files["history.txt"] = file;
  options.env = {kNoExpiry};
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  EXPECT_TRUE(
      server.WaitErr("ReadHistory: record 2 of history.txt cannot be read; the file is "
                     "kept as history.txt.bad",
                     5000))
      << server.Err();
  EXPECT_NE(std::string::npos, server.Out().find("Read 1 History items from file\n"));
  EXPECT_EQ(file, server.ReadFile("history.txt.bad"));

  std::string greeting;
  int client = Join(server.port(), 1, &greeting);
  ASSERT_GE(client, 0);
  EXPECT_EQ(line, greeting) << "the replay holds what was read";
  close(client);
  EXPECT_EQ(0, server.Stop());
  // The save writes what was read; the set-aside file keeps the rest for the operator.
  EXPECT_EQ(good, server.ReadFile("history.txt"));
  EXPECT_EQ(file, server.ReadFile("history.txt.bad"));
}

// ---- The password file --------------------------------------------------------------------

struct PasswordFileCase {
  const char* name;
  bool fifo;            // a FIFO that nobody writes to; else a regular file of 1 MiB + 1 byte
  const char* warning;  // what the one warning says about it
};

void PrintTo(const PasswordFileCase& c, std::ostream* os) { *os << c.name; }

class HostilePasswordFile : public testing::TestWithParam<PasswordFileCase> {};

TEST_P(HostilePasswordFile, CountsAsMissingWithOneWarning) {
  ServerOptions options;
  options.env = {"VANTOREL_USER_DEFAULT=op", "VANTOREL_PASS_DEFAULT=pw"};
  const std::string pair = "alice s3cret\n";
  if (!GetParam().fifo) {
    options.files["password.txt"] = pair + std::string((1 << 20) + 1 - pair.size(), '#');
  }
  ServerProcess server(options);
  if (GetParam().fifo) {
    ASSERT_EQ(0, mkfifo((server.dir() + "/password.txt").c_str(), 0600));
  }
  ASSERT_TRUE(server.Start()) << server.Err();

  int op = Join(server.port(), 1);
  ASSERT_GE(op, 0);
  // The file is not read: its pair is refused, and the fallback pair counts as without it.
  EXPECT_TRUE(LoginGets(op, "alice", "s3cret", kRefused));
  EXPECT_TRUE(LoginGets(op, "alice", "s3cret", kRefused));
  EXPECT_TRUE(LoginGets(op, "op", "pw", kAccepted));
  close(op);
  EXPECT_EQ(0, server.Stop());
  const std::string warning = std::string("Warning: password.txt is ") + GetParam().warning +
                              " and is not read; logins are checked as without it\n";
  EXPECT_EQ(1u, Count(server.Err(), warning)) << server.Err();
}

INSTANTIATE_TEST_SUITE_P(HostileFiles, HostilePasswordFile,
                         testing::Values(PasswordFileCase{"Fifo", true, "not a regular file"},
                                         PasswordFileCase{"TooBig", false,
                                                          "larger than 1048576 bytes"}),
                         [](const testing::TestParamInfo<PasswordFileCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace

// The writes of a whole command file share one budget: a TNC too slow for it ends the sending
// when the budget is spent, however short of each write's own deadline that is.
TEST(HostileTnc, ACommandFileHasOneBudgetForAllItsWrites) {
  ServerOptions options;
  options.files["restore.tnc"] = FloodingCommandFile();
  options.env = {"VANTOREL_TEST_TNC_FILE_WRITE_MS=400"};
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  int64_t stopped = NowMs();
  server.Key('q');
  EXPECT_EQ(0, server.WaitExit(30000)) << server.Err();
  EXPECT_GE(NowMs() - stopped, 400 - kClockGrainMs);
  EXPECT_EQ(1u, Count(server.Err(),
                      "SendFiletoTNC: the TNC took restore.tnc too slowly (400 ms "
                      "of writes in all); the rest is skipped\n"))
      << server.Err();
  EXPECT_EQ(std::string::npos, ReadFor(server.tnc(), 500).find("AFTER"));
}
