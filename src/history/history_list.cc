// The history list: adding a packet with its filters and the duplicate walk, deleting entries
// and the once-a-minute expiry pass. Runs on the dispatcher (adds), the main thread (start-up
// read, expiry, save) and the session threads (replay snapshots), always under hmtxHistory.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/globals.h"
#include "history/history.h"
#include "history/line_buffer.h"

namespace {

// The first 5 characters of a line, as the duplicate walk compares them (a bounded comparison
// that stops at the terminator), packed into one word: byte i is character i, zero after the
// terminator. Two lines compare equal over their first 5 characters exactly when their keys
// are equal. A stored line is never empty, so a key is never 0.
uint64_t LineKey(const char* s) {
  uint64_t key = 0;
  for (int i = 0; i < 5 && s[i] != '\0'; ++i) {
    key |= static_cast<uint64_t>(static_cast<unsigned char>(s[i])) << (8 * i);
  }
  return key;
}

// The index: for each key present in the list, its newest entry (the head of its chain of
// lastSame links). An open-addressing table with linear probing; key 0 marks a free slot.
// Plain data with no destructor: it lives as long as the process. Guarded by hmtxHistory.
struct KeyIndex {
  struct Slot {
    uint64_t key;
    History* newest;
  };
  Slot* slots;
  size_t mask;  // slot count - 1 (the count is a power of two), or 0 while slots is null
  size_t used;

  size_t Home(uint64_t key) const {
    uint64_t h = key * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h ^ (h >> 29)) & mask;
  }

  // The slot holding key, or null.
  Slot* Find(uint64_t key) const {
    if (slots == nullptr) return nullptr;
    for (size_t i = Home(key);; i = (i + 1) & mask) {
      if (slots[i].key == key) return &slots[i];
      if (slots[i].key == 0) return nullptr;
    }
  }

  History* Newest(uint64_t key) const {
    const Slot* slot = Find(key);
    return slot != nullptr ? slot->newest : nullptr;
  }

  // Moves every key into a new table of count slots. Returns false (and keeps the old table)
  // when memory ran out.
  bool Rehash(size_t count) {
    Slot* fresh = static_cast<Slot*>(calloc(count, sizeof(Slot)));
    if (fresh == nullptr) return false;
    Slot* old = slots;
    size_t oldCount = old != nullptr ? mask + 1 : 0;
    slots = fresh;
    mask = count - 1;
    for (size_t i = 0; i < oldCount; ++i) {
      if (old[i].key == 0) continue;
      size_t j = Home(old[i].key);
      while (slots[j].key != 0) j = (j + 1) & mask;
      slots[j] = old[i];
    }
    free(old);
    return true;
  }

  // Makes newest the newest entry of key, adding the key if it is new. Returns false when a
  // new key could not be added for want of memory.
  bool Set(uint64_t key, History* newest) {
    if (Slot* slot = Find(key)) {
      slot->newest = newest;
      return true;
    }
    size_t count = slots != nullptr ? mask + 1 : 0;
    // Grow at half full; if memory runs out, go on in the old table up to nine tenths.
    if ((used + 1) * 2 > count && !Rehash(count == 0 ? 64 : count * 2)) {
      if (count == 0 || (used + 1) * 10 > count * 9) return false;
    }
    size_t i = Home(key);
    while (slots[i].key != 0) i = (i + 1) & mask;
    slots[i] = {key, newest};
    ++used;
    return true;
  }

  void Erase(uint64_t key) {
    Slot* slot = Find(key);
    if (slot == nullptr) return;
    // Backward-shift deletion: pull later members of the probe run into the gap, so that no
    // key is ever cut off from its home slot.
    size_t gap = static_cast<size_t>(slot - slots);
    for (size_t j = (gap + 1) & mask; slots[j].key != 0; j = (j + 1) & mask) {
      size_t home = Home(slots[j].key);
      bool staysPut = gap <= j ? (gap < home && home <= j) : (gap < home || home <= j);
      if (staysPut) continue;
      slots[gap] = slots[j];
      gap = j;
    }
    slots[gap] = {0, nullptr};
    --used;
    // Give memory back after a burst of many stations.
    size_t count = mask + 1;
    if (count > 1024 && used * 8 < count) Rehash(count / 4);
  }

  void Clear() {
    free(slots);
    slots = nullptr;
    mask = 0;
    used = 0;
  }
};

KeyIndex keyIndex = {nullptr, 0, 0};

// Whether two lines with equal first 5 characters carry the same information: the texts from
// the first ":" of each to their ends when both have one, else the whole lines. cpColon is the
// first ":" of cp or null.
bool SameInformation(const char* cp, const char* cpColon, const char* line) {
  const char* colon = cpColon != nullptr ? strchr(line, ':') : nullptr;
  if (colon != nullptr) return strcmp(cpColon, colon) == 0;
  return strcmp(cp, line) == 0;
}

// ":ack" or ":ACK" anywhere in the line.
bool HoldsAck(const char* line) {
  for (const char* p = strchr(line, ':'); p != nullptr; p = strchr(p + 1, ':')) {
    if ((p[1] == 'a' && p[2] == 'c' && p[3] == 'k') ||
        (p[1] == 'A' && p[2] == 'C' && p[3] == 'K')) {
      return true;
    }
  }
  return false;
}

