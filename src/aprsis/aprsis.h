// The rules of an APRS-IS server, from the login to the lines it relays: login lines and the
// answers to them, passcodes, the q construct of a line from a client session or a datagram,
// and the duplicate check. Pure: no threads, no I/O, no globals, no locks; it stands on the
// platform's types alone, and any thread may call it.
//
// A line, as these rules read it (no line end; any bytes but CR and LF, 8-bit and NUL included):
//   line   = source ">" dest { "," element } ":" info
//   source, dest, element: any bytes but ">", "," and ":"; the header is every byte before the
//   first ":", and the source every byte before the first ">" in it
//   q construct: the first element of the path that is "qA" and one more character
//   ("qAC", "qAR", "qAo", ...); the element after it is the call of the server or igate that
//   took the line in, and more elements may follow
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

// ---- aprsis/login.cc: login lines, passcodes and the answers ---------------------------------

// Why an APRS-IS server refuses a login line. The checks run in this order: the first that
// holds is the fault.
enum class LoginFault {
  kNone,        // a login the server takes
  kTooLong,     // the line is longer than kLongestLoginLine characters
  kBadCall,     // the call is empty, longer than 9 characters, or holds a character other than a
                // letter, a digit or "-"
  kNoSoftware,  // no "vers" word followed by two words (the software's name and version) before
                // any "filter" word
};

// The longest login line an APRS-IS server takes: 512 bytes with its CR LF.
constexpr size_t kLongestLoginLine = 510;

// What a login line "user CALL pass CODE vers NAME VERSION ..." tells. The passcode is never
// kept: verified is worked out while the line is read.
struct AprsIsLogin {
  char call[32];        // CALL, cut to 31 characters
  char software[64];    // NAME and VERSION as the line gives them, blank-separated; may be empty
  BOOL filter;          // a word after the passcode is "filter" (any case): the client asked for
                        // a filter
  size_t filterOffset;  // where the words after "filter" begin in the line, and their length
  size_t filterLength;  // up to the end of the line without trailing blanks (0: none)
  BOOL verified;        // CODE is all decimal digits and its value is AprsIsPasscode of CALL
  LoginFault fault;     // why an APRS-IS server refuses the login, kNone when it takes it
};

// What FindAprsIsLogin returns for a line that does not read as a login.
constexpr size_t kNoLogin = static_cast<size_t>(-1);
// Where in line (length characters) a login begins: the first "user" (any case) at the start
// or after a byte that is no letter or digit, followed by a word and the word "pass" (any
// case), words separated by blanks or tabs, whatever the words hold. kNoLogin when none. Such
// a line holds a passcode and is never relayed.
size_t FindAprsIsLogin(const char* line, size_t length);
// TRUE when line (length characters, without its line end) begins with a login, as
// FindAprsIsLogin finds it at 0. *out then holds the call and, when the fourth word after
// "user" is "vers" (any case), the words after it up to a word "filter" as the software name
// and version (else empty), filter tells whether a word after the passcode is "filter",
// verified whether the passcode is the call's, and fault what an APRS-IS server refuses in it
// (the length counted is length, the whole line).
BOOL ParseAprsIsLogin(const char* line, size_t length, AprsIsLogin* out);

// The passcode of a call: the call up to its first "-" (the SSID is left out), at most its
// first 10 characters, upper-cased; h = 0x73E2; for each pair of characters c0 c1, h ^= c0 << 8
// and h ^= c1 (an odd last character pairs with nothing); the result is h & 0x7FFF (0 to
// 32767). n is the call's length in bytes.
int AprsIsPasscode(const char* call, size_t n);

// The comment line that tells a client why its login is refused, CR LF included:
//   kTooLong     "# Login refused: the line is longer than 512 bytes\r\n"
//   kBadCall     "# Login refused: the call is not valid (1 to 9 letters, digits and -)\r\n"
//   kNoSoftware  "# Login refused: no software name and version (vers NAME VERSION)\r\n"
// "" for kNone. Never null.
const char* LoginRefusalText(LoginFault fault);
// A few words for the console: "line too long", "bad call", "no software name"; "" for kNone.
const char* LoginFaultName(LoginFault fault);

