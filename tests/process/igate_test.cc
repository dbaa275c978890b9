// The igate uplink against an APRS-IS server played by the test: the login, what is gated and
// what not, lines from the network to the local clients, and the uplink surviving the server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_aprs_is.h"
#include "fixture.h"
#include "net_client.h"
#include "proc_stats.h"

namespace {

const std::string kCall = "N0CALL-10";
const std::string kPasscode = "13023";

ServerOptions IgateOptions(const FakeAprsIs& net, std::vector<std::string> more = {}) {
  ServerOptions options;
  options.flags = {"--igate-call",   kCall,        "--igate-passcode", kPasscode,
                   "--igate-server", net.address()};
  options.flags.insert(options.flags.end(), more.begin(), more.end());
  return options;
}

// The line the server gets for a packet heard on the radio.
std::string Gated(const std::string& packet) {
  size_t colon = packet.find(':');
  return packet.substr(0, colon) + ",qAO," + kCall + packet.substr(colon) + "\r\n";
}

TEST(Igate, GatesWhatTheRadioHeardAsItWasHeardAndNothingElse) {
  FakeAprsIs net;
  net.Listen();
  ServerOptions options = IgateOptions(net, {"--igate-filter", "m/10"});
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  std::string login;
  ASSERT_TRUE(net.Accept(&login));
  EXPECT_EQ("user " + kCall + " pass " + kPasscode + " vers vantorel " + VANTOREL_VERSION +
                " filter m/10\r\n",
            login);
  net.Answer(true);
  ASSERT_TRUE(server.WaitOut(
      "Igate: connected to " + net.address() + " (T2TEST), gating as " + kCall + "\n", 10000))
      << server.Out() << server.Err();
  int client = Join(server.port(), 1);
  ASSERT_GE(client, 0);

  struct Case {
    std::string heard;  // a TNC2 line as the TNC sends it, without its CR
    bool gated;         // else dropped
    std::string as;     // what the server gets, when not the heard line with qAO
  } cases[] = {
      {"N0ABC-7>APRS,WIDE1-1,WIDE2-1*:!4237.14N/07120.83W-plain", true, ""},
      {"N0ABC-7>APRS:>caf\xc3\xa9 8-bit as heard", true, ""},
      {"N0ABC>APRS,TCPIP*:>came from the net", false, ""},
      {"N0ABC>APRS,TCPXX*:>came from the net", false, ""},
      {"N0ABC>APRS,NOGATE:>do not gate", false, ""},
      {"N0ABC>APRS,RFONLY:>do not gate", false, ""},
      {"N0ABC>APRS:?APRS?", false, ""},
      {"N0ABC>APRS:}N1XYZ>APRS,TCPIP,N0ABC*:>from the net", false, ""},
      {"N0ABC>APRS,WIDE1-1:}N1XYZ-2>APRS,WIDE2-1:>third party", true,
       "N1XYZ-2>APRS,WIDE2-1,qAO," + kCall + ":>third party\r\n"},
      {"NOCALL>APRS:>placeholder", false, ""},
      {"N0CALL-5>APRS:>placeholder", false, ""},
      {"n0abc>APRS:>lower case", false, ""},
  };
  std::string expected;
  for (const Case& c : cases) {
    SendAll(server.tnc(), c.heard + "\r");
    if (c.gated) expected += c.as.empty() ? Gated(c.heard) : c.as;
  }
  // Lines that came from elsewhere are never gated.
  SendAll(client, "N0ABC>APRS:>typed by a client\r");
  SendDatagram(server.port(), "N0ABC>APRS:>a datagram\r\n");
  const std::string last = "N0ABC>APRS:>last";
  SendAll(server.tnc(), last + "\r");
  expected += Gated(last);
  EXPECT_EQ(expected, net.ReceiveUntil(Gated(last)));

  // A line from the network reaches the local clients and never goes back up.
  const std::string fromNet = "N1ABC>APRS,TCPIP*,qAC,T2TEST::N0ABC-7  :hello{1";
  net.Send(fromNet + "\r\n");
  std::string got = Receive(client, Relayed(fromNet));
  EXPECT_NE(std::string::npos, got.find(Relayed(fromNet))) << Printable(got);
  const std::string after = "N0ABC>APRS:>after";
  SendAll(server.tnc(), after + "\r");
  EXPECT_EQ(Gated(after), net.ReceiveUntil(Gated(after)));

  server.Key('s');
  ASSERT_TRUE(server.WaitOut("Igate received", 5000));
  std::string out = server.Out();
  EXPECT_NE(std::string::npos,
            out.find("Igate            = verified, " + net.address() + " (T2TEST)"))
      << out;
  EXPECT_NE(std::string::npos, out.find(", 5 packets gated, 1 connects\n")) << out;
  close(client);
  EXPECT_EQ(0, server.Stop());
  for (const std::string& where : {server.Out(), server.Err(), server.ReadFile("Vantorel.log")}) {
    EXPECT_EQ(std::string::npos, where.find(kPasscode));
  }
}

// A wrong passcode: the server says unverified, and the uplink stays connected but gates
// nothing; the beacon and the keepalive follow their timers.
TEST(Igate, UnverifiedGatesNothingWhileVerifiedBeaconsAndKeepsAlive) {
  FakeAprsIs net;
  net.Listen();
  ServerOptions options = IgateOptions(net);
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  std::string login;
  ASSERT_TRUE(net.Accept(&login));
  net.Answer(false);
  ASSERT_TRUE(server.WaitErr("Igate: the server " + net.address() + " answers unverified for " +
                                 kCall + ": check --igate-passcode; nothing is gated\n",
                             10000))
      << server.Err();
  SendAll(server.tnc(), std::string("N0ABC>APRS:>not gated\r"));
  EXPECT_EQ("", net.ReadRaw(500));
  EXPECT_NE(std::string::npos, server.ReadFile("Vantorel.log").find("answers unverified"));
  EXPECT_EQ(0, server.Stop());

  FakeAprsIs net2;
  net2.Listen();
  ServerOptions beacon = IgateOptions(net2, {"--igate-beacon", "!5230.00N/01330.00E&gateway"});
  beacon.env = {"VANTOREL_TEST_UPLINK_BEACON_MS=500", "VANTOREL_TEST_UPLINK_KEEPALIVE_MS=200"};
  ServerProcess second(beacon);
  ASSERT_TRUE(second.Start()) << second.Err();
  ASSERT_TRUE(net2.Accept(&login));
  net2.Answer(true);
  const std::string line = kCall + ">APZVTR,TCPIP*:!5230.00N/01330.00E&gateway\r\n";
  // The beacon at once, the keepalive when nothing was sent for a while, the beacon again.
  EXPECT_EQ(line, net2.ReceiveUntil(line + "# vantorel"));
  EXPECT_EQ(line, net2.ReceiveUntil(line));
  EXPECT_EQ(0, second.Stop());
}

// The uplink comes back after the server closed it, refused it, and fell silent for longer than
// the dead-link limit; what the radio heard while it was down is never sent late.
TEST(Igate, ComesBackAfterTheServerWentAwayAndSendsNothingLate) {
  FakeAprsIs net;
  net.Listen();
  ServerOptions options = IgateOptions(net);
  options.env = {"VANTOREL_TEST_UPLINK_RETRY_MS=100"};
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  std::string login;
  ASSERT_TRUE(net.Accept(&login));
  net.Answer(true);
  ASSERT_TRUE(server.WaitOut("Igate: connected", 10000));
  int client = Join(server.port(), 1);
  ASSERT_GE(client, 0);

  // Closed by the server.
  net.Drop();
  EXPECT_TRUE(server.WaitErr("lost: the server closed the connection; trying again in", 10000))
      << server.Err();
  ASSERT_TRUE(net.Accept(&login));
  net.Answer(true);
  // Packets are gated only once the login is answered.
  ASSERT_TRUE(WaitFor([&] { return Count(server.Out(), "Igate: connected") == 2; }, 10000))
      << server.Out();
  SendAll(server.tnc(), std::string("N0ABC>APRS:>one\r"));
  EXPECT_EQ(Gated("N0ABC>APRS:>one"), net.ReceiveUntil(Gated("N0ABC>APRS:>one")));

  // Refused: packets heard meanwhile are dropped, not sent once it is back.
  net.Drop();
  net.StopListening();
  ASSERT_TRUE(server.WaitErr("cannot connect to 127.0.0.1 port", 10000)) << server.Err();
  SendAll(server.tnc(), std::string("N0ABC>APRS:>while down\r"));
  // The clients get it meanwhile.
  std::string relayed = Receive(client, Relayed("N0ABC>APRS:>while down"));
  EXPECT_NE(std::string::npos, relayed.find(Relayed("N0ABC>APRS:>while down")));
  net.Listen();
  ASSERT_TRUE(net.Accept(&login));
  net.Answer(true);
  ASSERT_TRUE(WaitFor([&] { return Count(server.Out(), "Igate: connected") == 3; }, 10000))
      << server.Out();
  SendAll(server.tnc(), std::string("N0ABC>APRS:>two\r"));
  EXPECT_EQ(Gated("N0ABC>APRS:>two"), net.ReceiveUntil(Gated("N0ABC>APRS:>two")));

  server.Key('s');
  ASSERT_TRUE(server.WaitOut("Igate dropped", 5000));
  EXPECT_NE(std::string::npos, server.Out().find("uplink down 1,")) << server.Out();
  close(client);
  EXPECT_EQ(0, server.Stop());

  // Silent: the uplink gives up after the dead-link limit (here 1 s) and comes back.
  FakeAprsIs quiet;
  quiet.Listen();
  ServerOptions deaf = IgateOptions(quiet);
  deaf.env = {"VANTOREL_TEST_UPLINK_RETRY_MS=100", "VANTOREL_TEST_UPLINK_DEAD_MS=1000"};
  ServerProcess third(deaf);
  ASSERT_TRUE(third.Start()) << third.Err();
  ASSERT_TRUE(quiet.Accept(&login));
  quiet.Answer(true);
  ASSERT_TRUE(third.WaitErr("lost: nothing from the server for 1 s", 10000)) << third.Err();
  ASSERT_TRUE(quiet.Accept(&login));
  quiet.Answer(true);
  ASSERT_TRUE(WaitFor(
      [&] { return third.Out().find("Igate: connected") != third.Out().rfind("Igate: connected"); },
      10000));
  SendAll(third.tnc(), std::string("N0ABC>APRS:>three\r"));
  EXPECT_EQ(Gated("N0ABC>APRS:>three"), quiet.ReceiveUntil(Gated("N0ABC>APRS:>three")));
  EXPECT_EQ(0, third.Stop());
}

}  // namespace

