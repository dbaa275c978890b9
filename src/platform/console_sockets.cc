// Console keys from standard input, and the socket helpers.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

// ---- Console keys --------------------------------------------------------------------

namespace {

// Reads single keys from standard input without waiting for Enter, and sends whole buffers over
// sockets that may be non-blocking. The terminal's settings are saved before they are changed and
// put back once, by a direct call or at exit. After a read fails or meets the end of input,
// input_ended makes KeyWaiting answer FALSE without polling.
std::atomic<bool> terminal_saved{false};
struct termios saved_terminal;
bool input_ended = false;  // main thread only

void RestoreAtExit() { ConsoleKeysRestore(); }

}  // namespace

void ConsoleKeysOpen() {
  if (isatty(STDIN_FILENO)) {
    struct termios t;
    if (tcgetattr(STDIN_FILENO, &t) == 0) {
      saved_terminal = t;
      terminal_saved = true;
      atexit(RestoreAtExit);
      t.c_lflag &= ~(ICANON | ECHO);
      // With ICANON off, these make a read wait for one byte, with no time limit.
      t.c_cc[VMIN] = 1;
      t.c_cc[VTIME] = 0;
      tcsetattr(STDIN_FILENO, TCSANOW, &t);
    }
  }
}

BOOL KeyWaiting() {
  if (input_ended) return FALSE;
  struct pollfd p = {STDIN_FILENO, POLLIN, 0};
  int rc = poll(&p, 1, 0);
  if (rc <= 0) return FALSE;
  if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
    if (p.revents & POLLNVAL) {
      input_ended = true;
      return FALSE;
    }
    return TRUE;
  }
  return FALSE;
}

int ReadKey() {
  unsigned char c;
  for (;;) {
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) continue;
    // End of input (or an error): no more keys, never a stop.
    input_ended = true;
    return -1;
  }
}

void ConsoleKeysRestore() {
  if (terminal_saved.exchange(false)) tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
}

// ---- Sockets -------------------------------------------------------------------------

void psock_errno(const char* text) {
  // fprintf and fflush may change errno, so the caller's value is kept and put back.
  int e = errno;
  fprintf(stderr, "%s: %s\n", text, strerror(e));
  fflush(stderr);
  errno = e;
}

int sock_errno() { return errno; }

int soclose(int s) { return close(s); }

void sock_init() { signal(SIGPIPE, SIG_IGN); }

int SetNonBlocking(int s) {
  int on = 1;
  return ioctl(s, FIONBIO, &on);
}

// A deadlineMs above 0 is a time on the MonotonicMs clock, checked only when the socket takes
// nothing. Otherwise the limit is 5000 ms since the last progress: bytes taken at 1000 and a full
// socket at 4000 give a poll of 2000 ms. After a failure, *sent tells how much went out before the
// -1.
long SendWhole(int s, const void* p, size_t n, int64_t deadlineMs, size_t* sent) {
  const char* bytes = static_cast<const char*>(p);
  size_t done = 0;
  const int64_t kStallMs = 5000;
  int64_t stallEnd = MonotonicMs() + kStallMs;
  while (done < n) {
    ssize_t rc = send(s, bytes + done, n - done, MSG_NOSIGNAL);
    if (rc > 0) {
      done += static_cast<size_t>(rc);
      stallEnd = MonotonicMs() + kStallMs;
      continue;
    }
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
    int64_t now = MonotonicMs();
    int64_t end = deadlineMs > 0 ? deadlineMs : stallEnd;
    if (now >= end) {
      errno = ETIMEDOUT;
      break;
    }
    struct pollfd pfd = {s, POLLOUT, 0};
    int prc = poll(&pfd, 1, static_cast<int>(end - now));
    if (prc < 0 && errno != EINTR) break;
    if (prc > 0 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL))) {
      // poll reports these states in revents, not in errno, so errno is set here for the caller.
      errno = EPIPE;
      break;
    }
  }
  if (sent != nullptr) *sent = done;
  if (done == n) return static_cast<long>(n);
  return -1;
}
