// The stack of a session thread, measured: the deepest paths a session takes run in a server
// whose session threads report their stack's high-water mark when they end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "aprsis_client.h"
#include "fixture.h"
#include "net_client.h"

namespace {

constexpr char kStackReport[] = "Thread stack: ";

struct StackUse {
  long used;  // bytes of the stack touched, from its top down
  long size;  // the whole stack
};

// Every "Thread stack: USED of SIZE bytes used" line of err.
std::vector<StackUse> StackReports(const std::string& err) {
  std::vector<StackUse> reports;
  for (size_t at = 0; (at = err.find(kStackReport, at)) != std::string::npos; ++at) {
    StackUse use = {-1, -1};
    if (sscanf(err.c_str() + at, "Thread stack: %ld of %ld bytes used", &use.used, &use.size) ==
        2) {
      reports.push_back(use);
    }
  }
  return reports;
}

// The greeting with a history and a welcome file longer than one gather write, the password
// check with the one warning a password file too big to read gets (a formatted print to the
// unbuffered error stream: the deepest call a session makes), the fallback pair, a line to
// the TNC and one relayed; the APRS-IS login with a filter of many terms, a new filter with a
// term that cannot be read, and a line refused. Each session leaves a quarter of its stack
// unused: a thread that came near its end would fail only where a path goes deeper still.
TEST(SessionStack, DeepestPathsLeaveAQuarterOfTheStack) {
  ServerOptions options;
  options.aprsIsPort = true;
  options.files["password.txt"] = std::string((1 << 20) + 1, '#');
  std::string welcome;
  std::string history;
  for (int i = 0; i < 40; ++i) {
    welcome += "Welcome line " + std::to_string(i) + "\n";
    history += "30 7 N" + std::to_string(i) + "CALL>APRS:>kept\r\n";
  }
  options.files["welcome.txt"] = welcome;
  options.files["history.txt"] = history;
  options.env = {"VANTOREL_TEST_STACK_REPORT=1", "VANTOREL_TEST_LOGIN_PAUSE_UNIT_MS=0",
                 "VANTOREL_USER_DEFAULT=op", "VANTOREL_PASS_DEFAULT=pw"};
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();

  std::string greeting;
  int op = Join(server.port(), 1, &greeting);
  ASSERT_GE(op, 0);
  EXPECT_NE(std::string::npos, greeting.find("N39CALL>APRS:>kept\r\n")) << Printable(greeting);
  EXPECT_NE(std::string::npos, greeting.find("Welcome line 39\r\n")) << Printable(greeting);
  Login(op, "alice", "s3cret", kRefused);
  Login(op, "op", "pw", kAccepted);
  SendAll(op, "MYCALL N0CALL\r");
  std::string atTnc;
  EXPECT_TRUE(ReadUntil(server.tnc(), "MYCALL N0CALL\r", &atTnc, 5000)) << Printable(atTnc);
  Expect(op, "\x11", kCtrlQReply);
  SendAll(op, "N0CALL>APRS:>typed\r");
  EXPECT_EQ(Relayed("N0CALL>APRS:>typed"), Receive(op, Relayed("N0CALL>APRS:>typed")));
  close(op);
  EXPECT_TRUE(server.WaitErrCount(kStackReport, 1, 10000)) << server.Err();

  int is = JoinAprsIsPort(server, 1,
                          "user N0CALL-5 pass -1 vers test 1 filter r/50/10/100 a/60/0/40/20 "
                          "b/N0*/N1*/N2*/N3* p/N/K t/mpos -d/X0*\r\n");
  ASSERT_GE(is, 0);
  const std::string notRead = "# filter term not understood: x/1\r\n";
  SendAll(is, "#filter m/50 f/N0CALL/20 u/APRS e/N0* x/1\r\n");
  EXPECT_EQ(notRead, Receive(is, notRead));
  const std::string refused = "# unverified login: lines are not accepted\r\n";
  SendAll(is, "N0CALL-5>APRS:>from the network\r\n");
  EXPECT_NE(std::string::npos, Receive(is, refused).find(refused));
  close(is);
  EXPECT_TRUE(server.WaitErrCount(kStackReport, 2, 10000)) << server.Err();
  EXPECT_EQ(0, server.Stop());

  EXPECT_EQ(1u, Count(server.Err(), "Warning: password.txt is larger than 1048576 bytes"))
      << server.Err();
  std::vector<StackUse> reports = StackReports(server.Err());
  EXPECT_EQ(2u, reports.size()) << server.Err();
  for (const StackUse& use : reports) {
    EXPECT_GT(use.used, 0);
    EXPECT_LE(use.used * 4, use.size * 3) << use.used << " of " << use.size << " bytes";
  }
}

}  // namespace
