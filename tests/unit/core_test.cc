// Unit tests of the server core and the dispatcher: the statistics report, the log line, the
// watchdog over injected ticks, the expiry tick rule, the traffic report, notices and the
// dispatcher's branches.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "app/app.h"
#include "core/checks.h"
#include "core/console_report.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/time_of_day.h"
#include "memory_stream.h"
#include "net/net.h"
#include "queue/queue.h"

namespace {

void ResetCounters() {
  TotalChars = 0;
  TotalLines = 0;
  TotalConnects = 0;
  MaxConnects = 0;
  ItemCount = 0;
  WatchDog = 0;
  tickcount = 0;
}

}  // namespace

TEST(Stats, ReportHasExactLabelsAndValues) {
  ResetCounters();
  TotalChars = 4294967295u;
  TotalLines = 12;
  TotalConnects = 3;
  MaxConnects = 2;
  ItemCount = -1;
  ConnectedClients = 4;
  ServerStartedMs = MonotonicMs() - 125000;  // the uptime is at least 125 s
  std::string report = Captured([](FILE* f) { PrintStats(f); });
  size_t at = report.find("Uptime           = ");
  ASSERT_NE(std::string::npos, at) << report;
  size_t end = report.find(" s\n", at);
  ASSERT_NE(std::string::npos, end) << report;
  EXPECT_GE(std::stol(report.substr(at + 19, end - at - 19)), 125);
  report.replace(at + 19, end - at - 19, "125");
  EXPECT_EQ(
      "\n"
      "Total characters = 4294967295\n"
      "Total Lines      = 12\n"
      "Total connects   = 3\n"
      "Max Connects     = 2\n"
      "History Items    = -1\n"
      "Uptime           = 125 s\n"
      "Clients          = 4\n",
      report);
  ConnectedClients = 0;
  ResetCounters();
}

TEST(Watchdog, SilentStartWarnsEveryCheckPeriod) {
  ResetCounters();
  std::string out;
  int warnings = 0;
  for (int tick = 1; tick <= 3600; ++tick) {
    std::string err = Captured(
        [&](FILE* e) { out += Captured([&](FILE* o) { warnings += WatchdogTick(e, o); }); });
    bool check = tick % 1200 == 0;
    EXPECT_EQ(check ? "No serial port activity.\n" : "", err) << "tick " << tick;
  }
  EXPECT_EQ(3, warnings);
  EXPECT_NE(std::string::npos, out.find("Total characters = 0\n"));
}

TEST(Watchdog, StoppedTrafficWarnsAtSecondCheckAndStrayLineEndAtNext) {
  ResetCounters();
  auto run = [](int ticks) {
    int warned = 0;
    for (int i = 0; i < ticks; ++i) {
      Captured([&](FILE* e) { Captured([&](FILE* o) { warned += WatchdogTick(e, o); }); });
    }
    return warned;
  };
  // Steady traffic: every line end restarts the tick count, so no check happens at all.
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(0, run(100));
    WatchDog += 2;
    tickcount = 0;
  }
  EXPECT_EQ(0, run(1199));
  EXPECT_EQ(0, run(1));  // first check after the traffic stopped: the count still holds it
  EXPECT_EQ(0, run(1199));
  EXPECT_EQ(1, run(1));  // second check warns
  // A single stray line end restarts the count and is followed by a warning 1200 ticks later.
  EXPECT_EQ(0, run(500));
  WatchDog += 1;
  tickcount = 0;
  EXPECT_EQ(0, run(1199));
  EXPECT_EQ(1, run(1));
  ResetCounters();
}

