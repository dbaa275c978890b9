// The configuration file: every table and key, each kind of mistake with its FILE:LINE, and
// the command line laid over the file.
#include "config/config_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/app.h"
#include "core/checks.h"
#include "core/globals.h"

namespace {

// Gives each test a temporary directory of its own, and a path in it where Load puts the file.
// GoogleTest builds a new fixture for each test, so no file carries over from one test to the
// next; until Load runs, nothing exists at path_.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/vantorel-config-XXXXXX";
    // If this fails, SetUp ends with both paths empty. GoogleTest then skips the test body but
    // still runs TearDown, whose two calls fail and change nothing.
    ASSERT_NE(nullptr, mkdtemp(dir));
    dir_ = dir;
    path_ = dir_ + "/vantorel.toml";
  }
  void TearDown() override {
    // The file goes first because rmdir removes only an empty directory. The results are ignored,
    // since a test that never calls Load has no file to unlink.
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }

  // Writes text as the file and reads it over the defaults.
  BOOL Load(const std::string& text, CommandLine* out, std::string* error, BOOL* secret = nullptr) {
    // Mode "w" empties an existing file, so a test may call Load again and only the newest text is
    // read.
    FILE* f = fopen(path_.c_str(), "w");
    EXPECT_NE(nullptr, f);
    // The EXPECT above records the failure but does not leave the function, and an ASSERT needs a
    // function that returns void. Without this return, fwrite would get a null stream.
    if (f == nullptr) return FALSE;
    fwrite(text.data(), 1, text.size(), f);
    // Closing flushes the buffered text, which must be on disk before LoadConfigFile opens the
    // path.
    fclose(f);
    // The loader gets a valid flag even when the caller passes no secret. It starts FALSE on each
    // call, so an earlier result cannot show through.
    BOOL holds = FALSE;
    BOOL ok = LoadConfigFile(path_.c_str(), out, &holds, error);
    if (secret != nullptr) *secret = holds;
    return ok;
  }

  std::string dir_;
  // Also the expected start of the messages checked below, as errors begin with the path just as
  // it was handed to the loader.
  std::string path_;
};

// Two tests share this text, so a changed value must be changed in their checks too. Values should
// differ from the defaults, or a key that is ignored would go unnoticed: port is 14600 here and
// 14579 by default, max 300 against 30.
const char kEveryKey[] =
    "# every table and key\n"
    "[tnc]\n"
    "device = \"/dev/ttyUSB0\"\n"
    "kiss = true\n"
    "baud = 115200\n"
    "\n"
    "[clients]\n"
    "port = 14600\n"
    "aprsis_port = 14580\n"
    "listen = [\"127.0.0.1\", \"::1\"]\n"
    "max = 300\n"
    "max_per_address = 8\n"
    "\n"
    "[igate]\n"
    "call = \"N0CALL-10\"\n"
    "passcode = 12345\n"
    "server = [\"a.example:14580\", \"[2001:db8::1]:14580\"]\n"
    "filter = \"m/50\"\n"
    "beacon = \"!4903.50N/07201.75W&igate\"\n"
    "\n"
    "[status]\n"
    "listen = \"127.0.0.1:14501\"\n"
    "server_id = \"T2TEST\"\n"
    "\n"
    "[station]\n"
    "position = \"42.3601 -71.0589\"\n"
    "\n"
    "[console]\n"
    "report = \"summary\"\n"
    "timestamps = true\n"
    "\n"
    "[login]\n"
    "user_default = \"op\"\n"
    "pass_default = \"pw12\"\n"
    "\n"
    "[log]\n"
    "packets = \"/var/log/vantorel/packets.log\"\n";

