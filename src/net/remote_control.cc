// Remote TNC control: the login dialogue of a session (Ctrl-R, user name, password, Ctrl-Q),
// the password check against the password file, and lines written to the TNC. Runs on the
// client's own session thread; the permission check runs on the main thread at start-up.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/globals.h"
#include "core/log.h"
#include "kiss/kiss_link.h"
#include "net/net.h"
#include "status/client_board.h"
#include "tnc/tnc.h"

namespace {

constexpr char kCtrlRReply[] = "\r\n220 Remote TNC control mode. Ctrl-Q to quit.\r\n503 User:";
constexpr char kUserReply[] = "\r\n331 Pass:";
constexpr char kAcceptedReply[] = "\r\n230 Login successful. Control Q to exit remote mode.\r\n";
constexpr char kRefusedReply[] = "\r\n550 Login failed\r\n";
constexpr char kCtrlQReply[] = "\r\n200 Exit remote mode successfull\r\n";

// At most this many characters of a password-file line are looked at; the rest of a longer
// line is skipped.
constexpr int kPasswordLineChars = 252;

// After this many refused passwords in one session the session is closed.
constexpr int kRefusalsPerSession = 5;

// Takes the session out of the relay or back in; its slot stays its own throughout, so that
// a session in the dialogue still counts against the limit of clients.
void PauseSessionRelay(ClientSession* cs, BOOL paused) {
  if (cs->inTable) PauseRelay(cs->session, paused);
}

// The first 15 characters of a line of L characters into a 16-byte field.
void StoreField(char* field, const char* line, int L) {
  int n = L < 15 ? L : 15;
  memcpy(field, line, static_cast<size_t>(n));
  field[n] = 0;
}

// TRUE when typed equals the stored word of storedLen characters. The time taken depends on
// storedLen and the length of typed only, never on how many leading characters agree.
bool SecretEquals(const char* stored, size_t storedLen, const char* typed) {
  size_t typedLen = strlen(typed);
  volatile unsigned char diff = storedLen == typedLen ? 0 : 1;
  for (size_t i = 0; i < storedLen; ++i) {
    unsigned char t = i < typedLen ? static_cast<unsigned char>(typed[i]) : 0;
    diff = diff | (static_cast<unsigned char>(stored[i]) ^ t);
  }
  return diff == 0;
}

bool IsWordSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Finds the next word of line at or after *pos: its start and length. FALSE when none.
bool NextWord(const char* line, size_t* pos, const char** word, size_t* len) {
  size_t i = *pos;
  while (line[i] != 0 && IsWordSpace(line[i])) ++i;
  if (line[i] == 0) return false;
  size_t start = i;
  while (line[i] != 0 && !IsWordSpace(line[i])) ++i;
  *word = line + start;
  *len = i - start;
  *pos = i;
  return true;
}

// Reads the next line of f into line (kPasswordLineChars + 1 bytes): its first
// kPasswordLineChars characters, without the LF, zero-terminated. The rest of a longer line is
// read and dropped, so that it never counts as a line of its own. A zero byte in the line ends
// what the line holds. false at the end of the file with nothing read; a last line without LF
// counts.
bool ReadPasswordLine(FILE* f, char* line) {
  int n = 0;
  int c;
  while ((c = getc(f)) != EOF && c != '\n') {
    if (n < kPasswordLineChars) line[n++] = static_cast<char>(c);
  }
  line[n] = 0;
  return c != EOF || n > 0;
}

// TRUE when the line is not a comment and its first two words are szUser and szPass.
bool LineMatches(const char* line, const char* szUser, const char* szPass) {
  if (line[0] == '#' || line[0] == '*') return false;
  size_t pos = 0;
  const char* user;
  size_t userLen;
  const char* pass;
  size_t passLen;
  if (!NextWord(line, &pos, &user, &userLen)) return false;
  if (!NextWord(line, &pos, &pass, &passLen)) return false;
  bool userOk = userLen == strlen(szUser) && memcmp(user, szUser, userLen) == 0;
  bool passOk = SecretEquals(pass, passLen, szPass);
  return userOk && passOk;
}

}  // namespace

