// The packet log: the line format, the bounded buffer the dispatcher fills, and the writer
// thread that empties it into the file.
#include "packetlog/packet_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/console_text.h"

const char* const kPacketLogWords[kPacketLogOrigins] = {"rf",  "kiss",    "client",
                                                        "udp", "aprs-is", "uplink"};

namespace {

// What the buffer holds for each packet: this header, then the packet's bytes.
struct RecordHeader {
  int64_t unixSeconds;
  uint32_t length;
  PacketLogOrigin origin;
};

// The buffer holds this much: some thousands of lines, a minute or more of a busy channel
// while the disk stalls.
constexpr size_t kBufferBytes = 1 << 20;
// Stack asked for the writer thread.
constexpr unsigned kWriterStackBytes = 65536;

// "YYYY-MM-DDTHH:MM:SSZ " appended to *out.
void AppendStamp(int64_t unixSeconds, std::string* out) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm utc;
  gmtime_r(&t, &utc);
  char stamp[32];
  size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ ", &utc);
  out->append(stamp, n);
}

// The writer's state: made by StartPacketLog, never destroyed (the dispatcher may still hand
// packets over while the process ends).
struct PacketLog {
  std::string path;
  PacketLogBuffer buffer{kBufferBytes};
  int wakeFd = -1;                  // raised by the dispatcher, ReopenPacketLog, StopPacketLog
  std::atomic<bool> reopen{false};  // ReopenPacketLog asked for a reopen
  std::atomic<bool> stop{false};    // StopPacketLog asked the writer to end
  EventSemaphore stopped{false};    // posted by the writer as it ends
  // Writer only:
  int fd = -1;       // the open file, -1 when it could not be opened
  dev_t device = 0;  // and what it is, to see it moved away
  ino_t inode = 0;
  bool openFailed = false;   // a failed open was said; said again after a success
  bool writeFailed = false;  // a failed write was said; said again after a success
  uint64_t lost = 0;         // lines not written since the last dropped line
};
static_assert(std::atomic<bool>::is_always_lock_free);

std::atomic<PacketLog*> packetLog{nullptr};
static_assert(std::atomic<PacketLog*>::is_always_lock_free);

// Opens log->path to append to it; says why on the error stream when it cannot.
void OpenFile(PacketLog* log) {
  log->fd = open(log->path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640);
  if (log->fd < 0) {
    if (!log->openFailed) {
      fprintf(stderr, "packet log: open %s: %s\n", EscapeConsoleText(log->path.c_str()).c_str(),
              strerror(errno));
      fflush(stderr);
    }
    log->openFailed = true;
    return;
  }
  log->openFailed = false;
  struct stat st;
  if (fstat(log->fd, &st) == 0) {
    log->device = st.st_dev;
    log->inode = st.st_ino;
  }
}

void CloseFile(PacketLog* log) {
  if (log->fd >= 0) close(log->fd);
  log->fd = -1;
}

// TRUE when the file at the path is no longer the one open: moved away or removed (rotated
// without a reopen request).
bool FileMoved(const PacketLog& log) {
  struct stat st;
  if (stat(log.path.c_str(), &st) != 0) return true;
  return st.st_dev != log.device || st.st_ino != log.inode;
}

size_t CountLines(const char* p, size_t n) {
  size_t lines = 0;
  for (size_t i = 0; i < n; ++i) lines += p[i] == '\n';
  return lines;
}

