// Unit tests of the history list: the filters, the duplicate walk, the expiry pass, and a
// differential test of the indexed duplicate walk against a plain walk over the whole list.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "history/history.h"
#include "history_test_util.h"

namespace {

using Entries = std::vector<HistoryEntry>;

TEST_F(HistoryTest, FiltersDropNonPacketsIdCqAndAcks) {
  struct Case {
    const char* line;
    bool kept;
  } const cases[] = {
      {"no packet here\r\n", false},
      {"N0CALL>ID,WIDE1-1:N0CALL/R\r\n", false},
      {"N0CALL>CQ,WIDE1-1:hello\r\n", false},
      {"N0CALL>APRS::N1CALL   :ack12\r\n", false},
      {"N0CALL>APRS::N1CALL   :ACK12\r\n", false},
      {"N0CALL>APRS::N1CALL   :Ack12\r\n", true},  // only lower or upper case is an ack
      {"N0CALL>ID:N0CALL/R\r\n", true},            // to ID without a path
      {"N0CALL>CQ:hello\r\n", true},
      {"N0CALL>APRS:}X1>ID,TCPIP:relayed\r\n", false},  // ">ID," in the information field
  };
  for (const Case& c : cases) {
    ResetHistory();
    AddHistoryItem(c.line, 30, 7);
    EXPECT_EQ(c.kept ? 1 : 0, ItemCount.load()) << c.line;
    if (c.kept) {
      EXPECT_EQ((Entries{{c.line, 30, 7}}), HistoryEntries());
    }
  }
}

TEST_F(HistoryTest, RepeatedLineMovesToTheNewestPositionWithTheNewValues) {
  AddHistoryItem("AA1AA>APRS:!pos1\r\n", 30, 7);
  AddHistoryItem("BB1BB>APRS:!pos2\r\n", 30, 7);
  ASSERT_EQ(2, ItemCount.load());
  AddHistoryItem("AA1AA>APRS:!pos1\r\n", 12, 3);
  EXPECT_EQ(2, ItemCount.load());
  EXPECT_EQ((Entries{{"BB1BB>APRS:!pos2\r\n", 30, 7}, {"AA1AA>APRS:!pos1\r\n", 12, 3}}),
            HistoryEntries());
}

TEST_F(HistoryTest, AllowanceKeepsTheStationsLastPackets) {
  for (int i = 1; i <= 8; ++i) {
    AddHistoryItem(("N0CALL-9>APRS:>status " + std::to_string(i) + "\r\n").c_str(), 30, 7);
    EXPECT_EQ(i <= 7 ? i : 7, ItemCount.load());
  }
  Entries expected;
  for (int i = 2; i <= 8; ++i) {
    expected.push_back({"N0CALL-9>APRS:>status " + std::to_string(i) + "\r\n", 30, i - 1});
  }
  EXPECT_EQ(expected, HistoryEntries());
}

TEST_F(HistoryTest, DuplicateWalkRules) {
  // Same first 5 characters, other source call, same information: the older one goes.
  AddHistoryItem("DB0XY-1>APRS,WIDE1-1:!pos\r\n", 30, 7);
  AddHistoryItem("DB0XY-2>APRS:!pos\r\n", 20, 5);
  EXPECT_EQ((Entries{{"DB0XY-2>APRS:!pos\r\n", 20, 5}}), HistoryEntries());

  // Same source call, other information: the older one stays, its allowance lowered; with
  // another source call it is not lowered.
  ResetHistory();
  AddHistoryItem("DB0XY-1>APRS:!one\r\n", 30, 7);
  AddHistoryItem("DB0XY-2>APRS:!two\r\n", 30, 7);
  AddHistoryItem("DB0XY-1>APRS:!three\r\n", 30, 7);
  EXPECT_EQ((Entries{{"DB0XY-1>APRS:!one\r\n", 30, 6},
                     {"DB0XY-2>APRS:!two\r\n", 30, 7},
                     {"DB0XY-1>APRS:!three\r\n", 30, 7}}),
            HistoryEntries());

  // The walk ends at its deletion: entries older than the deleted one are not lowered.
  ResetHistory();
  AddHistoryItem("N0CALL>APRS:!p0\r\n", 30, 7);
  AddHistoryItem("N0CALL>APRS:!p1\r\n", 30, 7);
  AddHistoryItem("N0CALL>APRS:!p2\r\n", 30, 7);
  AddHistoryItem("N0CALL>APRS:!p1\r\n", 30, 7);
  EXPECT_EQ((Entries{{"N0CALL>APRS:!p0\r\n", 30, 5},  // lowered by p1 and p2 only
                     {"N0CALL>APRS:!p2\r\n", 30, 6},
                     {"N0CALL>APRS:!p1\r\n", 30, 7}}),
            HistoryEntries());

  // An allowance at the bottom of the int range is used up without overflowing.
  ResetHistory();
  AddHistoryItem("N0CALL>APRS:!a\r\n", 30, INT_MIN);
  AddHistoryItem("N0CALL>APRS:!b\r\n", 30, 7);
  EXPECT_EQ((Entries{{"N0CALL>APRS:!b\r\n", 30, 7}}), HistoryEntries());
}

TEST_F(HistoryTest, ExpiryPassesCountDownTheTimeToLive) {
  EXPECT_EQ(0, DeleteOldItems());
  const int ttls[] = {1, 30, 0, -3, INT_MIN, 2};
  for (int ttl : ttls) {
    AddHistoryItem(("ST" + std::to_string(ttl + 10) + ">APRS:x\r\n").c_str(), ttl, 7);
  }
  ASSERT_EQ(6, ItemCount.load());
  EXPECT_EQ(4, DeleteOldItems());  // 1, 0, -3 and INT_MIN
  EXPECT_EQ(1, DeleteOldItems());  // 2
  for (int pass = 3; pass < 30; ++pass) EXPECT_EQ(0, DeleteOldItems()) << pass;
  EXPECT_EQ((Entries{{"ST40>APRS:x\r\n", 1, 7}}), HistoryEntries());
  EXPECT_EQ(1, DeleteOldItems());
  EXPECT_EQ(nullptr, pHead.load());
  EXPECT_EQ(nullptr, pTail);
  EXPECT_EQ(0, DeleteOldItems());
}

TEST_F(HistoryTest, EmptyHistoryPassTakesNoLock) {
  std::promise<void> held;
  std::promise<void> done;
  std::thread holder([&] {
    RequestMutex(hmtxHistory, kWaitForever);
    held.set_value();
    done.get_future().wait();
    ReleaseMutex(hmtxHistory);
  });
  held.get_future().wait();
  auto pass = std::async(std::launch::async, [] { return DeleteOldItems(); });
  auto replay = std::async(std::launch::async, [] { return SendHistory(-1); });
  bool passed = pass.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  bool replayed = replay.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  done.set_value();
  holder.join();
  ASSERT_TRUE(passed);
  ASSERT_TRUE(replayed);
  EXPECT_EQ(0, pass.get());
  EXPECT_EQ(0, replay.get());
}

// ---- Differential test: the duplicate walk exactly as its rules read, over the whole list ----

// A plain history: a vector in arrival order, every rule applied literally.
class PlainHistory {
 public:
  void Add(const std::string& line, int ttl, int maxcount) {
    const char* s = line.c_str();
    if (strchr(s, '>') == nullptr || strstr(s, ">ID,") != nullptr || strstr(s, ">CQ,") != nullptr ||
        strstr(s, ":ack") != nullptr || strstr(s, ":ACK") != nullptr) {
      return;
    }
    entries_.push_back({line, ttl, maxcount});
    if (entries_.size() == 1) return;
    // The walk from the entry before the newest towards the oldest.
    const char* cp = entries_.back().line.c_str();
    const char* colon = strchr(cp, ':');
    bool usedUp = false;
    bool equal = false;
    size_t i = entries_.size() - 2;
    for (;;) {
      HistoryEntry& e = entries_[i];
      const char* es = e.line.c_str();
      if (strncmp(cp, es, 5) != 0) {
        equal = false;
      } else {
        const char* ecolon = strchr(es, ':');
        if (colon != nullptr && ecolon != nullptr) {
          equal = strcmp(colon, ecolon) == 0;
        } else {
          equal = strcmp(cp, es) == 0;
        }
        if (SameSource(cp, es)) {
          if (e.count > INT_MIN) --e.count;
          usedUp = e.count <= 0;
        }
      }
      if (equal || usedUp || i == 0) break;
      --i;
    }
    if (equal || usedUp) entries_.erase(entries_.begin() + static_cast<long>(i));
  }

