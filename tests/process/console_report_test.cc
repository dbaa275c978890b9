// Process tests of what the console shows of the traffic (--report each, summary or none),
// of time stamps on console lines (--timestamps, and turned on and off by a reload), of the UDP
// path under a burst, and of a console whose reader stops reading.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "net_client.h"

namespace {

// The summary covers this much time instead of a minute.
constexpr int kSummaryPeriodMs = 400;
const std::string kSummaryPeriod =
    "VANTOREL_TEST_SUMMARY_PERIOD_MS=" + std::to_string(kSummaryPeriodMs);
// No expiry pass in the tests of the summary: it is tested on its own.
const char kNoExpiry[] = "VANTOREL_TEST_EXPIRY_PERIOD_MS=86400000";

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> lines;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The figures of the summary lines in out, added up; the clients and history entries of the
// last one.
struct Summary {
  int lines = 0;
  unsigned in = 0, tnc = 0, clients = 0, datagrams = 0, network = 0, out = 0;
  int connected = -1, history = -1;
  bool wellFormed = true;
};
Summary Summaries(const std::string& out) {
  Summary s;
  for (const std::string& line : Lines(out)) {
    if (line.find("Last minute: ") == std::string::npos) continue;
    unsigned in, tnc, clients, datagrams, network, sent;
    int connected, history;
    int got = sscanf(line.c_str(),
                     "Last minute: %u packets in (%u TNC, %u clients, %u datagrams, %u APRS-IS), "
                     "%u out; %d clients; %d history entries",
                     &in, &tnc, &clients, &datagrams, &network, &sent, &connected, &history);
    if (got != 8 || in != tnc + clients + datagrams + network) s.wellFormed = false;
    ++s.lines;
    s.in += in;
    s.tnc += tnc;
    s.clients += clients;
    s.datagrams += datagrams;
    s.network += network;
    s.out += sent;
    s.connected = connected;
    s.history = history;
  }
  return s;
}

// Five TNC lines from five stations (five history entries), one client line and one datagram,
// with one client connected; returns once the client has all seven.
void SendTraffic(ServerProcess& server, int client) {
  std::string tnc;
  for (int i = 0; i < 5; ++i) tnc += "REP" + std::to_string(i) + "AA>APRS:>report test\r";
  SendAll(server.tnc(), tnc);
  ASSERT_NE(std::string::npos, Receive(client, Relayed("REP4AA>APRS:>report test")).find("REP4AA"))
      << server.Out();
  SendAll(client, "TYPED>APRS:>typed by the client\r");
  ASSERT_NE(std::string::npos,
            Receive(client, Relayed("TYPED>APRS:>typed by the client")).find("TYPED"));
  SendDatagram(server.port(), "SENT>APRS:>by datagram\r\n");
  ASSERT_NE(std::string::npos, Receive(client, "SENT>APRS:>by datagram\r\n").find("SENT"));
}

// The stamp's shape, "YYYY-MM-DD HH:MM:SS ", with d for a digit.
const std::string kStampShape = "dddd-dd-dd dd:dd:dd ";

// TRUE when line begins with a time stamp.
bool Stamped(const std::string& line) {
  if (line.size() < kStampShape.size()) return false;
  for (size_t i = 0; i < kStampShape.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (kStampShape[i] == 'd' ? !digit : line[i] != kStampShape[i]) return false;
  }
  return true;
}

}  // namespace

