// The value checks shared by the command line, the configuration file, the uplink, the status
// page and the AX.25 codec (checks.h). Pure; any thread.
#include "core/checks.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/globals.h"

namespace {

// The serial speeds offered, bit/s.
constexpr ULONG kBaudRates[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
// The highest port number there is.
constexpr long kHighestPort = 65535;

// Counts the call without its SSID: with "-15" behind it, a valid text is at most 9 bytes long.
constexpr size_t kMaxCallChars = 6;
constexpr int kMaxSsid = 15;
constexpr char kSsidMark = '-';

}  // namespace

// The empty string needs its own test, since the loop would let it through. ParsePeer relies on
// this check before strtol, which would also take leading blanks and a sign.
BOOL AllDigits(const char* s) {
  if (s[0] == 0) return FALSE;
  for (const char* p = s; *p != 0; ++p) {
    // isdigit is undefined for a negative value, which a byte from 0x80 up is where char is
    // signed; hence the cast.
    if (!isdigit(static_cast<unsigned char>(*p))) return FALSE;
  }
  return TRUE;
}

BOOL IsSerialSpeed(long bitsPerSecond) {
  for (ULONG rate : kBaudRates) {
    if (static_cast<long>(rate) == bitsPerSecond) return TRUE;
  }
  return FALSE;
}

// The match is exact and minds the case. *mode keeps its old value when the word is not found.
BOOL ParseReportMode(const char* word, ReportMode* mode) {
  struct ReportWord {
    const char* word;
    ReportMode mode;
  };
  static constexpr ReportWord kWords[] = {
      {"each", ReportMode::kEach}, {"summary", ReportMode::kSummary}, {"none", ReportMode::kNone}};
  for (const ReportWord& w : kWords) {
    if (strcmp(word, w.word) == 0) {
      *mode = w.mode;
      return TRUE;
    }
  }
  return FALSE;
}

BOOL IsListenPeer(const char* text) {
  std::string host;
  int port = 0;
  // ParsePeer has taken the brackets off, so "[::1]:8001" is tested as "::1". A host name parses
  // as a peer but fails here.
  return ParsePeer(text, &host, &port) && IsAddressLiteral(host.c_str()) ? TRUE : FALSE;
}

std::string PortFault(const std::string& port) {
  if (!AllDigits(port.c_str())) return "Specified server port '" + port + "' is not a number.\b";
  // The digits are checked first, so a 0 here can only mean the range: "0" and "70000" come this
  // far, "" and "80a" do not.
  if (ServerPortNumber(port.c_str()) == 0) {
    return "Specified server port '" + port + "' is out of range (1-65535).";
  }
  return "";
}

int ServerPortNumber(const char* digits) {
  long n = 0;
  for (const char* p = digits; *p != 0; ++p) {
    if (!isdigit(static_cast<unsigned char>(*p))) return 0;
    n = n * 10 + (*p - '0');
    // Testing after every digit keeps n small however long the text is: it is at most 65535 before
    // the next step, so n * 10 + 9 cannot overflow. Leading zeros do no harm: "00080" gives 80.
    if (n > kHighestPort) return 0;
  }
  return static_cast<int>(n);
}

BOOL ValidServerId(const char* text) {
  constexpr size_t kMaxServerId = 32;
  size_t n = strlen(text);
  if (n == 0 || n > kMaxServerId) return FALSE;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!isalnum(c) && c != '-' && c != '_' && c != '.') return FALSE;
  }
  return TRUE;
}

// *port is written only on success, but *host may already be changed when the result is FALSE, so
// a caller must not use it then.
BOOL ParsePeer(const char* text, std::string* host, int* port) {
  const char* colon;
  if (text[0] == '[') {
    const char* close = strchr(text, ']');
    if (close == nullptr || close == text + 1 || close[1] != ':') return FALSE;
    host->assign(text + 1, static_cast<size_t>(close - text - 1));
    colon = close + 1;
  } else {
    colon = strrchr(text, ':');
    if (colon == nullptr || colon == text) return FALSE;
    host->assign(text, static_cast<size_t>(colon - text));
    // An IPv6 address must be written in brackets, so that its last group is never taken
    // for the port.
    if (host->find(':') != std::string::npos) return FALSE;
  }
  const char* digits = colon + 1;
  // Five digits at most keep strtol far from overflow; the range test below then refuses 65536 to
  // 99999 and 0.
  if (!AllDigits(digits) || strlen(digits) > 5) return FALSE;
  long n = strtol(digits, nullptr, 10);
  if (n < 1 || n > 65535) return FALSE;
  *port = static_cast<int>(n);
  return TRUE;
}

bool IsCallChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool ValidAprsCall(const char* p, size_t n) {
  std::string_view text(p, n);
  size_t dash = text.find(kSsidMark);
  // Without a dash, find gives npos and substr takes the whole text as the call.
  std::string_view call = text.substr(0, dash);
  if (call.empty() || call.size() > kMaxCallChars) return false;
  for (char c : call) {
    if (!IsCallChar(c)) return false;
  }
  if (dash == std::string_view::npos) return true;
  std::string_view ssid = text.substr(dash + 1);
  // A first digit of 1 to 9 rules out "-0" and "-05" at once; a second dash fails the digit tests
  // too.
  if (ssid.empty() || ssid.size() > 2 || ssid[0] < '1' || ssid[0] > '9') return false;
  int value = ssid[0] - '0';
  if (ssid.size() == 2) {
    if (ssid[1] < '0' || ssid[1] > '9') return false;
    value = value * 10 + (ssid[1] - '0');
  }
  return value <= kMaxSsid;
}

BOOL ParseStationPosition(const char* text, double* latitude, double* longitude) {
  char* end = nullptr;
  // strtod sets errno on a range error but never clears it, so an older error would make a good
  // number look bad.
  errno = 0;
  double lat = strtod(text, &end);
  if (end == text || errno != 0 || (*end != ' ' && *end != '\t')) return FALSE;
  const char* rest = end;
  double lon = strtod(rest, &end);
  if (end == rest || errno != 0) return FALSE;
  while (*end == ' ' || *end == '\t') ++end;
  // strtod also reads "nan" and "inf" without an error. A NaN would pass the range test below, as
  // every comparison with it is false.
  if (*end != 0 || !std::isfinite(lat) || !std::isfinite(lon)) return FALSE;
  if (lat < -90 || lat > 90 || lon < -180 || lon > 180) return FALSE;
  *latitude = lat;
  *longitude = lon;
  return TRUE;
}
