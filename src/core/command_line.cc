// The command line: the link (device, kind, speed), the port, the igate, the listeners, the
// console, --help and --version, over the configuration file's values; and the HOST:PORT form
// of every option that names a peer.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/globals.h"
#include "uplink/gate_rules.h"

namespace {

// The serial speeds offered, bit/s.
constexpr ULONG kBaudRates[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
// The highest port number there is.
constexpr long kHighestPort = 65535;
// A device of this prefix is a KISS TNC over TCP.
constexpr char kTcpPrefix[] = "tcp:";

// An empty text is no number, though the loop alone would accept it. ParseBaud and Bounded call
// this before strtol, so that no sign, blank or trailing letter gets through.
bool AllDigits(const char* s) {
  if (s[0] == 0) return false;
  for (const char* p = s; *p != 0; ++p) {
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
  }
  return true;
}

bool ParseBaud(const char* text, ULONG* baud) {
  // Six digits are enough for 115200 and keep strtol from overflowing. Leading zeros within that
  // length pass: "009600" is 9600.
  if (!AllDigits(text) || strlen(text) > 6) return false;
  long n = strtol(text, nullptr, 10);
  if (!IsSerialSpeed(n)) return false;
  *baud = static_cast<ULONG>(n);
  return true;
}

// The igate's server when none is given.
constexpr char kDefaultIgateServer[] = "rotate.aprs2.net:14580";

// "-1" is compared as text because AllDigits refuses the sign. Only the form is checked, not
// whether the passcode belongs to the call.
bool ValidPasscode(const std::string& text) {
  return text == "-1" || (AllDigits(text.c_str()) && text.size() <= 5);
}

}  // namespace

BOOL IsSerialSpeed(long bitsPerSecond) {
  for (ULONG rate : kBaudRates) {
    // The table is unsigned and the argument signed; the cast keeps the comparison signed, so a
    // negative speed matches nothing.
    if (static_cast<long>(rate) == bitsPerSecond) return TRUE;
  }
  return FALSE;
}

// Words are compared whole and with their case, so "Each" is refused. On FALSE *mode is untouched,
// and TakeValue leaves the report mode as it was.
BOOL ParseReportMode(const char* word, ReportMode* mode) {
  struct ReportWord {
    const char* word;
    ReportMode mode;
  };
  static constexpr ReportWord kWords[] = {
      {"each", ReportMode::kEach}, {"summary", ReportMode::kSummary}, {"none", ReportMode::kNone}};
  for (const ReportWord& w : kWords) {
    if (strcmp(word, w.word) == 0) {
      *mode = w.mode;
      return TRUE;
    }
  }
  return FALSE;
}

// Only the verdict is kept: the host and port read here are dropped, and TakeValue stores the text
// as written. A name such as "localhost:14501" parses as a peer but is no address literal.
BOOL IsListenPeer(const char* text) {
  std::string host;
  int port = 0;
  return ParsePeer(text, &host, &port) && IsAddressLiteral(host.c_str()) ? TRUE : FALSE;
}

// The two faults are told apart by order. Once the text is known to be all digits, a 0 from
// ServerPortNumber can only mean out of range, as for "0" or "65536".
std::string PortFault(const std::string& port) {
  if (!AllDigits(port.c_str())) return "Specified server port '" + port + "' is not a number.\b";
  if (ServerPortNumber(port.c_str()) == 0) {
    return "Specified server port '" + port + "' is out of range (1-65535).";
  }
  return "";
}

int ServerPortNumber(const char* digits) {
  long n = 0;
  for (const char* p = digits; *p != 0; ++p) {
    if (!isdigit(static_cast<unsigned char>(*p))) return 0;
    n = n * 10 + (*p - '0');
    // Leaving as soon as the limit is passed keeps n from overflowing on a long run of digits.
    // "70000" ends here at its fifth digit; an empty text skips the loop and gives 0.
    if (n > kHighestPort) return 0;
  }
  return static_cast<int>(n);
}

BOOL ValidServerId(const char* text) {
  constexpr size_t kMaxServerId = 32;
  size_t n = strlen(text);
  if (n == 0 || n > kMaxServerId) return FALSE;
  for (size_t i = 0; i < n; ++i) {
    // isalnum needs a value that fits an unsigned char; a byte above 0x7F could be negative as a
    // plain char.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!isalnum(c) && c != '-' && c != '_' && c != '.') return FALSE;
  }
  return TRUE;
}

// Splits at the colon before the port and checks the port, but not whether the host is a real name
// or address. *host is written before the port is checked, so it counts only when the result is
// TRUE.
BOOL ParsePeer(const char* text, std::string* host, int* port) {
  const char* colon;
  if (text[0] == '[') {
    const char* close = strchr(text, ']');
    // Refuses a missing bracket, an empty "[]" and anything but a colon after the bracket.
    // close[1] is at worst the terminating zero, so the read stays inside the text.
    if (close == nullptr || close == text + 1 || close[1] != ':') return FALSE;
    host->assign(text + 1, static_cast<size_t>(close - text - 1));
    colon = close + 1;
  } else {
    colon = strrchr(text, ':');
    if (colon == nullptr || colon == text) return FALSE;
    host->assign(text, static_cast<size_t>(colon - text));
    // An IPv6 address must be written in brackets, so that its last group is never taken
    // for the port.
    if (host->find(':') != std::string::npos) return FALSE;
  }
  const char* digits = colon + 1;
  // The length limit bounds the value at 99999 before strtol runs, and the test below cuts it to 1
  // to 65535. "host:" fails here, as its digits are empty.
  if (!AllDigits(digits) || strlen(digits) > 5) return FALSE;
  long n = strtol(digits, nullptr, 10);
  if (n < 1 || n > 65535) return FALSE;
  *port = static_cast<int>(n);
  return TRUE;
}

namespace {

// The options without a value: the flag each one sets.
struct Flag {
  const char* name;
  // A pointer to a member, so that one loop in ParseCommandLine can set any of these flags in the
  // caller's CommandLine. A flag added to the table needs a BOOL field there.
  BOOL CommandLine::*into;
};
constexpr Flag kFlags[] = {
    {"--kiss", &CommandLine::kiss},
    {"--no-config", &CommandLine::noConfig},
    {"--check-config", &CommandLine::checkConfig},
    {"--timestamps", &CommandLine::timestamps},
};

// The options that take a value, as "--name VALUE" or "--name=VALUE".
const char* const kValued[] = {
    "--baud",         "--config",       "--aprsis-port",  "--igate-call", "--igate-passcode",
    "--igate-server", "--igate-filter", "--igate-beacon", "--listen",     "--max-clients",
    "--report",       "--status",       "--server-id",
};

// Adds the value of a repeatable option to its list; the first one on the line replaces what
// the configuration file gave (*given tells whether the line had one before).
void AddToList(std::vector<std::string>* list, bool* given, const char* value) {
  // Only the first value on the line clears the list. If the file gave A and B and the line gives
  // C and then D, the list becomes C and ends as C, D.
  if (!*given) list->clear();
  *given = true;
  list->push_back(value);
}

// A whole number of at most digits digits within low..high, or -1.
long Bounded(const char* text, size_t digits, long low, long high) {
  // With digits only, n is never negative, so -1 cannot be mistaken for a value. The length limit
  // also keeps strtol in range; callers pass a low of 1 and test for a result above 0.
  if (!AllDigits(text) || strlen(text) > digits) return -1;
  long n = strtol(text, nullptr, 10);
  return n < low || n > high ? -1 : n;
}

// Takes one valued option into *out; FALSE with the reason in *error.
bool TakeValue(const char* name, const char* value, CommandLine* out, bool* serversGiven,
               bool* listenGiven, std::string* error) {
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
    // Only the path is noted; nothing is opened or checked here.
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
    // The peer is parsed only to refuse a bad one while the option is at hand; host and port are
    // dropped and the list keeps the text.
    if (!ParsePeer(value, &host, &port)) {
      *error = std::string("--igate-server '") + value +
               "' is no HOST:PORT (an IPv6 address in brackets, port 1 to 65535)";
      return false;
    }
    AddToList(&out->igateServers, serversGiven, value);
    return true;
  }
  if (n == "--listen") {
    // A bare address without port or brackets, unlike --status, which takes both through
    // IsListenPeer.
    if (!IsAddressLiteral(value)) {
      *error = std::string("--listen '") + value +
               "' is no IPv4 or IPv6 address (such as 0.0.0.0, 127.0.0.1, :: or ::1)";
      return false;
    }
    AddToList(&out->listen, listenGiven, value);
    return true;
  }
  if (n == "--max-clients") {
    // Four digits just hold the limit of 1000; "1001" passes the length test and fails the range.
    long max = Bounded(value, 4, 1, kMaxClientsLimit);
    if (max > 0) {
      out->maxClients = static_cast<int>(max);
      return true;
    }
    *error = std::string("--max-clients takes a number 1 to 1000; not '") + value + "'";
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
  // These four are stored unchecked. The call and passcode depend on each other and may come from
  // the line or from base, so ParseCommandLine checks them once all options are read. A name with
  // no branch above must have its line here, or its value is lost without an error.
  if (n == "--igate-call") out->igateCall = value;
  if (n == "--igate-passcode") out->igatePasscode = value;
  if (n == "--igate-filter") out->igateFilter = value;
  if (n == "--igate-beacon") out->igateBeacon = value;
  return true;
}

}  // namespace

// Starts from base, or from the defaults when it is null, and lets the line override it: first a
// search for --help and --version, then options and bare words, then the checks that need the
// finished result. *error is set only when FALSE is returned, and *out may then be half filled.
BOOL ParseCommandLine(int argc, char** argv, CommandLine* out, std::string* error,
                      const CommandLine* base, BOOL checkIgate) {
  *out = base != nullptr ? *base : CommandLine();
  // A pass of its own, so that help and version win wherever they stand, even behind a bad option.
  // It looks at every word, so "--config --help" asks for help too.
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
      // The character after the name must be the end or '=', so a longer word that merely begins
      // with an option's name does not match.
      if (taken || strncmp(arg, name, n) != 0 || (arg[n] != 0 && arg[n] != '=')) continue;
      // "--baud=9600" takes the text after the sign, and "--baud=" an empty value. "--baud 9600"
      // takes the next word and moves i past it, so that it is not read again as a device. That
      // word may start with '-', as the passcode -1 does.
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
      out->port = arg;
    }
    ++positional;
  }
  // Done after the loop because the device may also come from base. A device shorter than the
  // prefix simply compares unequal.
  if (out->device.compare(0, strlen(kTcpPrefix), kTcpPrefix) == 0) {
    if (!ParsePeer(out->device.c_str() + strlen(kTcpPrefix), &out->tcpHost, &out->tcpPort)) {
      *error = "'" + out->device +
               "' is no KISS TCP address: write tcp:HOST:PORT, tcp:[IPv6]:PORT (port 1 to 65535)";
      return FALSE;
    }
    out->tcp = TRUE;
    // A TCP link always speaks KISS here, so --kiss need not be given with it.
    out->kiss = TRUE;
  }
  // With neither call nor passcode there is no igate and nothing to check. A caller that passes
  // FALSE for checkIgate gets the values unchecked and without the default server.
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
    // Filled in last, so the default server stands only when an igate is asked for and neither the
    // line nor base named one.
    if (out->igateServers.empty()) out->igateServers.push_back(kDefaultIgateServer);
  }
  return TRUE;
}
