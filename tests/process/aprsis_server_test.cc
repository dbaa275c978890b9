// The APRS-IS port as a server of APRS-IS: verified logins, the q constructs of what its
// sessions send, where their lines go (the other clients of both ports and the igate uplink,
// never back to the sender), the duplicate check, comment-line notices, 8-bit lines as the
// TNC gave them, refused logins, and a server that uses the port as its uplink.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "aprsis_client.h"
#include "fake_aprs_is.h"
#include "fixture.h"
#include "net_client.h"

namespace {

const char kServerId[] = "T2TEST";

ServerOptions AprsIsServer(std::vector<std::string> more = {}) {
  ServerOptions options;
  options.aprsIsPort = true;
  options.flags = {"--server-id", kServerId};
  options.flags.insert(options.flags.end(), more.begin(), more.end());
  return options;
}

std::string Logresp(const std::string& call, bool verified) {
  return "# logresp " + call + (verified ? " verified" : " unverified") + ", server " + kServerId +
         "\r\n";
}

std::string Login(const std::string& call, const std::string& pass,
                  const std::string& rest = " vers testclient 1.0") {
  return "user " + call + " pass " + pass + rest + "\r\n";
}

nlohmann::json StatusJson(ServerProcess& server) {
  httplib::Client client("127.0.0.1", server.statusPort());
  client.set_read_timeout(10, 0);
  httplib::Result r = client.Get("/status.json");
  if (!r || r->status != 200) {
    ADD_FAILURE() << "no status.json";
    return nlohmann::json::object();
  }
  return nlohmann::json::parse(r->body);
}

}  // namespace

// The logresp says "verified" exactly when the passcode is the call's (its SSID left out, any
// case), and names the server; the status page shows it per client.
TEST(AprsIsServer, LoginsAreVerifiedByThePasscodeOfTheirCall) {
  ServerOptions options = AprsIsServer();
  options.statusPage = true;
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  struct Case {
    std::string call;
    std::string pass;
    bool verified;
  } cases[] = {
      {"N0CALL", "13023", true},   {"N0CALL-10", "13023", true},
      {"n0call-7", "13023", true}, {"TESTING", "31421", true},
      {"W1AW", "25988", true},     {"N0CALL", "-1", false},
      {"N0CALL", "13024", false},  {"W1AW", "025988", false},
      {"N0CALL", "1302x", false},  {"N0CALL", "99999999999999999999", false},
  };
  std::vector<int> fds;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call + " " + c.pass);
    std::string greeting;
    int fd =
        JoinAprsIsPort(server, static_cast<int>(fds.size()) + 1, Login(c.call, c.pass), &greeting);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0u, greeting.find(Logresp(c.call, c.verified))) << Printable(greeting);
    std::string shown = "127.0.0.1 logged in as " + c.call + " (testclient 1.0)" +
                        (c.verified ? ", verified" : "") + "\n";
    EXPECT_TRUE(server.WaitOut(shown, 5000)) << server.Out();
    fds.push_back(fd);
  }
  nlohmann::json clients = StatusJson(server)["clients"];
  ASSERT_EQ(std::size(cases), clients.size());
  for (size_t k = 0; k < clients.size(); ++k) {
    EXPECT_EQ(cases[k].call, clients[k]["username"]);
    EXPECT_EQ(cases[k].verified, clients[k]["verified"]) << cases[k].call << " " << cases[k].pass;
  }
  for (int fd : fds) close(fd);
  EXPECT_EQ(0, server.Stop());
  for (const std::string& where : {server.Out(), server.Err(), server.ReadFile("Vantorel.log")}) {
    EXPECT_EQ(std::string::npos, where.find("31421"));
  }
}

