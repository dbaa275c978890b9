// What the server sends and prints when outsiders misbehave: datagrams full of terminal
// escapes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "fixture.h"
#include "net_client.h"

namespace {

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
