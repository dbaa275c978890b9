// Helpers shared by the history unit tests: a clean history with its own lock, and the list as
// plain values with its links checked.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/globals.h"
#include "history/history.h"

// The whole file at path, byte for byte.
inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the file at path with bytes.
inline void Spit(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

struct HistoryEntry {
  std::string line;
  int ttl;
  int count;
  bool operator==(const HistoryEntry& o) const {
    return line == o.line && ttl == o.ttl && count == o.count;
  }
};

inline std::ostream& operator<<(std::ostream& os, const HistoryEntry& e) {
  return os << "{" << e.ttl << " " << e.count << " " << testing::PrintToString(e.line) << "}";
}

// Deletes every entry and gives the history a lock of its own (other tests may have left
// hmtxHistory pointing anywhere).
inline void ResetHistory() {
  static RecursiveMutex* mutex = new RecursiveMutex;
  hmtxHistory = mutex;
  while (pHead.load() != nullptr) DeleteHistoryItem(pHead.load());
  CreateHistoryList();
}

// Checks the links of the list, ItemCount, and that each entry's same-prefix links name its
// nearest older and newer entries with equal first 5 characters.
inline testing::AssertionResult HistoryIsSound() {
  std::vector<History*> nodes;
  History* older = nullptr;
  for (History* hp = pHead; hp != nullptr; hp = hp->next) {
    if (hp->last != older) return testing::AssertionFailure() << "bad last link";
    nodes.push_back(hp);
    older = hp;
  }
  if (pTail != older) return testing::AssertionFailure() << "pTail is not the newest";
  if (static_cast<int>(nodes.size()) != ItemCount) {
    return testing::AssertionFailure() << nodes.size() << " entries, ItemCount " << ItemCount;
  }
  std::map<std::string, History*> newestOf;
  for (History* hp : nodes) {
    std::string key(hp->data, strnlen(hp->data, 5));
    History* prev = newestOf.count(key) ? newestOf[key] : nullptr;
    if (hp->lastSame != prev) return testing::AssertionFailure() << "bad lastSame " << hp->data;
    if (prev != nullptr && prev->nextSame != hp) return testing::AssertionFailure() << "nextSame";
    newestOf[key] = hp;
  }
  for (auto& [key, hp] : newestOf) {
    if (hp->nextSame != nullptr) return testing::AssertionFailure() << "newest has nextSame";
  }
  return testing::AssertionSuccess();
}

// The list, oldest first.
inline std::vector<HistoryEntry> HistoryEntries() {
  std::vector<HistoryEntry> out;
  for (History* hp = pHead; hp != nullptr; hp = hp->next)
    out.push_back({hp->data, hp->ttl, hp->count});
  return out;
}

class HistoryTest : public testing::Test {
 protected:
  void SetUp() override { ResetHistory(); }
  void TearDown() override {
    EXPECT_TRUE(HistoryIsSound());
    ResetHistory();
  }
};
