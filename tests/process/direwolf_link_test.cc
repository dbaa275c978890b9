// The server on a real Direwolf: KISS over TCP and on Direwolf's pseudo-terminal, packets
// decoded from audio reaching a client byte for byte, and remote control reaching the air.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "direwolf_peer.h"
#include "fixture.h"
#include "net_client.h"

namespace {

// Every packet Direwolf decodes reaches the client exactly as Direwolf decoded it, in order.
void ExpectEveryPacket(ServerProcess& server, DirewolfPeer& peer) {
  int client = Join(server.port(), 1);
  ASSERT_GE(client, 0);
  std::string want;
  for (const std::string& line : peer.ExpectedLines()) want += line + std::string("\r\n\0", 3);
  peer.Feed();
  EXPECT_EQ(want, Receive(client, want, 60000)) << peer.Output();
  close(client);
}

TEST(DirewolfLink, KissTcpFeedsTheClientsByteForByte) {
  DirewolfPeer peer(SamplePackets());
  ASSERT_TRUE(peer.Start()) << peer.Output();
  ServerOptions options;
  options.device = "tcp:127.0.0.1:" + std::to_string(peer.kissPort());
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  ASSERT_TRUE(server.WaitOut("TNC link open: " + options.device + "\n", 10000)) << server.Err();
  ASSERT_TRUE(peer.WaitKissClients(1, 10000));
  ExpectEveryPacket(server, peer);
  EXPECT_EQ(0, server.Stop());
}

TEST(DirewolfLink, KissPtyFeedsTheClientsByteForByte) {
  DirewolfOptions dw;
  dw.pty = true;
  DirewolfPeer peer(SamplePackets(), dw);
  ASSERT_TRUE(peer.Start()) << peer.Output();
  ServerOptions options;
  options.flags = {"--kiss"};
  options.device = kKissTncLink;
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  ExpectEveryPacket(server, peer);
  EXPECT_EQ(0, server.Stop());
}

// A line a logged-in client types goes out as a frame that Direwolf transmits.
TEST(DirewolfLink, RemoteControlReachesTheAir) {
  DirewolfPeer peer({"N0CALL>APRS:>idle"});
  ASSERT_TRUE(peer.Start()) << peer.Output();
  ServerOptions options;
  options.device = "tcp:127.0.0.1:" + std::to_string(peer.kissPort());
  options.files["password.txt"] = "op s3cret\n";
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  ASSERT_TRUE(peer.WaitKissClients(1, 10000));
  int op = Join(server.port(), 1);
  ASSERT_GE(op, 0);
  SendAll(op, "\x12op\rs3cret\r");
  std::string got;
  ASSERT_TRUE(ReadUntil(op, "230 Login successful", &got, 10000)) << Printable(got);
  const std::string packet = "N0CALL-9>APRS,WIDE1-1:>sent through the gateway";
  SendAll(op, packet + "\r");
  EXPECT_TRUE(peer.WaitTransmitted(packet, 10000)) << peer.Output();
  close(op);
  EXPECT_EQ(0, server.Stop());
}

}  // namespace
