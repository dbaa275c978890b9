// The program from outside: command line, start-up lines, console keys, the shutdown order,
// the activity log, the stop signals and the statistics signal.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>

#include "fixture.h"
#include "net_client.h"

namespace {

// Position of text in s, or npos; for order checks.
size_t At(const std::string& s, const std::string& text) { return s.find(text); }

void ExpectInOrder(const std::string& s, const std::vector<std::string>& texts) {
  size_t from = 0;
  for (const std::string& t : texts) {
    size_t at = s.find(t, from);
    ASSERT_NE(std::string::npos, at) << "missing or out of order: " << Printable(t) << "\nin:\n"
                                     << Printable(s);
    from = at + t.size();
  }
}

}  // namespace

TEST(Console, StartUpKeysAndShutdownInOrder) {
  // No expiry pass in the middle: its " Deleted 0 items" line would come between the keys'
  // texts whenever the test spans the turn of a minute.
  ServerOptions options;
  options.env = {"VANTOREL_TEST_EXPIRY_PERIOD_MS=86400000"};
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Out() << server.Err();
  std::string port = std::to_string(server.port());
  ExpectInOrder(
      server.Out(),
      {"QX7RBN APRS Internet server ver. 1.1\n", "Queue name is: \\QUEUES\\Q" + port + "\n",
       "Read 0 History items from file\n", "Opening serial port " + server.devicePath() + "\n",
       "Setting up TNC\n", "Server start\n"});

  server.Key('?');
  ASSERT_TRUE(server.WaitOut(
      "? = list the keys\nc = list the connected clients\nq = quit\ns = print statistics\n\n",
      5000));
  server.Key('s');
  ASSERT_TRUE(server.WaitOut("Clients          = 0\n", 5000));
  ExpectInOrder(server.Out(), {"q = quit\n",
                               "\nTotal characters = 0\nTotal Lines      = 0\n"
                               "Total connects   = 0\nMax Connects     = 0\n"
                               "History Items    = 0\nUptime           = ",
                               " s\nClients          = 0\n"});
  server.Key('c');
  ASSERT_TRUE(server.WaitOut("Clients          = 0\n0 clients connected\n", 5000));
  // Keys are case-sensitive and other keys do nothing visible; one key per tick.
  std::string before = server.Out();
  server.Key('x');
  server.Key('Q');
  server.Key('?');  // the marker: once its help text shows, x and Q were taken before it
  ASSERT_TRUE(WaitFor([&] { return server.Out().size() > before.size(); }, 5000));
  ASSERT_TRUE(server.WaitOut(before + "? = list the keys\n", 5000)) << server.Out();
  EXPECT_TRUE(server.running());

  EXPECT_EQ(0, server.Stop());
  ExpectInOrder(server.Out(), {"Server start\n", "Saved 0history items.\n"});
  EXPECT_NE(std::string::npos, At(server.Err(), "ServerShutdown\n"));
  std::string log = server.ReadFile("Vantorel.log");
  ExpectInOrder(log, {"  Server Start\n", "  Server Shutdown\n"});
}

TEST(Console, PortThatIsNotANumberStopsAfterBanner) {
  for (const std::string& bad : {std::string("14579x"), std::string("")}) {
    ServerOptions options;
    options.args = {"COM9", bad};
    options.waitForStart = false;
    ServerProcess server(options);
    ASSERT_TRUE(server.Start());
    EXPECT_EQ(255, server.WaitExit(10000));
    EXPECT_EQ("QX7RBN APRS Internet server ver. 1.1\n", server.Out());
    EXPECT_EQ("Specified server port '" + bad + "' is not a number.\b\n", server.Err());
  }
}

TEST(Console, ThirdArgumentIsIgnored) {
  ServerProcess probe;  // only for its pseudo-terminal and port
  ServerOptions options;
  options.args = {probe.devicePath(), std::to_string(probe.port()), "extra"};
  ServerProcess server(options);
  // This server uses the probe's terminal; its own stays unused.
  ASSERT_TRUE(server.Start()) << server.Err();
  EXPECT_NE(std::string::npos,
            server.Out().find("Queue name is: \\QUEUES\\Q" + std::to_string(probe.port())));
  EXPECT_EQ(0, server.Stop());
}

TEST(Console, DefaultPortWithNoArguments) {
  SKIP_IF_DEFAULT_PORT_TAKEN();
  ServerOptions options;
  options.args = {};
  options.defaultPort = true;
  options.device = "COM2";
  options.waitForStart = false;
  ServerProcess server(options);
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitOut("Opening serial port COM2\n", 10000)) << server.Out();
  EXPECT_NE(std::string::npos, server.Out().find("Queue name is: \\QUEUES\\Q14579\n"));
  // Whether this machine has a second serial port decides whether it goes on.
  server.Key('q');
  EXPECT_NE(-1, server.WaitExit(20000));
}

