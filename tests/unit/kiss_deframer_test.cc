// Unit tests of the KISS deframer (frames, ports, escapes, skipped and dropped frames and their
// counters, fed whole, byte by byte and in uneven pieces) and of the KISS wrap.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kiss/kiss.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Takes ints so that character literals and byte values can stand in one list; each is cut to its
// low 8 bits.
Bytes B(std::initializer_list<int> list) {
  Bytes b;
  for (int v : list) b.push_back(static_cast<uint8_t>(v));
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

Bytes Run(size_t n, uint8_t v) { return Bytes(n, v); }

// Owns a copy of the bytes, so it stays valid while the deframer goes on.
struct Got {
  int port;
  Bytes data;
  bool operator==(const Got& o) const { return port == o.port && data == o.data; }
};

void PrintTo(const Got& g, std::ostream* os) {
  *os << "port " << g.port << ", " << g.data.size() << " bytes";
}

// The deframer's counters as one comparable row.
std::vector<uint64_t> Row(const KissCounters& c) {
  // The order must match the counters column of kDeframeCases: outside, too long, bad escape,
  // command, SMACK, data.
  return {c.outsideBytes,  c.tooLongFrames, c.badEscapeFrames,
          c.commandFrames, c.smackFrames,   c.dataFrames};
}

// Feeds stream to a fresh deframer in pieces of step bytes (0: all at once).
std::vector<Got> Feed(const Bytes& stream, size_t step, KissCounters* counters) {
  KissDeframer d;
  std::vector<Got> got;
  size_t done = 0;
  // The test is at the end so that even an empty stream reaches Next once.
  do {
    // The last piece may be shorter: 10 bytes in steps of 7 go in as 7 and 3.
    size_t n = step == 0 ? stream.size() - done : std::min(step, stream.size() - done);
    KissFrame f;
    // pos counts within the piece and starts again at 0 for each one, while a frame begun in an
    // earlier piece is kept in d. Next is called until it returns false, as one piece can finish
    // several frames.
    for (size_t pos = 0; d.Next(stream.data() + done, n, &pos, &f);) {
      got.push_back({f.port, Bytes(f.data, f.data + f.length)});
    }
    done += n;
  } while (done < stream.size());
  *counters = d.counters();
  return got;
}

struct DeframeCase {
  const char* name;
  Bytes stream;
  std::vector<Got> frames;
  // outside, too long, bad escape, command, SMACK, data
  std::vector<uint64_t> counters;
};

void PrintTo(const DeframeCase& c, std::ostream* os) { *os << c.name; }

// Must stay above the table, which copies it: globals of one file are initialized in the order of
// their definitions.
const Bytes kAbc = B({'a', 'b', 'c'});

// One 0xC0 may both end a frame and start the next. The port is the high nibble of the command
// byte, so 0x70 is port 7. A 0xDB is a bad escape before 'A' as well as before the closing 0xC0,
// which makes 2 in that row. In the too long row the 0xDB 0x41 comes after the limit is passed, so
// the frame counts once, as too long. The command byte does not count towards kAx25MaxFrame.
const DeframeCase kDeframeCases[] = {
    {"EscapesInsideData",
     B({0xC0, 0x00, 'a', 0xDB, 0xDC, 'b', 0xDB, 0xDD, 'c', 0xC0}),
     {{0, B({'a', 0xC0, 'b', 0xDB, 'c'})}},
     {0, 0, 0, 0, 0, 1}},
    {"PortInHighNibble",
     Cat({B({0xC0, 0x10}), kAbc, B({0xC0, 0x70}), kAbc, B({0xC0})}),
     {{1, kAbc}, {7, kAbc}},
     {0, 0, 0, 0, 0, 2}},
    {"BytesBeforeTheFirstFendAreOutside",
     Cat({B({'c', 'm', 'd', ':', 0xDB, 0x0D}), B({0xC0, 0x00}), kAbc, B({0xC0})}),
     {{0, kAbc}},
     {6, 0, 0, 0, 0, 1}},
    {"FendRunsAreNoFramesAndNotCounted",
     Cat({B({0xC0, 0xC0, 0xC0, 0x00}), kAbc, B({0xC0, 0xC0, 0x00}), kAbc, B({0xC0})}),
     {{0, kAbc}, {0, kAbc}},
     {0, 0, 0, 0, 0, 2}},
    {"CommandByteAloneIsAnEmptyDataFrame", B({0xC0, 0x00, 0xC0}), {{0, {}}}, {0, 0, 0, 0, 0, 1}},
    {"NonDataCommandsAreSkipped",
     Cat({B({0xC0, 0x01, 0x19, 0xC0, 0x06, 0x01, 0xC0}), B({0xC0, 0xFF, 0xC0, 0x00}), kAbc,
          B({0xC0})}),
     {{0, kAbc}},
     {0, 0, 0, 3, 0, 1}},
    // 0x80 "abc" 0x11 0x57 carries a CRC that holds: SMACK. 0xB0 and a wrong CRC is data of
    // port 11, and 0x20 of port 2.
    {"SmackByItsCrcOtherwiseHighPortsAndPortTwoAreData",
     Cat({B({0xC0, 0x80}), kAbc, B({0x11, 0x57, 0xC0, 0xB0}), kAbc, B({0x12, 0x34, 0xC0, 0x20}),
          kAbc, B({0xC0})}),
     {{11, Cat({kAbc, B({0x12, 0x34})})}, {2, kAbc}},
     {0, 0, 0, 0, 1, 2}},
    {"BadEscapeDropsTheFrameAndTheNextFrameArrives",
     Cat({B({0xC0, 0x00, 'a', 0xDB, 'A', 'b', 0xC0, 0x00, 'x', 0xDB, 0xC0, 0x00}), kAbc,
          B({0xC0})}),
     {{0, kAbc}},
     {0, 0, 2, 0, 0, 1}},
    {"LongestFrameArrives",
     Cat({B({0xC0, 0x00}), Run(kAx25MaxFrame, 'x'), B({0xC0})}),
     {{0, Run(kAx25MaxFrame, 'x')}},
     {0, 0, 0, 0, 0, 1}},
    {"LongestFrameCountsUnescapedBytes",
     Cat({B({0xC0, 0x00}), Cat({Run(kAx25MaxFrame - 1, 'x'), B({0xDB, 0xDC})}), B({0xC0})}),
     {{0, Cat({Run(kAx25MaxFrame - 1, 'x'), B({0xC0})})}},
     {0, 0, 0, 0, 0, 1}},
    {"TooLongIsDroppedAndTheNextFendResynchronises",
     Cat({B({0xC0, 0x00}), Run(kAx25MaxFrame + 1, 'x'), B({0xDB, 0x41, 0xC0, 0x00}), kAbc,
          B({0xC0})}),
     {{0, kAbc}},
     {0, 1, 0, 0, 0, 1}},
    {"UnfinishedFrameIsNotHandedOut", Cat({B({0xC0, 0x00}), kAbc}), {}, {0, 0, 0, 0, 0, 0}},
};

class Deframe : public ::testing::TestWithParam<DeframeCase> {};

// Small steps split the stream between a 0xDB and its second byte and between a 0xC0 and the
// command byte, so state lost between calls shows up.
TEST_P(Deframe, FramesAndCountersWhateverThePieces) {
  const DeframeCase& c = GetParam();
  for (size_t step : {size_t{0}, size_t{1}, size_t{2}, size_t{7}}) {
    SCOPED_TRACE(step == 0 ? std::string("all at once") : "pieces of " + std::to_string(step));
    KissCounters counters;
    // Feed fills counters, so it has to run before the next check reads them.
    EXPECT_EQ(c.frames, Feed(c.stream, step, &counters));
    EXPECT_EQ(c.counters, Row(counters));
  }
}

INSTANTIATE_TEST_SUITE_P(Kiss, Deframe, ::testing::ValuesIn(kDeframeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Kiss, NextStopsAtEachFrameAndGoesOnFromThere) {
  Bytes stream = B({0xC0, 0x00, 'a', 0xC0, 0x10, 'b', 'b', 0xC0, 0x00, 'c'});
  KissDeframer d;
  KissFrame f;
  size_t pos = 0;
  ASSERT_TRUE(d.Next(stream.data(), stream.size(), &pos, &f));
  // Just past the 0xC0 at index 3, which also opens the next frame.
  EXPECT_EQ(4u, pos);
  EXPECT_EQ(Bytes({'a'}), Bytes(f.data, f.data + f.length));
  ASSERT_TRUE(d.Next(stream.data(), stream.size(), &pos, &f));
  EXPECT_EQ(8u, pos);
  EXPECT_EQ(1, f.port);
  EXPECT_EQ(Bytes({'b', 'b'}), Bytes(f.data, f.data + f.length));
  EXPECT_FALSE(d.Next(stream.data(), stream.size(), &pos, &f));
  // All input is taken although the third frame is open; its 'c' is kept in d and joins the 'c' of
  // rest below.
  EXPECT_EQ(stream.size(), pos);
  Bytes rest = B({'c', 0xC0});
  // pos is an offset into the buffer passed, so it starts over with a new one.
  pos = 0;
  ASSERT_TRUE(d.Next(rest.data(), rest.size(), &pos, &f));
  EXPECT_EQ(Bytes({'c', 'c'}), Bytes(f.data, f.data + f.length));
}

// 0xDC and 0xDD stay as they are, since they mean something only after 0xDB. For port 12 the
// command byte itself is 0xC0 and has to be escaped too.
TEST(Kiss, WrapEscapesAndTheDeframerReadsItBack) {
  Bytes frame = B({'a', 0xC0, 0xDB, 0xDC, 0xDD, 'z'});
  struct {
    int port;
    Bytes wrapped;
  } cases[] = {
      {0, B({0xC0, 0x00, 'a', 0xDB, 0xDC, 0xDB, 0xDD, 0xDC, 0xDD, 'z', 0xC0})},
      {15, B({0xC0, 0xF0, 'a', 0xDB, 0xDC, 0xDB, 0xDD, 0xDC, 0xDD, 'z', 0xC0})},
      {12, B({0xC0, 0xDB, 0xDC, 'a', 0xDB, 0xDC, 0xDB, 0xDD, 0xDC, 0xDD, 'z', 0xC0})},
  };
  for (const auto& c : cases) {
    Bytes out(KissWrapBytes(frame.size()));
    out.resize(KissWrap(c.port, frame.data(), frame.size(), out.data()));
    EXPECT_EQ(c.wrapped, out);
    KissCounters counters;
    EXPECT_EQ(std::vector<Got>({{c.port, frame}}), Feed(out, 0, &counters)) << c.port;
  }
  // The worst case for size: each byte doubles, giving 2n + 3 with the two 0xC0 and the command
  // byte. KissWrapBytes also allows for an escaped command byte, which port 0 doesn't need, hence
  // the 1 less.
  Bytes all(kAx25MaxFrame, 0xC0);
  Bytes out(KissWrapBytes(all.size()));
  out.resize(KissWrap(0, all.data(), all.size(), out.data()));
  EXPECT_EQ(KissWrapBytes(all.size()) - 1, out.size());
  KissCounters counters;
  EXPECT_EQ(std::vector<Got>({{0, all}}), Feed(out, 0, &counters));
  EXPECT_EQ(B({0xC0, 0xFF, 0xC0}), Bytes(kKissExit, kKissExit + sizeof kKissExit));
}

}  // namespace
