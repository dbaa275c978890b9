// The snapshot of the server's figures for one answer of the status page. Status threads.
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "kiss/kiss_link.h"
#include "net/net.h"
#include "status/client_board.h"
#include "status/status.h"
#include "tnc/tnc.h"
#include "uplink/uplink.h"

namespace {

// The words of the kinds of link, in the order of LinkKind.
constexpr const char* kLinkKindWords[] = {"tnc2", "kiss_serial", "kiss_tcp"};

// --server-id, else the igate call in force, else the host name.
std::string ServerId() {
  if (!statusServerId.empty()) return statusServerId;
  std::string call = UplinkCall();
  if (!call.empty()) return call;
  // The array starts zeroed and gethostname is offered one byte less than it holds, so even a name
  // cut off at 255 characters still ends in a null.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return "vantorel";
  return host;
}

// The slot of socket in the session table, or null. Reads the slots without a lock: the
// figures are relaxed atomics and a slot that changes meanwhile only shows old numbers.
const SessionSlot* SlotOf(int socket) {
  // Without a session table no socket has a slot, and the caller then leaves the counts it would
  // take from one alone.
  if (sessions == nullptr) return nullptr;
  for (int i = 0; i < SessionSlotCount(); ++i) {
    if (sessions[i].socket.load(std::memory_order_relaxed) == socket) return &sessions[i];
  }
  return nullptr;
}

// Milliseconds to a try as whole seconds, rounded up; -1 (none waits) stays.
long long SecondsToTry(long long ms) { return ms < 0 ? -1 : (ms + 999) / 1000; }

}  // namespace

// Each figure is loaded on its own and no lock spans them all, so figures in one answer may be
// moments apart and need not add up exactly.
StatusSnapshot TakeStatusSnapshot() {
  auto get = [](const auto& c) { return c.load(std::memory_order_relaxed); };
  StatusSnapshot s;
  s.serverId = ServerId();
  s.version = VANTOREL_VERSION;
  s.now = time(nullptr);
  s.started = get(ServerStartedAt);
  // Taken from the monotonic clock, so setting the system time does not change it, unlike a
  // difference of s.now and s.started.
  s.uptime = (MonotonicMs() - get(ServerStartedMs)) / 1000;
  s.clients = get(ConnectedClients);
  s.clientsMax = SessionSlotCount();
  s.clientsMaxAsked = clientsConfig.maxClients.load(std::memory_order_relaxed);
  s.clientsPeak = get(MaxConnects);
  s.connects = get(TotalConnects);
  for (int k = 0; k < kPacketOrigins; ++k) {
    s.packetsIn[k] = get(PacketsIn[k]);
    // Notices keep their own entry in packetsIn but stay out of the sum, just as
    // SampleTrafficMinute leaves them out of the chart.
    if (k != static_cast<int>(PacketOrigin::kNotice)) s.pktsRx += s.packetsIn[k];
  }
  s.pktsTx = get(PacketsOut);
  s.bytesTx = get(BytesOut);
  // TotalChars also goes out alone as linkChars, so adding that figure to bytesRx would count the
  // link twice.
  s.bytesRx = get(BytesIn) + get(TotalChars);
  s.linesRefused = get(LinesRefused);
  s.datagramsRefused = get(DatagramsRefused);

  s.linkKind = kLinkKindWords[static_cast<int>(linkConfig.kind)];
  s.linkDevice = linkConfig.device;
  s.linkUp = get(LinkUp) != FALSE;
  int64_t changed = get(LinkChangedAt);
  // SetLinkUp stamps wall-clock seconds; 0 means no change was noted yet and gives an age of 0,
  // not the time since 1970.
  s.linkSince = changed != 0 ? s.now - changed : 0;
  s.linkStateSince = changed;
  LinkWhy why = ReadLinkWhy();
  s.linkLastError = why.lastError;
  s.linkNextTryIn = SecondsToTry(why.nextTryInMs);
  s.linkChars = get(TotalChars);
  s.linkLines = get(TotalLines);
  int64_t rx = get(LinkLastRxMs);
  // Age in whole seconds, rounded down: 2500 ms gives 2. Here 0 means less than a second ago, so
  // -1 stands for nothing received.
  s.linkLastRxAge = rx != 0 ? (MonotonicMs() - rx) / 1000 : -1;
  s.linkReopened = get(LinkReturns);
  if (linkConfig.kind != LinkKind::kTnc2Serial) {
    s.linkDropped = KissDropCounts();
    s.linkSkipped = KissSkipCounts();
  }

  s.historyEntries = get(ItemCount);
  s.historyLastSave = get(HistoryLastSaveAt);
  s.historySavedEntries = get(HistoryLastSaveEntries);

  s.dupesDropped = get(DupesDropped);
  s.uniquesOut = get(UniquesOut);
  s.aprsIsDropped = AprsIsDropCounts();
  s.igate = ReadUplinkStatus();
  s.igateNextTryIn = SecondsToTry(s.igate.nextTryInMs);
  s.chart = ReadTrafficChart();
  s.chartMinuteSeconds = static_cast<double>(settings.summaryPeriodMs) / 1000.0;
  s.rf = ReadRfStatus();

  for (const BoardClient& b : ReadClientBoard()) {
    StatusClient c;
    c.addr = b.addr;
    c.port = b.port;
    c.since = s.now - b.connectedAt;
    c.username = b.username;
    std::string software = b.software;
    size_t blank = software.find(' ');
    // Split at the first blank only: "abc 1.2 x" gives "abc" and "1.2 x". Without a blank, npos
    // makes substr take the whole text and the version is left alone.
    c.appName = software.substr(0, blank);
    if (blank != std::string::npos) c.appVersion = software.substr(blank + 1);
    c.verified = b.verified != FALSE;
    c.filter = b.filter;
    c.remote = RemoteControlWord(b.remote);
    c.pktsRx = b.pktsRx;
    // The board was copied earlier, so the client may have left its slot since; its row is still
    // listed.
    if (const SessionSlot* slot = SlotOf(b.socket)) {
      c.pktsTx = get(slot->pktsTx);
      c.bytesTx = get(slot->bytesTx);
    }
    c.obufQ = b.obufQ;
    s.clientList.push_back(c);
  }
  s.packets = ReadHeardPackets();
  s.hasOwnPosition = stationPosition.known != FALSE;
  s.ownLatitude = stationPosition.latitude;
  s.ownLongitude = stationPosition.longitude;
  for (const HeardStation& h : ReadHeardStations()) {
    StatusSnapshot::Station st;
    st.heard = h;
    // Distance and bearing need both ends, so a station without a position is listed without them.
    if (s.hasOwnPosition && h.hasPosition) {
      st.distanceKm = AprsDistanceKm(s.ownLatitude, s.ownLongitude, h.latitude, h.longitude);
      st.bearing = AprsBearing(s.ownLatitude, s.ownLongitude, h.latitude, h.longitude);
    }
    s.stations.push_back(st);
  }
  return s;
}
