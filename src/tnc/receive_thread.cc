// The serial receive thread ReadCom: reads the TNC's bytes, cuts them into lines and queues
// every packet line for the dispatcher. Runs on its own thread, started by AsyncOpen.
#include <cstdlib>

#include "platform/serial.h"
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
  for (size_t k = 0; k < n; ++k) {
    char c = static_cast<char>(bytes[k] & 0x7F);
    if (i_ < kLineCollectLimit) {
      buf_[i_++] = c;
    } else {
      i_ = 0;  // too long: give up what was collected, and this byte with it
    }
    if (c != '\n' && c != '\r') continue;

    WatchDog.fetch_add(1, std::memory_order_relaxed);
    tickcount.store(0, std::memory_order_relaxed);
    if (i_ > 3) {
      TotalLines.fetch_add(1, std::memory_order_relaxed);
      errorcount_ = 0;
      buf_[i_ - 1] = '\r';
      buf_[i_] = '\n';
      buf_[i_ + 1] = 0;
      APIRET rc = queue_->Write(QREQ_TNC, static_cast<ULONG>(i_ + 2), buf_, true);
      if (rc != 0) {
        fprintf(err_, "DosWriteQueue error rc= %u\n", rc);
        fflush(err_);
        free(buf_);
      }
      buf_ = NewLineBuffer();
    }
    i_ = 0;
    if (ShutDownServer.load()) {
      TotalChars.fetch_sub(static_cast<ULONG>(n - k - 1), std::memory_order_relaxed);
      return kEnd;
    }
  }
  return kGoOn;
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

void ReadCom(void* vp) {
  ComStruct* com = static_cast<ComStruct*>(vp);
  LineReceiver receiver(hqAsync, stderr);
  int faultsLeft = settings.serialReadFaults;
  if (settings.serialStartDelayMs > 0) SleepMs(static_cast<ULONG>(settings.serialStartDelayMs));
  _hevStarted->Post();
  if (ShutDownServer.load()) return;

  unsigned char chunk[kReadChunk];
  for (;;) {
    ULONG got = 0;
    APIRET rc = ReadPort(com->hCOM, chunk, sizeof chunk, &got, &faultsLeft);
    LineReceiver::Step step = rc != 0 ? receiver.OnReadFailed(rc) : receiver.OnBytes(chunk, got);
    if (step == LineReceiver::kEnd) return;
    if (step == LineReceiver::kGiveUp) {
      AsyncClose();
      return;
    }
  }
}
