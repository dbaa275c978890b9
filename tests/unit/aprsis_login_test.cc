// Recognition of APRS-IS login lines and the comment lines sent to such sessions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "aprsis/aprsis.h"

// A line reads as a login wherever "user CALL pass" stands in it, in any case and whatever
// its words hold; it parses as the login only from where that begins.
TEST(AprsIsLogin, FindsEveryLineThatHoldsALogin) {
  const size_t no = kNoLogin;
  struct Case {
    const char* line;
    size_t at;
    const char* call;
    const char* software;
    BOOL filter;  // a word after the passcode is "filter"
  } cases[] = {
      {"user N0CALL pass -1 vers xastir 2.1.8", 0, "N0CALL", "xastir 2.1.8", FALSE},
      {"user N0CALL-10 pass 12345 vers aprx 2.9.1 filter r/52/13/50", 0, "N0CALL-10", "aprx 2.9.1",
       TRUE},
      {"user N0CALL pass -1 vers", 0, "N0CALL", "", FALSE},
      {"user  N0CALL\tpass -1  vers igate filter m/10", 0, "N0CALL", "igate", TRUE},
      {"USER N0CALL PASS -1 VERS x 1 FILTER", 0, "N0CALL", "x 1", TRUE},
      {"user N0CALL pass -1 version x 1", 0, "N0CALL", "", FALSE},
      {"user N0CALL pass -1 filter b/N0CALL", 0, "N0CALL", "", TRUE},
      {"user N0CALL pass -1 vers filterclient 1 filters", 0, "N0CALL", "filterclient 1", FALSE},
      {"user N0CALL pass -1", 0, "N0CALL", "", FALSE},
      {"user filter pass filter", 0, "filter", "", FALSE},
      {"user N0CALL pass", 0, "N0CALL", "", FALSE},
      {"user N0\x1b[2J pass -1 vers x\x07 1", 0, "N0\x1b[2J", "x\x07 1", FALSE},
      {"\x01\x02user N0CALL pass 1 vers x 1", 2, "N0CALL", "x 1", FALSE},
      {"\x7f{\x18user N0CALL pass 1 vers x 1", 3, "N0CALL", "x 1", FALSE},
      {"N0CALL>APRS:user N0CALL pass -1 vers x 1", 12, "N0CALL", "x 1", FALSE},
      {"# note user N0CALL pass 5", 7, "N0CALL", "", FALSE},
      {"user N0CALL vers x pass -1", no, "", "", FALSE},
      {"superuser N0CALL pass -1", no, "", "", FALSE},
      {"user N0CALL passport 1", no, "", "", FALSE},
      {"users N0CALL pass 1", no, "", "", FALSE},
      {"N0CALL>APRS:!5230.00N/01330.00E-user", no, "", "", FALSE},
      {"", no, "", "", FALSE},
  };
  for (const Case& c : cases) {
    size_t length = strlen(c.line);
    EXPECT_EQ(c.at, FindAprsIsLogin(c.line, length)) << c.line;
    AprsIsLogin login;
    memset(&login, 0, sizeof login);
    EXPECT_EQ(c.at == 0, ParseAprsIsLogin(c.line, length, &login) == TRUE) << c.line;
    if (c.at == no) continue;
    ASSERT_TRUE(ParseAprsIsLogin(c.line + c.at, length - c.at, &login)) << c.line;
    EXPECT_STREQ(c.call, login.call) << c.line;
    EXPECT_STREQ(c.software, login.software) << c.line;
    EXPECT_EQ(c.filter, login.filter) << c.line;
  }
}

TEST(AprsIsLogin, LongCallIsCutAndPasscodeNeverKept) {
  std::string call(40, 'A');
  std::string line = "user " + call + " pass 98765 vers x 1 filter secret";
  AprsIsLogin login;
  ASSERT_TRUE(ParseAprsIsLogin(line.data(), line.size(), &login));
  EXPECT_EQ(std::string(31, 'A'), login.call);
  std::string kept(reinterpret_cast<const char*>(&login), sizeof login);
  EXPECT_EQ(std::string::npos, kept.find("98765"));
  EXPECT_EQ(std::string::npos, kept.find("secret"));
}

TEST(AprsIsLogin, CommentLines) {
  char out[128];
  size_t n = ComposeLogresp(out, sizeof out, "N0CALL", FALSE, "vantorel");
  EXPECT_EQ("# logresp N0CALL unverified, server vantorel\r\n", std::string(out, n));
  n = ComposeKeepalive(out, sizeof out);
  EXPECT_EQ(std::string("# vantorel ") + VANTOREL_VERSION + "\r\n", std::string(out, n));
}
