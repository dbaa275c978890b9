// The serial receive thread ReadCom: reads the TNC's bytes, cuts them into lines and queues
// every packet line for the dispatcher. Runs on its own thread, started by AsyncOpen.
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/line_buffers.h"
#include "kiss/kiss_link.h"
#include "platform/serial.h"
#include "tnc/tnc.h"
#include "tnc/tnc_internal.h"

namespace {

constexpr long kReadWaitMs = 100;  // a read waits this long for a byte, then reports none
constexpr ULONG kReadChunk = 512;  // bytes taken from the device in one read at most
constexpr int kMaxReadErrors = 20;

// One read of the port; the first settings.serialReadFaults reads of the run fail with EIO
// so that the error paths can be tried without hardware.
APIRET ReadPort(HFILE hCom, unsigned char* p, ULONG len, ULONG* got, int* faultsLeft) {
  if (*faultsLeft > 0) {
    --*faultsLeft;
    *got = 0;
    return EIO;
  }
  return SerialRead(hCom, p, len, got, kReadWaitMs);
}

}  // namespace

LineReceiver::LineReceiver(PacketQueue* queue, FILE* err)
    : queue_(queue), err_(err), buf_(NewLineBuffer()) {}

LineReceiver::~LineReceiver() { free(buf_); }

LineReceiver::Step LineReceiver::OnBytes(const unsigned char* bytes, size_t n) {
  // Counted before any line of them is queued, so that a report printed once a line has
  // reached the clients already holds its bytes.
  TotalChars.fetch_add(static_cast<ULONG>(n), std::memory_order_relaxed);
  if (n > 0) LinkLastRxMs.store(MonotonicMs(), std::memory_order_relaxed);
  for (size_t k = 0; k < n; ++k) {
    // The bytes are collected as they came; the clients get them with bit 7 cleared.
    char raw = static_cast<char>(bytes[k]);
    char c = static_cast<char>(bytes[k] & 0x7F);
    if (i_ < kLineCollectLimit) {
      buf_[i_++] = raw;
      if (raw != c) highBits_ = true;
    } else {
      i_ = 0;  // too long: give up what was collected, and this byte with it
      highBits_ = false;
    }
    if (c != '\n' && c != '\r') continue;

    WatchDog.fetch_add(1, std::memory_order_relaxed);
    tickcount.store(0, std::memory_order_relaxed);
    if (i_ > 3) {
      TotalLines.fetch_add(1, std::memory_order_relaxed);
      errorcount_ = 0;
      QueueLine();
    }
    i_ = 0;
    highBits_ = false;
    if (ShutDownServer.load()) {
      TotalChars.fetch_sub(static_cast<ULONG>(n - k - 1), std::memory_order_relaxed);
      return kEnd;
    }
  }
  return kGoOn;
}

void LineReceiver::QueueLine() {
  size_t text = i_ - 1;  // the line's characters, without its end
  QueueItem item;
  item.request = QREQ_TNC;
  item.length = static_cast<ULONG>(i_ + 2);
  item.zeroTerminated = true;
  item.origin = PacketOrigin::kTnc2Line;
  item.rawLength = static_cast<ULONG>(text);
  char* line = buf_;
  // The sessions of the APRS-IS port get the packet as the TNC sent it, up to a NUL byte.
  const void* nul = memchr(buf_, 0, text);
  size_t wide = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - buf_) : text;
  if (highBits_ || wide < text) {
    // The packet as the TNC sent it goes behind the line the clients get; then, with CR LF,
    // what the APRS-IS port gets: the same bytes, or a copy of them up to the NUL.
    size_t wideAt = i_ + 2 + (wide < text ? text : 0);
    line = static_cast<char*>(malloc(wideAt + wide + 2));
    VASSERT(line != NULL);
    memcpy(line + i_ + 2, buf_, text);
    for (size_t j = 0; j < text; ++j) line[j] = static_cast<char>(buf_[j] & 0x7F);
    item.rawOffset = static_cast<ULONG>(i_ + 2);
    if (wide < text) memcpy(line + wideAt, buf_, wide);
    memcpy(line + wideAt + wide, "\r\n", 2);
    item.wideOffset = static_cast<ULONG>(wideAt);
    item.wideLength = static_cast<ULONG>(wide + 2);
  }
  line[i_ - 1] = '\r';
  line[i_] = '\n';
  line[i_ + 1] = 0;
  item.buffer = line;
  APIRET rc = queue_->Write(item);
  if (rc != 0) {
    fprintf(err_, "DosWriteQueue error rc= %u\n", rc);
    fflush(err_);
    free(line);
  }
  if (line == buf_) buf_ = NewLineBuffer();  // else buf_ serves the next line as it is
}

LineReceiver::Step LineReceiver::OnReadFailed(APIRET rc) {
  if (ShutDownServer.load()) {
    fprintf(err_, "Exiting Async com thread\n\n");
    fflush(err_);
    return kEnd;
  }
  ++errorcount_;
  fprintf(err_, "Error reading COM port. rc=%u  Errorcount=%d\n", rc, errorcount_);
  fflush(err_);
  if (errorcount_ > kMaxReadErrors) {
    fprintf(err_, "Max consecutive COM error count exceeded, terminating thread.\n");
    fflush(err_);
    return kGiveUp;
  }
  return kGoOn;
}

namespace {

// Reads a TNC2 link until the server stops (FALSE) or the link is lost (TRUE, the reason in
// *why): 21 failed reads in a row.
BOOL ReceiveTnc2(ComStruct* com, int* faultsLeft, std::string* why) {
  LineReceiver receiver(hqAsync, stderr);
  unsigned char chunk[kReadChunk];
  for (;;) {
    ULONG got = 0;
    APIRET rc = ReadPort(com->hCOM, chunk, sizeof chunk, &got, faultsLeft);
    LineReceiver::Step step = rc != 0 ? receiver.OnReadFailed(rc) : receiver.OnBytes(chunk, got);
    if (step == LineReceiver::kEnd) return FALSE;
    if (step == LineReceiver::kGiveUp) {
      *why = std::string("reading failed ") + std::to_string(receiver.errorcount()) +
             " times in a row (" + strerror(static_cast<int>(rc)) + ")";
      return TRUE;
    }
  }
}

}  // namespace

void ReadCom(void* vp) {
  ComStruct* com = static_cast<ComStruct*>(vp);
  int faultsLeft = settings.serialReadFaults;
  if (settings.serialStartDelayMs > 0) SleepMs(static_cast<ULONG>(settings.serialStartDelayMs));
  _hevStarted->Post();
  if (ShutDownServer.load()) return;

  std::string why;
  if (linkConfig.kind == LinkKind::kKissTcp) {
    // The first connect; one that fails is tried again like a lost link.
    HFILE h = OpenLinkOnce(&why);
    if (h != 0) {
      com->hCOM = h;
      SetLinkUp(TRUE);
      printf("TNC link open: %s\n", linkConfig.device.c_str());
      fflush(stdout);
    }
  } else {
    SetLinkUp(TRUE);  // AsyncOpen opened it
  }
  for (;;) {
    if (LinkUp) {
      BOOL lost = linkConfig.kind == LinkKind::kTnc2Serial ? ReceiveTnc2(com, &faultsLeft, &why)
                                                           : KissReceive(com->hCOM, &why);
      if (!lost || ShutDownServer) return;
      SetLinkUp(FALSE);
      LinkLosses.fetch_add(1, std::memory_order_relaxed);
      AsyncClose();
    }
    if (!ReopenLink(why)) return;
  }
}
