// The KISS link: frames from a TNC on a pseudo-terminal and over TCP reach the clients 8-bit
// clean, remote control sends frames, and a lost link of any kind comes back by itself.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "fixture.h"
#include "kiss/kiss.h"
#include "net_client.h"

namespace {

// The AX.25 frame of a TNC2 line, with extra bytes appended to its information.
std::string Frame(const std::string& line, const std::string& moreInfo = "") {
  uint8_t frame[kAx25MaxFrame];
  size_t n = 0;
  const char* reason = nullptr;
  if (!EncodeTnc2(line.data(), line.size(), frame, &n, &reason)) {
    ADD_FAILURE() << line << ": " << reason;
    return "";
  }
  return std::string(reinterpret_cast<char*>(frame), n) + moreInfo;
}

// The KISS data frame of an AX.25 frame, to the TNC's port.
std::string Kiss(const std::string& frame, int port = 0) {
  std::string out(KissWrapBytes(frame.size()), '\0');
  out.resize(KissWrap(port, reinterpret_cast<const uint8_t*>(frame.data()), frame.size(),
                      reinterpret_cast<uint8_t*>(out.data())));
  return out;
}

// A packet line as the clients get it.
std::string Z(const std::string& text) { return text + std::string("\r\n\0", 3); }

// A KISS TNC over TCP played by the test: it listens on a free port of 127.0.0.1.
class FakeKissServer {
 public:
  FakeKissServer() : port_(FreePort()) {}
  ~FakeKissServer() {
    if (conn_ >= 0) close(conn_);
    if (listener_ >= 0) close(listener_);
  }
  int port() const { return port_; }
  void Listen() { listener_ = ListenOnLoopback(port_); }
  // Waits for the server's connection; false after 20 s.
  bool Accept() {
    conn_ = AcceptWithin(listener_, 20000);
    return conn_ >= 0;
  }
  void Send(const std::string& bytes) { SendAll(conn_, bytes); }
  void Drop() {
    close(conn_);
    conn_ = -1;
  }
  void StopListening() {
    close(listener_);
    listener_ = -1;
  }

