// Clients that attack the server: sessions parked in the login dialogue, bursts of connects,
// floods of Ctrl-R, password guessing from one address and from another, many sessions from
// one address.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "aprsis_client.h"
#include "fixture.h"
#include "net_client.h"

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Reads fd until one of the texts has arrived; the index of the first that did, or -1.
int ReadUntilEither(int fd, const std::string& a, const std::string& b, std::string* got,
                    int timeoutMs) {
  auto start = Clock::now();
  while (MsSince(start) < timeoutMs) {
    if (got->find(a) != std::string::npos) return 0;
    if (got->find(b) != std::string::npos) return 1;
    std::string more = ReadFor(fd, 50);
    got->append(more);
  }
  if (got->find(a) != std::string::npos) return 0;
  return got->find(b) != std::string::npos ? 1 : -1;
}

// Types a password and returns how long its answer (expected to be reply) took.
long long TimedAnswer(int fd, const std::string& pass, const std::string& reply) {
  auto start = Clock::now();
  SendAll(fd, pass + "\r");
  std::string got = Receive(fd, reply, 60000);
  EXPECT_EQ(reply, got);
  return MsSince(start);
}

// Waits until every session that the server announced on its console has ended.
void WaitForAllSessionsToEnd(ServerProcess& server) {
  EXPECT_TRUE(WaitFor(
      [&] {
        std::string out = server.Out();
        // A client turned away by its session thread says nothing more on standard output.
        return Count(out, "has connected") ==
               Count(out, "has disconnected") + Count(server.Err(), "Can't add client");
      },
      20000))
      << server.Out();
}

// A session in the login dialogue keeps its slot: 100 clients that each press Ctrl-R at once
// leave 30 in the dialogue and turn the other 70 away, as they do a client after them. The
// server stays open for the next client once they leave, and reports the connections it
// closes at once no more than once a second.
TEST(HostileClients, SessionsInTheDialogueHoldTheirSlots) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Err();
  auto start = Clock::now();
  std::vector<int> fds;
  for (int i = 0; i < 100; ++i) {
    int fd = ConnectClient(server.port());
    ASSERT_GE(fd, 0);
    SendAll(fd, "\x12");
    fds.push_back(fd);
  }
  int inDialogue = 0;
  int turnedAway = 0;
  for (int fd : fds) {
    std::string got;
    int which = ReadUntilEither(fd, kCtrlRReply, kMaxUsers, &got, 20000);
    inDialogue += which == 0;
    turnedAway += which == 1;
  }
  EXPECT_EQ(30, inDialogue);
  EXPECT_EQ(70, turnedAway);
  int late = ConnectClient(server.port());
  ASSERT_GE(late, 0);
  EXPECT_EQ(kMaxUsers, Receive(late, kMaxUsers));
  close(late);
  long long elapsedMs = MsSince(start);
  EXPECT_LE(Count(server.Err(), "turned away"), static_cast<size_t>(elapsedMs / 1000 + 1))
      << server.Err();

  for (int fd : fds) close(fd);
  WaitForAllSessionsToEnd(server);
  int next = Join(server.port(), 1);
  EXPECT_GE(next, 0);
  if (next >= 0) close(next);
  EXPECT_EQ(0, server.Stop());
}

