// The status page against slow and many clients: requests that trickle in hold no worker and
// are closed at their deadline, one address has at most four connections, and with every
// place for a request being read taken, the oldest gives way.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "net_client.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kRequest[] = "GET /status.json HTTP/1.1\r\nHost: test\r\n\r\n";
constexpr char kAnswered[] = "HTTP/1.1 200 OK\r\n";

// A status client from a loopback address that sends a request line and then one byte of a
// header without end every period, on a thread of its own, until the server closes the
// connection or the client is destroyed.
class SlowClient {
 public:
  SlowClient(int port, const char* from, int periodMs) : start_(Clock::now()) {
    fd_ = ConnectFrom(port, from);
    if (fd_ >= 0) thread_ = std::thread([this, periodMs] { Run(periodMs); });
  }
  ~SlowClient() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  SlowClient(const SlowClient&) = delete;
  SlowClient& operator=(const SlowClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Milliseconds from before the connect to the server's close; -1 while it is open.
  long long closedAfterMs() const { return closedAfterMs_; }
  // Bytes the server sent: none, for a request that never came whole.
  long bytesIn() const { return bytesIn_; }

 private:
  void Run(int periodMs) {
    const std::string head = "GET /status.json HTTP/1.1\r\nHost: test\r\nX-Slow: ";
    for (size_t i = 0; !stop_; ++i) {
      char c = i < head.size() ? head[i] : 'x';
      bool closed = send(fd_, &c, 1, MSG_NOSIGNAL) != 1;
      struct pollfd p = {fd_, POLLIN, 0};
      if (!closed && poll(&p, 1, periodMs) == 1) {
        char buf[4096];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n > 0) bytesIn_ += static_cast<long>(n);
        closed = n <= 0;
      }
      if (closed) {
        closedAfterMs_ =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
        return;
      }
    }
  }

  Clock::time_point start_;
  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<long long> closedAfterMs_{-1};
  std::atomic<long> bytesIn_{0};
};

ServerOptions StatusPageWithRequestMs(long ms) {
  ServerOptions options;
  options.statusPage = true;
  options.env = {"VANTOREL_TEST_STATUS_REQUEST_MS=" + std::to_string(ms)};
  return options;
}

bool StartWithStatusPage(ServerProcess& server) {
  return server.Start() && server.WaitOut("Status page on http://", 10000);
}

// Sends the request on fd and returns what came back before the server closed it.
std::string AnswerOn(int fd) {
  SendAll(fd, kRequest);
  std::string got;
  EXPECT_TRUE(ClosedByServer(fd, &got, 20000)) << "no close after " << Printable(got);
  return got;
}

// One request for status.json from the address from: what came back before the close.
std::string AskFrom(int port, const char* from) {
  int fd = ConnectFrom(port, from);
  if (fd < 0) return "";
  std::string got = AnswerOn(fd);
  close(fd);
  return got;
}

// TRUE when the server closed fd at once, before sending anything: it refused it.
bool Refused(int fd) {
  std::string rest;
  return ClosedByServer(fd, &rest, 20000) && rest.empty();
}

