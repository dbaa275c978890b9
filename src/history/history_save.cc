// Writing the history file: the save at shutdown (main thread) and the periodic save of the
// history saver thread. A save never leaves a cut file: it writes a temporary file beside the
// history file, flushes it to disk and renames it over the old one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "core/globals.h"
#include "history/history.h"
#include "history/line_buffer.h"

namespace {

// The temporary file is readable by the server's user only until the rename; a history file
// made afresh gets the mode of any new file (less the creation mask).
constexpr mode_t kTmpMode = 0600;
constexpr mode_t kNewFileMode = 0666;
// Stack size asked for the history saver (the platform layer may give more).
constexpr unsigned kSaverStackBytes = 16384;

// One writer of the history file at a time, taken before hmtxHistory. Trivially destructible.
std::mutex saveMutex;
// Set by StopHistorySaver under saveMutex: no periodic save may start any more.
bool saverStopping = false;
// Posted by StopHistorySaver to wake the saver; made by StartHistorySaver, never destroyed.
EventSemaphore* saverStop = nullptr;

// A file written through a buffer of its own, so that every write(2) is checked and the first
// failure is kept with the call that made it.
class CheckedFile {
 public:
  explicit CheckedFile(int fd) : fd_(fd), buf_(static_cast<char*>(malloc(kBufferBytes))) {
    if (buf_ == nullptr) Fail("malloc", ENOMEM);
  }
  ~CheckedFile() { free(buf_); }
  CheckedFile(const CheckedFile&) = delete;
  CheckedFile& operator=(const CheckedFile&) = delete;
  bool ok() const { return call_ == nullptr; }
  const char* call() const { return call_; }
  int error() const { return error_; }

  void Put(const char* p, size_t n) {
    while (ok() && n > 0) {
      if (used_ == kBufferBytes) Flush();
      size_t room = kBufferBytes - used_;
      size_t take = n < room ? n : room;
      memcpy(buf_ + used_, p, take);
      used_ += take;
      p += take;
      n -= take;
    }
  }

  // Hands what is buffered to the kernel.
  void Flush() {
    size_t done = 0;
    while (ok() && done < used_) {
      ssize_t rc = write(fd_, buf_ + done, used_ - done);
      if (rc > 0) {
        done += static_cast<size_t>(rc);
      } else if (rc < 0 && errno == EINTR) {
        continue;
      } else {
        Fail("write", rc < 0 ? errno : ENOSPC);
      }
    }
    used_ = 0;
  }

  void Fail(const char* call, int error) {
    if (!ok()) return;
    call_ = call;
    error_ = error;
  }

