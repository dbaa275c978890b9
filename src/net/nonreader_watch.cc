// The watch over clients that do not read: how long the output a client has not taken has
// waited and how many bytes of it the kernel holds. The console loop's tick (main thread)
// checks every client in the table; the walk (dispatcher, walk helpers) closes one whose send
// could not complete in its time.
#include <algorithm>
#include <cstdio>

#include "core/globals.h"
#include "net/net.h"

namespace {

// What the watch keeps of each slot of the table; touched only in the critical section.
OutputAge outputAges[kMaxClientsLimit];

// The tick's checks come this often at most (a tenth of the age limit when that is short, for
// tests).
constexpr long kCheckPeriodMs = 1000;
constexpr long kShortestCheckPeriodMs = 20;

long CheckPeriodMs() {
  return std::clamp(settings.nonReaderMs / 10, kShortestCheckPeriodMs, kCheckPeriodMs);
}

// MonotonicMs of the tick's last check; main thread only.
int64_t lastCheckMs = 0;

}  // namespace

int64_t OutputWaitedMs(OutputAge* age, int64_t nowMs, uint64_t delivered, uint64_t held,
                       int64_t spacingMs) {
  if (held == 0) {
    age->count = 0;
    return 0;
  }
  int passed = 0;
  while (passed < age->count && delivered >= age->marks[passed].end) ++passed;
  if (passed > 0) {
    std::copy(age->marks + passed, age->marks + age->count, age->marks);
    age->count -= passed;
  }
  const uint64_t end = delivered + held;
  if (age->count == 0) {
    age->marks[age->count++] = OutputAge::Mark{nowMs, end};
  } else if (age->count < OutputAge::kMarks) {
    const OutputAge::Mark& newest = age->marks[age->count - 1];
    if (nowMs - newest.timeMs >= spacingMs && end > newest.end) {
      age->marks[age->count++] = OutputAge::Mark{nowMs, end};
    }
  }
  int64_t waited = nowMs - age->marks[0].timeMs;
  return waited > 0 ? waited : 0;
}

bool DoesNotRead(OutputAge* age, int64_t nowMs, uint64_t delivered, uint64_t held, uint64_t maxHeld,
                 int64_t maxWaitMs) {
  // What its kernel takes without the client reading (as it packs its queue tighter) is far
  // less than an eighth of the limit; a client that drains a burst takes more.
  const bool tookLittle = age->checked && delivered - age->delivered < maxHeld / 8;
  age->checked = true;
  age->delivered = delivered;
  int64_t waited = OutputWaitedMs(age, nowMs, delivered, held, maxWaitMs / OutputAge::kMarks);
  return waited > maxWaitMs || (held > maxHeld && tookLittle);
}

void ResetOutputWatch(int i) { outputAges[i] = OutputAge{}; }

void CloseNonReader(int i) {
  const int s = sessions[i].socket;
  if (s == -1) return;
  // The address first: once shut down, the socket no longer names its peer.
  char peer[kAddressTextBytes];
  PeerAddressText(s, peer, sizeof peer);
  printf("%s does not read; closed\n", peer);
  fflush(stdout);
  // The session thread owns the socket: it sees the connection end and closes it.
  ShutdownSocket(s);
  FreeSessionSlot(i);
}

void CloseNonReaders(int64_t nowMs) {
  if (lastCheckMs != 0 && nowMs - lastCheckMs < CheckPeriodMs()) return;
  lastCheckMs = nowMs;
  const uint64_t maxHeld = static_cast<uint64_t>(settings.nonReaderBytes);
  EnterCritSec();
  for (int i = 0, n = SessionSlotCount(); i < n; ++i) {
    const int s = sessions[i].socket;
    if (s == -1) continue;
    long long held = SocketSendQueued(s);
    long long delivered = held > 0 ? SocketBytesDelivered(s) : -1;
    if (delivered < 0) {
      outputAges[i] = OutputAge{};  // all taken, or not known: nothing is seen waiting
      continue;
    }
    if (DoesNotRead(&outputAges[i], nowMs, static_cast<uint64_t>(delivered),
                    static_cast<uint64_t>(held), maxHeld, settings.nonReaderMs)) {
      CloseNonReader(i);
    }
  }
  ExitCritSec();
}
