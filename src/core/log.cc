// The activity log "Vantorel.log": one time-stamped line per event, appended by any thread.
#include "core/log.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/console_text.h"
#include "core/globals.h"

int WriteLog(const char* cp) {
  APIRET rc = RequestMutex(hmtxLog, kWaitForever);
  if (rc != 0) {
    fprintf(stderr, "Request Mutex Semaphore error in WriteLog, rc= %u\n", rc);
    fflush(stderr);
    return -1;
  }
  FILE* f = fopen("Vantorel.log", "a+");
  if (f == nullptr) {
    fprintf(stderr, "failed to open %s\n", "Vantorel.log");
    fflush(stderr);
    ReleaseMutex(hmtxLog);
    return -1;
  }
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char text[64];
  char timebuf[40];
  asctime_r(&local, text);
  snprintf(timebuf, sizeof timebuf, "%.39s", text);
  for (char* p = timebuf; *p != 0; ++p) {
    if (*p == '\n') *p = ' ';
  }
  // The line reaches the file at the close; a full disk shows there.
  // Log lines carry words from clients: their control bytes are escaped as on the console.
  bool written = fprintf(f, "%s %s\n", timebuf, EscapeConsoleText(cp).c_str()) >= 0;
  int error = errno;
  if (fclose(f) != 0 && written) {
    written = false;
    error = errno;
  }
  if (!written) {
    fprintf(stderr, "WriteLog: write %s: %s\n", "Vantorel.log", strerror(error));
    fflush(stderr);
  }
  ReleaseMutex(hmtxLog);
  return written ? 0 : -1;
}
