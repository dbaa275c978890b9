// The APRS-IS port: sessions that speak APRS-IS from their first byte (the banner, the login
// line first and in time, comment lines for everything the server itself says, no zero byte),
// beside plain clients of the main port, with the slots and the session threads shared once
// logged in.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "aprsis_client.h"
#include "fixture.h"
#include "net_client.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kLoginExpected[] =
    "# The first line must be the login: user CALL pass PASSCODE vers NAME VERSION; "
    "disconnecting\r\n";
const char kLoginTimedOut[] = "# No login line in time; disconnecting\r\n";
const char kShutdownNotice[] =
    "SERVER>JAVA:javaMSG  :The APRS server is shutting down for a while.  Bye.\r\n";
const char kShutdownComment[] = "# The APRS server is shutting down for a while.  Bye.\r\n";

std::string Comment(const std::string& line) { return "# " + line; }

std::string Logresp(const std::string& call) {
  return "# logresp " + call + " unverified, server T2TEST\r\n";
}

ServerOptions WithAprsIsPort() {
  ServerOptions options;
  options.aprsIsPort = true;
  options.flags = {"--server-id", "T2TEST"};
  return options;
}

// The history holds this one line.
const char kHistoryLine[] = "N1ABC>APRS,WIDE1-1:!5230.00N/01322.00E-heard\r\n";

// With the APRS-IS port, one history entry and the welcome file.
ServerOptions WithGreeting(const std::string& welcome) {
  ServerOptions options = WithAprsIsPort();
  options.files["history.txt"] = std::string("30 7 ") + kHistoryLine;
  options.files["welcome.txt"] = welcome;
  return options;
}

}  // namespace

// The banner at once, then nothing until the login; after it the logresp, the history, the
// welcome file and the connect notice, the last two as comment lines. The passcode shows
// nowhere; the filter only on the status page.
TEST(AprsIsPort, BannerAtOnceThenTheLoginAndTheGreetingInOrder) {
  ServerProcess server(WithGreeting("Welcome to the gateway\n\n# already a comment\n"));
  ASSERT_TRUE(server.Start()) << server.Err();
  EXPECT_TRUE(server.WaitOut(
      "APRS-IS server listening on port " + std::to_string(server.aprsIsPort()) + "\n", 5000));
  struct Case {
    const char* login;
    const char* call;
  } cases[] = {
      {"user N0CALL-5 pass 24680 vers testclient 2.0 filter r/52/13/99\r\n", "N0CALL-5"},
      {"user N0CALL-6 pass 24680 vers testclient 2.0\r\n", "N0CALL-6"},
  };
  std::vector<int> fds;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.login);
    int fd = ConnectAprsIsPort(server);
    ASSERT_GE(fd, 0);
    EXPECT_EQ("", ReadFor(fd, 200));  // nothing more before the login
    SendAll(fd, c.login);
    int clients = static_cast<int>(fds.size()) + 1;
    std::string want = Logresp(c.call) + kHistoryLine +
                       "# Welcome to the gateway\r\n# # already a comment\r\n" +
                       AprsIsConnectNotice(clients);
    EXPECT_EQ(Printable(want), Printable(Receive(fd, want)));
    std::string shown = std::string("127.0.0.1 logged in as ") + c.call + " (testclient 2.0)\n";
    EXPECT_TRUE(server.WaitOut(shown, 5000)) << server.Out();
    fds.push_back(fd);
  }
  for (int fd : fds) close(fd);
  EXPECT_EQ(0, server.Stop());
  for (const std::string& where : {server.Out(), server.Err(), server.ReadFile("Vantorel.log")}) {
    EXPECT_EQ(std::string::npos, where.find("24680"));
    EXPECT_EQ(std::string::npos, where.find("r/52/13/99"));
  }
}

