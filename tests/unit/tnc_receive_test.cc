// Unit tests of the receive thread's line cutting, counters and error count (LineReceiver),
// driven without a thread or a device.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tnc/tnc_internal.h"

namespace {

// Collects the messages a receiver writes, through a memory stream.
class ErrStream {
 public:
  // The stream keeps the addresses of text_ and size_ and updates both on a flush or close. They
  // are declared before f_, so they are initialised before the stream is opened.
  ErrStream() : f_(open_memstream(&text_, &size_)) {}
  ~ErrStream() {
    // The close comes first because it may still write to the buffer; after it the buffer is the
    // caller's to free.
    fclose(f_);
    free(text_);
  }
  FILE* get() { return f_; }
  std::string Text() {
    // text_ and size_ are current only after a flush. The stream stays open, so a test can read
    // the text, cause more messages and read it again.
    fflush(f_);
    return std::string(text_, size_);
  }

 private:
  char* text_ = nullptr;
  size_t size_ = 0;
  FILE* f_;
};

// Takes every item out of the queue as the bytes the clients would get.
std::vector<std::string> Drain(PacketQueue* q) {
  std::vector<std::string> items;
  while (q->Waiting() > 0) {
    QueueItem item;
    EXPECT_EQ(0u, q->Read(&item));
    EXPECT_EQ(QREQ_TNC, item.request);
    EXPECT_TRUE(item.zeroTerminated);
    // Copying by length keeps zero bytes inside the line as well as the CR, LF and zero at its
    // end.
    items.emplace_back(static_cast<char*>(item.buffer), item.length);
    // The reader of the queue owns the buffer, so it is freed once its bytes are copied.
    free(item.buffer);
  }
  return items;
}

// The counters are global and keep running from test to test, so tests compare two snapshots
// instead of expecting absolute values.
struct Counters {
  ULONG chars, lines, watchdog;
  static Counters Now() { return {TotalChars.load(), TotalLines.load(), WatchDog.load()}; }
};

struct LineCase {
  const char* name;
  std::string input;
  std::vector<std::string> items;  // with CR, LF and the zero
  // CR and LF count separately, also after an empty or dropped line: "ABCDE\r\n" gives one item
  // but two line ends.
  ULONG lineEnds;
};

// GoogleTest finds this function by its name and uses it to print the parameter, so a failure
// shows the case name.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

// The length 3 is needed: without it the string would stop before the zero and add only CR and LF.
std::string Z(const std::string& text) { return text + std::string("\r\n\0", 3); }

// The clients get a TNC2 line with bit 7 cleared; the item keeps the bytes as the TNC sent
// them, up to the line end, for the uplink.
TEST(TncLineRecord, KeepsThePacketAsReceivedBesideTheSevenBitLine) {
  struct Case {
    std::string input;
    std::string clients;
    std::string raw;
  } cases[] = {
      {"N0CALL>APRS:>plain\r", Z("N0CALL>APRS:>plain"), "N0CALL>APRS:>plain"},
      {"N0CALL>APRS:>caf\xc3\xa9\n", Z("N0CALL>APRS:>caf\x43\x29"), "N0CALL>APRS:>caf\xc3\xa9"},
      {std::string("N0CALL>APRS:>a\0b\r", 17), Z(std::string("N0CALL>APRS:>a\0b", 16)),
       std::string("N0CALL>APRS:>a\0b", 16)},
  };
  for (const Case& c : cases) {
    PacketQueue q;
    ErrStream err;
    LineReceiver rx(&q, err.get());
    rx.OnBytes(reinterpret_cast<const unsigned char*>(c.input.data()), c.input.size());
    ASSERT_EQ(1u, q.Waiting());
    QueueItem item;
    q.Read(&item);
    const char* buf = static_cast<const char*>(item.buffer);
    EXPECT_EQ(PacketOrigin::kTnc2Line, item.origin);
    EXPECT_EQ(c.clients, std::string(buf, item.length));
    // Both forms lie in one buffer, the raw bytes at rawOffset, so the single free below releases
    // both.
    EXPECT_EQ(c.raw, std::string(buf + item.rawOffset, item.rawLength));
    free(item.buffer);
  }
}

class LineCutting : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineCutting, QueuesLinesAndCountsFedWholeOrByteByByte) {
  const LineCase& c = GetParam();
  // Feeding single bytes shows that an unfinished line is kept between calls and that the result
  // does not depend on how reads split the input.
  for (bool byteByByte : {false, true}) {
    SCOPED_TRACE(byteByByte ? "byte by byte" : "in one read");
    PacketQueue q;
    ErrStream err;
    Counters before = Counters::Now();
    // A value other than zero makes the reset by a line end visible; the check below is skipped
    // for input without one.
    tickcount = 99;
    {
      LineReceiver rx(&q, err.get());
      const auto* p = reinterpret_cast<const unsigned char*>(c.input.data());
      if (byteByByte) {
        for (size_t k = 0; k < c.input.size(); ++k)
          EXPECT_EQ(LineReceiver::kGoOn, rx.OnBytes(p + k, 1));
      } else {
        EXPECT_EQ(LineReceiver::kGoOn, rx.OnBytes(p, c.input.size()));
      }
      // An empty read must change neither the queue nor the counters, which are compared only
      // afterwards.
      EXPECT_EQ(LineReceiver::kGoOn, rx.OnBytes(p, 0));
    }
    Counters after = Counters::Now();
    EXPECT_EQ(c.items, Drain(&q));
    // Every byte fed is counted, line ends and dropped lines included, while the line counter
    // follows only the queued items.
    EXPECT_EQ(c.input.size(), after.chars - before.chars);
    EXPECT_EQ(c.items.size(), after.lines - before.lines);
    EXPECT_EQ(c.lineEnds, after.watchdog - before.watchdog);
    if (c.lineEnds > 0) {
      EXPECT_EQ(0u, tickcount.load());
    }
    EXPECT_EQ("", err.Text());
  }
}

