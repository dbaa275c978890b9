// Clients that log in the APRS-IS way: the login line, line framing without the zero byte,
// comment lines and keepalives, side by side with plain clients.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "fixture.h"
#include "net_client.h"

namespace {

const std::string kZero(1, '\0');

// Joins as client number `clients` and logs in as call; waits for the logresp line.
int JoinAprsIs(int port, int clients, const std::string& call) {
  int fd = Join(port, clients);
  if (fd < 0) return -1;
  SendAll(fd, "user " + call + " pass 12345 vers testclient 1.0 filter r/52/13/99\r\n");
  std::string want = "# logresp " + call + " unverified, server vantorel\r\n";
  std::string got = Receive(fd, want);
  if (got.find(want) == std::string::npos) {
    ADD_FAILURE() << "no logresp: " << Printable(got);
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TEST(AprsIs, LinesArriveWithoutTheZeroWhilePlainClientsKeepIt) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Err();
  int aprs = JoinAprsIs(server.port(), 1, "N0CALL");
  int plain = Join(server.port(), 2);
  ASSERT_GE(aprs, 0);
  ASSERT_GE(plain, 0);
  // The APRS-IS client sees the plain client's connect notice (a notice: no zero either way).
  EXPECT_EQ(ConnectNotice(2), Receive(aprs, ConnectNotice(2)));

  // One producer after the other, each line awaited, so that the order is known.
  struct Step {
    std::function<void()> send;
    std::string aprsGets;
    std::string plainGets;
  } steps[] = {
      {[&] { SendAll(server.tnc(), "N1ABC>APRS,WIDE1-1:!5230.00N/01322.00E-tnc\r"); },
       "N1ABC>APRS,WIDE1-1:!5230.00N/01322.00E-tnc\r\n",
       Relayed("N1ABC>APRS,WIDE1-1:!5230.00N/01322.00E-tnc")},
      {[&] { SendAll(plain, "N2DEF>APRS:>typed\r"); }, "N2DEF>APRS:>typed\r\n",
       Relayed("N2DEF>APRS:>typed")},
      {[&] { SendDatagram(server.port(), "N3GHI>APRS:>udp\r\n"); }, "N3GHI>APRS:>udp\r\n",
       "N3GHI>APRS:>udp\r\n"},
      {[&] { SendDatagram(server.port(), "Z>APRS:>zero\r\n" + kZero); }, "Z>APRS:>zero\r\n" + kZero,
       "Z>APRS:>zero\r\n" + kZero},
      {[&] { SendAll(aprs, "N4JKL>APRS,TCPIP*,qAR,N4JKL:>igate\r\n"); },
       "N4JKL>APRS,TCPIP*,qAR,N4JKL:>igate\r\n", Relayed("N4JKL>APRS,TCPIP*,qAR,N4JKL:>igate")},
  };
  for (const Step& step : steps) {
    step.send();
    EXPECT_EQ(Printable(step.aprsGets), Printable(Receive(aprs, step.aprsGets)));
    EXPECT_EQ(Printable(step.plainGets), Printable(Receive(plain, step.plainGets)));
  }
  close(aprs);
  close(plain);
  EXPECT_EQ(0, server.Stop());
}

TEST(AprsIs, LoginLineIsAnsweredAndNeverShown) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Err();
  int watcher = Join(server.port(), 1);
  ASSERT_GE(watcher, 0);
  int aprs = JoinAprsIs(server.port(), 2, "DL1XYZ-10");
  ASSERT_GE(aprs, 0);
  Receive(watcher, ConnectNotice(2));
  SendAll(aprs, "DL1XYZ-10>APRS:>after\r\n");
  // The watcher gets the line after the login and nothing of the login itself.
  EXPECT_EQ(Printable(Relayed("DL1XYZ-10>APRS:>after")),
            Printable(Receive(watcher, Relayed("DL1XYZ-10>APRS:>after"))));
  ASSERT_TRUE(server.WaitOut("127.0.0.1 logged in as DL1XYZ-10 (testclient 1.0)\n", 5000))
      << server.Out();
  close(aprs);
  close(watcher);
  EXPECT_EQ(0, server.Stop());
  std::string log = server.ReadFile("Vantorel.log");
  EXPECT_NE(std::string::npos, log.find("  127.0.0.1 logged in as DL1XYZ-10\n")) << log;
  for (const std::string& secret : {std::string("12345"), std::string("r/52/13/99")}) {
    EXPECT_EQ(std::string::npos, server.Out().find(secret));
    EXPECT_EQ(std::string::npos, server.Err().find(secret));
    EXPECT_EQ(std::string::npos, log.find(secret));
  }
}

// A login counts whenever it comes, as long as only empty lines, comment lines and control
// bytes came before it. Any later line that reads as a login is dropped, never relayed: its
// passcode reaches no client, no console and no log.
TEST(AprsIs, LoginCountsAfterBlankLinesAndLateLoginsAreNeverRelayed) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Err();
  int watcher = Join(server.port(), 1);
  ASSERT_GE(watcher, 0);
  struct Case {
    const char* sent;     // what the client sends; its login line holds the passcode 97531
    const char* logresp;  // the answer, or null for a late line
  } cases[] = {
      {"user LATE pass 97531 vers slow 0.1\r", "LATE"},  // the first line, seconds later
      {"\r\x01\r# a comment\r\x02user BLANKS pass 97531 vers x 1\r", "BLANKS"},
      {"USER UPPER PASS 97531 VERS x 1\r", "UPPER"},
      {"user CTRL\x1b[2J pass 97531 vers x 1\r", "CTRL\x1b[2J"},
      {"hello\ruser LATER pass 97531 vers x 1\r", nullptr},
      {"user FIRST pass 97531 vers x 1\ruser AGAIN pass 97531 vers x 1\r", "FIRST"},
      {"\xff\xfb\x18user TELNET pass 97531 vers x 1\r", nullptr},
      {"N0CALL>APRS:user INFO pass 97531\r", nullptr},
  };
  int clients = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(Printable(c.sent));
    int fd = Join(server.port(), ++clients);
    ASSERT_GE(fd, 0);
    Receive(watcher, ConnectNotice(clients));
    if (c.sent == cases[0].sent) std::this_thread::sleep_for(std::chrono::seconds(3));
    SendAll(fd, c.sent);
    if (c.logresp != nullptr) {
      std::string want = std::string("# logresp ") + c.logresp + " unverified, server vantorel\r\n";
      // The empty and comment lines before it went to all clients, this one included.
      std::string got = Receive(fd, want);
      EXPECT_NE(std::string::npos, got.find(want)) << Printable(got);
    }
    // A line sent after it is relayed; nothing of the login came before it.
    SendAll(fd, "after\r");
    std::string got = Receive(watcher, Relayed("after"));
    EXPECT_NE(std::string::npos, got.find(Relayed("after"))) << Printable(got);
    EXPECT_EQ(std::string::npos, got.find("97531")) << Printable(got);
    EXPECT_EQ(std::string::npos, got.find("pass")) << Printable(got);
    if (c.logresp == nullptr) {
      EXPECT_TRUE(server.WaitOut("127.0.0.1 sent a login line late; dropped", 5000));
    }
    close(fd);
    --clients;
    Receive(watcher, DisconnectNotice(clients));
  }
  close(watcher);
  EXPECT_EQ(0, server.Stop());
  for (const std::string& where : {server.Out(), server.Err(), server.ReadFile("Vantorel.log")}) {
    EXPECT_EQ(std::string::npos, where.find("97531"));
  }
}

