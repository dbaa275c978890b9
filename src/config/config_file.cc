// The configuration file: a TOML file whose tables and keys follow the long options of the
// command line. It is read once at start-up, before the command line is laid over it.
#include "config/config_file.h"

#include <toml++/toml.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/checks.h"
#include "core/globals.h"
#include "net/accept_from.h"

namespace {

// A configuration file is a few dozen lines; anything larger than this is not one.
constexpr long long kMaxConfigBytes = 1 << 20;
// The longest fallback user name or password (the login dialogue's fields hold 4).
constexpr size_t kMaxFallbackLength = 4;
// int64_t because TOML integers arrive as 64-bit: the range test runs on the full value, before a
// handler narrows it to int.
constexpr int64_t kHighestPort = 65535;
constexpr int64_t kHighestPasscode = 99999;

// The keys whose values are secrets: no message ever shows them.
constexpr const char* kSecretKeys[] = {"passcode", "pass_default"};

// The secret key ("passcode", "pass_default") a parse error at line (1-based) of text is
// about, or "": the error's line sets one, or the parser's description quotes the value (of 3
// characters or more) that a line of text gives one.
std::string SecretInParseError(const std::string& text, uint32_t line,
                               const std::string& description) {
  // Counts lines from 1, as the parser does, so that number can be compared with line.
  uint32_t number = 0;
  size_t at = 0;
  // "<=" also takes in the empty piece after a final newline. There at equals text.size(), which
  // substr allows; the next step puts at past the end and the loop stops.
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    ++number;
    std::string l = text.substr(at, end - at);
    size_t k = l.find_first_not_of(" \t");
    for (const char* key : kSecretKeys) {
      size_t n = strlen(key);
      // Only blanks may stand between the key and its "=", so a longer name that merely starts
      // with a secret key does not match. For "  pass_default = x", k is 2, n is 12 and eq is 15.
      if (k == std::string::npos || l.compare(k, n, key) != 0) continue;
      size_t eq = l.find_first_not_of(" \t", k + n);
      if (eq == std::string::npos || l[eq] != '=') continue;
      std::string value = l.substr(eq + 1);
      // Blanks and quotes are cut from both ends, because the parser may repeat the value without
      // them. When nothing else is left, find_first_not_of gives npos and erase empties the value.
      value.erase(0, value.find_first_not_of(" \t\"'"));
      while (!value.empty() && strchr(" \t\r\"'", value.back()) != nullptr) value.pop_back();
      // A value of one or two characters could turn up in the parser's ordinary wording by chance,
      // so it counts only through its line number. The text is searched as well as the line
      // because a parser may notice a fault further down than the value that caused it.
      bool quoted = value.size() >= 3 && description.find(value) != std::string::npos;
      if (number == line || quoted) return key;
    }
    at = end + 1;
  }
  return "";
}

// What goes wrong while the tables are read: the first fault ends the reading.
struct Fault {
  // 1-based line in the file, as the message shows it.
  uint32_t line;
  std::string what;
};

// The reading of one file: its name for the messages and the values so far.
class Reader {
 public:
  // The handlers write straight into *out as they go. A key that the file does not give keeps the
  // caller's default, and values stored before a fault stay there when Read returns FALSE. out is
  // borrowed and must outlive the Reader.
  Reader(const char* path, CommandLine* out) : path_(path), out_(out) {}

  // Reads every table of root; FALSE at the first fault, with its text in *error.
  bool Read(const toml::table& root, std::string* error) {
    // Faults travel as exceptions so that a handler deep in a value can end the whole reading
    // without passing a result back through each level; they do not leave this method. toml++
    // keeps a table's keys sorted, so with several faults the one reported is first in key order,
    // not necessarily first in the file.
    try {
      for (auto&& [key, node] : root) {
        const toml::table* table = node.as_table();
        std::string name(key.str());
        // Catches a key written above the first table header, and also "[[tnc]]", which the parser
        // delivers as an array and not as a table.
        if (table == nullptr) throw Fault{Line(key, node), "'" + name + "' is no table"};
        ReadTable(name, *table);
      }
    } catch (const Fault& f) {
      *error = path_ + ":" + std::to_string(f.line) + ": " + f.what;
      return false;
    }
    return true;
  }

  // TRUE when the file holds a secret (the passcode or the fallback password).
  bool HoldsSecret() const { return holdsSecret_; }