// The server's name from its logresp is outside text: the statistics show it escaped, so that
// a server cannot drive the operator's terminal.
TEST(Igate, ServerNameIsShownEscaped) {
  FakeAprsIs net;
  net.Listen();
  ServerProcess server(IgateOptions(net));
  ASSERT_TRUE(server.Start()) << server.Err();
  std::string login;
  ASSERT_TRUE(net.Accept(&login));
  net.Send("# logresp " + kCall + " verified, server T2\x1b[2J\x07X\r\n");
  ASSERT_TRUE(server.WaitOut("gating as " + kCall, 10000)) << server.Out();
  server.Key('s');
  EXPECT_TRUE(server.WaitOut("(T2\\x1b[2J\\x07X)", 5000)) << server.Out();
  EXPECT_EQ(std::string::npos, server.Out().find('\x1b'));
  EXPECT_EQ(std::string::npos, server.Err().find('\x1b'));
  EXPECT_EQ(0, server.Stop());
}

// A server that answers the login for our call neither verified nor unverified (only comment
// lines, or a logresp for another call) is left after the login limit, and tried again.
TEST(Igate, NoLoginAnswerEndsTheConnectionInTime) {
  FakeAprsIs net;
  net.Listen();
  ServerOptions options = IgateOptions(net);
  options.env = {"VANTOREL_TEST_UPLINK_LOGIN_MS=1000", "VANTOREL_TEST_UPLINK_RETRY_MS=100"};
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  // Taken before the connect: the server's login limit runs from its connect or later.
  auto start = std::chrono::steady_clock::now();
  std::string login;
  ASSERT_TRUE(net.Accept(&login));
  net.Send("# logresp OTHERCALL verified, server T2TEST\r\n# just talk\r\n");
  std::string said = "Igate: connection to " + net.address() + " lost: no login answer from " +
                     net.address() + " in 1 s";
  EXPECT_TRUE(server.WaitErr(said, 10000)) << server.Err();
  long long waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count();
  EXPECT_GE(waited, 1000 - kClockGrainMs);
  net.Drop();
  ASSERT_TRUE(net.Accept(&login));  // the back-off brings it back
  net.Answer(true);
  EXPECT_TRUE(server.WaitOut("gating as " + kCall, 10000)) << server.Out();
  EXPECT_EQ(0, server.Stop());
}

