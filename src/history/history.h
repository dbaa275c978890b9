// The packet history: matching, the list, the file and its replay, the saves.
#pragma once

#include "core/globals.h"

// history/matching.cc (no state, no lock; any thread)
// TRUE when line contains ">" ref "," anywhere (a packet to ref with a digipeater path, also
// inside the information field).
BOOL CmpDest(const char* line, const char* ref);
// TRUE when s begins with the name call followed directly by ">". A call of more than 14
// characters never matches; an empty call matches every line that begins with ">".
BOOL callsign(const char* s, const char* call);
// TRUE when s1 begins with the source call of s2 and ">". The source call of s2 must end within
// its first 10 characters (so 9 characters at most), else the result is FALSE.
BOOL CompareSourceCalls(const char* s1, const char* s2);
// Stores the time-to-live (minutes) and the duplicate allowance of the packet line buf:
// ttlDefault and CountDefault, or 120 and 30 for source "QX7RBN-9", 5760 and 15 for "QZ8VM-9".
void GetMaxAgeAndCount(const char* buf, int* MaxAge, int* MaxCount);

// history/history_list.cc
// Makes the history empty (pHead, pTail null, ItemCount 0, the index empty) without freeing
// any entry. Main thread, once at start-up, before ReadHistory.
void CreateHistoryList();
// Offers the zero-terminated packet line vp to the history. Lines without ">", to ID or CQ
// with a path, and those holding ":ack" or ":ACK" are dropped before any lock. Otherwise a
// copy becomes the newest entry with ttl (minutes) and maxcount (allowance), and the duplicate
// walk deletes at most one older entry. A line that cannot be stored for want of memory is
// dropped. Takes hmtxHistory (re-entrant). Dispatcher; main thread through ReadHistory.
void AddHistoryItem(const void* vp, int ttl, int maxcount);
// Unlinks the entry hp and drops its line (freed once no replay holds it). Null is ignored.
// The caller holds hmtxHistory.
void DeleteHistoryItem(History* hp);
// One expiry pass: lowers every ttl by one and deletes the entries at 0 or below. Returns the
// number deleted; 0 at once, without the lock, when the history is empty. Takes hmtxHistory.
// Console loop, once a minute.
int DeleteOldItems();
// The duplicate walk for the newest entry, whose line is cp: over the older entries with the
// same first 5 characters, newest first, lowers the allowance of each of the same source call
// and deletes the first that repeats cp's information or whose allowance is used up. Only
// AddHistoryItem calls it, holding hmtxHistory.
void RemoveDups(const char* cp);

// One entry of a history snapshot: its numbers as they were, and its line, which the
// snapshot holds (history/line_buffer.h), so that it outlives the entry.
struct HistoryRecord {
  int ttl;
  int count;
  const char* data;
};
// Takes a snapshot of the list under hmtxHistory, oldest first, sharing every line (no copy);
// *changes (may be null) gets HistoryChanges as of the snapshot. Returns the number of records
// (0: *records is null). The replay and the saves, which then work holding no lock.
size_t TakeHistorySnapshot(HistoryRecord** records, ULONG* changes);
// Lets go of a snapshot's lines and frees it.
void DropHistorySnapshot(HistoryRecord* records, size_t count);

// history/history_file.cc
// Replays the history to the connected non-blocking socket session, oldest first, each line
// exactly as stored, and returns the number of lines in the replay (0 for an empty history,
// taking no lock). Holds hmtxHistory only to take a snapshot that shares the stored lines, and
// sends holding no lock. A client that takes nothing for 5 seconds, or a failed write, is a
// failed replay: a beep, "writev() error in SendHistory()" on the error stream, and the socket
// is shut down in both directions (never closed: the caller owns it). Client session thread,
// before the client enters the session table.
int SendHistory(int session);
// SendHistory with the time without progress after which the replay fails (milliseconds).
int ReplayHistory(int session, long stallMs);
// Reads the records of the file name back through AddHistoryItem, holding hmtxHistory. A line
// is cut at 252 characters or at a zero byte (the rest of that line is skipped) and gets CR LF
// back. Reading ends at a record whose numbers are not readable int values. When it ended so
// with anything but white space left (or a read failed), the file is renamed to name ".bad"
// (replacing an older one), so that no save can lose the rest, and "ReadHistory: record N of
// NAME cannot be read; ..." goes to err (the error stream); a last record without its LF is
// read as a whole one. Returns the number of records read, also those the history drops; 0 when
// the file cannot be opened. Counts the history as saved (HistorySavedChanges) unless the file
// was renamed. Main thread at start-up (hmtxHistory may still be null then).
int ReadHistory(const char* name, FILE* err = stderr);

// history/history_save.cc
// Saves the history to the file name, oldest first, each entry as "ttl count line" byte for
// byte. Takes a snapshot under hmtxHistory (sharing the stored lines) and writes it holding
// no history lock, into name ".tmp" in the same directory, flushed to disk and then renamed
// over name, so that name always holds a whole save. On a failed step the temporary file is
// removed, name keeps what it held, and a message naming the call, the file and the error goes
// to the error stream. After the rename, a failed fsync of the directory is reported so too,
// but the save stands. Whatever stands at name ".tmp" (a left-over file, a planted link) is
// removed first and the temporary file is made afresh (never through a link), mode 0600 until
// the rename; name then has the mode the old file had, or 0666 less the creation mask. Returns the
// number of records handed to the file (all of them unless a write failed on the way); 0 when the
// history is empty (name is not touched) or the temporary file cannot be made. One save at a time:
// waits for a periodic save in progress. Main thread at shutdown; the history saver.
int SaveHistory(const char* name);
// The periodic step: SaveHistory when an entry was added or removed since the last save that
// was written whole (or since ReadHistory), silently. Returns the records written, 0 when there
// was nothing to save. The history saver; tests.
int SaveHistoryIfChanged(const char* name);
// Starts the history saver, a thread that calls SaveHistoryIfChanged(name) every
// settings.historySaveMs milliseconds (none is started when that is 0). name must stay valid.
// Returns the thread number, 0 when none was started, -1 when it could not be started. Main,
// once, right after the dispatcher.
int StartHistorySaver(const char* name);
// Stops the history saver: waits for a save in progress; no periodic save starts after the
// return. Harmless when the saver never started. Main, at shutdown, before the final save.
void StopHistorySaver();