 private:
  using Handler = void (Reader::*)(const std::string& name, const toml::node& node);
  // One row of the list in ReadTable: which member function takes the value of which key. A new
  // key needs a row there and a handler that stores into out_.
  struct Key {
    const char* table;
    const char* key;
    Handler handler;
  };

  // toml++ numbers lines from 1 and leaves 0 where a node has no position; the key's line stands
  // in then.
  static uint32_t Line(const toml::key& key, const toml::node& node) {
    uint32_t line = node.source().begin.line;
    return line != 0 ? line : key.source().begin.line;
  }

  // Checks the table's name, then hands each key's value to its handler through kKeys. A new table
  // also has to be added to the text of the "unknown table" message, which is written by hand.
  void ReadTable(const std::string& table, const toml::table& keys) {
    static const Key kKeys[] = {
        {"tnc", "device", &Reader::Device},
        {"tnc", "kiss", &Reader::Kiss},
        {"tnc", "baud", &Reader::Baud},
        {"clients", "port", &Reader::Port},
        {"clients", "aprsis_port", &Reader::AprsIsPort},
        {"clients", "listen", &Reader::Listen},
        {"clients", "max", &Reader::Max},
        {"clients", "max_per_address", &Reader::MaxPerAddress},
        {"clients", "accept_from", &Reader::AcceptFrom},
        {"igate", "call", &Reader::Call},
        {"igate", "passcode", &Reader::Passcode},
        {"igate", "server", &Reader::Server},
        {"igate", "filter", &Reader::Filter},
        {"igate", "beacon", &Reader::Beacon},
        {"igate", "transmit", &Reader::Transmit},
        {"igate", "tx_limit_1min", &Reader::TxLimitMinute},
        {"igate", "tx_limit_5min", &Reader::TxLimitFiveMinutes},
        {"igate", "tx_path", &Reader::TxPath},
        {"beacon", "rf_text", &Reader::RfText},
        {"beacon", "rf_path", &Reader::RfPath},
        {"beacon", "rf_interval_min", &Reader::RfInterval},
        {"status", "listen", &Reader::Status},
        {"status", "server_id", &Reader::ServerIdKey},
        {"station", "position", &Reader::Position},
        {"console", "report", &Reader::Report},
        {"console", "timestamps", &Reader::Timestamps},
        {"login", "user_default", &Reader::UserDefault},
        {"login", "pass_default", &Reader::PassDefault},
        {"log", "packets", &Reader::PacketLog},
    };
    bool tableKnown = false;
    // Tested before the keys are looked at, so an unknown table is a fault even when it is empty.
    for (const Key& k : kKeys) tableKnown = tableKnown || table == k.table;
    if (!tableKnown) {
      throw Fault{keys.source().begin.line, "unknown table [" + table +
                                                "] (tables: tnc, clients, igate, status, console, "
                                                "login, station, beacon, log)"};
    }
    for (auto&& [key, node] : keys) {
      std::string name = table + "." + std::string(key.str());
      // Must be set before the handler runs: Wrong takes the line from here, since the handlers
      // are not given one. For an array this is the line of the array, whichever item is at fault.
      line_ = Line(key, node);
      const Key* found = nullptr;
      for (const Key& k : kKeys) {
        if (table == k.table && key.str() == k.key) found = &k;
      }
      if (found == nullptr) throw Fault{line_, "unknown key '" + name + "'"};
      (this->*found->handler)(name, node);
    }
  }

  // [[noreturn]] lets callers go on without an else: after the null test in Text, for example, s
  // is known to be set.
  [[noreturn]] void Wrong(const std::string& what) const { throw Fault{line_, what}; }

  std::string Text(const std::string& name, const toml::node& node) const {
    const std::string* s = node.as_string() != nullptr ? &node.as_string()->get() : nullptr;
    if (s == nullptr) Wrong(name + " must be a string in quotes");
    if (s->find('\0') != std::string::npos) Wrong(name + " must not hold a zero byte");
    return *s;
  }

  // No conversion takes place: 9600.0 is a float and "9600" a string, and both are refused.
  int64_t Number(const std::string& name, const toml::node& node) const {
    if (node.as_integer() == nullptr) Wrong(name + " must be a whole number");
    return node.as_integer()->get();
  }

