// Unit tests of the station and destination matching: CmpDest, callsign, CompareSourceCalls and
// the retention lookup, as tables of lines and expected results.
#include <gtest/gtest.h>

#include "core/globals.h"
#include "history/history.h"

namespace {

struct MatchCase {
  const char* a;
  const char* b;
  BOOL expected;
};

TEST(HistoryMatching, CmpDestNeedsTheCommaOfAPath) {
  const MatchCase cases[] = {
      {"N0CALL>ID,WIDE1-1:N0CALL/R\r\n", "ID", TRUE},   // to ID with a digipeater path
      {"N0CALL>ID:N0CALL/R\r\n", "ID", FALSE},          // to ID without a path
      {"N0CALL>APRS:}X1>ID,TCPIP:hi\r\n", "ID", TRUE},  // inside the information field
      {"N0CALL>APRS,WIDE2-2:x>ID\r\n", "ID", FALSE},    // ">ID" with no comma after it
      {"N0CALL>IDX,WIDE1-1:x\r\n", "ID", FALSE},        // a longer destination
      {"N0CALL>CQ,WIDE1-1:hello\r\n", "CQ", TRUE},
      {"N0CALL>CQ:hello\r\n", "CQ", FALSE},
      {"N0CALL>cq,WIDE1-1:hello\r\n", "CQ", FALSE},  // case-sensitive
      {">CQ,", "CQ", TRUE},
      {"", "CQ", FALSE},
  };
  for (const MatchCase& c : cases) EXPECT_EQ(c.expected, CmpDest(c.a, c.b)) << c.a;
}

TEST(HistoryMatching, CallsignIsTheWholeSourceCallUpTo14Characters) {
  const MatchCase cases[] = {
      {"N0CALL-9>APRS:x\r\n", "N0CALL-9", TRUE},
      {"N0CALL-9>APRS:x\r\n", "N0CALL", FALSE},  // another SSID
      {"N0CALL>APRS:x\r\n", "N0CALL-9", FALSE},
      {"X>N0CALL>APRS:x\r\n", "N0CALL", FALSE},                  // found, but not at the start
      {"n0call>APRS:x\r\n", "N0CALL", FALSE},                    // case-sensitive
      {"ABCDEFGHIJKLMN>APRS:x\r\n", "ABCDEFGHIJKLMN", TRUE},     // 14 characters
      {"ABCDEFGHIJKLMNO>APRS:x\r\n", "ABCDEFGHIJKLMNO", FALSE},  // 15 characters
      {">APRS:x\r\n", "", TRUE},  // an empty name matches a line opening ">"
      {"N0CALL>APRS:x\r\n", "", FALSE},
      {"N0CALL", "N0CALL", FALSE},  // no ">" at all
  };
  for (const MatchCase& c : cases) EXPECT_EQ(c.expected, callsign(c.a, c.b)) << c.a << " / " << c.b;
}

TEST(HistoryMatching, CompareSourceCallsLooksAtTenCharactersOfTheSecondLine) {
  const MatchCase cases[] = {
      {"ABCDEFGHI>APRS:1\r\n", "ABCDEFGHI>APRS:2\r\n", TRUE},     // 9 characters
      {"ABCDEFGHIJ>APRS:1\r\n", "ABCDEFGHIJ>APRS:2\r\n", FALSE},  // 10: not even itself
      {"N0CAL>APRS:1\r\n", "N0CALL>APRS:2\r\n", FALSE},           // one more character ...
      {"N0CALL>APRS:1\r\n", "N0CAL>APRS:2\r\n", FALSE},           // ... in both orders
      {"N0CALL>APRS:1\r\n", "N0CALL>BEACON,WIDE1-1:2\r\n", TRUE},
      {"AB>APRS:1\r\n", "AB>CQ:2\r\n", TRUE},
      {"N0CALL>APRS:1\r\n", "N0CALL", FALSE},  // no ">" in the second
      {"N0CALL>APRS:1\r\n", "", FALSE},
      {">APRS:1\r\n", ">X:2\r\n", TRUE},  // empty source calls
  };
  for (const MatchCase& c : cases) {
    EXPECT_EQ(c.expected, CompareSourceCalls(c.a, c.b)) << c.a << " / " << c.b;
  }
}

TEST(HistoryMatching, RetentionOfTheBuiltInStationsAndOthers) {
  struct Case {
    const char* line;
    int maxAge;
    int maxCount;
  } const cases[] = {
      {"QX7RBN-9>APRS:!4903.50N/07201.75W-\r\n", 120, 30},
      {"QZ8VM-9>APRS,WIDE1-1:>status\r\n", 5760, 15},
      {"QX7RBN-8>APRS:x\r\n", 30, 7},  // other SSIDs and no SSID
      {"QX7RBN>APRS:x\r\n", 30, 7},
      {"QZ8VM-10>APRS:x\r\n", 30, 7},
      {"N0CALL>APRS:}QX7RBN-9>APRS:relayed\r\n", 30, 7},  // the call further on in the line
      {"N0CALL>APRS,QZ8VM-9>x:y\r\n", 30, 7},
      {"", 30, 7},
  };
  for (const Case& c : cases) {
    int maxAge = -5;
    int maxCount = -5;
    GetMaxAgeAndCount(c.line, &maxAge, &maxCount);
    EXPECT_EQ(c.maxAge, maxAge) << c.line;
    EXPECT_EQ(c.maxCount, maxCount) << c.line;
  }
}

}  // namespace