void RemoteCtrlR(ClientSession* cs) {
  // While the dialogue waits for its first password a further Ctrl-R changes nothing and gets
  // no reply, so that a stream of them costs no sends. After a check it starts anew.
  if (cs->dialogueEndsMs != 0) return;
  PauseSessionRelay(cs, TRUE);
  SendToSession(cs, kCtrlRReply);
  cs->State = SS_USER;
  BoardClientRemote(cs->session, cs->State);
  cs->szUser[0] = 0;
  cs->dialogueEndsMs = MonotonicMs() + settings.loginDialogueMs;
}

void RemoteCtrlQ(ClientSession* cs) {
  if (cs->State == SS_NORMAL) return;
  if (cs->State == SS_USER || cs->State == SS_PASS) PauseSessionRelay(cs, FALSE);
  cs->State = SS_NORMAL;
  BoardClientRemote(cs->session, cs->State);
  cs->dialogueEndsMs = 0;
  SendToSession(cs, kCtrlQReply);
}

namespace {

// How often a session waiting for its address's turn looks whether its client is still there.
constexpr long kTurnPollMs = 50;

// TRUE when the client has gone (its connection ended) or the server stops: a session waiting
// for its turn or its pause ends then. Bytes the client sent meanwhile stay unread.
bool ClientGone(const ClientSession* cs) {
  if (ShutDownServer) return true;
  char c;
  long got = PeekBytes(cs->session, &c, 1);
  return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Waits ms, or less when the client goes or the server stops (FALSE then). A client that sent
// more bytes meanwhile is not watched further: the pause is then waited out whole.
bool PauseWatchingTheClient(ClientSession* cs, int64_t ms) {
  const int64_t until = MonotonicMs() + ms;
  for (;;) {
    int64_t left = until - MonotonicMs();
    if (left <= 0) return true;
    WaitResult waited = WaitReadable(cs->session, static_cast<int>(left));
    if (waited == WaitResult::kShutdown) return false;
    if (waited == WaitResult::kTimedOut) continue;
    if (waited == WaitResult::kReady && ClientGone(cs)) return false;
    // Bytes wait, or the wait failed: sleep the rest without watching.
    left = until - MonotonicMs();
    return SleepUnlessShutdown(static_cast<ULONG>(left > 0 ? left : 0)) != FALSE;
  }
}

// The check itself, in the address's turn: refusals are counted for the client's address, and
// every answer after a refusal of that address waits its pause first, the right password too,
// so that an answer that comes at once never tells a guess from a hit. A client that goes
// during the pause ends its session at once.
void CheckPasswordInTurn(ClientSession* cs, char* buf, int L) {
  int64_t now = MonotonicMs();
  int earlier = RecentRefusals(cs->szPeer, now, settings.loginWindowMs);
  BOOL accepted = checkpass("password.txt", cs->szUser, cs->szPass);
  memset(cs->szPass, 0, sizeof cs->szPass);
  memset(buf, 0, static_cast<size_t>(L));
  if (!accepted) {
    NoteRefusal(cs->szPeer, now, settings.loginWindowMs);
    ++cs->refusals;
    char text[96];
    snprintf(text, sizeof text, "%s remote-control login refused", cs->szPeer);
    printf("%s\n", text);
    fflush(stdout);
    WriteLog(text);
  }
  int64_t pause = RefusalPauseMs(earlier, settings.loginPauseUnitMs);
  // At the shutdown signal, or when the client goes, the session ends without an answer.
  if (pause > 0 && !PauseWatchingTheClient(cs, pause)) {
    if (!ShutDownServer) cs->ending = TRUE;  // at the shutdown the session ends as ever
    return;
  }
  if (accepted) cs->State = SS_REMOTE;
  BoardClientRemote(cs->session, cs->State);
  SendToSession(cs, accepted ? kAcceptedReply : kRefusedReply);
  PauseSessionRelay(cs, FALSE);
  if (cs->refusals >= kRefusalsPerSession) cs->ending = TRUE;
}

void CheckPassword(ClientSession* cs, char* buf, int L) {
  StoreField(cs->szPass, buf, L);
  cs->dialogueEndsMs = 0;
  // One check of an address at a time: parallel sessions from it take their turns, each with
  // its pause, so that the address as a whole is slowed down.
  if (!TakeCheckTurn(
          cs->szPeer, [cs] { return ClientGone(cs); }, kTurnPollMs)) {
    memset(cs->szPass, 0, sizeof cs->szPass);
    memset(buf, 0, static_cast<size_t>(L));
    if (!ShutDownServer) cs->ending = TRUE;
    return;
  }
  CheckPasswordInTurn(cs, buf, L);
  EndCheckTurn(cs->szPeer);
}

// On a KISS link a line of remote control is a packet to send: it goes out as one frame and
// into the log with the user who sent it, or the client is told why not.
void SendRemotePacket(ClientSession* cs, const char* line, int L) {
  std::string why;
  if (!SendPacketToTnc(line, static_cast<size_t>(L), &why)) {
    SendToSession(cs, ("\r\n501 Not sent: " + why + "\r\n").c_str());
    return;
  }
  std::string text = std::string(cs->szPeer) + " (" + cs->szUser + ") sent to the TNC: ";
  text.append(line, static_cast<size_t>(L));
  WriteLog(text.c_str());
}

}  // namespace

void RemoteLine(ClientSession* cs, char* buf, int L) {
  switch (cs->State) {
    case SS_USER:
      if (L == 0) return;
      StoreField(cs->szUser, buf, L);
      cs->State = SS_PASS;
      BoardClientRemote(cs->session, cs->State);
      SendToSession(cs, kUserReply);
      return;
    case SS_PASS:
      if (L == 0) return;
      CheckPassword(cs, buf, L);
      return;
    case SS_REMOTE:
      if (linkConfig.kind != LinkKind::kTnc2Serial) {
        SendRemotePacket(cs, buf, L);
        return;
      }
      buf[L + 1] = 0;  // the characters and the CR, without the LF
      if (WriteCom(COMx.hCOM, buf) == ETIMEDOUT) {
        fprintf(stderr,
                "RemoteLine: write to the TNC timed out after %ld ms; the line is dropped\n",
                kTncWriteDeadlineMs);
        fflush(stderr);
      }
      return;
    default:
      return;
  }
}

namespace {

// The largest password file that is read; a bigger one would be read whole at every guess.
constexpr long long kPasswordFileMaxBytes = 1 << 20;
// Set by the first warning about a password file that is not read: one warning per run.
std::atomic<bool> passwordFileWarned{false};

// Opens the password file for reading, or null when it cannot be opened or is not a regular
// file of at most kPasswordFileMaxBytes bytes; such a file counts as missing, with one
// warning on the error stream per run. The open never waits (a FIFO does not hold it).
FILE* OpenPasswordFile(const char* fname) {
  FileRefusal refusal;
  FILE* f = OpenRegularFile(fname, kPasswordFileMaxBytes, &refusal);
  if (refusal == FileRefusal::kNotRegular || refusal == FileRefusal::kTooBig) {
    if (!passwordFileWarned.exchange(true)) {
      char what[64];
      if (refusal == FileRefusal::kTooBig) {
        snprintf(what, sizeof what, "larger than %lld bytes", kPasswordFileMaxBytes);
      } else {
        snprintf(what, sizeof what, "not a regular file");
      }
      fprintf(stderr, "Warning: %s is %s and is not read; logins are checked as without it\n",
              fname, what);
      fflush(stderr);
    }
  }
  return f;
}

}  // namespace

BOOL checkpass(const char* fname, const char* szUser, const char* szPass) {
  FILE* f = OpenPasswordFile(fname);
  if (f == nullptr) {
    if (userDefault[0] == 0 || passDefault[0] == 0) return FALSE;
    bool userOk = strcmp(szUser, userDefault) == 0;
    bool passOk = SecretEquals(passDefault, strlen(passDefault), szPass);
    return userOk && passOk ? TRUE : FALSE;
  }
  BOOL found = FALSE;
  char line[kPasswordLineChars + 1];
  while (!found && ReadPasswordLine(f, line)) {
    if (LineMatches(line, szUser, szPass)) found = TRUE;
  }
  memset(line, 0, sizeof line);
  fclose(f);
  return found;
}

void WarnPasswordFilePermissions(const char* name) {
  struct stat st;
  if (stat(name, &st) != 0) return;
  bool others = (st.st_mode & S_IROTH) != 0;
  bool foreignGroup = (st.st_mode & S_IRGRP) != 0 && st.st_gid != getegid();
  bool foreignOwner = (st.st_mode & S_IRUSR) != 0 && st.st_uid != geteuid() && st.st_uid != 0;
  if (others || foreignGroup || foreignOwner) {
    fprintf(stderr,
            "Warning: %s can be read by other users; restrict it to the server's user "
            "(chmod 600 %s)\n",
            name, name);
    fflush(stderr);
  }
}