TEST_F(ConfigFile, EveryTableAndKeyIsRead) {
  CommandLine line;
  std::string error;
  BOOL secret = FALSE;
  ASSERT_TRUE(Load(kEveryKey, &line, &error, &secret)) << error;
  EXPECT_EQ("/dev/ttyUSB0", line.device);
  EXPECT_TRUE(line.kiss);
  EXPECT_EQ(115200u, line.baud);
  // The port is kept as text although the file has a bare number, while aprsis_port stays a
  // number. The passcode below also turns from number to text.
  EXPECT_EQ("14600", line.port);
  EXPECT_EQ(14580, line.aprsisPort);
  EXPECT_EQ((std::vector<std::string>{"127.0.0.1", "::1"}), line.listen);
  EXPECT_EQ(300, line.maxClients);
  EXPECT_EQ(8, line.maxPerAddress);
  EXPECT_EQ("N0CALL-10", line.igateCall);
  EXPECT_EQ("12345", line.igatePasscode);
  EXPECT_EQ((std::vector<std::string>{"a.example:14580", "[2001:db8::1]:14580"}),
            line.igateServers);
  EXPECT_EQ("m/50", line.igateFilter);
  EXPECT_EQ("!4903.50N/07201.75W&igate", line.igateBeacon);
  EXPECT_EQ("127.0.0.1:14501", line.statusListen);
  EXPECT_EQ("T2TEST", line.serverId);
  EXPECT_EQ("42.3601 -71.0589", line.stationPosition);
  EXPECT_EQ(ReportMode::kSummary, line.report);
  EXPECT_TRUE(line.timestamps);
  // A flag of its own tells a default that was set from one that was not; the empty files below
  // must leave it FALSE.
  EXPECT_TRUE(line.hasUserDefault);
  EXPECT_EQ("op", line.userDefault);
  EXPECT_TRUE(line.hasPassDefault);
  EXPECT_EQ("pw12", line.passDefault);
  EXPECT_EQ("/var/log/vantorel/packets.log", line.packetLog);
  EXPECT_TRUE(secret);

  // An empty file, and one with comments only, leave every default.
  for (const char* text : {"", "# nothing set\n\n[tnc]\n"}) {
    // A new object for each text, so the defaults checked below cannot be hidden by values from an
    // earlier load.
    CommandLine plain;
    ASSERT_TRUE(Load(text, &plain, &error, &secret)) << error;
    EXPECT_EQ("COM2", plain.device);
    EXPECT_EQ("14579", plain.port);
    EXPECT_EQ(30, plain.maxClients);
    EXPECT_EQ(0, plain.maxPerAddress);
    EXPECT_EQ(ReportMode::kEach, plain.report);
    EXPECT_FALSE(plain.hasUserDefault);
    EXPECT_TRUE(plain.packetLog.empty());
    EXPECT_FALSE(secret);
  }
}

