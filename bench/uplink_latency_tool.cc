// The igate uplink's latency: the tool plays the TNC (a pseudo-terminal) and the APRS-IS
// server (a loopback listener that answers the login verified), feeds TNC2 lines at the TNC's
// pace, and measures for each packet the time from its last byte written to the terminal to
// its gated line arriving at the server. Thirty clients may read the relay at the same time.
// Usage: uplink_latency_tool SERVER [--rate N] [--duration S | --lines N] [--clients N]
//                            [--goal-ms G]
// Prints the count, p50, p99 and the largest latency, the server's CPU time from the first line
// to the last one's arrival, and PASS or FAIL against the goal.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace {

using bench::NowNs;

struct Options {
  std::string server;
  double rate = 20;
  double durationS = 20;
  long lines = 0;  // the packets to feed; 0: rate times duration
  int clients = 30;
  double goalMs = 2.0;
};

bool ReadLine(int fd, std::string* buffer, std::string* line, int timeoutMs) {
  int64_t end = NowNs() + static_cast<int64_t>(timeoutMs) * 1000000;
  for (;;) {
    size_t at = buffer->find("\r\n");
    if (at != std::string::npos) {
      *line = buffer->substr(0, at);
      buffer->erase(0, at + 2);
      return true;
    }
    int64_t left = (end - NowNs()) / 1000000;
    if (left <= 0) return false;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[4096];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer->append(chunk, static_cast<size_t>(n));
  }
}

int Connect(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 100; ++i) {
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
    usleep(50000);
  }
  close(s);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr,
            "usage: uplink_latency_tool SERVER [--rate N] [--duration S | --lines N] "
            "[--clients N] [--goal-ms G]\n");
    return 2;
  }
  Options o;
  // The server runs in a directory of its own: its path must not depend on ours.
  char* absolute = realpath(argv[1], nullptr);
  o.server = absolute != nullptr ? absolute : argv[1];
  free(absolute);
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    double value = atof(argv[i + 1]);
    if (name == "--rate") o.rate = value;
    if (name == "--duration") o.durationS = value;
    if (name == "--lines") o.lines = static_cast<long>(value);
    if (name == "--clients") o.clients = static_cast<int>(value);
    if (name == "--goal-ms") o.goalMs = value;
  }
  signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/vantorel-uplink-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string slave;
  int tnc = bench::OpenRawPty(&slave);
  int netPort = 0;
  int listener =
      bench::ListenOnLoopback(&netPort);  // bound first, so that the server's port differs from it
  int port = bench::FreePort();
  if (tnc < 0 || port < 0 || listener < 0) {
    fprintf(stderr, "cannot set up the pseudo-terminal or the ports\n");
    return 1;
  }
  std::string serverArg = "127.0.0.1:" + std::to_string(netPort);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execl(o.server.c_str(), o.server.c_str(), "--igate-call", "N0CALL-10", "--igate-passcode",
          "13023", "--igate-server", serverArg.c_str(), slave.c_str(), std::to_string(port).c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }

  // The APRS-IS server's side: the login, the answer, then the gated lines.
  struct timeval limit = {20, 0};
  setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  int net = accept(listener, nullptr, nullptr);
  std::string buffer, line;
  if (net < 0 || !ReadLine(net, &buffer, &line, 20000)) {
    fprintf(stderr, "the server did not log in\n");
    kill(pid, SIGKILL);
    return 1;
  }
  const std::string answer = "# logresp N0CALL-10 verified, server BENCH\r\n";
  if (write(net, answer.data(), answer.size()) < 0) return 1;

  // Clients that read the relay meanwhile, so the uplink shares the server with them.
  std::vector<int> clients;
  std::atomic<bool> done{false};
  for (int i = 0; i < o.clients; ++i) {
    int c = Connect(port);
    if (c >= 0) clients.push_back(c);
  }
  std::thread readers([&] {
    char sink[65536];
    while (!done) {
      std::vector<struct pollfd> fds;
      for (int c : clients) fds.push_back({c, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 100) <= 0) continue;
      for (auto& p : fds) {
        if (p.revents != 0 && read(p.fd, sink, sizeof sink) <= 0) p.fd = -1;
      }
    }
  });
  usleep(1500000);  // the login answer is taken and the clients are in

  std::mutex mutex;
  std::map<long, int64_t> sentAt;
  std::vector<double> latenciesMs;
  std::thread receiver([&] {
    std::string buf, l;
    while (!done || !sentAt.empty()) {
      if (!ReadLine(net, &buf, &l, 2000)) {
        if (done) break;
        continue;
      }
      int64_t now = NowNs();
      size_t at = l.find(">seq ");
      if (at == std::string::npos) continue;
      long seq = atol(l.c_str() + at + 5);
      std::lock_guard<std::mutex> hold(mutex);
      auto it = sentAt.find(seq);
      if (it == sentAt.end()) continue;
      latenciesMs.push_back((now - it->second) / 1e6);
      sentAt.erase(it);
    }
  });

  long count = o.lines > 0 ? o.lines : static_cast<long>(o.rate * o.durationS);
  double cpu0 = bench::ProcessCpuSeconds(pid);
  int64_t interval = static_cast<int64_t>(1e9 / o.rate);
  int64_t next = NowNs();
  for (long seq = 0; seq < count; ++seq) {
    while (NowNs() < next) {
      int64_t left = next - NowNs();
      if (left > 0) usleep(static_cast<useconds_t>(left / 1000));
    }
    char text[96];
    int n = snprintf(text, sizeof text, "N0ABC-7>APRS,WIDE1-1:>seq %06ld uplink latency\r", seq);
    {
      std::lock_guard<std::mutex> hold(mutex);
      if (write(tnc, text, static_cast<size_t>(n)) != n) break;
      sentAt[seq] = NowNs();
    }
    next += interval;
  }
  usleep(1000000);
  done = true;
  receiver.join();
  double cpu1 = bench::ProcessCpuSeconds(pid);
  double cpu = cpu0 >= 0 && cpu1 >= 0 ? cpu1 - cpu0 : -1;
  readers.join();
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  bench::RemoveTree(dir);

  std::sort(latenciesMs.begin(), latenciesMs.end());
  size_t got = latenciesMs.size();
  auto at = [&](double q) {
    return got == 0 ? 0.0 : latenciesMs[std::min(got - 1, static_cast<size_t>(q * got))];
  };
  double p99 = at(0.99);
  printf(
      "uplink: %zu of %ld packets gated, latency p50 %.3f ms, p99 %.3f ms, max %.3f ms, server "
      "CPU %.2f s (%d clients) -> %s (goal: p99 within %.1f ms)\n",
      got, count, at(0.5), p99, got == 0 ? 0.0 : latenciesMs.back(), cpu,
      static_cast<int>(clients.size()),
      got == static_cast<size_t>(count) && p99 <= o.goalMs ? "PASS" : "FAIL", o.goalMs);
  return 0;
}