// A login line that an APRS-IS server does not take is answered with a comment line that says
// why, and the connection is closed; no notice goes out.
TEST(AprsIsServer, RefusedLoginsAreToldWhyAndClosed) {
  ServerProcess server(AprsIsServer());
  ASSERT_TRUE(server.Start()) << server.Err();
  int watcher = Join(server.port(), 1);
  ASSERT_GE(watcher, 0);
  struct Case {
    std::string login;
    const char* reply;
    const char* console;
  } cases[] = {
      {Login("N0CALL-1234", "13023"),
       "# Login refused: the call is not valid (1 to 9 letters, digits and -)\r\n", "bad call"},
      {Login("N0/CALL", "-1"),
       "# Login refused: the call is not valid (1 to 9 letters, digits and -)\r\n", "bad call"},
      {Login("N0CALL", "13023", ""),
       "# Login refused: no software name and version (vers NAME VERSION)\r\n", "no software name"},
      {Login("N0CALL", "13023", " vers onlyname filter r/1/2/3"),
       "# Login refused: no software name and version (vers NAME VERSION)\r\n", "no software name"},
      {Login("N0CALL", "13023", " vers x 1 filter " + std::string(520, 'b')),
       "# Login refused: the line is longer than 512 bytes\r\n", "line too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.console);
    int fd = ConnectAprsIsPort(server);
    ASSERT_GE(fd, 0);
    SendAll(fd, c.login);
    std::string rest;
    EXPECT_TRUE(ClosedByServer(fd, &rest));
    EXPECT_EQ(Printable(c.reply), Printable(rest));
    close(fd);
    EXPECT_TRUE(
        server.WaitOut(std::string("127.0.0.1 login refused: ") + c.console + "; closed\n", 5000))
        << server.Out();
  }
  // The watcher got nothing of them: the next notice is that of a client that logs in.
  int fd = JoinAprsIsPort(server, 2, Login("N0CALL", "13023"));
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ConnectNotice(2), Receive(watcher, ConnectNotice(2)));
  EXPECT_EQ(std::string::npos, server.Out().find("logged in as N0CALL-1234"));
  close(fd);
  close(watcher);
  EXPECT_EQ(0, server.Stop());
}

