// The KISS link: the TNC's frames decoded to packet lines for the queue, packets of remote
// control sent as frames, and the counters of what was dropped or cut. The receive side runs
// on ReadCom's thread, the send side on session threads, the report on the main thread.
#include "kiss/kiss_link.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "kiss/kiss.h"
#include "platform/serial.h"
#include "tnc/tnc.h"

namespace {

constexpr long kReadWaitMs = 100;  // a read waits this long for a byte, then reports none
constexpr size_t kReadChunk = 4096;
constexpr int kPorts = 16;
// The line (without its end) that the clients get is at most as long as a TNC2 line may be.
constexpr size_t kLongestLine = kLineCollectLimit - 1;

// What the link counted; relaxed atomics, read by the report.
struct KissStats {
  std::atomic<uint64_t> verdicts[kAx25Verdicts];  // frames by verdict (kOk: packets queued)
  std::atomic<uint64_t> perPort[kPorts];          // packets by the TNC's port
  std::atomic<uint64_t> cutAtLineEnd;             // information cut at a CR or LF
  std::atomic<uint64_t> cutAtNul;                 // the clients' line cut at a NUL
  std::atomic<uint64_t> tooLongLines;             // lines longer than a TNC2 line: dropped
  std::atomic<uint64_t> commandFrames;            // command frames (TXDELAY, ...): skipped
  std::atomic<uint64_t> smackFrames;              // SMACK frames: skipped
  std::atomic<uint64_t> badFrames;                // bad escapes and frames too long: dropped
  std::atomic<uint64_t> sent;                     // frames sent to the TNC
};
// Never destroyed: the receive thread may still count while the process ends.
KissStats* const stats = new KissStats();
// Held around each frame's write to the link (a leaf lock). Never destroyed.
std::mutex* const sendMutex = new std::mutex;

void Count(std::atomic<uint64_t>* counter) { counter->fetch_add(1, std::memory_order_relaxed); }

// Queues the decoded packet: the line up to its first NUL for the clients, and the whole line
// behind it when the two differ.
void QueuePacket(const Tnc2Line& line) {
  size_t shown = line.nulAt;
  bool whole = shown == line.length;
  size_t bytes = shown + 3 + (whole ? 0 : line.length);
  char* buf = static_cast<char*>(malloc(bytes));
  VASSERT(buf != NULL);
  memcpy(buf, line.text, shown);
  buf[shown] = '\r';
  buf[shown + 1] = '\n';
  buf[shown + 2] = 0;
  QueueItem item;
  item.request = QREQ_TNC;
  item.length = static_cast<ULONG>(shown + 3);
  item.buffer = buf;
  item.zeroTerminated = true;
  item.origin = PacketOrigin::kKissFrame;
  item.rawLength = static_cast<ULONG>(line.length);
  if (!whole) {
    memcpy(buf + shown + 3, line.text, line.length);
    item.rawOffset = static_cast<ULONG>(shown + 3);
  }
  if (hqAsync->Write(item) != 0) free(buf);
}

void HandleFrame(const KissFrame& frame, Tnc2Line* line) {
  Ax25Verdict verdict = DecodeAx25(frame.data, frame.length, line);
  Count(&stats->verdicts[static_cast<int>(verdict)]);
  if (verdict != Ax25Verdict::kOk) return;
  if (line->cut) Count(&stats->cutAtLineEnd);
  if (line->nulAt > kLongestLine) {
    Count(&stats->tooLongLines);
    return;
  }
  if (line->nulAt < line->length) Count(&stats->cutAtNul);
  Count(&stats->perPort[frame.port & (kPorts - 1)]);
  TotalLines.fetch_add(1, std::memory_order_relaxed);
  WatchDog.fetch_add(1, std::memory_order_relaxed);
  tickcount.store(0, std::memory_order_relaxed);
  QueuePacket(*line);
}

// The deframer's counts that are no packets, into the report's counters.
void PublishDeframerCounts(const KissCounters& now, KissCounters* published) {
  uint64_t command = now.commandFrames - published->commandFrames;
  uint64_t smack = now.smackFrames - published->smackFrames;
  uint64_t bad = (now.badEscapeFrames - published->badEscapeFrames) +
                 (now.tooLongFrames - published->tooLongFrames);
  if (command != 0) stats->commandFrames.fetch_add(command, std::memory_order_relaxed);
  if (smack != 0) stats->smackFrames.fetch_add(smack, std::memory_order_relaxed);
  if (bad != 0) stats->badFrames.fetch_add(bad, std::memory_order_relaxed);
  *published = now;
}

// Frames and their line, kept for the thread's whole life: the decoder's line holds 2 KB.
struct Receiver {
  KissDeframer deframer;
  KissCounters published = {};
  Tnc2Line line;
  uint8_t chunk[kReadChunk];
};

}  // namespace