  // Both bounds are inclusive. Callers cast the result to int, which loses nothing because their
  // bounds fit an int. The message shows the value, so a secret must not be read through here.
  int64_t NumberIn(const std::string& name, const toml::node& node, int64_t low,
                   int64_t high) const {
    int64_t n = Number(name, node);
    if (n < low || n > high) {
      Wrong(name + " must be " + std::to_string(low) + " to " + std::to_string(high) + "; not " +
            std::to_string(n));
    }
    return n;
  }

  bool Flag(const std::string& name, const toml::node& node) const {
    if (node.as_boolean() == nullptr) Wrong(name + " must be true or false");
    return node.as_boolean()->get();
  }

  // A string, or an array of strings; each one passes check, else fault names the rule.
  std::vector<std::string> List(const std::string& name, const toml::node& node,
                                bool (*check)(const std::string&), const char* rule) const {
    std::vector<std::string> items;
    // An empty array gives an empty list without a fault. The caller assigns the result, so the
    // file's list replaces the default one and is not added to it.
    if (const toml::array* array = node.as_array()) {
      for (const toml::node& item : *array) items.push_back(Text(name, item));
    } else {
      items.push_back(Text(name, node));
    }
    // Runs after every item has been read as text, so an item of the wrong type is reported ahead
    // of one that breaks the rule.
    for (const std::string& item : items) {
      if (!check(item)) Wrong(name + " '" + item + "' is no " + rule);
    }
    return items;
  }

