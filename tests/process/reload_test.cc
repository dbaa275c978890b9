// SIGHUP reads the configuration file again: the live settings change with the clients kept
// connected, a change that needs a restart is named and waits, a file with a fault changes
// nothing; and each way of stopping says which one it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "fake_aprs_is.h"
#include "fixture.h"
#include "net_client.h"

namespace {

const std::string kCall = "N0CALL-10";

// How often text appears in got.
size_t Count(const std::string& got, const std::string& text) {
  size_t n = 0;
  for (size_t at = got.find(text); at != std::string::npos; at = got.find(text, at + 1)) ++n;
  return n;
}

// A TNC line goes to the client, as relayed.
void ExpectRelayed(ServerProcess& server, int client, const std::string& packet) {
  SendAll(server.tnc(), packet + "\r");
  EXPECT_EQ(Relayed(packet), Receive(client, Relayed(packet)));
}

// The configuration of the tests: the pseudo-terminal, the port, a report mode and more.
std::string Config(const std::string& report, const std::string& more = "") {
  return "[tnc]\ndevice = \"@TNC@\"\n[clients]\nport = @PORT@\n[console]\nreport = \"" + report +
         "\"\n" + more;
}

TEST(Reload, ReportModeAndIgateFilterChangeWhileTheClientStays) {
  FakeAprsIs net;
  net.Listen();
  auto igate = [&](const std::string& filter) {
    return "[igate]\ncall = \"" + kCall + "\"\npasscode = 13023\nserver = \"" + net.address() +
           "\"\nfilter = \"" + filter + "\"\n";
  };
  ServerOptions options;
  options.files["vantorel.toml"] = Config("each", igate("m/10"));
  options.args = {"--config", "vantorel.toml"};
  options.env = {"VANTOREL_TEST_SUMMARY_PERIOD_MS=200"};
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  std::string login;
  ASSERT_TRUE(net.Accept(&login));
  EXPECT_NE(std::string::npos, login.find(" filter m/10\r\n")) << login;
  net.Answer(true);
  ASSERT_TRUE(server.WaitOut("Igate: connected to ", 10000)) << server.Out() << server.Err();
  int client = Join(server.port(), 1);
  ASSERT_GE(client, 0);
  ExpectRelayed(server, client, "N0ABC>APRS:>before the reload");
  ASSERT_TRUE(server.WaitOut("Sent ", 5000)) << server.Out();  // the each mode

  // The file in the server's directory is written with its placeholders filled in.
  std::string before = server.ReadFile("vantorel.toml");
  std::string after = before;
  after.replace(after.find("\"each\""), 6, "\"summary\"");
  after.replace(after.find("m/10"), 4, "m/50");
  server.WriteFile("vantorel.toml", after);
  server.Signal(SIGHUP);
  ASSERT_TRUE(
      server.WaitOut("Reload: configuration vantorel.toml read; 2 settings changed "
                     "(igate.filter and console.report)\n",
                     10000))
      << server.Out() << server.Err();
  size_t sent = Count(server.Out(), "Sent ");

  // The igate logs in again with the new filter.
  net.Drop();
  ASSERT_TRUE(net.Accept(&login)) << server.Err();
  EXPECT_NE(std::string::npos, login.find(" filter m/50\r\n")) << login;
  net.Answer(true);
  ASSERT_TRUE(server.WaitOut("Igate: the login settings changed: logging in again\n", 10000))
      << server.Out();

  // A beacon alone needs no new login: it goes out at once.
  server.WriteFile("vantorel.toml", after + "beacon = \">new beacon\"\n");
  server.Signal(SIGHUP);
  ASSERT_TRUE(server.WaitOut("read; 1 setting changed (igate.beacon)\n", 10000)) << server.Out();
  const std::string beacon = kCall + ">APZVTR,TCPIP*:>new beacon\r\n";
  EXPECT_EQ(beacon, net.ReceiveUntil(beacon));

  // The client is still there, and the summary mode is in force.
  ExpectRelayed(server, client, "N0ABC>APRS:>after the reload");
  EXPECT_TRUE(server.WaitOut("Last minute: ", 5000)) << server.Out();
  close(client);
  EXPECT_EQ(0, server.Stop());
  EXPECT_EQ(sent, Count(server.Out(), "Sent ")) << server.Out();
  EXPECT_EQ(std::string::npos, server.Err().find("Reload")) << server.Err();
}

TEST(Reload, ARestartOnlyChangeWaitsAndAFileWithAFaultChangesNothing) {
  ServerOptions options;
  options.files["vantorel.toml"] = Config("each");
  options.args = {"--config", "vantorel.toml"};
  options.env = {"VANTOREL_TEST_SUMMARY_PERIOD_MS=200"};
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  int client = Join(server.port(), 1);
  ASSERT_GE(client, 0);
  std::string file = server.ReadFile("vantorel.toml");

  // A new device waits for the next start; the report mode changes at once.
  std::string moved = file;
  moved.replace(moved.find(server.devicePath()), server.devicePath().size(), "/dev/ttyNOPE9");
  moved.replace(moved.find("\"each\""), 6, "\"summary\"");
  server.WriteFile("vantorel.toml", moved);
  server.Signal(SIGHUP);
  ASSERT_TRUE(
      server.WaitErr("Reload: tnc.device changed; it takes effect at the next start\n", 10000))
      << server.Err();
  ASSERT_TRUE(server.WaitOut(
      "Reload: configuration vantorel.toml read; 1 setting changed (console.report)\n", 10000))
      << server.Out();
  size_t sent = Count(server.Out(), "Sent ");
  ExpectRelayed(server, client, "N0ABC>APRS:>the old device still serves");

  // Files with a fault: the start's FILE:LINE text, and nothing changes (the report mode
  // stays summary although the file says each).
  struct Fault {
    std::string text;
    std::string error;
  } faults[] = {
      {file + "[igate]\nbeacon = 5\n",
       "Reload: vantorel.toml:8: igate.beacon must be a string in quotes"},
      {"[tnc]\ndevice = \"tcp:127.0.0.1:0\"\n[console]\nreport = \"each\"\n",
       "Reload: vantorel.toml:2: tnc.device 'tcp:127.0.0.1:0' is no KISS TCP address"},
      {"[console\n", "Reload: vantorel.toml:1:"},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.text);
    server.WriteFile("vantorel.toml", f.text);
    server.Signal(SIGHUP);
    ASSERT_TRUE(server.WaitErr(f.error, 10000)) << server.Err();
    EXPECT_TRUE(server.WaitErr("; nothing changed\n", 10000)) << server.Err();
  }
  ExpectRelayed(server, client, "N0ABC>APRS:>after the faults");
  EXPECT_TRUE(server.WaitOut("Last minute: ", 5000)) << server.Out();
  close(client);
  EXPECT_EQ(0, server.Stop());
  EXPECT_EQ(sent, Count(server.Out(), "Sent ")) << server.Out();
  EXPECT_EQ(1u, Count(server.Out(), "Reload: configuration")) << server.Out();
  EXPECT_NE(std::string::npos, server.Out().find("Stopping: key q\nSaved ")) << server.Out();
}

}  // namespace
