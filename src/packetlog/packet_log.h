// The packet log: one line per packet the server heard or passed, written by a thread of its
// own from a bounded buffer, so that a slow disk never holds the relay (packet_log.cc). The
// dispatcher hands the packets over; any thread may ask for the file to be reopened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/globals.h"

// The origins a packet log line names, in the order of kPacketLogWords.
enum class PacketLogOrigin : unsigned char {
  kRf,      // a TNC2 line of the TNC ("rf")
  kKiss,    // a KISS frame, decoded ("kiss")
  kClient,  // a line of a client of the main port ("client")
  kUdp,     // a datagram ("udp")
  kAprsIs,  // a line of a session of the APRS-IS port ("aprs-is")
  kUplink,  // a line from the igate uplink ("uplink")
};
constexpr int kPacketLogOrigins = 6;
// The word of each origin, as a log line shows it.
extern const char* const kPacketLogWords[kPacketLogOrigins];

// The origin a log line gives item, in *origin: a TNC2 line, a KISS frame, a line of a client
// of the main port, a datagram, a line of a session of the APRS-IS port (a client line with a
// sender that goes up the uplink) or a line of the uplink. FALSE for what is no packet (a
// notice, an item that says no origin). Pure.
BOOL PacketLogOriginOf(const QueueItem& item, PacketLogOrigin* origin);
// The text of item that its log line shows, in *p and *n: a radio packet as the link gave it,
// a datagram without its line end (DatagramTextLength), any other line up to its first CR, LF
// or zero. Pure.
void PacketLogText(const QueueItem& item, const char** p, size_t* n);
// One line of the log, LF included: "YYYY-MM-DDTHH:MM:SSZ WORD TEXT\n" with the time in UTC
// (unixSeconds: seconds since 1970) and the n bytes at p escaped as the console escapes them
// (EscapeConsoleText). Appended to *out. Pure.
void AppendPacketLogLine(int64_t unixSeconds, PacketLogOrigin origin, const char* p, size_t n,
                         std::string* out);
// The line that says how many lines the log lost: "YYYY-MM-DDTHH:MM:SSZ packet log: N lines
// dropped\n" (N of 1: "1 line dropped"), appended to *out. Pure.
void AppendPacketLogDropped(int64_t unixSeconds, uint64_t dropped, std::string* out);

// The bounded buffer between the dispatcher and the writer: packets as records of their time,
// origin and text, at most capacity bytes of them. Add never waits for more than the copy; a
// packet that does not fit is dropped and counted. Thread-safe: its lock is a leaf lock, held
// for one copy or one swap.
class PacketLogBuffer {
 public:
  explicit PacketLogBuffer(size_t capacityBytes);
  // Copies a packet into the buffer: its time (seconds since 1970), origin and the n bytes at
  // p. TRUE when it was kept, FALSE when it did not fit (counted as dropped). *wasEmpty (may be
  // null) tells that the buffer held nothing before, so that the caller wakes the writer.
  BOOL Add(int64_t unixSeconds, PacketLogOrigin origin, const char* p, size_t n,
           bool* wasEmpty = nullptr);
  // The same for the packets of count items of the dispatcher, under one taking of the lock;
  // items that are no packet are passed by. Returns the packets kept; *wasEmpty tells that
  // the buffer held nothing before and holds something now (the writer is to be woken).
  size_t AddItems(int64_t unixSeconds, const QueueItem* items, size_t count, bool* wasEmpty);
  // Takes everything: the records into *records (whose old content is given to the buffer
  // for reuse) and the count of packets dropped since the last take into *dropped. Any thread.
  void Take(std::string* records, uint64_t* dropped);
  // The log lines of records as Take gave them, appended to *out; returns how many.
  static size_t AppendLines(const std::string& records, std::string* out);

 private:
  bool AddLocked(int64_t unixSeconds, PacketLogOrigin origin, const char* p, size_t n);

  std::mutex mutex_;       // guards the fields below
  std::string records_;    // the packets not taken yet
  const size_t capacity_;  // records_ holds at most this many bytes
  uint64_t dropped_ = 0;   // packets that did not fit since the last Take
};

// Starts the packet log on path (empty: no packet log; nothing else here does anything then):
// opens the file to append to it (O_APPEND, made mode 0640 when it does not exist) and starts
// the writer thread. A file that cannot be opened is said on the error stream and the server
// runs on; the file is tried again for each batch of packets, which are dropped and counted
// until it opens. 0, or -1 when the
// thread could not start (said on the error stream). Main thread, at start-up, once, before
// the dispatcher starts.
int StartPacketLog(const std::string& path);
// Hands the packets of count items of one walk to the log: one copy of each into the buffer
// under its lock, and a wake-up of the writer when the buffer was empty. The time stamp is the
// time of the call. Dispatcher only.
void LogPackets(const QueueItem* items, size_t count);
// Asks the writer to close the file and open path again (log rotation): sets a flag and wakes
// the writer (an atomic flag and a write to an eventfd, errno kept), nothing else, so that any
// thread and a signal handler may call it. The writer
// also starts a new file by itself when it finds, before it writes, that the file at path is
// no longer the one it has open (moved away or removed).
void ReopenPacketLog();
// Stops the writer after it wrote what the buffer holds, waiting for it at most timeoutMs.
// Main thread, at shutdown, after the dispatcher has stopped.
void StopPacketLog(long timeoutMs);
