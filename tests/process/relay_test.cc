// Process tests of the relay under load: a burst of TNC lines reaches thirty clients, and three
// hundred in a larger table, whole, in order and once each, and a client that joins during a
// burst starts at an item boundary.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "net_client.h"

namespace {

// The text of burst line i. One station, so that the history keeps only a few of them.
std::string BurstLine(int i) {
  char text[64];
  snprintf(text, sizeof text, "RELAY>APRS,WIDE1-1:>burst line %05d of the relay test", i);
  return text;
}

// The TNC's bytes for lines first..last-1, each ended by CR as a TNC ends them.
std::string TncBytes(int first, int last) {
  std::string bytes;
  for (int i = first; i < last; ++i) bytes += BurstLine(i) + "\r";
  return bytes;
}

// Reads every fd at once, in one poll loop, until each one's bytes hold `last`, or the time
// runs out. Returns what each received.
std::vector<std::string> ReadAllUntil(const std::vector<int>& fds, const std::string& last,
                                      int timeoutMs) {
  std::vector<std::string> got(fds.size());
  std::vector<bool> done(fds.size(), false);
  size_t open = fds.size();
  bool ok = WaitFor(
      [&] {
        std::vector<struct pollfd> polls;
        for (size_t i = 0; i < fds.size(); ++i) {
          polls.push_back({fds[i], static_cast<short>(done[i] ? 0 : POLLIN), 0});
        }
        poll(polls.data(), polls.size(), 10);
        char buf[65536];
        for (size_t i = 0; i < fds.size(); ++i) {
          if (done[i] || (polls[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
          ssize_t n = read(fds[i], buf, sizeof buf);
          size_t from = got[i].size() > last.size() ? got[i].size() - last.size() : 0;
          if (n > 0) got[i].append(buf, static_cast<size_t>(n));
          if (n == 0 || got[i].find(last, from) != std::string::npos) {
            done[i] = true;
            --open;
          }
        }
        return open == 0;
      },
      timeoutMs);
  EXPECT_TRUE(ok) << open << " clients did not receive the whole burst in time";
  return got;
}

// One received stream taken apart at each CR LF: relayed items (CR LF and a zero byte), and
// lines without the zero (history replay, notices).
struct Piece {
  std::string text;
  bool zero;  // ended by CR LF and a zero byte: a relayed TNC or client line
};

std::vector<Piece> Pieces(const std::string& bytes, std::string* rest) {
  std::vector<Piece> out;
  size_t pos = 0;
  for (;;) {
    size_t end = bytes.find("\r\n", pos);
    if (end == std::string::npos) break;
    Piece p{bytes.substr(pos, end - pos), false};
    pos = end + 2;
    if (pos < bytes.size() && bytes[pos] == '\0') {
      p.zero = true;
      ++pos;
    }
    out.push_back(p);
  }
  *rest = bytes.substr(pos);
  return out;
}

bool IsNotice(const Piece& p) { return !p.zero && p.text.rfind("SERVER>JAVA:", 0) == 0; }

// The console's report line for an item of n bytes sent to that many clients.
std::string Report(size_t n, int clients) {
  char line[64];
  snprintf(line, sizeof line, "Sent %4zu bytes to %3d clients\n", n, clients);
  return line;
}

// Sends burst lines 0..lines-1 through the TNC and expects every client to receive them whole,
// in order and once each, with nothing but connect notices among them; closes the clients.
// already holds what each client has read before (a notice may have been cut there), or is
// null.
void ExpectBurstAtEveryClient(ServerProcess* server, const std::vector<int>& clients, int lines,
                              const std::vector<std::string>* already = nullptr) {
  std::string expected;
  for (int i = 0; i < lines; ++i) expected += Relayed(BurstLine(i));
  SendAll(server->tnc(), TncBytes(0, lines));

  std::vector<std::string> got = ReadAllUntil(clients, Relayed(BurstLine(lines - 1)), 60000);
  if (already != nullptr) {
    for (size_t c = 0; c < clients.size() && c < already->size(); ++c) {
      got[c].insert(0, (*already)[c]);
    }
  }
  for (size_t c = 0; c < clients.size(); ++c) {
    // Later clients' connect notices reach the earlier ones before the burst; nothing else
    // may come between the lines.
    std::string rest;
    std::string relayed;
    for (const Piece& p : Pieces(got[c], &rest)) {
      if (IsNotice(p)) continue;
      relayed += p.text + "\r\n" + (p.zero ? std::string(1, '\0') : "");
    }
    EXPECT_TRUE(rest.empty()) << "client " << c << " has a cut line at the end";
    EXPECT_EQ(relayed.size(), expected.size()) << "client " << c;
    EXPECT_TRUE(relayed == expected) << "client " << c << " did not get the burst as sent";
    close(clients[c]);
  }
}

TEST(Relay, ThirtyClientsReceiveATncBurstWholeInOrderAndOnce) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Err();
  std::vector<int> clients = JoinClients(server.port(), 30);
  ASSERT_EQ(30u, clients.size());
  constexpr int kLines = 2000;
  ExpectBurstAtEveryClient(&server, clients, kLines);
  // Every line still has its own report line on the console.
  const std::string report = Report(Relayed(BurstLine(0)).size(), 30);
  EXPECT_TRUE(WaitFor([&] { return Count(server.Out(), report) == kLines; }, 10000))
      << Count(server.Out(), report) << " report lines";
}

// A table of 300 (--max-clients 300): 300 clients that connect at once all enter it and get a
// burst whole and in order, and the 301st is told that the server is full.
TEST(Relay, ThreeHundredClientsOfALargerTableReceiveABurstAndThe301stIsTurnedAway) {
  constexpr int kClients = 300;
  ServerOptions options;
  options.flags = {"--max-clients", std::to_string(kClients)};
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  std::vector<int> clients;
  for (int n = 1; n <= kClients; ++n) {
    int fd = ConnectClient(server.port());
    ASSERT_GE(fd, 0) << n;
    clients.push_back(fd);
  }
  // The notice that counts 300 online reaches every client once all of them are in the table.
  // Sessions that enter at the same time may send their notices in another order than their
  // counts, so the read may have stopped inside a later notice: the burst check gets what was
  // read here too.
  std::vector<std::string> joined = ReadAllUntil(clients, ConnectNotice(kClients), 60000);

  EXPECT_EQ(kMaxUsers, TextBeforeClose(server.port(), 30000));

  ExpectBurstAtEveryClient(&server, clients, 400, &joined);
  EXPECT_TRUE(server.WaitOut(Report(Relayed(BurstLine(399)).size(), kClients), 10000));
}

TEST(Relay, ClientJoiningDuringABurstGetsWholeItemsFromAnItemBoundary) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Err();
  std::vector<int> busy;  // clients that keep the relay walking while the burst runs
  for (int n = 1; n <= 5; ++n) {
    int fd = Join(server.port(), n);
    ASSERT_GE(fd, 0);
    busy.push_back(fd);
  }
  // The burst runs until well after the new client has joined: some lines before the join,
  // and the TNC goes on sending while it joins and for 300 lines after that.
  SendAll(server.tnc(), TncBytes(0, 200));
  std::atomic<bool> joined{false};
  int kLines = 200;
  std::thread tnc([&] {
    int after = 0;
    while (after < 300 && kLines < 20000) {
      if (joined) after += 20;
      SendAll(server.tnc(), TncBytes(kLines, kLines + 20));
      kLines += 20;
    }
  });
  // Joins like Join(), but keeps every byte, also those that came with the notice.
  int late = ConnectClient(server.port());
  std::string greeting;
  bool ok = late >= 0 && ReadUntil(late, ConnectNotice(6), &greeting, 20000);
  joined = true;
  tnc.join();
  ASSERT_TRUE(ok) << Printable(greeting.substr(0, 2000));

  const std::string last = Relayed(BurstLine(kLines - 1));
  std::vector<int> all = busy;
  all.push_back(late);
  std::vector<std::string> got = ReadAllUntil(all, last, 60000);
  // What the late client received after its history replay: relayed items and its notice.
  std::string rest;
  std::vector<Piece> pieces = Pieces(greeting + got.back(), &rest);
  EXPECT_TRUE(rest.empty());
  int next = -1;  // the burst line expected next, once the first relayed item has come
  int items = 0;
  for (const Piece& p : pieces) {
    if (!p.zero) {
      // History lines (stored copies, without the zero) come before any relayed item.
      EXPECT_TRUE(next < 0 || IsNotice(p))
          << "a line without its zero among the items: " << Printable(p.text);
      continue;
    }
    if (next < 0) {
      int first = -1;
      ASSERT_EQ(sscanf(p.text.c_str(), "RELAY>APRS,WIDE1-1:>burst line %d", &first), 1)
          << "the first item is not a whole line: " << Printable(p.text);
      next = first;
    }
    ASSERT_EQ(p.text, BurstLine(next)) << "item " << items << " is not whole or not in order";
    ++next;
    ++items;
  }
  EXPECT_EQ(next, kLines);
  EXPECT_GT(items, 0);
  for (int fd : all) close(fd);
}

}  // namespace
