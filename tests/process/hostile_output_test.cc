// What the server sends and prints when outsiders misbehave: a huge welcome file and clients
// that never read it, and datagrams full of terminal escapes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "fixture.h"
#include "net_client.h"

namespace {

// A welcome file of 100-byte lines; the 64 KB a client gets of it end inside line 656, so the
// client gets the first 655 lines, each with CR LF.
constexpr int kWelcomeLineBytes = 100;
constexpr int kWelcomeLinesSent = 65536 / kWelcomeLineBytes;

std::string WelcomeLine(int i, const char* end) {
  std::string n = std::to_string(i);
  std::string line = "Welcome line " + std::string(7 - n.size(), '0') + n + " ";
  return line + std::string(kWelcomeLineBytes - 1 - line.size(), '.') + end;
}

// Waits until the bytes waiting on fd hold needle, leaving them all there. false on time-out.
bool PeekUntil(int fd, const std::string& needle, int timeoutMs) {
  std::string waiting(1 << 20, '\0');
  return WaitFor(
      [&] {
        ssize_t n = recv(fd, waiting.data(), waiting.size(), MSG_PEEK | MSG_DONTWAIT);
        return n > 0 && waiting.substr(0, static_cast<size_t>(n)).find(needle) != std::string::npos;
      },
      timeoutMs);
}

TEST(HostileOutput, TenMegabyteWelcomeFileHoldsUpNoOtherClientsGreeting) {
  const int lines = (10 << 20) / kWelcomeLineBytes + 1;
  std::string file;
  file.reserve(static_cast<size_t>(lines) * kWelcomeLineBytes);
  for (int i = 0; i < lines; ++i) file += WelcomeLine(i, "\n");
  std::string welcome;
  for (int i = 0; i < kWelcomeLinesSent; ++i) welcome += WelcomeLine(i, "\r\n");
  ServerOptions options;
  options.files["welcome.txt"] = file;
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  const std::string warning = "Warning: welcome.txt holds " + std::to_string(file.size()) +
                              " bytes; only its first 65536 are sent to clients\n";
  EXPECT_TRUE(server.WaitErr(warning, 5000)) << server.Err();

  // Two clients that never read: one whose buffers fill at once, so that its welcome waits
  // for room, and one whose receive buffer holds far more than a welcome.
  int stalled = ConnectClientWithSmallBuffers(server.port(), 4096);
  ASSERT_GE(stalled, 0);
  ASSERT_TRUE(server.WaitOut("sent 0 history items.\n", 10000)) << server.Out();
  int unread = ConnectClientWithReceiveBuffer(server.port(), 1 << 20);
  ASSERT_GE(unread, 0);
  // Its own notice shows that it is in the table, so that it is sent the relay below.
  const std::string notice = "SERVER>JAVA:javaMSG  :OS/2 APRS Server: 127.0.0.1 connected. ";
  ASSERT_TRUE(PeekUntil(unread, notice, 20000)) << server.Err();

  // A client that reads gets its whole welcome, its notice and the relay while the first
  // client's welcome may still wait for room.
  int reader = ConnectClient(server.port());
  ASSERT_GE(reader, 0);
  std::string got;
  ASSERT_TRUE(ReadUntil(reader, notice, &got, 20000)) << got.size() << " bytes: " << server.Err();
  EXPECT_TRUE(got.compare(0, welcome.size(), welcome) == 0 && got.find(notice) == welcome.size())
      << "the reader's greeting is not the welcome's first " << kWelcomeLinesSent << " lines";
  const std::string datagram = "N0CALL>APRS:>after the welcome\r\n";
  SendDatagram(server.port(), datagram);
  EXPECT_TRUE(ReadUntil(reader, datagram, &got, 10000));

  // The client that sat unread has the same lines and nothing more of the file.
  std::string unreadGot;
  ASSERT_TRUE(ReadUntil(unread, datagram, &unreadGot, 10000)) << unreadGot.size() << " bytes";
  EXPECT_EQ(0, unreadGot.compare(0, welcome.size(), welcome));
  EXPECT_EQ(welcome.size(), unreadGot.find(notice));
  EXPECT_EQ(std::string::npos, server.Err().find("Request Mutex Sem error")) << server.Err();
  close(reader);
  close(unread);
  close(stalled);
}

TEST(HostileOutput, DatagramWithTerminalEscapesIsShownEscapedAndRelayedByteForByte) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Err();
  int client = Join(server.port(), 1);
  ASSERT_GE(client, 0);

  // A window title, a screen clear, an 8-bit control sequence, a zero byte and DEL.
  const char kBytes[] =
      "N0CALL>APRS:\x1b]0;owned\x07\x1b[2J\x9b"
      "31m\0\x7f end\r\n";
  const std::string datagram(kBytes, sizeof kBytes - 1);
  SendDatagram(server.port(), datagram);
  EXPECT_EQ(datagram, Receive(client, datagram)) << Printable(datagram);
  EXPECT_TRUE(server.WaitOut(
      "127.0.0.1: N0CALL>APRS:\\x1b]0;owned\\x07\\x1b[2J\\x9b31m\\x00\\x7f end\n", 10000))
      << server.Out();
  EXPECT_EQ(std::string::npos, server.Out().find_first_of(std::string("\x1b\x07\x9b\x7f\0", 5)))
      << "a control byte of the datagram reached standard output";
  close(client);
}

}  // namespace
