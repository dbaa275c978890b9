// The TNC link: a TNC2 text or KISS TNC on a serial device, or a KISS TNC over TCP
// (serial_port.cc, receive_thread.cc, link.cc, command_files.cc); tnc_internal.h holds the
// pieces the unit tests reach.
#pragma once

#include <string>

#include "core/globals.h"

// tnc/serial_port.cc
// Opens the TNC's device ("COMn" is /dev/ttyS(n-1), anything else a path), sets it up, starts
// ReadCom and waits up to 500 ms for its start signal. Returns 0; -1 when the device cannot
// be opened (message, beep); -2 when the set-up failed (the port stays open); -3 when ReadCom
// gave no start signal. Main thread, once at start-up.
int AsyncOpen(const char* szPort);
// Prints the handle and line settings, sets 9600 bit/s,
// the line control (8N1, raw, no break) and DTR and RTS on. Returns 0 or the first failed
// step's errno value. Called by AsyncOpen.
int SetupComPort(ComStruct* COM);
// Closes the port once; a read waiting in ReadCom returns at once, and every later WriteCom
// or close on the handle fails with EBADF. Always 0. Main thread at shutdown, or ReadCom.
int AsyncClose();
// How long one WriteCom may wait for the TNC to take its text, in milliseconds.
constexpr long kTncWriteDeadlineMs = 2000;
// Writes the zero-terminated text cp (without the zero) to the TNC in one call; nothing is
// added. A TNC that takes the text not within kTncWriteDeadlineMs gets what fitted and the
// result is ETIMEDOUT (the caller reports it). Returns 0 or the errno value (ETIMEDOUT; EIO
// when the TNC hung up; EBADF once the port is closed). Any thread, no lock.
APIRET WriteCom(HFILE hCom, const char* cp);
// Starts ReadCom on a KISS TCP link: connects once to linkConfig's host and port, and when
// that fails ReadCom begins by trying again, as for a lost link. Returns 0, or -3 when ReadCom
// gave no start signal. Main thread, once at start-up, in place of AsyncOpen.
int OpenTcpLink();
// tnc/receive_thread.cc
// The link's receive thread. On a TNC2 link it cuts the TNC's bytes into lines and queues each
// one of 3 or more characters as a QREQ_TNC item (text, CR, LF, zero); on a KISS link it
// decodes the TNC's frames (KissReceive). vp is &COMx. Ends at shutdown. A TNC2 link is lost
// after 21 failed reads in a row, a KISS link at its first failed read or end of stream:
// ReadCom then closes it and reopens it (ReopenLink), and goes on reading once it is back.
// Started by AsyncOpen or OpenTcpLink.
void ReadCom(void* vp);
// tnc/link.cc
// After the link was lost for reason: says "TNC link lost: REASON; trying again in N s" on the
// error stream and in the log, and tries to open it again (a fresh name look-up for a TCP
// link) after settings.linkRetryMs, then after twice as long each time, at most 12 times as
// long, until it is open; then says "TNC link back: DEVICE" on standard output and in the
// log, sends init.tnc again on a serial link, and returns TRUE with COMx.hCOM the new handle.
// A device path under /dev/pts/ is never opened again: "TNC link lost: REASON" and "TNC link
// DEVICE: a pseudo-terminal is not opened again after it went away; the server runs on without
// a TNC until restarted", then it waits for the shutdown. A symbolic link to a pseudo-terminal
// is opened again only once it was made anew (TerminalReopenRule). FALSE at the shutdown
// signal. ReadCom.
BOOL ReopenLink(const std::string& reason);
// Opens the link of linkConfig once: a serial device set to COMx's line settings without a
// word on the console, or a TCP connection. Returns the handle, or 0 with the reason in *why.
HFILE OpenLinkOnce(std::string* why);
// Sets LinkUp and, when it changes, LinkChangedAt. ReadCom and ReopenLink.
void SetLinkUp(BOOL up);
// Why the link is in its state, as the status page shows it.
struct LinkWhy {
  std::string lastError;       // the reason of the last loss, or of the last failed try to open
                               // it again (it stays once the link is back); empty before any
  long long nextTryInMs = -1;  // milliseconds to the next try to open it; -1 when none waits
};
// Reads them: a relaxed atomic and the link's own text lock (a leaf lock, held by ReopenLink
// for one copy of a text). Any thread.
LinkWhy ReadLinkWhy();
// The link's lines of the statistics report, after the history line: its state and how often
// it came back (none for a TNC2 link that was never lost, so that its report stays as it
// was), then the KISS counters on a KISS link.
void PrintLinkStats(FILE* os);
// tnc/command_files.cc
// Sends the command file szName to the TNC: Ctrl-C, then each line that is not a comment
// with CR, 250 ms after each. A write that misses WriteCom's deadline ends the sending with
// "SendFiletoTNC: write to the TNC timed out after 2000 ms; the rest of NAME is skipped" on
// the error stream, and so do writes that together waited settings.tncFileWriteMs (10 s;
// "SendFiletoTNC: the TNC took NAME too slowly (10000 ms of writes in all); the rest is
// skipped"); other write errors are ignored. Returns 0, or -1 when the file cannot be
// opened (nothing is sent). Main thread.
int SendFiletoTNC(HFILE hCom, const char* szName);
// init.tnc to the TNC at start (SendFiletoTNC); a KISS TNC over TCP gets none, and the console
// says so. Main thread.
void SendInitToTnc();
// restore.tnc to the TNC at shutdown; a KISS TNC on a serial port first gets the frame that
// leaves KISS mode (only when there is a restore.tnc), so that it reads the text. A KISS TNC
// over TCP gets neither. Main thread.
void SendRestoreToTnc();
