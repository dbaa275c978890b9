// The server notices (connects, disconnects, the shutdown) that any thread may queue for the
// clients as QREQ_NOTICE items.
#include <cstdlib>
#include <cstring>

#include "core/globals.h"
#include "queue/queue.h"

namespace {

void ComposeNotice(char* out, size_t outSize, const char* peer, const char* what, int clients) {
  snprintf(out, outSize, "%s%s%s%s%d users online.\r\n", szJAVAMSG, szServerID, peer, what,
           clients);
}

// Queues the n bytes of buf as a notice of the server.
APIRET WriteNotice(char* buf, ULONG n) {
  QueueItem item;
  item.request = QREQ_NOTICE;
  item.length = n;
  item.buffer = buf;
  item.zeroTerminated = false;
  item.origin = PacketOrigin::kNotice;
  return hqAsync->Write(item);
}

}  // namespace

APIRET BroadcastString(const char* cp) {
  size_t n = strlen(cp);
  char* msgbuf = static_cast<char*>(malloc(n > 0 ? n : 1));
  VASSERT(msgbuf != NULL);
  memcpy(msgbuf, cp, n);
  APIRET rc = WriteNotice(msgbuf, static_cast<ULONG>(n));
  if (rc != 0) free(msgbuf);  // the item was not queued: the buffer is still ours
  return rc;
}

void ComposeConnectNotice(char* out, size_t outSize, const char* peer, int clients) {
  ComposeNotice(out, outSize, peer, " connected. ", clients);
}

void ComposeDisconnectNotice(char* out, size_t outSize, const char* peer, int clients) {
  ComposeNotice(out, outSize, peer, " disconnected. ", clients);
}

APIRET QueueShutdownNotice() {
  char* buf = static_cast<char*>(malloc(127));
  VASSERT(buf != NULL);
  snprintf(buf, 127, "%sThe APRS server is shutting down for a while.  Bye.\r\n", szJAVAMSG);
  ShutdownNotice = buf;
  APIRET rc = WriteNotice(buf, static_cast<ULONG>(strlen(buf)));
  if (rc != 0) {
    ShutdownNotice = nullptr;
    free(buf);
  }
  return rc;
}
