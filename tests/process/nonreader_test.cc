// Clients that do not read, against the real server: one that never reads is closed once its
// output has waited the age limit, or once it leaves more than the byte limit untaken, on
// either port, and its slot is free again; one that reads slowly but keeps up stays. The
// lines come from the TNC (the fixture's pseudo-terminal). The limits are the test settings
// VANTOREL_TEST_NONREADER_MS and VANTOREL_TEST_NONREADER_BYTES.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "aprsis_client.h"
#include "fixture.h"
#include "net_client.h"

namespace {

constexpr char kClosedLine[] = "127.0.0.1 does not read; closed\n";

// Line i of the feed: a TNC line of about size bytes.
std::string FeedLine(int i, size_t size) {
  std::string line = "FEED>APRS:>line " + std::to_string(i) + " ";
  line.resize(size, 'f');
  return line;
}

// Connects a client that reads only its greeting and then nothing, with a small receive buffer
// of its own (receiveBytes, and the usual segments) so that the server soon holds what it is
// sent: on the client port, or on the APRS-IS port after its login. The watcher sees it enter
// the table (the second client). -1, with a test failure, when it does not get in.
int ConnectNonReader(ServerProcess& server, bool aprsIsPort, int watcher, int receiveBytes) {
  int port = aprsIsPort ? server.aprsIsPort() : server.port();
  int fd = ConnectClientWithReceiveBuffer(port, receiveBytes);
  if (fd < 0) return -1;
  if (aprsIsPort) {
    if (Receive(fd, AprsIsBanner()) != AprsIsBanner()) {
      ADD_FAILURE() << "no banner";
      close(fd);
      return -1;
    }
    SendAll(fd, "user N0CALL pass -1 vers nonreader 1.0\r\n");
  }
  std::string seen;
  if (!ReadUntil(watcher, ConnectNotice(2), &seen, 10000)) {
    ADD_FAILURE() << "the client does not enter the table: " << Printable(seen);
    close(fd);
    return -1;
  }
  return fd;
}

struct NonReaderCase {
  const char* name;
  bool aprsIsPort;    // the client that does not read is on the APRS-IS port
  bool byBytes;       // the byte limit closes it, else the age limit
  const char* limit;  // the test setting's value
  size_t feedBytes;   // the age: what it is fed, far below the byte limit (256 KB then)
  int receiveBytes;   // its receive buffer
};

class NonReader : public ::testing::TestWithParam<NonReaderCase> {};

// A table of two slots: the watcher holds one, the client that does not read the other. Both are
// fed line after line, each read back by the watcher before the next, so that every line has
// been walked to both clients. The age: feedBytes, then no more traffic, and the close must
// come on its own. The bytes (the age is 120 s then): fast until the server holds about the
// limit (what was sent, less what waits unread in the client's own buffer), then a line every
// 200 ms, so that the server's check once a second, not a full socket, finds it over the
// limit.
TEST_P(NonReader, ClientThatNeverReadsIsClosedAndItsSlotIsFree) {
  const NonReaderCase& c = GetParam();
  constexpr size_t kLineBytes = 500;
  ServerOptions options;
  options.flags = {"--max-clients", "2"};
  options.aprsIsPort = c.aprsIsPort;
  options.env = {
      std::string(c.byBytes ? "VANTOREL_TEST_NONREADER_BYTES=" : "VANTOREL_TEST_NONREADER_MS=") +
      c.limit};
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  int watcher = Join(server.port(), 1);
  ASSERT_GE(watcher, 0);
  int silent = ConnectNonReader(server, c.aprsIsPort, watcher, c.receiveBytes);
  ASSERT_GE(silent, 0);

  std::string seen;
  size_t fed = 0;
  int64_t firstLineMs = NowMs();
  bool closed = false;
  const size_t limit = static_cast<size_t>(atol(c.limit));
  int lines = 0;
  auto feedOne = [&] {
    std::string line = FeedLine(lines++, kLineBytes);
    SendAll(server.tnc(), line + "\r");
    bool relayed = ReadUntil(watcher, line + "\r\n", &seen, 10000);
    EXPECT_TRUE(relayed) << lines;
    fed += line.size() + 2;
    closed = seen.find(DisconnectNotice(1)) != std::string::npos;
    return relayed;
  };
  auto unread = [&] {
    int n = 0;
    ioctl(silent, FIONREAD, &n);
    return static_cast<size_t>(n);
  };
  if (!c.byBytes) {
    while (!closed && fed < c.feedBytes && feedOne()) {
    }
    EXPECT_FALSE(closed) << "closed before the feed stopped, after " << fed << " bytes";
  } else {
    while (!closed && fed < limit + unread() && feedOne()) {
    }
    while (!closed && fed < 4 * limit && feedOne()) usleep(200000);
    EXPECT_TRUE(closed) << fed << " bytes fed";
    // Closed for what the server held, not for a full socket (twice the limit, for the
    // kernel's bookkeeping): it was fed more than the limit beyond what the client's own buffer
    // took, and not half as much again.
    EXPECT_GT(fed, limit + unread());
    EXPECT_LT(fed, limit * 3 / 2 + unread());
  }
  // Within the 30 s here only its rule can close it: the bytes case is far from its age.
  ASSERT_TRUE(server.WaitOut(kClosedLine, 30000)) << server.Out();
  const int64_t closedMs = NowMs();
  if (!c.byBytes) {
    EXPECT_GE(closedMs - firstLineMs, static_cast<int64_t>(limit) - kClockGrainMs);
  }
  printf("%s: closed %lld ms after the first line, %zu bytes fed\n", c.name,
         static_cast<long long>(closedMs - firstLineMs), fed);
  EXPECT_TRUE(ReadUntil(watcher, DisconnectNotice(1), &seen, 10000)) << Printable(seen);
  EXPECT_TRUE(server.WaitOut("127.0.0.1 has disconnected\n", 10000));
  EXPECT_TRUE(ClosedByServer(silent));
  close(silent);

  // Its slot is free: a new client gets in at the table's limit and is served.
  int next = Join(server.port(), 2);
  ASSERT_GE(next, 0);
  SendAll(server.tnc(), "LAST>APRS:>after the close\r");
  EXPECT_TRUE(ReadUntil(next, "LAST>APRS:>after the close\r\n", nullptr, 10000));
  close(next);
  close(watcher);
  EXPECT_EQ(0, server.Stop());
  EXPECT_EQ(1u, Count(server.Out(), kClosedLine)) << server.Out();
}

INSTANTIATE_TEST_SUITE_P(
    Ports, NonReader,
    ::testing::Values(NonReaderCase{"ClientPortAge", false, false, "1500", 16384, 2048},
                      NonReaderCase{"AprsIsPortAge", true, false, "1500", 16384, 2048},
                      NonReaderCase{"ClientPortBytes", false, true, "65536", 0, 16384},
                      NonReaderCase{"AprsIsPortBytes", true, true, "65536", 0, 16384}),
    [](const ::testing::TestParamInfo<NonReaderCase>& info) { return info.param.name; });

// Everything that is waiting on fd now, without waiting.
std::string TakeWaiting(int fd) {
  std::string got;
  char buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// A client that reads only every 400 ms, with a receive buffer far smaller than what comes in
// that time, so that the server holds some of its lines at every read; over four times the age
// limit it takes everything each time, and it stays.
TEST(NonReaderSlow, ClientThatReadsSlowlyButKeepsUpStays) {
  constexpr int kAgeMs = 1000;
  constexpr int kLines = 80;        // one every 50 ms: four seconds
  constexpr int kLineBytes = 1000;  // 20 KB a second against a 2 KB buffer
  ServerOptions options;
  options.env = {"VANTOREL_TEST_NONREADER_MS=" + std::to_string(kAgeMs)};
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  int watcher = Join(server.port(), 1);
  ASSERT_GE(watcher, 0);
  int slow = ConnectClientWithSmallBuffers(server.port(), 2048);
  ASSERT_GE(slow, 0);
  std::string got;
  ASSERT_TRUE(ReadUntil(slow, ConnectNotice(2), &got, 10000));
  got.clear();

  int64_t nextReadMs = NowMs() + 400;
  for (int i = 0; i < kLines; ++i) {
    SendAll(server.tnc(), FeedLine(i, kLineBytes) + "\r");
    usleep(50000);
    if (NowMs() >= nextReadMs) {
      got += TakeWaiting(slow);
      nextReadMs = NowMs() + 400;
    }
  }
  const std::string last = FeedLine(kLines - 1, kLineBytes) + "\r\n";
  EXPECT_TRUE(ReadUntil(slow, last, &got, 10000));
  for (int i = 0; i < kLines; ++i) {
    EXPECT_NE(std::string::npos, got.find(FeedLine(i, kLineBytes) + "\r\n")) << i;
  }
  // Still in the table after the feed: a line of the watcher reaches it.
  SendAll(watcher, "WATCH>APRS:>still here\r");
  EXPECT_TRUE(ReadUntil(slow, Relayed("WATCH>APRS:>still here"), &got, 10000));
  close(slow);
  close(watcher);
  EXPECT_EQ(0, server.Stop());
  EXPECT_EQ(std::string::npos, server.Out().find("does not read")) << server.Out();
}

}  // namespace
