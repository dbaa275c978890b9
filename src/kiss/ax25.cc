// AX.25 UI frames and TNC2 lines, both ways (kiss.h). Pure; any thread.
#include <cstring>

#include "core/checks.h"
#include "kiss/kiss.h"

namespace {

constexpr uint8_t kControlUi = 0x03;
constexpr uint8_t kPidNoLayer3 = 0xF0;
constexpr size_t kCallChars = 6;
constexpr uint8_t kHBit = 0x80;          // SSID byte: has-been-repeated, or C bit
constexpr uint8_t kReservedBits = 0x60;  // SSID byte: R R, set when we send
constexpr uint8_t kXBit = 0x01;          // SSID byte: last address; in call bytes always 0
constexpr int kSsidShift = 1;
constexpr int kSsidMask = 0x0F;
constexpr int kMaxSsid = 15;
constexpr uint8_t kShiftedSpace = ' ' << 1;
constexpr size_t kNoNul = static_cast<size_t>(-1);  // while the information shows no NUL

// Writes the call of the 7-byte address a at out ("CALL" or "CALL-N"); returns the
// characters written (at most 9), or 0 when the address is not a valid call.
size_t PutAddress(const uint8_t* a, char* out) {
  size_t k = 0;
  bool padding = false;
  for (size_t i = 0; i < kCallChars; ++i) {
    if ((a[i] & kXBit) != 0) return 0;
    char c = static_cast<char>(a[i] >> 1);
    if (c == ' ') {
      padding = true;
    } else if (padding || !IsCallChar(c)) {
      return 0;
    } else {
      out[k++] = c;
    }
  }
  if (k == 0) return 0;
  int ssid = (a[kCallChars] >> kSsidShift) & kSsidMask;
  if (ssid != 0) {
    out[k++] = '-';
    if (ssid >= 10) out[k++] = '1';
    out[k++] = static_cast<char>('0' + ssid % 10);
  }
  return k;
}

}  // namespace

const char* Ax25VerdictName(Ax25Verdict v) {
  static constexpr const char* kNames[kAx25Verdicts] = {
      "ok",          "too long", "truncated", "too many digipeaters",
      "bad address", "not UI",   "not APRS",  "no information",
  };
  int i = static_cast<int>(v);
  return i >= 0 && i < kAx25Verdicts ? kNames[i] : "?";
}

Ax25Verdict DecodeAx25(const uint8_t* frame, size_t n, Tnc2Line* line) {
  if (n > kAx25MaxFrame) return Ax25Verdict::kTooLong;
  // The address field: up to the address with the X bit, within 10 addresses.
  size_t addresses = 0;
  while (true) {
    if ((addresses + 1) * kAx25AddressBytes > n) return Ax25Verdict::kTruncated;
    ++addresses;
    if ((frame[addresses * kAx25AddressBytes - 1] & kXBit) != 0) break;
    if (addresses == kAx25MaxAddresses) return Ax25Verdict::kTooManyDigis;
  }
  if (addresses < 2) return Ax25Verdict::kTruncated;
  size_t at = addresses * kAx25AddressBytes;
  if (at == n) return Ax25Verdict::kTruncated;
  if (frame[at] != kControlUi) return Ax25Verdict::kNotUi;
  if (at + 1 == n) return Ax25Verdict::kTruncated;
  if (frame[at + 1] != kPidNoLayer3) return Ax25Verdict::kNotAprs;
  const uint8_t* info = frame + at + 2;
  size_t infoLength = n - at - 2;

  // SRC>DST,DIGI1,...: the "*" goes after the last digipeater whose H bit is set.
  char* out = line->text;
  size_t k = PutAddress(frame + kAx25AddressBytes, out);
  if (k == 0) return Ax25Verdict::kBadAddress;
  out[k++] = '>';
  size_t w = PutAddress(frame, out + k);
  if (w == 0) return Ax25Verdict::kBadAddress;
  k += w;
  size_t starAfter = 0;  // characters written up to the last repeated digipeater; 0: none
  for (size_t d = 2; d < addresses; ++d) {
    const uint8_t* a = frame + d * kAx25AddressBytes;
    out[k++] = ',';
    w = PutAddress(a, out + k);
    if (w == 0) return Ax25Verdict::kBadAddress;
    k += w;
    if ((a[kCallChars] & kHBit) != 0) starAfter = k;
  }
  if (starAfter != 0) {
    memmove(out + starAfter + 1, out + starAfter, k - starAfter);
    out[starAfter] = '*';
    ++k;
  }
  out[k++] = ':';

  // The information, byte for byte up to its first CR or LF.
  line->infoAt = k;
  line->nulAt = kNoNul;
  line->cut = false;
  size_t i = 0;
  for (; i < infoLength; ++i) {
    uint8_t b = info[i];
    if (b == '\r' || b == '\n') {
      line->cut = true;
      break;
    }
    if (b == 0 && line->nulAt == kNoNul) line->nulAt = k + i;
  }
  if (i == 0) return Ax25Verdict::kNoInfo;
  memcpy(out + k, info, i);
  k += i;
  out[k] = '\0';
  line->length = k;
  if (line->nulAt == kNoNul) line->nulAt = k;
  return Ax25Verdict::kOk;
}