// What a verified session sends gets its q construct and reaches the other sessions of the
// APRS-IS port, the plain clients (with bit 7 cleared and the zero) and the igate's APRS-IS
// server, never the sender itself. A line with a bad q construct or one that has been here
// before is dropped; so is everything of an unverified session. Each dropping session is
// told once.
TEST(AprsIsServer, VerifiedLinesGetTheirQConstructAndGoEverywhereButBack) {
  FakeAprsIs net;
  net.Listen();
  ServerOptions options = AprsIsServer(
      {"--igate-call", "N0CALL-10", "--igate-passcode", "13023", "--igate-server", net.address()});
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  std::string login;
  ASSERT_TRUE(net.Accept(&login));
  net.Answer(true);
  ASSERT_TRUE(server.WaitOut("Igate: connected to", 10000)) << server.Out();

  int gate = JoinAprsIsPort(server, 1, Login("N0CALL-10", "13023"));  // an igate of its own
  ASSERT_GE(gate, 0);
  int watcher = JoinAprsIsPort(server, 2, Login("W1AW", "25988"));
  ASSERT_GE(watcher, 0);
  int plain = Join(server.port(), 3);
  ASSERT_GE(plain, 0);
  Receive(gate, AprsIsConnectNotice(3));
  Receive(watcher, AprsIsConnectNotice(3));

  struct Case {
    std::string sent;
    std::string relayed;  // "": dropped
  } cases[] = {
      {"N0CALL-10>APRS,WIDE1-1:>own line", "N0CALL-10>APRS,TCPIP*,qAC,T2TEST:>own line"},
      {"n0call-10>APRS:>own, lower case", "n0call-10>APRS,TCPIP*,qAC,T2TEST:>own, lower case"},
      {"K1ABC>APRS,WIDE2-1*,qAR,N0CALL-10:>heard", "K1ABC>APRS,WIDE2-1*,qAo,N0CALL-10:>heard"},
      {"K1ABC>APRS,TCPIP*,qAC,T2OTHER:>via a server",
       "K1ABC>APRS,TCPIP*,qAO,T2OTHER:>via a server"},
      {"K1ABC>APRS,WIDE1-1,N0CALL-10,I:>old igate", "K1ABC>APRS,WIDE1-1,qAo,N0CALL-10:>old igate"},
      {"K1ABC>APRS,WIDE1-1*:>no q", "K1ABC>APRS,WIDE1-1*,qAO,N0CALL-10:>no q"},
      {"K1ABC>APRS,TCPIP*,qAU,T2OTHER:>kept", "K1ABC>APRS,TCPIP*,qAU,T2OTHER:>kept"},
      {"K1ABC>APRS,qAR:>no call after q", ""},
      {"K1ABC>APRS,qAR,N0CALL-10,t2test:>loop", ""},
      {"not a packet", ""},
  };
  std::string sent;
  std::string relayed;
  for (const Case& c : cases) {
    sent += c.sent + "\r\n";
    if (!c.relayed.empty()) relayed += c.relayed + "\r\n";
  }
  SendAll(gate, sent);
  const std::string last = cases[6].relayed + "\r\n";
  EXPECT_EQ(Printable(relayed), Printable(Receive(watcher, last)));
  EXPECT_EQ(Printable(relayed), Printable(net.ReceiveUntil(last)));
  std::string plainWant;
  for (const Case& c : cases) {
    if (!c.relayed.empty()) plainWant += Relayed(c.relayed);
  }
  EXPECT_EQ(Printable(plainWant), Printable(Receive(plain, Relayed(cases[6].relayed))));
  // The sender is told once that a line was dropped, and gets none of its own lines back.
  std::string told = "# line dropped: no call after the q construct\r\n";
  std::string back = Receive(gate, told);
  EXPECT_EQ(told, back);
  EXPECT_EQ("", Packets(ReadFor(gate, 300)));

  // An unverified session's lines go nowhere; it is told once.
  int guest = JoinAprsIsPort(server, 4, Login("K1ABC", "-1"));
  ASSERT_GE(guest, 0);
  SendAll(guest, "K1ABC>APRS:>unverified one\r\nK1ABC>APRS:>unverified two\r\n");
  std::string note = "# unverified login: lines are not accepted\r\n";
  EXPECT_EQ(note, Receive(guest, note));
  SendAll(plain, "N2DEF>APRS:>marker\r");
  std::string marker = "N2DEF>APRS:>marker\r\n";
  std::string got = Receive(watcher, marker);
  EXPECT_EQ(marker, Packets(got)) << Printable(got);
  std::string guestGot = Receive(guest, marker);
  EXPECT_EQ(std::string::npos, guestGot.find("# unverified")) << Printable(guestGot);

  server.Key('s');
  EXPECT_TRUE(
      server.WaitOut("not relayed: not a packet 1, unverified 2, bad q construct 1, loop 1", 5000))
      << server.Out();
  for (int fd : {gate, watcher, plain, guest}) close(fd);
  EXPECT_EQ(0, server.Stop());
}

