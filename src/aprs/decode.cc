// The APRS decoder: the header of a TNC2 line, then its information field by data type
// (positions in every form, objects, items, messages, the kinds without a position, third-party
// packets). Pure: it reads the line in place and keeps nothing; any thread.
#include <cmath>
#include <cstring>

#include "aprs/aprs.h"

namespace {

// The longest line read; what lies past it is not looked at.
constexpr size_t kMaxLine = 65535;

AprsSpan AprsSpanOf(const char* base, const char* p, size_t length) {
  AprsSpan s;
  s.offset = static_cast<uint16_t>(p - base);
  s.length = static_cast<uint16_t>(length);
  return s;
}

bool Digits(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
  }
  return true;
}

bool StartsWith(const char* p, size_t n, const char* word) {
  size_t k = strlen(word);
  return n >= k && memcmp(p, word, k) == 0;
}

// Reads "source>destination{,element}:" at s (n bytes). Sets *source and *destination, and
// the path of *out when out is not null; *info and *infoLength get what follows the ":".
// FALSE when there is no ":" or no ">" before it, or source or destination is empty.
bool ReadHeader(const char* base, const char* s, size_t n, AprsSpan* source, AprsSpan* destination,
                AprsPacket* out, const char** info, size_t* infoLength) {
  const char* colon = static_cast<const char*>(memchr(s, ':', n));
  if (colon == nullptr) return false;
  const char* gt = static_cast<const char*>(memchr(s, '>', colon - s));
  if (gt == nullptr || gt == s) return false;
  const char* dest = gt + 1;
  const char* comma = static_cast<const char*>(memchr(dest, ',', colon - dest));
  const char* destEnd = comma == nullptr ? colon : comma;
  if (destEnd == dest) return false;
  *source = AprsSpanOf(base, s, gt - s);
  *destination = AprsSpanOf(base, dest, destEnd - dest);
  if (out != nullptr) {
    for (const char* e = destEnd; e < colon && out->pathCount < AprsPacket::kMaxPath;) {
      const char* start = e + 1;
      const char* next = static_cast<const char*>(memchr(start, ',', colon - start));
      const char* end = next == nullptr ? colon : next;
      size_t length = end - start;
      int index = out->pathCount++;
      out->path[index] = AprsSpanOf(base, start, length);
      if (length > 0 && end[-1] == '*') out->lastUsed = static_cast<int8_t>(index);
      if (out->qConstruct < 0 && length == 3 && start[0] == 'q' && start[1] == 'A') {
        out->qConstruct = static_cast<int8_t>(index);
      }
      e = end;
    }
  }
  *info = colon + 1;
  *infoLength = n - (colon + 1 - s);
  return true;
}

// The addressee's classes: bulletins to BLN*, weather alerts to the NWS groups.
bool NwsAddressee(const char* p, size_t n) {
  return StartsWith(p, n, "NWS-") || StartsWith(p, n, "SKY") || StartsWith(p, n, "CWA") ||
         StartsWith(p, n, "BOM");
}

