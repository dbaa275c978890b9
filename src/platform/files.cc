// Files: the creation mask that new files get. Any thread.
#include <cstdio>

#include "platform/platform.h"

namespace {

// Where the kernel shows this process's creation mask without changing it.
constexpr char kStatusFile[] = "/proc/self/status";
// The mask assumed when it cannot be read: new files for the server's user only.
constexpr unsigned kPrivateMask = 077;

}  // namespace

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