std::string Long(size_t n, char c = 'x') { return std::string(n, c); }

// The cases sit on the limits: two characters are dropped and three kept, 1020 are kept and 1021
// dropped. With 1022 and then XYZ, only the tail XYZ is queued. Bit 7 is cleared before the line
// end is looked for, so 0x8D acts as CR and 0x8A as LF.
INSTANTIATE_TEST_SUITE_P(
    Receiver, LineCutting,
    ::testing::Values(
        LineCase{"FiveCharsCrLf", "ABCDE\r\n", {Z("ABCDE")}, 2},
        LineCase{"LfAlone", "ABCDE\n", {Z("ABCDE")}, 1}, LineCase{"TwoCharsDropped", "AB\r", {}, 1},
        LineCase{"ThreeCharsKept", "ABC\r", {Z("ABC")}, 1},
        LineCase{"TopBitCleared", "AB\xC3\xC4\x8D", {Z("ABCD")}, 1},
        LineCase{"HighLfEndsLine", "ABCD\x8A", {Z("ABCD")}, 1},
        LineCase{"EmptyLinesBetween", "\r\r\nN0CALL>APRS:>hi\r\r", {Z("N0CALL>APRS:>hi")}, 5},
        LineCase{"TwoLinesOneRead", "AAAA\rBBBB\r", {Z("AAAA"), Z("BBBB")}, 2},
        LineCase{"NoLineEndNothingQueued", "ABCDEFG", {}, 0},
        LineCase{"LongestLineWhole", Long(1020) + "\r", {Z(Long(1020))}, 1},
        LineCase{"OneTooLongDropped", Long(1021) + "\r", {}, 1},
        LineCase{"FourTooLongKeepsTail", Long(1022) + "XYZ\r", {Z("XYZ")}, 1},
        LineCase{"LongLineThenNext", Long(1021) + "\rABCD\r", {Z("ABCD")}, 2}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST(Receiver, LongestLineIsOneItemOf1023Bytes) {
  PacketQueue q;
  ErrStream err;
  {
    LineReceiver rx(&q, err.get());
    std::string in = Long(1020) + "\r";
    rx.OnBytes(reinterpret_cast<const unsigned char*>(in.data()), in.size());
  }
  std::vector<std::string> items = Drain(&q);
  ASSERT_EQ(1u, items.size());
  // The 1020 characters are followed by CR, LF and the zero: 1020 + 3 = 1023.
  EXPECT_EQ(1023u, items[0].size());
}

TEST(Receiver, TwentyFailuresGoOnAndTheTwentyFirstGivesUp) {
  PacketQueue q;
  ErrStream err;
  LineReceiver rx(&q, err.get());
  std::string expected;
  for (int n = 1; n <= 20; ++n) {
    EXPECT_EQ(LineReceiver::kGoOn, rx.OnReadFailed(EIO));
    // EIO is 5 on Linux, which is the rc in the text.
    expected += "Error reading COM port. rc=5  Errorcount=" + std::to_string(n) + "\n";
  }
  EXPECT_EQ(expected, err.Text());
  EXPECT_EQ(LineReceiver::kGiveUp, rx.OnReadFailed(EIO));
  expected +=
      "Error reading COM port. rc=5  Errorcount=21\n"
      "Max consecutive COM error count exceeded, terminating thread.\n";
  EXPECT_EQ(expected, err.Text());
}

TEST(Receiver, OnlyAQueuedLineStartsTheErrorCountAnew) {
  PacketQueue q;
  ErrStream err;
  LineReceiver rx(&q, err.get());
  auto feed = [&](const std::string& s) {
    rx.OnBytes(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  };
  // Twenty is the highest count that still goes on, so one more failure here would give up.
  for (int n = 0; n < 20; ++n) rx.OnReadFailed(EIO);
  feed("AB\r");     // too short: counts nothing
  feed("ABCDEFG");  // good bytes without a line end: count nothing either
  EXPECT_EQ(20, rx.errorcount());
  // This CR completes the ABCDEFG held since the previous call; queueing that line sets the count
  // back to 0.
  feed("\r");
  EXPECT_EQ(0, rx.errorcount());
  for (int n = 0; n < 20; ++n) EXPECT_EQ(LineReceiver::kGoOn, rx.OnReadFailed(EBADF));
  EXPECT_EQ(LineReceiver::kGiveUp, rx.OnReadFailed(EBADF));
  EXPECT_EQ(1u, Drain(&q).size());
}

TEST(Receiver, StopFlagEndsAtLineEndOrFailedRead) {
  PacketQueue q;
  ErrStream err;
  ULONG chars = TotalChars.load();
  {
    LineReceiver rx(&q, err.get());
    const std::string in = "ABCD\rEFGH\r";
    auto* p = reinterpret_cast<const unsigned char*>(in.data());
    // The flag is global, so it must be FALSE again before the test ends, or receivers in later
    // tests would stop at their first line end.
    ShutDownServer = TRUE;
    // Good bytes before the line end are handled; the flag is looked at after the CR.
    EXPECT_EQ(LineReceiver::kEnd, rx.OnBytes(p, in.size()));
    EXPECT_EQ(LineReceiver::kEnd, rx.OnReadFailed(EBADF));
    ShutDownServer = FALSE;
  }
  EXPECT_EQ(5u, TotalChars.load() - chars);  // "EFGH\r" was never taken
  EXPECT_EQ(std::vector<std::string>{Z("ABCD")}, Drain(&q));
  // Two calls returned kEnd, yet the exit text stands once, and the failed read adds no error
  // message while the flag is set.
  EXPECT_EQ("Exiting Async com thread\n\n", err.Text());
}

TEST(Receiver, FailedQueueWriteLosesTheLineAndGoesOn) {
  PacketQueue q;
  // Closing the queue first makes each later write to it fail.
  q.Close();
  ErrStream err;
  LineReceiver rx(&q, err.get());
  const std::string in = "ABCD\rEFGH\r";
  EXPECT_EQ(LineReceiver::kGoOn,
            rx.OnBytes(reinterpret_cast<const unsigned char*>(in.data()), in.size()));
  // One message for each of the two lines shows that the receiver went on to EFGH after losing
  // ABCD.
  EXPECT_EQ("DosWriteQueue error rc= 32\nDosWriteQueue error rc= 32\n", err.Text());
}

}  // namespace
