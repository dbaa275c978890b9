// Churn and load against the real server: clients that come and go in every way, clients that
// never read, a client that never ends its line, a datagram flood, and a TNC that hangs up.
// The server must come back to the descriptors, threads and memory it started with, and keep
// serving. VANTOREL_CHURN_CYCLES and VANTOREL_CHURN_MEGABYTES make the runs longer
// (bench/churn runs them at full size).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "platform/platform.h"
#include "proc_stats.h"

namespace {

long EnvNumber(const char* name, long fallback) {
  const char* v = getenv(name);
  return v != nullptr && v[0] != 0 ? atol(v) : fallback;
}

// A history of a few records and a welcome file, so that every client gets both.
ServerOptions Greeted() {
  ServerOptions options;
  for (int i = 0; i < 20; ++i) {
    char record[96];
    snprintf(record, sizeof record, "30 7 ST%03d>APRS,WIDE1-1:!4903.50N/07201.75W-%d\r\n", i, i);
    options.files["history.txt"] += record;
  }
  options.files["welcome.txt"] = "Welcome to the churn test\nSecond line\n";
  return options;
}

// Ends the connection with a reset instead of the close handshake.
void Reset(int fd) {
  struct linger hard = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(fd);
}

// Waits until the server is back to the threads of base and, unless threadsOnly, to its
// descriptors.
bool Settled(ServerProcess& server, const ProcStats& base, ProcStats* now,
             bool threadsOnly = false) {
  return WaitFor(
      [&] {
        *now = ReadProcStats(server.pid());
        return (threadsOnly || now->fds == base.fds) && now->threads == base.threads;
      },
      30000);
}

// One connect-and-disconnect cycle of the given kind.
void Cycle(int port, int kind) {
  int fd = ConnectClient(port);
  ASSERT_GE(fd, 0);
  if (kind == 4) {  // gone before its greeting is out
    Reset(fd);
    return;
  }
  std::string got;
  ASSERT_TRUE(ReadUntil(fd, " connected. ", &got, 10000)) << Printable(got);
  switch (kind) {
    case 1:  // half a line, then the close
      SendAll(fd, "HALF>APRS:never end");
      break;
    case 2: {  // Ctrl-D: the server ends the session and closes the connection
      SendAll(fd, "PART>APRS:\x04");
      char buf[4096];
      while (read(fd, buf, sizeof buf) > 0) {
      }
      break;
    }
    case 3:
      Reset(fd);
      return;
    default:
      break;
  }
  close(fd);
}

// Readings of the server's descriptors that make the baseline of the churn, and the pause
// between them.
constexpr int kBaselineReadings = 5;
constexpr useconds_t kBaselinePauseUs = 50000;

TEST(Churn, ConnectAndDisconnectCyclesLeaveDescriptorsThreadsAndMemoryAsTheyWere) {
  const int cycles = static_cast<int>(EnvNumber("VANTOREL_CHURN_CYCLES", 300));
  ServerProcess server(Greeted());
  ASSERT_TRUE(server.Start()) << server.Err();
  ProcStats start = ReadProcStats(server.pid());
  // A first round lets the allocator and the thread-stack cache reach their working size, and
  // the beep of a failed send open its device.
  for (int i = 0; i < 100; ++i) ASSERT_NO_FATAL_FAILURE(Cycle(server.port(), i % 5));
  ProcStats before;
  ASSERT_TRUE(Settled(server, start, &before, true))
      << Describe(start) << " / " << Describe(before);
  // A descriptor may still be open for a moment once the threads are back (a session closes
  // its socket before its thread ends): the baseline is the fewest of a few readings.
  for (int k = 0; k < kBaselineReadings; ++k) {
    ProcStats reading = ReadProcStats(server.pid());
    if (k == 0 || reading.fds < before.fds) before = reading;
    usleep(kBaselinePauseUs);
  }

  for (int i = 0; i < cycles; ++i) ASSERT_NO_FATAL_FAILURE(Cycle(server.port(), i % 5));
  ProcStats after;
  EXPECT_TRUE(Settled(server, before, &after))
      << Describe(before) << " / " << Describe(after) << "\n"
      << ListFds(server.pid());
  printf("churn: %d cycles; before: %s; after: %s\n", cycles, Describe(before).c_str(),
         Describe(after).c_str());
  if (!SanitizerBuild()) {
    EXPECT_LE(after.rssKb, before.rssKb + 1024);
  }

  // Still serving: a client is greeted and its line reaches it.
  int client = ConnectClient(server.port());
  ASSERT_GE(client, 0);
  ASSERT_TRUE(ReadUntil(client, " connected. ", nullptr, 10000));
  SendAll(client, "LAST>APRS:still here\r");
  EXPECT_TRUE(ReadUntil(client, "LAST>APRS:still here\r\n", nullptr, 10000));
  close(client);
  EXPECT_EQ(0, server.Stop());
}

// A client that connects with a small receive window and then never reads.
int ConnectNonReader(int port) { return ConnectClientWithSmallBuffers(port, 8192); }

// The relayed lines of one client: every "R>APRS:" line in order, notices left out.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd), thread_([this] { Run(); }) {}
  ~LineReader() {
    stop_ = true;
    thread_.join();
  }
  int lines() const { return lines_; }
  bool inOrder() const { return inOrder_; }

