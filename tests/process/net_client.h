// Client helpers of the network process tests: the notice texts and clients that join the
// server and wait for what they are sent.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fixture.h"

// The server's connect or disconnect notice for a client on 127.0.0.1.
inline std::string ConnectNotice(int clients) {
  return "SERVER>JAVA:javaMSG  :OS/2 APRS Server: 127.0.0.1 connected. " + std::to_string(clients) +
         " users online.\r\n";
}
inline std::string DisconnectNotice(int clients) {
  return "SERVER>JAVA:javaMSG  :OS/2 APRS Server: 127.0.0.1 disconnected. " +
         std::to_string(clients) + " users online.\r\n";
}

// A client line as every client receives it: its text, CR, LF and the zero byte.
inline std::string Relayed(const std::string& text) { return text + "\r\n" + std::string(1, '\0'); }

// The lines of text (each ending in CR LF) that are no comment lines ("#" ones), in order.
inline std::string Packets(const std::string& text) {
  std::string packets;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!line.empty() && line[0] != '#') packets += line + "\r\n";
    if (end == std::string::npos) break;
    at = end + 2;
  }
  return packets;
}

// Connects and waits until the client's own connect notice (clients online) has arrived;
// what arrived before it (history, welcome file) goes to *greeting. -1, with a test failure
// that says why, when it cannot connect or its notice does not come.
inline int Join(int port, int clients, std::string* greeting = nullptr) {
  int fd = ConnectClient(port);
  if (fd < 0) return -1;
  std::string got;
  std::string notice = ConnectNotice(clients);
  if (!ReadUntil(fd, notice, &got, 10000)) {
    ADD_FAILURE() << "no connect notice for " << clients << " clients; got " << Printable(got);
    close(fd);
    return -1;
  }
  if (greeting != nullptr) *greeting = got.substr(0, got.find(notice));
  return fd;
}

// A TCP connection to 127.0.0.1:port from the local address `from` (another loopback
// address), or -1 with a test failure.
inline int ConnectFrom(int port, const char* from) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in local = {};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from, &local.sin_addr);
  struct sockaddr_in server = {};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    ADD_FAILURE() << "cannot connect from " << from << ": " << strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

// A UDP socket connected to 127.0.0.1:port, or -1 with a test failure.
inline int DatagramSocketTo(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ADD_FAILURE() << "cannot make a datagram socket to port " << port << ": " << strerror(errno);
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// Reads until want arrived and returns all that was read (equal to want when nothing else
// came first).
// Joins count clients one after the other, the n-th seeing "n users online". Returns their
// sockets; fewer, with a test failure, when one could not join.
inline std::vector<int> JoinClients(int port, int count) {
  std::vector<int> fds;
  for (int n = 1; n <= count; ++n) {
    int fd = Join(port, n);
    if (fd < 0) {
      ADD_FAILURE() << "client " << n << " of " << count << " could not join";
      break;
    }
    fds.push_back(fd);
  }
  return fds;
}

inline std::string Receive(int fd, const std::string& want, int timeoutMs = 10000) {
  std::string got;
  ReadUntil(fd, want, &got, timeoutMs);
  return got;
}

// TRUE when the peer closed the connection (end of stream) within timeoutMs; bytes that
// still arrive first go to *rest.
inline bool ClosedByServer(int fd, std::string* rest = nullptr, int timeoutMs = 10000) {
  struct timeval limit = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
    if (rest != nullptr) rest->append(buf, static_cast<size_t>(n));
  }
}

// The texts of remote control and of a full server, as a client gets them.
// Connects one more client to port and returns all it got before the server closed the
// connection; a test failure when it could not connect or was not closed within timeoutMs.
inline std::string TextBeforeClose(int port, int timeoutMs = 10000) {
  int fd = ConnectClient(port);
  if (fd < 0) {
    ADD_FAILURE() << "no connection to port " << port;
    return "";
  }
  std::string got;
  EXPECT_TRUE(ClosedByServer(fd, &got, timeoutMs)) << Printable(got);
  close(fd);
  return got;
}

inline constexpr char kCtrlRReply[] =
    "\r\n220 Remote TNC control mode. Ctrl-Q to quit.\r\n503 User:";
inline constexpr char kPassPrompt[] = "\r\n331 Pass:";
inline constexpr char kAccepted[] = "\r\n230 Login successful. Control Q to exit remote mode.\r\n";
inline constexpr char kRefused[] = "\r\n550 Login failed\r\n";
inline constexpr char kCtrlQReply[] = "\r\n200 Exit remote mode successfull\r\n";
inline constexpr char kMaxUsers[] = "Max users exceeded, disconnecting\r\n";

// Types text on fd and expects exactly reply back.
inline void Expect(int fd, const std::string& text, const std::string& reply) {
  SendAll(fd, text);
  EXPECT_EQ(reply, Receive(fd, reply)) << Printable(text);
}

// Ctrl-R, the user name and the password; expects the prompts and then reply.
inline void Login(int fd, const std::string& user, const std::string& pass,
                  const std::string& reply) {
  Expect(fd, "\x12", kCtrlRReply);
  Expect(fd, user + "\r", kPassPrompt);
  Expect(fd, pass + "\r", reply);
}
