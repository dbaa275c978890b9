// The KISS and AX.25 codec of the TNC link: the deframer of a TNC's KISS byte stream, the
// decoder of an AX.25 UI frame into its TNC2 text line, the encoder of a TNC2 line into an
// AX.25 UI frame, and the KISS wrap of a frame. Pure code: no threads, no I/O, no globals, no
// heap; a deframer belongs to the one thread that feeds it, the functions run on any thread.
//
// KISS stream, as this deframer reads it:
//   stream  = outside { FEND frame } ;  bytes before the first FEND are outside every frame
//   frame   = { byte | FESC TFEND | FESC TFESC } ;  ends at the next FEND, which starts the next
//   first byte of a frame: high nibble the TNC's port (0-15), low nibble the command (0: data)
// AX.25 UI frame:
//   frame   = dest source { digi } control pid info ;  0-8 digis
//   address = 6 call characters shifted left one bit (space padded), then the SSID byte
//             H R R S S S S X (H: has-been-repeated on a digi, C bit on dest and source;
//             S: SSID 0-15; X: set on the last address)
//   control = 0x03 (UI), pid = 0xF0 (no layer 3), info = 1 or more bytes
// TNC2 line: SRC>DST,DIGI1,DIGI2*:info ("-N" after a call when its SSID N is not 0; one "*"
// after the last digipeater whose H bit is set, none when no H bit is set).
#pragma once

#include <cstddef>
#include <cstdint>

// -- KISS bytes -----------------------------------------------------------------------------
constexpr uint8_t kFend = 0xC0;   // frame end (and start)
constexpr uint8_t kFesc = 0xDB;   // frame escape
constexpr uint8_t kTfend = 0xDC;  // FESC TFEND stands for a data byte 0xC0
constexpr uint8_t kTfesc = 0xDD;  // FESC TFESC stands for a data byte 0xDB

// The frame that takes a TNC out of KISS mode.
constexpr uint8_t kKissExit[3] = {kFend, 0xFF, kFend};

// -- Sizes ----------------------------------------------------------------------------------
// The longest AX.25 frame (after unescaping, command byte not counted) that the deframer
// hands out and the decoder and encoder accept. The standard allows 256 information bytes;
// we are lenient, since some TNCs and digipeaters pass longer ones.
constexpr size_t kAx25MaxFrame = 2048;
constexpr size_t kAx25AddressBytes = 7;
constexpr size_t kAx25MaxDigis = 8;
constexpr size_t kAx25MaxAddresses = 2 + kAx25MaxDigis;
// The most information bytes a frame of kAx25MaxFrame can carry (two addresses, control, PID).
constexpr size_t kAx25MaxInfo = kAx25MaxFrame - 2 * kAx25AddressBytes - 2;
// The longest header of a TNC2 line: ten addresses of at most 9 characters ("CALLSG-15"), the
// ">", the eight "," and the ":" after them, and one "*".
constexpr size_t kTnc2MaxHeader = kAx25MaxAddresses * 9 + kAx25MaxAddresses + 1;
// Room for every line the decoder writes: the header, the information and a closing zero.
constexpr size_t kTnc2LineBytes = kTnc2MaxHeader + kAx25MaxInfo + 1;
// Room for the KISS wrap of a frame of n bytes: FEND, command, every byte escaped, FEND (the
// command byte of port 12 is escaped too).
constexpr size_t KissWrapBytes(size_t n) { return 2 * n + 4; }

// ============================================================================================
// KISS deframer
// ============================================================================================

// What the deframer has seen. Each frame that a FEND ends is counted once, in the first of the
// frame counts below that applies; a frame still open at the end of the stream is not counted,
// nor is the nothing between two FENDs (FEND FEND): a TNC may end one frame and start the next
// with a FEND each, so that is no frame.
struct KissCounters {
  uint64_t outsideBytes;     // bytes before the first FEND (a TNC's text before KISS mode)
  uint64_t tooLongFrames;    // more than kAx25MaxFrame bytes after the command byte: dropped
  uint64_t badEscapeFrames;  // FESC followed by anything but TFEND or TFESC: dropped
  uint64_t commandFrames;    // command nibble not 0 (TXDELAY, ..., C0 FF C0): skipped
  uint64_t smackFrames;      // SMACK: bit 7 of the command byte set and a CRC that holds
                             // (SmackCrcHolds): skipped
  uint64_t dataFrames;       // data frames handed out
};

// One data frame: the TNC's port and the AX.25 bytes, unescaped.
struct KissFrame {
  int port;             // 0-15, the high nibble of the command byte
  const uint8_t* data;  // inside the deframer: valid until its next Next call
  size_t length;        // 0 to kAx25MaxFrame
};

// Cuts a KISS byte stream, fed in pieces of any size, into data frames. A FEND always ends the
// frame in progress and starts the next one, so after any fault (a frame too long, a bad
// escape) the deframer is back in step at the next FEND. A FESC followed by anything but TFEND
// or TFESC spoils the frame: there is no checksum in KISS, and a frame with a doubtful byte is
// better lost than sent on as a changed packet. Bit 7 of the command byte is both the SMACK
// flag and part of the port (8-15): a frame is taken for SMACK, and dropped, only when its
// CRC holds; else it is data of ports 8-15. One thread.
class KissDeframer {
 public:
  KissDeframer() = default;