 private:
  void Run() {
    std::string pending;
    char buf[65536];
    while (!stop_) {
      struct pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      for (size_t end; (end = pending.find("\r\n")) != std::string::npos;) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 2);
        if (!line.empty() && line[0] == '\0') line.erase(0, 1);  // the zero of the line before
        if (line.rfind("R>APRS:", 0) != 0) continue;
        if (atoi(line.c_str() + 7) != lines_) inOrder_ = false;
        ++lines_;
      }
    }
  }
  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<int> lines_{0};
  std::atomic<bool> inOrder_{true};
  std::thread thread_;
};

std::string NumberedLine(int k) {
  std::string line = "R>APRS:" + std::to_string(k) + " ";
  line.resize(1000, 'x');
  return line + "\r";
}

// The console line of a client closed because it does not read.
constexpr char kClosedLine[] = "127.0.0.1 does not read; closed\n";

TEST(Churn, ClientsThatNeverReadAreDroppedAndTheReaderGetsEveryLine) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Err();
  int reader = ConnectClient(server.port());
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(ReadUntil(reader, " connected. 1 users online.\r\n", nullptr, 10000));
  // One after the other: the listener's backlog is short.
  std::vector<int> silent;
  for (int i = 2; i <= 30; ++i) {
    int fd = ConnectNonReader(server.port());
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
    ASSERT_TRUE(ReadUntil(reader, " connected. " + std::to_string(i) + " users online.\r\n",
                          nullptr, 10000));
  }
  ProcStats full = ReadProcStats(server.pid());

  // The reader sends numbered lines, a few ahead of what has come back, until every silent
  // client was dropped, and a few more after that.
  LineReader got(reader);
  int sent = 0;
  int after = -1;
  const int limit = 3000;
  while (sent < limit && (after < 0 || sent < after)) {
    if (sent - got.lines() >= 4) {
      SleepMs(1);
      continue;
    }
    SendAll(reader, NumberedLine(sent++));
    if (after < 0 && Count(server.Out(), kClosedLine) >= 29) after = sent + 20;
  }
  EXPECT_LT(sent, limit) << "the silent clients were not all dropped";
  EXPECT_TRUE(WaitFor([&] { return got.lines() == sent; }, 30000)) << got.lines() << "/" << sent;
  EXPECT_TRUE(got.inOrder());
  EXPECT_EQ(29u, Count(server.Out(), kClosedLine));
  EXPECT_EQ(0u, Count(server.Err(), "SendToAllClients()")) << server.Err();
  // The dropped clients' sessions end: their threads are gone and their connections closed.
  ProcStats now;
  ProcStats fewer = full;
  fewer.threads -= 29;
  EXPECT_TRUE(Settled(server, fewer, &now, true)) << Describe(full) << " / " << Describe(now);
  printf("silent clients: %d lines of 1000 bytes; with 30 clients: %s; after the drops: %s\n", sent,
         Describe(full).c_str(), Describe(now).c_str());
  for (int fd : silent) {
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
    }
    EXPECT_TRUE(n == 0 || errno == ECONNRESET) << strerror(errno);
    close(fd);
  }
  close(reader);
  EXPECT_EQ(0, server.Stop());
}

