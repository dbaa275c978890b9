// The duplicate check of an APRS-IS server's passed lines.
#include <gtest/gtest.h>

#include <string>

#include "aprsis/aprsis.h"

using namespace std::string_literals;

namespace {

bool Check(DupeCheck* d, const std::string& line, int64_t nowMs) {
  return d->IsDuplicate(line.data(), line.size(), nowMs);
}

}  // namespace

// One check, line after line, with a 30 s window.
TEST(DupeCheck, SameSourceDestinationAndInformationWithinTheWindow) {
  struct Step {
    std::string line;
    int64_t nowMs;
    bool duplicate;
  } steps[] = {
      {"K1ABC>APRS,WIDE1-1:!5230.00N/01330.00E-", 1000, false},
      {"K1ABC>APRS,WIDE1-1:!5230.00N/01330.00E-", 1000, true},
      {"K1ABC>APRS,WIDE2-2*,qAR,N0CALL:!5230.00N/01330.00E-", 20000, true},
      {"K1ABC>APRS:!5230.00N/01330.00E-", 30999, true},
      // Differing information, destination or source; the border between them counts too.
      {"K1ABC>APRS,WIDE1-1:!5230.00N/01330.00E>", 2000, false},
      {"K1ABC>APZ,WIDE1-1:!5230.00N/01330.00E-", 2000, false},
      {"K1ABD>APRS,WIDE1-1:!5230.00N/01330.00E-", 2000, false},
      {"K1AB>CAPRS:x", 2000, false},
      {"K1ABC>APRS:x", 2000, false},
      {"K1ABC>APRS:a\0b"s, 2000, false},
      {"K1ABC>APRS:a\0c"s, 2000, false},
      {"K1ABC>APRS:a\0b"s, 2001, true},
      {"K1ABC>APRS:a\xff"s, 2001, false},
      // Lines that are no packets are never duplicates.
      {"no packet", 3000, false},
      {"no packet", 3000, false},
      {"K1ABC:x>y", 3000, false},
      {"K1ABC:x>y", 3000, false},
      {">APRS:x", 3000, false},
      {">APRS:x", 3000, false},
      // At the end of the window the line passes again, and its window starts over.
      {"K1ABC>APRS,WIDE1-1:!5230.00N/01330.00E-", 31000, false},
      {"K1ABC>APRS,WIDE1-1:!5230.00N/01330.00E-", 60999, true},
      {"K1ABC>APRS,WIDE1-1:!5230.00N/01330.00E-", 61000, false},
  };
  DupeCheck d(30000, 64);
  for (const Step& s : steps) EXPECT_EQ(s.duplicate, Check(&d, s.line, s.nowMs)) << s.line;
}

TEST(DupeCheck, NoWindowPassesEverything) {
  for (int64_t window : {0, -1}) {
    DupeCheck d(window);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(Check(&d, "K1ABC>APRS:x", 0));
  }
}

// A table holds every line it was made for; overfilled, the newest lines still count and
// nothing breaks.
TEST(DupeCheck, FullTable) {
  auto line = [](int i) { return "K1ABC>APRS:" + std::to_string(i); };
  DupeCheck roomy(30000, 1000);  // 1024 slots
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(Check(&roomy, line(i), i));
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(Check(&roomy, line(i), 200)) << i;

  // Eight slots are one probe window: the whole table, whatever the fingerprints.
  DupeCheck eight(100, 8);
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(Check(&eight, line(i), i));
  EXPECT_FALSE(Check(&eight, line(8), 50));  // takes the place of the oldest, line 0
  for (int i = 1; i <= 8; ++i) EXPECT_TRUE(Check(&eight, line(i), 60)) << i;
  // At 104 lines 1 to 4 are out of the window: their slots are free, the others still count,
  // and new lines take the free slots alone.
  for (int i = 5; i <= 8; ++i) EXPECT_TRUE(Check(&eight, line(i), 104)) << i;
  for (int i = 9; i <= 12; ++i) EXPECT_FALSE(Check(&eight, line(i), 104)) << i;
  for (int i = 5; i <= 12; ++i) EXPECT_TRUE(Check(&eight, line(i), 104)) << i;
  EXPECT_FALSE(Check(&eight, line(0), 104));

  for (size_t slots : {0, 1, 3, 8}) {
    DupeCheck tiny(30000, slots);
    for (int i = 0; i < 1000; ++i) {
      EXPECT_FALSE(Check(&tiny, line(i), i)) << slots << " " << i;
      EXPECT_TRUE(Check(&tiny, line(i), i)) << slots << " " << i;
    }
    // Everything is out of the window by now.
    for (int i = 0; i < 1000; ++i) EXPECT_FALSE(Check(&tiny, line(i), 100000)) << slots;
  }
}