// Each mode's console lines for the same traffic: the per-item lines only with "each"; with
// "summary" one summary line (or two, when the traffic spans the turn of a period) with the
// right counts, and none in the quiet periods after it; with "none" neither. Events show in
// every mode.
TEST(ConsoleReport, EachModeShowsItsOwnLines) {
  struct Case {
    const char* mode;  // null: no --report option
    bool sentLines;    // "Sent" lines, one per item
    bool datagramLine;
    bool summary;
  };
  const Case cases[] = {
      {nullptr, true, true, false},
      {"each", true, true, false},
      {"summary", false, false, true},
      {"none", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode == nullptr ? "default" : c.mode);
    ServerOptions options;
    if (c.mode != nullptr) options.flags = {"--report", c.mode};
    options.env = {kSummaryPeriod, kNoExpiry};
    ServerProcess server(options);
    ASSERT_TRUE(server.Start()) << server.Out() << server.Err();
    int client = Join(server.port(), 1);
    ASSERT_GE(client, 0);
    SendTraffic(server, client);
    if (c.summary) {
      ASSERT_TRUE(WaitFor([&] { return Summaries(server.Out()).out >= 7; }, 20000)) << server.Out();
    }
    // Quiet periods: at least three go by without a summary line.
    size_t afterTraffic = server.Out().size();
    usleep(3 * kSummaryPeriodMs * 1000);
    EXPECT_EQ(std::string::npos, server.Out().find("Last minute", afterTraffic)) << server.Out();
    close(client);
    ASSERT_EQ(0, server.Stop());
    std::string out = server.Out();
    // With "each" the seven items and the connect notice at least (the notices of the
    // disconnect and the shutdown may come too).
    if (c.sentLines) {
      EXPECT_LE(8u, Count(out, "Sent ")) << out;
    } else {
      EXPECT_EQ(0u, Count(out, "Sent ")) << out;
    }
    EXPECT_EQ(c.datagramLine, out.find("127.0.0.1: SENT>APRS:>by datagram\n") != std::string::npos)
        << out;
    EXPECT_NE(std::string::npos, out.find("127.0.0.1 has connected\n"));
    Summary s = Summaries(out);
    if (!c.summary) {
      EXPECT_EQ(0, s.lines) << out;
      continue;
    }
    EXPECT_TRUE(s.wellFormed) << out;
    EXPECT_LE(s.lines, 2) << out;
    EXPECT_EQ(7u, s.in);
    EXPECT_EQ(5u, s.tnc);
    EXPECT_EQ(1u, s.clients);
    EXPECT_EQ(1u, s.datagrams);
    EXPECT_EQ(0u, s.network);
    EXPECT_EQ(7u, s.out);
    EXPECT_EQ(1, s.connected);
    EXPECT_EQ(5, s.history);
  }
}