// ":ADDRESSEE:text{id": the addressee in 9 characters, blank-padded.
void ReadMessage(const char* base, const char* p, size_t n, AprsPacket* out) {
  if (n < 11 || p[10] != ':') return;
  size_t addresseeLength = 9;
  while (addresseeLength > 0 && p[addresseeLength] == ' ') --addresseeLength;
  if (addresseeLength == 0) return;
  const char* addressee = p + 1;
  out->addressee = AprsSpanOf(base, addressee, addresseeLength);
  const char* text = p + 11;
  size_t textLength = n - 11;
  uint16_t kinds = kAprsMessage;
  bool nws = NwsAddressee(addressee, addresseeLength);
  if (nws) kinds |= kAprsNws;
  if ((StartsWith(text, textLength, "ack") || StartsWith(text, textLength, "rej")) && !nws) {
    out->message = text[0] == 'a' ? AprsMessageKind::kAck : AprsMessageKind::kRej;
    size_t idLength = textLength - 3;
    while (idLength > 0 && text[3 + idLength - 1] == ' ') --idLength;
    out->messageText = AprsSpanOf(base, text, textLength);
    out->messageId = AprsSpanOf(base, text + 3, idLength);
    out->kinds |= kinds;
    return;
  }
  if (nws || StartsWith(addressee, addresseeLength, "BLN")) {
    out->message = AprsMessageKind::kBulletin;
  } else {
    out->message = AprsMessageKind::kMessage;
    // The id: after the last "{" (a reply-ack "{MM}AA" keeps all of it).
    for (size_t i = textLength; i > 0; --i) {
      if (text[i - 1] == '{') {
        out->messageId = AprsSpanOf(base, text + i, textLength - i);
        textLength = i - 1;
        break;
      }
    }
  }
  out->messageText = AprsSpanOf(base, text, textLength);
  if (textLength > 0 && text[0] == '?') kinds |= kAprsQuery;
  if (StartsWith(text, textLength, "PARM.") || StartsWith(text, textLength, "UNIT.") ||
      StartsWith(text, textLength, "EQNS.") || StartsWith(text, textLength, "BITS.")) {
    kinds |= kAprsTelemetry;
  }
  out->kinds |= kinds;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A digit, or a blank that hides one (position ambiguity), as a number.
bool AmbiguousDigit(char c, int* value) {
  if (c == ' ') {
    *value = 0;
    return true;
  }
  if (!IsDigit(c)) return false;
  *value = c - '0';
  return true;
}

// Symbol tables of the uncompressed forms: the two tables and the overlays 0-9, A-Z.
bool UncompressedTable(char c) {
  return c == '/' || c == '\\' || IsDigit(c) || (c >= 'A' && c <= 'Z');
}

bool Base91(char c) { return c >= 33 && c <= 124; }

// "DDMM.mmN" (8 bytes) or "DDDMM.mmE" (9 bytes, degrees = 3) into signed degrees.
bool ReadAngle(const char* p, int degreeDigits, int maxDegrees, char positive, char negative,
               double* angle) {
  int d[7];
  for (int i = 0; i < degreeDigits; ++i) {
    if (!IsDigit(p[i])) return false;
    d[i] = p[i] - '0';
  }
  const char* m = p + degreeDigits;
  if (m[2] != '.') return false;
  int m0, m1, m2, m3;
  if (!AmbiguousDigit(m[0], &m0) || !AmbiguousDigit(m[1], &m1) || !AmbiguousDigit(m[3], &m2) ||
      !AmbiguousDigit(m[4], &m3)) {
    return false;
  }
  int degrees = 0;
  for (int i = 0; i < degreeDigits; ++i) degrees = degrees * 10 + d[i];
  int hundredths = m0 * 1000 + m1 * 100 + m2 * 10 + m3;
  if (degrees > maxDegrees || hundredths >= 6000) return false;
  double value = degrees + hundredths / 6000.0;
  if (value > maxDegrees) return false;
  char h = m[5];
  if (h == positive || h == positive + 32) {
    *angle = value;
  } else if (h == negative || h == negative + 32) {
    *angle = -value;
  } else {
    return false;
  }
  return true;
}

// "DDMM.mmN/DDDMM.mmW-": 19 bytes.
bool ReadUncompressed(const char* p, size_t n, AprsPacket* out) {
  double latitude, longitude;
  if (n < 19 || !ReadAngle(p, 2, 90, 'N', 'S', &latitude) || !UncompressedTable(p[8]) ||
      !ReadAngle(p + 9, 3, 180, 'E', 'W', &longitude) || p[18] < 33 || p[18] > 126) {
    return false;
  }
  out->hasPosition = true;
  out->latitude = latitude;
  out->longitude = longitude;
  out->symbolTable = p[8];
  out->symbolCode = p[18];
  return true;
}

int Base91Value(const char* p, int digits) {
  int v = 0;
  for (int i = 0; i < digits; ++i) v = v * 91 + (p[i] - 33);
  return v;
}

// "TYYYYXXXXCcsT": 13 bytes, symbol table, base-91 latitude and longitude, symbol code, course
// and speed (or range, or altitude), compression type.
bool ReadCompressed(const char* p, size_t n, AprsPacket* out) {
  if (n < 13) return false;
  char table = p[0];
  if (!(table == '/' || table == '\\' || (table >= 'A' && table <= 'Z') ||
        (table >= 'a' && table <= 'j'))) {
    return false;
  }
  for (int i = 1; i < 9; ++i) {
    if (!Base91(p[i])) return false;
  }
  if (p[9] < 33 || p[9] > 126) return false;
  double latitude = 90.0 - Base91Value(p + 1, 4) / 380926.0;
  double longitude = -180.0 + Base91Value(p + 5, 4) / 190463.0;
  if (latitude < -90.0 || longitude > 180.0) return false;
  out->hasPosition = true;
  out->latitude = latitude;
  out->longitude = longitude;
  out->symbolTable = table >= 'a' && table <= 'j' ? static_cast<char>('0' + table - 'a') : table;
  out->symbolCode = p[9];
  // With a GGA source, c and s are the altitude: 1.002^cs feet.
  if (p[10] != ' ' && Base91(p[10]) && Base91(p[11]) && Base91(p[12]) &&
      ((p[12] - 33) & 0x18) == 0x10) {
    double feet = std::pow(1.002, Base91Value(p + 10, 2));
    out->hasAltitude = true;
    out->altitudeMetres = static_cast<int32_t>(feet * 0.3048 + 0.5);
  }
  return true;
}

// A position in either form; *used gets its length.
bool ReadPosition(const char* p, size_t n, AprsPacket* out, size_t* used) {
  if (n == 0) return false;
  if (IsDigit(p[0])) {
    *used = 19;
    return ReadUncompressed(p, n, out);
  }
  *used = 13;
  return ReadCompressed(p, n, out);
}

int32_t FeetToMetres(long feet) {
  double m = feet * 0.3048;
  return static_cast<int32_t>(m < 0 ? m - 0.5 : m + 0.5);
}

// "/A=FFFFFF" (six digits of feet) anywhere in the comment.
void ReadCommentAltitude(const char* p, size_t n, AprsPacket* out) {
  for (const char* end = p + n; n >= 9;) {
    const char* slash = static_cast<const char*>(memchr(p, '/', n - 8));
    if (slash == nullptr) return;
    if (slash[1] == 'A' && slash[2] == '=' && Digits(slash + 3, 6)) {
      long feet = 0;
      for (int i = 3; i < 9; ++i) feet = feet * 10 + (slash[i] - '0');
      out->hasAltitude = true;
      out->altitudeMetres = FeetToMetres(feet);
      return;
    }
    p = slash + 1;
    n = end - p;
  }
}

bool WeatherValue(const char* p) {
  for (int i = 0; i < 3; ++i) {
    if (!IsDigit(p[i]) && p[i] != ' ' && p[i] != '.' && p[i] != '-') return false;
  }
  return true;
}

// Weather data after a position with the weather symbol: "DDD/SSS" (wind direction and speed)
// or a field such as "g005" or "t077" first.
bool WeatherComment(const char* p, size_t n) {
  if (n >= 7 && p[3] == '/' && WeatherValue(p) && WeatherValue(p + 4)) return true;
  if (n >= 4 && strchr("cgtrpPs", p[0]) != nullptr && p[0] != 0 && WeatherValue(p + 1)) {
    return true;
  }
  return false;
}

// The position at p (n bytes) and the comment after it: altitude, weather.
bool ReadPositionAndComment(const char* p, size_t n, AprsPacket* out) {
  size_t used = 0;
  if (!ReadPosition(p, n, out, &used)) {
    out->hasPosition = false;
    out->hasAltitude = false;
    return false;
  }
  ReadCommentAltitude(p + used, n - used, out);
  if (out->symbolCode == '_' && WeatherComment(p + used, n - used)) out->kinds |= kAprsWeather;
  return true;
}

// "DDHHMMz", "DDHHMM/" or "HHMMSSh".
bool Timestamp(const char* p, size_t n) {
  return n >= 7 && Digits(p, 6) && (p[6] == 'z' || p[6] == '/' || p[6] == 'h');
}

// "!" or "=" then a position; "/" or "@" then a timestamp and a position.
void ReadPositionReport(const char* p, size_t n, AprsPacket* out) {
  size_t at = 1;
  if (p[0] == '/' || p[0] == '@') {
    if (!Timestamp(p + 1, n - 1)) return;
    at = 8;
  }
  if (ReadPositionAndComment(p + at, n - at, out)) out->kinds |= kAprsPosition;
}

// ";NAME_____*DDHHMMz" then a position; "*" alive, "_" killed.
void ReadObject(const char* base, const char* p, size_t n, AprsPacket* out) {
  if (n < 18 || (p[10] != '*' && p[10] != '_') || !Timestamp(p + 11, 7)) return;
  size_t nameLength = 9;
  while (nameLength > 0 && p[nameLength] == ' ') --nameLength;
  if (nameLength == 0) return;
  if (!ReadPositionAndComment(p + 18, n - 18, out)) return;
  out->kinds |= kAprsObject;
  out->name = AprsSpanOf(base, p + 1, nameLength);
  out->alive = p[10] == '*';
}

// ")NAME!" (a name of 3 to 9 bytes) then a position; "!" alive, "_" killed.
void ReadItem(const char* base, const char* p, size_t n, AprsPacket* out) {
  size_t end = 1;
  while (end < n && end <= 10 && p[end] != '!' && p[end] != '_') ++end;
  if (end >= n || end > 10 || end - 1 < 3) return;
  if (!ReadPositionAndComment(p + end + 1, n - end - 1, out)) return;
  out->kinds |= kAprsItem;
  out->name = AprsSpanOf(base, p + 1, end - 1);
  out->alive = p[end] == '!';
}

// A Mic-E latitude digit from the destination: 0-9, A-J, P-Y; K, L and Z hide one.
bool MicEDigit(char c, int* value) {
  if (IsDigit(c)) {
    *value = c - '0';
  } else if (c >= 'A' && c <= 'J') {
    *value = c - 'A';
  } else if (c >= 'P' && c <= 'Y') {
    *value = c - 'P';
  } else if (c == 'K' || c == 'L' || c == 'Z') {
    *value = 0;
  } else {
    return false;
  }
  return true;
}

// Mic-E: the latitude and the north, west and longitude-offset bits in the destination; the
// longitude, speed and course, symbol code and table in the information; the altitude "xxx}"
// at the comment's start (after one type byte, when there is one).
void ReadMicE(const char* p, size_t n, const char* dest, size_t destLength, AprsPacket* out) {
  if (n < 9 || destLength < 6) return;
  int d[6];
  for (int i = 0; i < 6; ++i) {
    if (!MicEDigit(dest[i], &d[i])) return;
  }
  int latMinutes = d[2] * 1000 + d[3] * 100 + d[4] * 10 + d[5];
  int latDegrees = d[0] * 10 + d[1];
  if (latDegrees > 90 || latMinutes >= 6000) return;
  double latitude = latDegrees + latMinutes / 6000.0;
  if (latitude > 90) return;
  bool north = dest[3] >= 'P' && dest[3] <= 'Z';
  bool offset = dest[4] >= 'P' && dest[4] <= 'Z';
  bool west = dest[5] >= 'P' && dest[5] <= 'Z';
  int degrees = static_cast<unsigned char>(p[1]) - 28;
  if (offset) degrees += 100;
  if (degrees >= 180 && degrees <= 189) {
    degrees -= 80;
  } else if (degrees >= 190 && degrees <= 199) {
    degrees -= 190;
  }
  int minutes = static_cast<unsigned char>(p[2]) - 28;
  if (minutes >= 60) minutes -= 60;
  int hundredths = static_cast<unsigned char>(p[3]) - 28;
  if (degrees < 0 || degrees > 179 || minutes < 0 || minutes > 59 || hundredths < 0 ||
      hundredths > 99) {
    return;
  }
  if (!UncompressedTable(p[8]) || p[7] < 33 || p[7] > 126) return;
  double longitude = degrees + (minutes * 100 + hundredths) / 6000.0;
  out->hasPosition = true;
  out->latitude = north ? latitude : -latitude;
  out->longitude = west ? -longitude : longitude;
  out->symbolCode = p[7];
  out->symbolTable = p[8];
  out->kinds |= kAprsPosition;
  const char* c = p + 9;
  size_t cn = n - 9;
  const char* alt = nullptr;
  if (cn >= 4 && c[3] == '}') {
    alt = c;
  } else if (cn >= 5 && c[4] == '}') {
    alt = c + 1;
  }
  if (alt != nullptr && Base91(alt[0]) && Base91(alt[1]) && Base91(alt[2])) {
    out->hasAltitude = true;
    out->altitudeMetres = Base91Value(alt, 3) - 10000;
  }
}

// A number "ddd.ddd" of the NMEA fields (no sign, at most 16 bytes); FALSE when empty or not
// a number.
bool NmeaNumber(const char* p, size_t n, double* value) {
  if (n == 0 || n > 16) return false;
  double v = 0, scale = 0;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] == '.' && scale == 0) {
      scale = 1;
    } else if (IsDigit(p[i])) {
      v = v * 10 + (p[i] - '0');
      scale *= 10;
    } else {
      return false;
    }
  }
  *value = scale > 1 ? v / scale : v;
  return true;
}