namespace {

// Refusals of EncodeTnc2, and their texts as the client reads them.
enum Refusal {
  kNoGreater,
  kNoColon,
  kBadSource,
  kBadDestination,
  kBadDigi,
  kBadSsid,
  kTooManyDigis,
  kQConstruct,
  kInternetPath,
  kNoInformation,
  kLineEnd,
  kTooLong,
  kNoRefusal,
};
constexpr const char* kRefusalText[kNoRefusal] = {
    "not a packet: no '>'",
    "not a packet: no ':'",
    "bad source call",
    "bad destination call",
    "bad digipeater call",
    "SSID out of range (0-15)",
    "more than 8 digipeaters",
    "q construct in the path",
    "TCPIP or TCPXX in the path",
    "no information",
    "line end inside the information",
    "packet too long",
};

constexpr size_t kMaxSsidDigits = 2;

// Writes the 7-byte address of the call text s (n characters: "CALL" or "CALL-N", and a "*"
// at its end when star is not null, which then tells whether there was one) to out, H and X
// clear. Returns kNoRefusal, kBadSsid, or badCall for any other fault.
Refusal ParseAddress(const char* s, size_t n, uint8_t* out, bool* star, Refusal badCall) {
  if (star != nullptr) {
    *star = n > 0 && s[n - 1] == '*';
    if (*star) --n;
  }
  size_t call = 0;
  while (call < n && s[call] != '-') ++call;
  if (call == 0 || call > kCallChars) return badCall;
  for (size_t i = 0; i < call; ++i) {
    if (!IsCallChar(s[i])) return badCall;
    out[i] = static_cast<uint8_t>(s[i] << 1);
  }
  for (size_t i = call; i < kCallChars; ++i) out[i] = kShiftedSpace;
  int ssid = 0;
  if (call < n) {
    size_t digits = n - call - 1;
    if (digits == 0) return badCall;
    for (size_t i = call + 1; i < n; ++i) {
      if (s[i] < '0' || s[i] > '9') return badCall;
    }
    if (digits > kMaxSsidDigits) return kBadSsid;
    for (size_t i = call + 1; i < n; ++i) ssid = ssid * 10 + (s[i] - '0');
    if (ssid > kMaxSsid) return kBadSsid;
  }
  out[kCallChars] = static_cast<uint8_t>(kReservedBits | (ssid << kSsidShift));
  return kNoRefusal;
}

// Why the path element s (n characters, "*" included) must not go on the air: a q construct,
// or the call TCPIP or TCPXX with or without SSID and "*". kNoRefusal when it may.
Refusal PathRefusal(const char* s, size_t n) {
  if (n >= 2 && s[0] == 'q' && s[1] == 'A') return kQConstruct;
  size_t call = 0;
  while (call < n && s[call] != '-' && s[call] != '*') ++call;
  if (call == 5 && (memcmp(s, "TCPIP", 5) == 0 || memcmp(s, "TCPXX", 5) == 0)) {
    return kInternetPath;
  }
  return kNoRefusal;
}

// Writes the address field of the header (n characters, up to the ":") to frame and sets
// *addresses to the number of addresses in it.
Refusal EncodeHeader(const char* header, size_t n, uint8_t* frame, size_t* addresses) {
  const char* end = header + n;
  const char* greater = static_cast<const char*>(memchr(header, '>', n));
  if (greater == nullptr) return kNoGreater;
  Refusal r =
      ParseAddress(header, greater - header, frame + kAx25AddressBytes, nullptr, kBadSource);
  if (r != kNoRefusal) return r;
  // The destination (number 0), then the digipeaters (1 to 8), each up to the next ",".
  size_t number = 0;
  size_t lastStar = 0;  // the number of the last digipeater with a "*"; 0: none
  for (const char* p = greater + 1;; ++number) {
    const char* q = static_cast<const char*>(memchr(p, ',', end - p));
    if (q == nullptr) q = end;
    if (number > kAx25MaxDigis) return kTooManyDigis;
    if (number == 0) {
      r = ParseAddress(p, q - p, frame, nullptr, kBadDestination);
    } else {
      bool star = false;
      r = PathRefusal(p, q - p);
      // Digipeater k sits in address slot k + 1, after the destination and the source.
      if (r == kNoRefusal) {
        r = ParseAddress(p, q - p, frame + (number + 1) * kAx25AddressBytes, &star, kBadDigi);
      }
      if (star) lastStar = number;
    }
    if (r != kNoRefusal) return r;
    if (q == end) break;
    p = q + 1;
  }
  *addresses = number + 2;
  frame[kAx25AddressBytes - 1] |= kHBit;
  frame[2 * kAx25AddressBytes - 1] |= kHBit;
  for (size_t k = 1; k <= lastStar; ++k) frame[(k + 2) * kAx25AddressBytes - 1] |= kHBit;
  frame[*addresses * kAx25AddressBytes - 1] |= kXBit;
  return kNoRefusal;
}

Refusal Encode(const char* line, size_t length, uint8_t* frame, size_t* frameLength) {
  while (length > 0 && (line[length - 1] == '\r' || line[length - 1] == '\n')) --length;
  const char* colon = static_cast<const char*>(memchr(line, ':', length));
  if (colon == nullptr) return memchr(line, '>', length) == nullptr ? kNoGreater : kNoColon;
  size_t addresses = 0;
  Refusal r = EncodeHeader(line, colon - line, frame, &addresses);
  if (r != kNoRefusal) return r;
  const char* info = colon + 1;
  size_t infoLength = line + length - info;
  if (infoLength == 0) return kNoInformation;
  if (memchr(info, '\r', infoLength) != nullptr || memchr(info, '\n', infoLength) != nullptr) {
    return kLineEnd;
  }
  size_t at = addresses * kAx25AddressBytes;
  if (at + 2 + infoLength > kAx25MaxFrame) return kTooLong;
  frame[at] = kControlUi;
  frame[at + 1] = kPidNoLayer3;
  memcpy(frame + at + 2, info, infoLength);
  *frameLength = at + 2 + infoLength;
  return kNoRefusal;
}

}  // namespace

bool EncodeTnc2(const char* line, size_t length, uint8_t* frame, size_t* frameLength,
                const char** reason) {
  Refusal r = Encode(line, length, frame, frameLength);
  if (r == kNoRefusal) return true;
  *reason = kRefusalText[r];
  return false;
}
