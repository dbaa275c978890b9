// The dispatcher thread DeQueue, which feeds the history and every client from the one packet
// queue, and the server notices that any thread may queue.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/globals.h"

namespace {

// Items the dispatcher takes from the queue for one walk at most.
constexpr size_t kBatchItems = 128;

// Offers a TNC line to the history. A line that carries a zero byte inside its text would be
// stored cut at that zero without its line end; the history gets the text up to the first zero
// followed by CR LF instead.
void OfferToHistory(const char* buf, ULONG length) {
  size_t text = strnlen(buf, length);
  int maxAge = 0;
  int maxCount = 0;
  GetMaxAgeAndCount(buf, &maxAge, &maxCount);
  bool cut = length >= 3 && text + 3 < length;  // a zero before the CR LF and closing zero
  if (!cut) {
    AddHistoryItem(buf, maxAge, maxCount);
    return;
  }
  char* line = static_cast<char*>(malloc(text + 3));
  VASSERT(line != NULL);
  memcpy(line, buf, text);
  memcpy(line + text, "\r\n", 3);
  AddHistoryItem(line, maxAge, maxCount);
  free(line);
}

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

char* NewLineBuffer() {
  char* buf = static_cast<char*>(malloc(kLineBufferBytes));
  VASSERT(buf != NULL);
  return buf;
}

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

void DeQueue(void*) {
  if (ShutDownServer) return;
  std::vector<QueueItem> batch;  // the items of one walk, in queue order
  batch.reserve(kBatchItems);
  for (;;) {
    batch.clear();
    QueueItem item;
    APIRET rc = hqAsync->Read(&item);
    if (rc != 0) {
      if (rc == EPIPE) return;  // the queue is closed: the process is ending
      fprintf(stderr, "Read Queue error rc= %u\n", rc);
      fflush(stderr);
      continue;
    }
    // Items that wait behind the first join its walk, so that a burst costs one send per
    // client instead of one per item and client. None joins once the stop flag is seen (then
    // items go one at a time and the rule at the end applies to each), nor behind a stop
    // item or the shutdown notice: what stands behind those stays in the queue.
    bool stop = false;
    for (;;) {
      if (item.request == QREQ_STOP) {
        stop = true;
        break;
      }
      if (item.buffer == nullptr) {
        fprintf(stderr, "Error in DeQueue: vbuff is NULL\n");
        fflush(stderr);
      } else {
        batch.push_back(item);
        if (item.buffer == ShutdownNotice.load()) break;
      }
      if (batch.size() >= kBatchItems || ShutDownServer || hqAsync->Waiting() == 0) break;
      if (hqAsync->Read(&item) != 0) break;  // does not wait: this thread is the only reader
    }
    bool wasShutdownNotice = false;
    for (const QueueItem& it : batch) {
      PacketsIn[static_cast<int>(it.origin)].fetch_add(1, std::memory_order_relaxed);
      if (it.request == QREQ_TNC) {
        OfferToHistory(static_cast<char*>(it.buffer), it.length);
        NoteHeardPacket(static_cast<const char*>(it.buffer), it.length);
      }
      if (it.buffer == ShutdownNotice.load()) wasShutdownNotice = true;
    }
    SendItemsToAllClients(batch.data(), batch.size());
    for (const QueueItem& it : batch) {
      OfferToUplink(it);
      free(it.buffer);
    }
    if (stop) {
      fprintf(stderr, "Ending DeQueue\n");
      fflush(stderr);
      return;
    }
    // Once the stop flag is set the thread ends after the item in hand, except while the
    // shutdown notice is still to come: clients must be told that the server goes away.
    if (ShutDownServer) {
      if (!ShutdownNoticeExpected || wasShutdownNotice) return;
    }
  }
}