// A burst of connects: every client gets its greeting (the welcome file, or the text of a
// full server), none is left waiting on a connection the server never accepts.
TEST(HostileClients, BurstOfConnectsAllGetTheirGreeting) {
  ServerOptions options;
  options.files["welcome.txt"] = "Welcome to the gateway\n";
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  std::vector<int> fds;
  for (int i = 0; i < 100; ++i) {
    int fd = ConnectClient(server.port());
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  int greeted = 0;
  int full = 0;
  for (int fd : fds) {
    std::string got;
    int which = ReadUntilEither(fd, kMaxUsers, "Welcome to the gateway\r\n", &got, 20000);
    if (which == 1) {
      // A client that got the welcome may still find every slot taken.
      ReadUntilEither(fd, kMaxUsers, "users online.\r\n", &got, 20000);
      which = got.find(kMaxUsers) != std::string::npos ? 0 : 1;
    }
    full += which == 0;
    greeted += which == 1;
  }
  EXPECT_EQ(30, greeted);
  EXPECT_EQ(70, full);
  for (int fd : fds) close(fd);
  EXPECT_EQ(0, server.Stop());
}

// The dialogue ends as a Ctrl-Q would when no password was checked in time, in the user state
// and in the password state; after a first check the time no longer runs.
TEST(HostileClients, DialogueWithoutPasswordEndsInTime) {
  ServerOptions options;
  options.env = {"VANTOREL_TEST_LOGIN_DIALOGUE_MS=400", "VANTOREL_TEST_LOGIN_PAUSE_UNIT_MS=0"};
  options.files["password.txt"] = "alice s3cret\n";
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  int watcher = Join(server.port(), 1);
  int op = Join(server.port(), 2);
  ASSERT_GE(watcher, 0);
  ASSERT_GE(op, 0);
  Receive(watcher, ConnectNotice(2));
  for (const char* typed : {"", "alice\r"}) {
    SCOPED_TRACE(Printable(typed));
    auto start = Clock::now();
    SendAll(op, std::string("\x12") + typed);
    std::string want = std::string(kCtrlRReply) + (typed[0] != 0 ? kPassPrompt : "") + kCtrlQReply;
    EXPECT_EQ(want, Receive(op, want));
    EXPECT_GE(MsSince(start), 400 - kClockGrainMs);
    // Back in the relay.
    SendAll(watcher, "back\r");
    EXPECT_EQ(Relayed("back"), Receive(op, Relayed("back")));
    Receive(watcher, Relayed("back"));
  }
  Expect(op, "\x12", kCtrlRReply);
  Expect(op, "alice\r", kPassPrompt);
  Expect(op, "wrong\r", kRefused);
  EXPECT_EQ("", ReadFor(op, 800));  // no end of the dialogue after the check
  Expect(op, "s3cret\r", kAccepted);
  close(op);
  close(watcher);
  EXPECT_EQ(0, server.Stop());
}

// Refusals of one address are paused ever longer (here with a unit of 200 ms in place of a
// second), the fifth of a session ends it, each is reported without the typed text, and the
// right password waits out the pause as well.
TEST(HostileClients, RefusedPasswordsArePausedAndTheFifthEndsTheSession) {
  ServerOptions options;
  options.env = {"VANTOREL_TEST_LOGIN_PAUSE_UNIT_MS=200"};
  options.files["password.txt"] = "alice s3cret\n";
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  int op = Join(server.port(), 1);
  ASSERT_GE(op, 0);
  Expect(op, "\x12", kCtrlRReply);
  Expect(op, "alice\r", kPassPrompt);
  const long long pauses[] = {0, 200, 400, 800, 1600};
  for (long long pause : pauses) {
    SCOPED_TRACE(pause);
    EXPECT_GE(TimedAnswer(op, "guess" + std::to_string(pause), kRefused), pause - kClockGrainMs);
  }
  EXPECT_TRUE(ClosedByServer(op));
  close(op);

  op = Join(server.port(), 1);
  ASSERT_GE(op, 0);
  Expect(op, "\x12", kCtrlRReply);
  Expect(op, "alice\r", kPassPrompt);
  EXPECT_GE(TimedAnswer(op, "s3cret", kAccepted),
            3200 - kClockGrainMs);  // after five refusals: 16 units
  close(op);
  EXPECT_EQ(0, server.Stop());

  std::string log = server.ReadFile("Vantorel.log");
  EXPECT_EQ(5u, Count(server.Out(), "127.0.0.1 remote-control login refused\n")) << server.Out();
  EXPECT_EQ(5u, Count(log, "127.0.0.1 remote-control login refused\n")) << log;
  for (const std::string& where : {server.Out(), server.Err(), log}) {
    EXPECT_EQ(std::string::npos, where.find("guess"));
    EXPECT_EQ(std::string::npos, where.find("s3cret"));
  }
}

// The pauses belong to the address that was refused: a client at another address gets its
// first answer at once while the first address waits out a pause of 100 s, and the shutdown
// does not wait for that pause either.
TEST(HostileClients, AnotherAddressIsNotSlowed) {
  ServerOptions options;
  options.env = {"VANTOREL_TEST_LOGIN_PAUSE_UNIT_MS=100000"};
  options.files["password.txt"] = "alice s3cret\n";
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  int a = Join(server.port(), 1);
  ASSERT_GE(a, 0);
  Expect(a, "\x12", kCtrlRReply);
  Expect(a, "alice\r", kPassPrompt);
  Expect(a, "one\r", kRefused);  // the first refusal is answered at once
  SendAll(a, "two\r");
  EXPECT_EQ("", ReadFor(a, 1000));  // the second waits its pause

  int b = ConnectFrom(server.port(), "127.0.0.2");
  ASSERT_GE(b, 0);
  SendAll(b, "\x12");
  std::string got;
  ASSERT_TRUE(ReadUntil(b, kCtrlRReply, &got, 10000)) << Printable(got);
  Expect(b, "alice\r", kPassPrompt);
  Expect(b, "three\r", kRefused);
  EXPECT_EQ(0, server.Stop());
  close(a);
  close(b);
}

// Parallel sessions from one address take their turns: each password check waits for the one
// before it and its pause, so six guesses at once cost the address the sum of six pauses.
TEST(HostileClients, ParallelGuessesFromOneAddressAreSerialised) {
  ServerOptions options;
  options.env = {"VANTOREL_TEST_LOGIN_PAUSE_UNIT_MS=200"};
  options.files["password.txt"] = "alice s3cret\n";
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  std::vector<int> fds = JoinClients(server.port(), 6);
  ASSERT_EQ(6u, fds.size());
  for (int fd : fds) Receive(fd, ConnectNotice(6));  // the notices of those after it
  for (int fd : fds) {
    Expect(fd, "\x12", kCtrlRReply);
    Expect(fd, "alice\r", kPassPrompt);
  }
  auto start = Clock::now();
  for (int fd : fds) SendAll(fd, "guess\r");
  for (int fd : fds) EXPECT_EQ(kRefused, Receive(fd, kRefused, 60000));
  // Pauses after 0 to 5 refusals of the address: 0, 1, 2, 4, 8 and 16 units.
  EXPECT_GE(MsSince(start), (1 + 2 + 4 + 8 + 16) * 200 - kClockGrainMs);
  EXPECT_EQ(6u, Count(server.Out(), "127.0.0.1 remote-control login refused\n"));
  for (int fd : fds) close(fd);
  EXPECT_EQ(0, server.Stop());
}

// A client that goes while its answer waits out a long pause ends its session at once: its
// slot is free for the next client long before the pause would end.
TEST(HostileClients, AClientThatGoesDuringItsPauseFreesItsSlotAtOnce) {
  ServerOptions options;
  options.env = {"VANTOREL_TEST_LOGIN_PAUSE_UNIT_MS=100000"};
  options.files["password.txt"] = "alice s3cret\n";
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  int watcher = Join(server.port(), 1);
  int a = Join(server.port(), 2);
  ASSERT_GE(watcher, 0);
  ASSERT_GE(a, 0);
  Expect(a, "\x12", kCtrlRReply);
  Expect(a, "alice\r", kPassPrompt);
  Expect(a, "one\r", kRefused);
  SendAll(a, "two\r");  // this answer waits 100 s
  EXPECT_EQ("", ReadFor(a, 500));
  close(a);
  std::string notice = DisconnectNotice(1);
  std::string got = Receive(watcher, ConnectNotice(2) + notice, 20000);
  EXPECT_NE(std::string::npos, got.find(notice)) << Printable(got);
  close(watcher);
  EXPECT_EQ(0, server.Stop());
}

// Ctrl-R while the dialogue waits for its user name gets no reply; a client that floods
// Ctrl-R and Ctrl-Q and never reads loses its session once a reply cannot be sent.
TEST(HostileClients, CtrlRFloodCostsOneReplyAndAFailedReplyEndsTheSession) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Err();
  int watcher = Join(server.port(), 1);
  int op = Join(server.port(), 2);
  ASSERT_GE(watcher, 0);
  ASSERT_GE(op, 0);
  Receive(watcher, ConnectNotice(2));
  SendAll(op, std::string(10000, '\x12'));
  Expect(op, "\x11", std::string(kCtrlRReply) + kCtrlQReply);
  EXPECT_EQ("", ReadFor(op, 200));

  int flood = ConnectClientWithSmallBuffers(server.port(), 4096);
  ASSERT_GE(flood, 0);
  EXPECT_EQ(ConnectNotice(3), Receive(watcher, ConnectNotice(3)));
  fcntl(flood, F_SETFL, O_NONBLOCK);
  std::string pairs;
  for (int i = 0; i < 4096; ++i) pairs += "\x12\x11";
  // Sends while the server takes them; it stops once it is stuck on a reply that the client
  // never reads, and then ends the session.
  std::string seen;
  auto start = Clock::now();
  while (MsSince(start) < 30000 && seen.find(DisconnectNotice(2)) == std::string::npos) {
    if (send(flood, pairs.data(), pairs.size(), MSG_NOSIGNAL) <= 0) seen += ReadFor(watcher, 10);
  }
  EXPECT_NE(std::string::npos, seen.find(DisconnectNotice(2)))
      << Printable(seen) << server.Out() << server.Err();
  close(flood);
  close(op);
  close(watcher);
  EXPECT_EQ(0, server.Stop());
}