 private:
  static constexpr size_t kBufferBytes = 1 << 16;
  int fd_;
  char* buf_;
  const char* call_ = nullptr;  // the call that failed first, null while all went well
  int error_ = 0;
  size_t used_ = 0;
};

void ReportFailure(const char* call, const std::string& file, int error, const char* name) {
  fprintf(stderr, "SaveHistory: %s %s: %s; %s keeps its last saved records\n", call, file.c_str(),
          strerror(error), name);
  fflush(stderr);
}

// The directory that holds name, for the fsync that makes the rename durable.
std::string DirectoryOf(const char* name) {
  const char* slash = strrchr(name, '/');
  if (slash == nullptr) return ".";
  if (slash == name) return "/";
  return std::string(name, static_cast<size_t>(slash - name));
}

// The mode of the history file after a save: the old file's, or what a file made afresh
// gets (0666 less the creation mask).
mode_t FinalMode(const char* name) {
  struct stat old;
  if (stat(name, &old) == 0) return old.st_mode & 07777;
  return kNewFileMode & ~static_cast<mode_t>(FileCreationMask());
}

// Writes the records to name by way of name ".tmp". Returns the records handed to the file;
// *whole tells whether name now holds all of them.
int WriteRecords(const char* name, const HistoryRecord* records, size_t count, bool* whole) {
  *whole = false;
  std::string tmp = std::string(name) + ".tmp";
  // The file is made afresh and never through a link, so the save writes nothing but its own
  // file; whatever stands at the name already (a file left by a killed save, or a link
  // planted there) is removed first. It stays private until it takes the history file's place.
  constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = open(tmp.c_str(), kCreate, kTmpMode);
  if (fd < 0 && errno == EEXIST) {
    if (unlink(tmp.c_str()) != 0) {
      ReportFailure("unlink", tmp, errno, name);
      return 0;
    }
    fd = open(tmp.c_str(), kCreate, kTmpMode);
  }
  if (fd < 0) {
    ReportFailure("open", tmp, errno, name);
    return 0;
  }

  CheckedFile file(fd);
  int handed = 0;
  char numbers[32];
  for (size_t i = 0; i < count && file.ok(); ++i) {
    int n = snprintf(numbers, sizeof numbers, "%d %d ", records[i].ttl, records[i].count);
    file.Put(numbers, static_cast<size_t>(n));
    file.Put(records[i].data, LineLength(records[i].data));
    if (file.ok()) ++handed;
  }
  file.Flush();
  if (file.ok() && fsync(fd) != 0) file.Fail("fsync", errno);
  if (file.ok() && fchmod(fd, FinalMode(name)) != 0) file.Fail("fchmod", errno);
  if (close(fd) != 0) file.Fail("close", errno);
  if (file.ok() && rename(tmp.c_str(), name) != 0) file.Fail("rename", errno);
  if (!file.ok()) {
    ReportFailure(file.call(), tmp, file.error(), name);
    unlink(tmp.c_str());
    return handed;
  }
  *whole = true;
  // The rename is on disk only once the directory is.
  std::string dir = DirectoryOf(name);
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0 || fsync(dfd) != 0) {
    fprintf(stderr, "SaveHistory: fsync of directory %s: %s\n", dir.c_str(), strerror(errno));
    fflush(stderr);
  }
  if (dfd >= 0) close(dfd);
  return handed;
}

// One save; the caller holds saveMutex. onlyChanged: skip it when nothing was added or removed
// since the file last held the list.
int SaveLocked(const char* name, bool onlyChanged) {
  if (pHead.load() == nullptr) return 0;
  if (onlyChanged) {
    RequestMutex(hmtxHistory, kWaitForever);
    bool changed = HistoryChanges != HistorySavedChanges;
    ReleaseMutex(hmtxHistory);
    if (!changed) return 0;
  }
  HistoryRecord* records = nullptr;
  ULONG changes = 0;
  size_t count = TakeHistorySnapshot(&records, &changes);
  if (count == 0) return 0;
  bool whole = false;
  int handed = WriteRecords(name, records, count, &whole);
  DropHistorySnapshot(records, count);
  if (whole) {
    RequestMutex(hmtxHistory, kWaitForever);
    HistorySavedChanges = changes;
    ReleaseMutex(hmtxHistory);
    HistoryLastSaveEntries.store(handed, std::memory_order_relaxed);
    HistoryLastSaveAt.store(time(nullptr), std::memory_order_relaxed);
  }
  return handed;
}

void HistorySaveThread(void* vp) {
  const char* name = static_cast<const char*>(vp);
  const long interval = settings.historySaveMs;
  int64_t due = MonotonicMs() + interval;
  for (;;) {
    int64_t wait = due - MonotonicMs();
    if (wait > 0) {
      if (saverStop->Wait(static_cast<long>(wait)) == 0) return;
      continue;  // woken early: wait for the rest
    }
    due += interval;
    if (due <= MonotonicMs()) due = MonotonicMs() + interval;  // a save that took long
    std::lock_guard<std::mutex> saving(saveMutex);
    if (saverStopping) return;
    SaveLocked(name, true);
  }
}

}  // namespace

int SaveHistory(const char* name) {
  std::lock_guard<std::mutex> saving(saveMutex);
  return SaveLocked(name, false);
}

int SaveHistoryIfChanged(const char* name) {
  std::lock_guard<std::mutex> saving(saveMutex);
  return SaveLocked(name, true);
}

int StartHistorySaver(const char* name) {
  if (settings.historySaveMs <= 0) return 0;
  if (saverStop == nullptr) saverStop = new EventSemaphore(false);
  return StartThread(HistorySaveThread, kSaverStackBytes, const_cast<char*>(name));
}

void StopHistorySaver() {
  {
    std::lock_guard<std::mutex> saving(saveMutex);
    saverStopping = true;
  }
  if (saverStop != nullptr) saverStop->Post();
}
