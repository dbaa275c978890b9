// The last known position of each station, for the m/, f/ and t/.../call/km filters: a ring of
// entries made once, the newest note last, with an open-addressing index over their keys.
// Written by one thread; read by any while none writes.
#include <cstring>

#include "filter/filter.h"

namespace {

constexpr size_t kMaxKey = 15;

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Writes call (n bytes) upper-cased and cut to kMaxKey bytes into key; returns its length.
size_t MakeKey(const char* call, size_t n, char* key) {
  if (n > kMaxKey) n = kMaxKey;
  for (size_t i = 0; i < n; ++i) key[i] = Upper(call[i]);
  return n;
}

uint32_t HashOf(const char* key, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) {
    h ^= static_cast<unsigned char>(key[i]);
    h *= 16777619u;
  }
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  return h;
}

// The slot of index that holds key (n bytes, hash h), *found then TRUE; else the free slot
// where the search ended. The index is never full (it has at least twice the entries' slots).
template <class E>
size_t Probe(const std::vector<uint32_t>& index, const std::vector<E>& entries, const char* key,
             size_t n, uint32_t h, bool* found) {
  size_t mask = index.size() - 1;
  for (size_t slot = h & mask;; slot = (slot + 1) & mask) {
    uint32_t at = index[slot];
    if (at == 0) {
      *found = false;
      return slot;
    }
    const E& e = entries[at - 1];
    if (e.hash == h && e.length == n && memcmp(e.key, key, n) == 0) {
      *found = true;
      return slot;
    }
  }
}

// Empties slot of index, moving later entries of the same run back so that every entry stays
// reachable from its home slot.
template <class E>
void Unlink(std::vector<uint32_t>* index, const std::vector<E>& entries, size_t slot) {
  size_t mask = index->size() - 1;
  size_t hole = slot;
  for (size_t j = (hole + 1) & mask; (*index)[j] != 0; j = (j + 1) & mask) {
    size_t home = entries[(*index)[j] - 1].hash & mask;
    bool homeBetween = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
    if (!homeBetween) {
      (*index)[hole] = (*index)[j];
      hole = j;
    }
  }
  (*index)[hole] = 0;
}

// The slots of the index for capacity entries: a power of two, at least twice as many.
size_t IndexSlots(size_t capacity) {
  size_t slots = 2;
  while (slots < 2 * capacity) slots *= 2;
  return slots;
}

}  // namespace

PositionTable::PositionTable(size_t capacity)
    : entries_(capacity > 0 ? capacity : 1), index_(IndexSlots(entries_.size())) {}

void PositionTable::Note(const char* line, const AprsPacket& packet) {
  if (!packet.header || !packet.hasPosition) return;
  AprsSpan s = packet.source;
  if ((packet.kinds & (kAprsObject | kAprsItem)) != 0 && packet.name.length > 0) {
    s = packet.name;
  } else if ((packet.kinds & kAprsThirdParty) != 0 && packet.innerSource.length > 0) {
    s = packet.innerSource;
  }
  char key[kMaxKey];
  size_t n = MakeKey(line + s.offset, s.length, key);
  if (n == 0) return;
  uint32_t h = HashOf(key, n);
  bool found = false;
  // A station noted again leaves its old place: the ring stays in the order of the last notes,
  // so the entry overwritten when the table is full is the one noted longest ago.
  size_t slot = Probe(index_, entries_, key, n, h, &found);
  if (found) {
    size_t at = index_[slot] - 1;
    Unlink(&index_, entries_, slot);
    entries_[at].length = 0;
    --size_;
  }
  Entry& e = entries_[next_];
  if (e.length != 0) {
    Unlink(&index_, entries_, Probe(index_, entries_, e.key, e.length, e.hash, &found));
    --size_;
  }
  memcpy(e.key, key, n);
  e.length = static_cast<uint8_t>(n);
  e.hash = h;
  e.latitude = packet.latitude;
  e.longitude = packet.longitude;
  index_[Probe(index_, entries_, key, n, h, &found)] = static_cast<uint32_t>(next_ + 1);
  ++size_;
  next_ = (next_ + 1) % entries_.size();
}

bool PositionTable::Find(const char* call, size_t n, double* latitude, double* longitude) const {
  char key[kMaxKey];
  n = MakeKey(call, n, key);
  if (n == 0) return false;
  bool found = false;
  size_t slot = Probe(index_, entries_, key, n, HashOf(key, n), &found);
  if (!found) return false;
  const Entry& e = entries_[index_[slot] - 1];
  *latitude = e.latitude;
  *longitude = e.longitude;
  return true;
}

size_t PositionTable::Size() const { return size_; }
