// The command line: the link's device, kind and speed, the port, and peers as HOST:PORT.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app.h"
#include "core/checks.h"
#include "core/globals.h"

namespace {

// Argument lists are run through ParseCommandLine, and the result, the filled CommandLine and the
// error text are kept together here so that a test can check them after one call. Parse builds the
// argv for it; the tests then compare accepted lists field by field, defaults included, and run
// lists that must be refused, mostly with one fault each.
struct Parsed {
  BOOL ok;
  CommandLine line;
  std::string error;
};

// The arguments are taken by value because the program name is put in front of them, where main's
// argv has it.
Parsed Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "vantorel");
  // The pointers refer to the strings in `args`, so `args` must not change once this is filled.
  // They are gone when the function returns, so the CommandLine handed back has to hold its own
  // copies.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  Parsed p;
  // The array has no closing null pointer as main's argv has, so the parser must go by the count.
  p.ok = ParseCommandLine(static_cast<int>(argv.size()), argv.data(), &p.line, &p.error);
  return p;
}

TEST(CommandLine, LinkKindDeviceSpeedAndPort) {
  // With no arguments the device is COM2, the port 14579 and the speed 9600. Options may stand
  // before or after the device and port. A "tcp:" device turns KISS on without --kiss and keeps
  // its full text in `device`, while the host loses its brackets: "tcp:[::1]:8001" gives "::1" and
  // 8001.
  struct Case {
    std::vector<std::string> args;
    const char* device;
    const char* port;
    bool kiss;
    ULONG baud;
    bool tcp;
    const char* host;
    int tcpPort;
  } cases[] = {
      {{}, "COM2", "14579", false, 9600, false, "", 0},
      {{"/dev/ttyUSB0", "14580"}, "/dev/ttyUSB0", "14580", false, 9600, false, "", 0},
      {{"--kiss", "/dev/ttyUSB0"}, "/dev/ttyUSB0", "14579", true, 9600, false, "", 0},
      {{"/dev/ttyUSB0", "--baud", "115200", "--kiss"},
       "/dev/ttyUSB0",
       "14579",
       true,
       115200,
       false,
       "",
       0},
      {{"--baud=1200", "COM1"}, "COM1", "14579", false, 1200, false, "", 0},
      {{"tcp:127.0.0.1:8001"}, "tcp:127.0.0.1:8001", "14579", true, 9600, true, "127.0.0.1", 8001},
      {{"tcp:[::1]:8001", "2000"}, "tcp:[::1]:8001", "2000", true, 9600, true, "::1", 8001},
      {{"tcp:direwolf.local:8001"},
       "tcp:direwolf.local:8001",
       "14579",
       true,
       9600,
       true,
       "direwolf.local",
       8001},
  };
  for (const Case& c : cases) {
    Parsed p = Parse(c.args);
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(c.device, p.line.device);
    EXPECT_EQ(c.port, p.line.port);
    EXPECT_EQ(c.kiss, p.line.kiss == TRUE) << c.device;
    EXPECT_EQ(c.baud, p.line.baud);
    EXPECT_EQ(c.tcp, p.line.tcp == TRUE) << c.device;
    EXPECT_EQ(c.host, p.line.tcpHost);
    EXPECT_EQ(c.tcpPort, p.line.tcpPort);
  }
  // The "x" after --help does not turn the result into an error.
  EXPECT_TRUE(Parse({"--help", "x"}).line.help);
  EXPECT_TRUE(Parse({"--version"}).line.version);
}

TEST(CommandLine, RefusesSpeedsAndTcpAddressesThatDoNotParse) {
  // The speed must be one from a fixed set, so 9601 is refused next to 9600, and 96000000000 is
  // too large for 32 bits and must not wrap into something valid. A TCP port lies in 1 to 65535,
  // and an IPv6 address needs brackets, as its own colons would hide where the port begins.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--baud", "9601"},
           {"--baud", "300"},
           {"--baud"},
           {"--baud", "fast"},
           {"--baud=", "COM1"},
           {"--baud", "96000000000"},
           {"tcp:127.0.0.1"},
           {"tcp:127.0.0.1:0"},
           {"tcp:127.0.0.1:65536"},
           {"tcp::8001"},
           {"tcp:::1:8001"},
           {"tcp:[::1]8001"},
           {"tcp:[]:8001"},
           {"tcp:host:80x"},
       }) {
    // The list's last argument names the row when it fails.
    Parsed p = Parse(args);
    EXPECT_FALSE(p.ok) << args.back();
    EXPECT_FALSE(p.error.empty());
  }
}

