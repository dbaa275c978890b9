// The UDP listener thread: every datagram that arrives on the server's port, at any of the listen
// addresses, is shown on the console (control bytes escaped) and relayed to all TCP clients,
// byte for byte as received.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "aprsis/aprsis.h"
#include "core/console_report.h"
#include "core/console_text.h"
#include "core/globals.h"
#include "net/accept_from.h"
#include "net/net.h"

namespace {

constexpr size_t kDatagramBytes = 256;
// After a failed receive the listener waits this long before the next one, so that an error
// that repeats at once never makes it spin.
constexpr ULONG kReceiveErrorPauseMs = 100;
// While the queue holds more than this many bytes (PacketQueue::Bytes) the relay is far behind
// (a datagram flood): further datagrams are dropped, so that memory stays bounded and clients,
// notices and TNC lines are not held up behind them. The rule is the same in every report
// mode: the console's lines never hold the relay back (its own thread writes them).
constexpr size_t kMaxQueuedBytesForDatagram = 4 * 1024 * 1024;

// TRUE when a datagram that came now is dropped: the queue is too far behind.
bool QueueTooFull() { return hqAsync->Bytes() > kMaxQueuedBytesForDatagram; }

// The listener's sockets, which of them may have datagrams waiting, and whose turn is next.
struct DatagramSockets {
  ListenerSockets listener;
  std::unique_ptr<bool[]> waiting;
  size_t next = 0;
};

// Receives the next datagram from any of the sockets, as ReceiveDatagram does: the sockets
// that have some take turns, one datagram each, so that a flood on one address never holds up
// the others; when none has any, waits for them. -1 with errno set when a receive or the wait
// failed, or with ECANCELED at the shutdown signal.
long NextDatagram(DatagramSockets* d, void* buf, size_t n, char* from, size_t fromSize) {
  const std::vector<int>& sockets = d->listener.sockets;
  for (;;) {
    for (size_t tried = 0; tried < sockets.size(); ++tried) {
      size_t i = d->next;
      d->next = (d->next + 1) % sockets.size();
      if (!d->waiting[i]) continue;
      long got = ReceiveDatagram(sockets[i], buf, n, from, fromSize);
      if (got >= 0) return got;
      if (errno != EWOULDBLOCK && errno != EAGAIN) return -1;
      d->waiting[i] = false;
    }
    WaitResult waited = WaitListeners(sockets.data(), sockets.size(), d->waiting.get());
    if (waited == WaitResult::kShutdown) {
      errno = ECANCELED;
      return -1;
    }
    if (waited == WaitResult::kFailed) return -1;
  }
}

// The sessions of the APRS-IS port get a datagram as a line with the q construct of a
// datagram (",qAU," and this server's name): its text up to the first CR, LF or NUL, made by
// QConstructDatagram, then CR LF, behind the datagram in its buffer (which may move: the
// buffer is returned) as the item's wide form. A datagram that is no packet does not go to
// them at all.
char* AddAprsIsForm(char* buf, QueueItem* item) {
  thread_local std::string line;
  size_t n = 0;
  while (n < item->length && buf[n] != '\r' && buf[n] != '\n' && buf[n] != 0) ++n;
  if (QConstructDatagram(buf, n, aprsIsServerId.c_str(), &line) != QVerdict::kPassed) {
    item->notForAprsIs = true;
    return buf;
  }
  size_t at = item->length;
  char* grown = static_cast<char*>(realloc(buf, at + line.size() + 2));
  VASSERT(grown != NULL);
  memcpy(grown + at, line.data(), line.size());
  memcpy(grown + at + line.size(), "\r\n", 2);
  item->buffer = grown;
  item->wideOffset = static_cast<ULONG>(at);
  item->wideLength = static_cast<ULONG>(line.size() + 2);
  return grown;
}

}  // namespace

// The receive buffer asked for each datagram socket.
constexpr int kDatagramReceiveBuffer = 1 << 20;

void UDPServerThread(void*) {
  int UDP_Port = ServerPort;
  DatagramSockets d;
  ListenerFailure failure;
  if (!OpenListenerSockets(ListenerKind::kDatagram, UDP_Port, 0, &d.listener, &failure)) {
    ReportListenerFailure("UDPServerThread", "Failed to create datagram socket",
                          "Datagram socket bind error", failure, UDP_Port);
    ShutDownServer = TRUE;
    return;
  }
  d.waiting.reset(new bool[d.listener.sockets.size()]());
  // A flood's burst waits in the kernel while the console or the queue is slow for a moment;
  // the kernel keeps the figure within its net.core.rmem_max. A smaller buffer still works.
  for (int s : d.listener.sockets) (void)SetReceiveBuffer(s, kDatagramReceiveBuffer);

  char* buf = nullptr;
  unsigned long dropped = 0;  // datagrams dropped since the last one queued
  for (;;) {
    if (buf == nullptr) {
      buf = static_cast<char*>(malloc(kDatagramBytes));
      VASSERT(buf != NULL);
    }
    char address[kAddressTextBytes];
    long got = NextDatagram(&d, buf, kDatagramBytes, address, sizeof address);
    if (got < 0) {
      // Nothing is queued; the buffer is kept for the next datagram.
      if (ShutDownServer) break;
      if (errno != EINTR) {
        char what[64];
        snprintf(what, sizeof what, "UDPServerThread recvfrom() on port %d", UDP_Port);
        psock_errno(what);
        SleepMs(kReceiveErrorPauseMs);
      }
      if (ShutDownServer) break;
      continue;
    }
    BytesIn.fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
    if (!SenderAccepted(address)) {
      // Not in accept_from: dropped and counted, the first one said; the buffer serves the
      // next datagram.
      if (DatagramsRefused.fetch_add(1, std::memory_order_relaxed) == 0) {
        printf("%s is not in accept_from: datagrams from outside it are dropped\n", address);
        fflush(stdout);
      }
      if (ShutDownServer) break;
      continue;
    }
    if (QueueTooFull()) {
      if (dropped++ == 0) {
        fprintf(stderr,
                "UDPServerThread: the queue holds more than %zu bytes; dropping datagrams\n",
                kMaxQueuedBytesForDatagram);
        fflush(stderr);
      }
      if (ShutDownServer) break;
      continue;
    }
    if (dropped > 0) {
      fprintf(stderr, "UDPServerThread: %lu datagrams dropped\n", dropped);
      fflush(stderr);
      dropped = 0;
    }
    // The console shows the datagram with its control bytes escaped, so that a sender cannot
    // drive the operator's terminal; the clients get it byte for byte. Only report "each"
    // shows a line per datagram: the summary counts them.
    if (ReportEachItem()) {
      std::string shown = EscapeConsoleText(buf, DatagramTextLength(buf, static_cast<size_t>(got)));
      printf("%s: %s\n", address, shown.c_str());
      fflush(stdout);
    }

    // The buffer goes with the item; the dispatcher frees it after sending.
    QueueItem item;
    item.request = QREQ_CLIENT;
    item.length = static_cast<ULONG>(got);
    item.buffer = buf;
    item.zeroTerminated = false;
    item.origin = PacketOrigin::kDatagram;
    if (AprsIsPort.load(std::memory_order_relaxed) != 0) buf = AddAprsIsForm(buf, &item);
    if (hqAsync->Write(item) != 0) free(buf);
    buf = nullptr;
    if (ShutDownServer) break;
  }
  free(buf);
  for (int s : d.listener.sockets) soclose(s);
}
