// Process tests of the addresses the listeners bind: clients over IPv6 and IPv4 together by
// default, --listen serving only the addresses asked for, and an address that cannot be bound.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "fixture.h"
#include "net_client.h"

namespace {

// The socket address of the literal address and port.
socklen_t AddressOf(const std::string& address, int port, sockaddr_storage* out) {
  memset(out, 0, sizeof *out);
  auto* v4 = reinterpret_cast<sockaddr_in*>(out);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    return sizeof *v4;
  }
  EXPECT_EQ(1, inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr)) << address;
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(static_cast<uint16_t>(port));
  return sizeof *v6;
}

// A TCP connection to the server at address (an IPv4 or IPv6 literal), or -1 with errno set
// and no test failure: a refused connection is the right answer for some addresses.
int ConnectAt(const std::string& address, int port) {
  sockaddr_storage a;
  socklen_t len = AddressOf(address, port, &a);
  int s = socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  if (connect(s, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    int e = errno;
    close(s);
    errno = e;
    return -1;
  }
  return s;
}

void SendDatagramTo(const std::string& address, int port, const std::string& bytes) {
  sockaddr_storage a;
  socklen_t len = AddressOf(address, port, &a);
  int s = socket(a.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0) << strerror(errno);
  EXPECT_EQ(static_cast<ssize_t>(bytes.size()),
            sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), len))
      << strerror(errno);
  close(s);
}

// Empty when this host has IPv6 (::1 can be bound), else why not.
std::string NoIPv6Reason() {
  int s = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::string("socket(AF_INET6): ") + strerror(errno);
  sockaddr_in6 a = {};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  std::string why;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    why = std::string("bind [::1]: ") + strerror(errno);
  }
  close(s);
  return why;
}

std::string Notice(const std::string& peer, const char* what, int clients) {
  return "SERVER>JAVA:javaMSG  :OS/2 APRS Server: " + peer + what + std::to_string(clients) +
         " users online.\r\n";
}

// Connects to address and waits for the client's own connect notice; -1 with a test failure
// when either does not come.
int JoinAt(const std::string& address, int port, int clients) {
  int fd = ConnectAt(address, port);
  if (fd < 0) {
    ADD_FAILURE() << "cannot reach the server at " << address << " port " << port << ": "
                  << strerror(errno);
    return -1;
  }
  std::string got;
  if (!ReadUntil(fd, Notice(address, " connected. ", clients), &got, 10000)) {
    ADD_FAILURE() << "no connect notice for " << address << "; got " << Printable(got);
    close(fd);
    return -1;
  }
  return fd;
}

// TRUE when a connect to address is refused.
bool Refused(const std::string& address, int port) {
  int fd = ConnectAt(address, port);
  if (fd >= 0) {
    close(fd);
    return false;
  }
  return errno == ECONNREFUSED;
}

// By default the server listens on IPv4 and IPv6 at once: a client on ::1 and one on
// 127.0.0.1 hear each other, the notices name each by its own address, and a datagram from
// ::1 reaches the IPv4 client.
TEST(Listen, ClientsOnIPv6AndIPv4ReachEachOther) {
  std::string why = NoIPv6Reason();
  if (!why.empty()) {
    GTEST_SKIP() << "no IPv6 on this host: " << why;
  }
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Err();
  int six = JoinAt("::1", server.port(), 1);
  ASSERT_GE(six, 0);
  int four = JoinAt("127.0.0.1", server.port(), 2);
  ASSERT_GE(four, 0);
  const std::string fourJoined = Notice("127.0.0.1", " connected. ", 2);
  EXPECT_EQ(fourJoined, Receive(six, fourJoined));

  SendAll(six, "from six\r");
  EXPECT_EQ(Relayed("from six"), Receive(four, Relayed("from six")));
  EXPECT_EQ(Relayed("from six"), Receive(six, Relayed("from six")));
  SendAll(four, "from four\r");
  EXPECT_EQ(Relayed("from four"), Receive(six, Relayed("from four")));
  EXPECT_EQ(Relayed("from four"), Receive(four, Relayed("from four")));

  SendDatagramTo("::1", server.port(), "by datagram\r\n");
  EXPECT_EQ("by datagram\r\n", Receive(four, "by datagram\r\n"));
  EXPECT_TRUE(server.WaitOut("::1: by datagram\n", 5000)) << server.Out();

  close(six);
  const std::string sixLeft = Notice("::1", " disconnected. ", 1);
  EXPECT_EQ(sixLeft, Receive(four, sixLeft));
  // The console line and the notice go out on their own ways: wait for the line.
  EXPECT_TRUE(server.WaitOut("\n::1 has disconnected\n", 5000)) << server.Out();
  std::string out = server.Out();
  EXPECT_NE(std::string::npos, out.find("\n::1 has connected\n")) << out;
  EXPECT_NE(std::string::npos, out.find("\n127.0.0.1 has connected\n")) << out;
  EXPECT_EQ(std::string::npos, out.find("::ffff:")) << out;
  std::string log = server.ReadFile("Vantorel.log");
  EXPECT_NE(std::string::npos, log.find(" ::1 connected\n")) << log;
  close(four);
  EXPECT_EQ(0, server.Stop());
}