TEST(ConsoleLoop, ExpiryRunsOnFirstTickInSecondZeroOnly) {
  // Seconds past the minute seen by successive ticks (several ticks per second).
  const int seconds[] = {58, 59, 59, 0, 0, 0, 1, 59, 1, 2, 0};
  int last = seconds[0];
  std::vector<int> due;
  for (size_t i = 1; i < sizeof seconds / sizeof seconds[0]; ++i) {
    if (ExpiryDue(last, seconds[i])) due.push_back(static_cast<int>(i));
    last = seconds[i];
  }
  // Tick 3 is the first in a second 0; the minute whose second 0 no tick saw (59 -> 1) has no
  // pass; tick 10 is the next one.
  EXPECT_EQ((std::vector<int>{3, 10}), due);
}

TEST(ConsoleLoop, ConnectTimeWrapsAcrossMidnightAndDays) {
  struct Case {
    long seconds;
    const char* text;
  } cases[] = {{0, "00:00:00"},         {20, "00:00:20"},    {-86380, "00:00:20"},
               {25 * 3600, "01:00:00"}, {86399, "23:59:59"}, {3723, "01:02:03"}};
  for (const Case& c : cases) {
    char out[16];
    FormatConnectTime(c.seconds, out, sizeof out);
    EXPECT_STREQ(c.text, out) << c.seconds;
  }
  // 23:59:50 to 00:00:10 the next day.
  long start = 23 * 3600 + 59 * 60 + 50, end = 10;
  char out[16];
  FormatConnectTime(end - start, out, sizeof out);
  EXPECT_STREQ("00:00:20", out);
}

TEST(ActivityLog, LineFormatAndFailedOpen) {
  char tmpl[] = "/tmp/vantorel-unit-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  char old[4096];
  ASSERT_NE(nullptr, getcwd(old, sizeof old));
  ASSERT_EQ(0, chdir(tmpl));
  RecursiveMutex* saved = hmtxLog;
  hmtxLog = new RecursiveMutex;

  EXPECT_EQ(0, WriteLog("Server Start"));
  EXPECT_EQ(0, WriteLog(""));
  EXPECT_EQ(0, WriteLog("N0CALL\x1b]0;x\x07 in"));  // words from a client: escaped
  std::ifstream in("Vantorel.log");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string log = ss.str();
  // Www Mmm dd hh:mm:ss yyyy, two blanks, the message; a day below 10 has a leading blank.
  std::vector<std::string> lines;
  std::stringstream split(log);
  for (std::string line; std::getline(split, line);) lines.push_back(line);
  ASSERT_EQ(3u, lines.size()) << log;
  EXPECT_EQ("\n", log.substr(log.size() - 1));
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    ASSERT_GE(l.size(), 26u) << l;
    EXPECT_NE(std::string::npos, std::string("SunMonTueWedThuFriSat").find(l.substr(0, 3)));
    EXPECT_NE(std::string::npos,
              std::string("JanFebMarAprMayJunJulAugSepOctNovDec").find(l.substr(4, 3)));
    EXPECT_TRUE(l[8] == ' ' || isdigit(l[8])) << l;
    EXPECT_TRUE(isdigit(l[9]) && l[10] == ' ' && l[13] == ':' && l[16] == ':') << l;
    EXPECT_TRUE(isdigit(l[20]) && isdigit(l[23])) << l;
    EXPECT_EQ("  ", l.substr(24, 2)) << l;
  }
  EXPECT_EQ("Server Start", lines[0].substr(26));
  EXPECT_EQ(26u, lines[1].size());  // an empty message leaves the two blanks at the end
  EXPECT_EQ("N0CALL\\x1b]0;x\\x07 in", lines[2].substr(26));
  // A directory in the log's place makes the open fail; the next call works again.
  ASSERT_EQ(0, rename("Vantorel.log", "old.log"));
  ASSERT_EQ(0, mkdir("Vantorel.log", 0700));
  testing::internal::CaptureStderr();
  EXPECT_EQ(-1, WriteLog("lost"));
  EXPECT_EQ("failed to open Vantorel.log\n", testing::internal::GetCapturedStderr());
  ASSERT_EQ(0, rmdir("Vantorel.log"));
  EXPECT_EQ(0, WriteLog("again"));

  delete hmtxLog;
  hmtxLog = saved;
  ASSERT_EQ(0, chdir(old));
  std::string rm = std::string("rm -rf ") + tmpl;
  ASSERT_EQ(0, system(rm.c_str()));
}

