// The command line: the link (device, kind, speed), the port, the igate, the listeners, the
// console, --help and --version, over the configuration file's values; the usage text.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/app.h"
#include "config/config_file.h"
#include "core/checks.h"
#include "core/globals.h"

namespace {

// A device of this prefix is a KISS TNC over TCP.
constexpr char kTcpPrefix[] = "tcp:";

// Accepts only digits that name a supported speed. The limit of six characters fits the longest
// one, 115200, and keeps strtol far from overflow. Leading zeros count towards it: "009600" gives
// 9600, "0009600" is refused.
bool ParseBaud(const char* text, ULONG* baud) {
  if (!AllDigits(text) || strlen(text) > 6) return false;
  long n = strtol(text, nullptr, 10);
  // *baud is written only after this check, so a refused text leaves the earlier speed in place.
  if (!IsSerialSpeed(n)) return false;
  *baud = static_cast<ULONG>(n);
  return true;
}

// The igate's server when none is given.
constexpr char kDefaultIgateServer[] = "rotate.aprs2.net:14580";

// "-1" needs its own test because the digit check refuses a minus sign. Only the form is checked
// here, up to five digits; whether a call goes with it is ParseCommandLine's matter.
bool ValidPasscode(const std::string& text) {
  return text == "-1" || (AllDigits(text.c_str()) && text.size() <= 5);
}

// The options without a value: the flag each one sets.
struct Flag {
  const char* name;
  // A pointer to member, so that one constant table serves whichever CommandLine is being filled.
  BOOL CommandLine::*into;
};
// A flag can only turn its setting on: the line has no word here that clears one the configuration
// file set. A new entry needs nothing more in the parser, but its line in PrintUsage is written by
// hand.
constexpr Flag kFlags[] = {
    {"--kiss", &CommandLine::kiss},
    {"--no-config", &CommandLine::noConfig},
    {"--check-config", &CommandLine::checkConfig},
    {"--timestamps", &CommandLine::timestamps},
    {"--igate-transmit", &CommandLine::igateTransmit},
};

// The options that take a value, as "--name VALUE" or "--name=VALUE".
const char* const kValued[] = {
    "--baud",         "--config",       "--aprsis-port",  "--igate-call",      "--igate-passcode",
    "--igate-server", "--igate-filter", "--igate-beacon", "--listen",          "--max-clients",
    "--report",       "--status",       "--server-id",    "--max-per-address",
};

// Adds the value of a repeatable option to its list; the first one on the line replaces what
// the configuration file gave (*given tells whether the line had one before).
void AddToList(std::vector<std::string>* list, bool* given, const char* value) {
  // With A from the file and then B and C on the line, the first call leaves {B} and the second
  // {B, C}.
  if (!*given) list->clear();
  *given = true;
  list->push_back(value);
}

// A whole number of at most digits digits within low..high, or -1.
long Bounded(const char* text, size_t digits, long low, long high) {
  // The length is checked before the conversion, so the number cannot overflow a long. For a port
  // (five digits, 1 to 65535) "70000" passes this line and is refused by the range below. Since -1
  // means refused, low must not be negative.
  if (!AllDigits(text) || strlen(text) > digits) return -1;
  long n = strtol(text, nullptr, 10);
  return n < low || n > high ? -1 : n;
}

// Takes one valued option into *out; FALSE with the reason in *error.
bool TakeValue(const char* name, const char* value, CommandLine* out, bool* serversGiven,
               bool* listenGiven, std::string* error) {
  // A std::string makes the comparisons below compare text, not pointers. Each name in kValued
  // needs its own branch here: one without a branch would reach the last return and its value
  // would be dropped without a word.
  std::string n = name;
  if (n == "--baud") {
    if (ParseBaud(value, &out->baud)) return true;
    *error = std::string(
                 "--baud takes one of 1200, 2400, 4800, 9600, 19200, 38400, "
                 "57600, 115200 (bit/s); not '") +
             value + "'";
    return false;
  }
  if (n == "--config") {
    out->configFile = value;
    return true;
  }
  if (n == "--aprsis-port") {
    long port = Bounded(value, 5, 1, 65535);
    if (port > 0) {
      out->aprsisPort = static_cast<int>(port);
      return true;
    }
    *error = std::string("--aprsis-port takes a port number 1 to 65535; not '") + value + "'";
    return false;
  }
  if (n == "--igate-server") {
    std::string host;
    int port = 0;
    // The parse serves as a check only: host and port are dropped, and the list keeps the text as
    // it was written.
    if (!ParsePeer(value, &host, &port)) {
      *error = std::string("--igate-server '") + value +
               "' is no HOST:PORT (an IPv6 address in brackets, port 1 to 65535)";
      return false;
    }
    AddToList(&out->igateServers, serversGiven, value);
    return true;
  }
  if (n == "--listen") {
    if (!IsAddressLiteral(value)) {
      *error = std::string("--listen '") + value +
               "' is no IPv4 or IPv6 address (such as 0.0.0.0, 127.0.0.1, :: or ::1)";
      return false;
    }
    AddToList(&out->listen, listenGiven, value);
    return true;
  }
  if (n == "--max-clients") {
    // The digit count must leave room for kMaxClientsLimit, and the limit is written out again in
    // the message and in the usage text; all of them change together.
    long max = Bounded(value, 4, 1, kMaxClientsLimit);
    if (max > 0) {
      out->maxClients = static_cast<int>(max);
      return true;
    }
    *error = std::string("--max-clients takes a number 1 to 1000; not '") + value + "'";
    return false;
  }
  if (n == "--max-per-address") {
    long max = Bounded(value, 4, 0, kMaxClientsLimit);
    // Zero is a valid answer here (no limit), so the test is >= 0, where the port and
    // --max-clients can use > 0.
    if (max >= 0) {
      out->maxPerAddress = static_cast<int>(max);
      return true;
    }
    *error =
        std::string("--max-per-address takes a number 0 (no limit) to 1000; not '") + value + "'";
    return false;
  }
  if (n == "--report") {
    if (ParseReportMode(value, &out->report)) return true;
    *error = std::string("--report takes each, summary or none; not '") + value + "'";
    return false;
  }
  if (n == "--status") {
    if (!IsListenPeer(value)) {
      *error = std::string("--status '") + value +
               "' is no ADDRESS:PORT (such as 127.0.0.1:14501 or [::1]:14501)";
      return false;
    }
    out->statusListen = value;
    return true;
  }
  if (n == "--server-id") {
    if (ValidServerId(value)) {
      out->serverId = value;
      return true;
    }
    *error = std::string("--server-id takes 1 to 32 letters, digits, '-', '_' or '.'; not '") +
             value + "'";
    return false;
  }
  // These four are stored unchecked. The call and the passcode depend on each other, may come in
  // either order, and one may come from the file, so ParseCommandLine judges them after the last
  // word.
  if (n == "--igate-call") out->igateCall = value;
  if (n == "--igate-passcode") out->igatePasscode = value;
  if (n == "--igate-filter") out->igateFilter = value;
  if (n == "--igate-beacon") out->igateBeacon = value;
  return true;
}

}  // namespace