  int Expire() {
    int deleted = 0;
    for (size_t i = 0; i < entries_.size();) {
      HistoryEntry& e = entries_[i];
      if (e.ttl > INT_MIN) --e.ttl;
      if (e.ttl <= 0) {
        entries_.erase(entries_.begin() + static_cast<long>(i));
        ++deleted;
      } else {
        ++i;
      }
    }
    return deleted;
  }

  const Entries& entries() const { return entries_; }

 private:
  // s1 begins with the source call of s2 (found within its first 10 characters) and ">".
  static bool SameSource(const char* s1, const char* s2) {
    char call[12] = {};
    strncpy(call, s2, 10);
    char* gt = strchr(call, '>');
    if (gt == nullptr) return false;
    *gt = '\0';
    std::string pattern = std::string(call) + ">";
    if (strlen(call) > 14) return false;
    return strstr(s1, pattern.c_str()) == s1;
  }

  Entries entries_;
};

// Where the real list and the plain one first differ, or "".
std::string Difference(const Entries& plain) {
  size_t i = 0;
  History* hp = pHead;
  for (; hp != nullptr && i < plain.size(); hp = hp->next, ++i) {
    if (plain[i].line != hp->data || plain[i].ttl != hp->ttl || plain[i].count != hp->count) {
      return "entry " + std::to_string(i) + ": plain " + testing::PrintToString(plain[i]) +
             ", real " + testing::PrintToString(HistoryEntry{hp->data, hp->ttl, hp->count});
    }
  }
  if (hp != nullptr || i != plain.size() || ItemCount != static_cast<int>(plain.size())) {
    return "lengths: plain " + std::to_string(plain.size()) + ", ItemCount " +
           std::to_string(ItemCount);
  }
  return "";
}

// A random packet stream: a few hundred stations, calls of 2 to 12 characters (many sharing
// their first 5), repeats, acks, ID and CQ packets, lines without ":" or without ">".
class PacketStream {
 public:
  explicit PacketStream(unsigned seed) : rng_(seed) {
    const char* groups[] = {"DB0XY", "DL1AB", "OE3XX", "N0CAL", "K1ABC"};
    const char* tails[] = {"", "-1", "-2", "-9", "-10", "C", "CD-15"};
    for (const char* g : groups) {
      for (const char* t : tails) calls_.push_back(std::string(g) + t);
    }
    const char* shorts[] = {"AB", "K1A", "W1AW", "AB1", "KA"};
    for (const char* s : shorts) calls_.push_back(s);
    calls_.push_back("LONGCALL1-1");
    calls_.push_back("ABCDEFGHIJ");
    calls_.push_back("ABCDEFGHI");
    while (calls_.size() < 300) {
      std::string c = "S";
      c += std::to_string(Pick(10));
      c += Letters(1 + Pick(3));
      if (Pick(2) == 0) {
        c += '-';
        c += std::to_string(1 + Pick(15));
      }
      calls_.push_back(c);
    }
  }

