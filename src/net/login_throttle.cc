// Refused remote-control logins, counted per client address over a sliding window, and the
// pause that the next password check of that address waits before its answer. Shared by all
// session threads; one mutex guards the table.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/globals.h"
#include "net/net.h"

namespace {

// Refusal times kept per address: enough for the pause to reach its cap.
constexpr int kKeptRefusals = 16;
// At most this many addresses are remembered; a new one then replaces the address whose last
// refusal is the oldest, so that a scan from many addresses cannot grow the table.
constexpr size_t kMaxAddresses = 4096;
// The pause never grows beyond this many units.
constexpr long kMaxPauseUnits = 30;

struct Refusals {
  int64_t timesMs[kKeptRefusals];  // oldest first
  int count;
};

struct Table {
  std::mutex mutex;
  std::unordered_map<std::string, Refusals> byAddress;
};
// Never destroyed: a session thread may still check a login while the process ends.
Table* const table = new Table;

// The addresses with a password check in flight: one at a time per address, so that parallel
// sessions from one address take their turns and each turn waits its pause.
struct Turns {
  std::mutex mutex;
  std::condition_variable ended;
  std::unordered_set<std::string> busy;
};
Turns* const turns = new Turns;

// Drops the refusals of r that are older than the window; TRUE when none is left.
bool DropStale(Refusals* r, int64_t nowMs, long windowMs) {
  int keep = 0;
  for (int i = 0; i < r->count; ++i) {
    if (nowMs - r->timesMs[i] < windowMs) r->timesMs[keep++] = r->timesMs[i];
  }
  r->count = keep;
  return keep == 0;
}

}  // namespace

int64_t RefusalPauseMs(int earlierRefusals, long unitMs) {
  if (earlierRefusals <= 0) return 0;
  long units = 1;
  for (int i = 1; i < earlierRefusals && units < kMaxPauseUnits; ++i) units *= 2;
  if (units > kMaxPauseUnits) units = kMaxPauseUnits;
  return static_cast<int64_t>(units) * unitMs;
}

int RecentRefusals(const char* address, int64_t nowMs, long windowMs) {
  std::lock_guard<std::mutex> hold(table->mutex);
  auto it = table->byAddress.find(address);
  if (it == table->byAddress.end()) return 0;
  if (DropStale(&it->second, nowMs, windowMs)) {
    table->byAddress.erase(it);
    return 0;
  }
  return it->second.count;
}

void NoteRefusal(const char* address, int64_t nowMs, long windowMs) {
  std::lock_guard<std::mutex> hold(table->mutex);
  auto it = table->byAddress.find(address);
  if (it == table->byAddress.end()) {
    if (table->byAddress.size() >= kMaxAddresses) {
      // Make room: first forget the addresses whose refusals are all stale, then, if that
      // freed nothing, the one refused longest ago.
      auto oldest = table->byAddress.end();
      for (auto e = table->byAddress.begin(); e != table->byAddress.end();) {
        if (DropStale(&e->second, nowMs, windowMs)) {
          e = table->byAddress.erase(e);
          continue;
        }
        const Refusals& r = e->second;
        if (oldest == table->byAddress.end() ||
            r.timesMs[r.count - 1] < oldest->second.timesMs[oldest->second.count - 1]) {
          oldest = e;
        }
        ++e;
      }
      if (table->byAddress.size() >= kMaxAddresses && oldest != table->byAddress.end()) {
        table->byAddress.erase(oldest);
      }
    }
    it = table->byAddress.emplace(address, Refusals{{}, 0}).first;
  }
  Refusals& r = it->second;
  DropStale(&r, nowMs, windowMs);
  if (r.count == kKeptRefusals) {
    for (int i = 1; i < kKeptRefusals; ++i) r.timesMs[i - 1] = r.timesMs[i];
    --r.count;
  }
  r.timesMs[r.count++] = nowMs;
}

BOOL TakeCheckTurn(const char* address, const std::function<bool()>& giveUp, long pollMs) {
  std::unique_lock<std::mutex> hold(turns->mutex);
  while (turns->busy.count(address) != 0) {
    turns->ended.wait_for(hold, std::chrono::milliseconds(pollMs));
    if (turns->busy.count(address) == 0) break;
    hold.unlock();
    bool stop = giveUp();
    hold.lock();
    if (stop) return FALSE;
  }
  turns->busy.insert(address);
  return TRUE;
}

void EndCheckTurn(const char* address) {
  {
    std::lock_guard<std::mutex> hold(turns->mutex);
    turns->busy.erase(address);
  }
  turns->ended.notify_all();
}

void ForgetRefusals() {
  std::lock_guard<std::mutex> hold(table->mutex);
  table->byAddress.clear();
}
