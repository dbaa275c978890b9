// The heap buffers of queued lines (line_buffers.h).
#include "core/line_buffers.h"

#include <cstdlib>

#include "core/globals.h"

char* NewLineBuffer() {
  char* buf = static_cast<char*>(malloc(kLineBufferBytes));
  VASSERT(buf != NULL);
  return buf;
}
