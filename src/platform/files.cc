// Files the operator keeps beside the server, opened so that a file of the wrong kind can
// neither hold nor swamp the caller, the creation mask that new files get, and the limit of
// open files. Any thread.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace {

// Where the kernel shows this process's creation mask without changing it.
constexpr char kStatusFile[] = "/proc/self/status";
// The mask assumed when it cannot be read: new files for the server's user only.
constexpr unsigned kPrivateMask = 077;

}  // namespace

FILE* OpenRegularFile(const char* name, long long maxBytes, FileRefusal* refusal) {
  *refusal = FileRefusal::kCannotOpen;
  // O_NONBLOCK: opening a FIFO without a writer, or a device, does not wait.
  int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return nullptr;
  }
  if (!S_ISREG(st.st_mode) || st.st_size > maxBytes) {
    *refusal = S_ISREG(st.st_mode) ? FileRefusal::kTooBig : FileRefusal::kNotRegular;
    close(fd);
    return nullptr;
  }
  // Reads of a regular file never wait for a writer; the flag is cleared all the same, so
  // that the stream behaves as one of fopen.
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  FILE* f = fdopen(fd, "r");
  if (f == nullptr) {
    close(fd);
    return nullptr;
  }
  *refusal = FileRefusal::kNone;
  return f;
}

unsigned FileCreationMask() {
  // umask(2) can only read the mask by setting it, which would race with the threads that
  // create files; the kernel's status file shows it as it is.
  FILE* f = fopen(kStatusFile, "re");
  if (f == nullptr) return kPrivateMask;
  unsigned mask = kPrivateMask;
  char line[256];
  while (fgets(line, sizeof line, f) != nullptr) {
    unsigned value;
    if (sscanf(line, "Umask: %o", &value) == 1) {
      mask = value & 0777;
      break;
    }
  }
  fclose(f);
  return mask;
}

namespace {

long LimitValue(rlim_t v) {
  return v == RLIM_INFINITY || v > static_cast<rlim_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(v);
}

}  // namespace

long RaiseOpenFileLimit(long wanted, long* hard) {
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
  *hard = LimitValue(lim.rlim_max);
  long soft = LimitValue(lim.rlim_cur);
  if (soft >= wanted) return soft;
  rlim_t raised = static_cast<rlim_t>(wanted < *hard ? wanted : *hard);
  if (raised <= lim.rlim_cur) return soft;
  lim.rlim_cur = raised;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return soft;
  return LimitValue(raised);
}
