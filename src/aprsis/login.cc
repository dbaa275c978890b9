// APRS-IS login lines, passcodes, the server's name, and the comment lines that answer a login
// or keep a session alive. Pure; any thread.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "aprsis/aprsis.h"

namespace {

struct Word {
  const char* p;
  size_t n;
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Splits at most max words off line; returns how many were found.
size_t SplitWords(const char* line, size_t length, Word* words, size_t max) {
  size_t count = 0;
  size_t i = 0;
  while (i < length && count < max) {
    while (i < length && IsBlank(line[i])) ++i;
    if (i >= length) break;
    size_t start = i;
    while (i < length && !IsBlank(line[i])) ++i;
    words[count++] = Word{line + start, i - start};
  }
  return count;
}

// TRUE when w is text in any mix of upper and lower case.
bool Is(const Word& w, const char* text) {
  return w.n == strlen(text) && strncasecmp(w.p, text, w.n) == 0;
}

bool IsLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

void CopyWord(const Word& w, char* out, size_t outSize) {
  size_t n = w.n < outSize - 1 ? w.n : outSize - 1;
  memcpy(out, w.p, n);
  out[n] = 0;
}

// TRUE when line begins with the words "user", a call and "pass" (any case).
bool BeginsWithLogin(const char* line, size_t length) {
  if (length < 4 || strncasecmp(line, "user", 4) != 0) return false;
  Word w[3];
  return SplitWords(line, length, w, 3) == 3 && w[0].p == line && Is(w[0], "user") &&
         Is(w[2], "pass");
}

// TRUE when a word after "user CALL pass CODE" is "filter" (any case); *textAt is then where
// the words after it begin (length when none follow).
bool HasFilterWord(const char* line, size_t length, size_t* textAt) {
  size_t i = 0;
  for (size_t words = 0; i < length; ++words) {
    while (i < length && IsBlank(line[i])) ++i;
    size_t start = i;
    while (i < length && !IsBlank(line[i])) ++i;
    if (words >= 4 && Is(Word{line + start, i - start}, "filter")) {
      while (i < length && IsBlank(line[i])) ++i;
      *textAt = i;
      return true;
    }
  }
  return false;
}

bool IsCallCharacter(char c) { return IsLetterOrDigit(c) || c == '-'; }

char UpperCase(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// TRUE when the passcode word is the decimal passcode of the call. The value is worked out
// digit by digit in place: the passcode is never copied.
bool IsPasscodeOf(const Word& code, const Word& call) {
  if (code.n == 0 || code.n > 5) return false;
  int value = 0;
  for (size_t i = 0; i < code.n; ++i) {
    if (code.p[i] < '0' || code.p[i] > '9') return false;
    value = value * 10 + (code.p[i] - '0');
  }
  return value == AprsIsPasscode(call.p, call.n);
}

// What an APRS-IS server refuses in the login whose first n words are w (n >= 2).
LoginFault FindLoginFault(size_t length, const Word* w, size_t n) {
  if (length > kLongestLoginLine) return LoginFault::kTooLong;
  const Word& call = w[1];
  if (call.n == 0 || call.n > 9) return LoginFault::kBadCall;
  for (size_t i = 0; i < call.n; ++i) {
    if (!IsCallCharacter(call.p[i])) return LoginFault::kBadCall;
  }
  if (n < 7 || !Is(w[4], "vers") || Is(w[5], "filter") || Is(w[6], "filter")) {
    return LoginFault::kNoSoftware;
  }
  return LoginFault::kNone;
}

}  // namespace

size_t FindAprsIsLogin(const char* line, size_t length) {
  for (size_t i = 0; i + 4 <= length; ++i) {
    if (i > 0 && IsLetterOrDigit(line[i - 1])) continue;
    if (BeginsWithLogin(line + i, length - i)) return i;
  }
  return kNoLogin;
}

BOOL ParseAprsIsLogin(const char* line, size_t length, AprsIsLogin* out) {
  if (!BeginsWithLogin(line, length)) return FALSE;
  Word w[7];
  size_t n = SplitWords(line, length, w, 7);
  CopyWord(w[1], out->call, sizeof out->call);
  out->software[0] = 0;
  size_t filterAt = length;
  out->filter = HasFilterWord(line, length, &filterAt) ? TRUE : FALSE;
  out->filterOffset = filterAt;
  out->filterLength = length - filterAt;
  while (out->filterLength > 0 && IsBlank(line[out->filterOffset + out->filterLength - 1])) {
    --out->filterLength;
  }
  out->verified = n >= 4 && IsPasscodeOf(w[3], w[1]) ? TRUE : FALSE;
  out->fault = FindLoginFault(length, w, n);
  // NAME and VERSION: the words after "vers", unless a filter starts earlier.
  if (n < 5 || !Is(w[4], "vers")) return TRUE;
  for (size_t i = 5; i < n; ++i) {
    if (Is(w[i], "filter")) break;
    size_t used = strlen(out->software);
    snprintf(out->software + used, sizeof out->software - used, "%s%.*s", used > 0 ? " " : "",
             static_cast<int>(w[i].n), w[i].p);
  }
  return TRUE;
}

int AprsIsPasscode(const char* call, size_t n) {
  const char* dash = static_cast<const char*>(memchr(call, '-', n));
  if (dash != nullptr) n = static_cast<size_t>(dash - call);
  if (n > 10) n = 10;
  unsigned h = 0x73E2;
  for (size_t i = 0; i < n; i += 2) {
    h ^= static_cast<unsigned>(static_cast<unsigned char>(UpperCase(call[i]))) << 8;
    if (i + 1 < n) h ^= static_cast<unsigned char>(UpperCase(call[i + 1]));
  }
  return static_cast<int>(h & 0x7FFF);
}

const char* LoginRefusalText(LoginFault fault) {
  switch (fault) {
    case LoginFault::kTooLong:
      return "# Login refused: the line is longer than 512 bytes\r\n";
    case LoginFault::kBadCall:
      return "# Login refused: the call is not valid (1 to 9 letters, digits and -)\r\n";
    case LoginFault::kNoSoftware:
      return "# Login refused: no software name and version (vers NAME VERSION)\r\n";
    case LoginFault::kNone:
      break;
  }
  return "";
}

const char* LoginFaultName(LoginFault fault) {
  switch (fault) {
    case LoginFault::kTooLong:
      return "line too long";
    case LoginFault::kBadCall:
      return "bad call";
    case LoginFault::kNoSoftware:
      return "no software name";
    case LoginFault::kNone:
      break;
  }
  return "";
}

size_t ComposeLogresp(char* out, size_t outSize, const char* call, BOOL verified,
                      const char* serverId) {
  int n = snprintf(out, outSize, "# logresp %s %s, server %s\r\n", call,
                   verified ? "verified" : "unverified", serverId);
  return n < 0 ? 0 : static_cast<size_t>(n) < outSize ? static_cast<size_t>(n) : outSize - 1;
}

size_t ComposeKeepalive(char* out, size_t outSize) {
  int n = snprintf(out, outSize, "# vantorel %s\r\n", VANTOREL_VERSION);
  return n < 0 ? 0 : static_cast<size_t>(n) < outSize ? static_cast<size_t>(n) : outSize - 1;
}

std::string ServerIdFromHostName(const char* host) {
  std::string id;
  for (const char* p = host; p != nullptr && *p != 0 && *p != '.' && id.size() < 9; ++p) {
    if (IsLetterOrDigit(*p)) id += UpperCase(*p);
  }
  return id.empty() ? std::string("VANTOREL") : id;
}
