// Text from outside (datagrams, login words, log lines) made safe for the operator's terminal
// and the journal: control bytes are shown, never obeyed. Pure functions; any thread.
#include "core/console_text.h"

#include <cstring>

#include "core/globals.h"

namespace {

// The bytes a terminal takes as they are: printable ASCII from the blank to the tilde.
constexpr unsigned char kFirstShown = 0x20;
constexpr unsigned char kLastShown = 0x7E;

}  // namespace

std::string EscapeConsoleText(const char* p, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c >= kFirstShown && c <= kLastShown) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    out.append("\\x");
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0F]);
  }
  return out;
}

std::string EscapeConsoleText(const char* s) { return EscapeConsoleText(s, strlen(s)); }

size_t DatagramTextLength(const char* p, size_t n) {
  if (n > 0 && p[n - 1] == '\n') {
    --n;
    if (n > 0 && p[n - 1] == '\r') --n;
  } else if (n > 0 && p[n - 1] == '\r') {
    --n;
  }
  return n;
}