// Sessions from one address at once are limited, both ports together: with max_per_address 8,
// seven clients of the client port and one waiting for its login on the APRS-IS port leave a
// ninth from that address the text of a full server at once, on either port, while another
// address is served. Once one of the eight leaves the next one gets in, and a reload that
// raises the limit lets one more in.
TEST(HostileClients, SessionsFromOneAddressAreLimitedOnBothPortsTogether) {
  ServerOptions options;
  options.aprsIsPort = true;
  options.files["vantorel.toml"] = "[clients]\nmax_per_address = 8\n";
  options.flags = {"--config", "vantorel.toml"};
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  std::vector<int> fds = JoinClients(server.port(), 7);
  ASSERT_EQ(7u, fds.size());
  int waiting = ConnectAprsIsPort(server);
  ASSERT_GE(waiting, 0);

  EXPECT_EQ(kMaxUsers, TextBeforeClose(server.port()));
  EXPECT_EQ("# " + std::string(kMaxUsers), TextBeforeClose(server.aprsIsPort()));
  EXPECT_TRUE(server.WaitErr("127.0.0.1 turned away: 8 sessions from this address", 5000))
      << server.Err();
  int other = ConnectFrom(server.port(), "127.0.0.2");
  ASSERT_GE(other, 0);
  std::string notice = "127.0.0.2 connected. 8 users online.\r\n";
  std::string got;
  EXPECT_TRUE(ReadUntil(other, notice, &got, 10000)) << Printable(got);

  close(fds[0]);
  fds.erase(fds.begin());
  ASSERT_TRUE(server.WaitOut("127.0.0.1 has disconnected\n", 10000)) << server.Out();
  int next = Join(server.port(), 8);
  ASSERT_GE(next, 0);
  fds.push_back(next);
  EXPECT_EQ(kMaxUsers, TextBeforeClose(server.port()));

  server.WriteFile("vantorel.toml", "[clients]\nmax_per_address = 9\n");
  server.Signal(SIGHUP);
  ASSERT_TRUE(
      server.WaitOut("Reload: configuration vantorel.toml read; 1 setting changed "
                     "(clients.max_per_address)\n",
                     10000))
      << server.Out() << server.Err();
  int ninth = Join(server.port(), 9);
  ASSERT_GE(ninth, 0);
  fds.push_back(ninth);
  EXPECT_EQ(kMaxUsers, TextBeforeClose(server.port()));

  for (int fd : fds) close(fd);
  close(waiting);
  close(other);
  EXPECT_EQ(0, server.Stop());
}

}  // namespace