// The fields of an NMEA sentence: field[i] starts at start[i] and has length length[i].
struct NmeaFields {
  static constexpr int kMax = 12;
  const char* start[kMax];
  size_t length[kMax];
  int count = 0;
};

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Splits the sentence at its commas, up to its "*" when there is one. FALSE when a "*" is
// followed by a checksum (two hex digits) that the sentence does not have.
bool SplitNmea(const char* p, size_t n, NmeaFields* f) {
  const char* end = p + n;
  const char* star = static_cast<const char*>(memchr(p, '*', n));
  if (star != nullptr) {
    end = star;
    size_t after = p + n - star - 1;
    if (after >= 2 && HexValue(star[1]) >= 0 && HexValue(star[2]) >= 0) {
      int sum = 0;
      for (const char* c = p + 1; c < star; ++c) sum ^= static_cast<unsigned char>(*c);
      if (sum != HexValue(star[1]) * 16 + HexValue(star[2])) return false;
    }
  }
  for (const char* s = p; f->count < NmeaFields::kMax;) {
    const char* comma = static_cast<const char*>(memchr(s, ',', end - s));
    const char* e = comma == nullptr ? end : comma;
    f->start[f->count] = s;
    f->length[f->count] = e - s;
    ++f->count;
    if (comma == nullptr) break;
    s = comma + 1;
  }
  return true;
}

