// The way back to the radio of a two-way igate: the dispatcher offers every packet to the rules
// (RfGate) under their own lock; what they let through waits in a short queue for the
// transmitter thread, which hands it to the KISS TNC and sends the station's beacon on RF.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "core/console_report.h"
#include "core/globals.h"
#include "core/log.h"
#include "kiss/kiss_link.h"
#include "rfgate/rfgate.h"
#include "uplink/uplink.h"

namespace {

// Packets waiting for the transmitter at most: the limit lets a few a minute through, so a full
// queue means a TNC that takes nothing; what comes then is dropped and counted.
constexpr size_t kQueueLimit = 16;

// The beacon on RF as the transmitter sends it: the start's, then a reload's.
struct RfBeacon {
  std::string text;  // empty: none
  std::string path;
  long intervalMs = 0;
};

struct Transmitter {
  std::mutex mutex;        // a leaf lock: guards gate, queue, beacon, beaconChanged and the
                           // counts' consistency
  RfGate* gate = nullptr;  // made at the start when transmitting is on
  std::deque<std::string> queue;
  RfBeacon beacon;
  bool beaconChanged = false;  // a reload changed the beacon: its time is worked out again
  std::atomic<int> wakeFd{-1};
  std::atomic<bool> on{false};  // the transmitter thread runs
  std::atomic<uint64_t> verdicts[kRfVerdicts] = {};
  std::atomic<uint64_t> sent{0};     // packets the TNC took
  std::atomic<uint64_t> beacons{0};  // of them, beacons
  std::atomic<uint64_t> failed{0};   // the TNC did not take them, or the queue was full
};
// Never destroyed: the dispatcher may still offer a packet while the process ends.
Transmitter* const tx = new Transmitter;

void Count(std::atomic<uint64_t>* c) { c->fetch_add(1, std::memory_order_relaxed); }

// Hands a packet to the TNC; counts it.
void Transmit(const std::string& packet, bool beacon) {
  std::string why;
  if (!SendPacketToTnc(packet.data(), packet.size(), &why)) {
    Count(&tx->failed);
    fprintf(stderr, "Igate: the TNC did not take a packet to send (%s)\n", why.c_str());
    fflush(stderr);
    return;
  }
  Count(&tx->sent);
  if (beacon) Count(&tx->beacons);
  minuteCounts.rf.fetch_add(1, std::memory_order_relaxed);
}

// When the beacon goes next after a reload changed it (MonotonicMs; 0: never): none without a
// text; the first one settings.rfBeaconFirstMs from now when none was due; else the new
// interval from the last one sent, or the first one's time when none went yet.
int64_t NextBeaconAfterChange(const RfBeacon& beacon, int64_t nextMs, int64_t lastMs,
                              int64_t nowMs) {
  if (beacon.text.empty()) return 0;
  if (nextMs == 0) return nowMs + settings.rfBeaconFirstMs;
  if (lastMs != 0) return lastMs + beacon.intervalMs;
  return nextMs;
}

void TransmitterThread(void*) {
  int64_t nextBeaconMs = 0;
  int64_t lastBeaconMs = 0;  // when the last one was due; 0 before the first
  {
    std::lock_guard<std::mutex> hold(tx->mutex);
    tx->beaconChanged = false;
    if (!tx->beacon.text.empty()) nextBeaconMs = MonotonicMs() + settings.rfBeaconFirstMs;
  }
  while (!ShutDownServer) {
    int64_t now = MonotonicMs();
    std::deque<std::string> packets;
    {
      // The wake-up is lowered under the lock that the queue and a reload's change of the
      // beacon are read under, so that neither waits for a later wake-up.
      std::lock_guard<std::mutex> hold(tx->mutex);
      packets.swap(tx->queue);
      if (tx->beaconChanged) {
        tx->beaconChanged = false;
        nextBeaconMs = NextBeaconAfterChange(tx->beacon, nextBeaconMs, lastBeaconMs, now);
      }
      ClearWakeFd(tx->wakeFd);
    }
    if (nextBeaconMs != 0 && now >= nextBeaconMs) {
      std::string packet;
      bool none = false;  // a reload took the text away meanwhile: its change ends the beacons
      bool allowed = false;
      long intervalMs = 0;
      {
        std::lock_guard<std::mutex> hold(tx->mutex);
        none = tx->beacon.text.empty();
        if (!none) allowed = tx->gate->OwnPacket(tx->beacon.text, tx->beacon.path, now, &packet);
        intervalMs = tx->beacon.intervalMs;
      }
      if (allowed) {
        Transmit(packet, true);
      } else if (!none) {
        Count(&tx->verdicts[static_cast<int>(RfVerdict::kRateLimit)]);
      }
      lastBeaconMs = now;
      nextBeaconMs = now + intervalMs;
    }
    for (const std::string& p : packets) Transmit(p, false);
    int waitMs = -1;
    if (nextBeaconMs != 0) {
      int64_t left = nextBeaconMs - MonotonicMs();
      waitMs = left > 0 ? static_cast<int>(left < 3600000 ? left : 3600000) : 0;
    }
    unsigned what = WaitSocketOrWake(-1, tx->wakeFd, waitMs);
    if ((what & kWaitShutdown) != 0) break;
  }
}

}  // namespace

