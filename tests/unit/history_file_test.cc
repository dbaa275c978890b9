// Unit tests of the history file (save, read back, malformed records) and of the replay to a
// client socket (long histories, partial writes, a client that takes nothing, a live list).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "history/history.h"
#include "history_test_util.h"

namespace {

using Entries = std::vector<HistoryEntry>;

// A line whose first 5 characters differ for every i.
std::string StationLine(int i, const std::string& info = "!4903.50N/07201.75W-Test") {
  char call[16];
  // The padding keeps all lines equally long, 55 bytes with the default info, and gives distinct
  // stations for i from 0 to 9999: 42 becomes "S0042".
  snprintf(call, sizeof call, "S%04d", i);
  return std::string(call) + "-9>APRS,WIDE1-1,WIDE2-1:" + info + "\r\n";
}

class HistoryFileTest : public HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
    // Every test gets a directory of its own.
    char tmpl[] = "/tmp/history_test_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    path_ = dir_ + "/history.txt";
  }
  void TearDown() override {
    HistoryTest::TearDown();
    // rmdir removes only an empty directory, so the history file goes first, and a test that
    // leaves another file there must delete it itself.
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_;
  std::string path_;
};

TEST_F(HistoryFileTest, SavedRecordsAreReadBackTheSame) {
  AddHistoryItem("AA1AA>APRS:!pos\r\n", 30, 7);
  AddHistoryItem("BB>APRS,WIDE1-1::N0CALL   :hi{1\r\n", -2, 0);
  AddHistoryItem("QZ8VM-9>APRS:>far away\r\n", 5760, 15);
  AddHistoryItem("CC1CC>APRS no colon\r\n", 1, -7);
  Entries saved = HistoryEntries();
  EXPECT_EQ(4, SaveHistory(path_.c_str()));
  // A record is the two numbers and the packet line, separated by single spaces; the line's own CR
  // LF ends the record. Negative numbers and a line without a ':' must survive the trip too.
  EXPECT_EQ(
      "30 7 AA1AA>APRS:!pos\r\n"
      "-2 0 BB>APRS,WIDE1-1::N0CALL   :hi{1\r\n"
      "5760 15 QZ8VM-9>APRS:>far away\r\n"
      "1 -7 CC1CC>APRS no colon\r\n",
      Slurp(path_));
  // Without the reset the comparison could pass on entries still in memory instead of those read
  // from the file.
  ResetHistory();
  EXPECT_EQ(4, ReadHistory(path_.c_str()));
  EXPECT_EQ(saved, HistoryEntries());
}