TEST_F(ConfigFile, MistakesNameTheLineAndWhatIsWrong) {
  struct Case {
    const char* text;
    const char* error;  // after the file's path
  } cases[] = {
      // Syntax: line and column from the parser.
      {"[tnc]\nbaud = \"9600\n", ":2:"},
      {"[tnc\n", ":1:"},
      {"[tnc]\nbaud = 9600\nbaud = 4800\n", ":3:"},
      // Unknown tables and keys.
      {"[tnc]\ndevice = \"COM1\"\nspeed = 9600\n", ":3: unknown key 'tnc.speed'"},
      {"[radio]\ndevice = \"COM1\"\n", ":1: unknown table [radio]"},
      {"device = \"COM1\"\n", ":1: 'device' is no table"},
      // Wrong types.
      {"[tnc]\nbaud = \"9600\"\n", ":2: tnc.baud must be a whole number"},
      {"[tnc]\nkiss = 1\n", ":2: tnc.kiss must be true or false"},
      {"[tnc]\ndevice = 2\n", ":2: tnc.device must be a string in quotes"},
      {"[clients]\nlisten = [1]\n", ":2: clients.listen must be a string in quotes"},
      {"[igate]\npasscode = \"12345\"\n", ":2: igate.passcode must be a whole number"},
      {"[console]\ntimestamps = \"yes\"\n", ":2: console.timestamps must be true or false"},
      // Values out of range.
      {"[tnc]\nbaud = 9601\n", ":2: tnc.baud must be one of"},
      {"[clients]\nport = 0\n", ":2: clients.port must be 1 to 65535; not 0"},
      {"[clients]\nport = 65536\n", ":2: clients.port must be 1 to 65535; not 65536"},
      {"[clients]\naprsis_port = 99999\n", ":2: clients.aprsis_port must be 0 to 65535"},
      {"[clients]\nmax = 1001\n", ":2: clients.max must be 1 to 1000; not 1001"},
      {"[clients]\nmax = 0\n", ":2: clients.max must be 1 to 1000; not 0"},
      {"[clients]\nmax_per_address = -1\n", ":2: clients.max_per_address must be 0 to 1000"},
      {"[clients]\nmax_per_address = 1001\n", ":2: clients.max_per_address must be 0 to 1000"},
      {"[clients]\nlisten = [\"0.0.0.0\", \"localhost\"]\n", ":2: clients.listen 'localhost'"},
      {"[igate]\ncall = \"n0call\"\n", ":2: igate.call 'n0call' is no call"},
      {"[igate]\npasscode = 123456\n", ":2: igate.passcode must be the passcode's digits"},
      {"[igate]\nserver = \"noport\"\n", ":2: igate.server 'noport' is no HOST:PORT"},
      {"[status]\nlisten = \"localhost:14501\"\n", ":2: status.listen 'localhost:14501'"},
      {"[status]\nserver_id = \"my server\"\n", ":2: status.server_id 'my server' is no"},
      {"[station]\nposition = \"42.36\"\n", ":2: station.position '42.36' is no position"},
      {"[station]\nposition = \"91 10\"\n", ":2: station.position '91 10' is no position"},
      {"[station]\nposition = \"42 -181\"\n", ":2: station.position '42 -181' is no"},
      {"[station]\nposition = \"42 10 x\"\n", ":2: station.position '42 10 x' is no"},
      {"[console]\nreport = \"all\"\n", ":2: console.report must be"},
      {"[login]\nuser_default = \"abcde\"\n", ":2: login.user_default must be at most 4"},
      {"[login]\n\npass_default = \"secret\"\n", ":3: login.pass_default must be at most 4"},
  };
  for (const Case& c : cases) {
    CommandLine line;
    std::string error;
    EXPECT_FALSE(Load(c.text, &line, &error)) << c.text;
    // Position 0 means the message starts with path and line; a match further in would fail.
    EXPECT_EQ(0u, error.find(path_ + c.error)) << c.text << "\n gave: " << error;
    // A password or passcode is never repeated in a message.
    EXPECT_EQ(std::string::npos, error.find("secret")) << error;
    // Both needles come from the rows above: the password of six letters, over the limit of 4, and
    // the passcode 123456. A new row with another secret needs its own search here.
    EXPECT_EQ(std::string::npos, error.find("123456")) << error;
  }
}

TEST_F(ConfigFile, MissingAndStrangeFilesAreRefused) {
  CommandLine line;
  BOOL secret = FALSE;
  std::string error;
  // Nothing has been written in this test, so the directory is empty and the system's own error
  // text is expected.
  EXPECT_FALSE(LoadConfigFile((dir_ + "/none.toml").c_str(), &line, &secret, &error));
  EXPECT_NE(std::string::npos, error.find("No such file or directory")) << error;
  // The directory itself does exist, so this must be refused for its kind and not as missing.
  EXPECT_FALSE(LoadConfigFile(dir_.c_str(), &line, &secret, &error));
  EXPECT_NE(std::string::npos, error.find("not a regular file")) << error;
}

// The command line as main reads it: over the file's values.
BOOL ParseOver(const CommandLine& file, std::vector<std::string> args, CommandLine* out,
               std::string* error) {
  // Parsing expects the program's name in argv[0]. args is passed by value, so the insertion does
  // not touch the caller's list.
  args.insert(args.begin(), "vantorel");
  std::vector<char*> argv;
  // The pointers are taken after the insertion, which may move the strings. No null entry closes
  // argv as it does in main, so argc alone marks its end.
  for (std::string& a : args) argv.push_back(a.data());
  return ParseCommandLine(static_cast<int>(argv.size()), argv.data(), out, error, &file);
}