// A datagram reaches the APRS-IS port with the q construct of a datagram, and the plain
// clients as it came; one that is no packet reaches the plain clients only.
TEST(AprsIsServer, DatagramsGetQAUOnTheAprsIsPort) {
  ServerProcess server(AprsIsServer());
  ASSERT_TRUE(server.Start()) << server.Err();
  int aprs = JoinAprsIsPort(server, 1, Login("W1AW", "25988"));
  ASSERT_GE(aprs, 0);
  int plain = Join(server.port(), 2);
  ASSERT_GE(plain, 0);
  struct Case {
    std::string datagram;
    std::string aprsIs;  // "": none
  } cases[] = {
      {"N4JKL>APRS,WIDE1-1:>dgram\r\n", "N4JKL>APRS,WIDE1-1,TCPIP*,qAU,T2TEST:>dgram\r\n"},
      {"N4JKL>APRS,TCPIP*,qAC,X1:>had q", "N4JKL>APRS,TCPIP*,qAU,T2TEST:>had q\r\n"},
      {"hello there\r\n", ""},
  };
  std::string want;
  for (const Case& c : cases) {
    SendDatagram(server.port(), c.datagram);
    EXPECT_EQ(Printable(c.datagram), Printable(Receive(plain, c.datagram)));
    want += c.aprsIs;
  }
  SendAll(plain, "N2DEF>APRS:>marker\r");
  want += "N2DEF>APRS:>marker\r\n";
  EXPECT_EQ(Printable(want), Printable(Packets(Receive(aprs, "N2DEF>APRS:>marker\r\n"))));
  close(aprs);
  close(plain);
  EXPECT_EQ(0, server.Stop());
}

// A packet heard again within the window (a digipeated copy: another path, the same source,
// destination and information) reaches the APRS-IS port once, and again once the window has
// passed; the client port gets every copy. The status page counts both.
TEST(AprsIsServer, DuplicatesWithinTheWindowReachTheAprsIsPortOnce) {
  constexpr long kWindowMs = 600;
  ServerOptions options = AprsIsServer();
  options.statusPage = true;
  options.env = {"VANTOREL_TEST_DUPE_WINDOW_MS=" + std::to_string(kWindowMs)};
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  int aprs = JoinAprsIsPort(server, 1, Login("W1AW", "25988"));
  ASSERT_GE(aprs, 0);
  int plain = Join(server.port(), 2);
  ASSERT_GE(plain, 0);
  Receive(aprs, AprsIsConnectNotice(2));

  const std::string first = "N1ABC>APRS,WIDE1-1,WIDE2-1:>same packet";
  const std::string copy = "N1ABC>APRS,DIGI1*,WIDE2-1:>same packet";
  const std::string other = "N1ABC>APRS,WIDE1-1:>another packet";
  SendAll(server.tnc(), first + "\r" + copy + "\r" + other + "\r");
  std::string plainWant = Relayed(first) + Relayed(copy) + Relayed(other);
  EXPECT_EQ(Printable(plainWant), Printable(Receive(plain, plainWant)));
  std::string want = first + "\r\n" + other + "\r\n";
  EXPECT_EQ(Printable(want), Printable(Receive(aprs, want)));

  // The window passes: the next copy counts as new.
  std::this_thread::sleep_for(std::chrono::milliseconds(kWindowMs + 100));
  SendAll(server.tnc(), copy + "\r" + copy + "\r" + other + "\r");
  plainWant = Relayed(copy) + Relayed(copy) + Relayed(other);
  EXPECT_EQ(Printable(plainWant), Printable(Receive(plain, plainWant)));
  want = copy + "\r\n" + other + "\r\n";
  EXPECT_EQ(Printable(want), Printable(Receive(aprs, want)));

  nlohmann::json j = StatusJson(server);
  EXPECT_EQ(2, j["dupecheck"]["dupes_dropped"]) << j.dump();
  EXPECT_EQ(4, j["dupecheck"]["uniques_out"]) << j.dump();
  close(aprs);
  close(plain);
  EXPECT_EQ(0, server.Stop());
}