TEST(Churn, ALongLineWithoutAnEndCostsNoMemory) {
  const long megabytes = EnvNumber("VANTOREL_CHURN_MEGABYTES", SanitizerBuild() ? 8 : 50);
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Err();
  int reader = ConnectClient(server.port());
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(ReadUntil(reader, " connected. 1 users online.\r\n", nullptr, 10000));
  int talker = ConnectClient(server.port());
  ASSERT_GE(talker, 0);
  ASSERT_TRUE(ReadUntil(talker, " connected. 2 users online.\r\n", nullptr, 10000));
  // Warm up the talker's session with one long line of the same kind.
  SendAll(talker, std::string(70000, 'A') + "\r");
  ASSERT_TRUE(ReadUntil(reader, std::string(1020, 'A') + "\r\n", nullptr, 10000));
  ProcStats before = ReadProcStats(server.pid());

  const std::string chunk(1 << 16, 'B');
  for (long sent = 0; sent < megabytes << 20; sent += static_cast<long>(chunk.size())) {
    SendAll(talker, chunk);
  }
  SendAll(talker, "\r");
  // The line is cut to its first 1020 characters.
  std::string got;
  EXPECT_TRUE(ReadUntil(reader, std::string(1020, 'B') + "\r\n", &got, 60000));
  ProcStats after = ReadProcStats(server.pid());
  printf("%ld MB without a line end; before: %s; after: %s\n", megabytes, Describe(before).c_str(),
         Describe(after).c_str());
  if (!SanitizerBuild()) {
    EXPECT_LE(after.rssKb, before.rssKb + 1024);
  }
  close(talker);
  close(reader);
  EXPECT_EQ(0, server.Stop());
}

// Clients that read everything they are sent, on a thread of their own.
class Drainers {
 public:
  explicit Drainers(std::vector<int> fds) : fds_(std::move(fds)), thread_([this] { Run(); }) {}
  ~Drainers() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) close(fd);
  }
  long bytes() const { return bytes_; }

 private:
  void Run() {
    std::vector<pollfd> p;
    for (int fd : fds_) p.push_back({fd, POLLIN, 0});
    char buf[65536];
    while (!stop_) {
      if (poll(p.data(), p.size(), 50) <= 0) continue;
      for (pollfd& e : p) {
        if ((e.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        ssize_t n = read(e.fd, buf, sizeof buf);
        if (n > 0) bytes_ += n;
        if (n == 0) e.fd = -1;
      }
    }
  }
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<long> bytes_{0};
  std::thread thread_;
};

TEST(Churn, AClientSendingLinesAtFullSpeedIsHeldBackAndOthersStillGetThrough) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Err();
  int reader = ConnectClient(server.port());
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(ReadUntil(reader, " connected. 1 users online.\r\n", nullptr, 10000));
  int talker = ConnectClient(server.port());
  ASSERT_GE(talker, 0);
  ASSERT_TRUE(ReadUntil(talker, " connected. 2 users online.\r\n", nullptr, 10000));
  Drainers drainers({reader, talker});
  ProcStats before = ReadProcStats(server.pid());

  // Short lines as fast as the connection takes them, for a second: the server stops reading
  // once the relay is far behind, so the talker's sends soon find no room.
  SetNonBlocking(talker);
  std::string lines;
  for (int i = 0; i < 4096; ++i) lines += "x\r";
  long sent = 0;
  int64_t end = MonotonicMs() + 1000;
  while (MonotonicMs() < end) {
    ssize_t n = send(talker, lines.data(), lines.size(), MSG_NOSIGNAL);
    if (n > 0) sent += n;
    if (n < 0) SleepMs(5);
  }
  ProcStats flooded = ReadProcStats(server.pid());
  printf("line flood: %ld bytes taken in 1 s; before: %s; flooded: %s\n", sent,
         Describe(before).c_str(), Describe(flooded).c_str());

  // A third client still gets its greeting and its line through.
  int last = ConnectClient(server.port());
  ASSERT_GE(last, 0);
  std::string got;
  EXPECT_TRUE(ReadUntil(last, " connected. 3 users online.\r\n", &got, 30000));
  SendAll(last, "LAST>APRS:through\r");
  EXPECT_TRUE(ReadUntil(last, "LAST>APRS:through\r\n", &got, 30000));
  if (!SanitizerBuild()) {
    EXPECT_LE(flooded.rssKb, before.rssKb + 4096);
  }
  close(last);
  EXPECT_EQ(0, server.Stop());
}

