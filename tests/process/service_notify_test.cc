// The server under a service manager: the test plays systemd's notify socket (a Unix datagram
// socket) and reads what the server tells it: ready, status lines, watchdog pings, stopping.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "net_client.h"

namespace {

// The notify socket of a played service manager: every datagram that arrives is kept, in
// order, by a reader thread of its own, so that the server never finds the socket full.
class NotifySocket {
 public:
  NotifySocket() {
    dir_ = MakeTempDir("vantorel-notify-");
    if (dir_.empty()) return;
    path_ = dir_ + "/notify";
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "notify socket " << path_ << ": " << strerror(errno);
      return;
    }
    reader_ = std::thread([this] { Read(); });
  }
  ~NotifySocket() {
    stop_.store(true);
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
    if (!path_.empty()) unlink(path_.c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }

  // Waits until a message that starts with prefix arrived at index from or later; its index,
  // or -1 after timeoutMs.
  int WaitMessage(const std::string& prefix, size_t from, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    int found = -1;
    changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      for (size_t i = from; i < messages_.size(); ++i) {
        if (messages_[i].rfind(prefix, 0) == 0) {
          found = static_cast<int>(i);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::string Message(int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    return index >= 0 && static_cast<size_t>(index) < messages_.size() ? messages_[index] : "";
  }
  std::string All() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const std::string& m : messages_) all += Printable(m) + " | ";
    return all;
  }

 private:
  void Read() {
    char buf[4096];
    while (!stop_.load()) {
      struct pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.emplace_back(buf, static_cast<size_t>(n));
      changed_.notify_all();
    }
  }

  std::string dir_;
  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> messages_;
};

}  // namespace

TEST(ServiceNotify, ReadyStatusWatchdogAndStopping) {
  NotifySocket manager;
  ASSERT_FALSE(manager.path().empty());
  ServerOptions options;
  options.env = {"NOTIFY_SOCKET=" + manager.path(), "WATCHDOG_USEC=200000",
                 "VANTOREL_TEST_NOTIFY_STATUS_MS=200"};
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();

  int ready = manager.WaitMessage("READY=1", 0, 10000);
  ASSERT_GE(ready, 0) << manager.All();
  EXPECT_EQ(-1, manager.WaitMessage("READY=1", ready + 1, 300)) << "READY=1 comes once";
  EXPECT_GE(manager.WaitMessage("WATCHDOG=1", ready, 10000), 0) << manager.All();

  // The status follows the clients: one that joins shows in a later status line.
  int client = Join(server.port(), 1);
  ASSERT_GE(client, 0);
  EXPECT_GE(manager.WaitMessage("STATUS=1 clients, 0 packets from the TNC", ready, 10000), 0)
      << manager.All();
  SendAll(server.tnc(), "AB1CD>APRS:heard\r");
  EXPECT_GE(manager.WaitMessage("STATUS=1 clients, 1 packets from the TNC", ready, 10000), 0)
      << manager.All();

  server.Key('q');
  int stopping = manager.WaitMessage("STOPPING=1", ready, 10000);
  EXPECT_GT(stopping, ready) << manager.All();
  close(client);
  EXPECT_EQ(0, server.WaitExit(20000));
}

TEST(ServiceNotify, AStartThatFailsIsNeverReported) {
  // The TNC cannot be opened: the start fails, and the manager never hears READY=1.
  NotifySocket manager;
  ASSERT_FALSE(manager.path().empty());
  ServerOptions options;
  options.env = {"NOTIFY_SOCKET=" + manager.path()};
  options.device = "/nonexistent/tnc";
  options.waitForStart = false;
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  EXPECT_EQ(255, server.WaitExit(20000)) << server.Err();
  EXPECT_EQ(-1, manager.WaitMessage("READY=1", 0, 1000)) << manager.All();
}