// Notices are comment lines without the packet header on the APRS-IS port, and keep their
// form on the client port.
TEST(AprsIsServer, NoticesAreCommentLinesOnTheAprsIsPortOnly) {
  ServerProcess server(AprsIsServer());
  ASSERT_TRUE(server.Start()) << server.Err();
  int aprs = JoinAprsIsPort(server, 1, Login("W1AW", "25988"));
  ASSERT_GE(aprs, 0);
  int plain = Join(server.port(), 2);
  ASSERT_GE(plain, 0);
  EXPECT_EQ(AprsIsConnectNotice(2), Receive(aprs, AprsIsConnectNotice(2)));
  int third = Join(server.port(), 3);
  ASSERT_GE(third, 0);
  close(third);
  std::string want = AprsIsConnectNotice(3) + AprsIsDisconnectNotice(2);
  EXPECT_EQ(Printable(want), Printable(Receive(aprs, want)));
  std::string plainWant = ConnectNotice(3) + DisconnectNotice(2);
  EXPECT_EQ(Printable(plainWant), Printable(Receive(plain, plainWant)));
  server.Key('q');
  std::string rest;
  EXPECT_TRUE(ClosedByServer(aprs, &rest, 20000));
  EXPECT_EQ("# The APRS server is shutting down for a while.  Bye.\r\n", rest);
  EXPECT_EQ(0, server.WaitExit(30000));
  close(aprs);
  close(plain);
}

// A packet with 8-bit bytes from a TNC2 TNC reaches the APRS-IS port and the igate's server
// byte for byte, and the plain clients with bit 7 cleared.
TEST(AprsIsServer, EightBitPacketsFromTheTncAreByteExactThere) {
  FakeAprsIs net;
  net.Listen();
  ServerProcess server(AprsIsServer(
      {"--igate-call", "N0CALL-10", "--igate-passcode", "13023", "--igate-server", net.address()}));
  ASSERT_TRUE(server.Start()) << server.Err();
  std::string login;
  ASSERT_TRUE(net.Accept(&login));
  net.Answer(true);
  ASSERT_TRUE(server.WaitOut("Igate: connected to", 10000)) << server.Out();
  int aprs = JoinAprsIsPort(server, 1, Login("W1AW", "25988"));
  ASSERT_GE(aprs, 0);
  int plain = Join(server.port(), 2);
  ASSERT_GE(plain, 0);
  Receive(aprs, AprsIsConnectNotice(2));

  const std::string packet = "N1ABC>APRS,WIDE1-1:>caf\xc3\xa9 73 \xc2\xb0";
  SendAll(server.tnc(), packet + "\r");
  EXPECT_EQ(Printable(packet + "\r\n"), Printable(Receive(aprs, packet + "\r\n")));
  std::string masked;
  for (char c : packet) masked.push_back(static_cast<char>(c & 0x7F));
  EXPECT_EQ(Printable(Relayed(masked)), Printable(Receive(plain, Relayed(masked))));
  std::string gated = "N1ABC>APRS,WIDE1-1,qAO,N0CALL-10:>caf\xc3\xa9 73 \xc2\xb0\r\n";
  EXPECT_EQ(Printable(gated), Printable(net.ReceiveUntil(gated)));

  // A verified session's own 8-bit line goes on as sent there too.
  int phone = JoinAprsIsPort(server, 3, Login("N0CALL-7", "13023"));
  ASSERT_GE(phone, 0);
  SendAll(phone, "N0CALL-7>APRS:>gr\xc3\xbc\xc3\x9f\x65\r\n");
  std::string line = "N0CALL-7>APRS,TCPIP*,qAC,T2TEST:>gr\xc3\xbc\xc3\x9f\x65\r\n";
  EXPECT_EQ(Printable(line), Printable(Packets(Receive(aprs, line))));
  EXPECT_EQ(Printable(line), Printable(net.ReceiveUntil(line)));
  for (int fd : {aprs, plain, phone}) close(fd);
  EXPECT_EQ(0, server.Stop());
}

