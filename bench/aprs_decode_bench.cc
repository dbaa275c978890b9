// Benchmark of the APRS decoder on one thread: lines of every format (positions uncompressed,
// compressed and Mic-E, objects, items, messages, weather, telemetry, third-party, NMEA),
// decoded one after another. items_per_second is lines.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "aprs/aprs.h"

namespace {

const char* const kLines[] = {
    "N0CALL-7>APDW16,WIDE1-1,WIDE2-1*,qAR,IGATE:!4237.14N/07120.83W-PHG2360 /A=001234 hello",
    "VK2ABC>APRS,WIDE2-1:=3351.20S\\15112.50E&Sydney gateway",
    "W1AW>APRS:/092345z4903.50N/07201.75W>Test /A=-00120",
    "N0CALL>APRS:!3351.20S115112.50E#PHG5130",
    "N0CALL>APRS:@092345z4903.50N/07201.75W_220/004g005t-07r000p000P000h50b09900wRSW",
    "KB1XYZ>APRS:!4903.50N/07201.75W_220/004g005t077r000p000P000h50b09900wRSW",
    "N0CALL>APRS:!/5L!!<*e7>{?!",
    "N0CALL>APRS:=/5L!!<*e7OS]S",
    "N0CALL>APRS:@092345z/5L!!<*e7>7P[",
    "N0CALL>APRS:!a5L!!<*e7#7P[",
    "N0CALL>T2SP0W:`c_Vm6hk/`\"49}_%",
    "N0CALL-9>332564:'(_fn\"Oj/]Hello",
    "N0CALL-9>T2SP0W-2,WIDE1-1:`c_Vm6hk/>\"49}_%",
    "N0CALL>APRS:;LEADER   *092345z4903.50N/07201.75W>088/036",
    "N0CALL>APRS:;LEADER   _092345z4903.50N/07201.75W>088/036",
    "N0CALL>APRS:;LEADER   *092345z/5L!!<*e7>7P[",
    "N0CALL>APRS:)AID#2!4903.50N/07201.75WA",
    "N0CALL>APRS:)G/WB4APR_4903.50N/07201.75WA",
    "N0CALL>APRS:)MOBIL!\\5L!!<*e7>7P[",
    "N0CALL>APRS::W1AW     :Hello{123",
    "N0CALL>APRS::WB2OSZ-15:Hi there",
    "W1AW>APRS::N0CALL   :ack123",
    "W1AW>APRS::N0CALL   :rej123",
    "N0CALL>APRS::BLN1     :Hello all",
    "N0CALL>APRS::NWS-WARN :Tornado warning",
    "N0CALL>APRS::N0CALL   :PARM.Battery,Temp",
    "N0CALL>APRS::W1AW     :?APRSP",
    "N0CALL>APRS:T#005,199,000,255,073,123,01101001",
    "N0CALL>APRS:>Net tonight 8pm",
    "N0CALL>APRS:_10090556c220s004g005t077r000p000P000h50b09900wRSW",
    "N0CALL>APRS:?APRS?",
    "N0CALL>APRS:{Q1qwerty",
    "N0CALL>APRS,WIDE2-1:}W1AW>APRS,TCPIP,N0CALL*:!4237.14N/07120.83W-inner",
    "N0CALL>APRS:}W1AW>APRS,TCPIP,N0CALL*::N0CALL-1 :Hi there{7",
    "N0CALL>APRS:$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A",
    "N0CALL>APRS:$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47",
    "N0CALL>APRS:$GNRMC,225446,A,3351.200,S,15112.500,E,000.5,054.7,191194,020.3,E*74",
    "N0CALL>APRS:!4237.14X/07120.83W-",
    "N0CALL>APRS:;SHORT",
    "N0CALL>APRS:xyz",
};

void BM_DecodeAprs(benchmark::State& state) {
  std::vector<std::string> lines(std::begin(kLines), std::end(kLines));
  AprsPacket p;
  size_t chars = 0;
  for (const std::string& line : lines) chars += line.size();
  for (auto _ : state) {
    for (const std::string& line : lines) {
      if (!DecodeAprs(line.data(), line.size(), &p)) abort();
      benchmark::DoNotOptimize(p.kinds);
      benchmark::DoNotOptimize(p.latitude);
    }
  }
  state.SetItemsProcessed(state.iterations() * lines.size());
  state.SetBytesProcessed(state.iterations() * chars);
}
BENCHMARK(BM_DecodeAprs);

}  // namespace

BENCHMARK_MAIN();