// The expiry pass's line: every pass with "each"; with "summary" and "none" only a pass that
// deleted something.
TEST(ConsoleReport, ExpiryLineOnlyWhenItDeletedUnlessEach) {
  struct Case {
    const char* mode;
    bool zeroLines;  // " Deleted 0 items" shows
  };
  const Case cases[] = {{"each", true}, {"summary", false}, {"none", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ServerOptions options;
    options.flags = {"--report", c.mode};
    options.env = {"VANTOREL_TEST_EXPIRY_PERIOD_MS=200"};
    options.files["history.txt"] =
        "1 7 SHORT>APRS:!short-lived\r\n"
        "100000 7 LONG>APRS:!long-lived\r\n";
    ServerProcess server(options);
    ASSERT_TRUE(server.Start()) << server.Err();
    ASSERT_TRUE(server.WaitOut(" Deleted 1 items\n", 20000)) << server.Out();
    // Passes that delete nothing: the long-lived entry loses one minute of its time in each.
    usleep(1000 * 1000);
    ASSERT_EQ(0, server.Stop());
    std::string saved = server.ReadFile("history.txt");
    int ttl = 0;
    ASSERT_EQ(1, sscanf(saved.c_str(), "%d", &ttl)) << saved;
    ASSERT_LT(ttl, 100000 - 1) << "no pass after the first one ran";
    EXPECT_EQ(c.zeroLines, server.Out().find(" Deleted 0 items\n") != std::string::npos)
        << server.Out();
    EXPECT_EQ(1u, Count(server.Out(), " Deleted 1 items\n"));
  }
}

// --timestamps with standard output a pipe: every line of both streams begins with the local
// time; without it the lines are as they were.
TEST(ConsoleReport, TimestampsBeginEveryLineOnlyWhenAskedFor) {
  for (bool stamps : {true, false}) {
    SCOPED_TRACE(stamps ? "--timestamps" : "no option");
    ServerOptions options;
    if (stamps) options.flags = {"--timestamps"};
    options.env = {kNoExpiry};
    ServerProcess server(options);
    ASSERT_TRUE(server.Start()) << server.Out() << server.Err();
    int client = Join(server.port(), 1);
    ASSERT_GE(client, 0);
    SendAll(server.tnc(), "STAMP>APRS:>a line\r");
    Receive(client, Relayed("STAMP>APRS:>a line"));
    server.Key('s');
    ASSERT_TRUE(server.WaitOut("History Items    = 1\n", 10000)) << server.Out();
    close(client);
    ASSERT_EQ(0, server.Stop());
    std::vector<std::string> out = Lines(server.Out());
    std::vector<std::string> err = Lines(server.Err());
    ASSERT_GT(out.size(), 8u);
    ASSERT_FALSE(err.empty());
    for (const std::vector<std::string>* stream : {&out, &err}) {
      for (const std::string& line : *stream) {
        EXPECT_EQ(stamps, Stamped(line)) << line;
      }
    }
    const std::string banner = "QX7RBN APRS Internet server ver. 1.1";
    if (stamps) {
      EXPECT_EQ(banner, out[0].substr(kStampShape.size())) << out[0];
    } else {
      EXPECT_EQ(banner, out[0]);
    }
    EXPECT_NE(std::string::npos, server.Out().find("Sent   21 bytes to   1 clients\n"));
  }
}

// A fast burst of datagrams to 30 clients reaches a client whole in either mode: the relay is
// held back only by the bytes waiting in the queue, which such a burst does not come near, and
// the console's lines per item (with "each") never hold the relay back.
TEST(ConsoleReport, DatagramBurstReachesTheClientInEveryMode) {
  for (const char* mode : {"each", "summary"}) {
    SCOPED_TRACE(mode);
    constexpr int kDatagrams = 300;
    constexpr int kChunk = 150;
    constexpr int kOthers = 29;  // clients beside the reading one, never reading: their
                                 // buffers hold the whole burst
    constexpr int kOtherBufferBytes = 1 << 20;
    std::string want;
    ServerOptions options;
    options.flags = {"--report", mode};
    options.env = {kNoExpiry};
    ServerProcess server(options);
    ASSERT_TRUE(server.Start()) << server.Out() << server.Err();
    int client = Join(server.port(), 1);
    ASSERT_GE(client, 0);
    std::vector<int> others;
    for (int i = 2; i <= kOthers + 1; ++i) {
      int fd = ConnectClientWithReceiveBuffer(server.port(), kOtherBufferBytes);
      ASSERT_GE(fd, 0);
      std::string seen;
      ASSERT_TRUE(ReadUntil(fd, ConnectNotice(i), &seen, 10000));
      others.push_back(fd);
    }
    ASSERT_TRUE(ReadUntil(client, ConnectNotice(kOthers + 1), &want, 10000));
    want.clear();

    int s = DatagramSocketTo(server.port());
    ASSERT_GE(s, 0);
    // Chunks that the socket's receive buffer holds whole however slowly the server reads (it
    // holds some 250 such datagrams with the default buffer), so that the kernel drops none;
    // each chunk as fast as it goes, the next once the client has it.
    std::string got;
    for (int first = 0; first < kDatagrams; first += kChunk) {
      std::string chunk;
      for (int i = first; i < first + kChunk; ++i) {
        char text[64];
        snprintf(text, sizeof text, "BURST>APRS:>datagram %03d of the burst\r\n", i);
        chunk += text;
        ASSERT_EQ(static_cast<ssize_t>(strlen(text)), send(s, text, strlen(text), 0));
      }
      want += chunk;
      std::string last = chunk.substr(chunk.rfind("BURST"));
      got += Receive(client, last, 10000);
      if (got.size() < want.size()) break;
    }
    close(s);
    EXPECT_EQ(want, got) << server.Err();
    close(client);
    for (int fd : others) close(fd);
    EXPECT_EQ(0, server.Stop());
    EXPECT_EQ(std::string::npos, server.Err().find("dropping datagrams")) << server.Err();
  }
}

// A console whose reader stops reading holds nothing up: a flood of datagrams, each shown on
// the console, still reaches the client whole while the server's standard output is not read.
// The lines the console's buffer had no room for are dropped; once the reader reads again, one
// line says how many, before the lines that come after it, and every line is either shown,
// in order, or counted (a last report line that comes while the buffer is still full after the
// reader came back is counted by a line of its own).
TEST(ConsoleReport, AConsoleThatIsNotReadHoldsNoRelayAndSaysWhatItDropped) {
  // Each datagram's console line is some 1,000 bytes (its control bytes are shown escaped), so
  // that the flood's lines are three times what the buffer and the pipe hold.
  constexpr int kDatagrams = 3000;
  constexpr int kChunk = 100;  // what the server's socket holds whole, however slowly it reads
  constexpr int kFill = 244;
  ServerOptions options;
  options.env = {kNoExpiry};
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Out() << server.Err();
  int client = Join(server.port(), 1);
  ASSERT_GE(client, 0);
  ASSERT_TRUE(server.WaitOut("Sent ", 10000)) << server.Out();  // the connect notice's
  server.PauseOutput();

  int s = DatagramSocketTo(server.port());
  ASSERT_GE(s, 0);
  const std::string fill(kFill, '\x01');
  for (int first = 0; first < kDatagrams; first += kChunk) {
    std::string want;
    for (int i = first; i < first + kChunk; ++i) {
      char head[16];
      snprintf(head, sizeof head, "D%04d ", i);
      std::string datagram = head + fill + "\r\n";
      want += datagram;
      ASSERT_EQ(static_cast<ssize_t>(datagram.size()),
                send(s, datagram.data(), datagram.size(), 0));
    }
    std::string got;
    ASSERT_TRUE(ReadUntil(client, want.substr(want.size() - fill.size() - 8), &got, 20000))
        << "datagram " << first + kChunk - 1 << " did not reach the client";
    ASSERT_EQ(want, got);
  }
  close(s);

  server.ResumeOutput();
  ASSERT_TRUE(server.WaitOut(" not shown\n", 20000)) << server.Err();
  SendDatagram(server.port(), "AFTER>APRS:>read again\r\n");
  ASSERT_EQ("AFTER>APRS:>read again\r\n", Receive(client, "AFTER>APRS:>read again\r\n"));
  ASSERT_TRUE(server.WaitOut("127.0.0.1: AFTER>APRS:>read again\n", 20000));
  close(client);
  ASSERT_EQ(0, server.Stop());

  const std::string shown = "127.0.0.1: D";
  const std::string sent = "Sent  252 bytes to   1 clients";
  int datagramLines = 0, sentLines = 0, last = -1;
  uint64_t counted = 0;
  size_t countAt = std::string::npos;
  std::vector<std::string> out = Lines(server.Out());
  for (size_t k = 0; k < out.size(); ++k) {
    const std::string& line = out[k];
    if (line.rfind(shown, 0) == 0) {
      int n = atoi(line.c_str() + shown.size());
      EXPECT_GT(n, last) << line.substr(0, 20);
      EXPECT_EQ(shown.size() + 5 + 4 * kFill, line.size()) << line.substr(0, 20);
      last = n;
      ++datagramLines;
    } else if (line == sent) {
      ++sentLines;
    } else if (line.rfind("console: ", 0) == 0) {
      // The count with a comma between each group of three digits.
      std::string number = line.substr(9, line.find(' ', 9) - 9);
      for (size_t d = 0; d < number.size(); ++d) {
        bool comma = (number.size() - d) % 4 == 0;
        EXPECT_TRUE(comma ? number[d] == ',' : isdigit(static_cast<unsigned char>(number[d])))
            << line;
      }
      number.erase(std::remove(number.begin(), number.end(), ','), number.end());
      uint64_t n = std::stoull(number);
      counted += n;
      EXPECT_EQ(n == 1 ? " line not shown" : " lines not shown", line.substr(line.find(' ', 9)))
          << line;
      if (countAt == std::string::npos) countAt = k;
    }
  }
  ASSERT_NE(std::string::npos, countAt) << "no count of the lines not shown";
  EXPECT_GT(counted, 1000u);
  EXPECT_EQ(static_cast<uint64_t>(2 * kDatagrams), datagramLines + sentLines + counted);
  auto after = std::find(out.begin(), out.end(), "127.0.0.1: AFTER>APRS:>read again");
  EXPECT_GT(after - out.begin(), static_cast<long>(countAt));
}

// A reload that turns console.timestamps on stamps the console's lines from the next one on,
// the reload's own line first; one that turns them off again leaves the next ones bare.
TEST(ConsoleReport, AReloadTurnsTimestampsOnAndOff) {
  ServerOptions options;
  options.files["vantorel.toml"] =
      "[tnc]\ndevice = \"@TNC@\"\n[clients]\nport = @PORT@\n[console]\ntimestamps = false\n";
  options.args = {"--config", "vantorel.toml"};
  options.env = {kNoExpiry};
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  const std::string file = server.ReadFile("vantorel.toml");
  const std::string reloaded =
      "Reload: configuration vantorel.toml read; 1 setting changed (console.timestamps)";
  for (bool stamps : {true, false}) {
    SCOPED_TRACE(stamps ? "on" : "off");
    std::string now = file;
    if (stamps) now.replace(now.find("false"), 5, "true");
    server.WriteFile("vantorel.toml", now);
    size_t reloads = Count(server.Out(), reloaded);
    server.Signal(SIGHUP);
    ASSERT_TRUE(WaitFor([&] { return Count(server.Out(), reloaded) > reloads; }, 10000))
        << server.Out() << server.Err();
    // A client comes and goes: its lines, and the report line of its disconnect notice,
    // which no client gets.
    size_t gone = Count(server.Out(), "bytes to   0 clients\n");
    int client = Join(server.port(), 1);
    ASSERT_GE(client, 0);
    close(client);
    ASSERT_TRUE(
        WaitFor([&] { return Count(server.Out(), "bytes to   0 clients\n") > gone; }, 10000))
        << server.Out();
  }
  ASSERT_EQ(0, server.Stop());
  // Bare up to the first reload's line, stamped from it up to the second one's, bare after.
  bool stamped = false;
  int reloads = 0;
  for (const std::string& line : Lines(server.Out())) {
    if (line.find(reloaded) != std::string::npos) stamped = ++reloads == 1;
    EXPECT_EQ(stamped, Stamped(line)) << line;
  }
  EXPECT_EQ(2, reloads);
}
