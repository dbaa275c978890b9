// A plain model of the packet history for the fuzz targets, written straight from the rules of
// the list (filters, the duplicate walk over every older entry, the expiry pass) without the
// index of the real list, and a check that the real list equals the model. Fuzz targets only.
#pragma once

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/globals.h"
#include "history/history.h"

namespace model {

// The destination test: ">" ref "," anywhere in the line.
inline bool CmpDest(const char* line, const char* ref) {
  std::string pattern = std::string(">") + ref + ",";
  return strstr(line, pattern.c_str()) != nullptr;
}

// The line begins with call ">" (the first occurrence of call ">" is at the start); a call of
// more than 14 characters never matches.
inline bool Callsign(const char* s, const char* call) {
  if (strlen(call) > 14) return false;
  std::string text = std::string(call) + ">";
  return strstr(s, text.c_str()) == s;
}

// The source call of s2, found within its first 10 characters, is the source call of s1.
inline bool CompareSourceCalls(const char* s1, const char* s2) {
  char call[12] = {};
  strncpy(call, s2, 10);
  char* gt = static_cast<char*>(memchr(call, '>', strnlen(call, 10)));
  if (gt == nullptr) return false;
  *gt = 0;
  return Callsign(s1, call);
}

inline void GetMaxAgeAndCount(const char* buf, int* age, int* count) {
  *age = 30;
  *count = 7;
  if (Callsign(buf, "QX7RBN-9")) *age = 120, *count = 30;
  if (Callsign(buf, "QZ8VM-9")) *age = 5760, *count = 15;
}

struct Entry {
  std::string line;
  int ttl;
  int count;
};

struct History {
  std::vector<Entry> list;  // oldest first
  unsigned long changes = 0;

  void Add(const char* line, int ttl, int maxcount) {
    if (strchr(line, '>') == nullptr || CmpDest(line, "ID") || CmpDest(line, "CQ") ||
        strstr(line, ":ack") != nullptr || strstr(line, ":ACK") != nullptr) {
      return;
    }
    list.push_back({line, ttl, maxcount});
    ++changes;
    if (list.size() == 1) return;
    // The duplicate walk, from the entry just older than the newest back to the oldest.
    const char* cp = list.back().line.c_str();
    const char* cpColon = strchr(cp, ':');
    for (size_t k = list.size() - 1; k-- > 0;) {
      Entry& e = list[k];
      const char* ep = e.line.c_str();
      bool equal = false;
      bool usedUp = false;
      if (strncmp(cp, ep, 5) == 0) {
        const char* eColon = strchr(ep, ':');
        equal = cpColon != nullptr && eColon != nullptr ? strcmp(cpColon, eColon) == 0
                                                        : strcmp(cp, ep) == 0;
        if (CompareSourceCalls(cp, ep)) {
          if (e.count > INT_MIN) --e.count;
          usedUp = e.count <= 0;
        }
      }
      if (equal || usedUp) {
        list.erase(list.begin() + static_cast<long>(k));
        ++changes;
        return;
      }
    }
  }

  int Expire() {
    int deleted = 0;
    for (size_t k = 0; k < list.size();) {
      if (list[k].ttl > INT_MIN) --list[k].ttl;
      if (list[k].ttl <= 0) {
        list.erase(list.begin() + static_cast<long>(k));
        ++deleted;
        ++changes;
      } else {
        ++k;
      }
    }
    return deleted;
  }
};

// Deletes every entry of the real list and makes it empty; gives it a lock on first use.
inline void ResetRealHistory() {
  if (hmtxHistory == nullptr) hmtxHistory = new RecursiveMutex;
  while (pHead.load() != nullptr) DeleteHistoryItem(pHead.load());
  CreateHistoryList();
}

[[noreturn]] inline void Mismatch(const char* what, size_t at) {
  fprintf(stderr, "history mismatch: %s at entry %zu\n", what, at);
  abort();
}

// Aborts unless the real list is sound and holds exactly the model's entries, in order.
inline void CheckRealEqualsModel(const History& m, unsigned long changesAtReset) {
  size_t k = 0;
  ::History* older = nullptr;
  for (::History* hp = pHead; hp != nullptr; hp = hp->next, ++k) {
    if (hp->last != older) Mismatch("last link", k);
    if (k >= m.list.size()) Mismatch("more entries than the model", k);
    const Entry& e = m.list[k];
    if (e.line != hp->data) Mismatch("line", k);
    if (e.ttl != hp->ttl) Mismatch("ttl", k);
    if (e.count != hp->count) Mismatch("count", k);
    older = hp;
  }
  if (k != m.list.size()) Mismatch("fewer entries than the model", k);
  if (pTail != older) Mismatch("pTail", k);
  if (ItemCount.load() != static_cast<int>(k)) Mismatch("ItemCount", k);
  if (HistoryChanges - changesAtReset != m.changes) Mismatch("HistoryChanges", k);
}

}  // namespace model
