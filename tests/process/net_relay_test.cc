// The client network from outside: lines typed by clients, notices, the welcome file, the
// table limit, datagrams, slow clients, listener failures and the shutdown, over real sockets.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "net_client.h"

namespace {

TEST(NetRelay, ClientLinesReachEveryClientTheSenderToo) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Err();
  int a = Join(server.port(), 1);
  ASSERT_GE(a, 0);
  int b = Join(server.port(), 2);
  ASSERT_GE(b, 0);
  EXPECT_EQ(ConnectNotice(2), Receive(a, ConnectNotice(2)));

  struct Case {
    std::string typed;
    std::string relayed;
  } cases[] = {
      {"hello\r", Relayed("hello")},
      {"\r", Relayed("")},                                    // an empty line
      {"lf only\nmark\r", Relayed("mark")},                   // LF alone never ends a line
      {"crlf\r\nnext\r", Relayed("crlf") + Relayed("next")},  // CR LF gives one line
      {"\xC8\xE9\x8D", Relayed("Hi")},                        // bit 7 cleared; 0x8D ends it
      {std::string("a\bb\tc\x1b\0d\r", 9), Relayed(std::string("a\bb\tc\x1b\0d", 8))},
      {"dropped\x11kept\r", Relayed("kept")},  // Ctrl-Q drops the partial line
      {std::string(700, 'w') + "\r", Relayed(std::string(700, 'w'))},  // sent whole
      {std::string(1100, 'x') + "\r", Relayed(std::string(1020, 'x'))},
  };
  for (const Case& c : cases) {
    SendAll(a, c.typed);
    EXPECT_EQ(c.relayed, Receive(a, c.relayed)) << Printable(c.typed);
    EXPECT_EQ(c.relayed, Receive(b, c.relayed)) << Printable(c.typed);
  }
  EXPECT_TRUE(server.WaitOut("Sent 1023 bytes to   2 clients\n", 5000));
  EXPECT_NE(std::string::npos, server.Out().find("Sent    8 bytes to   2 clients\n"));

  // Ctrl-D in the middle of a line: the line is dropped and the session ends as usual.
  SendAll(b, "bye\x04");
  std::string rest;
  EXPECT_TRUE(ClosedByServer(b, &rest));
  EXPECT_EQ("", rest);
  EXPECT_EQ(DisconnectNotice(1), Receive(a, DisconnectNotice(1)));
  EXPECT_TRUE(WaitFor(
      [&] { return server.ReadFile("Vantorel.log").find("disconnected") != std::string::npos; },
      5000));
  close(a);
  close(b);
}

TEST(NetRelay, NoticesLogLinesAndConsoleLinesFollowTheClients) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Err();
  std::string greeting;
  int a = Join(server.port(), 1, &greeting);
  ASSERT_GE(a, 0);
  EXPECT_EQ("", greeting);  // no history, no welcome file
  EXPECT_TRUE(server.WaitErr("Can't open welcome.txt\n", 5000));
  int b = Join(server.port(), 2);
  ASSERT_GE(b, 0);
  close(b);
  EXPECT_EQ(ConnectNotice(2) + DisconnectNotice(1), Receive(a, DisconnectNotice(1)));

  // The last client's notice reaches nobody; the dispatcher still sends it to no client.
  std::string lastNotice = DisconnectNotice(0);
  close(a);
  char report[64];
  snprintf(report, sizeof report, "Sent %4zu bytes to   0 clients\n", lastNotice.size());
  EXPECT_TRUE(server.WaitOut(report, 5000)) << server.Out();

  std::string out = server.Out();
  size_t at = out.find("127.0.0.1 has connected\nsent 0 history items.\n");
  EXPECT_NE(std::string::npos, at) << out;
  EXPECT_NE(std::string::npos, out.find("127.0.0.1 has disconnected\n", at));
  server.Key('s');
  EXPECT_TRUE(server.WaitOut("Total connects   = 2\nMax Connects     = 2\n", 5000)) << server.Out();

  std::string log = server.ReadFile("Vantorel.log");
  EXPECT_NE(std::string::npos, log.find("  127.0.0.1 connected\n")) << log;
  EXPECT_NE(std::string::npos, log.find("  127.0.0.1 disconnected 00:00:0")) << log;
}

TEST(NetRelay, WelcomeFileGoesFirstWithCrLfLinesAndNoEmptyOnes) {
  ServerOptions options;
  options.files["welcome.txt"] = "A\r\n\r\nB\r\nnot ended";
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  std::string greeting;
  int a = Join(server.port(), 1, &greeting);
  ASSERT_GE(a, 0);
  EXPECT_EQ("A\r\nB\r\n", greeting);
  EXPECT_EQ(std::string::npos, server.Err().find("Can't open welcome.txt"));
  close(a);
}