// "ddmm.mmmm" and "N"/"S" (or "dddmm.mmmm" and "E"/"W") fields into signed degrees.
bool NmeaAngle(const NmeaFields& f, int at, int maxDegrees, char positive, char negative,
               double* angle) {
  double v;
  if (!NmeaNumber(f.start[at], f.length[at], &v) || f.length[at + 1] != 1) return false;
  if (v >= (maxDegrees + 1) * 100.0) return false;
  int degrees = static_cast<int>(v / 100);
  double minutes = v - degrees * 100.0;
  if (degrees > maxDegrees || minutes >= 60.0) return false;
  double value = degrees + minutes / 60.0;
  if (value > maxDegrees) return false;
  char h = f.start[at + 1][0];
  if (h == positive) {
    *angle = value;
  } else if (h == negative) {
    *angle = -value;
  } else {
    return false;
  }
  return true;
}

// "$GPRMC,time,A,lat,N,lon,W,..." and "$GPGGA,time,lat,N,lon,W,fix,sats,hdop,alt,M,..." (any
// two-letter talker: GP, GN, GL, ...); the checksum is checked when there is one.
void ReadNmea(const char* p, size_t n, AprsPacket* out) {
  if (n < 7 || p[1] < 'A' || p[1] > 'Z' || p[2] < 'A' || p[2] > 'Z' || p[6] != ',') return;
  bool rmc = memcmp(p + 3, "RMC", 3) == 0;
  bool gga = memcmp(p + 3, "GGA", 3) == 0;
  if (!rmc && !gga) return;
  NmeaFields f;
  if (!SplitNmea(p, n, &f)) return;
  int at = rmc ? 3 : 2;
  if (f.count < at + 4) return;
  if (rmc && (f.length[2] != 1 || f.start[2][0] != 'A')) return;
  if (gga && (f.count < 7 || f.length[6] == 0 || f.start[6][0] == '0')) return;
  double latitude, longitude;
  if (!NmeaAngle(f, at, 90, 'N', 'S', &latitude) ||
      !NmeaAngle(f, at + 2, 180, 'E', 'W', &longitude)) {
    return;
  }
  out->hasPosition = true;
  out->latitude = latitude;
  out->longitude = longitude;
  out->kinds |= kAprsPosition;
  double metres;
  if (gga && f.count >= 11 && f.length[10] == 1 && f.start[10][0] == 'M') {
    const char* a = f.start[9];
    size_t an = f.length[9];
    bool negative = an > 0 && a[0] == '-';
    if (NmeaNumber(a + negative, an - negative, &metres) && metres < 1e6) {
      double m = negative ? -metres : metres;
      out->hasAltitude = true;
      out->altitudeMetres = static_cast<int32_t>(m < 0 ? m - 0.5 : m + 0.5);
    }
  }
}

