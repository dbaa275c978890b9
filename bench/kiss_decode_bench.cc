// Benchmarks of the KISS and AX.25 codec on one thread: a KISS stream of position reports whose
// TNC2 lines are 80 characters, deframed and decoded in reads of 1 byte, 64 bytes or the whole
// stream; the decoder alone; and the way out (encode and KISS wrap). items_per_second is frames.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kiss/kiss.h"

namespace {

constexpr int kFrames = 1000;  // frames in the stream one iteration goes through
constexpr size_t kLineChars = 80;

// Line i: a position report with two digipeaters, kLineChars characters long.
std::string Line(int i) {
  char text[128];
  snprintf(text, sizeof text, "N0CALL-7>APDW16,WIDE1-1,WIDE2-1*:!4237.14N/07120.83W-PHG2360 %06d",
           i);
  std::string line = text;
  line.resize(kLineChars, 'x');
  return line;
}

std::vector<uint8_t> Frame(const std::string& line) {
  std::vector<uint8_t> frame(kAx25MaxFrame);
  size_t n = 0;
  const char* reason = nullptr;
  if (!EncodeTnc2(line.data(), line.size(), frame.data(), &n, &reason)) {
    fprintf(stderr, "%s: %s\n", line.c_str(), reason);
    abort();
  }
  frame.resize(n);
  return frame;
}

std::vector<uint8_t> Stream() {
  std::vector<uint8_t> stream;
  for (int i = 0; i < kFrames; ++i) {
    std::vector<uint8_t> frame = Frame(Line(i));
    std::vector<uint8_t> kiss(KissWrapBytes(frame.size()));
    kiss.resize(KissWrap(0, frame.data(), frame.size(), kiss.data()));
    stream.insert(stream.end(), kiss.begin(), kiss.end());
  }
  return stream;
}

// Deframe and decode, the stream handed over in reads of range(0) bytes (0: all at once).
void BM_DeframeAndDecode(benchmark::State& state) {
  const std::vector<uint8_t> stream = Stream();
  size_t step = state.range(0) == 0 ? stream.size() : static_cast<size_t>(state.range(0));
  KissDeframer d;
  Tnc2Line line;
  KissFrame f;
  size_t lineChars = 0;
  for (auto _ : state) {
    for (size_t done = 0; done < stream.size(); done += step) {
      size_t n = std::min(step, stream.size() - done);
      for (size_t pos = 0; d.Next(stream.data() + done, n, &pos, &f);) {
        if (DecodeAx25(f.data, f.length, &line) != Ax25Verdict::kOk) abort();
        lineChars += line.length;
      }
    }
    benchmark::DoNotOptimize(lineChars);
  }
  if (d.counters().dataFrames != static_cast<uint64_t>(kFrames) * state.iterations()) abort();
  state.SetItemsProcessed(state.iterations() * kFrames);
  state.SetBytesProcessed(state.iterations() * stream.size());
  state.counters["frame_bytes"] = static_cast<double>(Frame(Line(0)).size());
  state.counters["line_chars"] = static_cast<double>(lineChars / (state.iterations() * kFrames));
}
BENCHMARK(BM_DeframeAndDecode)->Arg(1)->Arg(64)->Arg(0);

void BM_Decode(benchmark::State& state) {
  std::vector<std::vector<uint8_t>> frames;
  for (int i = 0; i < kFrames; ++i) frames.push_back(Frame(Line(i)));
  Tnc2Line line;
  for (auto _ : state) {
    for (const auto& frame : frames) {
      if (DecodeAx25(frame.data(), frame.size(), &line) != Ax25Verdict::kOk) abort();
      benchmark::DoNotOptimize(line.length);
    }
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_Decode);

void BM_EncodeAndWrap(benchmark::State& state) {
  std::vector<std::string> lines;
  for (int i = 0; i < kFrames; ++i) lines.push_back(Line(i));
  uint8_t frame[kAx25MaxFrame];
  uint8_t kiss[KissWrapBytes(kAx25MaxFrame)];
  for (auto _ : state) {
    for (const std::string& text : lines) {
      size_t n = 0;
      const char* reason = nullptr;
      if (!EncodeTnc2(text.data(), text.size(), frame, &n, &reason)) abort();
      benchmark::DoNotOptimize(KissWrap(0, frame, n, kiss));
    }
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_EncodeAndWrap);

}  // namespace

BENCHMARK_MAIN();
