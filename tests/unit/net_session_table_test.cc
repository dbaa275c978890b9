// Unit tests of the session table and the sends to clients, on socket pairs in one process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/globals.h"
#include "core/line_buffers.h"
#include "net/net.h"

namespace {

class SessionTable : public ::testing::Test {
 protected:
  void SetUp() override {
    if (NotSending == nullptr) NotSending = new EventSemaphore(true);
    if (hmtxSendFile == nullptr) hmtxSendFile = new RecursiveMutex;
    if (sessions == nullptr) sessions = new SessionSlot[kSessionSlots];
    CreateSessionSlots(sessions);
    ConnectedClients = 0;
    SessionsClosed = FALSE;
    sock_init();
  }
  void TearDown() override {
    for (int fd : fds_) close(fd);
  }

  // A connected pair: [0] is the server's end (non-blocking), [1] the client's.
  std::pair<int, int> Pair() {
    int sv[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    SetNonBlocking(sv[0]);
    fds_.push_back(sv[0]);
    fds_.push_back(sv[1]);
    return {sv[0], sv[1]};
  }

  // A connected TCP pair on 127.0.0.1 with small buffers, so that a client that does not
  // read fills them soon: [0] the server's end (non-blocking), [1] the client's.
  std::pair<int, int> TcpPair() {
    int lis = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(0, bind(lis, reinterpret_cast<sockaddr*>(&a), sizeof a));
    EXPECT_EQ(0, listen(lis, 1));
    EXPECT_EQ(0, getsockname(lis, reinterpret_cast<sockaddr*>(&a), &len));
    int client = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    EXPECT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a));
    int server = accept(lis, nullptr, nullptr);
    close(lis);
    setsockopt(server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    SetNonBlocking(server);
    fds_.push_back(server);
    fds_.push_back(client);
    return {server, client};
  }

  std::vector<int> Slots() {
    std::vector<int> v;
    for (int i = 0; i < kSessionSlots; ++i) v.push_back(sessions[i].socket);
    return v;
  }

