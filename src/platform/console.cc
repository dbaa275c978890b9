// Console keys from standard input: a terminal in non-canonical mode, or any byte stream.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

// ---- Console keys --------------------------------------------------------------------

namespace {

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