bool StillOpen(int fd) {
  char c;
  return recv(fd, &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

}  // namespace

// More slow clients than there are workers and requests that may wait, three from the
// address of the ordinary requests: every ordinary request from 127.0.0.1 and 127.0.0.2 is
// answered, and the slow ones are still open, unanswered.
TEST(StatusLimits, SlowClientsLeaveOrdinaryRequestsAnswered) {
  ServerProcess server(StatusPageWithRequestMs(600000));
  ASSERT_TRUE(StartWithStatusPage(server)) << server.Err();
  int port = server.statusPort();
  std::vector<std::unique_ptr<SlowClient>> slow;
  for (auto [from, count] : {std::pair{"127.0.0.1", 3}, {"127.0.0.3", 4}, {"127.0.0.4", 4}}) {
    for (int k = 0; k < count; ++k) {
      slow.push_back(std::make_unique<SlowClient>(port, from, 200));
      ASSERT_TRUE(slow.back()->connected());
    }
  }
  // The server takes connections in order: once it has refused a fifth from 127.0.0.4, it has
  // every slow one.
  int fifth = ConnectFrom(port, "127.0.0.4");
  ASSERT_GE(fifth, 0);
  EXPECT_TRUE(Refused(fifth));
  close(fifth);

  for (int i = 0; i < 10; ++i) {
    for (const char* from : {"127.0.0.1", "127.0.0.2"}) {
      std::string got = AskFrom(port, from);
      EXPECT_EQ(0u, got.rfind(kAnswered, 0)) << from << " #" << i << ": " << Printable(got);
    }
  }
  for (size_t k = 0; k < slow.size(); ++k) {
    EXPECT_EQ(-1, slow[k]->closedAfterMs()) << "slow client " << k;
    EXPECT_EQ(0, slow[k]->bytesIn()) << "slow client " << k;
  }
}

// A request that trickles in, a byte every 100 ms, is closed unanswered once its time is up
// (1.5 s here), not before; the page answers on.
TEST(StatusLimits, SlowRequestIsClosedAtItsDeadline) {
  ServerProcess server(StatusPageWithRequestMs(1500));
  ASSERT_TRUE(StartWithStatusPage(server)) << server.Err();
  SlowClient slow(server.statusPort(), "127.0.0.1", 100);
  ASSERT_TRUE(slow.connected());
  ASSERT_TRUE(WaitFor([&] { return slow.closedAfterMs() >= 0; }, 30000)) << "never closed";
  EXPECT_GE(slow.closedAfterMs(), 1500);
  EXPECT_EQ(0, slow.bytesIn());
  std::string got = AskFrom(server.statusPort(), "127.0.0.1");
  EXPECT_EQ(0u, got.rfind(kAnswered, 0)) << Printable(got);
}

// Four connections from one address are open: a fifth from it is refused, one from another
// address is answered; once one of the four has its answer, the address may connect again.
TEST(StatusLimits, FifthConnectionFromOneAddressIsRefused) {
  ServerProcess server(StatusPageWithRequestMs(600000));
  ASSERT_TRUE(StartWithStatusPage(server)) << server.Err();
  int port = server.statusPort();
  std::vector<int> held;
  for (int k = 0; k < 4; ++k) {
    held.push_back(ConnectFrom(port, "127.0.0.5"));
    ASSERT_GE(held.back(), 0);
  }
  int fifth = ConnectFrom(port, "127.0.0.5");
  ASSERT_GE(fifth, 0);
  EXPECT_TRUE(Refused(fifth));
  close(fifth);
  std::string got = AskFrom(port, "127.0.0.6");
  EXPECT_EQ(0u, got.rfind(kAnswered, 0)) << Printable(got);

  got = AnswerOn(held[0]);
  EXPECT_EQ(0u, got.rfind(kAnswered, 0)) << Printable(got);
  got = AskFrom(port, "127.0.0.5");
  EXPECT_EQ(0u, got.rfind(kAnswered, 0)) << Printable(got);
  for (size_t k = 1; k < held.size(); ++k) EXPECT_TRUE(StillOpen(held[k])) << k;
  for (int fd : held) close(fd);
}

// Sixteen connections whose requests have not come are being read, four each from four
// addresses: one more from a fifth address makes the oldest give way and is answered.
TEST(StatusLimits, WithEveryReadingPlaceTakenTheOldestGivesWay) {
  ServerProcess server(StatusPageWithRequestMs(600000));
  ASSERT_TRUE(StartWithStatusPage(server)) << server.Err();
  int port = server.statusPort();
  std::vector<int> held;
  for (const char* from : {"127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14"}) {
    for (int k = 0; k < 4; ++k) {
      held.push_back(ConnectFrom(port, from));
      ASSERT_GE(held.back(), 0);
    }
  }
  std::string got = AskFrom(port, "127.0.0.2");
  EXPECT_EQ(0u, got.rfind(kAnswered, 0)) << Printable(got);
  EXPECT_TRUE(Refused(held[0]));
  for (size_t k = 1; k < held.size(); ++k) EXPECT_TRUE(StillOpen(held[k])) << k;
  for (int fd : held) close(fd);
}
