// The open-file limit of a server with a larger table of clients: the soft limit raised to what
// the clients need, and a hard limit too low for them, started through prlimit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "net_client.h"

namespace {

constexpr char kPrlimit[] = "/usr/bin/prlimit";

// The soft limit of open files of process pid, from /proc; -1 when it cannot be read.
long SoftOpenFileLimit(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    long soft = -1;
    if (sscanf(line.c_str(), "Max open files %ld", &soft) == 1) return soft;
  }
  return -1;
}

// A server started with the open-file limits soft:hard and --max-clients clients.
ServerOptions Limited(long soft, long hard, int clients) {
  ServerOptions options;
  options.launcher = {kPrlimit, "--nofile=" + std::to_string(soft) + ":" + std::to_string(hard),
                      "--"};
  options.flags = {"--max-clients", std::to_string(clients)};
  return options;
}

TEST(OpenFiles, SoftLimitIsRaisedToWhatTheClientsNeed) {
  struct Case {
    long soft, hard;
    int clients;
    long expected;  // the soft limit the server runs with
  } cases[] = {
      {100, 4096, 1000, 1000 + 8 + 64},  // the slots, the greetings and the rest
      {2000, 4096, 1000, 2000},          // never lowered
  };
  for (const Case& c : cases) {
    ServerProcess server(Limited(c.soft, c.hard, c.clients));
    ASSERT_TRUE(server.Start()) << server.Err();
    EXPECT_EQ(c.expected, SoftOpenFileLimit(server.pid())) << c.clients << " clients";
    EXPECT_EQ(0, server.Stop());
    EXPECT_EQ(std::string::npos, server.Err().find("open files")) << server.Err();
  }
}

// A hard limit of 100 serves 100 - 8 - 64 = 28 clients: one warning line says so and how to
// raise it, and the 29th client is told that the server is full.
TEST(OpenFiles, HardLimitTooLowServesFewerClientsAndSaysHowToRaiseIt) {
  ServerProcess server(Limited(100, 100, 300));
  ASSERT_TRUE(server.Start()) << server.Err();
  EXPECT_TRUE(
      server.WaitErr("Warning: open files are limited to 100: the server takes 28 "
                     "clients, not the 300 asked for; raise the limit to 372 "
                     "(LimitNOFILE= in the service unit, or ulimit -Hn)\n",
                     5000))
      << server.Err();
  std::vector<int> clients = JoinClients(server.port(), 28);
  ASSERT_EQ(28u, clients.size());
  EXPECT_EQ(kMaxUsers, TextBeforeClose(server.port()));
  for (int fd : clients) close(fd);
}

}  // namespace
