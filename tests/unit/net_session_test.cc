// Unit tests of a client session's pure logic: cutting received bytes into lines, the
// password check and its file rules, and the connection time.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/time_of_day.h"
#include "net/net.h"

namespace {

// Feeds bytes to a collector as the session does and describes what came out: "L:" and the
// completed line's bytes (with its CR, LF and zero), or "LF", "^D", "^R", "^Q".
std::vector<std::string> Collect(const std::string& bytes) {
  std::vector<std::string> out;
  char buf[1024];
  LineCollector lc = {buf, 0};
  for (unsigned char b : bytes) {
    LineEvent ev = CollectByte(&lc, b);
    switch (ev) {
      case LineEvent::kMore:
        continue;
      case LineEvent::kLine:
        out.push_back("L:" + std::string(buf, static_cast<size_t>(lc.BytesRead + 2)));
        break;
      case LineEvent::kLfEnd:
        out.push_back("LF");
        break;
      case LineEvent::kCtrlD:
        out.push_back("^D");
        break;
      case LineEvent::kCtrlR:
        out.push_back("^R");
        break;
      case LineEvent::kCtrlQ:
        out.push_back("^Q");
        break;
    }
    lc.BytesRead = 0;
  }
  return out;
}

std::string Z(const std::string& text) { return "L:" + text + std::string(1, '\0'); }

TEST(LineCollector, CutsLinesAtCrAndHandlesControlCharacters) {
  struct Case {
    std::string in;
    std::vector<std::string> out;
  } cases[] = {
      {"abc\r", {Z("abc\r\n")}},
      {"\r", {Z("\r\n")}},  // an empty line is a line
      {"abc\r\ndef\r\n", {Z("abc\r\n"), "LF", Z("def\r\n"), "LF"}},
      {"abc\ndef\n", {"LF", "LF"}},       // LF alone never completes a line
      {"\xC1\xE2\x8D", {Z("Ab\r\n")}},    // bit 7 cleared; 0x8D is a CR
      {"ab\x84x\r", {"^D", Z("x\r\n")}},  // 0x84 is a Ctrl-D
      {"ab\x12"
       "cd\r",
       {"^R", Z("cd\r\n")}},
      {"ab\x11"
       "cd\r",
       {"^Q", Z("cd\r\n")}},
      {std::string("\b\t\x1b\0x\r", 6), {Z(std::string("\b\t\x1b\0x\r\n", 7))}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.out, Collect(c.in)) << testing::PrintToString(c.in);
}

TEST(LineCollector, LongLinesAreCutTo1020CharactersAndStillEnded) {
  std::string exact(1020, 'a');
  EXPECT_EQ(std::vector<std::string>{Z(exact + "\r\n")}, Collect(exact + "\r"));
  for (size_t n : {1021u, 1022u, 3000u}) {
    std::string line(n, 'b');
    line[1019] = 'y';
    line[1020] = 'z';  // the 1021st character is replaced by the CR
    std::vector<std::string> got = Collect(line + "\r");
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(Z(line.substr(0, 1020) + "\r\n"), got[0]) << n;
    EXPECT_EQ(2u + 1023u, got[0].size());  // "L:" and the 1023 bytes of the item
  }
  // Control characters past the cut still act.
  EXPECT_EQ(std::vector<std::string>{"^D"}, Collect(std::string(1500, 'c') + "\x04"));
}

class PasswordFile : public ::testing::Test {
 protected:
  void SetUp() override {
    userDefault[0] = 0;
    passDefault[0] = 0;
  }
  void TearDown() override { unlink(name_.c_str()); }
  void Write(const std::string& bytes, mode_t mode = 0600) {
    FILE* f = fopen(name_.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    chmod(name_.c_str(), mode);
  }
  BOOL Check(const char* user, const char* pass) { return checkpass(name_.c_str(), user, pass); }
  std::string name_ = "net_password_" + std::to_string(getpid()) + ".txt";
};

TEST_F(PasswordFile, FirstTwoWordsOfNonCommentLinesMatchExactly) {
  Write(
      "# comment line\r\n"
      "#frank pw\n"
      "*gina pw\n"
      "alice s3cret extra words\r\n"
      "  carol  pw\n"
      "carol second\n"
      "dave\ttabbed\n"
      "lonely\n"
      "ABCDEFGHIJKLMNOPQRST pw20\n"
      "bob hunter2\n");
  struct Case {
    const char* user;
    const char* pass;
    BOOL ok;
  } cases[] = {
      {"alice", "s3cret", TRUE},  // a third word does not matter
      {"ali", "s3cret", FALSE},   // part of the user name
      {"alice", "s3c", FALSE},    // part of the password
      {"alice", "s3cretX", FALSE},
      {"Alice", "s3cret", FALSE},  // case counts
      {"alice", "S3CRET", FALSE},
      {"#frank", "pw", FALSE},  // comment lines match nobody
      {"frank", "pw", FALSE},
      {"*gina", "pw", FALSE},
      {"carol", "pw", TRUE},  // a line that begins with blanks still counts
      {"carol", "second", TRUE},
      {"dave", "tabbed", TRUE},
      {"lonely", "", FALSE},
      {"ABCDEFGHIJKLMNO", "pw20", FALSE},  // a typed name is cut to 15 characters
      {"bob", "hunter2", TRUE},            // the last line
      {"bob", "", FALSE},
  };
  for (const Case& c : cases) EXPECT_EQ(c.ok, Check(c.user, c.pass)) << c.user << " " << c.pass;
}

// A line of exactly n characters: head, blanks, then tail.
std::string Padded(const std::string& head, size_t n, const std::string& tail) {
  return head + std::string(n - head.size() - tail.size(), ' ') + tail;
}

TEST_F(PasswordFile, OnlyTheFirst252CharactersOfALineCountAndTheRestIsNoLine) {
  struct Case {
    const char* name;
    std::string file;
    const char* user;
    const char* pass;
    BOOL ok;
  } cases[] = {
      {"the tail of a long comment line is still comment",
       Padded("# retired account", 267, "mallory letmein") + "\n", "mallory", "letmein", FALSE},
      {"a long line's pair in its first 252 characters",
       Padded("longline pw1", 400, "trailing words") + "\n", "longline", "pw1", TRUE},
      {"a pair that ends at character 252", Padded("", 252, "edge pw252") + "\n", "edge", "pw252",
       TRUE},
      {"a pair past character 252", Padded("", 260, "late pw2") + "\nother pw\n", "late", "pw2",
       FALSE},
      {"a pair whose last character is the 253rd", Padded("", 253, "cut pw2") + "\r\n", "cut",
       "pw2", FALSE},
      {"the line after one of exactly 252 characters", Padded("x", 252, "") + "\nafter pw3\n",
       "after", "pw3", TRUE},
      {"the line after a long one", Padded("x", 600, "") + "\nafter pw3\n", "after", "pw3", TRUE},
      {"the last line without LF", "first pw\nlast pw4", "last", "pw4", TRUE},
      {"the last line without LF after a long one", Padded("x", 300, "") + "\nlast pw4", "last",
       "pw4", TRUE},
  };
  for (const Case& c : cases) {
    Write(c.file);
    EXPECT_EQ(c.ok, Check(c.user, c.pass)) << c.name;
  }
}

TEST_F(PasswordFile, FileIsReadAfreshAtEveryCheck) {
  Write("op one\n");
  EXPECT_TRUE(Check("op", "one"));
  Write("op two\n");
  EXPECT_FALSE(Check("op", "one"));
  EXPECT_TRUE(Check("op", "two"));
}

TEST_F(PasswordFile, FallbackPairOnlyWhenTheFileCannotBeOpened) {
  EXPECT_FALSE(Check("", ""));  // no file and no fallback pair: nobody
  snprintf(userDefault, sizeof userDefault, "op");
  snprintf(passDefault, sizeof passDefault, "pw12");
  EXPECT_TRUE(Check("op", "pw12"));
  EXPECT_FALSE(Check("op", "pw1"));
  EXPECT_FALSE(Check("opx", "pw12"));  // merely contains the fallback name
  EXPECT_FALSE(Check("o", "pw12"));
  EXPECT_FALSE(Check("op", "pw123"));
  Write("someone else\n");
  EXPECT_FALSE(Check("op", "pw12"));  // the file opened: the fallback is not used
}

TEST_F(PasswordFile, WarnsOnceWhenOthersCanReadTheFile) {
  Write("op one\n", 0644);
  testing::internal::CaptureStderr();
  WarnPasswordFilePermissions(name_.c_str());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, err.find(name_)) << err;
  EXPECT_NE(std::string::npos, err.find("chmod 600")) << err;
  EXPECT_EQ(std::string::npos, err.find("one"));  // never the contents

  for (mode_t mode : {0600, 0640, 0400}) {
    chmod(name_.c_str(), mode);
    testing::internal::CaptureStderr();
    WarnPasswordFilePermissions(name_.c_str());
    EXPECT_EQ("", testing::internal::GetCapturedStderr()) << std::oct << mode;
  }
  unlink(name_.c_str());
  testing::internal::CaptureStderr();
  WarnPasswordFilePermissions(name_.c_str());
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

// Local time of today's date at h:m:s, as a time_t.
long long LocalTime(int dayOffset, int h, int m, int s) {
  time_t now = time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  t.tm_mday += dayOffset;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = s;
  t.tm_isdst = -1;
  return mktime(&t);
}

TEST(ConnectTime, SessionAcrossMidnightAndOneOfTwentyFiveHours) {
  struct Case {
    long long start, end;
    const char* shown;
  } cases[] = {
      {LocalTime(0, 23, 59, 50), LocalTime(1, 0, 0, 10), "00:00:20"},
      {LocalTime(0, 10, 0, 0), LocalTime(1, 11, 0, 0), "01:00:00"},
      {LocalTime(0, 8, 15, 0), LocalTime(0, 9, 16, 7), "01:01:07"},
      {LocalTime(0, 8, 15, 0), LocalTime(0, 8, 15, 0), "00:00:00"},
  };
  for (const Case& c : cases) {
    char shown[16];
    FormatConnectTime(TimeOfDay(c.end) - TimeOfDay(c.start), shown, sizeof shown);
    EXPECT_STREQ(c.shown, shown);
  }
}

}  // namespace
