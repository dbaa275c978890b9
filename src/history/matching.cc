// Station and destination matching over packet lines: the destination test of the history
// filters, the source-call tests of the duplicate walk and the retention lookup. Keeps no
// state; any thread.
#include <cstring>

#include "core/globals.h"
#include "history/history.h"

BOOL CmpDest(const char* line, const char* ref) {
  // The text ">" ref "," anywhere in the line.
  size_t n = strlen(ref);
  for (const char* p = strchr(line, '>'); p != nullptr; p = strchr(p + 1, '>')) {
    if (strncmp(p + 1, ref, n) == 0 && p[1 + n] == ',') return TRUE;
  }
  return FALSE;
}

BOOL callsign(const char* s, const char* call) {
  size_t n = strnlen(call, 15);
  if (n > 14) return FALSE;
  // The first occurrence of call ">" in s begins at s itself exactly when s begins with it.
  return strncmp(s, call, n) == 0 && s[n] == '>' ? TRUE : FALSE;
}

BOOL CompareSourceCalls(const char* s1, const char* s2) {
  // The source call of s2 must end with ">" within its first 10 characters; then s1 must begin
  // with it and ">" (what callsign tests, done here in place: it runs for every entry the
  // duplicate walk visits).
  size_t n = 0;
  while (n < 10 && s2[n] != '\0' && s2[n] != '>') ++n;
  if (n == 10 || s2[n] != '>') return FALSE;
  for (size_t i = 0; i < n; ++i) {
    if (s1[i] != s2[i]) return FALSE;
  }
  return s1[n] == '>' ? TRUE : FALSE;
}

void GetMaxAgeAndCount(const char* buf, int* MaxAge, int* MaxCount) {
  *MaxAge = ttlDefault;
  *MaxCount = CountDefault;
  if (callsign(buf, "QX7RBN-9")) {
    *MaxAge = 120;
    *MaxCount = 30;
  }
  if (callsign(buf, "QZ8VM-9")) {
    *MaxAge = 5760;
    *MaxCount = 15;
  }
}