  void Device(const std::string& name, const toml::node& node) {
    out_->device = Text(name, node);
    if (out_->device.empty()) Wrong(name + " must not be empty");
    // A KISS TNC over TCP: its address is checked here, so that a fault names this line.
    const std::string tcp = "tcp:";
    // Only there for ParsePeer to fill; the device is kept as the text from the file, "tcp:"
    // included.
    std::string host;
    int port = 0;
    if (out_->device.compare(0, tcp.size(), tcp) == 0 &&
        !ParsePeer(out_->device.c_str() + tcp.size(), &host, &port)) {
      Wrong(name + " '" + out_->device +
            "' is no KISS TCP address: write tcp:HOST:PORT, tcp:[IPv6]:PORT (port 1 to 65535)");
    }
  }
  void Kiss(const std::string& name, const toml::node& node) { out_->kiss = Flag(name, node); }
  void Baud(const std::string& name, const toml::node& node) {
    int64_t n = Number(name, node);
    if (IsSerialSpeed(static_cast<long>(n))) {
      out_->baud = static_cast<ULONG>(n);
      return;
    }
    Wrong(name + " must be one of 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200; not " +
          std::to_string(n));
  }
  void Port(const std::string& name, const toml::node& node) {
    // Kept as decimal text made from the number, so other TOML spellings come out alike: 0x1F40
    // and 8_000 both give "8000". Unlike aprsis_port, 0 is refused.
    out_->port = std::to_string(NumberIn(name, node, 1, kHighestPort));
  }
  void AprsIsPort(const std::string& name, const toml::node& node) {
    // 0 leaves the APRS-IS port off, so that a file can say so.
    out_->aprsisPort = static_cast<int>(NumberIn(name, node, 0, kHighestPort));
  }
  void Listen(const std::string& name, const toml::node& node) {
    out_->listen = List(
        name, node, [](const std::string& s) { return IsAddressLiteral(s.c_str()) == TRUE; },
        "IPv4 or IPv6 address (such as \"0.0.0.0\" or \"::\")");
  }
  void AcceptFrom(const std::string& name, const toml::node& node) {
    out_->acceptFrom = List(
        name, node,
        [](const std::string& s) {
          // The parsed prefix is dropped: this is only a check, and acceptFrom keeps the text. The
          // lambda captures nothing because List takes a plain function pointer.
          AddressPrefix prefix;
          return ParseAddressPrefix(s, &prefix) == TRUE;
        },
        "IPv4 or IPv6 address or ADDRESS/BITS prefix (such as \"192.168.0.0/16\")");
  }
  void Max(const std::string& name, const toml::node& node) {
    out_->maxClients = static_cast<int>(NumberIn(name, node, 1, kMaxClientsLimit));
  }
  void MaxPerAddress(const std::string& name, const toml::node& node) {
    out_->maxPerAddress = static_cast<int>(NumberIn(name, node, 0, kMaxClientsLimit));
  }
  void Call(const std::string& name, const toml::node& node) {
    std::string call = Text(name, node);
    if (!ValidAprsCall(call.data(), call.size())) {
      Wrong(name + " '" + call +
            "' is no call: 1 to 6 upper-case letters and digits, and -SSID 1 to 15");
    }
    out_->igateCall = call;
  }
  void Passcode(const std::string& name, const toml::node& node) {
    // The passcode is never shown in a message.
    if (node.as_integer() == nullptr) Wrong(name + " must be a whole number (or -1)");
    // Read without NumberIn, whose message would show the value.
    int64_t n = node.as_integer()->get();
    if (n < -1 || n > kHighestPasscode) Wrong(name + " must be the passcode's digits, or -1");
    out_->igatePasscode = std::to_string(n);
    // Set for any accepted passcode, -1 included.
    holdsSecret_ = true;
  }
  void Server(const std::string& name, const toml::node& node) {
    out_->igateServers = List(
        name, node,
        [](const std::string& s) {
          std::string host;
          int port = 0;
          return ParsePeer(s.c_str(), &host, &port) == TRUE;
        },
        "HOST:PORT (an IPv6 address in brackets, port 1 to 65535)");
  }
  void Filter(const std::string& name, const toml::node& node) {
    out_->igateFilter = Text(name, node);
  }
  void Beacon(const std::string& name, const toml::node& node) {
    out_->igateBeacon = Text(name, node);
  }
  void Transmit(const std::string& name, const toml::node& node) {
    out_->igateTransmit = Flag(name, node) ? TRUE : FALSE;
  }
  void TxLimitMinute(const std::string& name, const toml::node& node) {
    out_->txLimitMinute = static_cast<int>(NumberIn(name, node, 0, 1000));
  }
  void TxLimitFiveMinutes(const std::string& name, const toml::node& node) {
    out_->txLimitFiveMinutes = static_cast<int>(NumberIn(name, node, 0, 1000));
  }
  // A path to send with: "" or up to 8 calls or aliases separated by ",".
  std::string RfPathText(const std::string& name, const toml::node& node) const {
    std::string text = Text(name, node);
    size_t elements = 0;
    // "" skips the loop and is a valid, empty path. "<=" makes a trailing comma count: in
    // "WIDE1-1," the second element starts at 8, the size of the text, and goes to ValidAprsCall
    // with length 0 instead of being passed over.
    for (size_t at = 0; !text.empty() && at <= text.size(); ++elements) {
      size_t comma = text.find(',', at);
      size_t end = comma == std::string::npos ? text.size() : comma;
      // elements counts those already accepted, so it is 8 when a ninth is reached, and that one
      // is refused.
      if (!ValidAprsCall(text.data() + at, end - at) || elements >= 8) {
        Wrong(name + " '" + text +
              "' is no path: up to 8 calls or aliases such as WIDE1-1, separated by ','");
      }
      at = end + 1;
    }
    return text;
  }
  void TxPath(const std::string& name, const toml::node& node) {
    out_->txPath = RfPathText(name, node);
  }
  void RfText(const std::string& name, const toml::node& node) {
    std::string text = Text(name, node);
    // TOML strings can hold line breaks, through escapes or the triple-quoted form, so this has to
    // be tested.
    if (text.find_first_of("\r\n") != std::string::npos) Wrong(name + " must be one line");
    out_->rfBeacon = text;
  }
  void RfPath(const std::string& name, const toml::node& node) {
    out_->rfBeaconPath = RfPathText(name, node);
  }
  void RfInterval(const std::string& name, const toml::node& node) {
    out_->rfBeaconIntervalMin = static_cast<int>(NumberIn(name, node, 10, 1440));
  }
  void Status(const std::string& name, const toml::node& node) {
    std::string text = Text(name, node);
    // An empty value leaves the status page off.
    if (!text.empty() && !IsListenPeer(text.c_str())) {
      Wrong(name + " '" + text + "' is no ADDRESS:PORT (such as \"127.0.0.1:14501\")");
    }
    out_->statusListen = text;
  }
  void ServerIdKey(const std::string& name, const toml::node& node) {
    std::string text = Text(name, node);
    if (!ValidServerId(text.c_str())) {
      Wrong(name + " '" + text + "' is no server name: 1 to 32 letters, digits, '-', '_' or '.'");
    }
    out_->serverId = text;
  }
  void Position(const std::string& name, const toml::node& node) {
    std::string text = Text(name, node);
    // Filled by the check and then dropped; stationPosition keeps the text.
    double latitude = 0;
    double longitude = 0;
    if (!ParseStationPosition(text.c_str(), &latitude, &longitude)) {
      Wrong(name + " '" + text +
            "' is no position: \"LAT LON\" in degrees, south and west negative "
            "(such as \"42.3601 -71.0589\")");
    }
    out_->stationPosition = text;
  }
  void Report(const std::string& name, const toml::node& node) {
    std::string word = Text(name, node);
    // On success the mode is already in out_->report; nothing is left to store.
    if (!ParseReportMode(word.c_str(), &out_->report)) {
      Wrong(name + " must be \"each\", \"summary\" or \"none\"; not '" + word + "'");
    }
  }
  void Timestamps(const std::string& name, const toml::node& node) {
    out_->timestamps = Flag(name, node);
  }
  void UserDefault(const std::string& name, const toml::node& node) {
    out_->userDefault = Fallback(name, node);
    // Tells an empty name given in the file from no name given at all, which userDefault alone
    // cannot.
    out_->hasUserDefault = TRUE;
  }
  void PassDefault(const std::string& name, const toml::node& node) {
    out_->passDefault = Fallback(name, node);
    out_->hasPassDefault = TRUE;
    // The "||" keeps what Passcode may have set, so the order of the two keys does not matter. An
    // empty password is no secret.
    holdsSecret_ = holdsSecret_ || !out_->passDefault.empty();
  }
  void PacketLog(const std::string& name, const toml::node& node) {
    out_->packetLog = Text(name, node);  // empty: no packet log
  }
  // The value is never shown in a message: it may be a password.
  std::string Fallback(const std::string& name, const toml::node& node) const {
    std::string text = Text(name, node);
    // size() counts bytes, and TOML text is UTF-8, so a letter outside ASCII takes up more than
    // one of the 4.
    if (text.size() > kMaxFallbackLength) Wrong(name + " must be at most 4 characters long");
    return text;
  }