TEST(Churn, ADatagramFloodWithThirtyClientsLeavesTheServerServing) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Err();
  std::vector<int> fds;
  for (int i = 1; i <= 29; ++i) {
    int fd = ConnectClient(server.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(
        ReadUntil(fd, " connected. " + std::to_string(i) + " users online.\r\n", nullptr, 10000));
    fds.push_back(fd);
  }
  Drainers drainers(fds);
  ProcStats before = ReadProcStats(server.pid());

  // Full speed from one sender, bounded in count.
  const long datagrams = EnvNumber("VANTOREL_CHURN_DATAGRAMS", 100000);
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(server.port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string datagram = "FLOOD>APRS:" + std::string(80, 'f') + "\r\n";
  for (long i = 0; i < datagrams; ++i) {
    sendto(s, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  close(s);
  ProcStats flooded = ReadProcStats(server.pid());

  // A 30th client is greeted and announced, and its line reaches it.
  int last = ConnectClient(server.port());
  ASSERT_GE(last, 0);
  std::string got;
  EXPECT_TRUE(ReadUntil(last, " connected. 30 users online.\r\n", &got, 30000))
      << got.size() << " bytes";
  SendAll(last, "LAST>APRS:still served\r");
  EXPECT_TRUE(ReadUntil(last, "LAST>APRS:still served\r\n", &got, 30000));
  printf("datagram flood: %ld sent; before: %s; flooded: %s; clients read %ld bytes\n", datagrams,
         Describe(before).c_str(), Describe(flooded).c_str(), drainers.bytes());
  close(last);
  EXPECT_EQ(0, server.Stop());
}

TEST(Churn, AHungUpTncTakesTheReadFailurePathWithoutSpinning) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Err();
  long idleStart = CpuMs(server.pid());
  int64_t idleFrom = MonotonicMs();
  server.HangUpTnc();
  ASSERT_TRUE(server.WaitErr("Max consecutive COM error count exceeded", 10000)) << server.Err();
  EXPECT_EQ(21u, Count(server.Err(), "Error reading COM port."));
  // The receiver has given up: over a second and more the server uses the processor only a
  // little, as an idle one does.
  SleepMs(1500);
  long used = CpuMs(server.pid()) - idleStart;
  int64_t wall = MonotonicMs() - idleFrom;
  printf("after the hang-up: %ld ms of processor time in %lld ms\n", used,
         static_cast<long long>(wall));
  EXPECT_LT(used * 4, wall);
  EXPECT_EQ(21u, Count(server.Err(), "Error reading COM port."));
  EXPECT_EQ(0, server.Stop());
}

}  // namespace
