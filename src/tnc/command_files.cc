// TNC command files ("init.tnc" at start, "restore.tnc" at shutdown) sent line by line to
// the TNC, each write within its deadline; a KISS TNC on a serial port leaves KISS mode
// before restore.tnc. Main thread.
#include <cstring>

#include "core/console_report.h"
#include "kiss/kiss.h"
#include "platform/serial.h"
#include "tnc/tnc.h"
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

namespace {

// Writes one piece of the file to the TNC, within the write's deadline and what is left of
// the file's budget (*budgetMs, lowered by the time the write took). FALSE when the TNC took it
// not in time: the message is out and the caller skips the rest of the file, so that a TNC
// that stopped reading holds neither the start nor the shutdown. Other write errors are
// ignored.
BOOL SendCommandPiece(HFILE hCom, const char* szName, const char* piece, long* budgetMs) {
  long limit = *budgetMs < kTncWriteDeadlineMs ? *budgetMs : kTncWriteDeadlineMs;
  int64_t start = MonotonicMs();
  ULONG written = 0;
  APIRET rc = limit > 0
                  ? SerialWrite(hCom, piece, static_cast<ULONG>(strlen(piece)), &written, limit)
                  : ETIMEDOUT;
  *budgetMs -= static_cast<long>(MonotonicMs() - start);
  if (rc != ETIMEDOUT) return TRUE;
  if (limit < kTncWriteDeadlineMs) {
    fprintf(stderr,
            "SendFiletoTNC: the TNC took %s too slowly (%ld ms of writes in all); the rest is "
            "skipped\n",
            szName, settings.tncFileWriteMs);
  } else {
    fprintf(stderr,
            "SendFiletoTNC: write to the TNC timed out after %ld ms; the rest of %s is skipped\n",
            kTncWriteDeadlineMs, szName);
  }
  fflush(stderr);
  return FALSE;
}

}  // namespace

int SendFiletoTNC(HFILE hCom, const char* szName) {
  FILE* f = fopen(szName, "r");
  if (f == nullptr) {
    // The command files are optional: with the report modes summary and none the start-up
    // said once which ones are missing (ReportMissingOptionalFiles).
    if (ReportEachItem()) {
      fprintf(stderr, "Can't open %s\n", szName);
      fflush(stderr);
    }
    return -1;
  }
  // The writes of one file together may wait settings.tncFileWriteMs for the TNC at most (the
  // pauses after the lines not counted), so that a TNC that takes each line just within its own
  // deadline cannot stretch the start or the shutdown line by line.
  long budgetMs = settings.tncFileWriteMs;
  if (SendCommandPiece(hCom, szName, "\x03", &budgetMs)) {
    SleepMs(kPauseMs);
    std::string line;
    while (NextCommandLine(f, &line)) {
      if (!SendCommandPiece(hCom, szName, line.c_str(), &budgetMs)) break;
      SleepMs(kPauseMs);
    }
  }
  fclose(f);
  return 0;
}

void SendInitToTnc() {
  if (linkConfig.kind == LinkKind::kKissTcp) {
    printf("KISS over TCP: init.tnc and restore.tnc are not sent\n");
    fflush(stdout);
    return;
  }
  SendFiletoTNC(COMx.hCOM, "init.tnc");
}

void SendRestoreToTnc() {
  if (linkConfig.kind == LinkKind::kKissTcp) return;
  if (linkConfig.kind == LinkKind::kKissSerial) {
    FILE* f = fopen("restore.tnc", "r");
    if (f == nullptr) return;
    fclose(f);
    ULONG written = 0;
    SerialWrite(COMx.hCOM, kKissExit, sizeof kKissExit, &written, kTncWriteDeadlineMs);
  }
  SendFiletoTNC(COMx.hCOM, "restore.tnc");
}