 private:
  int port_;
  int listener_ = -1;
  int conn_ = -1;
};

// Frames on a KISS pseudo-terminal: the clients get each packet as sent on the air, 8-bit
// clean, cut at the first CR or LF of the information, and at its first NUL (the lines end in
// a zero byte); frames that are no APRS packets are dropped; the statistics count them, and
// count command and SMACK frames as skipped and empty frames not at all; the history keeps the
// packets 8-bit clean across a restart.
TEST(KissLink, FramesReachTheClientsAsSentOnTheAir) {
  ServerOptions options;
  options.flags = {"--kiss", "--baud", "19200"};
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  EXPECT_NE(std::string::npos, server.Out().find("Opening KISS TNC on serial port " +
                                                 server.devicePath() + " at 19200 bit/s\n"));
  int client = Join(server.port(), 1);
  ASSERT_GE(client, 0);

  const std::string utf8 = "N0CALL-7>APDW16,WIDE1-1,WIDE2-1*:>caf\xc3\xa9 \xe2\x9c\x93";
  std::string notUi = Frame("N0CALL>APRS:>x");
  notUi[14] = 0x13;  // the control byte of a frame with two addresses
  struct Case {
    std::string kiss;
    std::string relayed;  // empty: dropped
  } cases[] = {
      {Kiss(Frame(utf8)), Z(utf8)},
      {Kiss(Frame("N0CALL>APRS:>a", std::string("\0b", 2))), Z("N0CALL>APRS:>a")},
      {Kiss(Frame("N0CALL>APRS:>one", "\rtwo")), Z("N0CALL>APRS:>one")},
      {Kiss(notUi), ""},
      {Kiss(Frame("N0CALL-15>APRS,WIDE2-2:>port one"), 1), Z("N0CALL-15>APRS,WIDE2-2:>port one")},
      {"\xc0\xc0 noise outside frames \xc0", ""},
      {std::string("\xc0\x01\x19\xc0\xc0\xc0", 6), ""},  // TXDELAY, then two empty frames
      {std::string("\xc0\x80"
                   "abc\x11\x57\xc0",
                   7),
       ""},  // a SMACK frame whose CRC holds
  };
  std::string expected;
  for (const Case& c : cases) {
    SendAll(server.tnc(), c.kiss);
    expected += c.relayed;
  }
  std::string last = Z("N0CALL>APRS:>end");
  SendAll(server.tnc(), Kiss(Frame("N0CALL>APRS:>end")));
  EXPECT_EQ(expected + last, Receive(client, last));

  server.Key('s');
  ASSERT_TRUE(server.WaitOut("KISS sent", 5000));
  std::string out = server.Out();
  EXPECT_NE(std::string::npos, out.find("KISS packets     = 5, port 0: 4, port 1: 1\n")) << out;
  EXPECT_NE(std::string::npos, out.find("not UI 1")) << out;
  EXPECT_NE(std::string::npos, out.find("KISS cut         = at CR or LF 1, at NUL 1\n")) << out;
  EXPECT_NE(std::string::npos, out.find("TNC link         = up, lost 0 times, back 0 times\n"));
  // The empty frames between back-to-back frames are no frames; command and SMACK frames are
  // skipped, not dropped.
  EXPECT_NE(std::string::npos, out.find("KISS skipped     = command frames 1, SMACK frames 1\n"))
      << out;
  EXPECT_EQ(std::string::npos, out.find("other frames")) << out;
  close(client);
  EXPECT_EQ(0, server.Stop());

  // The history keeps them 8-bit clean across a restart.
  ServerOptions again;
  again.flags = {"--kiss"};
  again.files["history.txt"] = server.ReadFile("history.txt");
  ServerProcess second(again);
  ASSERT_TRUE(second.Start()) << second.Err();
  std::string greeting;
  int late = Join(second.port(), 1, &greeting);
  ASSERT_GE(late, 0);
  EXPECT_NE(std::string::npos, greeting.find(utf8 + "\r\n")) << Printable(greeting);
  close(late);
  EXPECT_EQ(0, second.Stop());
}

// On a KISS link the lines of a logged-in client are packets: each goes to the TNC as one
// KISS frame and into the log with the user's name; one that is no packet to send is refused
// with the reason. init.tnc goes out as text at start; restore.tnc after the frame that leaves
// KISS mode.
TEST(KissLink, RemoteControlLinesGoOutAsFrames) {
  ServerOptions options;
  options.flags = {"--kiss"};
  options.files["password.txt"] = "alice s3cret\n";
  options.files["init.tnc"] = "KISS ON\nRESTART\n";
  options.files["restore.tnc"] = "KISS OFF\n";
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  std::string atTnc;
  EXPECT_TRUE(ReadUntil(server.tnc(), "\x03KISS ON\rRESTART\r", &atTnc, 5000)) << Printable(atTnc);

  int op = Join(server.port(), 1);
  ASSERT_GE(op, 0);
  SendAll(op, "\x12");
  Receive(op, kCtrlRReply);
  SendAll(op, "alice\r");
  Receive(op, kPassPrompt);
  SendAll(op, "s3cret\r");
  EXPECT_EQ(kAccepted, Receive(op, kAccepted));

  const std::string packet = "N0CALL-9>APRS,WIDE1-1:>on the air";
  SendAll(op, packet + "\r");
  std::string want = Kiss(Frame(packet));
  atTnc.clear();
  EXPECT_TRUE(ReadUntil(server.tnc(), want, &atTnc, 5000)) << Printable(atTnc);
  EXPECT_EQ(want, atTnc);
  for (const char* refused :
       {"just text", "N0CALL>APRS,TCPIP*:>from the net", "N0CALL>APRS,qAR,N0GATE:>gated"}) {
    SCOPED_TRACE(refused);
    SendAll(op, std::string(refused) + "\r");
    std::string reply = Receive(op, "\r\n", 5000);
    reply += Receive(op, "\r\n", 5000);
    EXPECT_NE(std::string::npos, reply.find("501 Not sent: ")) << Printable(reply);
  }
  EXPECT_EQ("", ReadFor(server.tnc(), 300));
  close(op);
  EXPECT_EQ(0, server.Stop());
  atTnc = ReadFor(server.tnc(), 500);
  EXPECT_EQ(0u, atTnc.find("\xc0\xff\xc0\x03KISS OFF\r")) << Printable(atTnc);
  std::string log = server.ReadFile("Vantorel.log");
  EXPECT_NE(std::string::npos, log.find("127.0.0.1 (alice) sent to the TNC: " + packet)) << log;
  EXPECT_EQ(std::string::npos, log.find("s3cret"));
}

// A KISS TNC over TCP that is not there at start is tried again while the server serves its
// clients; once it is there its frames are relayed; when it goes away the link comes back by
// itself as soon as it is there again. Neither command file is sent over TCP.
TEST(KissLink, TcpLinkIsTriedUntilItIsThereAndComesBack) {
  FakeKissServer tnc;
  ServerOptions options;
  options.device = "tcp:127.0.0.1:" + std::to_string(tnc.port());
  options.env = {"VANTOREL_TEST_LINK_RETRY_MS=200"};
  options.files["init.tnc"] = "KISS ON\n";
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  EXPECT_TRUE(server.WaitErr("TNC link lost: cannot connect to 127.0.0.1 port " +
                                 std::to_string(tnc.port()) +
                                 ": Connection refused; trying "
                                 "again in 1 s\n",
                             10000))
      << server.Err();
  EXPECT_NE(std::string::npos, server.Out().find("init.tnc and restore.tnc are not sent"));
  int client = Join(server.port(), 1);
  ASSERT_GE(client, 0);

  tnc.Listen();
  ASSERT_TRUE(tnc.Accept());
  EXPECT_TRUE(server.WaitOut("TNC link back: " + options.device + "\n", 10000));
  tnc.Send(Kiss(Frame("N0CALL>APRS:>first")));
  EXPECT_EQ(Z("N0CALL>APRS:>first"), Receive(client, Z("N0CALL>APRS:>first")));

  // The TNC goes away and comes back.
  tnc.Drop();
  tnc.StopListening();
  EXPECT_TRUE(server.WaitErr("TNC link lost: the TNC hung up or closed the connection", 10000))
      << server.Err();
  tnc.Listen();
  ASSERT_TRUE(tnc.Accept());
  tnc.Send(Kiss(Frame("N0CALL>APRS:>second")));
  EXPECT_EQ(Z("N0CALL>APRS:>second"), Receive(client, Z("N0CALL>APRS:>second")));
  server.Key('s');
  EXPECT_TRUE(server.WaitOut("TNC link         = up, lost 1 times, back 2 times\n", 5000))
      << server.Out();
  close(client);
  EXPECT_EQ(0, server.Stop());
}

// A TNC on a serial port that is unplugged and plugged in again (a new pseudo-terminal behind
// the same name): on either kind of link the server says so, serves its clients meanwhile,
// opens it again, sends init.tnc again and relays its packets.
TEST(KissLink, UnpluggedSerialTncComesBackOnEitherKindOfLink) {
  for (bool kiss : {false, true}) {
    SCOPED_TRACE(kiss ? "KISS" : "TNC2");
    ServerOptions options;
    options.tncByLink = true;
    if (kiss) options.flags = {"--kiss"};
    options.env = {"VANTOREL_TEST_LINK_RETRY_MS=200"};
    options.files["init.tnc"] = "MONITOR ON\n";
    ServerProcess server(options);
    ASSERT_TRUE(server.Start()) << server.Err();
    int client = Join(server.port(), 1);
    ASSERT_GE(client, 0);
    std::string atTnc;
    EXPECT_TRUE(ReadUntil(server.tnc(), "MONITOR ON\r", &atTnc, 5000));

    server.HangUpTnc();
    EXPECT_TRUE(server.WaitErr("TNC link lost: ", 10000)) << server.Err();
    // Clients are served while it is away.
    SendAll(client, "meanwhile\r");
    EXPECT_EQ(Relayed("meanwhile"), Receive(client, Relayed("meanwhile")));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a failed try or two
    ASSERT_TRUE(server.ReplugTnc());
    EXPECT_TRUE(server.WaitOut("TNC link back: " + server.dir() + "/tnc\n", 10000))
        << server.Out() << server.Err();
    atTnc.clear();
    EXPECT_TRUE(ReadUntil(server.tnc(), "MONITOR ON\r", &atTnc, 5000)) << Printable(atTnc);
    const std::string packet = "N0CALL>APRS:>back again";
    SendAll(server.tnc(), kiss ? Kiss(Frame(packet)) : packet + "\r");
    EXPECT_EQ(Z(packet), Receive(client, Z(packet)));
    close(client);
    EXPECT_EQ(0, server.Stop());
    EXPECT_EQ(1u,
              [&] {
                std::string err = server.Err();
                size_t n = 0;
                for (size_t at = err.find("TNC link lost"); at != std::string::npos;
                     at = err.find("TNC link lost", at + 1)) {
                  ++n;
                }
                return n;
              }())
        << "said once:\n"
        << server.Err();
  }
}

TEST(KissLink, SpeedsOutsideTheListAreRefused) {
  for (const char* speed : {"1234", "300", "fast"}) {
    ServerOptions options;
    options.flags = {"--baud", speed};
    options.waitForStart = false;
    ServerProcess server(options);
    ASSERT_TRUE(server.Start());
    EXPECT_EQ(255, server.WaitExit(10000)) << speed;
    EXPECT_NE(std::string::npos, server.Err().find("--baud takes one of 1200, 2400")) << speed;
  }
}

}  // namespace
