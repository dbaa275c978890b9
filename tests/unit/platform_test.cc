// Unit tests of the platform layer's own logic: the queue, the event semaphore, the mutex and
// the options of listening, accepted and outgoing sockets, the send that never waits and the
// wait for room, address texts, the opening and the replacement of data files and console
// stamps.
#include "platform/platform.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/net.h"

TEST(PacketQueue, KeepsOrderAndFieldsOverWriters) {
  PacketQueue q;
  std::thread a([&] {
    for (int i = 0; i < 1000; ++i) q.Write(1, i, nullptr);
  });
  std::thread b([&] {
    for (int i = 0; i < 1000; ++i) q.Write(2, i, nullptr, true);
  });
  a.join();
  b.join();
  ULONG next[3] = {0, 0, 0};
  for (int i = 0; i < 2000; ++i) {
    QueueItem item;
    ASSERT_EQ(0u, q.Read(&item));
    ASSERT_TRUE(item.request == 1 || item.request == 2);
    EXPECT_EQ(next[item.request]++, item.length);  // each writer's items stay in its order
    EXPECT_EQ(item.request == 2, item.zeroTerminated);
  }
  EXPECT_EQ(0u, q.Waiting());
}

TEST(PacketQueue, ReadWaitsForWriterAndCloseWakesReader) {
  PacketQueue q;
  std::thread writer([&] {
    SleepMs(50);
    q.Write(7, 3, nullptr);
  });
  int64_t start = MonotonicMs();
  QueueItem item;
  ASSERT_EQ(0u, q.Read(&item));
  EXPECT_GE(MonotonicMs() - start, 40);
  EXPECT_EQ(7u, item.request);
  writer.join();

  std::thread closer([&] {
    SleepMs(20);
    q.Close();
  });
  EXPECT_EQ(static_cast<APIRET>(EPIPE), q.Read(&item));
  closer.join();
  EXPECT_EQ(static_cast<APIRET>(EPIPE), q.Write(1, 0, nullptr));
}

TEST(PacketQueue, CloseFreesQueuedBuffers) {
  PacketQueue q;
  for (int i = 0; i < 5; ++i) q.Write(3, 4, strdup("abc"));
  for (int i = 0; i < 3; ++i) {
    QueueItem item;
    ASSERT_EQ(0u, q.Read(&item));
    free(item.buffer);
  }
  EXPECT_EQ(2u, q.Waiting());
  q.Close();  // the leak checker of the sanitizer build fails this test if Close leaks
}

TEST(PacketQueue, BytesCountWhatWaitsWithAChargePerItem) {
  constexpr size_t kCharge = PacketQueue::kItemOverheadBytes;
  PacketQueue q;
  EXPECT_EQ(0u, q.Bytes());
  q.Write(3, 100, strdup("a"));
  q.Write(3, 0, strdup("b"));  // an empty item counts too
  q.Write(3, 20, strdup("c"));
  EXPECT_EQ(120 + 3 * kCharge, q.Bytes());
  QueueItem item;
  ASSERT_EQ(0u, q.Read(&item));
  free(item.buffer);
  EXPECT_EQ(20 + 2 * kCharge, q.Bytes());
  q.Close();
  EXPECT_EQ(0u, q.Bytes());
}

// Every line of the console streams begins with the stamp, however the writes cut them.
TEST(ConsoleStamps, EveryLineBeginsWithTheStampAcrossWrites) {
  struct Case {
    std::vector<std::string> writes;
    std::string out;
  };
  const Case cases[] = {
      {{"one\n"}, "T one\n"},
      {{"one\ntwo\n"}, "T one\nT two\n"},
      {{"par", "tial\n"}, "T partial\n"},
      {{"a\n", "", "b"}, "T a\nT b"},
      {{"\n\n"}, "T \nT \n"},
      {{"x\ny"}, "T x\nT y"},
  };
  for (const Case& c : cases) {
    bool atLineStart = true;
    std::string out;
    for (const std::string& w : c.writes) StampLines(w.data(), w.size(), "T ", &atLineStart, &out);
    EXPECT_EQ(c.out, out);
    EXPECT_EQ(c.out.back() == '\n', atLineStart);
  }
}

