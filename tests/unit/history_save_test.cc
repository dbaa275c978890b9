// Unit tests of saving the history file: the whole-or-nothing replacement, failed steps that
// keep the old file, the periodic save of changes only, the saver thread, and a save killed
// with SIGKILL at random points.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "history/history.h"
#include "history_test_util.h"

namespace {

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
  return st.st_mode & 07777;
}

// Files written by this process may grow to at most bytes while it lives (writes beyond fail
// with EFBIG instead of raising SIGXFSZ): a disk that fills up, for the writes of a save.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_signal_ = signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    struct rlimit limit = old_;
    limit.rlim_cur = bytes;
    EXPECT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_signal_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct rlimit old_;
  sighandler_t old_signal_;
};

// Polls cond every millisecond until it holds or timeoutMs ran out.
bool WaitFor(const std::function<bool()>& cond, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A line whose first 5 characters differ for every i below 100,000.
std::string StationLine(int i) {
  char line[128];
  snprintf(line, sizeof line, "S%05d>APRS,WIDE1-1:!4903.50N/07201.75W-station %d\r\n", i, i);
  return line;
}

// Adds n stations and returns the file that saving them gives.
std::string AddStations(int n, int first = 0) {
  std::string file;
  for (int i = first; i < first + n; ++i) {
    AddHistoryItem(StationLine(i).c_str(), 30, 7);
    file += "30 7 " + StationLine(i);
  }
  return file;
}

class HistorySaveTest : public HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    char tmpl[] = "/tmp/history_save_test_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    path_ = dir_ + "/history.txt";
    tmp_ = path_ + ".tmp";
  }
  void TearDown() override {
    HistoryTest::TearDown();
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(0, system(cmd.c_str()));
  }
  std::string dir_;
  std::string path_;
  std::string tmp_;
};