BOOL ParseCommandLine(int argc, char** argv, CommandLine* out, std::string* error,
                      const CommandLine* base, BOOL checkIgate) {
  *out = base != nullptr ? *base : CommandLine();
  // This scan comes before the real parse, so a line with a faulty option still gets its help or
  // version. It looks at every word, even one that stands as a value: "--igate-beacon --help" asks
  // for the help.
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      out->help = TRUE;
      return TRUE;
    }
    if (strcmp(argv[i], "--version") == 0) {
      out->version = TRUE;
      return TRUE;
    }
  }
  int positional = 0;
  // Both start false in each parse, so a list that came in with base is replaced once, by the
  // first such option on this line.
  bool serversGiven = false;
  bool listenGiven = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    bool taken = false;
    for (const Flag& f : kFlags) {
      if (strcmp(arg, f.name) == 0) {
        out->*f.into = TRUE;
        taken = true;
      }
    }
    for (const char* name : kValued) {
      size_t n = strlen(name);
      // The character after the name must end the word or be '=': "--config=x" matches "--config",
      // while "--configs" does not and ends as an unknown option.
      if (taken || strncmp(arg, name, n) != 0 || (arg[n] != 0 && arg[n] != '=')) continue;
      // The next word is taken whatever it starts with, which is what lets "--igate-passcode -1"
      // work; ++i keeps the outer loop from reading it again as an option or a device. "--name="
      // gives an empty value, not a missing one.
      const char* value = arg[n] == '=' ? arg + n + 1 : (i + 1 < argc ? argv[++i] : nullptr);
      if (value == nullptr) {
        *error = std::string(name) + " needs a value";
        return FALSE;
      }
      if (!TakeValue(name, value, out, &serversGiven, &listenGiven, error)) return FALSE;
      taken = true;
    }
    if (taken) continue;
    // A device path or a port never starts with '-': such a word is an option not known.
    if (arg[0] == '-') {
      *error = std::string("Unknown option '") + arg + "'; see vantorel --help";
      return FALSE;
    }
    if (positional == 0) {
      out->device = arg;
    } else if (positional == 1) {
      // Kept as text and not checked here; ReadConfiguration puts it through PortFault once the
      // file and the line are merged.
      out->port = arg;
    }
    ++positional;
  }
  // Runs after the loop so that a device given by base is split too. For "tcp:localhost:8001",
  // ParsePeer gets "localhost:8001".
  if (out->device.compare(0, strlen(kTcpPrefix), kTcpPrefix) == 0) {
    if (!ParsePeer(out->device.c_str() + strlen(kTcpPrefix), &out->tcpHost, &out->tcpPort)) {
      *error = "'" + out->device +
               "' is no KISS TCP address: write tcp:HOST:PORT, tcp:[IPv6]:PORT (port 1 to 65535)";
      return FALSE;
    }
    out->tcp = TRUE;
    // A TCP device implies KISS, so --kiss is not needed with it.
    out->kiss = TRUE;
  }
  if (checkIgate && (!out->igateCall.empty() || !out->igatePasscode.empty())) {
    if (out->igateCall.empty() || out->igatePasscode.empty()) {
      *error = "--igate-call and --igate-passcode go together";
      return FALSE;
    }
    if (!ValidAprsCall(out->igateCall.data(), out->igateCall.size())) {
      *error = "--igate-call '" + out->igateCall +
               "' is no call: 1 to 6 upper-case letters and digits, and -SSID 1 to 15";
      return FALSE;
    }
    if (!ValidPasscode(out->igatePasscode)) {
      *error = "--igate-passcode takes the passcode's digits (or -1)";
      return FALSE;
    }
    // Inside the igate block, so the default appears only with a valid call and passcode, and only
    // when neither base nor the line named a server.
    if (out->igateServers.empty()) out->igateServers.push_back(kDefaultIgateServer);
  }
  return TRUE;
}

