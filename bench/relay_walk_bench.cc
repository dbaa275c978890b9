// How long one walk of SendToAllClients takes: with clients that keep up (the 2 ms pause per
// client dominates) and with clients whose connections are full (all of them together may
// hold the walk up for about 100 ms, however many there are).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/globals.h"

namespace {

void SetUpGlobals() {
  if (NotSending == nullptr) NotSending = new EventSemaphore(true);
  if (hmtxSend == nullptr) hmtxSend = new RecursiveMutex;
  if (sessions == nullptr) sessions = new SessionSlot[kSessionSlots];
  CreateSessionSlots(sessions);
  ConnectedClients = 0;
  sock_init();
}

// A TCP pair on 127.0.0.1: first the server's end (non-blocking), second the client's.
std::pair<int, int> TcpPair() {
  int lis = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(lis, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(lis, 1);
  getsockname(lis, reinterpret_cast<sockaddr*>(&a), &len);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int server = accept(lis, nullptr, nullptr);
  close(lis);
  setsockopt(server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  SetNonBlocking(server);
  return {server, client};
}

// The walk's report line goes to standard output; keep it out of the benchmark's table.
struct QuietStdout {
  QuietStdout() : saved(dup(1)) {
    fflush(stdout);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
  }
  ~QuietStdout() {
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
  }
  int saved;
};

const std::string kItem = "N0CALL>APRS,WIDE2-2:!4903.50N/07201.75W-Test line\r\n";

// Walks over n clients whose connections are full: each must be dropped.
void BM_WalkOverFullClients(benchmark::State& state) {
  SetUpGlobals();
  int n = static_cast<int>(state.range(0));
  QuietStdout quiet;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::pair<int, int>> pairs;
    for (int i = 0; i < n; ++i) {
      pairs.push_back(TcpPair());
      char fill[4096] = {0};
      while (send(pairs.back().first, fill, sizeof fill, MSG_DONTWAIT) > 0) {
      }
      AddSession(pairs.back().first);
    }
    state.ResumeTiming();
    SendToAllClients(kItem.data(), static_cast<int>(kItem.size()));
    state.PauseTiming();
    for (auto& p : pairs) {
      close(p.first);
      close(p.second);
    }
    SetUpGlobals();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_WalkOverFullClients)
    ->Arg(1)
    ->Arg(5)
    ->Arg(30)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// Walks over n clients that keep up.
void BM_WalkOverClientsThatKeepUp(benchmark::State& state) {
  SetUpGlobals();
  int n = static_cast<int>(state.range(0));
  std::vector<int> readers;
  for (int i = 0; i < n; ++i) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    SetNonBlocking(sv[0]);
    AddSession(sv[0]);
    readers.push_back(sv[1]);
    readers.push_back(sv[0]);
  }
  QuietStdout quiet;
  char sink[4096];
  for (auto _ : state) {
    SendToAllClients(kItem.data(), static_cast<int>(kItem.size()));
    for (size_t i = 0; i < readers.size(); i += 2)
      recv(readers[i], sink, sizeof sink, MSG_DONTWAIT);
  }
  for (int fd : readers) close(fd);
  SetUpGlobals();
}
BENCHMARK(BM_WalkOverClientsThatKeepUp)->Arg(1)->Arg(30)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