TEST(EventSemaphore, ResetReportsPostCountAndWaitTimesOut) {
  EventSemaphore ev(true);
  ULONG count = 99;
  EXPECT_EQ(0u, ev.Reset(&count));
  EXPECT_EQ(1u, count);
  EXPECT_EQ(static_cast<APIRET>(EALREADY), ev.Reset(&count));
  EXPECT_EQ(0u, count);
  int64_t start = MonotonicMs();
  EXPECT_EQ(static_cast<APIRET>(ETIMEDOUT), ev.Wait(100));
  EXPECT_GE(MonotonicMs() - start, 90);
  EXPECT_EQ(0u, ev.Post());
  EXPECT_EQ(static_cast<APIRET>(EALREADY), ev.Post());
  EXPECT_EQ(0u, ev.Wait(0));
  EXPECT_EQ(0u, ev.Reset(&count));
  EXPECT_EQ(2u, count);
}

TEST(EventSemaphore, PostWakesWaiter) {
  EventSemaphore ev(false);
  std::thread poster([&] {
    SleepMs(30);
    ev.Post();
  });
  EXPECT_EQ(0u, ev.Wait(kWaitForever));
  poster.join();
}

TEST(RecursiveMutex, NestsForOwnerAndNullHandlePassesHarmlessly) {
  RecursiveMutex m;
  EXPECT_EQ(0u, m.Request(kWaitForever));
  EXPECT_EQ(0u, m.Request(kWaitForever));
  std::thread other([&] { EXPECT_EQ(static_cast<APIRET>(ETIMEDOUT), m.Request(50)); });
  other.join();
  m.Release();
  m.Release();
  std::thread again([&] {
    EXPECT_EQ(0u, m.Request(50));
    m.Release();
  });
  again.join();
  EXPECT_EQ(static_cast<APIRET>(EINVAL), RequestMutex(nullptr, kWaitForever));
  EXPECT_EQ(static_cast<APIRET>(EINVAL), ReleaseMutex(nullptr));
}

// The keepalive options of a connection: the first probe after 60 s idle, then every 10 s,
// three in all.
void ExpectKeepAlive(int s) {
  struct Option {
    int level;
    int name;
    int value;
  } options[] = {
      {SOL_SOCKET, SO_KEEPALIVE, 1},
      {IPPROTO_TCP, TCP_KEEPIDLE, 60},
      {IPPROTO_TCP, TCP_KEEPINTVL, 10},
      {IPPROTO_TCP, TCP_KEEPCNT, 3},
  };
  for (const Option& o : options) {
    int value = -1;
    socklen_t size = sizeof value;
    ASSERT_EQ(0, getsockopt(s, o.level, o.name, &value, &size)) << o.name;
    EXPECT_EQ(o.value, value) << "level " << o.level << " option " << o.name;
  }
}

TEST(ClientSockets, AcceptedConnectionProbesAnIdlePeerAfter60sEvery10sThreeTimes) {
  ListenerStep failed = ListenerStep::kNone;
  int listener = OpenListener(ListenerKind::kStream, "0.0.0.0", 0, 1, &failed);
  ASSERT_GE(listener, 0) << strerror(errno);
  struct sockaddr_in a = {};
  socklen_t len = sizeof a;
  ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a)) << strerror(errno);
  bool ready = false;
  ASSERT_EQ(WaitResult::kReady, WaitListeners(&listener, 1, &ready));
  EXPECT_TRUE(ready);
  int s = AcceptConnection(listener);
  ASSERT_GE(s, 0) << strerror(errno);

  ExpectKeepAlive(s);
  // Only the accepted end gets it: the client end is left as it was.
  int value = -1;
  socklen_t size = sizeof value;
  ASSERT_EQ(0, getsockopt(client, SOL_SOCKET, SO_KEEPALIVE, &value, &size));
  EXPECT_EQ(0, value);
  close(s);
  close(client);
  close(listener);
}