TEST(ActivityLog, LockFailureIsReported) {
  RecursiveMutex* saved = hmtxLog;
  hmtxLog = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(-1, WriteLog("x"));
  EXPECT_EQ("Request Mutex Semaphore error in WriteLog, rc= 22\n",
            testing::internal::GetCapturedStderr());
  hmtxLog = saved;
}

// The dispatcher against a real queue and one client socket in the session table.
class DispatcherTest : public testing::Test {
 protected:
  void SetUp() override {
    hqAsync = new PacketQueue;
    NotSending = new EventSemaphore(true);
    hmtxHistory = new RecursiveMutex;
    sessions = new SessionSlot[kSessionSlots];
    CreateSessionSlots(sessions);
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair_));
    SetNonBlocking(pair_[0]);
    SetNonBlocking(pair_[1]);
    sessions[0].socket = pair_[0];
    ShutDownServer = FALSE;
    ShutdownNoticeExpected = FALSE;
    ShutdownNotice = nullptr;
  }
  void TearDown() override {
    ShutDownServer = FALSE;
    ShutdownNoticeExpected = FALSE;
    ShutdownNotice = nullptr;
    hqAsync->Close();
    close(pair_[0]);
    close(pair_[1]);
    delete hqAsync;
    delete NotSending;
    delete hmtxHistory;
    delete[] sessions;
    hqAsync = nullptr;
    NotSending = nullptr;
    hmtxHistory = nullptr;
    sessions = nullptr;
    NotSending = nullptr;  // other suites in the same process make their own
    hmtxHistory = nullptr;
  }
  void Queue(ULONG code, const char* text) {
    ASSERT_EQ(0u, hqAsync->Write(code, static_cast<ULONG>(strlen(text)), strdup(text)));
  }
  // What the client has received so far.
  std::string Received() {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(pair_[1], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    return got;
  }
  // Reads the client until text has arrived in total, at most 5 s.
  bool WaitReceived(const std::string& text) {
    for (int i = 0; i < 500 && received_.find(text) == std::string::npos; ++i) {
      received_ += Received();
      SleepMs(10);
    }
    return received_.find(text) != std::string::npos;
  }
  std::string RunDispatcher() {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    DeQueue(nullptr);
    testing::internal::GetCapturedStdout();
    return testing::internal::GetCapturedStderr();
  }
  int pair_[2];
  std::string received_;
};

TEST_F(DispatcherTest, StopItemEndsItEvenWithItemsBehind) {
  Queue(QREQ_CLIENT, "A\r\n");
  ASSERT_EQ(0u, hqAsync->Write(QREQ_STOP, 0, nullptr));
  Queue(QREQ_CLIENT, "B\r\n");
  EXPECT_EQ("Ending DeQueue\n", RunDispatcher());
  EXPECT_EQ("A\r\n", Received());
  EXPECT_EQ(1u, hqAsync->Waiting());
}

TEST_F(DispatcherTest, NullBufferIsReportedAndSkipped) {
  ASSERT_EQ(0u, hqAsync->Write(QREQ_CLIENT, 5, nullptr));
  Queue(QREQ_NOTICE, "N\r\n");
  ASSERT_EQ(0u, hqAsync->Write(QREQ_STOP, 0, nullptr));
  EXPECT_EQ("Error in DeQueue: vbuff is NULL\nEnding DeQueue\n", RunDispatcher());
  EXPECT_EQ("N\r\n", Received());
}

