// The console's output: standard output and the error stream replaced by glibc cookie streams
// that put what any thread writes into one bounded buffer, and the writer thread that takes it
// out to descriptors 1 and 2, with the time stamps when they are on. No thread that writes a
// line waits for the console; the writer alone waits for a slow terminal, pipe or journal.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

// The stack the writer thread asks for.
constexpr unsigned kWriterStackBytes = 65536;
// The writer's writes: a run of one stream's lines goes out in pieces of about this size.
constexpr size_t kWriteRunBytes = 64 * 1024;
// How long the writer lets lines gather once the first of them waits: what a line may wait
// before it is written, at most, while the console keeps up.
constexpr ULONG kGatherMs = 2;
// How long the exit waits for the writer to write what the buffer still holds.
constexpr long kExitDrainMs = 5000;

// The stream number of a piece as an index of the per-stream state: 1 -> 0, 2 -> 1.
int IndexOf(int stream) { return stream == 2 ? 1 : 0; }

// Writes all n bytes at p to fd. FALSE on an error other than an interruption.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The lines of a piece: its LFs; a piece without one still holds (part of) a line.
uint64_t LinesIn(const std::string& text) {
  uint64_t lines = 0;
  for (char c : text) lines += c == '\n' ? 1 : 0;
  return lines > 0 ? lines : 1;
}

}  // namespace

void StampLines(const char* p, size_t n, const char* stamp, bool* atLineStart, std::string* out) {
  size_t stampLength = strlen(stamp);
  for (size_t i = 0; i < n;) {
    if (*atLineStart) out->append(stamp, stampLength);
    const void* lf = memchr(p + i, '\n', n - i);
    size_t end = lf == nullptr ? n : static_cast<size_t>(static_cast<const char*>(lf) - p) + 1;
    out->append(p + i, end - i);
    *atLineStart = lf != nullptr;
    i = end;
  }
}

std::string ThousandsText(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

// ---- ConsoleBuffer ----------------------------------------------------------------------

ConsoleBuffer::ConsoleBuffer(size_t capacityBytes) : capacity_(capacityBytes) {}

bool ConsoleBuffer::Queue(int stream, std::string text, bool stamp, int64_t at) {
  int i = IndexOf(stream);
  size_t charge = text.size() + kConsolePieceOverheadBytes;
  if (bytes_ + charge > capacity_) {
    uint64_t lines = LinesIn(text);
    // The writer learns of the first loss as of the first piece: one wake-up a batch.
    if (pending_[0].lines == 0 && pending_[1].lines == 0 && pieces_.empty()) {
      changed_.notify_all();
    }
    pending_[i].lines += lines;
    pending_[i].stamp = stamp;
    pending_[i].at = at;
    dropped_ += lines;
    return false;
  }
  Piece piece;
  piece.stream = stream;
  piece.stamp = stamp;
  piece.at = at;
  for (int k = 0; k < 2; ++k) {
    piece.lostBefore[k] = pending_[k];
    pending_[k] = Lost();
  }
  piece.text = std::move(text);
  bytes_ += charge;
  pieces_.push_back(std::move(piece));
  if (pieces_.size() == 1) changed_.notify_all();
  return true;
}

BOOL ConsoleBuffer::Add(int stream, const char* p, size_t n, BOOL stamp, int64_t at) {
  int i = IndexOf(stream);
  std::lock_guard<std::mutex> hold(lock_);
  const void* lastLf = memrchr(p, '\n', n);
  if (lastLf == nullptr) {
    if (n == 0) return TRUE;
    if (held_[i].empty()) {
      heldStamp_[i] = stamp != FALSE;
      heldAt_[i] = at;
    }
    held_[i].append(p, n);
    if (held_[i].size() < kConsoleHeldLineBytes) return TRUE;
    std::string text;
    text.swap(held_[i]);
    return Queue(stream, std::move(text), heldStamp_[i], heldAt_[i]) ? TRUE : FALSE;
  }
  size_t whole = static_cast<size_t>(static_cast<const char*>(lastLf) - p) + 1;
  // A held beginning goes with the end of its line, stamped as it was when it came.
  bool pieceStamp = stamp != FALSE;
  int64_t pieceAt = at;
  std::string text;
  if (!held_[i].empty()) {
    text.swap(held_[i]);
    pieceStamp = heldStamp_[i];
    pieceAt = heldAt_[i];
  }
  text.append(p, whole);
  bool queued = Queue(stream, std::move(text), pieceStamp, pieceAt);
  if (whole < n) {
    held_[i].assign(p + whole, n - whole);
    heldStamp_[i] = stamp != FALSE;
    heldAt_[i] = at;
  }
  return queued ? TRUE : FALSE;
}

void ConsoleBuffer::EndPartialLines() {
  std::lock_guard<std::mutex> hold(lock_);
  for (int stream = 1; stream <= 2; ++stream) {
    int i = IndexOf(stream);
    if (held_[i].empty()) continue;
    std::string text;
    text.swap(held_[i]);
    Queue(stream, std::move(text), heldStamp_[i], heldAt_[i]);
  }
}

BOOL ConsoleBuffer::WaitForLines(long timeoutMs) {
  std::unique_lock<std::mutex> hold(lock_);
  auto ready = [this] {
    return !pieces_.empty() || pending_[0].lines > 0 || pending_[1].lines > 0;
  };
  if (timeoutMs == kWaitForever) {
    changed_.wait(hold, ready);
    return TRUE;
  }
  return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs), ready) ? TRUE : FALSE;
}

