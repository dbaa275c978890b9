// Time stamps on console lines: standard output and the error stream replaced by glibc cookie
// streams that put the local time before every line and write to the real descriptors. Any
// thread writes through them; the stream's own lock orders the writes of one stream.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/platform.h"

namespace {

// One stamped stream: the descriptor it writes to, and whether its next byte begins a line.
// The stream's own lock already orders its writes; glibc takes that lock in a way the thread
// checker cannot see, so the write function takes one of its own around the state as well.
struct StampedStream {
  explicit StampedStream(int descriptor) : fd(descriptor) {}
  const int fd;
  std::mutex lock;
  bool atLineStart = true;  // guarded by lock
};

// The two streams' state; never destroyed, since the streams stay in use until the process
// ends.
StampedStream& stampedOut = *new StampedStream(STDOUT_FILENO);
StampedStream& stampedErr = *new StampedStream(STDERR_FILENO);

// The stamp of the local time now into out (kConsoleStampLength + 1 bytes).
void StampNow(char* out, size_t outSize) {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  strftime(out, outSize, "%Y-%m-%d %H:%M:%S ", &local);
}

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

// The stream's write function: the bytes with their stamps. Reports every byte as written, or
// -1 when the descriptor refused them.
ssize_t WriteStamped(void* cookie, const char* p, size_t n) {
  StampedStream* stream = static_cast<StampedStream*>(cookie);
  char stamp[kConsoleStampLength + 1];
  StampNow(stamp, sizeof stamp);
  std::string out;
  std::lock_guard<std::mutex> hold(stream->lock);
  StampLines(p, n, stamp, &stream->atLineStart, &out);
  if (!WriteAll(stream->fd, out.data(), out.size())) return -1;
  return static_cast<ssize_t>(n);
}

// A stamped stream over stream's descriptor with the given buffering, or null.
FILE* OpenStamped(StampedStream* stream, int buffering) {
  cookie_io_functions_t functions = {};
  functions.write = WriteStamped;
  FILE* f = fopencookie(stream, "w", functions);
  if (f == nullptr) return nullptr;
  setvbuf(f, nullptr, buffering, buffering == _IONBF ? 0 : BUFSIZ);
  return f;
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

BOOL StampConsoleLines() {
  if (isatty(STDOUT_FILENO)) return FALSE;
  fflush(stdout);
  fflush(stderr);
  FILE* out = OpenStamped(&stampedOut, _IOFBF);
  FILE* err = OpenStamped(&stampedErr, _IONBF);
  if (out == nullptr || err == nullptr) {
    if (out != nullptr) fclose(out);
    if (err != nullptr) fclose(err);
    return FALSE;
  }
  // glibc's stdout and stderr are plain variables that a program may set.
  stdout = out;
  stderr = err;
  return TRUE;
}