TEST_F(DispatcherTest, FlagSetAtStartEndsAtOnce) {
  Queue(QREQ_CLIENT, "A\r\n");
  ShutDownServer = TRUE;
  EXPECT_EQ("", RunDispatcher());
  EXPECT_EQ(1u, hqAsync->Waiting());
}

TEST_F(DispatcherTest, FlagSetWithoutNoticeHandlesOneMoreItem) {
  testing::internal::CaptureStderr();
  std::thread dispatcher(DeQueue, nullptr);
  Queue(QREQ_CLIENT, "W\r\n");
  ASSERT_TRUE(WaitReceived("W\r\n"));  // the thread runs and waits for the next item
  ShutDownServer = TRUE;
  Queue(QREQ_CLIENT, "A\r\n");
  Queue(QREQ_CLIENT, "B\r\n");
  dispatcher.join();
  received_ += Received();
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  EXPECT_EQ("W\r\nA\r\n", received_);
  EXPECT_EQ(1u, hqAsync->Waiting());
}

TEST_F(DispatcherTest, PendingShutdownNoticeIsDeliveredAfterEarlierItems) {
  testing::internal::CaptureStderr();
  std::thread dispatcher(DeQueue, nullptr);
  Queue(QREQ_CLIENT, "W\r\n");
  ASSERT_TRUE(WaitReceived("W\r\n"));
  ShutdownNoticeExpected = TRUE;
  ShutDownServer = TRUE;
  Queue(QREQ_TNC, "T1>APRS:late\r\n");
  Queue(QREQ_CLIENT, "datagram");
  ASSERT_EQ(0u, QueueShutdownNotice());
  Queue(QREQ_CLIENT, "after\r\n");
  dispatcher.join();
  received_ += Received();
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  EXPECT_EQ(
      "W\r\nT1>APRS:late\r\ndatagram"
      "SERVER>JAVA:javaMSG  :The APRS server is shutting down for a while.  Bye.\r\n",
      received_);
  EXPECT_EQ(1u, hqAsync->Waiting());
}