TEST_F(HistorySaveTest, ASaveReplacesTheFileWholeKeepingItsPermissions) {
  Spit(path_, "30 7 OLD>APRS:x\r\n");
  ASSERT_EQ(0, chmod(path_.c_str(), 0640));
  std::string expected = AddStations(3);
  EXPECT_EQ(3, SaveHistory(path_.c_str()));
  EXPECT_EQ(expected, Slurp(path_));
  EXPECT_FALSE(Exists(tmp_));
  struct stat st;
  ASSERT_EQ(0, stat(path_.c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777);

  // A temporary file left by a killed save is simply replaced.
  Spit(tmp_, "30 7 CUT>APRS:");
  AddStations(1, 3);
  EXPECT_EQ(4, SaveHistory(path_.c_str()));
  EXPECT_EQ(expected + "30 7 " + StationLine(3), Slurp(path_));
  EXPECT_FALSE(Exists(tmp_));
}

TEST_F(HistorySaveTest, ALinkPlantedAtTheTemporaryNameIsNotFollowed) {
  const std::string victim = dir_ + "/victim";
  Spit(victim, "precious\n");
  ASSERT_EQ(0, chmod(victim.c_str(), 0644));
  ASSERT_EQ(0, symlink(victim.c_str(), tmp_.c_str()));
  mode_t mask = umask(027);  // a new history file gets 0666 less the mask, as any new file
  std::string expected = AddStations(3);
  EXPECT_EQ(3, SaveHistory(path_.c_str()));
  umask(mask);
  EXPECT_EQ("precious\n", Slurp(victim));
  EXPECT_EQ(0644u, ModeOf(victim));
  EXPECT_EQ(expected, Slurp(path_));
  EXPECT_EQ(0640u, ModeOf(path_));
  struct stat st;
  EXPECT_NE(0, lstat(tmp_.c_str(), &st)) << "the link must be gone";

  // A dangling link is no way to make a file elsewhere either.
  const std::string elsewhere = dir_ + "/made-through-the-link";
  ASSERT_EQ(0, symlink(elsewhere.c_str(), tmp_.c_str()));
  EXPECT_EQ(3, SaveHistory(path_.c_str()));
  EXPECT_FALSE(Exists(elsewhere));
  EXPECT_EQ(expected, Slurp(path_));
  EXPECT_EQ(0640u, ModeOf(path_));
}

TEST_F(HistorySaveTest, AFailedStepKeepsTheOldFileAndSaysSo) {
  const std::string old = "30 7 OLD>APRS:x\r\n";
  struct Case {
    const char* name;
    bool diskFull;                  // the writes fail for want of room
    std::function<void()> arrange;  // makes the step fail
    std::string file;               // the history file's path
    std::string message;            // what the error stream must hold
  } const cases[] = {
      {"the disk is full", true, [] {}, path_,
       "SaveHistory: write " + tmp_ + ": File too large; " + path_ +
           " keeps its last saved records\n"},
      {"the temporary file cannot be made", false, [] {}, dir_ + "/missing/history.txt",
       "SaveHistory: open " + dir_ + "/missing/history.txt.tmp: No such file or directory"},
      {"the rename fails", false,
       [&] {
         unlink(path_.c_str());
         ASSERT_EQ(0, mkdir(path_.c_str(), 0755));
         Spit(path_ + "/keep", old);
       },
       path_, "SaveHistory: rename " + tmp_ + ": Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Spit(path_, old);
    c.arrange();
    ResetHistory();
    AddStations(5000);
    testing::internal::CaptureStderr();
    std::optional<FileSizeLimit> full;
    if (c.diskFull) full.emplace(64 * 1024);  // the old file fits, the 5000 records do not
    int saved = SaveHistory(c.file.c_str());
    full.reset();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find(c.message)) << err;
    EXPECT_LE(saved, 5000);
    if (Exists(path_ + "/keep")) {
      EXPECT_EQ(old, Slurp(path_ + "/keep"));
      EXPECT_EQ(0, system(("rm -rf '" + path_ + "'").c_str()));
    } else {
      EXPECT_EQ(old, Slurp(path_));
    }
    EXPECT_FALSE(Exists(tmp_)) << "the temporary file must go";
    struct stat st;
    EXPECT_NE(0, lstat(tmp_.c_str(), &st));
  }
  // The disk full: the count stops at what the file took before the failure.
  testing::internal::CaptureStderr();
  {
    FileSizeLimit full(64 * 1024);
    EXPECT_LT(SaveHistory(path_.c_str()), 5000);
  }
  testing::internal::GetCapturedStderr();
}

// The calls that make a save durable, as the platform layer's seam hands them to the test:
// each one is noted, then fails when the plan says so and goes to the real call otherwise.
struct DurableCallPlan {
  int failingFsync = 0;  // the fsync that fails (1: the first of the save), 0 none
  int fsyncError = 0;
  int renameError = 0;  // 0: the rename goes through
  int fsyncs = 0;
  std::string dir;                 // the history file's directory
  std::vector<std::string> calls;  // "fsync FILE n bytes", "fsync DIR", "rename FROM TO"
} plan;

std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

int PlannedFsync(int fd) {
  struct stat st, dir;
  EXPECT_EQ(0, fstat(fd, &st));
  if (S_ISDIR(st.st_mode)) {
    EXPECT_EQ(0, stat(plan.dir.c_str(), &dir));
    plan.calls.push_back(st.st_ino == dir.st_ino ? "fsync DIR" : "fsync another directory");
  } else {
    plan.calls.push_back("fsync FILE " + std::to_string(st.st_size) + " bytes");
  }
  if (++plan.fsyncs == plan.failingFsync) {
    errno = plan.fsyncError;
    return -1;
  }
  return fsync(fd);
}

int PlannedRename(const char* from, const char* to) {
  plan.calls.push_back("rename " + BaseName(from) + " " + BaseName(to));
  if (plan.renameError != 0) {
    errno = plan.renameError;
    return -1;
  }
  return rename(from, to);
}

const FileReplaceCalls kPlannedCalls = {PlannedFsync, PlannedRename};

// The file fsync keeps the old file whole: nothing is renamed that is not on disk. After the
// rename the new file is in place, so a failed fsync of the directory cannot take it back: the
// save stands (all records written, counted as saved) and the error stream says that a crash
// may still bring the old file back.
TEST_F(HistorySaveTest, AFailedFsyncOrRenameSaysWhichAndKeepsTheOldFileUntilTheRename) {
  const std::string old = "30 7 OLD>APRS:x\r\n";
  plan.dir = dir_;
  SetFileReplaceCalls(&kPlannedCalls);
  struct Restore {
    ~Restore() { SetFileReplaceCalls(nullptr); }
  } restore;
  struct Case {
    const char* name;
    int failingFsync;
    int fsyncError;
    int renameError;
    std::vector<std::string> calls;  // with FILE for the whole file's size
    bool replaced;                   // history.txt holds the new records afterwards
    std::string message;             // what the error stream holds, all of it
  } const cases[] = {
      {"nothing fails",
       0,
       0,
       0,
       {"fsync FILE", "rename history.txt.tmp history.txt", "fsync DIR"},
       true,
       ""},
      {"the fsync of the file fails",
       1,
       EIO,
       0,
       {"fsync FILE"},
       false,
       "SaveHistory: fsync " + tmp_ + ": Input/output error; " + path_ +
           " keeps its last saved records\n"},
      {"the rename fails",
       0,
       0,
       EROFS,
       {"fsync FILE", "rename history.txt.tmp history.txt"},
       false,
       "SaveHistory: rename " + tmp_ + ": Read-only file system; " + path_ +
           " keeps its last saved records\n"},
      {"the fsync of the directory fails",
       2,
       EIO,
       0,
       {"fsync FILE", "rename history.txt.tmp history.txt", "fsync DIR"},
       true,
       "SaveHistory: fsync " + dir_ + ": Input/output error; " + path_ +
           " holds the new records, but a crash may still bring back the old file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Spit(path_, old);
    ResetHistory();
    const std::string records = AddStations(5000);  // more than one buffer of writes
    plan.failingFsync = c.failingFsync;
    plan.fsyncError = c.fsyncError;
    plan.renameError = c.renameError;
    plan.fsyncs = 0;
    plan.calls.clear();
    testing::internal::CaptureStderr();
    int saved = SaveHistory(path_.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    std::vector<std::string> calls = plan.calls;
    plan.failingFsync = 0;
    plan.renameError = 0;

    std::vector<std::string> expected = c.calls;
    expected[0] += " " + std::to_string(records.size()) + " bytes";  // all written before it
    EXPECT_EQ(expected, calls);
    EXPECT_EQ(c.message, err);
    EXPECT_EQ(5000, saved);
    EXPECT_EQ(c.replaced ? records : old, Slurp(path_));
    struct stat st;
    EXPECT_NE(0, lstat(tmp_.c_str(), &st)) << "the temporary file must go";
    // A save that did not replace the file leaves its records to the next periodic save.
    EXPECT_EQ(c.replaced ? 0 : 5000, SaveHistoryIfChanged(path_.c_str()));
    EXPECT_EQ(records, Slurp(path_));
  }
}

TEST_F(HistorySaveTest, ThePeriodicSaveWritesOnlyAfterAnEntryCameOrWent) {
  // Read back from the file: nothing to save.
  Spit(path_, "5 7 AA>APRS:x\r\n2 7 BB>APRS:y\r\n");
  ASSERT_EQ(2, ReadHistory(path_.c_str()));
  Spit(path_, "marker\r\n");
  EXPECT_EQ(0, SaveHistoryIfChanged(path_.c_str()));
  EXPECT_EQ("marker\r\n", Slurp(path_));

  // Ageing alone is no change; an entry that expires is.
  EXPECT_EQ(0, DeleteOldItems());
  EXPECT_EQ(0, SaveHistoryIfChanged(path_.c_str()));
  EXPECT_EQ(1, DeleteOldItems());
  EXPECT_EQ(1, SaveHistoryIfChanged(path_.c_str()));
  EXPECT_EQ("3 7 AA>APRS:x\r\n", Slurp(path_));
  EXPECT_EQ(0, SaveHistoryIfChanged(path_.c_str()));

  // An addition is a change; a failed save leaves it to be saved next time.
  AddHistoryItem("CC>APRS:z\r\n", 30, 7);
  ASSERT_EQ(0, mkdir(tmp_.c_str(), 0755));  // nothing can clear the temporary name
  testing::internal::CaptureStderr();
  SaveHistoryIfChanged(path_.c_str());
  EXPECT_NE(std::string::npos,
            testing::internal::GetCapturedStderr().find("SaveHistory: unlink " + tmp_));
  ASSERT_EQ(0, rmdir(tmp_.c_str()));
  EXPECT_EQ("3 7 AA>APRS:x\r\n", Slurp(path_));
  EXPECT_EQ(2, SaveHistoryIfChanged(path_.c_str()));
  EXPECT_EQ("3 7 AA>APRS:x\r\n30 7 CC>APRS:z\r\n", Slurp(path_));

  // A history that became empty leaves the file alone.
  while (pHead.load() != nullptr) DeleteOldItems();
  EXPECT_EQ(0, SaveHistoryIfChanged(path_.c_str()));
  EXPECT_EQ("3 7 AA>APRS:x\r\n30 7 CC>APRS:z\r\n", Slurp(path_));
}

TEST_F(HistorySaveTest, TheSaverRunsBesideTheDispatcherAndStopsBeforeTheFinalSave) {
  long interval = settings.historySaveMs;
  settings.historySaveMs = 2;
  static char name[256];  // the saver keeps the name for its life
  snprintf(name, sizeof name, "%s", path_.c_str());
  ASSERT_GT(StartHistorySaver(name), 0);
  // The dispatcher's adds and the console's expiry go on while the saver writes.
  std::atomic<bool> stop{false};
  std::thread console([&] {
    while (!stop) DeleteOldItems();
  });
  for (int i = 0; i < 4000; ++i) {
    AddHistoryItem(StationLine(i % 900).c_str(), 1000000, 7);
    if (i == 2000) {
      ASSERT_TRUE(WaitFor([&] { return Exists(path_); }, 10000));
    }
  }
  stop = true;
  console.join();
  StopHistorySaver();
  settings.historySaveMs = interval;
  // The final save holds the list as it is now, whatever the saver did before.
  std::string expected;
  for (const HistoryEntry& e : HistoryEntries()) {
    expected += std::to_string(e.ttl) + " " + std::to_string(e.count) + " " + e.line;
  }
  EXPECT_EQ(ItemCount.load(), SaveHistory(path_.c_str()));
  EXPECT_EQ(expected, Slurp(path_));
  // No periodic save comes after it.
  AddHistoryItem("LATE>APRS:x\r\n", 30, 7);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(expected, Slurp(path_));
}

// A save killed at any moment leaves the history file whole: the old one or the new one.
TEST_F(HistorySaveTest, ASaveKilledAtRandomPointsLeavesAWholeFile) {
  std::string expected = AddStations(40000);
  ASSERT_EQ(40000, SaveHistory(path_.c_str()));
  ASSERT_EQ(expected, Slurp(path_));
  ASSERT_EQ(0, chmod(path_.c_str(), 0644));
  auto started = std::chrono::steady_clock::now();
  SaveHistory(path_.c_str());
  long saveUs = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::steady_clock::now() - started)
                    .count();
  std::mt19937 random(12345);
  std::uniform_int_distribution<long> delay(0, 3 * saveUs + 1000);
  int cut = 0;
  int privateTmp = 0;
  for (int round = 0; round < 25; ++round) {
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      if (write(ready[1], "x", 1) != 1) _exit(2);
      for (;;) SaveHistory(path_.c_str());
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status));
    if (Exists(tmp_)) {  // killed inside a save
      ++cut;
      // Private while it is written; the history file's mode only right before the rename.
      mode_t mode = ModeOf(tmp_);
      EXPECT_TRUE(mode == 0600 || mode == 0644) << std::oct << mode;
      if (mode == 0600) ++privateTmp;
    }
    ASSERT_EQ(expected, Slurp(path_)) << "round " << round;
    ASSERT_EQ(0644u, ModeOf(path_));
  }
  // Most kills landed inside a save, so the rename is what kept the file whole.
  EXPECT_GT(cut, 5);
  EXPECT_GT(privateTmp, 0);
  ResetHistory();
  EXPECT_EQ(40000, ReadHistory(path_.c_str()));
}

}  // namespace
