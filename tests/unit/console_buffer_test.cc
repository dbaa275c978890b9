// The console's bounded buffer: lines out in the order they came, each on its stream, stamped
// when asked; a full buffer drops lines without waiting and says how many where they were.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace {

// What a writer wrote: one entry per write, its stream and its bytes.
using Writes = std::vector<std::pair<int, std::string>>;

bool Record(void* context, int stream, const char* p, size_t n) {
  static_cast<Writes*>(context)->push_back({stream, std::string(p, n)});
  return true;
}

// The bytes written to stream, joined.
std::string On(const Writes& writes, int stream) {
  std::string out;
  for (const auto& [s, text] : writes) {
    if (s == stream) out += text;
  }
  return out;
}

void Add(ConsoleBuffer* b, int stream, const std::string& text, BOOL stamp = FALSE,
         int64_t at = 0) {
  b->Add(stream, text.data(), text.size(), stamp, at);
}

// The stamp of the local time at, as a console line begins with it.
std::string StampOf(int64_t at) {
  time_t t = static_cast<time_t>(at);
  struct tm local;
  localtime_r(&t, &local);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S ", &local);
  return text;
}

}  // namespace

TEST(ConsoleBuffer, ThousandsTextGroupsThreeDigits) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0"},
      {12, "12"},
      {999, "999"},
      {1000, "1,000"},
      {1203, "1,203"},
      {123456, "123,456"},
      {1000000, "1,000,000"},
      {18446744073709551615ull, "18,446,744,073,709,551,615"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(text, ThousandsText(n));
}

// Lines of both streams come out in the order they came, consecutive ones of a stream in one
// write; a line written in pieces waits for its end and is stamped once, with the time its
// first piece came.
TEST(ConsoleBuffer, LinesComeOutInOrderOnTheirStreamsWithTheirStamps) {
  ConsoleBuffer b(kConsoleBufferBytes);
  const int64_t t1 = 1700000000, t2 = t1 + 61;
  Add(&b, 1, "one\ntwo\n");
  Add(&b, 1, "three\n");
  Add(&b, 2, "err", TRUE, t1);
  Add(&b, 1, "four\n");
  Add(&b, 2, "or\nnext\n", TRUE, t2);
  Add(&b, 1, "par");
  EXPECT_FALSE(b.WaitUntilWritten(0));
  Writes w;
  b.WriteWaiting(Record, &w);
  const Writes first = {{1, "one\ntwo\nthree\nfour\n"},
                        {2, StampOf(t1) + "error\n" + StampOf(t1) + "next\n"}};
  EXPECT_EQ(first, w);
  EXPECT_TRUE(b.WaitUntilWritten(0));
  EXPECT_FALSE(b.WaitForLines(0));  // "par" is held, not waiting

  w.clear();
  Add(&b, 1, "tial\n");
  EXPECT_TRUE(b.WaitForLines(0));
  b.WriteWaiting(Record, &w);
  EXPECT_EQ(Writes({{1, "partial\n"}}), w);

  // A line without its end goes out as it is when the partial lines are ended, and one that
  // grows past the held limit goes out without it; a stamp then waits for the next line.
  w.clear();
  Add(&b, 2, "no end", TRUE, t1);
  b.EndPartialLines();
  Add(&b, 1, std::string(kConsoleHeldLineBytes, 'x'));
  Add(&b, 2, " after all\n", TRUE, t2);
  b.WriteWaiting(Record, &w);
  EXPECT_EQ(StampOf(t1) + "no end after all\n", On(w, 2));
  EXPECT_EQ(std::string(kConsoleHeldLineBytes, 'x'), On(w, 1));
  EXPECT_EQ(0u, b.Dropped());
}

// With the writer behind, a line that does not fit is dropped at once and counted. The count
// comes out on the lost lines' stream where they were: after the lines that were in, before
// the first line that came after them, or at the end when none came.
TEST(ConsoleBuffer, AFullBufferDropsLinesAndSaysHowManyWhereTheyWere) {
  const std::string line = "a line of the console\n";
  constexpr int kFits = 10;
  ConsoleBuffer b(kFits * (line.size() + kConsolePieceOverheadBytes));
  for (int i = 0; i < kFits; ++i) EXPECT_TRUE(b.Add(1, line.data(), line.size(), FALSE, 0));
  for (int i = 0; i < 1203; ++i) EXPECT_FALSE(b.Add(1, line.data(), line.size(), FALSE, 0));
  Add(&b, 2, "lost on the error stream\n");
  EXPECT_EQ(1204u, b.Dropped());
  Writes w;
  b.WriteWaiting(Record, &w);
  std::string kept;
  for (int i = 0; i < kFits; ++i) kept += line;
  EXPECT_EQ(kept + "console: 1,203 lines not shown\n", On(w, 1));
  EXPECT_EQ("console: 1 line not shown\n", On(w, 2));
  EXPECT_TRUE(b.WaitUntilWritten(0));

  // Lines that come while the writer writes still find the buffer full (what it has in hand
  // counts); the next line once it is done carries the count before it.
  w.clear();
  for (int i = 0; i < kFits; ++i) Add(&b, 1, line);
  struct Context {
    ConsoleBuffer* b;
    Writes* w;
  } c = {&b, &w};
  auto recordAndAdd = [](void* context, int stream, const char* p, size_t n) {
    Context* c = static_cast<Context*>(context);
    Record(c->w, stream, p, n);
    for (int i = 0; i < 3; ++i) Add(c->b, 1, "came while writing\n");
    return true;
  };
  b.WriteWaiting(recordAndAdd, &c);
  EXPECT_EQ(kept, On(w, 1));
  Add(&b, 1, "after\n", TRUE, 1700000000);
  w.clear();
  b.WriteWaiting(Record, &w);
  EXPECT_EQ("console: 3 lines not shown\n" + StampOf(1700000000) + "after\n", On(w, 1));
  EXPECT_EQ(1207u, b.Dropped());
}