TEST(CommandLine, AprsIsPortAndIgateOptions) {
  // Values come both as the next argument and after "=". --igate-server may be repeated, and the
  // servers keep the order given. The device is still found behind all the options.
  Parsed p =
      Parse({"--aprsis-port", "14580", "--igate-call", "N0CALL-10", "--igate-passcode", "13023",
             "--igate-server", "[::1]:14580", "--igate-server=a.example:10152", "--igate-filter",
             "m/50", "--igate-beacon=!5230.00N/01330.00E&igate", "/dev/ttyUSB0"});
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(14580, p.line.aprsisPort);
  EXPECT_EQ("N0CALL-10", p.line.igateCall);
  EXPECT_EQ("13023", p.line.igatePasscode);
  EXPECT_EQ((std::vector<std::string>{"[::1]:14580", "a.example:10152"}), p.line.igateServers);
  EXPECT_EQ("m/50", p.line.igateFilter);
  EXPECT_EQ("!5230.00N/01330.00E&igate", p.line.igateBeacon);
  EXPECT_EQ("/dev/ttyUSB0", p.line.device);

  // "-1" must be read as the passcode although it starts with a dash. With a call and no server
  // named, the default server fills the list.
  Parsed plain = Parse({"--igate-call", "N0CALL", "--igate-passcode", "-1"});
  ASSERT_TRUE(plain.ok) << plain.error;
  EXPECT_EQ((std::vector<std::string>{"rotate.aprs2.net:14580"}), plain.line.igateServers);
  EXPECT_EQ(0, plain.line.aprsisPort);

  // Call and passcode need each other, so either alone is refused. The call must be in upper case,
  // "TOOLONGC" is too long, and the SSID may be neither 16 nor written with a leading zero.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--aprsis-port", "0"},
           {"--aprsis-port", "70000"},
           {"--aprsis-port"},
           {"--igate-call", "N0CALL"},
           {"--igate-passcode", "123"},
           {"--igate-call", "n0call", "--igate-passcode", "1"},
           {"--igate-call", "N0CALL-16", "--igate-passcode", "1"},
           {"--igate-call", "N0CALL-07", "--igate-passcode", "1"},
           {"--igate-call", "TOOLONGC", "--igate-passcode", "1"},
           {"--igate-call", "N0CALL", "--igate-passcode", "12a"},
           {"--igate-call", "N0CALL", "--igate-passcode", "1", "--igate-server", "nohost"},
       }) {
    Parsed bad = Parse(args);
    // Some rows have a single argument, so the second is looked up for the message only when it
    // exists.
    EXPECT_FALSE(bad.ok) << args[0] << " " << (args.size() > 1 ? args[1] : "");
  }
}

TEST(CommandLine, ServiceOptionsAndUnknownOnes) {
  Parsed p =
      Parse({"--listen", "127.0.0.1", "--listen=::1", "--max-clients", "1000", "--max-per-address",
             "8", "--report", "summary", "--timestamps", "--status", "[::1]:14501", "--server-id",
             "T2TEST", "--config", "s.toml", "--check-config", "COM1"});
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ((std::vector<std::string>{"127.0.0.1", "::1"}), p.line.listen);
  EXPECT_EQ(1000, p.line.maxClients);
  EXPECT_EQ(8, p.line.maxPerAddress);
  // Zero is a valid value here, whereas --max-clients refuses it below.
  EXPECT_EQ(0, Parse({"--max-per-address=0"}).line.maxPerAddress);
  EXPECT_EQ(0, Parse({}).line.maxPerAddress);  // no limit unless asked
  EXPECT_EQ(ReportMode::kSummary, p.line.report);
  EXPECT_TRUE(p.line.timestamps);
  EXPECT_EQ("[::1]:14501", p.line.statusListen);
  EXPECT_EQ("T2TEST", p.line.serverId);
  EXPECT_EQ("s.toml", p.line.configFile);
  EXPECT_TRUE(p.line.checkConfig);
  EXPECT_FALSE(p.line.noConfig);
  EXPECT_EQ("COM1", p.line.device);
  EXPECT_TRUE(Parse({"--no-config"}).line.noConfig);
  EXPECT_EQ(ReportMode::kNone, Parse({"--report=none"}).line.report);

  // -h and --help anywhere print the help; the device is never "-h".
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"-h"}, {"COM1", "-h"}, {"--bogus", "--help"}}) {
    // Help wins over an error: "--bogus" alone is refused, but with "--help" after it the parse
    // succeeds.
    Parsed help = Parse(args);
    EXPECT_TRUE(help.ok);
    EXPECT_TRUE(help.line.help) << args[0];
  }

  // The upper bounds are met from both sides: 1000 clients pass above and 1001 fail here. --listen
  // takes a bare numeric address, so "[::1]" is refused, while --status needs address and port,
  // with brackets for IPv6. Neither takes a host name.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"-x"},
           {"--bogus"},
           {"COM1", "-1"},
           {"--listen", "localhost"},
           {"--listen", "[::1]"},
           {"--listen"},
           {"--max-clients", "0"},
           {"--max-clients", "1001"},
           {"--max-clients", "many"},
           {"--max-per-address", "-1"},
           {"--max-per-address", "1001"},
           {"--max-per-address"},
           {"--report", "every"},
           {"--status", "14501"},
           {"--status", "localhost:14501"},
           {"--status", "127.0.0.1:0"},
           {"--config"},
           {"--server-id", ""},
           {"--server-id", "a<b"},
           {"--server-id", std::string(33, 'a')},
       }) {
    Parsed bad = Parse(args);
    EXPECT_FALSE(bad.ok) << args[0] << " " << (args.size() > 1 ? args[1] : "");
    // A refusal without a text would leave the user with no reason.
    EXPECT_FALSE(bad.error.empty());
  }
  // The message quotes the argument as it was typed.
  EXPECT_EQ("Unknown option '-x'; see vantorel --help", Parse({"-x"}).error);
}

}  // namespace