bool Rejected(const char* line) {
  return strchr(line, '>') == nullptr || CmpDest(line, "ID") || CmpDest(line, "CQ") ||
         HoldsAck(line);
}

}  // namespace

void CreateHistoryList() {
  pHead = nullptr;
  pTail = nullptr;
  ItemCount = 0;
  keyIndex.Clear();
}

void AddHistoryItem(const void* vp, int ttl, int maxcount) {
  const char* line = static_cast<const char*>(vp);
  if (Rejected(line)) return;

  // Everything that can be made outside the lock is made before it is taken.
  char* data = NewLine(line, strlen(line));
  if (data == nullptr) return;
  History* hp = new (std::nothrow) History{ttl, maxcount, nullptr, nullptr, data, nullptr, nullptr};
  if (hp == nullptr) {
    ReleaseLine(data);
    return;
  }
  uint64_t key = LineKey(data);

  RequestMutex(hmtxHistory, kWaitForever);
  History* same = keyIndex.Newest(key);
  if (!keyIndex.Set(key, hp)) {
    ReleaseMutex(hmtxHistory);
    ReleaseLine(data);
    delete hp;
    return;
  }
  hp->lastSame = same;
  if (same != nullptr) same->nextSame = hp;

  ++HistoryChanges;
  History* tail = pTail;
  if (tail == nullptr) {
    pHead = hp;
    pTail = hp;
    ItemCount = 1;
  } else {
    tail->next = hp;
    hp->last = tail;
    ItemCount.fetch_add(1);
    pTail = hp;
    RemoveDups(hp->data);
  }
  ReleaseMutex(hmtxHistory);
}

void RemoveDups(const char* cp) {
  History* tail = pTail;
  if (pHead.load() == tail) return;
  // Walking back from the entry before the newest, every entry whose first 5 characters differ
  // from cp's is passed over unchanged and cannot stop the walk; so only cp's chain is walked.
  History* e = keyIndex.Newest(LineKey(cp));
  if (e == tail) e = e->lastSame;
  const char* colon = strchr(cp, ':');
  for (; e != nullptr; e = e->lastSame) {
    bool equal = SameInformation(cp, colon, e->data);
    bool usedUp = false;
    if (CompareSourceCalls(cp, e->data)) {
      if (e->count > INT_MIN) --e->count;
      usedUp = e->count <= 0;
    }
    if (equal || usedUp) {
      DeleteHistoryItem(e);
      return;
    }
  }
}

void DeleteHistoryItem(History* hp) {
  if (hp == nullptr) return;
  if (hp->last != nullptr) hp->last->next = hp->next;
  if (hp->next != nullptr) hp->next->last = hp->last;
  if (hp == pHead.load()) pHead = hp->next;
  if (hp == pTail) pTail = hp->last;

  if (hp->lastSame != nullptr) hp->lastSame->nextSame = hp->nextSame;
  if (hp->nextSame != nullptr) {
    hp->nextSame->lastSame = hp->lastSame;
  } else if (hp->data != nullptr) {
    uint64_t key = LineKey(hp->data);
    if (keyIndex.Newest(key) == hp) {
      if (hp->lastSame != nullptr) {
        keyIndex.Set(key, hp->lastSame);  // the key is present: never needs memory
      } else {
        keyIndex.Erase(key);
      }
    }
  }

  if (hp->data != nullptr) ReleaseLine(hp->data);
  delete hp;
  ItemCount.fetch_sub(1);
  ++HistoryChanges;
}

int DeleteOldItems() {
  if (pHead.load() == nullptr) return 0;
  RequestMutex(hmtxHistory, kWaitForever);
  int deleted = 0;
  History* hp = pHead;
  do {
    VASSERT(hp != NULL);
    History* next = hp->next;
    if (hp->ttl > INT_MIN) --hp->ttl;
    if (hp->ttl <= 0) {
      DeleteHistoryItem(hp);
      ++deleted;
    }
    hp = next;
  } while (hp != nullptr);
  ReleaseMutex(hmtxHistory);
  return deleted;
}

size_t TakeHistorySnapshot(HistoryRecord** records, ULONG* changes) {
  *records = nullptr;
  RequestMutex(hmtxHistory, kWaitForever);
  if (changes != nullptr) *changes = HistoryChanges;
  size_t count = static_cast<size_t>(ItemCount.load() > 0 ? ItemCount.load() : 0);
  size_t filled = 0;
  if (count > 0) {
    HistoryRecord* r = static_cast<HistoryRecord*>(malloc(count * sizeof(HistoryRecord)));
    VASSERT(r != NULL);
    for (History* hp = pHead; hp != nullptr && filled < count; hp = hp->next) {
      RetainLine(hp->data);
      r[filled++] = {hp->ttl, hp->count, hp->data};
    }
    *records = r;
  }
  ReleaseMutex(hmtxHistory);
  return filled;
}

void DropHistorySnapshot(HistoryRecord* records, size_t count) {
  for (size_t i = 0; i < count; ++i) ReleaseLine(records[i].data);
  free(records);
}