  std::string path_;
  CommandLine* out_;
  // Line of the key being handled; ReadTable sets it and Wrong reads it.
  uint32_t line_ = 0;
  bool holdsSecret_ = false;
};

}  // namespace

// The header's extern declaration gives this constant external linkage; without that include, a
// const at namespace scope would be local to its file.
const char kInstalledConfigFile[] = "/etc/vantorel/vantorel.toml";

// Works in stages: open, read the whole text, parse it, then let Reader store the values. *out is
// untouched until the text has parsed, so a file that cannot be read or has a syntax error leaves
// the defaults as they were. *holdsSecret becomes TRUE only on success.
BOOL LoadConfigFile(const char* path, CommandLine* out, BOOL* holdsSecret, std::string* error) {
  *holdsSecret = FALSE;
  FileRefusal refusal = FileRefusal::kNone;
  // Cleared so that the strerror below cannot report an error left over from an earlier call.
  errno = 0;
  FILE* f = OpenRegularFile(path, kMaxConfigBytes, &refusal);
  if (f == nullptr) {
    std::string why = refusal == FileRefusal::kNotRegular ? "not a regular file"
                      : refusal == FileRefusal::kTooBig   ? "larger than 1 MB"
                                                          : strerror(errno);
    *error = std::string(path) + ": cannot read the configuration file: " + why;
    return FALSE;
  }
  std::string text;
  char chunk[4096];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, got);
  // fread returns 0 both at the end of the file and on an error; only ferror tells them apart, and
  // it has to be asked before fclose ends the stream.
  bool failed = ferror(f) != 0;
  fclose(f);
  if (failed) {
    *error = std::string(path) + ": cannot read the configuration file";
    return FALSE;
  }
  toml::table root;
  try {
    root = toml::parse(text, std::string_view(path));
  } catch (const toml::parse_error& e) {
    const toml::source_position& at = e.source().begin;
    std::string description(e.description());
    // Needs the full text, not just the error's line, to look for a value that the description
    // repeats. It must come before any message is built from description.
    std::string secretKey = SecretInParseError(text, at.line, description);
    if (!secretKey.empty()) {
      // The parser's own words may quote the value: a passcode or a password is never shown.
      *error = std::string(path) + ":" + std::to_string(at.line) + ": " + secretKey +
               ": the value cannot be read (it is not shown here)";
      return FALSE;
    }
    *error = std::string(path) + ":" + std::to_string(at.line) + ":" + std::to_string(at.column) +
             ": " + description;
    return FALSE;
  }
  Reader reader(path, out);
  if (!reader.Read(root, error)) return FALSE;
  *holdsSecret = reader.HoldsSecret() ? TRUE : FALSE;
  return TRUE;
}
