// Unit tests of the packet log: the line format (time stamp, origin words, escaping), which
// text of an item a line shows, the bounded buffer's drop count, and the writer's reopen.
#include "packetlog/packet_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "core/globals.h"

namespace {

// 2026-12-25 19:35:55 UTC.
constexpr int64_t kChristmas = 1798227355;

std::string Line(int64_t t, PacketLogOrigin origin, const std::string& text) {
  std::string out;
  AppendPacketLogLine(t, origin, text.data(), text.size(), &out);
  return out;
}

// A queue item over text (which must outlive it), as its producer makes it.
QueueItem Item(PacketOrigin origin, const std::string& text) {
  QueueItem item{QREQ_CLIENT, static_cast<ULONG>(text.size()), const_cast<char*>(text.data()),
                 false};
  item.origin = origin;
  return item;
}

TEST(PacketLog, LineIsUtcStampWordAndEscapedTextWithOneLineEnd) {
  struct Case {
    int64_t t;
    PacketLogOrigin origin;
    std::string text;
    std::string line;
  } cases[] = {
      {kChristmas, PacketLogOrigin::kRf, "N0CALL>APRS:>hi",
       "2026-12-25T19:35:55Z rf N0CALL>APRS:>hi\n"},
      {946684800, PacketLogOrigin::kKiss, "A>B:x", "2000-01-01T00:00:00Z kiss A>B:x\n"},
      {kChristmas, PacketLogOrigin::kClient, "a", "2026-12-25T19:35:55Z client a\n"},
      {kChristmas, PacketLogOrigin::kUdp, "a", "2026-12-25T19:35:55Z udp a\n"},
      {kChristmas, PacketLogOrigin::kAprsIs, "a", "2026-12-25T19:35:55Z aprs-is a\n"},
      {kChristmas, PacketLogOrigin::kUplink, "a", "2026-12-25T19:35:55Z uplink a\n"},
      // Control and 8-bit bytes as the console shows them, so that the file never drives a
      // terminal that shows it and every packet stays on one line.
      {kChristmas, PacketLogOrigin::kRf, "A>B:\x1b[2J\r\nx\xff\\",
       "2026-12-25T19:35:55Z rf A>B:\\x1b[2J\\x0d\\x0ax\\xff\\\n"},
      {kChristmas, PacketLogOrigin::kUdp, std::string("a\0b", 3),
       "2026-12-25T19:35:55Z udp a\\x00b\n"},
      {kChristmas, PacketLogOrigin::kClient, "", "2026-12-25T19:35:55Z client \n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.line, Line(c.t, c.origin, c.text));

  std::string out;
  AppendPacketLogDropped(kChristmas, 12, &out);
  AppendPacketLogDropped(kChristmas, 1, &out);
  EXPECT_EQ(
      "2026-12-25T19:35:55Z packet log: 12 lines dropped\n"
      "2026-12-25T19:35:55Z packet log: 1 line dropped\n",
      out);
}

TEST(PacketLog, EachOriginHasItsWordAndNoticesAreNoPackets) {
  std::string text = "A>B:x\r\n";
  QueueItem aprsIs = Item(PacketOrigin::kClientLine, text);
  aprsIs.sender = 7;
  aprsIs.toUplink = true;
  QueueItem clientWithSender = Item(PacketOrigin::kClientLine, text);
  clientWithSender.sender = 7;  // a sender alone is no APRS-IS-port line
  struct Case {
    QueueItem item;
    BOOL packet;
    PacketLogOrigin origin;
  } cases[] = {
      {Item(PacketOrigin::kTnc2Line, text), TRUE, PacketLogOrigin::kRf},
      {Item(PacketOrigin::kKissFrame, text), TRUE, PacketLogOrigin::kKiss},
      {Item(PacketOrigin::kClientLine, text), TRUE, PacketLogOrigin::kClient},
      {clientWithSender, TRUE, PacketLogOrigin::kClient},
      {aprsIs, TRUE, PacketLogOrigin::kAprsIs},
      {Item(PacketOrigin::kDatagram, text), TRUE, PacketLogOrigin::kUdp},
      {Item(PacketOrigin::kNetwork, text), TRUE, PacketLogOrigin::kUplink},
      {Item(PacketOrigin::kNotice, text), FALSE, PacketLogOrigin::kRf},
      {Item(PacketOrigin::kUnknown, text), FALSE, PacketLogOrigin::kRf},
  };
  for (const Case& c : cases) {
    PacketLogOrigin origin = PacketLogOrigin::kRf;
    EXPECT_EQ(c.packet, PacketLogOriginOf(c.item, &origin)) << static_cast<int>(c.item.origin);
    if (c.packet) {
      EXPECT_EQ(c.origin, origin) << static_cast<int>(c.item.origin);
    }
  }
}

TEST(PacketLog, TextIsTheRadioPacketAsHeardTheDatagramAndTheLineWithoutItsEnd) {
  auto shown = [](const QueueItem& item) {
    const char* p = nullptr;
    size_t n = 0;
    PacketLogText(item, &p, &n);
    return std::string(p, n);
  };
  // A KISS frame with a zero: the clients' line is cut, the raw packet behind it is whole.
  std::string kiss = std::string("A>B:x\r\n\0A>B:x\0y", 15);
  QueueItem frame = Item(PacketOrigin::kKissFrame, kiss);
  frame.length = 8;
  frame.rawOffset = 8;
  frame.rawLength = 7;
  EXPECT_EQ(std::string("A>B:x\0y", 7), shown(frame));
  std::string tnc = std::string("A>B:t\r\n\0", 8);
  QueueItem line = Item(PacketOrigin::kTnc2Line, tnc);
  line.rawLength = 5;
  EXPECT_EQ("A>B:t", shown(line));
  // One line end leaves a datagram; any other CR or LF stays in its text.
  EXPECT_EQ("A>B:u\r\nC>D:v", shown(Item(PacketOrigin::kDatagram, "A>B:u\r\nC>D:v\n")));
  EXPECT_EQ("A>B:c", shown(Item(PacketOrigin::kClientLine, std::string("A>B:c\r\n\0", 8))));
  EXPECT_EQ("A>B:n", shown(Item(PacketOrigin::kNetwork, std::string("A>B:n\r\n\0", 8))));
}

TEST(PacketLog, FullBufferDropsAndCountsUntilTakenThenKeepsAgain) {
  // Room for three records of ten bytes: a record is its header and its text.
  std::string ten = "0123456789";
  size_t record = 0;
  {
    PacketLogBuffer probe(1 << 10);
    probe.Add(kChristmas, PacketLogOrigin::kRf, ten.data(), ten.size());
    std::string records;
    uint64_t dropped = 0;
    probe.Take(&records, &dropped);
    record = records.size();
  }
  ASSERT_GT(record, ten.size());
  PacketLogBuffer buffer(3 * record);
  bool wasEmpty = false;
  EXPECT_TRUE(buffer.Add(kChristmas, PacketLogOrigin::kRf, ten.data(), ten.size(), &wasEmpty));
  EXPECT_TRUE(wasEmpty);
  EXPECT_TRUE(buffer.Add(kChristmas + 1, PacketLogOrigin::kUdp, ten.data(), ten.size(), &wasEmpty));
  EXPECT_FALSE(wasEmpty);  // the writer was woken for the first one
  EXPECT_TRUE(buffer.Add(kChristmas + 2, PacketLogOrigin::kUplink, ten.data(), ten.size()));
  for (int k = 0; k < 5; ++k) {
    EXPECT_FALSE(buffer.Add(kChristmas, PacketLogOrigin::kRf, ten.data(), ten.size()));
  }
  // Not even an empty text fits now: its record's header needs room.
  EXPECT_FALSE(buffer.Add(kChristmas, PacketLogOrigin::kRf, "", 0));

  std::string records;
  uint64_t dropped = 0;
  buffer.Take(&records, &dropped);
  EXPECT_EQ(6u, dropped);
  std::string lines;
  EXPECT_EQ(3u, PacketLogBuffer::AppendLines(records, &lines));
  EXPECT_EQ(
      "2026-12-25T19:35:55Z rf 0123456789\n"
      "2026-12-25T19:35:56Z udp 0123456789\n"
      "2026-12-25T19:35:57Z uplink 0123456789\n",
      lines);

  // Taken, the buffer keeps packets again and the count starts anew.
  EXPECT_TRUE(buffer.Add(kChristmas, PacketLogOrigin::kKiss, ten.data(), ten.size(), &wasEmpty));
  EXPECT_TRUE(wasEmpty);
  buffer.Take(&records, &dropped);
  EXPECT_EQ(0u, dropped);
  EXPECT_EQ(record, records.size());

  // A packet larger than the whole buffer is dropped, and the drop alone wakes the writer.
  std::string big(4 * record, 'x');
  QueueItem items[2] = {Item(PacketOrigin::kNotice, ten), Item(PacketOrigin::kDatagram, big)};
  EXPECT_EQ(0u, buffer.AddItems(kChristmas, items, 1, &wasEmpty));
  EXPECT_FALSE(wasEmpty);  // a notice alone is nothing to write
  EXPECT_EQ(0u, buffer.AddItems(kChristmas, items, 2, &wasEmpty));
  EXPECT_TRUE(wasEmpty);
  buffer.Take(&records, &dropped);
  EXPECT_EQ(1u, dropped);
  EXPECT_TRUE(records.empty());
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool WaitFor(const std::function<bool()>& cond) {
  for (int k = 0; k < 1000; ++k) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// The writer appends to the file at the path (one it makes gets mode 0640 less the umask), starts a
// new one at once on a reopen request after the file was moved away, and writes what it holds
// before it stops.
TEST(PacketLog, WriterAppendsReopensOnRequestAndEmptiesTheBufferAtStop) {
  char dirTemplate[] = "/tmp/vantorel-plog-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dirTemplate));
  std::string dir = dirTemplate;
  std::string path = dir + "/packets.log";
  std::string old = "2000-01-01T00:00:00Z rf OLD>APRS:kept\n";
  {
    std::ofstream f(path, std::ios::binary);
    f << old;
  }
  ASSERT_EQ(0, StartPacketLog(path));

  std::string one = std::string("A>B:one\r\n\0", 10);
  QueueItem first = Item(PacketOrigin::kClientLine, one);
  LogPackets(&first, 1);
  auto holds = [](const std::string& file, const std::string& text) {
    return ReadAll(file).find(text) != std::string::npos;
  };
  ASSERT_TRUE(WaitFor([&] { return holds(path, " client A>B:one\n"); })) << ReadAll(path);
  EXPECT_EQ(0u, ReadAll(path).find(old));  // appended, not replaced

  std::string moved = dir + "/packets.log.1";
  ASSERT_EQ(0, rename(path.c_str(), moved.c_str()));
  ReopenPacketLog();
  struct stat st;
  ASSERT_TRUE(WaitFor([&] { return stat(path.c_str(), &st) == 0; })) << "no new file";
  EXPECT_EQ(0u, static_cast<unsigned>(st.st_size));

  std::string two = "C>D:two\n";
  QueueItem second = Item(PacketOrigin::kDatagram, two);
  QueueItem notice = Item(PacketOrigin::kNotice, two);
  QueueItem both[2] = {notice, second};
  LogPackets(both, 2);
  StopPacketLog(10000);
  std::string fresh = ReadAll(path);
  EXPECT_EQ(1u, static_cast<size_t>(std::count(fresh.begin(), fresh.end(), '\n'))) << fresh;
  EXPECT_NE(std::string::npos, fresh.find(" udp C>D:two\n")) << fresh;
  EXPECT_EQ(std::string::npos, ReadAll(moved).find("two")) << ReadAll(moved);

  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(0640u & ~mask, st.st_mode & 0777u);
  unlink(path.c_str());
  unlink(moved.c_str());
  rmdir(dir.c_str());
}

}  // namespace
