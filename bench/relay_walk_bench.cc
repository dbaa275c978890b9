// How long one walk of SendToAllClients takes: with clients that keep up (the 2 ms pause per
// client dominates) and with clients whose connections are full (all of them together may
// hold the walk up for about 100 ms, however many there are); and a batch's walk for each kind
// of client, with the allocations it makes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/globals.h"
#include "net/net.h"

// Every allocation of the program counts here, so that a benchmark can tell how many its walks
// make.
std::atomic<long> allocations{0};

void* operator new(size_t n) {
  ++allocations;
  void* p = malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
// The compiler takes the pair of these replacements for a mismatch of new and free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
#pragma GCC diagnostic pop

namespace {

void SetUpGlobals() {
  if (NotSending == nullptr) NotSending = new EventSemaphore(true);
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

// Enters n clients that keep up in the table, of the kind: 0 plain, 1 APRS-IS, 2 the APRS-IS
// port, 3 the three in turn. Returns each client's end followed by the server's end.
std::vector<int> AddClientsThatKeepUp(int n, int kind) {
  std::vector<int> ends;
  for (int i = 0; i < n; ++i) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    SetNonBlocking(sv[0]);
    int k = kind == 3 ? i % 3 : kind;
    AddSession(sv[0], k == 1 ? TRUE : FALSE, k == 2 ? TRUE : FALSE);
    ends.push_back(sv[1]);
    ends.push_back(sv[0]);
  }
  return ends;
}

// Walks over n clients that keep up.
void BM_WalkOverClientsThatKeepUp(benchmark::State& state) {
  SetUpGlobals();
  int n = static_cast<int>(state.range(0));
  std::vector<int> readers = AddClientsThatKeepUp(n, 0);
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

// Walks of a batch of 128 items (TNC lines with their zero, every eighth a notice) over 30
// clients that keep up, all of one kind: 0 plain, 1 APRS-IS, 2 the APRS-IS port, 3 ten of
// each. The counter "allocs" is the allocations per walk once the first walk has grown the
// walk's buffers.
void BM_WalkOfABatchByKindOfClient(benchmark::State& state) {
  SetUpGlobals();
  std::vector<int> readers = AddClientsThatKeepUp(kSessionSlots, static_cast<int>(state.range(0)));
  std::string line = kItem;
  line.push_back('\0');
  const std::string notice =
      "SERVER>JAVA:javaMSG  :OS/2 APRS Server: 192.0.2.7 connected. 2 users online.\r\n";
  std::vector<QueueItem> batch;
  for (int k = 0; k < 128; ++k) {
    QueueItem item;
    bool isNotice = k % 8 == 7;
    const std::string& text = isNotice ? notice : line;
    item.request = isNotice ? QREQ_NOTICE : QREQ_TNC;
    item.length = static_cast<ULONG>(text.size());
    item.buffer = const_cast<char*>(text.data());
    item.zeroTerminated = !isNotice;
    item.origin = isNotice ? PacketOrigin::kNotice : PacketOrigin::kTnc2Line;
    batch.push_back(item);
  }
  QuietStdout quiet;
  static char sink[1 << 16];
  auto drain = [&] {
    for (size_t i = 0; i < readers.size(); i += 2) {
      while (recv(readers[i], sink, sizeof sink, MSG_DONTWAIT) > 0) {
      }
    }
  };
  SendItemsToAllClients(batch.data(), batch.size());  // grows the buffers of the walk
  drain();
  long allocsBefore = allocations.load();
  long walks = 0;
  for (auto _ : state) {
    SendItemsToAllClients(batch.data(), batch.size());
    ++walks;
    state.PauseTiming();
    drain();
    state.ResumeTiming();
  }
  state.counters["allocs"] =
      static_cast<double>(allocations.load() - allocsBefore) / static_cast<double>(walks);
  for (int fd : readers) close(fd);
  SetUpGlobals();
}
BENCHMARK(BM_WalkOfABatchByKindOfClient)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