// A server that logs in with a verified passcode and no filter, as an APRS-IS server logs in
// to its uplink, stays connected, gets the local feed as heard, and what it sends reaches the
// others with its q construct while nothing comes back to it; a line that names this server
// after its q construct has been here before and is dropped.
TEST(AprsIsServer, AnUplinkPeerGetsTheLocalFeedAndNoLoops) {
  ServerProcess server(AprsIsServer());
  ASSERT_TRUE(server.Start()) << server.Err();
  std::string greeting;
  int peer = JoinAprsIsPort(server, 1, Login("T2UPL", "16000", " vers aprsc 2.1.21"), &greeting);
  ASSERT_GE(peer, 0);
  EXPECT_EQ(0u, greeting.find(Logresp("T2UPL", true))) << Printable(greeting);
  int watcher = JoinAprsIsPort(server, 2, Login("W1AW", "25988"));
  ASSERT_GE(watcher, 0);
  Receive(peer, AprsIsConnectNotice(2));

  const std::string heard = "N1ABC>APRS,WIDE1-1*,WIDE2-1:!4237.14N/07120.83W-heard here";
  SendAll(server.tnc(), heard + "\r");
  EXPECT_EQ(heard + "\r\n", Packets(Receive(peer, heard + "\r\n")));
  EXPECT_EQ(heard + "\r\n", Packets(Receive(watcher, heard + "\r\n")));

  // The peer's feed: a line of one of its clients, the local packet coming back, a loop, and
  // a last line; the lines of one session keep their order.
  SendAll(peer, "K9XYZ>APRS,TCPIP*,qAC,T2UPL:>from the peer\r\n" + heard.substr(0, 5) +
                    ">APRS,WIDE1-1*,WIDE2-1,qAR,T2UPL:!4237.14N/07120.83W-heard here\r\n" +
                    "K9XYZ>APRS,TCPIP*,qAC,T2UPL,T2TEST:>been here\r\n" +
                    "K9XYZ>APRS,TCPIP*,qAC,T2UPL:>last\r\n");
  std::string want =
      "K9XYZ>APRS,TCPIP*,qAO,T2UPL:>from the peer\r\n"
      "K9XYZ>APRS,TCPIP*,qAO,T2UPL:>last\r\n";
  std::string got = Receive(watcher, "K9XYZ>APRS,TCPIP*,qAO,T2UPL:>last\r\n");
  EXPECT_EQ(Printable(want), Printable(Packets(got)));
  // Nothing of it came back to the peer: the next packet it gets is the TNC's marker.
  SendAll(server.tnc(), "N1ABC>APRS:>marker\r");
  got = Receive(peer, "N1ABC>APRS:>marker\r\n");
  EXPECT_EQ("N1ABC>APRS:>marker\r\n", Packets(got)) << Printable(got);
  // Still connected after it all.
  EXPECT_EQ(std::string::npos, server.Out().find("has disconnected"));
  close(watcher);
  close(peer);
  EXPECT_EQ(0, server.Stop());
}

