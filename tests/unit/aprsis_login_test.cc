// Recognition of APRS-IS login lines and the comment lines sent to such sessions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "aprsis/aprsis.h"

// A line reads as a login wherever "user CALL pass" stands in it, in any case and whatever
// its words hold; it parses as the login only from where that begins.
TEST(AprsIsLogin, FindsEveryLineThatHoldsALogin) {
  // Short name for the table: the value FindAprsIsLogin gives for a line without a login.
  const size_t no = kNoLogin;
  // The offset counts bytes from the start of the line: in "N0CALL>APRS:user ..." the header takes
  // 12 bytes, so the login is at 12. "user" and "pass" must be whole words, hence no login in
  // "superuser", "users" or "passport", and a call must stand directly between them. A missing
  // "vers", or "version" in its place, only leaves the software empty.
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
    // Parsing from the start of the line succeeds only for rows at offset 0. The comparison relies
    // on kNoLogin differing from 0, so that rows without a login are expected to fail here too.
    EXPECT_EQ(c.at == 0, ParseAprsIsLogin(c.line, length, &login) == TRUE) << c.line;
    // This must come before the pointer arithmetic below: adding kNoLogin to the line would point
    // outside it.
    if (c.at == no) continue;
    // The same line, cut at the offset found, now has to parse. ASSERT leaves the test on failure,
    // so the checks below never read fields of a login that was refused.
    ASSERT_TRUE(ParseAprsIsLogin(c.line + c.at, length - c.at, &login)) << c.line;
    EXPECT_STREQ(c.call, login.call) << c.line;
    EXPECT_STREQ(c.software, login.software) << c.line;
    // Only a whole word after the passcode sets the flag: "user filter pass filter" has the word
    // as call and as passcode and stays FALSE, as do "filterclient" and "filters".
    EXPECT_EQ(c.filter, login.filter) << c.line;
  }
}

TEST(AprsIsLogin, LongCallIsCutAndPasscodeNeverKept) {
  std::string call(40, 'A');
  // The passcode and the filter word occur nowhere else in the line, so finding either in the
  // struct can only mean that it was copied there.
  std::string line = "user " + call + " pass 98765 vers x 1 filter secret";
  AprsIsLogin login;
  ASSERT_TRUE(ParseAprsIsLogin(line.data(), line.size(), &login));
  EXPECT_EQ(std::string(31, 'A'), login.call);
  // The length is given because the struct holds zero bytes, at which a plain C string would end
  // the search early.
  std::string kept(reinterpret_cast<const char*>(&login), sizeof login);
  EXPECT_EQ(std::string::npos, kept.find("98765"));
  EXPECT_EQ(std::string::npos, kept.find("secret"));
}

// The filter's words are found in the line, up to its end without trailing blanks.
TEST(AprsIsLogin, FilterTextIsASpanOfTheLine) {
  // In the first row the text before the filter's words takes 36 bytes, so the span is offset 36
  // and length 15; the two blanks at the end are not counted.
  struct Case {
    const char* line;
    const char* filter;
  } cases[] = {
      {"user N0CALL pass -1 vers x 1 filter r/42/-71/50 t/m  ", "r/42/-71/50 t/m"},
      {"user N0CALL pass -1 vers x 1 FILTER\tb/N0CALL*", "b/N0CALL*"},
      {"user N0CALL pass -1 vers x 1 filter", ""},
      {"user N0CALL pass -1 vers x 1", ""},
  };
  for (const Case& c : cases) {
    AprsIsLogin login;
    std::string line = c.line;
    ASSERT_TRUE(ParseAprsIsLogin(line.data(), line.size(), &login)) << c.line;
    // The login holds just an offset and a length, so the line must outlive it for the text to be
    // read. Without a filter the length is 0, but the offset must still lie within the line, as
    // substr throws for a start beyond the end.
    EXPECT_EQ(c.filter, line.substr(login.filterOffset, login.filterLength)) << c.line;
  }
}

TEST(AprsIsLogin, CommentLines) {
  char out[128];
  size_t n = ComposeLogresp(out, sizeof out, "N0CALL", FALSE, "vantorel");
  // The returned count covers the line with its CR LF but not a terminating zero; otherwise the
  // strings would differ in length.
  EXPECT_EQ("# logresp N0CALL unverified, server vantorel\r\n", std::string(out, n));
  n = ComposeKeepalive(out, sizeof out);
  EXPECT_EQ(std::string("# vantorel ") + VANTOREL_VERSION + "\r\n", std::string(out, n));
}