TEST_F(ConfigFile, TheCommandLineBeatsTheFile) {
  CommandLine file;
  std::string error;
  ASSERT_TRUE(Load(kEveryKey, &file, &error)) << error;

  CommandLine line;
  ASSERT_TRUE(ParseOver(file,
                        {"--baud", "9600", "--listen", "0.0.0.0", "--max-clients", "5", "--report",
                         "each", "--igate-server", "b.example:1", "tcp:[::1]:8001", "14700"},
                        &line, &error))
      << error;
  // The two arguments without an option are the device and then the port. The tcp: prefix stays in
  // the device text and also sets the tcp flag.
  EXPECT_EQ("tcp:[::1]:8001", line.device);
  EXPECT_TRUE(line.tcp);
  EXPECT_EQ("14700", line.port);
  EXPECT_EQ(9600u, line.baud);
  EXPECT_EQ(std::vector<std::string>{"0.0.0.0"}, line.listen);  // the whole list replaced
  EXPECT_EQ(5, line.maxClients);
  EXPECT_EQ(ReportMode::kEach, line.report);
  EXPECT_EQ(std::vector<std::string>{"b.example:1"}, line.igateServers);
  // What the line does not name stays as the file has it.
  EXPECT_EQ(14580, line.aprsisPort);
  EXPECT_EQ("N0CALL-10", line.igateCall);
  EXPECT_EQ("m/50", line.igateFilter);
  EXPECT_EQ("127.0.0.1:14501", line.statusListen);
  EXPECT_TRUE(line.timestamps);
  EXPECT_EQ("pw12", line.passDefault);

  // The igate call on the line, the passcode in the file: the two go together.
  CommandLine passOnly;
  // Half of the pair is accepted in a file, because the command line may still bring the other
  // half. The passcode -1 keeps its sign as text.
  ASSERT_TRUE(Load("[igate]\npasscode = -1\n", &passOnly, &error)) << error;
  ASSERT_TRUE(ParseOver(passOnly, {"--igate-call", "N0CALL"}, &line, &error)) << error;
  EXPECT_EQ("-1", line.igatePasscode);
  // Neither the file nor the line names a server, so the default comes in. line still held
  // b.example:1 from the parse above, which shows that parsing starts from the file's values and
  // not from what out held.
  EXPECT_EQ(std::vector<std::string>{"rotate.aprs2.net:14580"}, line.igateServers);
  CommandLine callOnly;
  ASSERT_TRUE(Load("[igate]\ncall = \"N0CALL\"\n", &callOnly, &error)) << error;
  // With no arguments the call still lacks its passcode. The file loaded without complaint, so it
  // is the parse, where both sources meet, that refuses it.
  EXPECT_FALSE(ParseOver(callOnly, {}, &line, &error));
  EXPECT_NE(std::string::npos, error.find("go together")) << error;
}

}  // namespace

// A passcode or password the parser cannot read is named by its key and line, never shown:
// the parser's own message would quote it.
TEST_F(ConfigFile, ParseErrorsNeverShowASecret) {
  // Each value fails in the parser itself: an integer beyond 64 bits, \z, which is no TOML escape,
  // and a line break inside single quotes. The last row also has blanks around the key, which must
  // still be recognised.
  struct Case {
    std::string text;
    std::string secret;
    std::string said;  // the end of the message
  } cases[] = {
      {"[igate]\npasscode = 987654321987654321987\n", "987654321987654321987",
       ":2: passcode: the value cannot be read (it is not shown here)"},
      {"[login]\npass_default = \"Qw\\z9\"\n", "Qw", ":2: pass_default: the value cannot be read"},
      {"[login]\n  pass_default   = 'ab\ncd'\n", "ab",
       ":2: pass_default: the value cannot be read"},
  };
  for (const Case& c : cases) {
    CommandLine line;
    std::string error;
    EXPECT_FALSE(Load(c.text, &line, &error)) << c.text;
    // The whole message is searched, so a short needle must not occur in its fixed wording: "ab"
    // would match a word such as "unreadable".
    EXPECT_EQ(std::string::npos, error.find(c.secret)) << error;
    // A match anywhere will do, so two rows leave out the closing remark in brackets. The key
    // stands here without its table, unlike in the messages for values that parse but are refused.
    EXPECT_NE(std::string::npos, error.find(c.said)) << error;
  }
  // Other faults still say what the parser saw.
  CommandLine line;
  std::string error;
  // The doubled equals sign belongs to baud, which is no secret, so the message must give the line
  // without the words that replace a hidden value.
  EXPECT_FALSE(Load("[tnc]\nbaud = = 9600\n", &line, &error));
  EXPECT_NE(std::string::npos, error.find(":2:")) << error;
  EXPECT_EQ(std::string::npos, error.find("not shown")) << error;
}
