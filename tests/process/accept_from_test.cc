// Process tests of [clients] accept_from: lines of a client and datagrams from an address
// outside it are dropped and counted (statistics, status.json), while that client still
// receives everything; an address inside it is relayed as before.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "fixture.h"
#include "net_client.h"

namespace {

// A socket of the type bound to 127.0.0.2 (loopback takes all of 127.0.0.0/8), connected to
// 127.0.0.1:port; -1 with a test failure.
int FromSecondLoopback(int type, int port) {
  // The failures below use ADD_FAILURE and return -1, since gtest's ASSERT macros only work in
  // functions returning void; callers therefore check the descriptor with ASSERT_GE(fd, 0).
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ADD_FAILURE() << "socket: " << strerror(errno);
    return -1;
  }
  // sin_port stays 0, so the kernel picks a free source port and several of these sockets can be
  // open at once.
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ADD_FAILURE() << "from 127.0.0.2 to port " << port << ": " << strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

TEST(AcceptFrom, OutsidersAreNotRelayedButStillReceive) {
  ServerOptions options;
  options.files["vantorel.toml"] = "[clients]\naccept_from = [\"127.0.0.1\", \"2001:db8::/32\"]\n";
  options.flags = {"--config", "vantorel.toml"};
  options.statusPage = true;
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();

  int outsider = FromSecondLoopback(SOCK_STREAM, server.port());
  ASSERT_GE(outsider, 0);
  ASSERT_TRUE(ReadUntil(outsider, " users online.\r\n", nullptr, 10000));
  int insider = ConnectClient(server.port());
  ASSERT_GE(insider, 0);
  // The count of 2 shows that the outsider is a connected user like the other; only what it sends
  // is refused.
  ASSERT_TRUE(ReadUntil(insider, "2 users online.\r\n", nullptr, 10000));

  SendAll(outsider, "OUTSIDE>APRS:>not relayed\r");
  // Waiting for the notice before the insider sends fixes the order: the server has already dealt
  // with the refused line, so its absence below means something.
  ASSERT_TRUE(server.WaitOut("127.0.0.2 is not in accept_from: its lines are dropped\n", 10000))
      << server.Out();
  // The insider's line reaches both; had the outsider's line been relayed, it would have come
  // first.
  const std::string inside = Relayed("INSIDE>APRS:>relayed");
  SendAll(insider, "INSIDE>APRS:>relayed\r");
  std::string atOutsider = Receive(outsider, inside);
  EXPECT_NE(std::string::npos, atOutsider.find(inside)) << Printable(atOutsider);
  EXPECT_EQ(std::string::npos, atOutsider.find("OUTSIDE")) << Printable(atOutsider);
  std::string atInsider = Receive(insider, inside);
  EXPECT_EQ(std::string::npos, atInsider.find("OUTSIDE")) << Printable(atInsider);

  int sender = FromSecondLoopback(SOCK_DGRAM, server.port());
  ASSERT_GE(sender, 0);
  const std::string refused = "UDPOUT>APRS:>dropped\r\n";
  ASSERT_EQ(static_cast<ssize_t>(refused.size()), send(sender, refused.data(), refused.size(), 0));
  ASSERT_TRUE(
      server.WaitOut("127.0.0.2 is not in accept_from: datagrams from outside it are "
                     "dropped\n",
                     10000))
      << server.Out();
  close(sender);
  // An accepted datagram serves as the end mark: without it, the absence of UDPOUT could only be
  // tested by waiting out a timeout.
  SendDatagram(server.port(), "UDPIN>APRS:>passed\r\n");
  // Read at the outsider, which shows that it gets datagram traffic as well as client lines.
  std::string datagrams = Receive(outsider, "UDPIN>APRS:>passed\r\n");
  EXPECT_NE(std::string::npos, datagrams.find("UDPIN>APRS:>passed\r\n")) << Printable(datagrams);
  EXPECT_EQ(std::string::npos, datagrams.find("UDPOUT")) << Printable(datagrams);

  httplib::Client page("127.0.0.1", server.statusPort());
  page.set_read_timeout(10, 0);
  httplib::Result r = page.Get("/status.json");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  nlohmann::json j = nlohmann::json::parse(r->body);
  // Exactly one each: OUTSIDE is the refused line and UDPOUT the refused datagram, while INSIDE
  // and UDPIN must not count.
  EXPECT_EQ(1, j["totals"]["not_accepted"]["client_lines"]) << j["totals"].dump();
  EXPECT_EQ(1, j["totals"]["not_accepted"]["datagrams"]) << j["totals"].dump();
  server.Key('s');
  EXPECT_TRUE(server.WaitOut("Not accepted     = 1 client lines, 1 datagrams\n", 5000))
      << server.Out();

  close(outsider);
  close(insider);
  EXPECT_EQ(0, server.Stop());
}

// Without accept_from everyone sends, and the statistics have no such line.
TEST(AcceptFrom, EveryoneSendsByDefault) {
  // Default options: no configuration file is passed, so no accept_from is set.
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Err();
  int other = FromSecondLoopback(SOCK_STREAM, server.port());
  ASSERT_GE(other, 0);
  ASSERT_TRUE(ReadUntil(other, " users online.\r\n", nullptr, 10000));
  SendAll(other, "OTHER>APRS:>relayed\r");
  std::string got = Receive(other, Relayed("OTHER>APRS:>relayed"));
  EXPECT_NE(std::string::npos, got.find(Relayed("OTHER>APRS:>relayed"))) << Printable(got);
  server.Key('s');
  EXPECT_TRUE(server.WaitOut("Clients          = ", 5000));
  close(other);
  EXPECT_EQ(0, server.Stop());
  // Checked after the stop, because the wait above returns at the Clients line and a later line of
  // the report might not have been read by then.
  EXPECT_EQ(std::string::npos, server.Out().find("Not accepted")) << server.Out();
}

}  // namespace
