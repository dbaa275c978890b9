// The stations heard on the radio, for the status page: one entry per station with when it was
// last heard, how often, directly or through which digipeater, and its symbol and position.
// The dispatcher notes them; the status threads read them.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "status/client_board.h"

namespace {

struct StationEntry {
  char call[16];
  int64_t lastHeard;
  uint64_t packets;
  char via[16];  // the last digipeater that repeated its last packet; empty: heard directly
  char symbolTable;
  char symbolCode;
  bool hasPosition;
  double latitude;
  double longitude;
};

struct StationTable {
  std::mutex mutex;  // a leaf lock, held for one change or one copy
  std::vector<StationEntry> entries;
};
// Never destroyed: the dispatcher may still note a station while the process ends.
StationTable* const stations = new StationTable;

// Copies the span of line into out (outSize bytes, zero-terminated), without a trailing "*",
// cut when it does not fit.
void CopySpan(const char* line, AprsSpan span, char* out, size_t outSize) {
  size_t n = span.length;
  if (n > 0 && line[span.offset + n - 1] == '*') --n;
  if (n > outSize - 1) n = outSize - 1;
  memcpy(out, line + span.offset, n);
  out[n] = 0;
}

}  // namespace

void NoteHeardStation(const char* line, const AprsPacket& packet) {
  if (!packet.header || packet.source.length == 0) return;
  StationEntry fresh = {};
  CopySpan(line, packet.source, fresh.call, sizeof fresh.call);
  if (packet.lastUsed >= 0)
    CopySpan(line, packet.path[packet.lastUsed], fresh.via, sizeof fresh.via);
  // A third-party packet's position is that of the station inside it, not of the sender.
  bool own = (packet.kinds & kAprsThirdParty) == 0;
  int64_t now = time(nullptr);
  std::lock_guard<std::mutex> hold(stations->mutex);
  std::vector<StationEntry>& all = stations->entries;
  StationEntry* e = nullptr;
  for (StationEntry& s : all) {
    if (strcmp(s.call, fresh.call) == 0) e = &s;
  }
  if (e == nullptr) {
    if (all.size() < kStationsHeld) {
      all.push_back(fresh);
      e = &all.back();
    } else {
      // The table is full: the station heard longest ago makes room.
      e = &all[0];
      for (StationEntry& s : all) {
        if (s.lastHeard < e->lastHeard) e = &s;
      }
      *e = fresh;
    }
  }
  e->lastHeard = now;
  ++e->packets;
  memcpy(e->via, fresh.via, sizeof e->via);
  if (own && packet.hasPosition) {
    e->hasPosition = true;
    e->latitude = packet.latitude;
    e->longitude = packet.longitude;
    e->symbolTable = packet.symbolTable;
    e->symbolCode = packet.symbolCode;
  }
}

std::vector<HeardStation> ReadHeardStations() {
  std::vector<StationEntry> copy;
  {
    std::lock_guard<std::mutex> hold(stations->mutex);
    copy = stations->entries;
  }
  std::vector<HeardStation> out;
  out.reserve(copy.size());
  for (const StationEntry& e : copy) {
    HeardStation s;
    s.call = e.call;
    s.lastHeard = e.lastHeard;
    s.packets = e.packets;
    s.via = e.via;
    if (e.symbolCode != 0) s.symbol = std::string(1, e.symbolTable) + e.symbolCode;
    s.hasPosition = e.hasPosition;
    s.latitude = e.latitude;
    s.longitude = e.longitude;
    out.push_back(s);
  }
  // Newest first.
  std::stable_sort(out.begin(), out.end(), [](const HeardStation& a, const HeardStation& b) {
    return a.lastHeard > b.lastHeard;
  });
  return out;
}

void ForgetHeardStations() {
  std::lock_guard<std::mutex> hold(stations->mutex);
  stations->entries.clear();
}