// A send that never waits takes what fits, cut where the buffer is full, 0 when it is full and
// -1 once the peer is gone; the wait tells room to send apart from bytes to read.
TEST(ClientSockets, SendSomeTakesWhatFitsAndTheWaitTellsRoomFromBytes) {
  int pair[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair)) << strerror(errno);
  int small = 4096;
  setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  int wake = NewWakeFd();
  ASSERT_GE(wake, 0);
  EXPECT_EQ(kWaitWritable, WaitSocketOrWake(pair[0], wake, 0, kWaitSocket | kWaitWritable));
  EXPECT_EQ(0u, WaitSocketOrWake(pair[0], wake, 0, kWaitSocket));

  const std::string a(100, 'a'), b(1 << 20, 'b');
  SendPiece pieces[] = {{a.data(), a.size()}, {nullptr, 0}, {b.data(), b.size()}};
  long taken = SendSome(pair[0], pieces, 3);
  ASSERT_GT(taken, 100);
  ASSERT_LT(taken, static_cast<long>(a.size() + b.size()));
  EXPECT_EQ(0, SendSome(pair[0], pieces, 3));
  EXPECT_EQ(0u, WaitSocketOrWake(pair[0], wake, 0, kWaitWritable));
  std::string got(static_cast<size_t>(taken), 0);
  size_t have = 0;
  while (have < got.size()) {
    ssize_t n = read(pair[1], &got[have], got.size() - have);
    ASSERT_GT(n, 0);
    have += static_cast<size_t>(n);
  }
  EXPECT_EQ(a + b.substr(0, static_cast<size_t>(taken) - a.size()), got);

  RaiseWakeFd(wake);
  EXPECT_EQ(kWaitWoken | kWaitWritable, WaitSocketOrWake(pair[0], wake, 0, kWaitWritable));
  ClearWakeFd(wake);
  ASSERT_EQ(1, write(pair[1], "x", 1));
  EXPECT_EQ(kWaitSocket, WaitSocketOrWake(pair[0], wake, 1000, kWaitSocket));
  close(pair[1]);
  EXPECT_EQ(-1, SendSome(pair[0], pieces, 1));
  EXPECT_EQ(EPIPE, errno);
  close(pair[0]);
  close(wake);
}

// Polls cond every 10 ms until it holds or timeoutMs ran out.
bool Eventually(const std::function<bool()>& cond, int timeoutMs) {
  for (int waited = 0; !cond(); waited += 10) {
    if (waited >= timeoutMs) return false;
    usleep(10000);
  }
  return true;
}

// The send buffer of a client connection is bounded, and what its peer has taken and what the
// kernel still holds for it add up to what was sent.
TEST(ClientSockets, BoundedSendBufferAndTheCountsOfWhatThePeerLeft) {
  ListenerStep failed = ListenerStep::kNone;
  int listener = OpenListener(ListenerKind::kStream, "127.0.0.1", 0, 1, &failed);
  ASSERT_GE(listener, 0) << strerror(errno);
  struct sockaddr_in a = {};
  socklen_t len = sizeof a;
  ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len));
  int client = socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a)) << strerror(errno);
  bool ready = false;
  ASSERT_EQ(WaitResult::kReady, WaitListeners(&listener, 1, &ready));
  int s = AcceptConnection(listener);
  ASSERT_GE(s, 0) << strerror(errno);
  SetNonBlocking(s);

  ASSERT_EQ(0, SetSendBuffer(s, 32768));
  int buffer = 0;
  socklen_t size = sizeof buffer;
  ASSERT_EQ(0, getsockopt(s, SOL_SOCKET, SO_SNDBUF, &buffer, &size));
  EXPECT_EQ(65536, buffer);  // the kernel's doubled figure

  // The client reads nothing: the server's end fills up.
  std::string block(1000, 'b');
  long long sent = 0;
  for (ssize_t n; (n = send(s, block.data(), block.size(), MSG_DONTWAIT)) > 0;) sent += n;
  EXPECT_GT(sent, 32768);
  EXPECT_LT(sent, 2 * 65536);  // far below what an unbounded buffer takes (megabytes)
  long long held = -1;
  long long delivered = -1;
  // The peer's acknowledgements may still be on their way: the sum settles at what was sent.
  EXPECT_TRUE(Eventually(
      [&] {
        held = SocketSendQueued(s);
        delivered = SocketBytesDelivered(s);
        return held + delivered == sent;
      },
      5000))
      << held << " + " << delivered << " != " << sent;
  EXPECT_GT(held, 0);

  // Once the client takes everything, all of it counts as delivered and nothing is held.
  char buf[65536];
  long long got = 0;
  while (got < sent) {
    ssize_t n = recv(client, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got += n;
  }
  EXPECT_TRUE(Eventually([&] { return SocketSendQueued(s) == 0; }, 5000));
  EXPECT_EQ(sent, SocketBytesDelivered(s));

  // A socket that is no TCP connection has no delivery count.
  int pair[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
  EXPECT_EQ(-1, SocketBytesDelivered(pair[0]));
  close(pair[0]);
  close(pair[1]);
  close(s);
  close(client);
  close(listener);
}

// An outgoing connection by address or by name, with keepalive; a refused one says why.
TEST(OutgoingConnection, ConnectsByAddressOrNameAndSaysWhyWhenRefused) {
  ListenerStep failed = ListenerStep::kNone;
  int listener = OpenListener(ListenerKind::kStream, "127.0.0.1", 0, 4, &failed);
  ASSERT_GE(listener, 0) << strerror(errno);
  struct sockaddr_in a = {};
  socklen_t len = sizeof a;
  ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len));
  int port = ntohs(a.sin_port);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    std::string why;
    int s = ConnectStream(host, port, 2000, &why);
    ASSERT_GE(s, 0) << host << ": " << why;
    ExpectKeepAlive(s);
    bool ready = false;
    ASSERT_EQ(WaitResult::kReady, WaitListeners(&listener, 1, &ready));
    int accepted = AcceptConnection(listener);
    EXPECT_GE(accepted, 0);
    close(accepted);
    close(s);
  }
  close(listener);
  std::string why;
  EXPECT_EQ(-1, ConnectStream("127.0.0.1", port, 2000, &why));
  EXPECT_EQ(ECONNREFUSED, errno);
  EXPECT_NE(std::string::npos, why.find("cannot connect to 127.0.0.1 port")) << why;
}