  // Reads bytes[*pos .. n) until a data frame ends or the bytes run out, and moves *pos past
  // what it read. Returns true with *frame filled when a data frame ended (at the FEND just
  // before *pos); false when every byte is read (*pos == n), the frame in progress kept for the
  // next call. Frames skipped or dropped on the way are counted. Use:
  //   for (size_t pos = 0; deframer.Next(buf, n, &pos, &frame);) Handle(frame);
  bool Next(const uint8_t* bytes, size_t n, size_t* pos, KissFrame* frame);

  const KissCounters& counters() const { return counters_; }

 private:
  enum class State : uint8_t { kOutside, kFrame, kEscape, kSpoilt };
  // Counts the frame that a FEND ended; true when it is a data frame to hand out.
  bool EndFrame();

  State state_ = State::kOutside;
  bool tooLong_ = false;  // kSpoilt: the frame grew too long (else it had a bad escape)
  size_t length_ = 0;     // bytes in buf_, the command byte included
  KissCounters counters_ = {};
  uint8_t buf_[1 + kAx25MaxFrame];  // command byte, then the frame
};

// TRUE when the n bytes (the command byte, the frame and two bytes of CRC, low byte first)
// carry a SMACK CRC that holds: CRC-16 with the polynomial 0x8005, reflected, starting at 0,
// over all of them gives 0.
bool SmackCrcHolds(const uint8_t* bytes, size_t n);

// Wraps the frame (n bytes, at most kAx25MaxFrame) as one KISS data frame to the TNC's port
// (0-15): FEND, port << 4, the bytes with FEND and FESC escaped, FEND. out must hold
// KissWrapBytes(n) bytes. Returns the bytes written.
size_t KissWrap(int port, const uint8_t* frame, size_t n, uint8_t* out);

// ============================================================================================
// AX.25 frame to TNC2 line
// ============================================================================================

// Why the decoder took a frame or not; the caller counts them per reason.
enum class Ax25Verdict : uint8_t {
  kOk,            // an APRS packet: the line is written
  kTooLong,       // more than kAx25MaxFrame bytes
  kTruncated,     // ends inside the address field, or before the control byte or PID, or
                  // its address field ends (X bit) on the destination
  kTooManyDigis,  // no X bit within 10 addresses (more than 8 digipeaters)
  kBadAddress,    // a call that is not 1-6 upper-case letters and digits, space padded, or an
                  // address character with its low bit set
  kNotUi,         // control byte not 0x03
  kNotAprs,       // PID not 0xF0
  kNoInfo,        // no information byte after the PID, or none before its first CR or LF
};
constexpr int kAx25Verdicts = static_cast<int>(Ax25Verdict::kNoInfo) + 1;

// A short name for each verdict ("ok", "too long", "truncated", "too many digipeaters", "bad
// address", "not UI", "not APRS", "no information"), for counters and logs.
const char* Ax25VerdictName(Ax25Verdict v);

// A decoded packet in the TNC2 form. The information is kept byte for byte (UTF-8, any byte,
// NUL included) up to its first CR or LF.
struct Tnc2Line {
  char text[kTnc2LineBytes];  // the line, without line end, followed by a zero
  size_t length;              // characters of the line, the zero not counted
  size_t infoAt;              // where the information begins in text (after the ":")
  size_t nulAt;               // where the first NUL of the information is; length when none
  bool cut;                   // the information was cut at a CR or LF (the rest is lost)
};

// Decodes the AX.25 frame (n bytes) into *line. The reserved bits and the C bits of the
// destination and the source are not looked at. Returns kOk with *line filled, or the first
// reason the frame is not an APRS packet, looking in this order at its length, the end of its
// address field, the control byte, the PID, the calls and the information; then *line holds
// nothing of use. Allocates nothing.
Ax25Verdict DecodeAx25(const uint8_t* frame, size_t n, Tnc2Line* line);

// ============================================================================================
// TNC2 line to AX.25 frame
// ============================================================================================

// Encodes the TNC2 line (length characters; a CR and LF at its end are left out) as an AX.25
// UI frame into frame (kAx25MaxFrame bytes): destination, source, 0-8 digipeaters, control
// 0x03, PID 0xF0, then the information after the first ":" as given. The C bits (H) of the
// destination and the source are set, as for a command frame; a "*" after digipeater k sets
// the H bits of digipeaters 1 to k. An SSID may be written "-0" or with a leading zero.
// Returns true with *frameLength set; false with *reason a short text for the client:
// not a packet (no ">", no ":"), a bad call or SSID, more than 8 digipeaters, a path with a
// q construct ("qA...") or TCPIP or TCPXX, no information, a CR or LF inside it, or a frame
// longer than kAx25MaxFrame.
bool EncodeTnc2(const char* line, size_t length, uint8_t* frame, size_t* frameLength,
                const char** reason);
