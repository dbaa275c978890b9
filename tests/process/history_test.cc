// The packet history from outside: the history file read at start and written at `q`, the
// statistics count, TNC lines kept in the history, and the replay that a new client receives
// before the welcome file.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "fixture.h"

namespace {

const char kWelcome[] = "Welcome to the history test\n";
const char kWelcomeSent[] = "Welcome to the history test\r\n";

// A record line whose first 5 characters differ for every i below 100,000.
std::string StationLine(int i) {
  char line[128];
  snprintf(line, sizeof line, "S%04d-9>APRS,WIDE1-1:!4903.50N/07201.75W-station %d\r\n", i, i);
  return line;
}

// Whether the server holds its serial device open.
bool TncLinkBuilt(ServerProcess& server) {
  std::string fdDir = "/proc/" + std::to_string(server.pid()) + "/fd";
  DIR* dir = opendir(fdDir.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* e = readdir(dir)) {
    char target[PATH_MAX];
    ssize_t n = readlink((fdDir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == server.devicePath()) found = true;
  }
  closedir(dir);
  return found;
}

// Asks for the statistics report until it shows n history items.
bool WaitHistoryItems(ServerProcess& server, int n) {
  std::string line = "History Items    = " + std::to_string(n) + "\n";
  return WaitFor(
      [&] {
        server.Key('s');
        return server.WaitOut(line, 300);
      },
      15000);
}

// A record of the history file.
struct Record {
  int ttl;
  int count;
  std::string line;
};

// The history file of records after the given number of expiry passes.
std::string FileOf(const std::vector<Record>& records, int passes) {
  std::string file;
  for (const Record& r : records) {
    if (r.ttl - passes <= 0) continue;
    file += std::to_string(r.ttl - passes) + " " + std::to_string(r.count) + " " + r.line;
  }
  return file;
}

// The expiry passes the server has run (one at each turn of the minute, or one a period).
int Passes(ServerProcess& server) { return static_cast<int>(Count(server.Out(), " Deleted ")); }

// What a new client receives up to and including the welcome text ("" on time-out).
std::string ReplayAndWelcome(int client, int timeoutMs) {
  std::string got;
  if (!ReadUntil(client, kWelcomeSent, &got, timeoutMs)) return "";
  return got.substr(0, got.find(kWelcomeSent) + strlen(kWelcomeSent));
}

}  // namespace

TEST(HistoryProcess, FileReadAtStartCountedWrittenAtQuitAndReplayedAfterRestart) {
  ServerOptions options;
  options.files["history.txt"] =
      "30 1 N0CALL>APRS:!one\r\n"  // used up by the next record of the same station
      "30 2 N0CALL>APRS:!two\r\n"
      "\r\n"
      "4 7 N1CALL>APRS,WIDE1-1:>status\r\n"
      "12 3 QZ8VM-9>APRS:" +
      std::string(300, 'x') + "\r\n";
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  EXPECT_NE(std::string::npos, server.Out().find("Read 4 History items from file\n"));
  ASSERT_TRUE(WaitHistoryItems(server, 3)) << server.Out();
  EXPECT_EQ(0, server.Stop());
  EXPECT_NE(std::string::npos, server.Out().find("Saved 3history items.\n"));
  const std::string cut = "QZ8VM-9>APRS:" + std::string(252 - 13, 'x') + "\r\n";
  // The test may span a turn of the minute: expected times-to-live follow the passes run.
  const std::vector<Record> kept = {
      {30, 2, "N0CALL>APRS:!two\r\n"}, {4, 7, "N1CALL>APRS,WIDE1-1:>status\r\n"}, {12, 3, cut}};
  const std::string saved = server.ReadFile("history.txt");
  EXPECT_EQ(FileOf(kept, Passes(server)), saved);

  // The next start reads the same records back and replays them to a new client.
  ServerOptions again;
  again.files["history.txt"] = saved;
  again.files["welcome.txt"] = kWelcome;
  ServerProcess restarted(again);
  ASSERT_TRUE(restarted.Start()) << restarted.Err();
  EXPECT_NE(std::string::npos, restarted.Out().find("Read 3 History items from file\n"));
  int client = ConnectClient(restarted.port());
  ASSERT_GE(client, 0);
  EXPECT_EQ("N0CALL>APRS:!two\r\nN1CALL>APRS,WIDE1-1:>status\r\n" + cut + kWelcomeSent,
            ReplayAndWelcome(client, 10000));
  close(client);
  ASSERT_TRUE(WaitHistoryItems(restarted, 3));
  EXPECT_EQ(0, restarted.Stop());
  EXPECT_EQ(FileOf(kept, Passes(server) + Passes(restarted)), restarted.ReadFile("history.txt"));
}

// The console loop's expiry pass, run every 300 ms instead of once a minute: each pass takes
// one from every time-to-live and deletes the entries that reach 0.
TEST(HistoryProcess, ExpiryPassDeletesEntriesWhoseTimeHasRunOut) {
  const std::vector<Record> records = {{1, 7, "N0CALL>APRS:!short-lived\r\n"},
                                       {100000, 7, "N1CALL>APRS:!long-lived\r\n"}};
  ServerOptions options;
  options.env = {"VANTOREL_TEST_EXPIRY_PERIOD_MS=300"};
  options.files["history.txt"] = FileOf(records, 0);
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  EXPECT_NE(std::string::npos, server.Out().find("Read 2 History items from file\n"));
  ASSERT_TRUE(server.WaitOut(" Deleted 1 items\n", 20000)) << server.Out();
  ASSERT_TRUE(WaitHistoryItems(server, 1)) << server.Out();
  EXPECT_EQ(0, server.Stop());
  EXPECT_NE(std::string::npos, server.Out().find("Saved 1history items.\n")) << server.Out();
  // Every pass after the first deleted nothing and took one more from the long-lived entry.
  const int passes = Passes(server);
  EXPECT_EQ(1u, Count(server.Out(), " Deleted 1 items\n"));
  EXPECT_EQ(static_cast<size_t>(passes - 1), Count(server.Out(), " Deleted 0 items\n"));
  EXPECT_EQ(FileOf(records, passes), server.ReadFile("history.txt"));
}

TEST(HistoryProcess, TncLinesAreKeptReplayedOldestFirstBeforeTheWelcomeFileAndSaved) {
  ServerOptions options;
  options.files["welcome.txt"] = kWelcome;
  options.files["history.txt"] = "30 7 OLD1>APRS:!from the file\r\n";
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  ASSERT_TRUE(TncLinkBuilt(server))
      << "the server does not hold " << server.devicePath() << " open\n"
      << server.Out() << server.Err();
  SendAll(server.tnc(),
          "N0CALL>APRS:!first\r"
          "N0CALL>ID,WIDE1-1:N0CALL/R\r"   // station identification: not kept
          "N1CALL>APRS::N0CALL   :ack4\r"  // acknowledgement: not kept
          "QX7RBN-9>APRS:>second\r"
          "N2CALL>APRS:!third\r");
  ASSERT_TRUE(WaitHistoryItems(server, 4)) << server.Out();
  int client = ConnectClient(server.port());
  ASSERT_GE(client, 0);
  EXPECT_EQ(
      "OLD1>APRS:!from the file\r\n"
      "N0CALL>APRS:!first\r\n"
      "QX7RBN-9>APRS:>second\r\n"
      "N2CALL>APRS:!third\r\n" +
          std::string(kWelcomeSent),
      ReplayAndWelcome(client, 10000));
  close(client);
  EXPECT_EQ(0, server.Stop());
  const std::vector<Record> kept = {{30, 7, "OLD1>APRS:!from the file\r\n"},
                                    {30, 7, "N0CALL>APRS:!first\r\n"},
                                    {120, 30, "QX7RBN-9>APRS:>second\r\n"},
                                    {30, 7, "N2CALL>APRS:!third\r\n"}};
  EXPECT_EQ(FileOf(kept, Passes(server)), server.ReadFile("history.txt"));
}

TEST(HistoryProcess, FiveThousandEntriesReachANewClientWhole) {
  ServerOptions options;
  std::string records;
  std::string lines;
  for (int i = 0; i < 5000; ++i) {
    records += "30 7 " + StationLine(i);
    lines += StationLine(i);
  }
  options.files["history.txt"] = records;
  options.files["welcome.txt"] = kWelcome;
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  EXPECT_NE(std::string::npos, server.Out().find("Read 5000 History items from file\n"));
  int client = ConnectClient(server.port());
  ASSERT_GE(client, 0);
  std::string got = ReplayAndWelcome(client, 20000);
  EXPECT_EQ(lines.size() + strlen(kWelcomeSent), got.size());
  EXPECT_TRUE(got == lines + kWelcomeSent) << "the replay differs from the history";
  EXPECT_TRUE(server.WaitOut("sent 5000 history items.\n", 5000)) << server.Out();
  close(client);
  EXPECT_EQ(0, server.Stop());
}