// The information field at p (n bytes, n > 0); destination is the packet's own (Mic-E reads
// its latitude there). thirdParty: a "}" packet may be unwrapped.
void ReadInfo(const char* base, const char* p, size_t n, const char* destination,
              size_t destinationLength, bool thirdParty, AprsPacket* out) {
  switch (p[0]) {
    case '!':
    case '=':
    case '/':
    case '@':
      ReadPositionReport(p, n, out);
      break;
    case '`':
    case '\'':
      ReadMicE(p, n, destination, destinationLength, out);
      break;
    case ';':
      ReadObject(base, p, n, out);
      break;
    case ')':
      ReadItem(base, p, n, out);
      break;
    case '$':
      ReadNmea(p, n, out);
      break;
    case ':':
      ReadMessage(base, p, n, out);
      break;
    case '>':
      out->kinds |= kAprsStatus;
      break;
    case 'T':
      if (n >= 2 && p[1] == '#') out->kinds |= kAprsTelemetry;
      break;
    case '_':
      if (n >= 9 && Digits(p + 1, 8)) out->kinds |= kAprsWeather;
      break;
    case '?':
      out->kinds |= kAprsQuery;
      break;
    case '{':
      out->kinds |= kAprsUserDefined;
      break;
    case '}': {
      if (!thirdParty) break;
      const char* inner = nullptr;
      size_t innerLength = 0;
      if (!ReadHeader(base, p + 1, n - 1, &out->innerSource, &out->innerDestination, nullptr,
                      &inner, &innerLength)) {
        break;
      }
      out->kinds |= kAprsThirdParty;
      if (innerLength > 0) {
        ReadInfo(base, inner, innerLength, base + out->innerDestination.offset,
                 out->innerDestination.length, false, out);
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace

bool DecodeAprs(const char* line, size_t n, AprsPacket* out) {
  *out = AprsPacket{};
  if (n > kMaxLine) n = kMaxLine;
  const char* info = nullptr;
  size_t infoLength = 0;
  if (line == nullptr ||
      !ReadHeader(line, line, n, &out->source, &out->destination, out, &info, &infoLength)) {
    *out = AprsPacket{};
    return false;
  }
  out->header = true;
  out->info = AprsSpanOf(line, info, infoLength);
  if (infoLength == 0) return true;
  out->dataType = info[0];
  ReadInfo(line, info, infoLength, line + out->destination.offset, out->destination.length, true,
           out);
  if (!out->hasPosition) {
    out->symbolTable = 0;
    out->symbolCode = 0;
    out->hasAltitude = false;
    out->altitudeMetres = 0;
  }
  return true;
}
