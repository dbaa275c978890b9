// Fuzz target: the line assembly of the serial receive thread. The input is a run of reads
// (a length byte and that many bytes, a read without a byte, or a failed read); the items the
// receiver queues, its counters and its give-up must match a byte-by-byte model of the rules.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tnc/tnc_internal.h"

namespace {

struct Model {
  std::string buf;  // the bytes collected, the end-of-line byte included
  int errorcount = 0;
  unsigned long lineEnds = 0;
  std::vector<std::string> items;  // each: text, CR, LF, zero

  void Byte(unsigned char raw) {
    char c = static_cast<char>(raw & 0x7F);
    if (buf.size() < 1021) {
      buf.push_back(c);
    } else {
      buf.clear();  // too long: what was collected is given up, and this byte with it
    }
    if (c != '\r' && c != '\n') return;
    ++lineEnds;
    if (buf.size() > 3) {
      items.push_back(buf.substr(0, buf.size() - 1) + std::string("\r\n\0", 3));
      errorcount = 0;
    }
    buf.clear();
  }
};

FILE* Sink() {
  static FILE* f = fopen("/dev/null", "w");
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PacketQueue queue;
  LineReceiver receiver(&queue, Sink());
  Model m;
  ULONG chars = TotalChars, lines = TotalLines, ends = WatchDog;
  size_t taken = 0;  // model items already compared
  size_t bytes = 0;  // bytes handed to the receiver
  size_t at = 0;
  while (at < size) {
    uint8_t op = data[at++];
    LineReceiver::Step step;
    LineReceiver::Step expected = LineReceiver::kGoOn;
    if (op == 0xFF) {
      step = receiver.OnReadFailed(EIO);
      if (++m.errorcount > 20) expected = LineReceiver::kGiveUp;
    } else {
      size_t n = op % 128;
      if (n > size - at) n = size - at;
      step = receiver.OnBytes(data + at, n);
      for (size_t k = 0; k < n; ++k) m.Byte(data[at + k]);
      at += n;
      bytes += n;
    }
    if (step != expected) abort();
    if (receiver.errorcount() != m.errorcount) abort();
    while (queue.Waiting() > 0) {
      QueueItem item;
      if (queue.Read(&item) != 0) abort();
      if (taken >= m.items.size()) abort();
      const std::string& want = m.items[taken++];
      if (item.request != QREQ_TNC || !item.zeroTerminated) abort();
      if (item.length != want.size() || memcmp(item.buffer, want.data(), want.size()) != 0) {
        abort();
      }
      free(item.buffer);
    }
    if (taken != m.items.size()) abort();
    if (step == LineReceiver::kGiveUp) break;  // the thread closes the port and ends
  }
  if (TotalChars - chars != static_cast<ULONG>(bytes)) abort();
  if (TotalLines - lines != static_cast<ULONG>(m.items.size())) abort();
  if (WatchDog - ends != static_cast<ULONG>(m.lineEnds)) abort();
  return 0;
}
