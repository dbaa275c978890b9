// What the console shows of the traffic: the per-item lines of report "each", or one summary
// line a minute; the counts behind it are kept by the dispatcher and taken by the console
// loop.
#include <cstdio>
#include <string>

#include "core/globals.h"

namespace {

// Takes one counter's value and clears it in the same step.
ULONG Take(std::atomic<ULONG>& counter) { return counter.exchange(0, std::memory_order_relaxed); }

void Add(std::atomic<ULONG>& counter, ULONG n) {
  if (n != 0) counter.fetch_add(n, std::memory_order_relaxed);
}

}  // namespace

BOOL ReportEachItem() { return consoleConfig.report == ReportMode::kEach ? TRUE : FALSE; }

void CountWalkItems(const QueueItem* items, size_t count, int clients) {
  ULONG tnc = 0, typed = 0, datagrams = 0, network = 0;
  for (size_t k = 0; k < count; ++k) {
    switch (items[k].origin) {
      case PacketOrigin::kTnc2Line:
      case PacketOrigin::kKissFrame:
        ++tnc;
        break;
      case PacketOrigin::kClientLine:
        ++typed;
        break;
      case PacketOrigin::kDatagram:
        ++datagrams;
        break;
      case PacketOrigin::kNetwork:
        ++network;
        break;
      case PacketOrigin::kNotice:
        break;
      case PacketOrigin::kUnknown:
        // Written without an origin: known by its request code.
        if (items[k].request == QREQ_TNC) ++tnc;
        if (items[k].request == QREQ_CLIENT) ++typed;
        break;
    }
  }
  Add(minuteCounts.tnc, tnc);
  Add(minuteCounts.clients, typed);
  Add(minuteCounts.datagrams, datagrams);
  Add(minuteCounts.network, network);
  if (clients > 0) Add(minuteCounts.out, tnc + typed + datagrams + network);
}

std::string ComposeMinuteSummary(const MinuteFigures& f) {
  ULONG in = f.tnc + f.clients + f.datagrams + f.network;
  if (in == 0 && f.out == 0) return std::string();
  char line[256];
  snprintf(line, sizeof line,
           "Last minute: %u packets in (%u TNC, %u clients, %u datagrams, %u APRS-IS), %u out; "
           "%d clients; %d history entries",
           in, f.tnc, f.clients, f.datagrams, f.network, f.out, f.connected, f.history);
  return line;
}

void ReportMinute(FILE* out, int64_t* lastMs, int64_t nowMs) {
  if (consoleConfig.report != ReportMode::kSummary) return;
  if (nowMs - *lastMs < settings.summaryPeriodMs) return;
  *lastMs = nowMs;
  MinuteFigures f;
  f.tnc = Take(minuteCounts.tnc);
  f.clients = Take(minuteCounts.clients);
  f.datagrams = Take(minuteCounts.datagrams);
  f.network = Take(minuteCounts.network);
  f.out = Take(minuteCounts.out);
  f.connected = ConnectedClients.load(std::memory_order_relaxed);
  f.history = ItemCount.load(std::memory_order_relaxed);
  std::string line = ComposeMinuteSummary(f);
  if (line.empty()) return;
  fprintf(out, "%s\n", line.c_str());
  fflush(out);
}

void ReportExpiry(FILE* out, int deleted) {
  if (deleted == 0 && !ReportEachItem()) return;
  fprintf(out, " Deleted %d items\n", deleted);
  fflush(out);
}
