// Clients of the APRS-IS port in the process tests: the banner, the comment-line notices, and
// clients that connect and log in there.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "fixture.h"
#include "net_client.h"

// What a session of the APRS-IS port gets first.
inline const std::string& AprsIsBanner() {
  static const std::string banner = std::string("# vantorel ") + VANTOREL_VERSION + "\r\n";
  return banner;
}

// The connect and disconnect notices as the APRS-IS port gives them: comment lines without
// the packet header of the client port's notices.
inline std::string AprsIsConnectNotice(int clients) {
  return "# 127.0.0.1 connected. " + std::to_string(clients) + " users online.\r\n";
}
inline std::string AprsIsDisconnectNotice(int clients) {
  return "# 127.0.0.1 disconnected. " + std::to_string(clients) + " users online.\r\n";
}

// Connects to the APRS-IS port and expects the banner before sending anything. -1, with a
// test failure, when it does not come.
inline int ConnectAprsIsPort(ServerProcess& server) {
  int fd = ConnectClient(server.aprsIsPort());
  if (fd < 0) return -1;
  std::string got = Receive(fd, AprsIsBanner());
  if (got != AprsIsBanner()) {
    ADD_FAILURE() << "no banner: " << Printable(got);
    close(fd);
    return -1;
  }
  return fd;
}

// Connects to the APRS-IS port, sends login and waits for the connect notice of client number
// clients; what came after the banner up to it goes to *greeting.
inline int JoinAprsIsPort(ServerProcess& server, int clients, const std::string& login,
                          std::string* greeting = nullptr) {
  int fd = ConnectAprsIsPort(server);
  if (fd < 0) return -1;
  SendAll(fd, login);
  std::string notice = AprsIsConnectNotice(clients);
  std::string got;
  if (!ReadUntil(fd, notice, &got, 10000)) {
    ADD_FAILURE() << "no connect notice for " << clients << " clients; got " << Printable(got);
    close(fd);
    return -1;
  }
  if (greeting != nullptr) *greeting = got;
  return fd;
}
