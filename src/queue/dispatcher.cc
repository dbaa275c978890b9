// The dispatcher thread DeQueue, which feeds the history, the ring of packets heard, the packet
// log, every client and the uplink from the one packet queue.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "aprs/aprs.h"
#include "aprsis/aprsis.h"
#include "core/globals.h"
#include "filter/filter.h"
#include "history/history.h"
#include "net/net.h"
#include "packetlog/packet_log.h"
#include "queue/queue.h"
#include "status/client_board.h"
#include "uplink/uplink.h"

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

// The duplicate check of the APRS-IS port; made on the first walk while the port is open.
// Dispatcher only.
DupeCheck* dupeCheck = nullptr;

// The text of an item as the APRS-IS port gets it, without its line end, in *p and *n.
void AprsIsText(const QueueItem& item, const char** p, size_t* n) {
  const char* text = static_cast<const char*>(item.buffer);
  size_t length = item.length;
  if (item.wideLength > 0) {
    text += item.wideOffset;
    length = item.wideLength;
  }
  size_t end = 0;
  while (end < length && text[end] != '\r' && text[end] != '\n' && text[end] != 0) ++end;
  *p = text;
  *n = end;
}

// Marks the packets of the batch that the APRS-IS port passed within settings.dupeWindowMs
// (the same source, destination and information) as not for it, and counts them: the port
// carries one copy of a packet, however many digipeaters and igates bring it again. The
// client port keeps getting every copy.
void CheckDuplicates(std::vector<QueueItem>* batch) {
  if (AprsIsPort.load(std::memory_order_relaxed) == 0 || settings.dupeWindowMs <= 0) return;
  if (dupeCheck == nullptr) dupeCheck = new DupeCheck(settings.dupeWindowMs);
  const int64_t now = MonotonicMs();
  for (QueueItem& it : *batch) {
    if (it.origin == PacketOrigin::kNotice || it.notForAprsIs) continue;
    const char* text = nullptr;
    size_t n = 0;
    AprsIsText(it, &text, &n);
    if (dupeCheck->IsDuplicate(text, n, now)) {
      it.notForAprsIs = true;
      DupesDropped.fetch_add(1, std::memory_order_relaxed);
    } else {
      UniquesOut.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

// The stations' last positions, for the filters of the APRS-IS port's sessions; made on the
// first walk while the port is open. Written by the dispatcher between walks, read by the walk.
PositionTable* positions = nullptr;

// Reads the packet of every item of the batch into decoded (one for each item, the buffer kept
// from batch to batch): what the APRS-IS port gets of it, for the filters, with each position
// kept in the table; every radio packet's station for the stations heard; and the radio
// packets, the network's lines and the verified sessions' lines for the two-way igate
// (OfferToRf). Notices get no header. Without the APRS-IS port and the transmitter only radio
// packets are read.
void DecodeBatch(const std::vector<QueueItem>& batch, std::vector<AprsPacket>* decoded) {
  const bool aprsIsPort = AprsIsPort.load(std::memory_order_relaxed) != 0;
  const bool rf = RfTransmitting() != FALSE;
  if (aprsIsPort && positions == nullptr) positions = new PositionTable;
  decoded->resize(batch.size());
  for (size_t k = 0; k < batch.size(); ++k) {
    const QueueItem& it = batch[k];
    AprsPacket& packet = (*decoded)[k];
    bool radio = it.request == QREQ_TNC;
    // The two-way igate judges the network's lines and the verified sessions' lines.
    bool toRf = rf && (it.origin == PacketOrigin::kNetwork || it.toUplink);
    if (it.origin == PacketOrigin::kNotice || (!aprsIsPort && !radio && !toRf)) {
      packet = AprsPacket();
      continue;
    }
    const char* text = nullptr;
    size_t n = 0;
    AprsIsText(it, &text, &n);
    if (!DecodeAprs(text, n, &packet)) continue;
    if (positions != nullptr && packet.hasPosition) positions->Note(text, packet);
    if (radio) NoteHeardStation(text, packet);
    if (radio || toRf) OfferToRf(it, text, packet);
  }
}

}  // namespace

void DeQueue(void*) {
  if (ShutDownServer) return;
  std::vector<QueueItem> batch;  // the items of one walk, in queue order
  batch.reserve(kBatchItems);
  std::vector<AprsPacket> decoded;  // their packets, as DecodeBatch read them
  decoded.reserve(kBatchItems);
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
    for (const QueueItem& it : batch) {
      PacketsIn[static_cast<int>(it.origin)].fetch_add(1, std::memory_order_relaxed);
    }
    // The uplink first: its packets go to the server before the walk of the clients, which
    // takes far longer. The duplicate check comes before it, for the sessions' lines.
    CheckDuplicates(&batch);
    OfferToUplink(batch.data(), batch.size());
    bool wasShutdownNotice = false;
    for (const QueueItem& it : batch) {
      if (it.request == QREQ_TNC) {
        OfferToHistory(static_cast<char*>(it.buffer), it.length);
        NoteHeardPacket(static_cast<const char*>(it.buffer), it.length);
      }
      if (it.buffer == ShutdownNotice.load()) wasShutdownNotice = true;
    }
    LogPackets(batch.data(), batch.size());
    DecodeBatch(batch, &decoded);
    SendItemsToAllClients(batch.data(), batch.size(), decoded.data(), positions);
    for (const QueueItem& it : batch) free(it.buffer);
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