// Peer addresses as the console, the log and the notices show them: an IPv4 client on an IPv6
// socket without its ::ffff: prefix, an IPv6 one as its text.
TEST(AddressText, MappedIPv4IsWrittenPlainAndIPv6AsItsText) {
  struct Case {
    const char* address;
    const char* text;
  } const cases[] = {
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"::ffff:255.255.255.255", "255.255.255.255"},
      {"::ffff:0:c000:201", "::ffff:0:c000:201"},  // translated, not mapped: stays IPv6
      {"::1", "::1"},
      {"::", "::"},
      {"2001:db8::1", "2001:db8::1"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const Case& c : cases) {
    unsigned char bytes[16];
    ASSERT_EQ(1, inet_pton(AF_INET6, c.address, bytes)) << c.address;
    char text[kAddressTextBytes];
    IPv6AddressText(bytes, text, sizeof text);
    EXPECT_STREQ(c.text, text) << c.address;
    IPv6AddressText(bytes, text, strlen(c.text));  // no room for the zero
    EXPECT_STREQ("", text) << c.address;
  }
}

// An IPv6 listener takes IPv6 alone, so that IPv4 keeps a socket of its own on the same port;
// a text that is no address is refused before any socket is made.
TEST(ListenerSockets, OneFamilyPerSocketAndOnlyAddressLiterals) {
  ListenerStep failed = ListenerStep::kNone;
  int v6 = OpenListener(ListenerKind::kStream, "::1", 0, 1, &failed);
  if (v6 < 0 && (errno == EAFNOSUPPORT || errno == EADDRNOTAVAIL)) {
    GTEST_SKIP() << "no IPv6 on this host: " << strerror(errno);
  }
  ASSERT_GE(v6, 0) << strerror(errno);
  int only = 0;
  socklen_t size = sizeof only;
  ASSERT_EQ(0, getsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &only, &size));
  EXPECT_EQ(1, only);
  struct sockaddr_in6 a = {};
  socklen_t len = sizeof a;
  ASSERT_EQ(0, getsockname(v6, reinterpret_cast<sockaddr*>(&a), &len));
  int port = ntohs(a.sin6_port);
  // The same port on IPv4 is still free.
  int v4 = OpenListener(ListenerKind::kDatagram, "127.0.0.1", port, 0, &failed);
  EXPECT_GE(v4, 0) << strerror(errno);
  if (v4 >= 0) close(v4);
  close(v6);

  for (const char* text : {"", "localhost", "[::1]", "127.0.0.1:80"}) {
    errno = 0;
    EXPECT_EQ(-1, OpenListener(ListenerKind::kStream, text, 0, 1, &failed)) << text;
    EXPECT_EQ(EINVAL, errno) << text;
    EXPECT_EQ(ListenerStep::kSocket, failed) << text;
  }
}