TEST_F(HistoryFileTest, ReadingRecordsAsTheHistoryTakesThem) {
  // With the 8 characters of "AA>APRS:" this makes a line of 300. The reader keeps the first 252,
  // the same 8 and 244 of the x's, and ends them with CR LF.
  const std::string longInfo(292, 'x');
  const std::string cut = "AA>APRS:" + std::string(244, 'x');  // 252 characters
  // setAside: the reading stopped before the end of the file, which is then kept whole as
  // history.txt.bad (replacing an older one) instead of being lost to the next save.
  struct Case {
    const char* name;
    // The case with a zero byte passes its length, 34 (18 for the first record and 16 for the
    // second), because a string built from the bare literal would end at the zero.
    std::string file;
    // This counts records read, not entries kept: two records of one station give 2 with one entry
    // kept, and three filtered ones give 3 with none.
    int read;
    Entries kept;
    bool setAside;
  } const cases[] = {
      {"allowances 1 and 2 of one station",
       "30 1 N0CALL>APRS:!a\r\n30 2 N0CALL>APRS:!b\r\n",
       2,
       {{"N0CALL>APRS:!b\r\n", 30, 2}},
       false},
      {"blank lines and LF-only records",
       "\r\n\n  30 7 AA>APRS:x\n\n\r\n\t5 3 BB>APRS:y\r\n\n",
       2,
       {{"AA>APRS:x\r\n", 30, 7}, {"BB>APRS:y\r\n", 5, 3}},
       false},
      {"a bad number ends the reading",
       "30 7 AA>APRS:x\r\nxx 7 BB>APRS:y\r\n30 7 CC>APRS:z\r\n",
       1,
       {{"AA>APRS:x\r\n", 30, 7}},
       true},
      {"a bad allowance ends it too",
       "30 7 AA>APRS:x\r\n30 -q CC\r\n",
       1,
       {{"AA>APRS:x\r\n", 30, 7}},
       true},
      {"a number beyond int is bad", "99999999999 7 AA>APRS:x\r\n", 0, {}, true},
      {"bad bytes after the last record",
       "30 7 AA>APRS:x\r\n\n#",
       1,
       {{"AA>APRS:x\r\n", 30, 7}},
       true},
      {"a last record cut after its first number",
       "30 7 AA>APRS:x\r\n30",
       1,
       {{"AA>APRS:x\r\n", 30, 7}},
       true},
      {"the ends of the int range",
       "-5 -2147483648 AA>APRS:x\r\n+2147483647 1 BB>APRS:y\r\n",
       2,
       {{"AA>APRS:x\r\n", -5, INT_MIN}, {"BB>APRS:y\r\n", INT_MAX, 1}},
       false},
      {"an empty file", "", 0, {}, false},
      {"white space only", " \r\n\t\n", 0, {}, false},
      {"filtered records still count",
       "30 7 no packet\r\n30 7 AA>ID,WIDE1-1:x\r\n30 7 AA>APRS::BB       :ack1\r\n",
       3,
       {},
       false},
      {"a zero byte ends the line",
       std::string("30 7 AA>APRS:a\0b\r\n30 7 BB>APRS:c\r\n", 34),
       2,
       {{"AA>APRS:a\r\n", 30, 7}, {"BB>APRS:c\r\n", 30, 7}},
       false},
      {"a CR inside a line stays",
       "30 7 AA>APRS:a\rb\r\n",
       1,
       {{"AA>APRS:a\rb\r\n", 30, 7}},
       false},
      {"a 300-character line is cut, its rest skipped",
       "30 7 AA>APRS:" + longInfo + "\r\n30 7 BB>APRS:y\r\n",
       2,
       {{cut + "\r\n", 30, 7}, {"BB>APRS:y\r\n", 30, 7}},
       false},
      {"252 characters and CR LF stay whole",
       "30 7 " + cut + "\r\n30 7 BB>APRS:y\r\n",
       2,
       {{cut + "\r\n", 30, 7}, {"BB>APRS:y\r\n", 30, 7}},
       false},
      {"the last record without a line end",
       "30 7 AA>APRS:x\r\n30 7 BB>APRS:y",
       2,
       {{"AA>APRS:x\r\n", 30, 7}, {"BB>APRS:y\r\n", 30, 7}},
       false},
  };
  const std::string bad = path_ + ".bad";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetHistory();
    Spit(path_, c.file);
    // The planted file tells the outcomes apart: a case that is set aside must overwrite it, and
    // every other case must leave it as it was.
    Spit(bad, "an older bad file\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.read, ReadHistory(path_.c_str()));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.kept, HistoryEntries());
    EXPECT_TRUE(HistoryIsSound());
    if (c.setAside) {
      EXPECT_EQ(c.file, Slurp(bad)) << "every byte of the file is kept";
      EXPECT_NE(0, access(path_.c_str(), F_OK));
      // The message names the first record that failed, one past those read: with one good record
      // before the bad one it says record 2.
      std::string said = "ReadHistory: record " + std::to_string(c.read + 1) + " of " + path_ +
                         " cannot be read; the file is kept as " + bad;
      EXPECT_NE(std::string::npos, err.find(said)) << err;
      // What was read is still to be saved: the history file comes back with it.
      EXPECT_EQ(static_cast<int>(c.kept.size()), SaveHistoryIfChanged(path_.c_str()));
    } else {
      EXPECT_EQ("an older bad file\n", Slurp(bad));
      EXPECT_EQ(c.file, Slurp(path_));
      EXPECT_EQ("", err);
    }
  }
  unlink(bad.c_str());
}

TEST_F(HistoryFileTest, NothingToReadOrSave) {
  EXPECT_EQ(0, ReadHistory(path_.c_str()));  // no file
  Spit(path_, "30 7 OLD>APRS:x\r\n");
  EXPECT_EQ(0, SaveHistory(path_.c_str()));  // empty history: the file stays
  EXPECT_EQ("30 7 OLD>APRS:x\r\n", Slurp(path_));
  AddHistoryItem("AA>APRS:x\r\n", 30, 7);
  // A path that cannot be written gives 0 as well, so the return value alone does not tell a
  // failed save from an empty history.
  EXPECT_EQ(0, SaveHistory((dir_ + "/missing/history.txt").c_str()));
}

TEST_F(HistoryFileTest, ReadingWhileHoldingTheLockAndWithoutOne) {
  Spit(path_, "30 7 AA>APRS:x\r\n30 7 BB>APRS:y\r\n");
  RecursiveMutex* mutex = hmtxHistory;
  hmtxHistory = nullptr;  // as at start-up, before the lock exists
  EXPECT_EQ(2, ReadHistory(path_.c_str()));
  hmtxHistory = mutex;
  ResetHistory();
  RequestMutex(hmtxHistory, kWaitForever);  // re-entrant for its owner
  EXPECT_EQ(2, ReadHistory(path_.c_str()));
  ReleaseMutex(hmtxHistory);
  EXPECT_EQ(2, ItemCount.load());
}

// ---- The replay ----------------------------------------------------------------------------