// Each session of the APRS-IS port gets what its filter lets through, from one feed; one
// without a filter gets everything. "#filter" changes it at once, a bad term is named, and a
// message to a station the session has gated reaches it whatever its filter, with its sender's
// next position after it. The status page shows every client's filter.
TEST(AprsIsServer, EachSessionGetsWhatItsFilterLetsThrough) {
  ServerOptions options = AprsIsServer();
  options.statusPage = true;
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  int near = JoinAprsIsPort(server, 1, Login("W1AW", "25988", " vers t 1 filter r/42.6/-71.3/50"));
  ASSERT_GE(near, 0);
  std::string greeting;
  int typed = JoinAprsIsPort(
      server, 2, Login("N0CALL-10", "13023", " vers t 1 filter t/m b/W2XYZ x/bad"), &greeting);
  ASSERT_GE(typed, 0);
  EXPECT_NE(std::string::npos, greeting.find("# filter term not understood: x/bad\r\n"))
      << Printable(greeting);
  int igate = JoinAprsIsPort(server, 3, Login("N0CALL-7", "13023", " vers t 1 filter t/s"));
  ASSERT_GE(igate, 0);
  int all = JoinAprsIsPort(server, 4, Login("TESTING", "31421"));
  ASSERT_GE(all, 0);
  for (int fd : {near, typed, igate}) Receive(fd, AprsIsConnectNotice(4));

  const std::string boston = "N1ABC>APRS,WIDE1-1:!4237.14N/07120.83W-near Boston";
  const std::string nyc = "W2XYZ>APRS,WIDE1-1:!4045.00N/07400.00W-New York";
  const std::string message = "N1ABC>APRS,WIDE1-1::W2XYZ    :hello{01";
  const std::string object = "K1OBJ>APRS,WIDE1-1:;TESTOBJ  *111111z4236.00N/07118.00W-object";
  const std::string status = "N3DEF>APRS:>status text";
  // Every filter here takes the last line: a position near Boston, from W2XYZ, a status.
  const std::string last = "W2XYZ>APRS:>end";
  const std::string lastNear = "W2XYZ>APRS:!4237.00N/07120.00W-end";
  std::string feed;
  for (const std::string& l : {boston, nyc, message, object, status, lastNear, last}) {
    feed += l + "\r";
  }
  SendAll(server.tnc(), feed);
  struct Want {
    int fd;
    std::vector<std::string> lines;
  } wants[] = {
      {near, {boston, object, lastNear}},
      {typed, {nyc, message, lastNear, last}},
      {igate, {status, last}},
      {all, {boston, nyc, message, object, status, lastNear, last}},
  };
  for (const Want& w : wants) {
    std::string want;
    for (const std::string& l : w.lines) want += l + "\r\n";
    EXPECT_EQ(Printable(want), Printable(Packets(Receive(w.fd, w.lines.back() + "\r\n"))));
  }

  // "#filter" replaces the filter at once: once the page shows it, it is in force.
  SendAll(near, "#filter p/N3\r\n");
  std::vector<std::string> filters;
  for (int tries = 0; tries < 100; ++tries) {
    filters.clear();
    nlohmann::json j = StatusJson(server);
    for (const nlohmann::json& c : j["clients"]) filters.push_back(c["filter"]);
    if (!filters.empty() && filters[0] == "p/N3") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ((std::vector<std::string>{"p/N3", "t/m b/W2XYZ x/bad", "t/s", ""}), filters);
  // (The packets of the first feed would be duplicates now: these are new ones.)
  const std::string boston2 = "N1ABC>APRS,WIDE1-1:!4237.14N/07120.83W-near Boston again";
  const std::string status2 = "N3DEF>APRS:>another status";
  SendAll(server.tnc(), boston2 + "\r" + status2 + "\r");
  EXPECT_EQ(Printable(status2 + "\r\n"), Printable(Packets(Receive(near, status2 + "\r\n"))));

  // The igate session gates a station heard on its radio; once that line has been relayed, a
  // message to that station reaches the session although its filter takes no message, and so
  // does the sender's next position, once.
  SendAll(igate, "K9RF>APRS,WIDE1-1,qAR,N0CALL-7:>heard on rf\r\n");
  const std::string gated = "K9RF>APRS,WIDE1-1,qAo,N0CALL-7:>heard on rf\r\n";
  std::string allGot = Receive(all, gated);
  EXPECT_NE(std::string::npos, allGot.find(gated)) << Printable(allGot);
  const std::string toRf = "N4GHI>APRS,WIDE1-1::K9RF     :for you{7";
  const std::string courtesy = "N4GHI>APRS,WIDE1-1:!4000.00N/08000.00W-courtesy";
  const std::string again = "N4GHI>APRS,WIDE1-1:!4000.00N/08000.00W-again";
  const std::string end = "N3DEF>APRS:>the end";
  SendAll(server.tnc(), toRf + "\r" + courtesy + "\r" + again + "\r" + end + "\r");
  // (The status of the last step is a status, which its filter takes.)
  std::string want = status2 + "\r\n" + toRf + "\r\n" + courtesy + "\r\n" + end + "\r\n";
  EXPECT_EQ(Printable(want), Printable(Packets(Receive(igate, end + "\r\n"))));
  for (int fd : {near, typed, igate, all}) close(fd);
  EXPECT_EQ(0, server.Stop());
}
