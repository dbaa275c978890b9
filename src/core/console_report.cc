// What the console shows of the traffic: the per-item lines of report "each", or one summary
// line a minute; the counts behind it are kept by the dispatcher and taken by the console
// loop.
#include "core/console_report.h"

#include <cstdio>
#include <string>

#include "core/globals.h"

namespace {

// Takes one counter's value and clears it in the same step.
ULONG Take(std::atomic<ULONG>& counter) { return counter.exchange(0, std::memory_order_relaxed); }

// The counter of a packet of the item's origin; null for a notice, which is no packet.
std::atomic<ULONG>* CounterOf(const QueueItem& item) {
  switch (item.origin) {
    case PacketOrigin::kTnc2Line:
    case PacketOrigin::kKissFrame:
      return &minuteCounts.tnc;
    case PacketOrigin::kClientLine:
      return &minuteCounts.clients;
    case PacketOrigin::kDatagram:
      return &minuteCounts.datagrams;
    case PacketOrigin::kNetwork:
      return &minuteCounts.network;
    case PacketOrigin::kNotice:
      return nullptr;
    case PacketOrigin::kUnknown:
      break;
  }
  // Written without an origin: known by its request code.
  if (item.request == QREQ_TNC) return &minuteCounts.tnc;
  if (item.request == QREQ_CLIENT) return &minuteCounts.clients;
  return nullptr;
}

}  // namespace

BOOL ReportEachItem() { return consoleConfig.report == ReportMode::kEach ? TRUE : FALSE; }

void CountWalkItems(const QueueItem* items, size_t count, int clients) {
  ULONG packets = 0;
  for (size_t k = 0; k < count; ++k) {
    std::atomic<ULONG>* counter = CounterOf(items[k]);
    if (counter == nullptr) continue;
    counter->fetch_add(1, std::memory_order_relaxed);
    ++packets;
  }
  if (clients > 0 && packets > 0) minuteCounts.out.fetch_add(packets, std::memory_order_relaxed);
}

std::string ComposeMinuteSummary(const MinuteFigures& f) {
  ULONG in = f.tnc + f.clients + f.datagrams + f.network;
  if (in == 0 && f.out == 0 && f.rf == 0) return std::string();
  char rf[48] = "";
  if (f.rf > 0) snprintf(rf, sizeof rf, "; %u sent on RF", f.rf);
  char line[256];
  snprintf(line, sizeof line,
           "Last minute: %u packets in (%u TNC, %u clients, %u datagrams, %u APRS-IS), %u out%s; "
           "%d clients; %d history entries",
           in, f.tnc, f.clients, f.datagrams, f.network, f.out, rf, f.connected, f.history);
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
  f.rf = Take(minuteCounts.rf);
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

void PrintNamedCounts(FILE* os, const std::vector<NamedCount>& counts) {
  const char* sep = " ";
  for (const NamedCount& c : counts) {
    fprintf(os, "%s%s %llu", sep, c.name.c_str(), static_cast<unsigned long long>(c.count));
    sep = ", ";
  }
  fprintf(os, "\n");
}
