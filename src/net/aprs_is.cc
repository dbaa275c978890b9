// Recognising APRS-IS login lines, and the comment lines sent to APRS-IS sessions.
#include <cstdio>
#include <cstring>

#include "core/globals.h"

namespace {

// Splits a login line into words that point into the caller's buffer, checks the fixed keywords by
// position and copies out the call and software name; two composers format the server's comment
// lines. The words carry no terminating zero, so each use goes by their length, and the line must
// outlive them.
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
    // Trailing blanks end the line here without adding an empty word.
    if (i >= length) break;
    size_t start = i;
    while (i < length && !IsBlank(line[i])) ++i;
    words[count++] = Word{line + start, i - start};
  }
  return count;
}

bool Is(const Word& w, const char* text) {
  return w.n == strlen(text) && memcmp(w.p, text, w.n) == 0;
}

bool Printable(const Word& w) {
  for (size_t i = 0; i < w.n; ++i) {
    unsigned char c = static_cast<unsigned char>(w.p[i]);
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

void CopyWord(const Word& w, char* out, size_t outSize) {
  size_t n = w.n < outSize - 1 ? w.n : outSize - 1;
  memcpy(out, w.p, n);
  out[n] = 0;
}

}  // namespace

BOOL ParseAprsIsLogin(const char* line, size_t length, AprsIsLogin* out) {
  // Seven words are enough: five up to "vers", then at most two of software; the rest of the line
  // is never split.
  Word w[7];
  size_t n = SplitWords(line, length, w, 7);
  if (n < 5) return FALSE;
  if (!Is(w[0], "user") || !Is(w[2], "pass") || !Is(w[4], "vers")) return FALSE;
  if (!Printable(w[1])) return FALSE;
  CopyWord(w[1], out->call, sizeof out->call);
  out->software[0] = 0;
  // NAME and VERSION: the two words after "vers", unless a filter starts earlier.
  for (size_t i = 5; i < n; ++i) {
    if (Is(w[i], "filter") || !Printable(w[i])) break;
    size_t used = strlen(out->software);
    // With "vers Foo 1.0" the passes leave "Foo", then "Foo 1.0"; text that does not fit is cut,
    // still zero-terminated.
    snprintf(out->software + used, sizeof out->software - used, "%s%.*s", used > 0 ? " " : "",
             static_cast<int>(w[i].n), w[i].p);
  }
  return TRUE;
}

size_t ComposeLogresp(char* out, size_t outSize, const char* call) {
  int n = snprintf(out, outSize, "# logresp %s unverified, server vantorel\r\n", call);
  // snprintf returns the untruncated length, so a cut line is reported as the outSize - 1
  // characters really in out.
  return n < 0 ? 0 : static_cast<size_t>(n) < outSize ? static_cast<size_t>(n) : outSize - 1;
}

size_t ComposeKeepalive(char* out, size_t outSize) {
  int n = snprintf(out, outSize, "# vantorel %s\r\n", VANTOREL_VERSION);
  return n < 0 ? 0 : static_cast<size_t>(n) < outSize ? static_cast<size_t>(n) : outSize - 1;
}