// Appends text to the file whole, going on after short writes; the lines that could not be
// written are counted in log->lost, and the first failure after a success is said.
void WriteText(PacketLog* log, const std::string& text) {
  size_t done = 0;
  while (log->fd >= 0 && done < text.size()) {
    ssize_t n = write(log->fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (!log->writeFailed) {
        fprintf(stderr, "packet log: write %s: %s\n", EscapeConsoleText(log->path.c_str()).c_str(),
                strerror(n < 0 ? errno : EIO));
        fflush(stderr);
      }
      log->writeFailed = true;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (done == text.size()) {
    log->writeFailed = false;
    return;
  }
  // A line begun but not ended is counted as lost too: the next line starts after it.
  size_t lost = CountLines(text.data() + done, text.size() - done);
  log->lost += lost;
  if (done > 0 && text[done - 1] != '\n' && log->fd >= 0) {
    ssize_t rc = write(log->fd, "\n", 1);
    (void)rc;
  }
}

// The writer thread: waits for packets, a reopen request or the stop (a raise of its eventfd
// follows each), and appends each batch
// of lines with one write, preceded by a reopen when asked for or when the file was moved,
// and followed by the line that says how many were dropped.
void PacketLogWriter(void* arg) {
  PacketLog* log = static_cast<PacketLog*>(arg);
  std::string records;
  std::string text;
  for (;;) {
    bool stop = log->stop.load();
    uint64_t dropped = 0;
    log->buffer.Take(&records, &dropped);
    if (log->reopen.exchange(false)) {
      CloseFile(log);
      OpenFile(log);
    }
    if (!records.empty() || dropped > 0) {
      // A file that could not be opened is tried again for every batch (said once); one
      // moved away is followed by a new one at the path.
      if (log->fd < 0 || FileMoved(*log)) {
        CloseFile(log);
        OpenFile(log);
      }
      text.clear();
      size_t lines = PacketLogBuffer::AppendLines(records, &text);
      int64_t now = static_cast<int64_t>(time(nullptr));
      if (log->fd < 0) {
        log->lost += lines + dropped;
      } else {
        log->lost += dropped;
        WriteText(log, text);
        if (log->lost > 0 && !log->writeFailed) {
          uint64_t lost = log->lost;
          text.clear();
          AppendPacketLogDropped(now, lost, &text);
          log->lost = 0;
          WriteText(log, text);
          if (log->writeFailed) log->lost = lost;  // said with the next line that goes out
        }
      }
      continue;  // look again before waiting: more may have come meanwhile
    }
    if (stop) break;
    // Waits until the descriptor is raised and lowers it (it blocks: see StartPacketLog); a
    // raise that comes before this read makes it return at once. The shutdown signal is not
    // watched: the dispatcher still hands packets over until StopPacketLog.
    ClearWakeFd(log->wakeFd);
  }
  CloseFile(log);
  log->stopped.Post();
}

}  // namespace

BOOL PacketLogOriginOf(const QueueItem& item, PacketLogOrigin* origin) {
  switch (item.origin) {
    case PacketOrigin::kTnc2Line:
      *origin = PacketLogOrigin::kRf;
      return TRUE;
    case PacketOrigin::kKissFrame:
      *origin = PacketLogOrigin::kKiss;
      return TRUE;
    case PacketOrigin::kClientLine:
      // A session of the APRS-IS port sends its lines up the uplink too, with its serial.
      *origin =
          item.sender != 0 && item.toUplink ? PacketLogOrigin::kAprsIs : PacketLogOrigin::kClient;
      return TRUE;
    case PacketOrigin::kDatagram:
      *origin = PacketLogOrigin::kUdp;
      return TRUE;
    case PacketOrigin::kNetwork:
      *origin = PacketLogOrigin::kUplink;
      return TRUE;
    case PacketOrigin::kUnknown:
    case PacketOrigin::kNotice:
      break;
  }
  return FALSE;
}

void PacketLogText(const QueueItem& item, const char** p, size_t* n) {
  const char* text = static_cast<const char*>(item.buffer);
  if (text == nullptr) {
    *p = "";
    *n = 0;
    return;
  }
  if (item.origin == PacketOrigin::kTnc2Line || item.origin == PacketOrigin::kKissFrame) {
    *p = text + item.rawOffset;
    *n = item.rawLength;
    return;
  }
  *p = text;
  if (item.origin == PacketOrigin::kDatagram) {
    *n = DatagramTextLength(text, item.length);
    return;
  }
  size_t end = 0;
  while (end < item.length && text[end] != '\r' && text[end] != '\n' && text[end] != 0) ++end;
  *n = end;
}

void AppendPacketLogLine(int64_t unixSeconds, PacketLogOrigin origin, const char* p, size_t n,
                         std::string* out) {
  AppendStamp(unixSeconds, out);
  out->append(kPacketLogWords[static_cast<int>(origin)]);
  out->push_back(' ');
  out->append(EscapeConsoleText(p, n));
  out->push_back('\n');
}

void AppendPacketLogDropped(int64_t unixSeconds, uint64_t dropped, std::string* out) {
  AppendStamp(unixSeconds, out);
  char text[64];
  snprintf(text, sizeof text, "packet log: %llu %s dropped\n",
           static_cast<unsigned long long>(dropped), dropped == 1 ? "line" : "lines");
  out->append(text);
}

PacketLogBuffer::PacketLogBuffer(size_t capacityBytes) : capacity_(capacityBytes) {
  records_.reserve(capacity_);
}

bool PacketLogBuffer::AddLocked(int64_t unixSeconds, PacketLogOrigin origin, const char* p,
                                size_t n) {
  if (records_.size() + sizeof(RecordHeader) + n > capacity_) {
    ++dropped_;
    return false;
  }
  RecordHeader h{unixSeconds, static_cast<uint32_t>(n), origin};
  records_.append(reinterpret_cast<const char*>(&h), sizeof h);
  records_.append(p, n);
  return true;
}

BOOL PacketLogBuffer::Add(int64_t unixSeconds, PacketLogOrigin origin, const char* p, size_t n,
                          bool* wasEmpty) {
  std::lock_guard<std::mutex> bufferLock(mutex_);
  if (wasEmpty != nullptr) *wasEmpty = records_.empty() && dropped_ == 0;
  return AddLocked(unixSeconds, origin, p, n) ? TRUE : FALSE;
}

size_t PacketLogBuffer::AddItems(int64_t unixSeconds, const QueueItem* items, size_t count,
                                 bool* wasEmpty) {
  size_t kept = 0;
  std::lock_guard<std::mutex> bufferLock(mutex_);
  bool empty = records_.empty() && dropped_ == 0;
  for (size_t k = 0; k < count; ++k) {
    PacketLogOrigin origin;
    if (!PacketLogOriginOf(items[k], &origin)) continue;
    const char* p = nullptr;
    size_t n = 0;
    PacketLogText(items[k], &p, &n);
    kept += AddLocked(unixSeconds, origin, p, n) ? 1 : 0;
  }
  *wasEmpty = empty && (!records_.empty() || dropped_ > 0);
  return kept;
}

void PacketLogBuffer::Take(std::string* records, uint64_t* dropped) {
  records->clear();
  std::lock_guard<std::mutex> bufferLock(mutex_);
  records_.swap(*records);
  if (records_.capacity() < capacity_) records_.reserve(capacity_);
  *dropped = dropped_;
  dropped_ = 0;
}

size_t PacketLogBuffer::AppendLines(const std::string& records, std::string* out) {
  size_t lines = 0;
  size_t at = 0;
  while (at + sizeof(RecordHeader) <= records.size()) {
    RecordHeader h;
    memcpy(&h, records.data() + at, sizeof h);
    at += sizeof h;
    if (h.length > records.size() - at) break;
    AppendPacketLogLine(h.unixSeconds, h.origin, records.data() + at, h.length, out);
    at += h.length;
    ++lines;
  }
  return lines;
}

int StartPacketLog(const std::string& path) {
  if (path.empty()) return 0;
  PacketLog* log = new PacketLog;
  log->path = path;
  log->wakeFd = NewWakeFd();
  // The writer waits in its read of the descriptor, so that nothing but a raise wakes it.
  int flags = log->wakeFd < 0 ? -1 : fcntl(log->wakeFd, F_GETFL);
  if (flags < 0 || fcntl(log->wakeFd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    fprintf(stderr, "packet log: eventfd: %s\n", strerror(errno));
    fflush(stderr);
    return -1;
  }
  OpenFile(log);
  if (StartThread(PacketLogWriter, kWriterStackBytes, log) < 0) {
    fprintf(stderr, "packet log: the writer thread failed to start\n");
    fflush(stderr);
    return -1;
  }
  packetLog.store(log);
  return 0;
}

void LogPackets(const QueueItem* items, size_t count) {
  PacketLog* log = packetLog.load(std::memory_order_acquire);
  if (log == nullptr || count == 0) return;
  bool wasEmpty = false;
  log->buffer.AddItems(static_cast<int64_t>(time(nullptr)), items, count, &wasEmpty);
  if (wasEmpty) RaiseWakeFd(log->wakeFd);
}

void ReopenPacketLog() {
  PacketLog* log = packetLog.load(std::memory_order_acquire);
  if (log == nullptr) return;
  int saved = errno;  // a signal handler may call it
  log->reopen.store(true);
  RaiseWakeFd(log->wakeFd);
  errno = saved;
}

void StopPacketLog(long timeoutMs) {
  PacketLog* log = packetLog.load(std::memory_order_acquire);
  if (log == nullptr) return;
  log->stop.store(true);
  RaiseWakeFd(log->wakeFd);
  log->stopped.Wait(timeoutMs);
}