int StartRfTransmit() {
  if (!uplinkConfig.transmit || uplinkConfig.call.empty()) return 0;
  if (linkConfig.kind == LinkKind::kTnc2Serial) {
    const char* text =
        "Igate: transmitting needs a KISS TNC (--kiss or tcp:HOST:PORT); a TNC2 link in text "
        "mode cannot send packets: nothing goes on the air";
    fprintf(stderr, "%s\n", text);
    fflush(stderr);
    WriteLog(text);
    return 0;
  }
  tx->wakeFd = NewWakeFd();
  if (tx->wakeFd < 0) {
    psock_errno("Igate: eventfd");
    return -1;
  }
  tx->gate = new RfGate(uplinkConfig.call, uplinkConfig.txPath, uplinkConfig.txLimitMinute,
                        uplinkConfig.txLimitFiveMinutes);
  tx->beacon =
      RfBeacon{uplinkConfig.rfBeacon, uplinkConfig.rfBeaconPath, uplinkConfig.rfBeaconIntervalMs};
  int tid = StartThread(TransmitterThread, 65536, nullptr);
  if (tid < 0) return -1;
  tx->on = true;
  printf("Igate: transmitting on RF as %s, at most %d packets a minute and %d in 5 minutes\n",
         uplinkConfig.call.c_str(), uplinkConfig.txLimitMinute, uplinkConfig.txLimitFiveMinutes);
  fflush(stdout);
  return tid;
}

void ChangeRfTransmitSettings(const std::string& call, const std::string& beacon,
                              const std::string& beaconPath, long beaconIntervalMs) {
  if (!tx->on.load(std::memory_order_relaxed)) return;
  RfBeacon fresh{beacon, beaconPath, beaconIntervalMs};
  bool changed = false;
  {
    std::lock_guard<std::mutex> hold(tx->mutex);
    tx->gate->SetIgateCall(call);
    changed = fresh.text != tx->beacon.text || fresh.path != tx->beacon.path ||
              fresh.intervalMs != tx->beacon.intervalMs;
    if (changed) {
      tx->beacon = fresh;
      tx->beaconChanged = true;
    }
  }
  if (changed) RaiseWakeFd(tx->wakeFd);
}

BOOL RfTransmitting() { return tx->on.load(std::memory_order_relaxed) ? TRUE : FALSE; }

void OfferToRf(const QueueItem& item, const char* text, const AprsPacket& packet) {
  if (!tx->on.load(std::memory_order_relaxed) || !packet.header) return;
  bool radio = item.request == QREQ_TNC;
  bool network = item.origin == PacketOrigin::kNetwork;
  if (!radio && !network && !item.toUplink) return;
  int64_t now = MonotonicMs();
  std::string out;
  RfVerdict verdict = RfVerdict::kSend;
  {
    std::lock_guard<std::mutex> hold(tx->mutex);
    if (radio) {
      tx->gate->NoteHeardOnRf(text, packet, now);
      return;
    }
    verdict = tx->gate->Offer(text, packet, now, &out);
    if (verdict == RfVerdict::kSend) {
      if (tx->queue.size() >= kQueueLimit) {
        Count(&tx->failed);
        return;
      }
      tx->queue.push_back(out);
    }
  }
  Count(&tx->verdicts[static_cast<int>(verdict)]);
  if (verdict == RfVerdict::kSend) RaiseWakeFd(tx->wakeFd);
}

RfStatus ReadRfStatus() {
  RfStatus s;
  s.transmitting = tx->on.load(std::memory_order_relaxed) ? TRUE : FALSE;
  if (s.transmitting) {
    // Counted when asked for, not for every packet heard.
    std::lock_guard<std::mutex> hold(tx->mutex);
    s.heardOnRf = tx->gate->HeardCount(MonotonicMs());
  }
  s.sent = tx->sent.load(std::memory_order_relaxed);
  s.beacons = tx->beacons.load(std::memory_order_relaxed);
  s.failed = tx->failed.load(std::memory_order_relaxed);
  for (int v = 0; v < kRfVerdicts; ++v) {
    if (static_cast<RfVerdict>(v) == RfVerdict::kSend) continue;
    s.dropped.push_back({RfVerdictName(static_cast<RfVerdict>(v)),
                         tx->verdicts[v].load(std::memory_order_relaxed)});
  }
  return s;
}

void PrintRfStats(FILE* os) {
  if (!RfTransmitting()) return;
  RfStatus s = ReadRfStatus();
  fprintf(os, "RF transmit      = %llu sent (%llu beacons), %llu failed, %zu stations heard\n",
          static_cast<unsigned long long>(s.sent), static_cast<unsigned long long>(s.beacons),
          static_cast<unsigned long long>(s.failed), s.heardOnRf);
  fprintf(os, "RF not sent      =");
  PrintNamedCounts(os, s.dropped);
}