BOOL ConsoleBuffer::WaitUntilWritten(long timeoutMs) {
  std::unique_lock<std::mutex> hold(lock_);
  auto written = [this] {
    return pieces_.empty() && !writing_ && pending_[0].lines == 0 && pending_[1].lines == 0;
  };
  if (timeoutMs == kWaitForever) {
    changed_.wait(hold, written);
    return TRUE;
  }
  return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs), written) ? TRUE : FALSE;
}

uint64_t ConsoleBuffer::Dropped() {
  std::lock_guard<std::mutex> hold(lock_);
  return dropped_;
}

const char* ConsoleBuffer::StampOf(int64_t at) {
  if (at != stampSecond_) {
    time_t t = static_cast<time_t>(at);
    struct tm local;
    localtime_r(&t, &local);
    strftime(stampText_, sizeof stampText_, "%Y-%m-%d %H:%M:%S ", &local);
    stampSecond_ = at;
  }
  return stampText_;
}

void ConsoleBuffer::WriteWaiting(Sink sink, void* context) {
  std::lock_guard<std::mutex> turn(writeLock_);
  std::deque<Piece> taken;
  Lost lostAfter[2];
  {
    std::lock_guard<std::mutex> hold(lock_);
    taken.swap(pieces_);
    // What was lost since the last piece queued was lost after every piece taken here.
    for (int k = 0; k < 2; ++k) {
      lostAfter[k] = pending_[k];
      pending_[k] = Lost();
    }
    writing_ = true;
  }
  // The output of consecutive pieces of one stream goes out in one write of at most about
  // kWriteRunBytes; the room of the pieces in it is free again once it is written, so that
  // lines find room while the rest of a large batch waits for a slow reader.
  std::string out;
  int outTo = 1;
  size_t outCharge = 0;
  auto flush = [&] {
    if (!out.empty()) sink(context, outTo, out.data(), out.size());
    out.clear();
    if (outCharge == 0) return;
    std::lock_guard<std::mutex> hold(lock_);
    bytes_ -= outCharge;
    outCharge = 0;
  };
  auto put = [&](int stream, const char* p, size_t n, bool stamp, int64_t at) {
    if (stream != outTo) {
      flush();
      outTo = stream;
    }
    bool* atStart = &atLineStart_[IndexOf(stream)];
    if (stamp) {
      StampLines(p, n, StampOf(at), atStart, &out);
    } else if (n > 0) {
      out.append(p, n);
      *atStart = p[n - 1] == '\n';
    }
  };
  auto putLost = [&](int stream, const Lost& lost) {
    if (lost.lines == 0) return;
    // A line cut short by the loss is ended first.
    std::string line = atLineStart_[IndexOf(stream)] ? "" : "\n";
    line += "console: " + ThousandsText(lost.lines);
    line += lost.lines == 1 ? " line not shown\n" : " lines not shown\n";
    put(stream, line.data(), line.size(), lost.stamp, lost.at);
  };
  for (const Piece& piece : taken) {
    putLost(1, piece.lostBefore[0]);
    putLost(2, piece.lostBefore[1]);
    put(piece.stream, piece.text.data(), piece.text.size(), piece.stamp, piece.at);
    outCharge += piece.text.size() + kConsolePieceOverheadBytes;
    if (out.size() >= kWriteRunBytes) flush();
  }
  putLost(1, lostAfter[0]);
  putLost(2, lostAfter[1]);
  flush();
  std::lock_guard<std::mutex> hold(lock_);
  writing_ = false;
  changed_.notify_all();
}

// ---- The console's streams and its writer ----------------------------------------------

