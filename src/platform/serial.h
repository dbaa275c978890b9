// The serial device, in place of OS/2's DosOpen, DosRead, DosWrite, DosClose and the
// category-1 device controls on a COM port. Any thread; one thread may read while others
// write or close the same handle.
//
// A handle (HFILE) is a number of this layer, never the kernel's descriptor, and no number
// is given out twice in a run: once a handle is closed, every call on it fails with EBADF,
// and no read or write can reach a descriptor that the kernel has since given to another
// file. The descriptor itself is closed when the last call that uses it has returned.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// Opens the device at path for reading and writing. The open does not wait for carrier and
// does not make the device the controlling terminal; afterwards reads and writes wait, each
// within its own time limit below (the descriptor itself stays non-blocking, so no call can
// be held in the kernel past its limit). *handle gets the new handle (left alone on failure).
// Returns 0, or the errno value of the failed open.
APIRET SerialOpen(const char* path, HFILE* handle);

// Takes the open descriptor fd of a stream (a connected TCP socket of a KISS TNC) into the
// layer: reads, writes and the close then work on *handle as on a device (the termios calls
// fail with ENOTTY). The descriptor becomes non-blocking and is the layer's from now on (it is
// closed on failure too). Returns 0, or the errno value of the failure.
APIRET SerialAdopt(int fd, HFILE* handle);

// Sets the bit rate for sending and receiving (device control 0x41). Returns 0, EINVAL for
// a rate the layer does not know (it knows 50 to 230400 bit/s), EBADF for a handle that is
// not open, or the errno value of the failed termios call (ENOTTY for a file that is not a
// terminal).
APIRET SerialSetBitRate(HFILE handle, ULONG bitsPerSecond);

// Sets the line control (device control 0x42) and puts the device in raw mode: no line
// editing, no echo, no translation, receiver on, modem status lines ignored (CLOCAL), no
// hardware handshake, so writes never wait for a handshake line.
//   dataBits: 5..8; parity: 0 none, 1 odd, 2 even, 3 mark, 4 space;
//   stopBits: 0 one, 2 two (1, one and a half, is not offered here); transmitBreak: 0 or 1.
// Returns 0, EINVAL for a value out of these ranges, EBADF, or the errno value of the
// failed call.
APIRET SerialSetLineControl(HFILE handle, unsigned char dataBits, unsigned char parity,
                            unsigned char stopBits, unsigned char transmitBreak);

// Sets the modem-control lines (device control 0x46): the lines in onMask are raised, then
// those in offMask dropped; bit 0 stands for DTR and bit 1 for RTS. *comError (may be
// null) is set to 0: the layer keeps no error word. Returns 0, EBADF, or the errno value
// of the failed ioctl (a pseudo-terminal has no such lines and says so).
APIRET SerialSetModemControl(HFILE handle, unsigned char onMask, unsigned char offMask,
                             uint16_t* comError);

// Reads what is waiting, up to len bytes, into buffer; waits at most timeoutMs
// (milliseconds) for the first byte. *got gets the count.
// Results: 0 with *got > 0; 0 with *got == 0 when the time ran out (no byte, no error);
// EIO when the device hung up or reported an error (the TNC unplugged, the far end of a
// pseudo-terminal closed), also when it said it was readable and then delivered nothing;
// EBADF when the handle is not open or is closed while the read waits (the read returns
// at once then); otherwise the errno value of the failed read.
APIRET SerialRead(HFILE handle, void* buffer, ULONG len, ULONG* got, long timeoutMs);

// Writes all len bytes, waiting while the device's output buffer is full, for at most
// timeoutMs milliseconds in all from the call (kWaitForever: no limit). *written (may be
// null) gets the count written, also when the write stops early. Returns 0; ETIMEDOUT when
// the time ran out with bytes left (a TNC that stopped reading; the first *written bytes
// went out); EIO when the device hung up; EBADF when the handle is not open or is closed
// while the write waits for room (the write returns at once then); otherwise the errno
// value of the failed write.
APIRET SerialWrite(HFILE handle, const void* buffer, ULONG len, ULONG* written, long timeoutMs);

// Closes the handle. A read or write waiting on it in another thread returns EBADF
// promptly; the descriptor is closed as soon as no call uses it any more. Returns 0, or
// EBADF when the handle is not open (never opened, or closed already: a second close does
// nothing).
APIRET SerialClose(HFILE handle);