TEST(AprsIs, CommentLinesOfAprsIsSessionsAreNotRelayed) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Err();
  int aprs = JoinAprsIs(server.port(), 1, "N0CALL");
  int plain = Join(server.port(), 2);
  ASSERT_GE(aprs, 0);
  ASSERT_GE(plain, 0);
  Receive(aprs, ConnectNotice(2));
  SendAll(aprs, "# keepalive from the client\r\n");
  SendAll(aprs, "N0CALL>APRS:>first\r\n");
  EXPECT_EQ(Printable(Relayed("N0CALL>APRS:>first")),
            Printable(Receive(plain, Relayed("N0CALL>APRS:>first"))));
  SendAll(plain, "# a plain comment\r");
  EXPECT_EQ(Printable(Relayed("# a plain comment")),
            Printable(Receive(plain, Relayed("# a plain comment"))));
  EXPECT_EQ(Printable("N0CALL>APRS:>first\r\n# a plain comment\r\n"),
            Printable(Receive(aprs, "# a plain comment\r\n")));
  close(aprs);
  close(plain);
  EXPECT_EQ(0, server.Stop());
}

TEST(AprsIs, SilentServerSendsKeepalivesToAprsIsSessionsOnly) {
  ServerOptions options;
  options.env = {"VANTOREL_TEST_KEEPALIVE_MS=300"};
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  int aprs = JoinAprsIs(server.port(), 1, "N0CALL");
  int plain = Join(server.port(), 2);
  ASSERT_GE(aprs, 0);
  ASSERT_GE(plain, 0);
  std::string keepalive = std::string("# vantorel ") + VANTOREL_VERSION + "\r\n";
  std::string got = Receive(aprs, keepalive + keepalive);
  EXPECT_NE(std::string::npos, got.find(keepalive + keepalive)) << Printable(got);
  EXPECT_EQ("", ReadFor(plain, 800));
  close(aprs);
  close(plain);
  EXPECT_EQ(0, server.Stop());
}

TEST(AprsIs, ThirtyAprsIsClientsGetEveryLineOfAFloodOnceAndWhole) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Err();
  std::vector<int> clients;
  for (int i = 1; i <= 30; ++i) {
    char call[16];
    snprintf(call, sizeof call, "N%dABC", i);
    int fd = JoinAprsIs(server.port(), i, call);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
  }
  // The notices of the later joins come first; the flood follows.
  std::string expect;
  std::string flood;
  for (int n = 0; n < 300; ++n) {
    char line[64];
    snprintf(line, sizeof line, "F%d>APRS:>flood line number %d", n, n);
    flood.append(line).append("\r");
    expect.append(line).append("\r\n");
  }
  SendAll(server.tnc(), flood);
  for (size_t i = 0; i < clients.size(); ++i) {
    const std::string last = "flood line number 299\r\n";
    std::string got = Receive(clients[i], last, 20000);
    size_t start = got.find("F0>APRS:");
    size_t end = got.find(last);
    ASSERT_NE(std::string::npos, start) << "client " << i;
    ASSERT_NE(std::string::npos, end) << "client " << i;
    // The disconnect notices of the clients already closed may follow in the same read.
    EXPECT_EQ(expect, got.substr(start, end + last.size() - start)) << "client " << i;
    close(clients[i]);
  }
  EXPECT_EQ(0, server.Stop());
}