TEST(Console, DefaultPortWithDeviceOnlyAndTypedLeadingZero) {
  SKIP_IF_DEFAULT_PORT_TAKEN();
  {
    ServerOptions options;
    options.defaultPort = true;
    ServerProcess server(options);
    ASSERT_TRUE(server.Start()) << server.Err();
    EXPECT_NE(std::string::npos, server.Out().find("Queue name is: \\QUEUES\\Q14579\n"));
    EXPECT_EQ(0, server.Stop());
  }
  {
    ServerProcess probe;
    ServerOptions options;
    options.args = {probe.devicePath(), "014579"};
    options.defaultPort = true;
    ServerProcess server(options);
    ASSERT_TRUE(server.Start()) << server.Err();
    // The queue keeps the typed string; the port is the number.
    EXPECT_NE(std::string::npos, server.Out().find("Queue name is: \\QUEUES\\Q014579\n"));
    EXPECT_NE(std::string::npos, server.Out().find("Server listening on port 14579"))
        << server.Out();
    int client = -1;
    server.RunInServerNetwork([&] { client = ConnectClient(14579); });
    EXPECT_GE(client, 0);
    if (client >= 0) close(client);
    EXPECT_EQ(0, server.Stop());
  }
}

TEST(Console, StopSignalsRunTheSameShutdown) {
  // SIGHUP reloads the configuration instead (reload_test.cc).
  const struct {
    int sig;
    const char* name;
  } stops[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}};
  for (const auto& stop : stops) {
    int sig = stop.sig;
    SCOPED_TRACE(stop.name);
    ServerOptions options;
    options.files["history.txt"] = "30 7 AA1AA>APRS:!kept\r\n";
    options.files["restore.tnc"] = "MONITOR OFF\n";
    ServerProcess server(options);
    ASSERT_TRUE(server.Start()) << server.Err();
    int client = Join(server.port(), 1);
    ASSERT_GE(client, 0);
    server.Signal(sig);
    ASSERT_TRUE(server.WaitErr("ServerShutdown\n", 5000));
    server.Signal(sig);  // a second signal during the shutdown changes nothing
    std::string got;
    EXPECT_TRUE(
        ReadUntil(client, "The APRS server is shutting down for a while.  Bye.\r\n", &got, 10000))
        << Printable(got);
    close(client);
    EXPECT_EQ(0, server.WaitExit(20000));
    EXPECT_NE(std::string::npos, server.Out().find(std::string("Stopping: ") + stop.name +
                                                   "\nSaved 1history items.\n"))
        << server.Out();
    EXPECT_NE(std::string::npos, server.ReadFile("history.txt").find("AA1AA>APRS:!kept"));
    EXPECT_NE(std::string::npos, server.ReadFile("Vantorel.log").find("  Server Shutdown\n"));
    EXPECT_NE(std::string::npos, ReadFor(server.tnc(), 500).find("\x03MONITOR OFF\r"));
  }
}

TEST(Console, Sigusr1PrintsTheStatisticsAndTheServerRunsOn) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Err();
  int client = Join(server.port(), 1);
  ASSERT_GE(client, 0);
  server.Signal(SIGUSR1);
  ASSERT_TRUE(server.WaitOut("Total connects   = 1\nMax Connects     = 1\n", 5000)) << server.Out();
  EXPECT_NE(std::string::npos, server.Out().find("\nTotal characters = "));
  // Still relaying after the report; a second signal prints it again.
  SendAll(client, "AB1CD>APRS:after\r");
  EXPECT_EQ(Relayed("AB1CD>APRS:after"), Receive(client, Relayed("AB1CD>APRS:after")));
  server.Signal(SIGUSR1);
  EXPECT_TRUE(WaitFor(
      [&] {
        std::string out = server.Out();
        size_t first = out.find("Total connects   = 1");
        return first != std::string::npos &&
               out.find("Total connects   = 1", first + 1) != std::string::npos;
      },
      5000));
  EXPECT_TRUE(server.running());
  EXPECT_EQ(std::string::npos, server.Err().find("ServerShutdown"));
  close(client);
  EXPECT_EQ(0, server.Stop());
}

TEST(Console, EndOfInputIsNoStop) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Err();
  server.CloseInput();
  // Still serving well after the end of its input; a signal then stops it.
  EXPECT_FALSE(server.WaitErr("ServerShutdown", 1500));
  EXPECT_TRUE(server.running());
  server.Signal(SIGTERM);
  EXPECT_EQ(0, server.WaitExit(20000));
}