namespace {

// How the console's streams write: straight out on the writing thread (before the writer
// starts, and after a drain), into the buffer for the writer, or nowhere (a drain that ran out
// of time: the process is ending and its reader no longer reads).
enum class ConsoleMode { kDirect, kBuffered, kDiscard };

ConsoleBuffer& consoleBuffer = *new ConsoleBuffer(kConsoleBufferBytes);
std::atomic<ConsoleMode> consoleMode{ConsoleMode::kDirect};
std::atomic<bool> stampsWanted{false};
// Written by OpenConsoleStreams before any other thread starts; read-only after it.
bool streamsOpen = false;
bool stampable = false;  // standard output is not a terminal
// The cookies of the two streams: their stream numbers.
int outStream = 1;
int errStream = 2;

bool WriteToDescriptor(void*, int stream, const char* p, size_t n) {
  return WriteAll(stream, p, n);
}

// The streams' write function: the bytes into the buffer, or out at once while the writes are
// direct. Always reports every byte as written: a console line that is lost is counted, never
// an error of the stream.
ssize_t WriteConsole(void* cookie, const char* p, size_t n) {
  int stream = *static_cast<int*>(cookie);
  BOOL stamp = stampable && stampsWanted.load(std::memory_order_relaxed) ? TRUE : FALSE;
  int64_t at = static_cast<int64_t>(time(nullptr));
  switch (consoleMode.load(std::memory_order_acquire)) {
    case ConsoleMode::kBuffered:
      consoleBuffer.Add(stream, p, n, stamp, at);
      break;
    case ConsoleMode::kDirect:
      // The writer's lock in WriteWaiting orders the direct writes of several threads.
      consoleBuffer.Add(stream, p, n, stamp, at);
      consoleBuffer.EndPartialLines();
      consoleBuffer.WriteWaiting(WriteToDescriptor, nullptr);
      break;
    case ConsoleMode::kDiscard:
      break;
  }
  return static_cast<ssize_t>(n);
}

FILE* OpenConsoleStream(int* stream, int buffering) {
  cookie_io_functions_t functions = {};
  functions.write = WriteConsole;
  FILE* f = fopencookie(stream, "w", functions);
  if (f == nullptr) return nullptr;
  setvbuf(f, nullptr, buffering, buffering == _IONBF ? 0 : BUFSIZ);
  return f;
}

// The writer: once lines wait, it lets more gather for a moment and writes them all, so that a
// flood costs the threads that write one wake-up of the writer a batch, not one a line.
void ConsoleWriterThread(void*) {
  for (;;) {
    if (!consoleBuffer.WaitForLines(kWaitForever)) continue;
    SleepMs(kGatherMs);
    consoleBuffer.WriteWaiting(WriteToDescriptor, nullptr);
  }
}

void DrainAtExit() { DrainConsole(kExitDrainMs); }

}  // namespace

BOOL OpenConsoleStreams() {
  fflush(stdout);
  fflush(stderr);
  bool terminal = isatty(STDOUT_FILENO) != 0;
  FILE* out = OpenConsoleStream(&outStream, terminal ? _IOLBF : _IOFBF);
  FILE* err = OpenConsoleStream(&errStream, _IONBF);
  if (out == nullptr || err == nullptr) {
    if (out != nullptr) fclose(out);
    if (err != nullptr) fclose(err);
    return FALSE;
  }
  stampable = !terminal;
  // glibc's stdout and stderr are plain variables that a program may set.
  stdout = out;
  stderr = err;
  streamsOpen = true;
  atexit(DrainAtExit);
  return TRUE;
}

BOOL StartConsoleWriter() {
  if (!streamsOpen || consoleMode.load() != ConsoleMode::kDirect) return FALSE;
  fflush(stdout);
  fflush(stderr);
  if (StartThread(ConsoleWriterThread, kWriterStackBytes, nullptr) < 0) return FALSE;
  consoleMode.store(ConsoleMode::kBuffered, std::memory_order_release);
  return TRUE;
}

void SetConsoleStamps(BOOL on) { stampsWanted.store(on != FALSE, std::memory_order_relaxed); }

BOOL DrainConsole(long timeoutMs) {
  fflush(stdout);
  fflush(stderr);
  if (!streamsOpen) return TRUE;
  ConsoleMode mode = consoleMode.load(std::memory_order_acquire);
  if (mode != ConsoleMode::kBuffered) return mode == ConsoleMode::kDirect ? TRUE : FALSE;
  consoleBuffer.EndPartialLines();
  BOOL written = consoleBuffer.WaitUntilWritten(timeoutMs);
  consoleMode.store(written ? ConsoleMode::kDirect : ConsoleMode::kDiscard,
                    std::memory_order_release);
  return written;
}