// A first line that is no login, and a login that does not come in time, get a comment line
// that says why and the connection is closed; no notice goes out and nothing is relayed.
// Lines of control bytes only are passed over.
TEST(AprsIsPort, RefusesAFirstLineThatIsNoLoginAndALoginThatComesTooLate) {
  constexpr long long kLoginMs = 500;
  ServerOptions options = WithAprsIsPort();
  options.env = {"VANTOREL_TEST_APRSIS_LOGIN_MS=" + std::to_string(kLoginMs)};
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  int watcher = Join(server.port(), 1);
  ASSERT_GE(watcher, 0);
  struct Case {
    std::string sent;  // its passcode, where it has one, is 97531
    const char* reply;
    const char* console;
  } cases[] = {
      {"", kLoginTimedOut, "sent no login line in time; closed"},
      {"user SLOW pass 97531 vers x 1", kLoginTimedOut, "sent no login line in time; closed"},
      {"\r\n\x01\r\n", kLoginTimedOut, "sent no login line in time; closed"},
      {"hello\r\nuser N0CALL pass 97531 vers x 1\r\n", kLoginExpected,
       "sent no login as its first line; closed"},
      {"N0CALL>APRS:user N0CALL pass 97531 vers x 1\r\n", kLoginExpected,
       "sent no login as its first line; closed"},
      {"# a comment\r\nuser N0CALL pass 97531 vers x 1\r\n", kLoginExpected,
       "sent no login as its first line; closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Printable(c.sent));
    size_t before = server.Out().size();
    auto start = Clock::now();
    int fd = ConnectAprsIsPort(server);
    ASSERT_GE(fd, 0);
    SendAll(fd, c.sent);
    std::string rest;
    EXPECT_TRUE(ClosedByServer(fd, &rest));
    EXPECT_EQ(Printable(c.reply), Printable(rest));
    if (c.reply == kLoginTimedOut) {
      long long waited =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      EXPECT_GE(waited, kLoginMs - kClockGrainMs);
    }
    close(fd);
    EXPECT_TRUE(server.WaitOut(std::string("127.0.0.1 ") + c.console + "\n", 5000));
    EXPECT_EQ(std::string::npos, server.Out().find("logged in", before));
  }
  // Lines of control bytes only before the login do not count as its first line.
  int late = JoinAprsIsPort(server, 2, "\r\n\x01\r\nuser LATER pass 97531 vers x 1\r\n");
  ASSERT_GE(late, 0);
  close(late);
  // The watcher got the notices of that client and nothing from the refused ones.
  std::string notices = ConnectNotice(2) + DisconnectNotice(1);
  EXPECT_EQ(notices, Receive(watcher, notices));
  close(watcher);
  EXPECT_EQ(0, server.Stop());
  for (const std::string& where : {server.Out(), server.Err(), server.ReadFile("Vantorel.log")}) {
    EXPECT_EQ(std::string::npos, where.find("97531"));
  }
}

// From the banner to the end of the connection at shutdown, nothing that reaches a session of
// the APRS-IS port holds a zero byte: the history, the welcome file, the notices, and lines
// from the TNC, from clients of both ports and from datagrams. A plain client of the main
// port still gets every TNC and client line with its zero.
TEST(AprsIsPort, NothingSentCarriesAZeroWhilePlainClientsKeepIt) {
  ServerProcess server(WithGreeting("Welcome\n"));
  ASSERT_TRUE(server.Start()) << server.Err();
  std::string stream;
  int aprs = JoinAprsIsPort(server, 1, "user N0CALL pass 13023 vers testclient 1.0\r\n", &stream);
  ASSERT_GE(aprs, 0);
  int plain = Join(server.port(), 2);
  ASSERT_GE(plain, 0);
  stream += Receive(aprs, AprsIsConnectNotice(2));

  struct Step {
    std::function<void()> send;
    std::string aprsIs;  // the line as the APRS-IS port gets it; "": none (its own line)
    std::string plain;   // as the plain client gets it
  } steps[] = {
      {[&] { SendAll(server.tnc(), "N1ABC>APRS:>from the tnc\r"); }, "N1ABC>APRS:>from the tnc\r\n",
       Relayed("N1ABC>APRS:>from the tnc")},
      {[&] { SendAll(plain, "N2DEF>APRS:>from plain\r"); }, "N2DEF>APRS:>from plain\r\n",
       Relayed("N2DEF>APRS:>from plain")},
      {[&] { SendAll(aprs, "N0CALL>APRS:>from aprs-is\r\n"); }, "",
       Relayed("N0CALL>APRS,TCPIP*,qAC,T2TEST:>from aprs-is")},
      {[&] { SendDatagram(server.port(), "N4JKL>APRS:>datagram\r\n"); },
       "N4JKL>APRS,TCPIP*,qAU,T2TEST:>datagram\r\n", "N4JKL>APRS:>datagram\r\n"},
  };
  for (const Step& step : steps) {
    step.send();
    EXPECT_EQ(Printable(step.plain), Printable(Receive(plain, step.plain)));
    if (step.aprsIs.empty()) continue;
    std::string got = Receive(aprs, step.aprsIs);
    EXPECT_EQ(Printable(step.aprsIs), Printable(got));
    stream += got;
  }
  server.Key('q');
  std::string rest;
  EXPECT_TRUE(ClosedByServer(aprs, &rest, 20000));
  stream += rest;
  EXPECT_EQ(0, server.WaitExit(30000));
  EXPECT_NE(std::string::npos, rest.find(kShutdownComment)) << Printable(rest);
  EXPECT_EQ(std::string::npos, stream.find('\0')) << Printable(stream);
  EXPECT_EQ(std::string::npos, stream.find("from aprs-is")) << Printable(stream);
  EXPECT_EQ(0u, stream.find("# logresp N0CALL verified, server T2TEST\r\n" +
                            std::string(kHistoryLine) + "# Welcome\r\n"))
      << Printable(stream);
  std::string plainRest;
  ClosedByServer(plain, &plainRest, 20000);
  EXPECT_NE(std::string::npos, plainRest.find(kShutdownNotice));
  EXPECT_EQ(std::string::npos, plainRest.find(kShutdownComment));
  close(aprs);
  close(plain);
}

// Both ports fill the same 30 slots: with 29 clients on the main port and one on the APRS-IS
// port, the next one on either port is turned away after its greeting, on the APRS-IS port
// with a comment line.
TEST(AprsIsPort, SharesTheThirtySlotsWithTheMainPort) {
  ServerProcess server(WithAprsIsPort());
  ASSERT_TRUE(server.Start()) << server.Err();
  std::vector<int> fds = JoinClients(server.port(), 29);
  ASSERT_EQ(29u, fds.size());
  int aprs = JoinAprsIsPort(server, 30, "user N0CALL pass -1 vers x 1\r\n");
  ASSERT_GE(aprs, 0);
  fds.push_back(aprs);

  EXPECT_EQ(kMaxUsers, TextBeforeClose(server.port()));

  int extra = ConnectAprsIsPort(server);
  ASSERT_GE(extra, 0);
  SendAll(extra, "user N1CALL pass -1 vers x 1\r\n");
  std::string got;
  EXPECT_TRUE(ClosedByServer(extra, &got));
  EXPECT_EQ(Printable(Logresp("N1CALL") + Comment(kMaxUsers)), Printable(got));
  close(extra);
  for (int fd : fds) close(fd);
  EXPECT_EQ(0, server.Stop());
}

// The sessions of the APRS-IS port that wait for their login have a limit of their own, 30,
// apart from the session threads and the slots: 30 connections there that say nothing leave
// the client port served, a session that logged in is not one of them, and a 31st silent one
// gets only the comment line of a full server, at once and without a thread.
TEST(AprsIsPort, SessionsWaitingForTheirLoginHaveALimitOfTheirOwn) {
  ServerProcess server(WithAprsIsPort());
  ASSERT_TRUE(server.Start()) << server.Err();
  int aprs = JoinAprsIsPort(server, 1, "user N0CALL pass -1 vers x 1\r\n");
  ASSERT_GE(aprs, 0);
  std::vector<int> waiting;
  for (int i = 0; i < 30; ++i) {
    int fd = ConnectAprsIsPort(server);
    ASSERT_GE(fd, 0) << i;
    waiting.push_back(fd);
  }
  int extra = ConnectClient(server.aprsIsPort());
  ASSERT_GE(extra, 0);
  std::string got;
  EXPECT_TRUE(ClosedByServer(extra, &got));
  EXPECT_EQ(Printable(Comment(kMaxUsers)), Printable(got));
  close(extra);
  EXPECT_TRUE(server.WaitErr("127.0.0.1 turned away: 30 sessions waiting for their login", 5000))
      << server.Err();

  // While they wait, the client port serves as ever and the logged-in session hears of it.
  int plain = Join(server.port(), 2);
  ASSERT_GE(plain, 0);
  EXPECT_EQ(AprsIsConnectNotice(2), Receive(aprs, AprsIsConnectNotice(2)));
  close(plain);
  for (int fd : waiting) close(fd);
  close(aprs);
  EXPECT_EQ(0, server.Stop());
}

// A port that cannot be bound is reported on the error stream, and the server runs on
// without it: the main port serves as ever.
TEST(AprsIsPort, BindFailureIsReportedAndTheServerRunsOn) {
  ServerProcess server(WithAprsIsPort());
  int holder = HoldPort(SOCK_STREAM, server.aprsIsPort());
  ASSERT_GE(holder, 0);
  ASSERT_TRUE(server.Start()) << server.Err();
  std::string message = "APRS-IS port " + std::to_string(server.aprsIsPort()) +
                        ": bind: Address already in use; the server runs on without it\n";
  EXPECT_TRUE(server.WaitErr(message, 5000)) << server.Err();
  EXPECT_EQ(std::string::npos, server.Out().find("APRS-IS server listening"));
  int fd = Join(server.port(), 1);
  ASSERT_GE(fd, 0);
  SendAll(fd, "still here\r");
  EXPECT_EQ(Relayed("still here"), Receive(fd, Relayed("still here")));
  close(fd);
  close(holder);
  EXPECT_EQ(0, server.Stop());
}

// A session of the APRS-IS port gets keepalives when the server is silent and may take remote
// control of the TNC like any client.
TEST(AprsIsPort, KeepalivesAndRemoteControlWorkThere) {
  ServerOptions options = WithAprsIsPort();
  options.env = {"VANTOREL_TEST_KEEPALIVE_MS=300", "VANTOREL_USER_DEFAULT=op",
                 "VANTOREL_PASS_DEFAULT=pw12", "VANTOREL_TEST_LOGIN_PAUSE_UNIT_MS=0"};
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  int aprs = JoinAprsIsPort(server, 1, "user N0CALL pass -1 vers x 1\r\n");
  ASSERT_GE(aprs, 0);
  std::string got = Receive(aprs, AprsIsBanner() + AprsIsBanner());
  EXPECT_NE(std::string::npos, got.find(AprsIsBanner() + AprsIsBanner())) << Printable(got);

  // Keepalives may come between the replies; each reply comes whole.
  struct Step {
    const char* typed;
    const char* reply;
  } steps[] = {
      {"\x12", "\r\n220 Remote TNC control mode. Ctrl-Q to quit.\r\n503 User:"},
      {"op\r", "\r\n331 Pass:"},
      {"pw12\r", "\r\n230 Login successful. Control Q to exit remote mode.\r\n"},
  };
  for (const Step& step : steps) {
    SendAll(aprs, step.typed);
    got = Receive(aprs, step.reply);
    EXPECT_NE(std::string::npos, got.find(step.reply)) << Printable(got);
  }
  SendAll(aprs, "MYCALL N0CALL\r");
  std::string atTnc;
  EXPECT_TRUE(ReadUntil(server.tnc(), "MYCALL N0CALL\r", &atTnc, 5000));
  EXPECT_EQ("MYCALL N0CALL\r", atTnc);
  close(aprs);
  EXPECT_EQ(0, server.Stop());
}
