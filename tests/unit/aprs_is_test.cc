// Recognition of APRS-IS login lines and the comment lines sent to such sessions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/globals.h"

// Each row gives a line, whether ParseAprsIsLogin must take it, and the call and software it must
// yield. The refused rows break one condition at a time: upper-case "USER", "version" for "vers",
// "vers" before "pass", no "vers", a packet header in front, or a control character in the call.
TEST(AprsIsLogin, RecognisesLoginLinesOnly) {
  struct Case {
    const char* line;
    bool login;
    const char* call;
    const char* software;
  } cases[] = {
      {"user N0CALL pass -1 vers xastir 2.1.8", true, "N0CALL", "xastir 2.1.8"},
      {"user N0CALL-10 pass 12345 vers aprx 2.9.1 filter r/52/13/50", true, "N0CALL-10",
       "aprx 2.9.1"},
      {"user N0CALL pass -1 vers", true, "N0CALL", ""},
      {"user  N0CALL\tpass -1  vers igate filter m/10", true, "N0CALL", "igate"},
      {"USER N0CALL pass -1 vers x 1", false, "", ""},
      {"user N0CALL pass -1 version x 1", false, "", ""},
      {"user N0CALL vers x pass -1", false, "", ""},
      {"user N0CALL pass -1", false, "", ""},
      {"N0CALL>APRS:user N0CALL pass -1 vers x 1", false, "", ""},
      {"user N0\x1b[2J pass -1 vers x 1", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    AprsIsLogin login;
    // Zeroing first keeps stack contents out of the string comparisons below.
    memset(&login, 0, sizeof login);
    // Only the exact value TRUE counts as accepted here; another nonzero BOOL would fail the login
    // rows.
    EXPECT_EQ(c.login, ParseAprsIsLogin(c.line, strlen(c.line), &login) == TRUE) << c.line;
    if (c.login) {
      EXPECT_STREQ(c.call, login.call) << c.line;
      EXPECT_STREQ(c.software, login.software) << c.line;
    }
  }
}

TEST(AprsIsLogin, LongCallIsCutAndPasscodeNeverKept) {
  std::string call(40, 'A');
  std::string line = "user " + call + " pass 98765 vers x 1 filter secret";
  AprsIsLogin login;
  ASSERT_TRUE(ParseAprsIsLogin(line.data(), line.size(), &login));
  // Of the 40 letters 31 remain.
  EXPECT_EQ(std::string(31, 'A'), login.call);
  // Copying the struct's raw bytes by length searches past zero bytes, so a passcode in whichever
  // field would show.
  std::string kept(reinterpret_cast<const char*>(&login), sizeof login);
  EXPECT_EQ(std::string::npos, kept.find("98765"));
  EXPECT_EQ(std::string::npos, kept.find("secret"));
}

TEST(AprsIsLogin, CommentLines) {
  char out[128];
  size_t n = ComposeLogresp(out, sizeof out, "N0CALL");
  EXPECT_EQ("# logresp N0CALL unverified, server vantorel\r\n", std::string(out, n));
  n = ComposeKeepalive(out, sizeof out);
  EXPECT_EQ(std::string("# vantorel ") + VANTOREL_VERSION + "\r\n", std::string(out, n));
}
