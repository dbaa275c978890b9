// Benchmarks of the APRS-IS filters on one thread: a five-term filter tried on pre-decoded
// packets of many kinds and places, and the look-up of a station's last position.
// items_per_second is packet-filter checks (or look-ups).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "aprs/aprs.h"
#include "filter/filter.h"

namespace {

constexpr int kPackets = 1000;

struct Decoded {
  std::string line;
  AprsPacket packet;
};

// Packet i: positions spread over North America (one in seven near Boston), objects,
// messages, statuses and weather reports, from sources of several prefixes.
std::string Line(int i) {
  static const char* const kSources[] = {"N0CALL", "K1ABC", "W1XYZ", "VE2DEF", "DL1GHI", "KB1JKL"};
  const char* source = kSources[i % 6];
  int ssid = i % 16;
  double lat = 25 + (i * 37 % 2400) / 100.0;  // 25 to 49 degrees north
  double lon = 70 + (i * 53 % 5000) / 100.0;  // 70 to 120 degrees west
  if (i % 7 == 0) {                           // one in seven within about 60 km of Boston
    lat = 42 + (i % 50) / 100.0;
    lon = 70.8 + (i % 60) / 100.0;
  }
  int latD = static_cast<int>(lat), lonD = static_cast<int>(lon);
  double latM = (lat - latD) * 60, lonM = (lon - lonD) * 60;
  char text[200];
  switch (i % 5) {
    case 0:
    case 1:
      snprintf(text, sizeof text,
               "%s-%d>APDW16,WIDE1-1,WIDE2-1*,qAR,K1IGT:!%02d%05.2fN/%03d%05.2fW-Test %d", source,
               ssid, latD, latM, lonD, lonM, i);
      break;
    case 2:
      snprintf(text, sizeof text,
               "%s-%d>APRS,TCPIP*,qAC,T2TEST:;OBJ%05d  *092345z%02d%05.2fN/%03d%05.2fW>088/036",
               source, ssid, i, latD, latM, lonD, lonM);
      break;
    case 3:
      snprintf(text, sizeof text, "%s-%d>APRS,TCPIP*,qAC,T2TEST::N0CALL-%-3d:hello %d{%d", source,
               ssid, ssid, i, i % 100);
      break;
    default:
      snprintf(text, sizeof text,
               "%s-%d>APRS,WIDE2-1,qAR,K1IGT:@092345z%02d%05.2fN/%03d%05.2fW_220/004g005t077",
               source, ssid, latD, latM, lonD, lonM);
      break;
  }
  return text;
}

std::vector<Decoded> Packets() {
  std::vector<Decoded> packets(kPackets);
  for (int i = 0; i < kPackets; ++i) {
    packets[i].line = Line(i);
    if (!DecodeAprs(packets[i].line.data(), packets[i].line.size(), &packets[i].packet)) {
      fprintf(stderr, "no header: %s\n", packets[i].line.c_str());
      abort();
    }
  }
  return packets;
}

void BM_FilterMatch(benchmark::State& state) {
  static const char kText[] = "r/42.3/-71.1/100 t/m b/N0CALL* p/K1/W1 -t/w";
  const std::vector<Decoded> packets = Packets();
  PositionTable positions(1024);
  for (const Decoded& d : packets) positions.Note(d.line.data(), d.packet);
  Filter filter;
  if (!filter.Compile(kText, strlen(kText), nullptr)) abort();
  int64_t passed = 0;
  for (auto _ : state) {
    for (const Decoded& d : packets) {
      passed += filter.Matches(d.line.data(), d.packet, positions, "N0CALL");
    }
    benchmark::DoNotOptimize(passed);
  }
  state.SetItemsProcessed(state.iterations() * kPackets);
  state.counters["passed_share"] =
      static_cast<double>(passed) / static_cast<double>(state.iterations() * kPackets);
}
BENCHMARK(BM_FilterMatch);

// A distance term alone, of range(0) km: at 100 km most packets fail on their latitude alone,
// at 3000 km every packet with a position is measured.
void BM_FilterRangeOnly(benchmark::State& state) {
  char text[64];
  snprintf(text, sizeof text, "r/42.3/-71.1/%d", static_cast<int>(state.range(0)));
  const std::vector<Decoded> packets = Packets();
  PositionTable positions(16);
  Filter filter;
  if (!filter.Compile(text, strlen(text), nullptr)) abort();
  int64_t passed = 0;
  for (auto _ : state) {
    for (const Decoded& d : packets) {
      passed += filter.Matches(d.line.data(), d.packet, positions, "N0CALL");
    }
    benchmark::DoNotOptimize(passed);
  }
  state.SetItemsProcessed(state.iterations() * kPackets);
  state.counters["passed_share"] =
      static_cast<double>(passed) / static_cast<double>(state.iterations() * kPackets);
}
BENCHMARK(BM_FilterRangeOnly)->Arg(100)->Arg(3000);

void BM_PositionFind(benchmark::State& state) {
  PositionTable positions(65536);
  std::vector<std::string> calls;
  for (int i = 0; i < 50000; ++i) {
    char line[64], call[16];
    int n = snprintf(line, sizeof line, "K%d>APRS:!4216.00N/07106.00W-", i);
    AprsPacket p;
    DecodeAprs(line, static_cast<size_t>(n), &p);
    positions.Note(line, p);
    snprintf(call, sizeof call, "k%d", i * 7 % 60000);
    calls.push_back(call);
  }
  double lat = 0, lon = 0;
  int64_t found = 0;
  for (auto _ : state) {
    for (const std::string& c : calls) found += positions.Find(c.data(), c.size(), &lat, &lon);
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(calls.size()));
}
BENCHMARK(BM_PositionFind);

}  // namespace

BENCHMARK_MAIN();