  std::vector<int> fds_;
};

// Everything the client end can read now, without waiting.
std::string Drain(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Everything the client end receives up to the end of the stream (at most 5 s).
std::string ReadToEnd(int fd) {
  struct timeval limit = {5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// How often what occurs in text.
size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Reads the client end of a pair on a thread of its own, so that this client never holds the
// sender up, until the server's end is shut down; Finish() does that, joins the thread and
// gives everything the client received.
class ClientReader {
 public:
  explicit ClientReader(std::pair<int, int> pair)
      : server_end_(pair.first), thread_([this, fd = pair.second] {
          char buf[65536];
          for (;;) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got_.append(buf, static_cast<size_t>(n));
          }
        }) {}
  ~ClientReader() { Finish(); }
  std::string Finish() {
    if (thread_.joinable()) {
      shutdown(server_end_, SHUT_RDWR);
      thread_.join();
    }
    return got_;
  }

 private:
  int server_end_;
  std::string got_;  // written by the thread until Finish() has joined it
  std::thread thread_;
};

// A table of another size (--max-clients): every loop over it, the walk too, stops at its own
// end, and the slot after it is never touched.
TEST_F(SessionTable, TableOfThreeSlotsHoldsThreeAndTheWalkEndsThere) {
  CreateSessionSlots(sessions, 3);
  EXPECT_EQ(3, SessionSlots);
  std::vector<std::pair<int, int>> pairs;
  for (int i = 0; i < 3; ++i) {
    pairs.push_back(Pair());
    ASSERT_TRUE(AddSession(pairs.back().first));
  }
  EXPECT_FALSE(AddSession(500));
  EXPECT_EQ(3, ConnectedClients);
  std::pair<int, int> beyond = Pair();
  sessions[3].socket = beyond.first;  // past the table's end: no loop may see it
  SendToAllClients("line\r\n", 6);
  for (const auto& p : pairs) EXPECT_EQ("line\r\n", Drain(p.second));
  EXPECT_EQ("", Drain(beyond.second));
  EXPECT_TRUE(DeleteSession(beyond.first));  // not in the table: no slot freed
  EXPECT_EQ(beyond.first, sessions[3].socket);
  sessions[3].socket = -1;
}

// A reload's higher limit: the table grows into the slots made for it, with the clients in it
// kept; it never grows past them, nor shrinks.
TEST_F(SessionTable, TableGrowsToItsCapacityAndNeverShrinks) {
  CreateSessionSlots(sessions, 2, 4);
  EXPECT_EQ(2, SessionSlots);
  std::vector<std::pair<int, int>> pairs;
  for (int i = 0; i < 4; ++i) pairs.push_back(Pair());
  ASSERT_TRUE(AddSession(pairs[0].first));
  ASSERT_TRUE(AddSession(pairs[1].first));
  EXPECT_FALSE(AddSession(pairs[2].first));
  EXPECT_EQ(3, GrowSessionSlots(3));
  EXPECT_EQ(pairs[0].first, sessions[0].socket);  // the clients keep their slots
  EXPECT_EQ(pairs[1].first, sessions[1].socket);
  EXPECT_EQ(-1, sessions[2].socket);
  ASSERT_TRUE(AddSession(pairs[2].first));
  EXPECT_EQ(4, GrowSessionSlots(9));  // no further than the slots made
  EXPECT_EQ(4, GrowSessionSlots(1));  // never down
  ASSERT_TRUE(AddSession(pairs[3].first));
  EXPECT_FALSE(AddSession(500));
  EXPECT_EQ(4, ConnectedClients);
  SendToAllClients("line\r\n", 6);
  for (const auto& p : pairs) EXPECT_EQ("line\r\n", Drain(p.second));
}

// The wait of a client's oldest untaken byte, step by step: what the kernel says at each
// check (delivered since the connect, held now) and the wait the watch gives, a lower bound.
TEST(OutputAge, WaitOfTheOldestUntakenByteFromTheMarks) {
  struct Step {
    int64_t nowMs;
    uint64_t delivered;
    uint64_t held;
    int64_t waitedMs;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  constexpr int64_t kSpacingMs = 1000;
  const Case cases[] = {
      {"never reads: the wait runs from the first check that saw bytes held, however much more "
       "is sent",
       {{1000, 100, 50, 0},
        {1500, 100, 50, 500},
        {3000, 100, 5000, 2000},
        {9000, 100, 9000, 8000}}},
      {"everything taken clears the watch; the next hold starts anew",
       {{0, 0, 10, 0},
        {5000, 0, 10, 5000},
        {6000, 10, 0, 0},
        {7000, 10, 20, 0},
        {7400, 10, 20, 400}}},
      {"reads, but never all: a later mark takes over once the first is passed",
       {{0, 0, 100, 0},
        {1000, 50, 150, 1000},   // a second mark: 200 bytes by 1000
        {2000, 120, 180, 1000},  // the first passed: from 1000 now, a third mark (300 by 2000)
        {3000, 250, 150, 1000},  // the second passed
        {6000, 290, 110, 4000}}},
      {"keeps up with bytes always held: each check finds the last mark passed",
       {{0, 0, 100, 0}, {1000, 100, 100, 0}, {2000, 200, 100, 0}, {3000, 300, 100, 0}}},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // A client that never reads while more comes every second: a mark a second until all
  // kMarks are in use; once the peer passes all but the last, that one counts.
  Case full{"all marks in use: the oldest unpassed one still counts", {}};
  constexpr int kMarks = OutputAge::kMarks;
  for (int k = 0; k <= kMarks; ++k) {
    full.steps.push_back({1000 * k, 0, 10u * static_cast<uint64_t>(k + 1), 1000 * k});
  }
  full.steps.push_back({1000 * (kMarks + 1), 10 * kMarks - 5, 100, 2000});
  all.push_back(full);
  for (const Case& c : all) {
    OutputAge age;
    for (size_t k = 0; k < c.steps.size(); ++k) {
      const Step& s = c.steps[k];
      EXPECT_EQ(s.waitedMs, OutputWaitedMs(&age, s.nowMs, s.delivered, s.held, kSpacingMs))
          << c.name << ", step " << k;
    }
  }
}

// When a client counts as one that does not read (a limit of 1000 bytes and 10 s here): its
// oldest byte waited longer than the age limit, or it holds more than the byte limit and took
// less than an eighth of it since the check before; a client draining a burst above the limit
// stays.
TEST(OutputAge, DoesNotReadByItsWaitOrByBytesItLeavesWhileTakingNothing) {
  struct Step {
    int64_t nowMs;
    uint64_t delivered;
    uint64_t held;
    bool closed;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"over the bytes and taking nothing: closed at the second look",
       {{0, 500, 5000, false}, {1000, 500, 6000, true}}},
      {"over the bytes and taking a few bytes only: closed the same",
       {{0, 500, 5000, false}, {1000, 624, 5000, true}}},
      {"over the bytes but draining: stays",
       {{0, 500, 5000, false}, {1000, 2500, 3000, false}, {2000, 4500, 1500, false}}},
      {"under the bytes, taking nothing: closed once the oldest byte waited over 10 s",
       {{0, 0, 100, false}, {10000, 0, 100, false}, {10001, 0, 100, true}}},
      {"under the bytes, taking some but never all: the wait still counts",
       {{0, 0, 100, false}, {5000, 50, 100, false}, {11000, 90, 100, true}}},
  };
  for (const Case& c : cases) {
    OutputAge age;
    for (size_t k = 0; k < c.steps.size(); ++k) {
      const Step& s = c.steps[k];
      EXPECT_EQ(s.closed, DoesNotRead(&age, s.nowMs, s.delivered, s.held, 1000, 10000))
          << c.name << ", step " << k;
    }
  }
}

TEST(SessionTableSize, OpenFilesNeededAndClientsServed) {
  struct Case {
    int clients;
    long openFiles;  // what they need
  } cases[] = {{2, 74}, {30, 102}, {300, 372}, {1000, 1072}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.openFiles, OpenFilesNeeded(c.clients)) << c.clients;
    EXPECT_EQ(c.clients, ClientsServable(c.openFiles)) << c.clients;
    EXPECT_EQ(c.clients - 1, ClientsServable(c.openFiles - 1)) << c.clients;
  }
  EXPECT_EQ(1000, ClientsServable(1L << 40));  // no limit to speak of
  EXPECT_EQ(1, ClientsServable(64));           // too few for any: still one
  EXPECT_EQ(1, ClientsServable(-1));
}

TEST_F(SessionTable, ThirtySlotsLowestFreeSlotAndCounterNeverBelowZero) {
  for (int i = 0; i < kSessionSlots; ++i) ASSERT_TRUE(AddSession(100 + i));
  EXPECT_EQ(30, ConnectedClients);
  std::vector<int> full = Slots();
  EXPECT_FALSE(AddSession(200));
  EXPECT_EQ(30, ConnectedClients);
  EXPECT_EQ(full, Slots());

  EXPECT_TRUE(DeleteSession(107));
  EXPECT_TRUE(DeleteSession(103));
  EXPECT_EQ(28, ConnectedClients);
  EXPECT_TRUE(AddSession(201));
  EXPECT_TRUE(AddSession(202));
  EXPECT_EQ(201, sessions[3].socket);  // the lowest free slot first
  EXPECT_EQ(202, sessions[7].socket);

  // A handle that is not in the table: no slot changes, the counter still goes down.
  std::vector<int> before = Slots();
  EXPECT_TRUE(DeleteSession(999));
  EXPECT_EQ(before, Slots());
  EXPECT_EQ(29, ConnectedClients);

  ConnectedClients = 0;
  EXPECT_TRUE(DeleteSession(999));
  EXPECT_EQ(0, ConnectedClients);
}

TEST_F(SessionTable, HandleEnteredTwiceTakesTwoSlots) {
  EXPECT_TRUE(AddSession(5));
  EXPECT_TRUE(AddSession(5));
  EXPECT_EQ(5, sessions[0].socket);
  EXPECT_EQ(5, sessions[1].socket);
  EXPECT_TRUE(DeleteSession(5));
  EXPECT_EQ(-1, sessions[0].socket);
  EXPECT_EQ(5, sessions[1].socket);
}

TEST_F(SessionTable, WalkWithEmptyTableReportsNoClientsAndLeavesNotSendingPosted) {
  testing::internal::CaptureStdout();
  SendToAllClients("ab", 2);
  EXPECT_EQ("Sent    2 bytes to   0 clients\n", testing::internal::GetCapturedStdout());
  EXPECT_EQ(0u, NotSending->Wait(0));
}

TEST_F(SessionTable, FailedSendFreesSlotButLeavesSocketAndCounterToTheSession) {
  std::vector<std::pair<int, int>> pairs;
  for (int i = 0; i < 5; ++i) {
    pairs.push_back(Pair());
    ASSERT_TRUE(AddSession(pairs.back().first));
  }
  close(pairs[2].second);  // this client is gone: its send fails
  std::string item(47, 'x');
  item.back() = 0;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  SendToAllClients(item.data(), static_cast<int>(item.size()));
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ("Sent   47 bytes to   5 clients\n", out);
  EXPECT_NE(std::string::npos, err.find("SendToAllClients(): ")) << err;
  for (int i = 0; i < 5; ++i) {
    if (i == 2) continue;
    EXPECT_EQ(item, Drain(pairs[i].second)) << "client " << i;
  }
  EXPECT_EQ(-1, sessions[2].socket);
  EXPECT_EQ(pairs[3].first, sessions[3].socket);
  EXPECT_EQ(5, ConnectedClients);       // until that session's own DeleteSession
  EXPECT_TRUE(IsOpen(pairs[2].first));  // the session closes its socket, nobody else
  EXPECT_EQ(0u, NotSending->Wait(0));

  // Items of 512 bytes and more go out whole.
  std::string big(700, 'b');
  testing::internal::CaptureStdout();
  SendToAllClients(big.data(), static_cast<int>(big.size()));
  EXPECT_EQ("Sent  700 bytes to   4 clients\n", testing::internal::GetCapturedStdout());
  EXPECT_EQ(big, Drain(pairs[0].second));
}

TEST_F(SessionTable, StuckClientIsDroppedWithOnlyWholeItemsWhileOthersGetEverything) {
  auto stuck = TcpPair();
  auto reader = Pair();
  ASSERT_TRUE(AddSession(stuck.first));
  ASSERT_TRUE(AddSession(reader.first));

  ClientReader drain(reader);
  std::string item = "N0CALL>APRS:" + std::string(985, 'z') + "\r\n";
  item.push_back(0);
  int sent = 0;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  while (sessions[0].socket != -1 && sent < 100000) {
    SendToAllClients(item.data(), static_cast<int>(item.size()));
    ++sent;
  }
  std::string out = testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(-1, sessions[0].socket) << "the stuck client was never dropped";
  EXPECT_EQ(1u, CountOf(out, "127.0.0.1 does not read; closed\n")) << out.substr(0, 200);
  EXPECT_EQ(reader.first, sessions[1].socket);

  std::string stuckGot = ReadToEnd(stuck.second);
  ASSERT_EQ(0u, stuckGot.size() % item.size()) << "the stuck client got part of an item";
  for (size_t at = 0; at < stuckGot.size(); at += item.size()) {
    ASSERT_EQ(item, stuckGot.substr(at, item.size()));
  }
  EXPECT_EQ(static_cast<size_t>(sent) * item.size(), drain.Finish().size());
}

// A socket clock that never sleeps: a wait for room records its deadline, takes 30 ms of the
// clock and ends without room, as for a client that takes nothing.
int64_t fakeNowMs = 0;
std::vector<int64_t> waitDeadlines;
int64_t FakeNow() { return fakeNowMs; }
WaitResult FakeWaitWritable(int, int64_t deadlineMs, bool) {
  waitDeadlines.push_back(deadlineMs);
  fakeNowMs += 30;
  return WaitResult::kTimedOut;
}
const SocketClock kFakeClock = {FakeNow, FakeWaitWritable};

// Fills the send buffer of the server end s until it takes nothing more.
void Fill(int s) {
  std::string block(4096, 'f');
  while (send(s, block.data(), block.size(), MSG_DONTWAIT) > 0) {
  }
}

TEST_F(SessionTable, EveryWaitOfOneWalkEndsAtOneDeadline100MsAfterTheWalkBegan) {
  // Stuck clients in slots 0, 1 and 3, a reader in slot 2: however long each stuck client
  // holds the walk, the later ones get no time of their own.
  std::vector<std::pair<int, int>> pairs;
  for (int i = 0; i < 4; ++i) {
    pairs.push_back(Pair());
    ASSERT_TRUE(AddSession(pairs.back().first));
    if (i != 2) Fill(pairs.back().first);
  }
  fakeNowMs = 5000;
  waitDeadlines.clear();
  SetSocketClock(&kFakeClock);
  std::string item = std::string("N0CALL>APRS:>walk\r\n") + std::string(1, '\0');
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  SendToAllClients(item.data(), static_cast<int>(item.size()));
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  SetSocketClock(nullptr);

  EXPECT_EQ((std::vector<int64_t>{5100, 5100, 5100}), waitDeadlines);
  // The stuck ones do not read: each is closed as such (a socket pair has no address).
  EXPECT_EQ(
      " does not read; closed\n does not read; closed\n does not read; closed\n"
      "Sent   20 bytes to   4 clients\n",
      out);
  std::vector<int> slots = Slots();
  EXPECT_EQ((std::vector<int>{-1, -1, pairs[2].first, -1}),
            std::vector<int>(slots.begin(), slots.begin() + 4));
  EXPECT_EQ(item, Drain(pairs[2].second));
}

// Items of a walk: distinct contents and lengths from 0 (an empty datagram) to 1023 bytes.
std::vector<std::string> WalkItems(int first, int count) {
  std::vector<std::string> items;
  for (int i = first; i < first + count; ++i) {
    if (i % 37 == 5) {
      items.emplace_back();
      continue;
    }
    char head[32];
    snprintf(head, sizeof head, "I%d>APRS:", i);
    std::string text = head;
    text.append(static_cast<size_t>((i * 131) % 1000), static_cast<char>('a' + i % 26));
    text.append("\r\n").push_back('\0');
    items.push_back(text);
  }
  return items;
}

std::vector<QueueItem> AsQueueItems(std::vector<std::string>& items) {
  std::vector<QueueItem> q;
  for (std::string& t : items) {
    q.push_back(QueueItem{QREQ_CLIENT, static_cast<ULONG>(t.size()), t.data(), false});
  }
  return q;
}

// A table of 300 is walked by the dispatcher and helpers together (on a machine with more than
// one processor): every client, of every kind and wherever it sits, gets the items as its kind
// does, and the report line counts all of them.
TEST_F(SessionTable, LargeTableWalkedWithHelpersGivesEveryClientItsItems) {
  constexpr int kSlots = 300;
  SessionSlot* small = sessions;
  sessions = new SessionSlot[kSlots];
  CreateSessionSlots(sessions, kSlots);
  std::vector<std::pair<int, int>> pairs;
  for (int i = 0; i < kSlots; ++i) {
    pairs.push_back(Pair());
    ASSERT_TRUE(AddSession(pairs.back().first, i % 3 == 1, i % 7 == 2));
  }
  DeleteSession(pairs[150].first);  // a free slot among them
  std::vector<std::string> items = {std::string("TNC>APRS:!line\r\n") + '\0', "notice\r\n"};
  std::vector<QueueItem> q = AsQueueItems(items);
  q[0].zeroTerminated = true;
  q[1].origin = PacketOrigin::kNotice;
  testing::internal::CaptureStdout();
  SendItemsToAllClients(q.data(), q.size());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ("Sent   17 bytes to 299 clients\nSent    8 bytes to 299 clients\n", out);
  for (int i = 0; i < kSlots; ++i) {
    std::string expected = items[0] + items[1];
    if (i % 7 == 2) {
      expected = "TNC>APRS:!line\r\n# notice\r\n";
    } else if (i % 3 == 1) {
      expected = "TNC>APRS:!line\r\nnotice\r\n";
    }
    if (i == 150) expected = "";
    EXPECT_EQ(expected, Drain(pairs[static_cast<size_t>(i)].second)) << "slot " << i;
  }
  delete[] sessions;
  sessions = small;
}

// Plain clients, an APRS-IS session and a session of the APRS-IS port in one walk: each gets
// the items as its kind does (the last one the notices as comment lines).
TEST_F(SessionTable, WalkOfManyItemsGivesEachClientAllInOrderAndOneReportLineEach) {
  std::vector<std::pair<int, int>> pairs;
  for (int i = 0; i < 4; ++i) {
    pairs.push_back(Pair());
    ASSERT_TRUE(AddSession(pairs.back().first, FALSE, i == 3 ? TRUE : FALSE));
  }
  ASSERT_TRUE(MarkAprsIsSession(pairs[1].first));
  // More items than one gather write takes, small enough for the socket buffers: lines with
  // their zero, datagrams (one empty, one ending in a zero of its own) and notices (every
  // fourth item).
  std::vector<std::string> items;
  std::vector<bool> marked;
  for (int i = 0; i < 300; ++i) {
    char line[32];
    snprintf(line, sizeof line, "L%d\r\n", i);
    std::string text = line;
    switch (i % 4) {
      case 0:
        items.push_back(text);
        items.back().push_back('\0');
        marked.push_back(true);
        break;
      case 1:
        items.push_back(i % 8 == 1 ? std::string() : text);
        if (i % 8 != 1) items.back().push_back('\0');
        marked.push_back(false);
        break;
      default:
        items.push_back(text);
        marked.push_back(false);
    }
  }
  std::vector<QueueItem> q = AsQueueItems(items);
  for (size_t k = 0; k < q.size(); ++k) {
    q[k].zeroTerminated = marked[k];
    if (k % 4 == 3) q[k].origin = PacketOrigin::kNotice;
  }
  testing::internal::CaptureStdout();
  SendItemsToAllClients(q.data(), q.size());
  std::string out = testing::internal::GetCapturedStdout();
  std::string plain, aprsIs, aprsIsPort, reports;
  for (size_t k = 0; k < items.size(); ++k) {
    plain += items[k];
    std::string withoutZero = marked[k] ? items[k].substr(0, items[k].size() - 1) : items[k];
    aprsIs += withoutZero;
    aprsIsPort += (k % 4 == 3 ? "# " : "") + withoutZero;
    char line[64];
    snprintf(line, sizeof line, "Sent %4zu bytes to   4 clients\n", items[k].size());
    reports += line;
  }
  EXPECT_EQ(reports, out);
  EXPECT_EQ(plain, Drain(pairs[0].second));
  EXPECT_EQ(aprsIs, Drain(pairs[1].second));
  EXPECT_EQ(plain, Drain(pairs[2].second));
  EXPECT_EQ(aprsIsPort, Drain(pairs[3].second));
  EXPECT_EQ(0u, NotSending->Wait(0));

  testing::internal::CaptureStdout();
  SendItemsToAllClients(nullptr, 0);  // nothing to send: no walk, no report
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

TEST_F(SessionTable, StuckClientOfBatchedWalksIsLeftWithWholeItemsOnly) {
  auto stuck = TcpPair();
  auto reader = Pair();
  ASSERT_TRUE(AddSession(stuck.first));
  ASSERT_TRUE(AddSession(reader.first));
  ClientReader drain(reader);
  std::string all;           // everything relayed, in order
  std::vector<size_t> ends;  // where each item ends in it
  int first = 0;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  while (sessions[0].socket != -1 && first < 100000) {
    std::vector<std::string> items = WalkItems(first, 25);
    std::vector<QueueItem> q = AsQueueItems(items);
    SendItemsToAllClients(q.data(), q.size());
    for (const std::string& t : items) {
      all += t;
      ends.push_back(all.size());
    }
    first += 25;
  }
  std::string out = testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(-1, sessions[0].socket) << "the stuck client was never dropped";
  EXPECT_EQ(1u, CountOf(out, "127.0.0.1 does not read; closed\n")) << out.substr(0, 200);
  EXPECT_EQ(reader.first, sessions[1].socket);

  std::string stuckGot = ReadToEnd(stuck.second);
  EXPECT_TRUE(stuckGot.empty() || std::binary_search(ends.begin(), ends.end(), stuckGot.size()))
      << "the stuck client's " << stuckGot.size() << " bytes end inside an item";
  EXPECT_TRUE(all.compare(0, stuckGot.size(), stuckGot) == 0) << "not the items as sent";
  EXPECT_TRUE(drain.Finish() == all) << "the reading client lost or mixed items";
}

TEST_F(SessionTable, CloseAllSessionsClosesTableSocketsAndRecordsIt) {
  auto a = Pair();
  auto b = Pair();
  ASSERT_TRUE(AddSession(a.first));
  ASSERT_TRUE(AddSession(b.first));
  CloseAllSessions();
  for (int i = 0; i < kSessionSlots; ++i) EXPECT_EQ(-1, sessions[i].socket);
  EXPECT_EQ(2, ConnectedClients);
  EXPECT_TRUE(SessionsClosed);
  char c;
  EXPECT_EQ(0, recv(a.second, &c, 1, 0));  // end of stream at the client
  EXPECT_FALSE(IsOpen(a.first));
  EXPECT_FALSE(IsOpen(b.first));
  fds_.erase(fds_.begin());  // already closed
  fds_.erase(fds_.begin() + 1);
}

TEST_F(SessionTable, SendSessionStrSendsTextOrReportsFailureOnly) {
  auto p = Pair();
  EXPECT_EQ(5, SendSessionStr(p.first, "hello"));
  EXPECT_EQ("hello", Drain(p.second));
  close(p.second);
  fds_.pop_back();
  EXPECT_EQ(-1, SendSessionStr(p.first, "again"));
  EXPECT_TRUE(IsOpen(p.first));
}

// The login dialogue keeps the session's slot and count; only the relay passes it by. A walk
// sends to the others meanwhile, and to it again after Ctrl-Q.
TEST_F(SessionTable, DialogueKeepsTheSlotAndOnlyPausesTheRelay) {
  auto p = Pair();
  auto other = Pair();
  ClientSession cs;
  memset(&cs, 0, sizeof cs);
  cs.session = p.first;
  cs.State = SS_NORMAL;
  cs.inTable = AddSession(p.first);
  ASSERT_TRUE(AddSession(other.first));
  for (int i = 2; i < kSessionSlots; ++i) ASSERT_TRUE(AddSession(1000 + i));

  RemoteCtrlR(&cs);
  std::string reply = Drain(p.second);
  EXPECT_NE(std::string::npos, reply.find("503 User:"));
  RemoteCtrlR(&cs);  // the dialogue is open: no second reply
  EXPECT_EQ("", Drain(p.second));
  EXPECT_EQ(30, ConnectedClients);
  EXPECT_FALSE(AddSession(2000));  // still counted against the limit
  EXPECT_EQ(p.first, sessions[0].socket);

  for (int i = 2; i < kSessionSlots; ++i) DeleteSession(1000 + i);
  const char line[] = "relayed\r\n";
  testing::internal::CaptureStdout();
  SendToAllClients(line, sizeof line - 1);
  EXPECT_EQ("", Drain(p.second));  // out of the relay
  EXPECT_EQ(line, Drain(other.second));

  RemoteCtrlQ(&cs);
  EXPECT_NE(std::string::npos, Drain(p.second).find("200 Exit remote mode"));
  SendToAllClients(line, sizeof line - 1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(line, Drain(p.second));
  EXPECT_EQ(line, Drain(other.second));
  std::vector<int> slots = Slots();
  EXPECT_EQ(1, std::count(slots.begin(), slots.end(), p.first));
  EXPECT_EQ(2, ConnectedClients);
}

// A failed send marks the session as ending; nothing more is sent.
TEST_F(SessionTable, FailedReplyEndsTheSession) {
  auto p = Pair();
  ClientSession cs;
  memset(&cs, 0, sizeof cs);
  cs.session = p.first;
  cs.State = SS_NORMAL;
  close(p.second);
  fds_.pop_back();
  LineCollector lc = {NewLineBuffer(), 0};
  const unsigned char flood[] = {18, 17, 18, 17, 18};
  EXPECT_FALSE(HandleClientBytes(&cs, &lc, flood, sizeof flood));
  EXPECT_TRUE(cs.ending);
  free(lc.buf);
}

// count welcome lines of 64 bytes each, LF included, and what a client gets of them.
std::string NumberedLines(int count, const char* end) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    std::string n = std::to_string(i);
    text += std::string(5 - n.size(), '0') + n + std::string(58, '-') + end;
  }
  return text;
}
std::string Lines(int count) { return NumberedLines(count, "\n"); }
std::string Sent(int count) { return NumberedLines(count, "\r\n"); }

// A socket clock for a client that reads only when the server waits for room: every wait
// checks from another thread that neither the send lock of slowServerEnd nor hmtxSendFile is
// held, then takes what
// has arrived at the client's end and reports room.
int slowReader = -1;
int slowServerEnd = -1;
std::string slowReaderGot;
int waitsSeen = 0;
bool locksFreeInEveryWait = true;
WaitResult DrainingWait(int, int64_t, bool) {
  ++waitsSeen;
  std::thread probe([] {
    for (RecursiveMutex* m : {SendLockFor(slowServerEnd), hmtxSendFile}) {
      if (RequestMutex(m, 0) != 0) {
        locksFreeInEveryWait = false;
      } else {
        ReleaseMutex(m);
      }
    }
  });
  probe.join();
  slowReaderGot += Drain(slowReader);
  return WaitResult::kReady;
}
const SocketClock kDrainingClock = {MonotonicMs, DrainingWait};

class WelcomeFile : public SessionTable {
 protected:
  void Write(const std::string& bytes) {
    FILE* f = fopen(name_.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
  void TearDown() override {
    unlink(name_.c_str());
    SessionTable::TearDown();
  }
  std::string name_ = "net_welcome_" + std::to_string(getpid()) + ".txt";
};

TEST_F(WelcomeFile, LinesAreSentWithCrLfSkippingEmptyAndUnendedLines) {
  std::string longLine(300, 'L');
  struct Case {
    std::string file;
    std::string expected;
  } cases[] = {
      {"A\r\n\r\nB\r\n", "A\r\nB\r\n"},
      {"A\n\nB\nno end", "A\r\nB\r\n"},
      {"x\ry\r\n\r\r\n", "xy\r\n"},
      {longLine + "\n" + std::string(254, 'm') + "\n",
       longLine + "\r\n" + std::string(254, 'm') + "\r\n"},
      {"", ""},
      // Only the first 64 KB of the file count, cut after their last LF.
      {Lines(1024), Sent(1024)},                                   // exactly 65536 bytes
      {Lines(1024) + "more\n", Sent(1024)},                        // one line past the limit
      {Lines(1023) + std::string(63, 'c') + "cut\n", Sent(1023)},  // the limit splits a line
      {std::string(70000, 'x') + "\n", ""},                        // no LF in the first 64 KB
  };
  for (const Case& c : cases) {
    Write(c.file);
    auto p = Pair();
    EXPECT_EQ(0, SendFiletoClient(p.first, name_.c_str()));
    EXPECT_EQ(c.expected, Drain(p.second)) << c.file.size() << " bytes";
  }
}

TEST_F(WelcomeFile, LinesGoAsCommentLinesToTheAprsIsPort) {
  struct Case {
    std::string file;
    std::string expected;
  } cases[] = {
      {"A\r\n\r\nB\nno end", "# A\r\n# B\r\n"},
      {"# C\n", "# # C\r\n"},
      {"", ""},
      {std::string(70000, 'x') + "\n", ""},
  };
  for (const Case& c : cases) {
    Write(c.file);
    auto p = Pair();
    EXPECT_EQ(0, SendFiletoClient(p.first, name_.c_str(), TRUE));
    EXPECT_EQ(c.expected, Drain(p.second)) << c.file.size() << " bytes";
  }
}

TEST_F(WelcomeFile, SlowReaderHoldsNeitherLockWhileTheFileWaitsForRoom) {
  Write(Lines(1024));
  auto p = TcpPair();  // small buffers: the file needs many waits for room
  slowReader = p.second;
  slowServerEnd = p.first;
  slowReaderGot.clear();
  waitsSeen = 0;
  locksFreeInEveryWait = true;
  SetSocketClock(&kDrainingClock);
  EXPECT_EQ(0, SendFiletoClient(p.first, name_.c_str()));
  SetSocketClock(nullptr);
  EXPECT_GT(waitsSeen, 0);
  EXPECT_TRUE(locksFreeInEveryWait);
  shutdown(p.first, SHUT_WR);  // what is still on its way ends with the stream
  EXPECT_EQ(Sent(1024), slowReaderGot + ReadToEnd(p.second));
}

TEST_F(WelcomeFile, StartUpWarnsOfAFileBeyond64KB) {
  struct Case {
    std::string file;
    std::string warning;
  } cases[] = {
      {Lines(1024), ""},
      {Lines(1024) + "x",
       "Warning: " + name_ + " holds 65537 bytes; only its first 65536 are " + "sent to clients\n"},
  };
  for (const Case& c : cases) {
    Write(c.file);
    testing::internal::CaptureStderr();
    WarnLargeWelcomeFile(name_.c_str());
    EXPECT_EQ(c.warning, testing::internal::GetCapturedStderr());
  }
  testing::internal::CaptureStderr();
  WarnLargeWelcomeFile("no-such-welcome.txt");
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

TEST_F(WelcomeFile, MissingFileIsReportedAndReleasesTheMutex) {
  auto p = Pair();
  testing::internal::CaptureStderr();
  EXPECT_EQ(-1, SendFiletoClient(p.first, "no-such-welcome.txt"));
  EXPECT_EQ("Can't open no-such-welcome.txt\n", testing::internal::GetCapturedStderr());
  APIRET rc = 1;
  std::thread other([&] {
    rc = RequestMutex(hmtxSendFile, 0);
    if (rc == 0) ReleaseMutex(hmtxSendFile);
  });
  other.join();
  EXPECT_EQ(0u, rc);
}

TEST_F(WelcomeFile, FailedSendStopsTheFileAndShutsTheSocketDownWithoutClosingIt) {
  Write("one\ntwo\nthree\n");
  auto p = Pair();
  close(p.second);
  fds_.pop_back();
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, SendFiletoClient(p.first, name_.c_str()));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(1u, std::count(err.begin(), err.end(), '\n')) << err;  // one report, then stop
  EXPECT_NE(std::string::npos, err.find("SendFileToClient(): "));
  EXPECT_TRUE(IsOpen(p.first));
}

}  // namespace
