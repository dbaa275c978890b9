// The history file against power cuts and broken disks: the periodic save while the server
// runs, SIGKILL at random moments of it, and a working directory that is full or read-only
// (a small filesystem mounted for the test; skipped where mounting is not allowed).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "fixture.h"
#include "platform/platform.h"

namespace {

std::string StationLine(int i) {
  char line[128];
  snprintf(line, sizeof line, "S%05d>APRS,WIDE1-1:!4903.50N/07201.75W-station %d\r\n", i, i);
  return line;
}

std::string Records(int n) {
  std::string file;
  for (int i = 0; i < n; ++i) file += "300 7 " + StationLine(i);
  return file;
}

// The number of records of a history file, or -1 when any part of it is not a whole record.
long WholeRecords(const std::string& file) {
  long records = 0;
  size_t at = 0;
  while (at < file.size()) {
    size_t end = file.find("\r\n", at);
    if (end == std::string::npos) return -1;
    int ttl = 0, count = 0, used = 0;
    std::string record = file.substr(at, end - at);
    if (sscanf(record.c_str(), "%d %d %n", &ttl, &count, &used) != 2 || used == 0) return -1;
    if (record.find('>') == std::string::npos) return -1;
    ++records;
    at = end + 2;
  }
  return records;
}

// Changes whenever the file is written or replaced.
std::string Version(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return "";
  return std::to_string(st.st_ino) + "/" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

// Packets from the TNC, each a new station, while the test runs.
class TncFeed {
 public:
  TncFeed(int tnc, int first) : tnc_(tnc), next_(first), thread_([this] { Run(); }) {}
  ~TncFeed() {
    stop_ = true;
    thread_.join();
  }

 private:
  void Run() {
    while (!stop_) {
      std::string line = StationLine(next_++);
      line.resize(line.size() - 2);
      line += "\r";
      if (write(tnc_, line.data(), line.size()) < 0) SleepMs(5);
      SleepMs(2);
    }
  }
  int tnc_;
  int next_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(HistoryDurability, PeriodicSavesAreSilentAndSigkillAtAnyMomentLeavesAWholeFile) {
  const int kRecords = 20000;
  std::string file = Records(kRecords);
  std::mt19937 random(4711);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ServerOptions options;
    options.files["history.txt"] = file;
    options.env = {"VANTOREL_TEST_SAVE_INTERVAL_MS=20"};
    ServerProcess server(options);
    ASSERT_TRUE(server.Start()) << server.Err();
    ASSERT_NE(std::string::npos,
              server.Out().find("Read " + std::to_string(WholeRecords(file)) + " History"));
    std::string path = server.dir() + "/history.txt";
    std::string first = Version(path);
    {
      TncFeed feed(server.tnc(), 100000 * (round + 1));
      // The periodic save replaces the file while packets arrive.
      ASSERT_TRUE(WaitFor([&] { return Version(path) != first; }, 20000));
      std::uniform_int_distribution<int> delay(0, 60);
      SleepMs(static_cast<ULONG>(delay(random)));
      server.Signal(SIGKILL);
      EXPECT_EQ(128 + SIGKILL, server.WaitExit(10000));
    }
    EXPECT_EQ(std::string::npos, server.Out().find("Saved")) << "periodic saves are silent";
    file = server.ReadFile("history.txt");
    long records = WholeRecords(file);
    ASSERT_GE(records, kRecords) << "the file is cut";
  }
  // The next start reads every record back.
  ServerOptions options;
  options.files["history.txt"] = file;
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  EXPECT_NE(std::string::npos,
            server.Out().find("Read " + std::to_string(WholeRecords(file)) + " History items"));
  EXPECT_EQ(0, server.Stop());
}

// A small filesystem mounted on a directory for the life of the object.
class SmallFilesystem {
 public:
  SmallFilesystem(const std::string& dir, int kib) : dir_(dir) {
    std::string size = "size=" + std::to_string(kib) + "k";
    if (mount("vantorel-test", dir.c_str(), "tmpfs", 0, size.c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = strerror(errno);
    }
  }
  ~SmallFilesystem() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  bool MakeReadOnly() {
    return mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }
  // Writes a filler file until the filesystem refuses more.
  bool Fill() {
    FILE* f = fopen((dir_ + "/filler").c_str(), "wb");
    if (f == nullptr) return false;
    setvbuf(f, nullptr, _IONBF, 0);
    char block[4096];
    memset(block, 'x', sizeof block);
    while (fwrite(block, 1, sizeof block, f) == sizeof block) {
    }
    bool full = errno == ENOSPC;
    fclose(f);
    return full;
  }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string error_;
};

struct FaultCase {
  const char* name;
  bool readOnly;        // the directory is read-only; otherwise the disk is full
  const char* cause;    // strerror text the messages carry
  const char* logText;  // the log's message
  const char* saveText;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class Faults : public testing::TestWithParam<FaultCase> {};

TEST_P(Faults, LogAndSavesFailWithTheirMessagesTheOldHistoryStaysAndTheRelayGoesOn) {
  const FaultCase& c = GetParam();
  ServerOptions options;
  options.env = {"VANTOREL_TEST_SAVE_INTERVAL_MS=50"};
  ServerProcess server(options);
  SmallFilesystem fs(server.dir(), 256);
  // Whether a test may mount is a property of the machine, not of the server.
  if (!fs.mounted()) {
    GTEST_SKIP() << "this machine does not let the test mount a small tmpfs on its working "
                    "directory (mount: "
                 << fs.error()
                 << "; it needs CAP_SYS_ADMIN): the full and read-only disk cases did not run";
  }
  const std::string history = Records(50);
  server.WriteFile("history.txt", history);
  // A log that fills its last block whole, so that the next line needs a new one.
  std::string log;
  while (log.size() < 4096) log += "Sat Mar  8 14:05:09 1997  Server Start\n";
  log.resize(4095);
  server.WriteFile("Vantorel.log", log + "\n");
  if (c.readOnly) {
    ASSERT_TRUE(fs.MakeReadOnly()) << strerror(errno);
  } else {
    ASSERT_TRUE(fs.Fill());
  }
  ASSERT_TRUE(server.Start()) << server.Err();
  ASSERT_TRUE(server.WaitErr(c.logText, 10000)) << server.Err();

  // Clients are served and TNC packets relayed; the history changes, the periodic save fails.
  int client = ConnectClient(server.port());
  ASSERT_GE(client, 0);
  std::string got;
  ASSERT_TRUE(ReadUntil(client, " connected. 1 users online.\r\n", &got, 10000));
  EXPECT_EQ(0u, got.find(StationLine(0))) << "the replay of the old history";
  std::string packet = "N0CALL>APRS,WIDE1-1:!4903.50N/07201.75W-new\r";
  SendAll(server.tnc(), packet);
  EXPECT_TRUE(ReadUntil(client, packet + "\n", &got, 10000));
  std::string saveError = std::string(c.saveText) + "history.txt.tmp: " + c.cause +
                          "; history.txt keeps its last saved records\n";
  EXPECT_TRUE(server.WaitErr(saveError, 10000)) << server.Err();
  SendDatagram(server.port(), "UDP>APRS:still relayed\r\n");
  EXPECT_TRUE(ReadUntil(client, "UDP>APRS:still relayed\r\n", &got, 10000));

  // The shutdown save fails the same way; the count is what went to the file.
  size_t before = Count(server.Err(), saveError);
  close(client);
  EXPECT_EQ(0, server.Stop());
  EXPECT_GT(Count(server.Err(), saveError), before) << server.Err();
  EXPECT_NE(std::string::npos, server.Out().find("history items.\n"));
  EXPECT_EQ(history, server.ReadFile("history.txt"));
  EXPECT_NE(0, access((server.dir() + "/history.txt.tmp").c_str(), F_OK));
}

INSTANTIATE_TEST_SUITE_P(
    WorkingDirectory, Faults,
    testing::Values(FaultCase{"Full", false, "No space left on device",
                              "WriteLog: write Vantorel.log: No space left on device\n",
                              "SaveHistory: write "},
                    FaultCase{"ReadOnly", true, "Read-only file system",
                              "failed to open Vantorel.log\n", "SaveHistory: open "}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

}  // namespace