namespace {

// The peak resident memory of a process (VmHWM), in KiB; -1 when it cannot be read.
long PeakRssKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.compare(0, 6, "VmHWM:") == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

// An APRS-IS server that floods the uplink: the uplink reads only while the relay keeps up,
// so the server's memory stays bounded while the flood lasts, and a packet from the radio
// still reaches the clients through it.
TEST(Igate, AFloodingServerIsHeldBackAndTheRadioStillGetsThrough) {
  FakeAprsIs net;
  net.Listen();
  ServerProcess server(IgateOptions(net, {"--report", "summary"}));
  ASSERT_TRUE(server.Start()) << server.Err();
  std::string login;
  ASSERT_TRUE(net.Accept(&login));
  net.Answer(true);
  ASSERT_TRUE(server.WaitOut("gating as " + kCall, 10000)) << server.Out();
  int client = Join(server.port(), 1);
  ASSERT_GE(client, 0);

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> flooded{0};
  std::thread flood([&] {
    std::string block;
    for (int i = 0; block.size() < 65536; ++i) {
      char line[96];
      snprintf(line, sizeof line, "K1ABC>APRS,TCPIP*,qAC,T2TEST:>flood line %08d\r\n", i);
      block += line;
    }
    int fd = net.fd();
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    while (!stop) {
      ssize_t n = send(fd, block.data(), block.size(), MSG_NOSIGNAL);
      if (n > 0) flooded += static_cast<uint64_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;
      if (n < 0) usleep(1000);
    }
  });
  // The client reads everything; only the end of what came is kept to look for the packet.
  const std::string packet = "N1RF>APRS:>from the radio";
  std::atomic<bool> seen{false};
  std::thread reader([&] {
    std::string tail;
    char buf[65536];
    int64_t until = NowMs() + 60000;
    while (!seen && NowMs() < until) {
      struct timeval tv = {0, 200000};
      setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ssize_t n = recv(client, buf, sizeof buf, 0);
      if (n == 0) break;
      if (n < 0) continue;
      tail.append(buf, static_cast<size_t>(n));
      if (tail.find(packet) != std::string::npos) seen = true;
      if (tail.size() > 4096) tail.erase(0, tail.size() - 256);
    }
  });
  // Far more than the bound: unbounded, each line held in a buffer of its own would take
  // hundreds of megabytes.
  const uint64_t kFlood = 16u << 20;
  int64_t floodUntil = NowMs() + 60000;
  while (flooded < kFlood && NowMs() < floodUntil) usleep(10000);
  SendAll(server.tnc(), packet + "\r");
  reader.join();
  long peakKb = PeakRssKb(server.pid());
  stop = true;
  flood.join();
  EXPECT_TRUE(seen) << "the radio's packet did not reach the client";
  EXPECT_GE(flooded.load(), kFlood) << "the flood was to be larger than the bound";
  EXPECT_GT(peakKb, 0);
  // A sanitizer's shadow memory makes the figure meaningless there.
  if (!SanitizerBuild()) {
    EXPECT_LT(peakKb, 64 * 1024) << "peak RSS " << peakKb << " KiB";
  }
  close(client);
  EXPECT_EQ(0, server.Stop());
}

namespace {

// The bytes the igate's connection to the server on port has sent and the server not yet
// acknowledged (tx_queue in /proc/net/tcp); peerPort is the igate's end. -1 when not found.
long UnacknowledgedBytes(int peerPort, int port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the heading
  while (std::getline(tcp, line)) {
    unsigned local = 0, localPort = 0, remote = 0, remotePort = 0, state = 0;
    unsigned long tx = 0, rx = 0;
    if (sscanf(line.c_str(), " %*d: %8X:%4X %8X:%4X %2X %lX:%lX", &local, &localPort, &remote,
               &remotePort, &state, &tx, &rx) != 7) {
      continue;
    }
    if (static_cast<int>(localPort) == peerPort && static_cast<int>(remotePort) == port) {
      return static_cast<long>(tx);
    }
  }
  return -1;
}

// The local port of the peer of the connected socket fd.
int PeerPort(int fd) {
  struct sockaddr_in a = {};
  socklen_t len = sizeof a;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
  return ntohs(a.sin_port);
}

}  // namespace

// The igate sends a packet itself while nothing waits and the socket has room, and queues it
// behind what waits otherwise: a server that reads fast, then not at all, then slowly, then fast
// again gets every packet once, in the order heard.
TEST(Igate, PacketsKeepTheirOrderWhenTheServerFallsBehindAndCatchesUp) {
  FakeAprsIs net;
  net.Listen();
  net.ShrinkBuffers(4096);
  ServerProcess server(IgateOptions(net));
  ASSERT_TRUE(server.Start()) << server.Err();
  std::string login;
  ASSERT_TRUE(net.Accept(&login));
  net.Answer(true);
  ASSERT_TRUE(server.WaitOut("gating as " + kCall, 10000)) << server.Out();
  int client = Join(server.port(), 1);
  ASSERT_GE(client, 0);

  auto packet = [](int i) {
    char text[64];
    snprintf(text, sizeof text, "N0ABC-7>APRS,WIDE1-1:>order %05d ", i);
    return std::string(text) + std::string(420, 'a' + i % 26);
  };
  std::string expected;
  int sent = 0;
  auto hear = [&](int count) {
    std::string burst;
    for (int k = 0; k < count; ++k, ++sent) {
      burst += packet(sent) + "\r";
      expected += Gated(packet(sent));
    }
    SendAll(server.tnc(), burst);
  };
  std::string got;
  // Read fast: each packet arrives before the next is heard. Few of them, so that the igate's
  // send buffer stays small.
  for (int k = 0; k < 3; ++k) {
    hear(1);
    ASSERT_TRUE(ReadUntil(net.fd(), Gated(packet(sent - 1)), &got, 10000)) << k;
  }
  // Not read: a burst fills the connection, and the rest waits in the igate (fewer than the
  // 1000 lines its queue holds, with those that follow).
  hear(700);
  std::string relayed = Receive(client, Relayed(packet(sent - 1)));
  ASSERT_NE(std::string::npos, relayed.find(Relayed(packet(sent - 1))));
  int arrived = 0;
  ioctl(net.fd(), FIONREAD, &arrived);
  long unacknowledged = UnacknowledgedBytes(PeerPort(net.fd()), net.port());
  ASSERT_GE(unacknowledged, 0);
  size_t inKernel = got.size() + static_cast<size_t>(arrived) + unacknowledged;
  EXPECT_LT(inKernel, expected.size()) << "the burst was to be more than the connection holds";
  // Read slowly while packets keep coming, then fast while they come.
  for (int k = 0; k < 100; ++k) {
    hear(1);
    char buf[512];
    ssize_t n = recv(net.fd(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    usleep(10000);
  }
  for (int k = 0; k < 100; ++k) {
    hear(1);
    got += ReadFor(net.fd(), 5);
  }
  ASSERT_TRUE(ReadUntil(net.fd(), Gated(packet(sent - 1)), &got, 20000)) << server.Err();
  got = Packets(got);
  EXPECT_EQ(expected.size(), got.size());
  if (expected != got) {
    size_t at = 0;
    while (at < expected.size() && at < got.size() && expected[at] == got[at]) ++at;
    size_t from = got.rfind("\r\n", at);
    from = from == std::string::npos ? 0 : from + 2;
    ADD_FAILURE() << "the packets came out of order, cut or twice; the first line that differs: "
                  << Printable(got.substr(from, 48)) << ", expected "
                  << Printable(expected.substr(from, 48));
  }
  server.Key('s');
  ASSERT_TRUE(server.WaitOut("Igate dropped", 5000));
  EXPECT_NE(std::string::npos, server.Out().find(std::to_string(sent) + " packets gated"))
      << server.Out();
  EXPECT_NE(std::string::npos, server.Out().find("queue full 0")) << server.Out();
  close(client);
  EXPECT_EQ(0, server.Stop());
}
