// The command line: the link (device, kind, speed), the port, --help and --version; and the
// HOST:PORT form of every option that names a peer.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/globals.h"
#include "uplink/gate_rules.h"

namespace {

// The serial speeds offered, bit/s.
constexpr ULONG kBaudRates[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
// A device of this prefix is a KISS TNC over TCP.
constexpr char kTcpPrefix[] = "tcp:";

bool AllDigits(const char* s) {
  if (s[0] == 0) return false;
  for (const char* p = s; *p != 0; ++p) {
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
  }
  return true;
}

bool ParseBaud(const char* text, ULONG* baud) {
  if (!AllDigits(text) || strlen(text) > 6) return false;
  ULONG n = static_cast<ULONG>(strtoul(text, nullptr, 10));
  for (ULONG rate : kBaudRates) {
    if (rate == n) {
      *baud = n;
      return true;
    }
  }
  return false;
}

// The igate's server when none is given.
constexpr char kDefaultIgateServer[] = "rotate.aprs2.net:14580";

bool ValidPasscode(const std::string& text) {
  return text == "-1" || (AllDigits(text.c_str()) && text.size() <= 5);
}

}  // namespace

BOOL ParsePeer(const char* text, std::string* host, int* port) {
  const char* colon;
  if (text[0] == '[') {
    const char* close = strchr(text, ']');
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
  if (!AllDigits(digits) || strlen(digits) > 5) return FALSE;
  long n = strtol(digits, nullptr, 10);
  if (n < 1 || n > 65535) return FALSE;
  *port = static_cast<int>(n);
  return TRUE;
}

BOOL ParseCommandLine(int argc, char** argv, CommandLine* out, std::string* error) {
  *out = CommandLine();
  // "--help" and "--version" count as the first argument only, as they always did.
  if (argc > 1 && strcmp(argv[1], "--help") == 0) {
    out->help = TRUE;
    return TRUE;
  }
  if (argc > 1 && strcmp(argv[1], "--version") == 0) {
    out->version = TRUE;
    return TRUE;
  }
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (strcmp(arg, "--kiss") == 0) {
      out->kiss = TRUE;
      continue;
    }
    if (strcmp(arg, "--baud") == 0 || strncmp(arg, "--baud=", 7) == 0) {
      const char* value = arg[6] == '=' ? arg + 7 : (i + 1 < argc ? argv[++i] : nullptr);
      if (value == nullptr || !ParseBaud(value, &out->baud)) {
        *error = std::string(
                     "--baud takes one of 1200, 2400, 4800, 9600, 19200, 38400, "
                     "57600, 115200 (bit/s); not '") +
                 (value == nullptr ? "" : value) + "'";
        return FALSE;
      }
      continue;
    }
    // The options that take a value, as "--name VALUE" or "--name=VALUE".
    struct Valued {
      const char* name;
      std::string* into;
    } valued[] = {
        {"--aprsis-port", nullptr},
        {"--igate-call", &out->igateCall},
        {"--igate-passcode", &out->igatePasscode},
        {"--igate-server", nullptr},
        {"--igate-filter", &out->igateFilter},
        {"--igate-beacon", &out->igateBeacon},
    };
    bool taken = false;
    for (const Valued& v : valued) {
      size_t n = strlen(v.name);
      if (strncmp(arg, v.name, n) != 0 || (arg[n] != 0 && arg[n] != '=')) continue;
      const char* value = arg[n] == '=' ? arg + n + 1 : (i + 1 < argc ? argv[++i] : nullptr);
      if (value == nullptr) {
        *error = std::string(v.name) + " needs a value";
        return FALSE;
      }
      if (v.into != nullptr) {
        *v.into = value;
      } else if (strcmp(v.name, "--igate-server") == 0) {
        std::string host;
        int port = 0;
        if (!ParsePeer(value, &host, &port)) {
          *error = std::string("--igate-server '") + value +
                   "' is no HOST:PORT (an IPv6 address in brackets, port 1 to 65535)";
          return FALSE;
        }
        out->igateServers.push_back(value);
      } else {
        long port = AllDigits(value) && strlen(value) <= 5 ? strtol(value, nullptr, 10) : 0;
        if (port < 1 || port > 65535) {
          *error = std::string("--aprsis-port takes a port number 1 to 65535; not '") + value + "'";
          return FALSE;
        }
        out->aprsisPort = static_cast<int>(port);
      }
      taken = true;
      break;
    }
    if (taken) continue;
    if (positional == 0) {
      out->device = arg;
    } else if (positional == 1) {
      out->port = arg;
    }
    ++positional;
  }
  if (out->device.compare(0, strlen(kTcpPrefix), kTcpPrefix) == 0) {
    if (!ParsePeer(out->device.c_str() + strlen(kTcpPrefix), &out->tcpHost, &out->tcpPort)) {
      *error = "'" + out->device +
               "' is no KISS TCP address: write tcp:HOST:PORT, tcp:[IPv6]:PORT (port 1 to 65535)";
      return FALSE;
    }
    out->tcp = TRUE;
    out->kiss = TRUE;
  }
  if (!out->igateCall.empty() || !out->igatePasscode.empty()) {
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
    if (out->igateServers.empty()) out->igateServers.push_back(kDefaultIgateServer);
  }
  return TRUE;
}
