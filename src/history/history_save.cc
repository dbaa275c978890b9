// Writing the history file: the save at shutdown (main thread) and the periodic save of the
// history saver thread. A save never leaves a cut file: the platform layer's FileReplacement
// writes a temporary file beside the history file, flushes it to disk and renames it over the
// old one.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "core/globals.h"
#include "history/history.h"
#include "history/line_buffer.h"

namespace {

// Stack size asked for the history saver (the platform layer may give more).
constexpr unsigned kSaverStackBytes = 16384;

// One writer of the history file at a time, taken before hmtxHistory. Trivially destructible.
std::mutex saveMutex;
// Set by StopHistorySaver under saveMutex: no periodic save may start any more.
bool saverStopping = false;
// Posted by StopHistorySaver to wake the saver; made by StartHistorySaver, never destroyed.
EventSemaphore* saverStop = nullptr;

// The step of the save that failed, with the file it acted on and the cause.
void ReportFailure(const FileReplacement& file, const char* name) {
  fprintf(stderr, "SaveHistory: %s %s: %s; %s keeps its last saved records\n", file.failedCall(),
          file.failedFile().c_str(), strerror(file.failedError()), name);
  fflush(stderr);
}

// Writes the records to name by way of name ".tmp". Returns the records handed to the file;
// *whole tells whether name now holds all of them.
int WriteRecords(const char* name, const HistoryRecord* records, size_t count, bool* whole) {
  *whole = false;
  FileReplacement file;
  if (!file.Open(name)) {
    ReportFailure(file, name);
    return 0;
  }
  int handed = 0;
  char numbers[32];
  for (size_t i = 0; i < count; ++i) {
    int n = snprintf(numbers, sizeof numbers, "%d %d ", records[i].ttl, records[i].count);
    if (!file.Write(numbers, static_cast<size_t>(n)) ||
        !file.Write(records[i].data, LineLength(records[i].data))) {
      break;
    }
    ++handed;
  }
  switch (file.Commit()) {
    case ReplaceResult::kFailed:
      ReportFailure(file, name);
      return handed;
    case ReplaceResult::kNotDurable:
      // The new file is in place and every reader sees it; only a crash before the
      // directory reaches the disk could bring the old one back.
      fprintf(stderr,
              "SaveHistory: %s %s: %s; %s holds the new records, but a crash may still bring "
              "back the old file\n",
              file.failedCall(), file.failedFile().c_str(), strerror(file.failedError()), name);
      fflush(stderr);
      break;
    case ReplaceResult::kReplaced:
      break;
  }
  *whole = true;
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