// A large batch frees its room run by run as it is written: a line that comes while the
// writer still waits to write the second run finds the first run's room.
TEST(ConsoleBuffer, RoomComesBackAsEachRunIsWritten) {
  const std::string big = std::string(64 * 1024 - 1, 'b') + "\n";
  ConsoleBuffer b(2 * (big.size() + kConsolePieceOverheadBytes));
  Add(&b, 1, big);
  Add(&b, 1, big);
  struct Context {
    ConsoleBuffer* b;
    Writes* w;
  };
  Writes w;
  Context c = {&b, &w};
  auto recordAndAdd = [](void* context, int stream, const char* p, size_t n) {
    Context* c = static_cast<Context*>(context);
    Record(c->w, stream, p, n);
    Add(c->b, 2, "came while writing run " + std::to_string(c->w->size()) + "\n");
    return true;
  };
  b.WriteWaiting(recordAndAdd, &c);
  EXPECT_EQ(Writes({{1, big}, {1, big}}), w);
  EXPECT_EQ(1u, b.Dropped());
  w.clear();
  b.WriteWaiting(Record, &w);
  EXPECT_EQ("console: 1 line not shown\ncame while writing run 2\n", On(w, 2));
}

// A line cut short by the held limit and lost in its rest still ends before the count.
TEST(ConsoleBuffer, TheCountBeginsALineOfItsOwn) {
  ConsoleBuffer b(kConsoleHeldLineBytes + kConsolePieceOverheadBytes);
  Add(&b, 1, std::string(kConsoleHeldLineBytes, 'x'));
  Add(&b, 1, "its end\n");
  Writes w;
  b.WriteWaiting(Record, &w);
  EXPECT_EQ(std::string(kConsoleHeldLineBytes, 'x') + "\nconsole: 1 line not shown\n", On(w, 1));
}

// Threads that add while a writer thread writes: each thread's lines come out in its order,
// and every line is either out or counted as dropped.
TEST(ConsoleBuffer, ThreadsAddWhileTheWriterWrites) {
  constexpr int kThreads = 4;
  constexpr int kLines = 5000;
  ConsoleBuffer b(16 * 1024);
  Writes w;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    while (!done.load()) {
      if (b.WaitForLines(10)) b.WriteWaiting(Record, &w);
    }
    b.WriteWaiting(Record, &w);
  });
  std::vector<std::thread> adders;
  for (int t = 0; t < kThreads; ++t) {
    adders.emplace_back([&b, t] {
      for (int i = 0; i < kLines; ++i) {
        char line[32];
        snprintf(line, sizeof line, "T%d %d\n", t, i);
        Add(&b, 1 + t % 2, line);
      }
    });
  }
  for (std::thread& a : adders) a.join();
  done = true;
  writer.join();

  uint64_t out = 0, counted = 0;
  int last[kThreads] = {-1, -1, -1, -1};
  for (int stream : {1, 2}) {
    std::string text = On(w, stream);
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      ASSERT_NE(std::string::npos, end);
      std::string line = text.substr(at, end - at);
      at = end + 1;
      int t = 0, i = 0;
      if (line.rfind("console: ", 0) == 0) {
        std::string digits;
        for (size_t k = 9; k < line.size() && line[k] != ' '; ++k) {
          if (line[k] != ',') digits += line[k];
        }
        counted += std::stoull(digits);
      } else {
        ASSERT_EQ(2, sscanf(line.c_str(), "T%d %d", &t, &i)) << line;
        EXPECT_GT(i, last[t]) << line;
        last[t] = i;
        ++out;
      }
    }
  }
  EXPECT_EQ(static_cast<uint64_t>(kThreads * kLines), out + b.Dropped());
  EXPECT_EQ(b.Dropped(), counted);
}