class ReplayTest : public HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    sock_init();  // a write to a closed peer must not raise SIGPIPE
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair_));
    // Small buffers fill long before thousands of 55-byte lines are through, so the replay has to
    // wait for the client. The kernel may adjust the size, and the tests depend on no exact
    // figure.
    int small = 4096;
    setsockopt(pair_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(pair_[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_EQ(0, SetNonBlocking(pair_[0]));
  }
  void TearDown() override {
    if (pair_[0] >= 0) close(pair_[0]);
    if (pair_[1] >= 0) close(pair_[1]);
    HistoryTest::TearDown();
  }
  // Reads the client end until it is closed or shut down.
  std::string ReadAll() {
    std::string got;
    char buf[8192];
    // The client end is blocking, so this loop ends only after the server end is shut down for
    // writing or closed; a test must see to that or it hangs here.
    ssize_t n;
    while ((n = read(pair_[1], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    return got;
  }
  int pair_[2] = {-1, -1};
};

TEST_F(ReplayTest, LongHistoryArrivesWholeAndInOrderWhileTheListChanges) {
  std::string expected;
  for (int i = 0; i < 3000; ++i) {
    std::string line = StationLine(i);
    AddHistoryItem(line.c_str(), 1, 7);
    expected += line;
  }
  std::atomic<int> result{-1};
  // The replay needs its own thread: 3000 lines are 165,000 bytes, far more than the buffers hold,
  // so SendHistory cannot finish until the main thread reads. The shutdown afterwards gives
  // ReadAll its end of stream.
  std::thread replay([&] {
    result = SendHistory(pair_[0]);
    shutdown(pair_[0], SHUT_WR);
  });
  // Once the first bytes arrive the snapshot is taken and the replay waits for room (the
  // socket buffers are small); meanwhile the list is emptied and filled anew.
  pollfd readable = {pair_[1], POLLIN, 0};
  ASSERT_EQ(1, poll(&readable, 1, 10000));
  for (int i = 0; i < 20; ++i) {
    // Entries added with 1 all go at the first call, and those added with 30 outlast the remaining
    // 19 calls, so the later ones delete nothing.
    EXPECT_EQ(i == 0 ? 3000 : 0, DeleteOldItems());
    AddHistoryItem(StationLine(5000 + i).c_str(), 30, 7);
  }
  std::string got = ReadAll();
  replay.join();
  EXPECT_EQ(3000, result.load());
  EXPECT_EQ(expected.size(), got.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both long strings.
  EXPECT_TRUE(expected == got);
}

TEST_F(ReplayTest, AClientThatTakesNothingOrHasGoneFailsTheReplay) {
  for (int i = 0; i < 2000; ++i) AddHistoryItem(StationLine(i).c_str(), 30, 7);
  for (bool gone : {false, true}) {
    if (gone) {
      close(pair_[1]);
      pair_[1] = -1;
    }
    testing::internal::CaptureStderr();
    // The result is the number of entries to replay, not of lines delivered: it is 2000 even
    // though the client did not take them all. The failure shows on stderr and in the state of the
    // socket.
    EXPECT_EQ(2000, ReplayHistory(pair_[0], 200));
    EXPECT_EQ("writev() error in SendHistory()\n", testing::internal::GetCapturedStderr());
    EXPECT_NE(-1, fcntl(pair_[0], F_GETFD)) << "the replay must not close the socket";
    char c = 'x';
    EXPECT_EQ(-1, send(pair_[0], &c, 1, MSG_NOSIGNAL));  // shut down for writing
    if (!gone) {
      std::string got = ReadAll();  // what fitted, then the end of the stream
      EXPECT_LT(got.size(), 2000u * StationLine(0).size());
    }
  }
}

TEST_F(ReplayTest, ConcurrentAddsExpiryAndReplays) {
  std::atomic<bool> stop{false};
  std::thread dispatcher([&] {
    // With 3000 adds over 700 stations each one comes round four or five times, so adds meet
    // entries of the same station while the other thread is expiring them.
    for (int i = 0; i < 3000; ++i) AddHistoryItem(StationLine(i % 700).c_str(), 2, 7);
    stop = true;
  });
  std::thread console([&] {
    while (!stop) DeleteOldItems();
  });
  for (int round = 0; round < 20; ++round) {
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    SetNonBlocking(sv[0]);
    std::string got;
    std::thread reader([&] {
      char buf[8192];
      ssize_t n;
      while ((n = read(sv[1], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    });
    int lines = SendHistory(sv[0]);
    // The shutdown ends the reader's loop. Only after the join may this thread look at the
    // received text, as the reader appends to it until then.
    shutdown(sv[0], SHUT_WR);
    reader.join();
    close(sv[0]);
    close(sv[1]);
    // Whole lines only, as many as the replay said.
    size_t count = 0;
    // Each line added holds one CR LF, at its end, so counting the pairs counts the lines; the
    // step of 2 moves past the pair just found.
    for (size_t at = 0; (at = got.find("\r\n", at)) != std::string::npos; at += 2) ++count;
    EXPECT_EQ(static_cast<size_t>(lines), count);
    // Expiry may have emptied the list before the replay began, so receiving nothing at all is a
    // correct result.
    EXPECT_TRUE(got.empty() || got.substr(got.size() - 2) == "\r\n");
  }
  // The dispatcher is joined first because it sets the flag that ends the console thread's loop.
  dispatcher.join();
  console.join();
}

}  // namespace