// The whole text is printf's format string, so a percent sign in it would have to be doubled.
void PrintUsage() {
  printf(
      "Usage: vantorel [OPTIONS] [DEVICE [PORT]]\n"
      "Relays the packets of a TNC on a serial port to TCP clients on PORT.\n"
      "  DEVICE  serial device: COMn for /dev/ttyS(n-1), or a path (default COM2);\n"
      "          tcp:HOST:PORT or tcp:[IPv6]:PORT for a KISS TNC over TCP (Direwolf)\n"
      "  PORT    TCP and UDP port number (default 14579)\n"
      "  --kiss     the TNC on DEVICE speaks KISS (default: TNC2 text monitor lines)\n"
      "  --baud N   serial speed: 1200, 2400, 4800, 9600 (default), 19200, 38400,\n"
      "             57600 or 115200\n"
      "  --aprsis-port N  also serve APRS-IS clients on TCP port N (such as 14580) as a\n"
      "             server of the network: verified logins, q constructs, filters, one\n"
      "             copy of each packet (default: off)\n"
      "  --igate-call CALL-SSID --igate-passcode N\n"
      "             gate what the radio hears to APRS-IS (a receive-only igate)\n"
      "  --igate-server HOST:PORT   APRS-IS server, repeatable, tried in turn\n"
      "             (default rotate.aprs2.net:14580)\n"
      "  --igate-filter TEXT        filter sent with the igate's login\n"
      "  --igate-beacon TEXT        the igate's own packet, at each connect and every\n"
      "             20 minutes (CALL-SSID>APZVTR,TCPIP*:TEXT)\n"
      "  --igate-transmit  a two-way igate: messages from the network to stations heard\n"
      "             on RF go on the air through the KISS TNC (default: off; it keys\n"
      "             the radio)\n"
      "  --listen ADDR  the address the TCP, UDP and APRS-IS ports listen on, repeatable\n"
      "             (default: every IPv4 and IPv6 address)\n"
      "  --max-clients N  clients served at once, 1 to 1000 (default 30)\n"
      "  --max-per-address N  sessions from one address at once, both ports together,\n"
      "             0 to 1000 (default 0: no limit)\n"
      "  --report each|summary|none  traffic on the console: a line per item (default),\n"
      "             a line a minute, or none\n"
      "  --timestamps  time stamps on console lines when the output is no terminal\n"
      "  --status ADDR:PORT  serve the status page there (default: off)\n"
      "  --server-id NAME  the server's name in logresp lines, q constructs and on the\n"
      "             status page (default: the igate call, else the host name)\n"
      "  --config FILE  read the settings from FILE (default: /etc/vantorel/vantorel.toml\n"
      "             when it exists); options on the command line win over it\n"
      "  --no-config    read no configuration file\n"
      "  --check-config check the configuration file and the command line, then exit\n"
      "  -h, --help print this text and exit\n"
      "  --version  print the version and exit\n"
      "Console keys: ? help, c clients, s statistics, q quit. Files are read and\n"
      "written in the working directory; see vantorel(8).\n");
}

