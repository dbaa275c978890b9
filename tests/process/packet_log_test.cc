// The packet log of a running server: one line per packet with the word of its origin, and a
// new file once the log was moved away.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "aprsis_client.h"
#include "fake_aprs_is.h"
#include "fixture.h"
#include "net_client.h"

namespace {

// "YYYY-MM-DDTHH:MM:SSZ " and the rest of a log line.
bool StampedLine(const std::string& line, std::string* rest) {
  static const char kShape[] = "dddd-dd-ddTdd:dd:ddZ ";
  if (line.size() < sizeof kShape - 1) return false;
  for (size_t i = 0; i + 1 < sizeof kShape; ++i) {
    char c = line[i];
    bool ok = kShape[i] == 'd' ? c >= '0' && c <= '9' : c == kShape[i];
    if (!ok) return false;
  }
  *rest = line.substr(sizeof kShape - 1);
  return true;
}

// The lines of the log without their time stamps; a line without one fails the test.
std::string Unstamped(const std::string& log) {
  std::string out;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) {
      ADD_FAILURE() << "unended line: " << Printable(log.substr(at));
      break;
    }
    std::string rest;
    std::string line = log.substr(at, end - at);
    if (StampedLine(line, &rest)) {
      out += rest + "\n";
    } else {
      ADD_FAILURE() << "no time stamp: " << Printable(line);
    }
    at = end + 1;
  }
  return out;
}

TEST(PacketLog, EachPacketHasItsLineWithTheWordOfItsOriginAndAMovedLogStartsAnew) {
  FakeAprsIs net;
  net.Listen();
  ServerOptions options;
  options.aprsIsPort = true;
  options.files["vantorel.toml"] = "[igate]\ncall = \"N0CALL-10\"\npasscode = 13023\nserver = \"" +
                                   net.address() + "\"\n[log]\npackets = \"packets.log\"\n";
  options.flags = {"--config", "vantorel.toml", "--server-id", "T2TEST"};
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  std::string login;
  ASSERT_TRUE(net.Accept(&login));
  net.Answer(true);
  ASSERT_TRUE(server.WaitOut("Igate: connected to " + net.address(), 10000)) << server.Out();

  int client = Join(server.port(), 1);
  ASSERT_GE(client, 0);
  int aprsIs = JoinAprsIsPort(server, 2, "user N0CALL pass 13023 vers t 1\r\n");
  ASSERT_GE(aprsIs, 0);
  Receive(client, ConnectNotice(2));

  // Each packet in turn, once the one before it went out to the client, so that the lines
  // come in this order.
  struct Step {
    std::function<void()> send;
    std::string relayed;  // what the client of the main port gets
    std::string logged;   // the log's line without its time stamp
  } steps[] = {
      {[&] { SendAll(server.tnc(), "N1RF>APRS,WIDE1-1:>heard \x1b[2J\r"); },
       "N1RF>APRS,WIDE1-1:>heard \x1b[2J", "rf N1RF>APRS,WIDE1-1:>heard \\x1b[2J"},
      {[&] { SendAll(client, "N2CL>APRS:>typed\r\n"); }, "N2CL>APRS:>typed",
       "client N2CL>APRS:>typed"},
      {[&] { SendDatagram(server.port(), "N3UDP>APRS:>sent\r\n"); }, "N3UDP>APRS:>sent",
       "udp N3UDP>APRS:>sent"},
      {[&] { SendAll(aprsIs, "N0CALL>APRS:>from a session\r\n"); },
       "N0CALL>APRS,TCPIP*,qAC,T2TEST:>from a session",
       "aprs-is N0CALL>APRS,TCPIP*,qAC,T2TEST:>from a session"},
      {[&] { net.Send("N5NET>APRS,TCPIP*,qAC,T2:>from the net\r\n"); },
       "N5NET>APRS,TCPIP*,qAC,T2:>from the net", "uplink N5NET>APRS,TCPIP*,qAC,T2:>from the net"},
  };
  std::string expected;
  std::string log;
  for (const Step& s : steps) {
    s.send();
    std::string got = Receive(client, s.relayed);
    ASSERT_NE(std::string::npos, got.find(s.relayed)) << Printable(got);
    expected += s.logged + "\n";
    ASSERT_TRUE(WaitFor(
        [&] {
          // Whole lines only: a read may meet a write half done.
          log = server.ReadFile("packets.log");
          return log.size() >= expected.size() && log.back() == '\n' && Unstamped(log) == expected;
        },
        10000))
        << Printable(log);
  }
  // Notices (the connects) are no packets.
  EXPECT_EQ(expected, Unstamped(log));
  struct stat st;
  ASSERT_EQ(0, stat((server.dir() + "/packets.log").c_str(), &st));
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(0640u & ~mask, st.st_mode & 0777u);

  // Moved away, as logrotate does: the next packet starts a new file, the old one stays.
  ASSERT_EQ(0, rename((server.dir() + "/packets.log").c_str(),
                      (server.dir() + "/packets.log.1").c_str()));
  server.Signal(SIGHUP);  // what logrotate's postrotate may send; the reload says when it is done
  ASSERT_TRUE(server.WaitOut("Reload: configuration", 10000)) << server.Out() << server.Err();
  SendAll(client, "N6NEW>APRS:>after the move\r\n");
  std::string fresh;
  ASSERT_TRUE(WaitFor(
      [&] {
        fresh = server.ReadFile("packets.log");
        return !fresh.empty() && fresh.back() == '\n';
      },
      10000));
  EXPECT_EQ("client N6NEW>APRS:>after the move\n", Unstamped(fresh));
  EXPECT_EQ(log, server.ReadFile("packets.log.1"));

  close(client);
  close(aprsIs);
  EXPECT_EQ(0, server.Stop());
}

}  // namespace