TEST(NetRelay, ThirtyFirstClientIsTurnedAwayAfterItsGreeting) {
  ServerOptions options;
  options.files["welcome.txt"] = "Welcome\n";
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  std::vector<int> clients = JoinClients(server.port(), 30);
  ASSERT_EQ(30u, clients.size());
  EXPECT_EQ("Welcome\r\nMax users exceeded, disconnecting\r\n", TextBeforeClose(server.port()));
  EXPECT_TRUE(server.WaitErr("Can't add client to session list - closing connection.", 5000));

  // No notice went out for it: after the notices of the 30 the first client gets the line
  // typed next and nothing between.
  std::string expected;
  for (int n = 2; n <= 30; ++n) expected += ConnectNotice(n);
  expected += Relayed("after");
  SendAll(clients[29], "after\r");
  EXPECT_EQ(expected, Receive(clients[0], Relayed("after")));

  EXPECT_TRUE(WaitFor(
      [&] {
        return server.ReadFile("Vantorel.log").find("Error, too many users") != std::string::npos;
      },
      5000));
  server.Key('s');
  EXPECT_TRUE(server.WaitOut("Total connects   = 31\nMax Connects     = 30\n", 5000));
  for (int fd : clients) close(fd);
}

TEST(NetRelay, DatagramsReachEveryClientByteForByte) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Err();
  int a = Join(server.port(), 1);
  int b = Join(server.port(), 2);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  Receive(a, ConnectNotice(2));

  std::string big(300, 'u');
  for (int i = 0; i < 300; ++i) big[i] = static_cast<char>('a' + i % 26);
  // The console line shows the datagram without its line end, control bytes escaped.
  struct Case {
    std::string sent;
    std::string relayed;
    std::string shown;
    std::string report;
  } cases[] = {
      {"HELLO\r\n", "HELLO\r\n", "HELLO", "Sent    7 bytes to   2 clients\n"},
      {"one\r\ntwo\r\nthree", "one\r\ntwo\r\nthree", "one\\x0d\\x0atwo\\x0d\\x0athree",
       "Sent   15 bytes to   2 clients\n"},
      {"\xC8\x8D\x84", "\xC8\x8D\x84", "\\xc8\\x8d\\x84",
       "Sent    3 bytes to   2 clients\n"},  // no masking
      {big, big.substr(0, 256), big.substr(0, 256), "Sent  256 bytes to   2 clients\n"},
      {"", "", "", "Sent    0 bytes to   2 clients\n"},
  };
  for (const Case& c : cases) {
    std::string before = server.Out();
    SendDatagram(server.port(), c.sent);
    ASSERT_TRUE(WaitFor(
        [&] { return server.Out().find(c.report, before.size()) != std::string::npos; }, 5000))
        << Printable(c.sent) << "\n"
        << server.Out();
    EXPECT_NE(std::string::npos, server.Out().find("127.0.0.1: " + c.shown + "\n", before.size()));
    // A marker line behind it shows that nothing else came with the datagram.
    SendAll(a, "m\r");
    EXPECT_EQ(c.relayed + Relayed("m"), Receive(a, Relayed("m"))) << Printable(c.sent);
    EXPECT_EQ(c.relayed + Relayed("m"), Receive(b, Relayed("m"))) << Printable(c.sent);
  }
  close(a);
  close(b);
}

TEST(NetRelay, PortInUseStopsTheStartUp) {
  struct Case {
    int type;
    const char* message;
  } cases[] = {
      {SOCK_STREAM, "TCPServerThread bind error: Address already in use\n"},
      {SOCK_DGRAM, "Datagram socket bind error: Address already in use\n"},
  };
  for (const Case& c : cases) {
    ServerOptions options;
    options.waitForStart = false;
    ServerProcess server(options);
    int holder = HoldPort(c.type, server.port());
    ASSERT_GE(holder, 0);
    ASSERT_TRUE(server.Start());
    EXPECT_EQ(255, server.WaitExit(20000));
    EXPECT_NE(std::string::npos, server.Err().find(c.message)) << server.Err();
    EXPECT_EQ(std::string::npos, server.Out().find("Server start"));
    close(holder);
  }
}