namespace {

// Asks whether the name can be found, not whether it can be read. An installed file that this user
// may not read is therefore still chosen, and the load reports the failure instead of the defaults
// being used silently.
BOOL FileExists(const char* name) {
  struct stat st;
  return stat(name, &st) == 0 ? TRUE : FALSE;
}

}  // namespace

BOOL ReadConfiguration(int argc, char** argv, CommandLine* line, ConfigurationRead* config,
                       std::string* error) {
  // The first look finds --config, --no-config, --help and --version. The igate checks are off
  // because the file may hold the other half, such as the passcode for a call on the line.
  if (!ParseCommandLine(argc, argv, line, error, nullptr, FALSE)) return FALSE;
  if (line->help || line->version) return TRUE;
  config->path.clear();
  // --no-config wins even when --config is on the line as well.
  if (!line->noConfig) {
    if (!line->configFile.empty()) {
      config->path = line->configFile;
    } else if (FileExists(kInstalledConfigFile)) {
      config->path = kInstalledConfigFile;
    }
  }
  // Without a file this stays at the defaults, so the second parse below works the same way in
  // both cases.
  CommandLine fromFile;
  if (!config->path.empty() &&
      !LoadConfigFile(config->path.c_str(), &fromFile, &config->holdsSecret, error)) {
    // The installed file is the service's (root and the group vantorel may read it): a manual
    // run by another user is told its ways out.
    if (line->configFile.empty() && access(config->path.c_str(), R_OK) != 0 && errno == EACCES) {
      *error +=
          " (it belongs to root and the group vantorel: run with --no-config or --config FILE, "
          "or join the group with: sudo adduser $USER vantorel)";
    }
    return FALSE;
  }
  // Starts again from the file's values, discarding the first look, and lays the line over them:
  // with 4800 in the file, "--baud 9600" gives 9600, and no --baud leaves 4800. The igate checks
  // now see the merged settings.
  if (!ParseCommandLine(argc, argv, line, error, &fromFile)) return FALSE;
  // An empty string means no fault. The check waits for the merge so that a port from either
  // source is judged, and only the one that will be used.
  std::string fault = PortFault(line->port);
  if (!fault.empty()) {
    *error = fault;
    return FALSE;
  }
  return TRUE;
}
