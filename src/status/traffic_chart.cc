// The status page's chart of the traffic: the packets into the relay and out to the clients in
// each of the last 60 minutes, a ring of relaxed atomics that the console loop fills once a
// minute and the status threads read.
#include <atomic>

#include "status/client_board.h"

namespace {

// The ring: written by the console loop only, read by any thread without a lock. A reader
// that meets the minute's tick halfway may show the newest minute in the oldest one's place
// for that one answer.
struct TrafficRing {
  std::atomic<uint64_t> in[kChartMinutes] = {};
  std::atomic<uint64_t> out[kChartMinutes] = {};
  std::atomic<uint64_t> minutes{0};  // minutes kept since the start; the next goes to % 60
  // The totals at the last tick (the console loop's own).
  uint64_t lastIn = 0;
  uint64_t lastOut = 0;
};
// Never destroyed: a status thread may still read while the process ends.
TrafficRing* const ring = new TrafficRing;

}  // namespace

void NoteTrafficMinute(uint64_t inTotal, uint64_t outTotal) {
  uint64_t in = inTotal >= ring->lastIn ? inTotal - ring->lastIn : 0;
  uint64_t out = outTotal >= ring->lastOut ? outTotal - ring->lastOut : 0;
  ring->lastIn = inTotal;
  ring->lastOut = outTotal;
  uint64_t minutes = ring->minutes.load(std::memory_order_relaxed);
  size_t slot = static_cast<size_t>(minutes % kChartMinutes);
  ring->in[slot].store(in, std::memory_order_relaxed);
  ring->out[slot].store(out, std::memory_order_relaxed);
  ring->minutes.store(minutes + 1, std::memory_order_release);
}

void SampleTrafficMinute() {
  uint64_t in = 0;
  for (int k = 0; k < kPacketOrigins; ++k) {
    if (k != static_cast<int>(PacketOrigin::kNotice)) {
      in += PacketsIn[k].load(std::memory_order_relaxed);
    }
  }
  NoteTrafficMinute(in, PacketsOut.load(std::memory_order_relaxed));
}

TrafficChart ReadTrafficChart() {
  TrafficChart chart;
  uint64_t minutes = ring->minutes.load(std::memory_order_acquire);
  // Oldest first: the slot the next minute goes to holds the oldest one, once the ring is full.
  for (size_t k = 0; k < kChartMinutes; ++k) {
    if (minutes + k < kChartMinutes) {
      chart.in[k] = chart.out[k] = 0;  // before the first minutes: none
      continue;
    }
    size_t slot = static_cast<size_t>((minutes + k) % kChartMinutes);
    chart.in[k] = ring->in[slot].load(std::memory_order_relaxed);
    chart.out[k] = ring->out[slot].load(std::memory_order_relaxed);
  }
  return chart;
}

void ForgetTrafficChart() {
  for (size_t k = 0; k < kChartMinutes; ++k) {
    ring->in[k].store(0, std::memory_order_relaxed);
    ring->out[k].store(0, std::memory_order_relaxed);
  }
  ring->minutes.store(0, std::memory_order_release);
  ring->lastIn = ring->lastOut = 0;
}