// "# logresp CALL verified, server SERVERID\r\n", or with "unverified", into out (outSize
// bytes, zero-terminated, cut when it does not fit); returns its length.
size_t ComposeLogresp(char* out, size_t outSize, const char* call, BOOL verified,
                      const char* serverId);

// "# vantorel VERSION\r\n" (the version --version prints) into out; returns its length.
size_t ComposeKeepalive(char* out, size_t outSize);

// The server's name in the q constructs and the logresp when the operator named none and there
// is no igate call: the host name up to its first ".", its letters and digits upper-cased (other
// bytes left out), cut to 9 characters; "VANTOREL" when nothing is left.
std::string ServerIdFromHostName(const char* host);

// ---- aprsis/q_construct.cc: the q construct of a line a client sent ---------------------------

// What the q construct rules decided for one line. Every line gets exactly one verdict.
enum class QVerdict {
  kPassed,      // relayed: the line to relay is built
  kNoPacket,    // no ">" before the first ":", or no ":": not a packet
  kUnverified,  // the session's login is not verified: nothing it sends is relayed
  kBadQ,        // the q construct is the last element of the path: no call after it
  kLoop,        // an element after the q construct is this server's own name (any case): the
                // line has been here before
};
constexpr int kQVerdicts = 5;
// "passed", "not a packet", "unverified", "bad q construct", "loop". Never null.
const char* QVerdictName(QVerdict verdict);

// The q construct of a line (n bytes at line, no line end) from a client session that logged
// in as loginCall (zero-terminated, as the login gave it), verified or not, on the server
// serverId. Checked in this order: not a packet, unverified, bad q construct, loop. Then:
//   - no q construct and the source is loginCall (any case): the path is replaced by "TCPIP*"
//     and ",qAC," serverId follows: "SRC>DEST,TCPIP*,qAC,SERVERID:info";
//   - a q construct and the source is loginCall: the line stays as it is;
//   - the source is not loginCall (the client gates for others): "qAR" and "qAr" become "qAo",
//     "qAS" and "qAC" become "qAO", other q constructs stay; without a q construct a path
//     that ends in ",CALL,I" gets ",qAo,CALL" in place of those two elements, and any other
//     path gets ",qAO," loginCall after it.
// The information is never changed. On kPassed *out holds the line to relay, without line end
// (the caller may keep one string for every call, so that its buffer is reused); on any other
// verdict it is left empty.
QVerdict QConstructClientLine(const char* line, size_t n, const char* loginCall, BOOL verified,
                              const char* serverId, std::string* out);

// The q construct of a datagram's line (n bytes, no line end) for the APRS-IS sessions: any q
// construct and the elements after it are taken out of the path, "TCPIP*" is added unless
// the path then ends in "TCPIP*", and ",qAU," serverId follows. kPassed with the line in *out,
// or kNoPacket (out empty).
QVerdict QConstructDatagram(const char* line, size_t n, const char* serverId, std::string* out);

// ---- aprsis/dupe_check.cc: lines passed in the last 30 seconds --------------------------------

// The duplicate check: remembers a fingerprint (a 64-bit hash) of the source, destination and
// information of every line it passed, for windowMs, in a table of a fixed size made once, so
// that a check allocates nothing. When more lines pass within the window than the table holds
// well, the oldest fingerprints give way first and a duplicate of one of them may pass again.
// Not thread-safe: one thread (the dispatcher) owns it.
class DupeCheck {
 public:
  // windowMs: how long a passed line keeps its copies out (30000 on the network; 0 or less:
  // every line passes). slots: fingerprints the table holds, rounded up to a power of two.
  explicit DupeCheck(int64_t windowMs, size_t slots = 65536);
  // TRUE when the line (n bytes, no line end) has the source, destination and information of a
  // line passed less than windowMs before nowMs (MonotonicMs, or any clock that never goes
  // back): a duplicate, not recorded again (its window runs from the first copy). Otherwise
  // FALSE, and the line is recorded as passed at nowMs. A line that is no packet (no ">" before
  // the first ":", or no ":") is never a duplicate and is not recorded.
  bool IsDuplicate(const char* line, size_t n, int64_t nowMs);

 private:
  struct Slot {
    uint64_t fingerprint;  // 0: never used
    int64_t passedMs;
  };
  int64_t windowMs_;
  std::vector<Slot> slots_;
  size_t mask_;
};