// --listen 127.0.0.1 serves that address alone: 127.0.0.2, loopback too on Linux, is refused,
// and so is IPv6.
TEST(Listen, AnIPv4AddressIsServedAlone) {
  ServerOptions options;
  options.flags = {"--listen", "127.0.0.1"};
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  std::string started =
      "Server listening on port " + std::to_string(server.port()) + " at 127.0.0.1\n";
  EXPECT_NE(std::string::npos, server.Out().find(started)) << server.Out();
  int fd = JoinAt("127.0.0.1", server.port(), 1);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(Refused("127.0.0.2", server.port()));
  if (NoIPv6Reason().empty()) {
    EXPECT_TRUE(Refused("::1", server.port()));
  }
  SendDatagramTo("127.0.0.1", server.port(), "still here\r\n");
  EXPECT_EQ("still here\r\n", Receive(fd, "still here\r\n"));
  close(fd);
  EXPECT_EQ(0, server.Stop());
}

// --listen ::1 refuses IPv4 on the main port and on the APRS-IS port alike.
TEST(Listen, AnIPv6AddressRefusesIPv4) {
  std::string why = NoIPv6Reason();
  if (!why.empty()) {
    GTEST_SKIP() << "no IPv6 on this host: " << why;
  }
  ServerOptions options;
  options.flags = {"--listen", "::1"};
  options.aprsIsPort = true;
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  std::string started =
      "APRS-IS server listening on port " + std::to_string(server.aprsIsPort()) + " at ::1\n";
  EXPECT_NE(std::string::npos, server.Out().find(started)) << server.Out();
  EXPECT_TRUE(Refused("127.0.0.1", server.port()));
  EXPECT_TRUE(Refused("127.0.0.1", server.aprsIsPort()));
  int fd = JoinAt("::1", server.port(), 1);
  EXPECT_GE(fd, 0);
  int aprs = ConnectAt("::1", server.aprsIsPort());
  ASSERT_GE(aprs, 0) << strerror(errno);
  EXPECT_EQ(0u, Receive(aprs, "# vantorel ").find("# vantorel ")) << "no banner";
  close(aprs);
  if (fd >= 0) close(fd);
  EXPECT_EQ(0, server.Stop());
}

// An address asked for that cannot be bound stops the start as a port in use does, with the
// same line and one that names the address.
TEST(Listen, AnAddressThatCannotBeBoundStopsTheStartUp) {
  struct Case {
    const char* address;
    int held;  // the type of socket the test holds on the address and port first, or 0
    const char* error;
    const char* thread;
  } const cases[] = {
      // 192.0.2.1 is a documentation address, never one of this host's.
      {"192.0.2.1", 0, "TCPServerThread bind error: Cannot assign requested address\n",
       "TCPServerThread"},
      {"127.0.0.1", SOCK_DGRAM, "Datagram socket bind error: Address already in use\n",
       "UDPServerThread"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    ServerOptions options;
    options.flags = {"--listen", c.address};
    options.waitForStart = false;
    ServerProcess server(options);
    int holder = -1;
    if (c.held != 0) {
      sockaddr_storage a;
      socklen_t len = AddressOf(c.address, server.port(), &a);
      holder = socket(a.ss_family, c.held | SOCK_CLOEXEC, 0);
      ASSERT_EQ(0, bind(holder, reinterpret_cast<sockaddr*>(&a), len)) << strerror(errno);
    }
    ASSERT_TRUE(server.Start());
    EXPECT_EQ(255, server.WaitExit(20000));
    std::string named = std::string(c.thread) + ": cannot listen on " + c.address + " port " +
                        std::to_string(server.port()) + "\n";
    EXPECT_NE(std::string::npos, server.Err().find(c.error + named)) << server.Err();
    EXPECT_EQ(std::string::npos, server.Out().find("Server start"));
    if (holder >= 0) close(holder);
  }
}

}  // namespace