  std::string Next() {
    if (Pick(200) == 0) return "garbage without a greater-than sign\r\n";
    const std::string& call = calls_[Pick(calls_.size())];
    std::string& last = last_[call];
    if (!last.empty() && Pick(6) == 0) return last;  // the station repeats itself
    const char* dests[] = {"APRS", "APRS", "APU25N", "BEACON", "ID", "CQ"};
    const char* paths[] = {"", ",WIDE1-1", ",WIDE2-2,qAR,DB0ABC"};
    std::string line = call + ">" + dests[Pick(6)] + paths[Pick(3)];
    switch (Pick(10)) {
      case 0:
        line += ":>status " + std::to_string(Pick(4));
        break;
      case 1:
        line += "::DL1ABC   :msg{" + std::to_string(Pick(5));
        break;
      case 2:
        line += std::string("::DL1ABC   :") +
                (Pick(3) == 0 ? "ack"
                 : Pick(2)    ? "ACK"
                              : "Ack") +
                std::to_string(Pick(5));
        break;
      case 3:
        line += ":}X1>ID,TCPIP:relayed";
        break;
      case 4:
        break;  // no information field at all
      default:
        line += ":!49" + std::to_string(Pick(3)) + "N/007" + std::to_string(Pick(3)) + "E-";
    }
    if (Pick(20) != 0) line += "\r\n";
    last = line;
    return line;
  }

  int Ttl() {
    const int values[] = {30, 30, 30, 30, 1, 2, 3, 10, 0, -1, 120};
    return values[Pick(11)];
  }
  int Count() {
    const int values[] = {7, 7, 7, 7, 1, 2, 3, 0, -1, 15, 30};
    return values[Pick(11)];
  }
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

 private:
  std::string Letters(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>('A' + Pick(26));
    return s;
  }
  std::mt19937 rng_;
  std::vector<std::string> calls_;
  std::map<std::string, std::string> last_;
};

TEST_F(HistoryTest, IndexedWalkMatchesThePlainWalk) {
  for (unsigned seed : {1u, 2u}) {
    ResetHistory();
    PacketStream stream(seed);
    PlainHistory plain;
    size_t maxSize = 0;
    for (int step = 0; step < 8000; ++step) {
      if (stream.Pick(40) == 0) {
        int deleted = DeleteOldItems();
        ASSERT_EQ(plain.Expire(), deleted) << "seed " << seed << " step " << step;
      } else {
        std::string line = stream.Next();
        int ttl = stream.Ttl();
        int count = stream.Count();
        plain.Add(line, ttl, count);
        AddHistoryItem(line.c_str(), ttl, count);
      }
      std::string diff = Difference(plain.entries());
      ASSERT_EQ("", diff) << "seed " << seed << " step " << step;
      if (step % 500 == 0) {
        ASSERT_TRUE(HistoryIsSound()) << "step " << step;
      }
      maxSize = std::max(maxSize, plain.entries().size());
    }
    EXPECT_GT(maxSize, 300u);  // the stream did build a long list
  }
}

}  // namespace