// What a server makes of a login: verified when the passcode is the call's, and the first
// fault that holds, checked as length, call, then software.
TEST(AprsIsLogin, VerifiedAndFault) {
  const LoginFault none = LoginFault::kNone;
  const LoginFault badCall = LoginFault::kBadCall;
  const LoginFault noSoftware = LoginFault::kNoSoftware;
  // A filter that pads a valid login to `length` bytes.
  auto padded = [](size_t length) {
    // This beginning is 41 bytes long, so `length` must be at least 41: the subtraction below is
    // unsigned and would wrap to a huge count.
    std::string line = "user N0CALL pass 13023 vers x 1 filter r/";
    return line + std::string(length - line.size(), '1');
  };
  // Verified and fault are independent: "user N0CALL pass 13023" is verified and still has the
  // fault kNoSoftware. The passcode must match as text, so a leading zero, a trailing letter or a
  // number that would wrap around 64 bits does not verify. Software needs a name and a version
  // before "filter", and a "vers" that comes after "filter" does not count.
  struct Case {
    std::string line;
    BOOL verified;
    LoginFault fault;
  } cases[] = {
      {"user N0CALL pass 13023 vers xastir 2.1.8", TRUE, none},
      {"user N0CALL pass 13023 vers x 1 filter r/52/13/50", TRUE, none},
      {"user n0call pass 13023 vers x 1", TRUE, none},
      {"user N0CALL-10 pass 13023 vers x 1", TRUE, none},
      {"user W1AW pass 25988 vers x 1", TRUE, none},
      {"user N0CALL pass -1 vers x 1", FALSE, none},
      {"user N0CALL pass 13024 vers x 1", FALSE, none},
      {"user N0CALL pass 013023 vers x 1", FALSE, none},
      {"user N0CALL pass 13023x vers x 1", FALSE, none},
      {"user N0CALL pass 18446744073709551616013023 vers x 1", FALSE, none},
      {"user N0CALL pass", FALSE, noSoftware},
      {"user N0CALL pass 13023", TRUE, noSoftware},
      {"user N0CALL pass 13023 vers x", TRUE, noSoftware},
      {"user N0CALL pass 13023 vers x filter r/1/2/3", TRUE, noSoftware},
      {"user N0CALL pass 13023 vers filter x 1", TRUE, noSoftware},
      {"user N0CALL pass 13023 filter m/10 vers x 1", TRUE, noSoftware},
      {"user N0CALL pass 13023 version x 1", TRUE, noSoftware},
      {"user N0CALL-100 pass -1 vers x 1", FALSE, badCall},
      {"user ABCDEFGHIJ pass -1 vers x 1", FALSE, badCall},
      {"user ABCDEFGHI pass -1 vers x 1", FALSE, none},
      {"user N0_CALL pass -1 vers x 1", FALSE, badCall},
      {"user N0CALL/P pass -1", FALSE, badCall},
      {"user N0\xc3\x84LL pass -1 vers x 1", FALSE, badCall},
      {padded(kLongestLoginLine), TRUE, none},
      {padded(kLongestLoginLine + 1), TRUE, LoginFault::kTooLong},
      {"user N0_CALL pass -1 " + std::string(500, 'x'), FALSE, LoginFault::kTooLong},
  };
  for (const Case& c : cases) {
    AprsIsLogin login;
    // Even a faulty login parses; the refusal is left to the fault field.
    ASSERT_TRUE(ParseAprsIsLogin(c.line.data(), c.line.size(), &login)) << c.line;
    EXPECT_EQ(c.verified, login.verified) << c.line;
    EXPECT_EQ(c.fault, login.fault) << c.line << ": " << LoginFaultName(login.fault);
    // The refusal text must be empty for kNone and for no other fault in the table, so a caller
    // can take empty text as acceptance.
    EXPECT_EQ(c.fault == none, LoginRefusalText(login.fault)[0] == 0) << c.line;
  }
}

TEST(AprsIsLogin, Passcodes) {
  // Case and the part from "-" on do not change the code: "w1aw-9" gives 25988 just as "W1AW"
  // does.
  struct Case {
    const char* call;
    int code;
  } cases[] = {
      {"N0CALL", 13023}, {"TESTING", 31421}, {"W1AW", 25988},
      {"n0call", 13023}, {"w1aw-9", 25988},  {"N0CALL-10", 13023},
  };
  for (const Case& c : cases) EXPECT_EQ(c.code, AprsIsPasscode(c.call, strlen(c.call))) << c.call;
  // Only the first 10 characters count.
  EXPECT_EQ(AprsIsPasscode("ABCDEFGHIJ", 10), AprsIsPasscode("abcdefghijKLM", 13));
  // Nine and ten letters must differ, which shows that the tenth still counts; with the check
  // above this fixes the limit from both sides.
  EXPECT_NE(AprsIsPasscode("ABCDEFGHI", 9), AprsIsPasscode("ABCDEFGHIJ", 10));
}

TEST(AprsIsLogin, LogrespAndServerId) {
  char out[128];
  size_t n = ComposeLogresp(out, sizeof out, "N0CALL", TRUE, "T2TEST");
  EXPECT_EQ("# logresp N0CALL verified, server T2TEST\r\n", std::string(out, n));
  char small[12];
  // Twelve bytes hold 11 characters and the terminating zero, so the line is cut after "# logresp
  // N" and n is 11, the count written and not the count wanted.
  n = ComposeLogresp(small, sizeof small, "N0CALL", TRUE, "T2TEST");
  EXPECT_EQ("# logresp N", std::string(small, n));
  EXPECT_EQ(0, small[n]);

  // The id is the part before the first dot, in upper case, with letters and digits alone and at
  // most 9 of them. The other characters go before the cut: "a-b-c-d-e-f-g-h-i-j-k" gives nine
  // letters, not five. If nothing remains, the id is "VANTOREL".
  struct Case {
    const char* host;
    const char* id;
  } cases[] = {
      {"gw.example.org", "GW"},
      {"my-host_01.lan", "MYHOST01"},
      {"averyveryverylonghostname", "AVERYVERY"},
      {"a-b-c-d-e-f-g-h-i-j-k", "ABCDEFGHI"},
      {"", "VANTOREL"},
      {"...", "VANTOREL"},
      {"-_.host", "VANTOREL"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.id, ServerIdFromHostName(c.host)) << c.host;
}
