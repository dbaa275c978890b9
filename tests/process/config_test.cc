// The configuration file at start-up: it sets the link, the port and the fallback login, the
// command line beats it, and a bad file or port stops the start with exit status 255.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fixture.h"
#include "net_client.h"

namespace {

constexpr int kExitFailure = 255;

TEST(Config, TheFileSetsLinkPortAndLoginAndTheCommandLineBeatsIt) {
  ServerOptions options;
  options.files["vantorel.toml"] =
      "[tnc]\n"
      "device = \"@TNC@\"\n"
      "[clients]\n"
      "port = @PORT@\n"
      "[login]\n"
      "user_default = \"fop\"\n"
      "pass_default = \"fpw\"\n";
  // The environment's pair is the one the file overrides.
  options.env = {"VANTOREL_USER_DEFAULT=eop", "VANTOREL_PASS_DEFAULT=epw",
                 "VANTOREL_TEST_LOGIN_PAUSE_UNIT_MS=0"};
  options.args = {"--config", "vantorel.toml"};
  ServerProcess server(options);
  ASSERT_EQ(0, chmod((server.dir() + "/vantorel.toml").c_str(), 0644));
  ASSERT_TRUE(server.Start()) << server.Err();
  EXPECT_NE(std::string::npos, server.Out().find("Opening serial port " + server.devicePath()));
  int client = Join(server.port(), 1);
  ASSERT_GE(client, 0);
  SendAll(server.tnc(), "N0CALL>APRS:from the file's TNC\r");
  EXPECT_EQ(Relayed("N0CALL>APRS:from the file's TNC"),
            Receive(client, Relayed("N0CALL>APRS:from the file's TNC")));
  Login(client, "eop", "epw", kRefused);
  Login(client, "fop", "fpw", kAccepted);
  close(client);
  // The file was readable by others and holds a password.
  EXPECT_TRUE(server.WaitErr("vantorel.toml can be read by other users", 5000)) << server.Err();
  EXPECT_EQ(0, server.Stop());

  // A file whose link and port cannot work; the command line names the ones that do.
  ServerOptions beaten;
  beaten.files["vantorel.toml"] =
      "[tnc]\n"
      "device = \"/nonexistent/tty\"\n"
      "[clients]\n"
      "port = 1\n"
      "[console]\n"
      "report = \"none\"\n";
  beaten.args = {"--config", "vantorel.toml", "--report", "each", "@TNC@", "@PORT@"};
  ServerProcess second(beaten);
  ASSERT_TRUE(second.Start()) << second.Err();
  int watcher = Join(second.port(), 1);
  ASSERT_GE(watcher, 0);
  SendAll(second.tnc(), "N0CALL>APRS:from the line's TNC\r");
  EXPECT_EQ(Relayed("N0CALL>APRS:from the line's TNC"),
            Receive(watcher, Relayed("N0CALL>APRS:from the line's TNC")));
  EXPECT_TRUE(second.WaitOut("Sent ", 5000)) << second.Out();  // --report each won
  close(watcher);
  EXPECT_EQ(0, second.Stop());
}

TEST(Config, BadFilesAndPortsStopTheStart) {
  struct Case {
    const char* file;  // vantorel.toml, or null for none
    std::vector<std::string> args;
    const char* error;  // on the error stream
  } cases[] = {
      {"[tnc]\nbaud = 9601\n", {"--config", "vantorel.toml"}, "vantorel.toml:2: tnc.baud"},
      {"[clients]\nmax = 5000\n",
       {"--config", "vantorel.toml"},
       "vantorel.toml:2: clients.max must be 1 to 1000; not 5000"},
      {"[tnc\n", {"--config", "vantorel.toml"}, "vantorel.toml:1:"},
      {nullptr, {"--config", "missing.toml"}, "missing.toml: cannot read"},
      {nullptr,
       {"--no-config", "COM9", "0"},
       "Specified server port '0' is out of range (1-65535)."},
      {nullptr, {"COM9", "65536"}, "Specified server port '65536' is out of range (1-65535)."},
      {nullptr, {"COM9", "99999"}, "Specified server port '99999' is out of range (1-65535)."},
      {nullptr, {"-x"}, "Unknown option '-x'"},
  };
  for (const Case& c : cases) {
    ServerOptions options;
    if (c.file != nullptr) options.files["vantorel.toml"] = c.file;
    options.args = c.args;
    options.waitForStart = false;
    ServerProcess server(options);
    ASSERT_TRUE(server.Start());
    EXPECT_EQ(kExitFailure, server.WaitExit(20000)) << c.error;
    EXPECT_NE(std::string::npos, server.Err().find(c.error)) << server.Err();
    EXPECT_EQ(std::string::npos, server.Out().find("Opening serial port")) << c.error;
  }

  // --check-config: the highest port is good, and nothing is opened.
  ServerOptions check;
  check.files["vantorel.toml"] = "[clients]\nport = 65535\n[tnc]\ndevice = \"/nonexistent\"\n";
  check.args = {"--config", "vantorel.toml", "--check-config"};
  check.waitForStart = false;
  ServerProcess checked(check);
  ASSERT_TRUE(checked.Start());
  EXPECT_EQ(0, checked.WaitExit(20000)) << checked.Err();
  EXPECT_EQ("vantorel.toml: the configuration is good\n", checked.Out());
}

}  // namespace