TEST(NetRelay, RestartRightAfterAStopBindsThePortAgain) {
  ServerProcess first;
  ASSERT_TRUE(first.Start()) << first.Err();
  std::string port = std::to_string(first.port());
  EXPECT_NE(std::string::npos, first.Out().find("Server listening on port " + port + "\n"));
  int a = Join(first.port(), 1);
  ASSERT_GE(a, 0);
  SendAll(a, "x\r");
  Receive(a, Relayed("x"));
  EXPECT_EQ(0, first.Stop());
  EXPECT_TRUE(ClosedByServer(a));
  close(a);

  ServerProcess second;
  ServerOptions options;
  options.args = {second.devicePath(), port};
  ServerProcess again(options);
  ASSERT_TRUE(again.Start()) << again.Err();
  int b = Join(first.port(), 1);
  EXPECT_GE(b, 0);
  if (b >= 0) close(b);
}

// A client that stops reading is closed as one that does not read once the server holds too
// much for it, and gets only whole items; the others keep receiving every line. The stuck client
// asks for a small segment size and a small receive buffer so that its buffers fill after a few
// lines.
TEST(NetRelay, StuckClientIsDroppedWithWholeLinesOnlyWhileOthersKeepUp) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Err();
  int stuck = ConnectClientWithSmallBuffers(server.port(), 2048);
  ASSERT_GE(stuck, 0);
  ASSERT_TRUE(server.WaitOut("Sent ", 10000));  // its connect notice went out: it is in
  int reader = Join(server.port(), 2);
  ASSERT_GE(reader, 0);

  // Every line is 700 characters and unique: its number, then padding.
  auto lineFor = [](int n) {
    std::string text = std::to_string(n) + ":";
    return text + std::string(700 - text.size(), 'p');
  };
  // The drop and the test's view of the error stream race with the next line, so the
  // disconnect notice may come between any two lines: the reader's stream is checked whole.
  std::string stream;
  std::string expectedLines;
  int sent = 0;
  const std::string closed = "127.0.0.1 does not read; closed\n";
  while (sent < 5000 && server.Out().find(closed) == std::string::npos) {
    SendAll(reader, lineFor(sent) + "\r");
    expectedLines += Relayed(lineFor(sent));
    ASSERT_TRUE(ReadUntil(reader, Relayed(lineFor(sent)), &stream, 10000)) << sent;
    ++sent;
  }
  ASSERT_NE(std::string::npos, server.Out().find(closed)) << "never dropped";
  // Its session sees the end of the connection and leaves in the normal way.
  ReadUntil(reader, DisconnectNotice(1), &stream, 10000);
  size_t notice = stream.find(DisconnectNotice(1));
  ASSERT_NE(std::string::npos, notice) << "no disconnect notice";
  stream.erase(notice, DisconnectNotice(1).size());
  EXPECT_TRUE(expectedLines == stream) << "the reader's lines are not whole and in order";

  std::string got;
  EXPECT_TRUE(ClosedByServer(stuck, &got));
  std::string expected = ConnectNotice(1) + ConnectNotice(2);
  ASSERT_EQ(expected, got.substr(0, expected.size()));
  std::string lines = got.substr(expected.size());
  size_t item = 700 + 3;
  EXPECT_EQ(0u, lines.size() % item) << "the stuck client got part of a line";
  for (size_t at = 0; at + item <= lines.size(); at += item) {
    ASSERT_EQ(Relayed(lineFor(static_cast<int>(at / item))), lines.substr(at, item)) << at / item;
  }
  close(stuck);
  close(reader);
}

TEST(NetRelay, ShutdownNoticeReachesEveryClientBeforeItIsClosed) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Err();
  int a = Join(server.port(), 1);
  int b = Join(server.port(), 2);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  Receive(a, ConnectNotice(2));
  server.Key('q');
  const std::string bye =
      "SERVER>JAVA:javaMSG  :The APRS server is shutting down for a while.  Bye.\r\n";
  EXPECT_EQ(bye, Receive(a, bye));
  // A connection that comes once the stop flag is set is closed at once, greeted by nothing.
  int late = TryConnectClient(server.port());  // refused once the listener has closed
  if (late >= 0) {
    std::string got;
    EXPECT_TRUE(ClosedByServer(late, &got));
    EXPECT_EQ("", got);
    close(late);
  }
  std::string rest;
  EXPECT_TRUE(ClosedByServer(a, &rest));
  EXPECT_EQ("", rest);
  EXPECT_TRUE(ClosedByServer(b, &rest));
  EXPECT_EQ(bye, rest);
  EXPECT_EQ(0, server.WaitExit(20000));
  if (late >= 0) {
    EXPECT_NE(std::string::npos, server.Err().find("Ending TCP server thread\n"));
  }
  // The sessions ended with the server: no disconnect lines, log lines or notices.
  EXPECT_EQ(std::string::npos, server.Out().find("has disconnected"));
  EXPECT_EQ(std::string::npos, server.ReadFile("Vantorel.log").find("disconnected"));
  close(a);
  close(b);
}

}  // namespace
