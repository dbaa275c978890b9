// SIGHUP reads the configuration file again: the live settings change with the clients kept
// connected (the igate's call, the status page's address and a higher client limit among
// them), a change that needs a restart is named and waits, a file with a fault changes
// nothing; and each way of stopping says which one it was.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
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

// Replaces the first what in text by with; a test failure when text has none.
void Change(std::string* text, const std::string& what, const std::string& with) {
  size_t at = text->find(what);
  ASSERT_NE(std::string::npos, at) << what << " in " << *text;
  text->replace(at, what.size(), with);
}

// status.json of the page on 127.0.0.1:port; an empty object, with a test failure, when none
// answers.
nlohmann::json StatusJson(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(10, 0);
  httplib::Result r = client.Get("/status.json");
  if (!r || r->status != 200) {
    ADD_FAILURE() << "no status.json on port " << port << ": "
                  << (r ? std::to_string(r->status) : httplib::to_string(r.error()));
    return nlohmann::json::object();
  }
  return nlohmann::json::parse(r->body);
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

// A new igate call: the uplink ends its connection and logs in again with it, gates the radio's
// packets and sends its beacon as it, the console and the status page say it, and the client
// stays connected.
TEST(Reload, ANewIgateCallLogsInAgainAndGatesAsIt) {
  const std::string kNewCall = "N0NEW-5";
  FakeAprsIs net;
  net.Listen();
  const int statusPort = FreePort();
  ServerOptions options;
  options.files["vantorel.toml"] =
      Config("summary", "[igate]\ncall = \"" + kCall + "\"\npasscode = 13023\nserver = \"" +
                            net.address() + "\"\nbeacon = \">igate\"\n[status]\nlisten = " +
                            "\"127.0.0.1:" + std::to_string(statusPort) + "\"\n");
  options.args = {"--config", "vantorel.toml"};
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  std::string login;
  ASSERT_TRUE(net.Accept(&login));
  EXPECT_EQ(0u, login.find("user " + kCall + " pass 13023 vers vantorel ")) << login;
  net.Answer(true, kCall);
  ASSERT_TRUE(server.WaitOut("), gating as " + kCall + "\n", 10000)) << server.Out();
  const std::string beacon = ">APZVTR,TCPIP*:>igate\r\n";
  EXPECT_EQ(kCall + beacon, net.ReceiveUntil(kCall + beacon));
  EXPECT_EQ(kCall, StatusJson(statusPort)["server"]["server_id"]);
  int client = Join(server.port(), 1);
  ASSERT_GE(client, 0);

  std::string file = server.ReadFile("vantorel.toml");
  Change(&file, "\"" + kCall + "\"", "\"" + kNewCall + "\"");
  server.WriteFile("vantorel.toml", file);
  server.Signal(SIGHUP);
  ASSERT_TRUE(server.WaitOut("read; 1 setting changed (igate.call)\n", 10000))
      << server.Out() << server.Err();
  net.Drop();
  ASSERT_TRUE(net.Accept(&login)) << server.Err();
  EXPECT_EQ(0u, login.find("user " + kNewCall + " pass 13023 vers vantorel ")) << login;
  net.Answer(true, kNewCall);
  ASSERT_TRUE(server.WaitOut("Igate: the login settings changed: logging in again\n", 10000))
      << server.Out();
  ASSERT_TRUE(server.WaitOut("), gating as " + kNewCall + "\n", 10000)) << server.Out();
  EXPECT_EQ(kNewCall + beacon, net.ReceiveUntil(kNewCall + beacon));

  // The radio's next packet goes up with the new call in its q construct.
  ExpectRelayed(server, client, "N0ABC>APRS:>heard after the reload");
  const std::string gated = "N0ABC>APRS,qAO," + kNewCall + ":>heard after the reload\r\n";
  EXPECT_EQ(gated, net.ReceiveUntil(gated));
  EXPECT_EQ(kNewCall, StatusJson(statusPort)["server"]["server_id"]);
  close(client);
  EXPECT_EQ(0, server.Stop());
  EXPECT_EQ(std::string::npos, server.Err().find("Reload")) << server.Err();
}

// The status page moves: an address that cannot be bound is said and the old one serves on;
// once it can, the old port refuses and the new one answers; another address of the same port
// takes it over.
TEST(Reload, TheStatusPageMovesAndStaysWhereItWasWhenTheNewAddressIsTaken) {
  const int oldPort = FreePort();
  const int newPort = FreePort();
  const std::string was = "127.0.0.1:" + std::to_string(oldPort);
  const std::string moved = "127.0.0.1:" + std::to_string(newPort);
  ServerOptions options;
  options.files["vantorel.toml"] = Config("summary", "[status]\nlisten = \"" + was + "\"\n");
  options.args = {"--config", "vantorel.toml"};
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  ASSERT_TRUE(server.WaitOut("Status page on http://" + was + "/\n", 5000)) << server.Out();
  EXPECT_EQ(0, StatusJson(oldPort)["totals"]["clients"]);
  int client = Join(server.port(), 1);
  ASSERT_GE(client, 0);

  std::string file = server.ReadFile("vantorel.toml");
  Change(&file, was, moved);
  server.WriteFile("vantorel.toml", file);
  int holder = HoldPort(SOCK_STREAM, newPort);
  ASSERT_GE(holder, 0);
  server.Signal(SIGHUP);
  EXPECT_TRUE(server.WaitErr(
      "Status page " + moved + ": bind: Address already in use; it stays on http://" + was + "/\n",
      10000))
      << server.Err();
  ASSERT_TRUE(server.WaitOut("read; 0 settings changed\n", 10000)) << server.Out();
  EXPECT_EQ(1, StatusJson(oldPort)["totals"]["clients"]);

  // The same file read again: the port is free now, and the page moves.
  close(holder);
  server.Signal(SIGHUP);
  ASSERT_TRUE(
      server.WaitOut("Status page on http://" + moved + "/ (was http://" + was + "/)\n", 10000))
      << server.Out() << server.Err();
  ASSERT_TRUE(server.WaitOut("read; 1 setting changed (status.listen)\n", 10000)) << server.Out();
  EXPECT_EQ(1, StatusJson(newPort)["totals"]["clients"]);
  EXPECT_LT(TryConnectClient(oldPort), 0) << "the old address still answers";

  // Every IPv4 address on the same port: the one socket of 127.0.0.1 gives the port up first.
  const std::string everywhere = "0.0.0.0:" + std::to_string(newPort);
  Change(&file, moved, everywhere);
  server.WriteFile("vantorel.toml", file);
  server.Signal(SIGHUP);
  ASSERT_TRUE(server.WaitOut(
      "Status page on http://" + everywhere + "/ (was http://" + moved + "/)\n", 10000))
      << server.Out() << server.Err();
  EXPECT_EQ(1, StatusJson(newPort)["totals"]["clients"]);
  ExpectRelayed(server, client, "N0ABC>APRS:>the client stays");
  close(client);
  EXPECT_EQ(0, server.Stop());
}

// The client limit: a third client finds the table of two full; a lower limit waits for a
// restart; a higher one takes the third while the two stay, and the status page follows.
TEST(Reload, AHigherClientLimitTakesAThirdClientWhileTheTwoStay) {
  const int statusPort = FreePort();
  ServerOptions options;
  options.files["vantorel.toml"] =
      "[tnc]\ndevice = \"@TNC@\"\n[clients]\nport = @PORT@\nmax = 2\n[console]\nreport = "
      "\"summary\"\n[status]\nlisten = \"127.0.0.1:" +
      std::to_string(statusPort) + "\"\n";
  options.args = {"--config", "vantorel.toml"};
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  std::vector<int> clients = JoinClients(server.port(), 2);
  ASSERT_EQ(2u, clients.size());
  EXPECT_EQ(kMaxUsers, TextBeforeClose(server.port()));
  nlohmann::json totals = StatusJson(statusPort)["totals"];
  EXPECT_EQ(2, totals["clients_max"]) << totals.dump();
  EXPECT_EQ(2, totals["clients_max_asked"]) << totals.dump();

  std::string file = server.ReadFile("vantorel.toml");
  std::string lower = file;
  Change(&lower, "max = 2", "max = 1");
  server.WriteFile("vantorel.toml", lower);
  server.Signal(SIGHUP);
  EXPECT_TRUE(
      server.WaitErr("Reload: clients.max changed; it takes effect at the next start (a "
                     "client limit is lowered by a restart only; the clients connected "
                     "stay)\n",
                     10000))
      << server.Err();
  ASSERT_TRUE(server.WaitOut("read; 0 settings changed\n", 10000)) << server.Out();
  EXPECT_EQ(2, StatusJson(statusPort)["totals"]["clients_max"]);

  std::string higher = file;
  Change(&higher, "max = 2", "max = 3");
  server.WriteFile("vantorel.toml", higher);
  server.Signal(SIGHUP);
  ASSERT_TRUE(server.WaitOut("read; 1 setting changed (clients.max)\n", 10000))
      << server.Out() << server.Err();
  int third = Join(server.port(), 3);
  ASSERT_GE(third, 0);
  // The two were there all along: the first saw the second come, and both the third.
  EXPECT_EQ(ConnectNotice(2) + ConnectNotice(3), Receive(clients[0], ConnectNotice(3)));
  EXPECT_EQ(ConnectNotice(3), Receive(clients[1], ConnectNotice(3)));
  EXPECT_EQ(kMaxUsers, TextBeforeClose(server.port()));
  totals = StatusJson(statusPort)["totals"];
  EXPECT_EQ(3, totals["clients"]) << totals.dump();
  EXPECT_EQ(3, totals["clients_max"]) << totals.dump();
  EXPECT_EQ(3, totals["clients_max_asked"]) << totals.dump();
  SendAll(third, "from the third\r");
  for (int c : clients) {
    EXPECT_EQ(Relayed("from the third"), Receive(c, Relayed("from the third")));
    close(c);
  }
  close(third);
  EXPECT_EQ(0, server.Stop());
}

}  // namespace
