// Pieces of the TNC serial link shared by its files and its unit tests: the device name
// mapping, the line cutting of the receive thread and the command-file reader.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "core/globals.h"

// Maps a device name of the command line to the path to open: "COMn" (n = 1, 2, ...)
// names /dev/ttyS(n-1); any other name is a path, used as given. Writes the zero-terminated
// path into out (outSize bytes). Returns FALSE when it does not fit. Any thread.
BOOL SerialDevicePath(const char* name, char* out, size_t outSize);
// Why the device name (path: what SerialDevicePath made of it) could not be opened or set up,
// with errno err, as the operator reads it: the error in words and what to do about the
// common ones ("Permission denied: run as a member of group dialout", "No such file or
// directory (COM2 is /dev/ttyS1)"). Pure.
std::string OpenFailureText(const char* name, const char* path, int err);

// Whether a serial link that was lost may be opened again by its path.
enum class TerminalReopen {
  kOpen,   // try it: a real serial device, or a link that now names a new terminal
  kWait,   // not yet: the link still names the pseudo-terminal that went away, whose number
           // the kernel may have given to another program's terminal since
  kNever,  // a /dev/pts/N path: its number may belong to someone else's terminal by now
};
// The rule for the path (what SerialDevicePath made of the device name): under /dev/pts/
// kNever; a symbolic link whose target (target: its resolved path, empty when it names
// nothing) is under /dev/pts/ kOpen only when linkRenewed (the link is not the one that was
// open: made anew since), else kWait; anything else kOpen. Pure.
TerminalReopen TerminalReopenRule(const std::string& path, bool isLink, const std::string& target,
                                  bool linkRenewed);
// Remembers what path named when the link was opened by it: the symbolic link's own inode and
// change time when it is one. AsyncOpen (main thread, before ReadCom runs) and ReopenLink
// (ReadCom).
void RememberOpenedPath(const char* path);
// TerminalReopenRule for the path as it is now, against what RememberOpenedPath saw. ReadCom.
TerminalReopen ReopenRuleNow(const char* path);

// Cuts the byte stream of the TNC into packet lines and writes each line that is long
// enough to the queue as a QREQ_TNC item (origin kTnc2Line: the clients get it with bit 7 of
// every byte cleared, and the item keeps the bytes as received too); keeps the count of failed
// reads since the last queued line. It updates TotalChars, TotalLines, WatchDog and tickcount,
// looks at ShutDownServer after each line end and after each failed read, and writes its messages
// to err. One object per receive thread, used by that thread only.
class LineReceiver {
 public:
  // What the thread does next.
  enum Step { kGoOn, kEnd, kGiveUp };

  // Takes the first line buffer; asserts "buf != NULL" when there is none. queue receives
  // the lines; err the messages.
  LineReceiver(PacketQueue* queue, FILE* err);
  ~LineReceiver();  // frees the line buffer it holds
  LineReceiver(const LineReceiver&) = delete;
  LineReceiver& operator=(const LineReceiver&) = delete;

  // Handles the n bytes of one successful read (n may be 0: no byte). Returns kEnd when
  // ShutDownServer was found set after a line end; the bytes after that one are left
  // unhandled and uncounted, as if they had never been read. Otherwise kGoOn.
  Step OnBytes(const unsigned char* bytes, size_t n);

  // Handles a read that failed with the return code rc: kEnd when ShutDownServer is set
  // ("Exiting Async com thread"), kGiveUp on the 21st failure since the last queued line
  // (the caller closes the port and ends), otherwise kGoOn after the error line.
  Step OnReadFailed(APIRET rc);

  int errorcount() const { return errorcount_; }

 private:
  // Queues the collected line (i_ bytes, its end included) as a QREQ_TNC item of a TNC2 line.
  void QueueLine();

  PacketQueue* queue_;
  FILE* err_;
  char* buf_;              // the line being collected; ours until it is queued
  size_t i_ = 0;           // bytes collected, the end-of-line byte included
  bool highBits_ = false;  // a byte collected has bit 7 set
  int errorcount_ = 0;     // failed reads since the last line that passed the length test
};

// Reads the next command line of a TNC command file into *line: the bytes up to the next
// LF (not stored), without any CR byte, whatever the line's length. Returns FALSE at the
// end of the file; a last line that has no LF is not delivered. Calling thread only.
BOOL ReadCommandLine(FILE* f, std::string* line);
// Reads the next command of a TNC command file that goes to the TNC into *line: the next line
// that is not a comment (first character "*" or "#"), followed by CR. FALSE at the end of the
// file. Calling thread only.
BOOL NextCommandLine(FILE* f, std::string* line);
