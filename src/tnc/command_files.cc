// TNC command files ("init.tnc" at start, "restore.tnc" at shutdown) sent line by line to
// the TNC. Main thread.
#include "platform/serial.h"
#include "tnc/tnc_internal.h"

namespace {
constexpr ULONG kPauseMs = 250;  // after the Ctrl-C and after every line sent
}  // namespace

BOOL ReadCommandLine(FILE* f, std::string* line) {
  line->clear();
  for (;;) {
    int c = getc(f);
    if (c == EOF) return FALSE;
    if (c == '\n') return TRUE;
    if (c != '\r') line->push_back(static_cast<char>(c));
  }
}

BOOL NextCommandLine(FILE* f, std::string* line) {
  while (ReadCommandLine(f, line)) {
    if (!line->empty() && ((*line)[0] == '*' || (*line)[0] == '#')) continue;
    *line += '\r';
    return TRUE;
  }
  return FALSE;
}

int SendFiletoTNC(HFILE hCom, const char* szName) {
  FILE* f = fopen(szName, "r");
  if (f == nullptr) {
    fprintf(stderr, "Can't open %s\n", szName);
    fflush(stderr);
    return -1;
  }
  WriteCom(hCom, "\x03");
  SleepMs(kPauseMs);
  std::string line;
  while (NextCommandLine(f, &line)) {
    WriteCom(hCom, line.c_str());
    SleepMs(kPauseMs);
  }
  fclose(f);
  return 0;
}