TEST_F(DispatcherTest, WaitingItemsGoOutInQueueOrderWithAReportLineEach) {
  // More items than one walk takes, all waiting before the thread starts.
  std::string expected;
  for (int i = 0; i < 300; ++i) {
    char text[32];
    snprintf(text, sizeof text, "B%d\r\n", i);
    Queue(i % 3 == 0 ? QREQ_NOTICE : QREQ_CLIENT, text);
    expected += text;
  }
  ASSERT_EQ(0u, hqAsync->Write(QREQ_STOP, 0, nullptr));
  Queue(QREQ_CLIENT, "after\r\n");
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  DeQueue(nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ("Ending DeQueue\n", testing::internal::GetCapturedStderr());
  EXPECT_EQ(expected, Received());
  size_t reports = 0;
  for (size_t p = out.find("Sent "); p != std::string::npos; p = out.find("Sent ", p + 1)) {
    ++reports;
  }
  EXPECT_EQ(300u, reports);
  EXPECT_EQ(1u, hqAsync->Waiting());  // behind the stop item
}

TEST(Notices, ComposedTextsAndBroadcastItem) {
  char text[256];
  ComposeConnectNotice(text, sizeof text, "127.0.0.1", 1);
  EXPECT_STREQ("SERVER>JAVA:javaMSG  :OS/2 APRS Server: 127.0.0.1 connected. 1 users online.\r\n",
               text);
  ComposeDisconnectNotice(text, sizeof text, "", 0);
  EXPECT_STREQ("SERVER>JAVA:javaMSG  :OS/2 APRS Server:  disconnected. 0 users online.\r\n", text);
  // The longest address text there is leaves the notice whole.
  const std::string longest = "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255";
  ASSERT_EQ(kAddressTextBytes - 1, longest.size());
  ComposeConnectNotice(text, sizeof text, longest.c_str(), 1000);
  EXPECT_EQ(
      "SERVER>JAVA:javaMSG  :OS/2 APRS Server: " + longest + " connected. 1000 users online.\r\n",
      std::string(text));

  hqAsync = new PacketQueue;
  EXPECT_EQ(0u, BroadcastString("hello\r\n"));
  QueueItem item;
  ASSERT_EQ(0u, hqAsync->Read(&item));
  EXPECT_EQ(QREQ_NOTICE, item.request);
  EXPECT_EQ(7u, item.length);  // no terminating zero counted or stored
  EXPECT_FALSE(item.zeroTerminated);
  EXPECT_EQ(0, memcmp(item.buffer, "hello\r\n", 7));
  free(item.buffer);
  hqAsync->Close();
  EXPECT_NE(0u, BroadcastString("lost"));  // a closed queue: the copy is freed, not leaked
  delete hqAsync;
  hqAsync = nullptr;
}

// The console's summary: the counts of the walks by origin, one line a period only when
// something went through, and the expiry line by mode.
TEST(ConsoleSummary, WalksAreCountedByOriginAndAQuietPeriodHasNoLine) {
  ReportMode saved = consoleConfig.report;
  long savedPeriod = settings.summaryPeriodMs;
  consoleConfig.report = ReportMode::kSummary;
  settings.summaryPeriodMs = 60000;
  int64_t last = 0;
  Captured([&](FILE* f) { ReportMinute(f, &last, 60000); });  // clears what earlier tests left
  ItemCount = 4;

  QueueItem items[6] = {};
  const PacketOrigin origins[6] = {PacketOrigin::kTnc2Line,   PacketOrigin::kKissFrame,
                                   PacketOrigin::kClientLine, PacketOrigin::kDatagram,
                                   PacketOrigin::kNetwork,    PacketOrigin::kNotice};
  for (int i = 0; i < 6; ++i) items[i].origin = origins[i];
  CountWalkItems(items, 6, 3);
  CountWalkItems(items, 2, 0);  // two TNC packets that no client got
  EXPECT_EQ("", Captured([&](FILE* f) { ReportMinute(f, &last, 119999); }));  // not yet
  EXPECT_EQ(
      "Last minute: 7 packets in (4 TNC, 1 clients, 1 datagrams, 1 APRS-IS), 5 out; 0 clients; "
      "4 history entries\n",
      Captured([&](FILE* f) { ReportMinute(f, &last, 120000); }));
  EXPECT_EQ(120000, last);
  // A quiet period: no line; a notice alone is no traffic.
  CountWalkItems(items + 5, 1, 3);
  EXPECT_EQ("", Captured([&](FILE* f) { ReportMinute(f, &last, 180000); }));
  EXPECT_EQ(180000, last);
  // Other modes print no summary.
  consoleConfig.report = ReportMode::kNone;
  CountWalkItems(items, 1, 1);
  EXPECT_EQ("", Captured([&](FILE* f) { ReportMinute(f, &last, 240000); }));

  consoleConfig.report = saved;
  settings.summaryPeriodMs = savedPeriod;
  ItemCount = 0;
}

TEST(ConsoleSummary, ExpiryLineByModeAndDeletions) {
  ReportMode saved = consoleConfig.report;
  const struct {
    ReportMode mode;
    int deleted;
    const char* line;
  } cases[] = {
      {ReportMode::kEach, 0, " Deleted 0 items\n"},
      {ReportMode::kEach, 3, " Deleted 3 items\n"},
      {ReportMode::kSummary, 0, ""},
      {ReportMode::kSummary, 2, " Deleted 2 items\n"},
      {ReportMode::kNone, 0, ""},
      {ReportMode::kNone, 1, " Deleted 1 items\n"},
  };
  for (const auto& c : cases) {
    consoleConfig.report = c.mode;
    EXPECT_EQ(c.line, Captured([&](FILE* f) { ReportExpiry(f, c.deleted); }));
  }
  consoleConfig.report = saved;
}
