// Benchmarks of the packet history: adding a packet next to many entries of other stations,
// the expiry pass, saving and reading back the history file, the replay to a TCP client, and
// the memory that one entry takes. Single-threaded except for the replay's reading client.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/globals.h"
#include "history/history.h"

namespace {

void ClearHistory() {
  static RecursiveMutex* mutex = new RecursiveMutex;
  hmtxHistory = mutex;
  RequestMutex(hmtxHistory, kWaitForever);
  while (pHead.load() != nullptr) DeleteHistoryItem(pHead.load());
  ReleaseMutex(hmtxHistory);
  CreateHistoryList();
}

// A typical position report of station i; the first 5 characters differ for every i.
std::string StationLine(int i, int variant = 0) {
  const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  char call[8];
  for (int k = 4, v = i; k >= 0; --k, v /= 36) call[k] = digits[v % 36];
  call[5] = '\0';
  char line[160];
  snprintf(line, sizeof line,
           "%s-9>APRS,WIDE1-1,WIDE2-1,qAR,DB0ABC:!4903.%02dN/07201.75W-PHG2360 %d\r\n", call,
           variant % 100, variant);
  return line;
}

// Fills the history with n entries, one per station, that no expiry pass removes.
void Fill(int n, int ttl = INT_MAX) {
  ClearHistory();
  for (int i = 0; i < n; ++i) AddHistoryItem(StationLine(i).c_str(), ttl, 7);
}

// One station sends different packets among n entries of other stations; its allowance of 7
// keeps its share at 7 entries, so the list keeps its size.
void BM_AddPacket(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  Fill(n);
  std::vector<std::string> packets;
  for (int v = 0; v < 64; ++v) packets.push_back(StationLine(n + 1, v));
  size_t k = 0;
  for (auto _ : state) {
    AddHistoryItem(packets[k].c_str(), 30, 7);
    k = (k + 1) % packets.size();
  }
  state.counters["entries"] = ItemCount.load();
  ClearHistory();
}
BENCHMARK(BM_AddPacket)->Arg(1000)->Arg(10000)->Arg(100000);

// Many stations, each at its allowance, sending in turn: every add walks a chain of 7.
void BM_AddPacketBusyArea(benchmark::State& state) {
  int stations = static_cast<int>(state.range(0)) / 7;
  ClearHistory();
  for (int v = 0; v < 7; ++v) {
    for (int i = 0; i < stations; ++i) AddHistoryItem(StationLine(i, v).c_str(), INT_MAX, 7);
  }
  int i = 0;
  int v = 7;
  for (auto _ : state) {
    std::string line = StationLine(i, v);
    AddHistoryItem(line.c_str(), INT_MAX, 7);
    if (++i == stations) {
      i = 0;
      ++v;
    }
  }
  state.counters["entries"] = ItemCount.load();
  ClearHistory();
}
BENCHMARK(BM_AddPacketBusyArea)->Arg(1000)->Arg(10000)->Arg(100000);

// An expiry pass that ages 100,000 entries and deletes none.
void BM_ExpiryPass(benchmark::State& state) {
  Fill(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(DeleteOldItems());
  ClearHistory();
}
BENCHMARK(BM_ExpiryPass)->Arg(100000)->Unit(benchmark::kMillisecond);

// An expiry pass that deletes all 100,000 entries.
void BM_ExpiryPassDeletingAll(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Fill(static_cast<int>(state.range(0)), 1);
    state.ResumeTiming();
    benchmark::DoNotOptimize(DeleteOldItems());
  }
}
BENCHMARK(BM_ExpiryPassDeletingAll)->Arg(100000)->Unit(benchmark::kMillisecond);

std::string TempFile() {
  char tmpl[] = "/tmp/history_bench_XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd >= 0) close(fd);
  return tmpl;
}

void BM_SaveHistory(benchmark::State& state) {
  Fill(static_cast<int>(state.range(0)));
  std::string path = TempFile();
  for (auto _ : state) benchmark::DoNotOptimize(SaveHistory(path.c_str()));
  unlink(path.c_str());
  ClearHistory();
}
BENCHMARK(BM_SaveHistory)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ReadHistory(benchmark::State& state) {
  Fill(static_cast<int>(state.range(0)));
  std::string path = TempFile();
  SaveHistory(path.c_str());
  for (auto _ : state) {
    state.PauseTiming();
    ClearHistory();
    state.ResumeTiming();
    benchmark::DoNotOptimize(ReadHistory(path.c_str()));
  }
  state.counters["entries"] = ItemCount.load();
  unlink(path.c_str());
  ClearHistory();
}
BENCHMARK(BM_ReadHistory)->Arg(100000)->Unit(benchmark::kMillisecond);

// The replay of the whole history to a client on 127.0.0.1 that reads as fast as it can.
void BM_Replay(benchmark::State& state) {
  sock_init();
  Fill(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (History* hp = pHead; hp != nullptr; hp = hp->next) bytes += strlen(hp->data);
  for (auto _ : state) {
    state.PauseTiming();
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener, 1);
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int session = accept(listener, nullptr, nullptr);
    SetNonBlocking(session);
    size_t got = 0;
    std::thread reader([&] {
      char buf[1 << 16];
      ssize_t n;
      while (got < bytes && (n = read(client, buf, sizeof buf)) > 0) got += static_cast<size_t>(n);
    });
    state.ResumeTiming();
    benchmark::DoNotOptimize(SendHistory(session));
    reader.join();
    state.PauseTiming();
    if (got != bytes) state.SkipWithError("the client did not receive the whole history");
    close(session);
    close(client);
    close(listener);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  ClearHistory();
}
BENCHMARK(BM_Replay)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Heap bytes per entry (entry, stored line and index share) for typical lines.
void BM_MemoryPerEntry(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  size_t lineBytes = 0;
  for (int i = 0; i < n; ++i) lineBytes += StationLine(i).size();
  double perEntry = 0;
  for (auto _ : state) {
    ClearHistory();
    malloc_trim(0);
    size_t before = mallinfo2().uordblks;
    Fill(n);
    size_t after = mallinfo2().uordblks;
    perEntry = static_cast<double>(after - before) / n;
  }
  state.counters["bytes_per_entry"] = perEntry;
  state.counters["line_chars"] = static_cast<double>(lineBytes) / n;
  ClearHistory();
}
BENCHMARK(BM_MemoryPerEntry)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
