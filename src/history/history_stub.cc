// Placeholder for the packet history until it is built: keeps nothing.
#include "core/globals.h"

// Matches answer FALSE, counts come back 0, and the only shared state written is the empty list
// that CreateHistoryList sets up.
BOOL CmpDest(const char*, const char*) { return FALSE; }
BOOL callsign(const char*, const char*) { return FALSE; }
BOOL CompareSourceCalls(const char*, const char*) { return FALSE; }
// Fills both outputs whatever the line, so callers may pass uninitialised variables.
void GetMaxAgeAndCount(const char*, int* MaxAge, int* MaxCount) {
  *MaxAge = ttlDefault;
  *MaxCount = CountDefault;
}
void CreateHistoryList() {
  pHead = nullptr;
  pTail = nullptr;
  ItemCount = 0;
}
// Drops the item without telling the caller; ItemCount does not move.
void AddHistoryItem(const void*, int, int) {}
void DeleteHistoryItem(History*) {}
int DeleteOldItems() { return 0; }
void RemoveDups(const char*) {}
int SendHistory(int) { return 0; }
int SaveHistory(const char*) { return 0; }
int ReadHistory(const char*) { return 0; }