BOOL KissReceive(HFILE h, std::string* why) {
  // A fresh deframer for each connection: a frame cut by the loss is not joined to the next.
  Receiver* rx = new Receiver();
  BOOL lost = FALSE;
  for (;;) {
    ULONG got = 0;
    APIRET rc = SerialRead(h, rx->chunk, sizeof rx->chunk, &got, kReadWaitMs);
    if (ShutDownServer.load()) break;
    if (rc != 0) {
      *why =
          rc == EIO ? "the TNC hung up or closed the connection" : strerror(static_cast<int>(rc));
      lost = TRUE;
      break;
    }
    if (got == 0) continue;
    TotalChars.fetch_add(got, std::memory_order_relaxed);
    LinkLastRxMs.store(MonotonicMs(), std::memory_order_relaxed);
    KissFrame frame;
    for (size_t pos = 0; rx->deframer.Next(rx->chunk, got, &pos, &frame);) {
      HandleFrame(frame, &rx->line);
    }
    PublishDeframerCounts(rx->deframer.counters(), &rx->published);
  }
  delete rx;
  return lost;
}

BOOL SendPacketToTnc(const char* line, size_t length, std::string* why) {
  uint8_t frame[kAx25MaxFrame];
  size_t n = 0;
  const char* reason = nullptr;
  if (!EncodeTnc2(line, length, frame, &n, &reason)) {
    *why = reason;
    return FALSE;
  }
  uint8_t wrapped[KissWrapBytes(kAx25MaxFrame)];
  size_t w = KissWrap(0, frame, n, wrapped);
  ULONG written = 0;
  // One frame at a time: the transmitter and remote-control sessions send from their own
  // threads, and two frames that a full buffer splits must not interleave on the link.
  std::lock_guard<std::mutex> one(*sendMutex);
  APIRET rc = SerialWrite(COMx.hCOM, wrapped, static_cast<ULONG>(w), &written, kTncWriteDeadlineMs);
  if (rc != 0) {
    *why = rc == ETIMEDOUT ? "the TNC takes nothing"
           : rc == EBADF   ? "the TNC link is down"
                           : strerror(static_cast<int>(rc));
    return FALSE;
  }
  Count(&stats->sent);
  return TRUE;
}

std::vector<NamedCount> KissDropCounts() {
  auto get = [](const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); };
  std::vector<NamedCount> out;
  for (int v = 1; v < kAx25Verdicts; ++v) {
    out.push_back({Ax25VerdictName(static_cast<Ax25Verdict>(v)), get(stats->verdicts[v])});
  }
  out.push_back({"longer than a line", get(stats->tooLongLines)});
  out.push_back({"bad frames", get(stats->badFrames)});
  return out;
}

std::vector<NamedCount> KissSkipCounts() {
  auto get = [](const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); };
  return {{"command frames", get(stats->commandFrames)}, {"SMACK frames", get(stats->smackFrames)}};
}

void PrintKissStats(FILE* os) {
  auto get = [](const std::atomic<uint64_t>& c) {
    return static_cast<unsigned long long>(c.load(std::memory_order_relaxed));
  };
  fprintf(os, "KISS packets     = %llu", get(stats->verdicts[0]));
  for (int p = 0; p < kPorts; ++p) {
    if (get(stats->perPort[p]) != 0) fprintf(os, ", port %d: %llu", p, get(stats->perPort[p]));
  }
  fprintf(os, "\nKISS dropped     =");
  const char* sep = " ";
  for (int v = 1; v < kAx25Verdicts; ++v) {
    fprintf(os, "%s%s %llu", sep, Ax25VerdictName(static_cast<Ax25Verdict>(v)),
            get(stats->verdicts[v]));
    sep = ", ";
  }
  fprintf(os, ", longer than a line %llu, bad frames %llu\n", get(stats->tooLongLines),
          get(stats->badFrames));
  fprintf(os, "KISS skipped     = command frames %llu, SMACK frames %llu\n",
          get(stats->commandFrames), get(stats->smackFrames));
  fprintf(os, "KISS cut         = at CR or LF %llu, at NUL %llu\n", get(stats->cutAtLineEnd),
          get(stats->cutAtNul));
  fprintf(os, "KISS sent        = %llu\n", get(stats->sent));
}
