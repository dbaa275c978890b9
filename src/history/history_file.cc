// The whole history at once: the replay to a new client (its session thread) and the history
// file read back at start-up (main thread); history_save.cc writes it.
//
// History file, written byte for byte, one record per entry, oldest first:
//   file   = *record
//   record = ttl " " count " " line       ; ttl, count: decimal int, "-" if negative
//   line   = the stored text, which ends in CR LF
// Reading skips white space before each number (blank lines pass), takes at most 252
// characters of a line (a CR before the LF is not taken), skips the rest of that line, and
// stops at the first record whose numbers cannot be read. A file that stopped so before its
// end (anything but white space left) is renamed to "history.txt.bad" at once, so that the
// next save cannot lose what it still holds; a last record without its LF is a whole record.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/globals.h"
#include "history/history.h"
#include "history/line_buffer.h"

namespace {

// A client that takes no byte of its replay for this long has failed it.
constexpr long kReplayStallMs = 5000;
// The tone of a failed replay.
constexpr unsigned kReplayFailedHz = 1000;
constexpr unsigned kReplayFailedMs = 200;
// What a history file that could not be read to its end is renamed to: its name and this.
constexpr char kBadFileSuffix[] = ".bad";
// Characters of a record's line that reading takes.
constexpr size_t kMaxRecordLine = 252;

// Reads an int as "%d" does: white space, an optional sign, decimal digits. A value that does
// not fit an int is not readable. Returns false when no number could be read.
bool ReadNumber(FILE* f, int* value) {
  int c;
  do c = getc_unlocked(f);
  while (c != EOF && isspace(c));
  bool negative = c == '-';
  if (c == '-' || c == '+') c = getc_unlocked(f);
  if (c == EOF || !isdigit(c)) return false;
  long long v = 0;
  bool fits = true;
  for (; c != EOF && isdigit(c); c = getc_unlocked(f)) {
    if (v <= static_cast<long long>(INT_MAX) + 1) v = v * 10 + (c - '0');
    if (v > static_cast<long long>(INT_MAX) + 1) fits = false;
  }
  if (c != EOF) ungetc(c, f);
  if (negative) v = -v;
  if (!fits || v > INT_MAX || v < INT_MIN) return false;
  *value = static_cast<int>(v);
  return true;
}

// Reads the rest of a record's line up to its LF into line (room for kMaxRecordLine
// characters, CR LF and the zero) and ends it with CR LF. A CR right before the LF is not
// taken; characters past the limit or from a zero byte on are skipped up to the LF.
void ReadRecordLine(FILE* f, char* line) {
  size_t n = 0;
  bool full = false;  // the limit or a zero byte was reached: skip the rest
  for (;;) {
    int c = getc_unlocked(f);
    if (c == EOF || c == '\n') break;
    if (c == '\r') {
      int after = getc_unlocked(f);
      if (after == '\n') break;
      if (after != EOF) ungetc(after, f);
    }
    if (c == '\0') full = true;
    if (full) continue;
    line[n++] = static_cast<char>(c);
    if (n == kMaxRecordLine) full = true;
  }
  memcpy(line + n, "\r\n", 3);
}

// Skips white space; true when a byte other than white space follows, which must begin a
// record.
bool MoreToRead(FILE* f) {
  int c;
  do c = getc_unlocked(f);
  while (c != EOF && isspace(c));
  if (c == EOF) return false;
  ungetc(c, f);
  return true;
}

// The reading of name stopped at a record it could not read after `read` good ones. The next
// save would write only those and lose the rest for good, so the file is renamed to name
// ".bad" (replacing an older one) for the operator to repair, and err says so.
void SetAsideBadFile(const char* name, int read, FILE* err) {
  std::string bad = std::string(name) + kBadFileSuffix;
  if (rename(name, bad.c_str()) != 0) {
    fprintf(err, "ReadHistory: record %d of %s cannot be read; rename to %s: %s\n", read + 1, name,
            bad.c_str(), strerror(errno));
  } else {
    fprintf(err,
            "ReadHistory: record %d of %s cannot be read; the file is kept as %s and the %d "
            "records before it are used\n",
            read + 1, name, bad.c_str(), read);
  }
  fflush(err);
}

}  // namespace

int ReplayHistory(int session, long stallMs) {
  if (pHead.load() == nullptr) return 0;
  HistoryRecord* records = nullptr;
  size_t count = TakeHistorySnapshot(&records, nullptr);
  if (count == 0) return 0;
  // No lock is held from here on: the client is not in the session table yet, so no other
  // thread sends to it, and the snapshot keeps every line alive.
  SendPiece* pieces = static_cast<SendPiece*>(malloc(count * sizeof(SendPiece)));
  VASSERT(pieces != NULL);
  for (size_t i = 0; i < count; ++i) pieces[i] = {records[i].data, LineLength(records[i].data)};
  SendLimits limits;
  limits.stallMs = stallMs;
  limits.stopAtShutdown = true;
  if (SendPieces(session, pieces, count, limits) != 0) {
    // At shutdown the replay just stops; anything else is a failed replay.
    if (errno != ECANCELED) {
      Beep(kReplayFailedHz, kReplayFailedMs);
      fprintf(stderr, "writev() error in SendHistory()\n");
      fflush(stderr);
    }
    // The session thread owns the socket and closes it once at its end.
    ShutdownSocket(session);
  }
  free(pieces);
  DropHistorySnapshot(records, count);
  return static_cast<int>(count);
}

int SendHistory(int session) { return ReplayHistory(session, kReplayStallMs); }

int ReadHistory(const char* name, FILE* err) {
  RequestMutex(hmtxHistory, kWaitForever);
  int count = 0;
  bool stoppedEarly = false;
  FILE* f = fopen(name, "rb");
  if (f != nullptr) {
    setvbuf(f, nullptr, _IOFBF, 1 << 16);
    char line[kMaxRecordLine + 3];
    int ttl = 0;
    int allowance = 0;
    while (MoreToRead(f)) {
      if (!ReadNumber(f, &ttl) || !ReadNumber(f, &allowance)) {
        stoppedEarly = true;
        break;
      }
      getc_unlocked(f);  // the blank after the allowance
      ReadRecordLine(f, line);
      AddHistoryItem(line, ttl, allowance);
      ++count;
    }
    if (ferror(f)) stoppedEarly = true;
    fclose(f);
  }
  if (stoppedEarly) {
    SetAsideBadFile(name, count, err);
  } else {
    // What the list holds now came from the file (or there was none): nothing to save yet.
    HistorySavedChanges = HistoryChanges;
  }
  ReleaseMutex(hmtxHistory);
  return count;
}