TEST(DataFiles, OnlyARegularFileWithinTheLimitIsOpenedAndNothingWaits) {
  char tmpl[] = "/tmp/platform_files_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  const std::string dir = tmpl;
  auto put = [&](const char* name, size_t bytes) {
    FILE* f = fopen((dir + "/" + name).c_str(), "w");
    ASSERT_NE(nullptr, f);
    for (size_t i = 0; i < bytes; ++i) fputc('x', f);
    fclose(f);
  };
  put("small", 10);
  put("limit", 100);
  put("big", 101);
  ASSERT_EQ(0, symlink((dir + "/small").c_str(), (dir + "/link").c_str()));
  ASSERT_EQ(0, mkfifo((dir + "/fifo").c_str(), 0600));  // nobody writes to it
  ASSERT_EQ(0, mkdir((dir + "/dir").c_str(), 0700));
  struct Case {
    const char* name;
    FileRefusal refusal;
  } const cases[] = {
      {"small", FileRefusal::kNone},         {"limit", FileRefusal::kNone},
      {"link", FileRefusal::kNone},          {"big", FileRefusal::kTooBig},
      {"fifo", FileRefusal::kNotRegular},    {"dir", FileRefusal::kNotRegular},
      {"missing", FileRefusal::kCannotOpen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileRefusal refusal = FileRefusal::kNone;
    FILE* f = OpenRegularFile((dir + "/" + c.name).c_str(), 100, &refusal);
    EXPECT_EQ(c.refusal, refusal);
    EXPECT_EQ(c.refusal == FileRefusal::kNone, f != nullptr);
    if (f != nullptr) {
      EXPECT_EQ('x', fgetc(f));
      fclose(f);
    }
  }
  EXPECT_EQ(0, system(("rm -rf '" + dir + "'").c_str()));
}

TEST(DataFiles, TheCreationMaskIsReadWithoutChangingIt) {
  mode_t old = umask(027);
  EXPECT_EQ(027u, FileCreationMask());
  EXPECT_EQ(027u, FileCreationMask());
  umask(old);
  EXPECT_EQ(static_cast<unsigned>(old), FileCreationMask());
}

// A replacement that is abandoned or dropped leaves the target as it was and nothing at the
// temporary name; only Commit puts the new content in place.
TEST(DataFiles, OnlyACommittedReplacementTakesTheTargetsPlace) {
  char tmpl[] = "/tmp/platform_replace_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  const std::string target = std::string(tmpl) + "/file";
  const std::string tmp = target + ".tmp";
  auto content = [](const std::string& path) {
    std::string bytes;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return std::string("(none)");
    for (int c; (c = fgetc(f)) != EOF;) bytes += static_cast<char>(c);
    fclose(f);
    return bytes;
  };
  FILE* f = fopen(target.c_str(), "w");
  ASSERT_NE(nullptr, f);
  fputs("old", f);
  fclose(f);
  ASSERT_EQ(0, chmod(target.c_str(), 0640));
  struct stat st;
  {
    FileReplacement dropped;
    ASSERT_TRUE(dropped.Open(target.c_str()));
    EXPECT_TRUE(dropped.Write("new", 3));
    ASSERT_EQ(0, stat(tmp.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);  // private while it is written
  }
  EXPECT_EQ("(none)", content(tmp));
  EXPECT_EQ("old", content(target));

  FileReplacement abandoned;
  ASSERT_TRUE(abandoned.Open(target.c_str()));
  abandoned.Write("new", 3);
  abandoned.Abandon();
  EXPECT_EQ(ReplaceResult::kFailed, abandoned.Commit());
  EXPECT_EQ("(none)", content(tmp));
  EXPECT_EQ("old", content(target));

  FileReplacement committed;
  ASSERT_TRUE(committed.Open(target.c_str()));
  committed.Write("new", 3);
  EXPECT_EQ(ReplaceResult::kReplaced, committed.Commit());
  EXPECT_EQ("(none)", content(tmp));
  EXPECT_EQ("new", content(target));
  ASSERT_EQ(0, stat(target.c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777);  // the old file's mode
  committed.Abandon();                   // harmless after the commit
  EXPECT_EQ("new", content(target));
  EXPECT_EQ(0, system(("rm -rf '" + std::string(tmpl) + "'").c_str()));
}
